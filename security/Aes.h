// The AES block function (FIPS 197) with table-driven rounds, and CBC over whole blocks.
//
// Contract: AesExpandKey builds the encryption schedule from a key of iKeyLength bytes (32 bytes give
// AES-256, fewer than 24 AES-128 from the first 16 bytes, otherwise AES-192 from 24); the key must hold
// that many bytes. AesExpandDecryptKey builds the schedule of the equivalent inverse cipher. The CBC
// functions take whole 16-byte blocks, read each input block before its output block is written (so
// input and output may be the same buffer), and leave the chaining value at the last ciphertext block.
//
// Threads: a schedule belongs to its owner; the tables are constant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

constexpr size_t AES_BLOCK_SIZE = 16;
constexpr int AES_MAX_SCHEDULE_WORDS = 60;

struct SAesKeySchedule
{
    uint32_t m_auiWords[AES_MAX_SCHEDULE_WORDS];
    // 10, 12 or 14.
    int m_iRounds;
};

void AesExpandKey(SAesKeySchedule* pSchedule, int iKeyLength, const uint8_t* pKey);
void AesExpandDecryptKey(SAesKeySchedule* pSchedule, int iKeyLength, const uint8_t* pKey);

void AesEncryptBlock(const SAesKeySchedule* pSchedule, const uint8_t* pInput, uint8_t* pOutput);
void AesDecryptBlock(const SAesKeySchedule* pSchedule, const uint8_t* pInput, uint8_t* pOutput);

// pChain: the 16-byte chaining value, updated. pSchedule: an encryption or a decryption schedule.
void AesCbcEncrypt(const SAesKeySchedule* pSchedule, uint8_t* pChain, const uint8_t* pInput, uint8_t* pOutput,
                   size_t nBlocks);
void AesCbcDecrypt(const SAesKeySchedule* pSchedule, uint8_t* pChain, const uint8_t* pInput, uint8_t* pOutput,
                   size_t nBlocks);

} // namespace tvx
