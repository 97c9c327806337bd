// The DES block function (FIPS 46-3) and triple DES (encrypt-decrypt-encrypt with three keys) in CBC
// over whole blocks.
//
// Contract: DesSetKey builds the schedule of an 8-byte key, ignoring the low (parity) bit of every
// byte, and answers false for the 4 weak and 12 semi-weak keys (the schedule is built all the same).
// The CBC functions take whole 8-byte blocks with three schedules (keys 1, 2, 3), read each input block
// before its output block is written (input and output may be the same buffer) and leave the chaining
// value at the last ciphertext block. Decryption runs the schedules backwards.
//
// Threads: a schedule belongs to its owner; the tables are constant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

constexpr size_t DES_BLOCK_SIZE = 8;
constexpr size_t DES_KEY_SIZE = 8;

struct SDesKeySchedule
{
    // Two words per round: the round key's 6-bit groups 1, 3, 5, 7 and 2, 4, 6, 8.
    uint32_t m_auiRoundKeys[32];
};

bool DesSetKey(SDesKeySchedule* pSchedule, const uint8_t* pKey);

// pChain: the 8-byte chaining value, updated.
void TripleDesCbcEncrypt(const SDesKeySchedule* pSchedules, uint8_t* pChain, const uint8_t* pInput,
                         uint8_t* pOutput, size_t nBlocks);
void TripleDesCbcDecrypt(const SDesKeySchedule* pSchedules, uint8_t* pChain, const uint8_t* pInput,
                         uint8_t* pOutput, size_t nBlocks);

} // namespace tvx
