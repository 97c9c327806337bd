// MD5 (RFC 1321) as an incremental context, and the one-shot helpers that fix the input encoding
// and the text form of a digest.
//
// Contract: Md5Init prepares a context; Md5Update appends bytes in pieces of any size; Md5Final
// pads, writes the first n bytes of the 16-byte digest (at most 16) and leaves the context
// initialised for the next message. The context is a plain 92-byte record that allocates nothing.
// ComputeMd5Hex writes the digest as 32 hex digits, upper case only for the case flag 1; the text
// variants digest the UTF-8 form of wide text (no terminator, no byte-order mark).
//
// Threads: a context belongs to one thread at a time; the functions keep no other state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx
{

constexpr size_t MD5_DIGEST_SIZE = 16;
constexpr size_t MD5_BLOCK_SIZE = 64;

struct SMd5Context
{
    uint32_t m_auiState[4];
    // Number of 64-byte blocks compressed so far, as one 64-bit count in two words.
    uint32_t m_uiBlockCountLow;
    uint32_t m_uiBlockCountHigh;
    uint8_t m_abBuffer[MD5_BLOCK_SIZE];
    // Bytes waiting in m_abBuffer, 0 to 63.
    uint32_t m_uiBufferedBytes;
};
static_assert(sizeof(SMd5Context) == 92);

void Md5Init(SMd5Context* pContext);
void Md5Update(SMd5Context* pContext, size_t n, const void* pBytes);
void Md5Final(SMd5Context* pContext, size_t n, uint8_t* pOutput);

// Compresses one 64-byte block into the four chaining words.
void Md5Transform(uint32_t* puiState, const uint8_t* pBlock);

// Writes n bytes from 32-bit words, each word least significant byte first; a count that is not a
// multiple of 4 ends with the low bytes of the next word.
void WriteDigestLittleEndian(size_t n, uint8_t* pOutput, const uint32_t* puiWords);

// The 16-byte digest of exactly n bytes.
void ComputeMd5(const void* pBytes, size_t n, uint8_t* pDigest);
// The digest as 32 hex digits, replacing sHex; upper case when iCaseFlag is 1, else lower case.
void ComputeMd5Hex(const void* pBytes, size_t n, int iCaseFlag, std::string& sHex);
// The same over the UTF-8 form of the wide text.
void ComputeMd5HexOfText(const std::wstring& sText, int iCaseFlag, std::string& sHex);
void ComputeMd5HexW(const std::wstring& sText, int iCaseFlag, std::wstring& sHex);

} // namespace tvx
