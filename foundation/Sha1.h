// SHA-1 (FIPS 180-1) as an incremental context.
//
// Contract: Sha1Init prepares a context; Sha1Update appends bytes in pieces of any size; Sha1Final
// pads, writes the first n bytes of the 20-byte digest (at most 20) and leaves the context
// initialised for the next message. The context is a plain 96-byte record that allocates nothing,
// so it can be copied to save and restore a partial hash (the HMAC keeps its pads that way).
//
// Threads: a context belongs to one thread at a time; the functions keep no other state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

constexpr size_t SHA1_DIGEST_SIZE = 20;
constexpr size_t SHA1_BLOCK_SIZE = 64;

struct SSha1Context
{
    uint32_t m_auiState[5];
    // Number of 64-byte blocks compressed so far, as one 64-bit count in two words.
    uint32_t m_uiBlockCountLow;
    uint32_t m_uiBlockCountHigh;
    uint8_t m_abBuffer[SHA1_BLOCK_SIZE];
    // Bytes waiting in m_abBuffer, 0 to 63.
    uint32_t m_uiBufferedBytes;
};
static_assert(sizeof(SSha1Context) == 96);

void Sha1Init(SSha1Context* pContext);
void Sha1Update(SSha1Context* pContext, size_t n, const void* pBytes);
void Sha1Final(SSha1Context* pContext, size_t n, uint8_t* pOutput);

// Compresses one 64-byte block into the five chaining words.
void Sha1Transform(uint32_t* puiState, const uint8_t* pBlock);

// Writes n bytes from 32-bit words, each word most significant byte first; a count that is not a
// multiple of 4 ends with the top bytes of the next word.
void WriteDigestBigEndian(size_t n, uint8_t* pOutput, const uint32_t* puiWords);

} // namespace tvx
