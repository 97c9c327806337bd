/*
 * Implements AES for 128, 192 and 256-bit keys with lookup tables that are computed at compile
 * time. A caller expands a key into a schedule first, with AesExpandKey for encrypting or
 * AesExpandDecryptKey for decrypting; the two schedules are not interchangeable. The CBC entry
 * points pick a template instance by the schedule's round count, and the single-block functions go
 * through them too. The state is four big-endian words, one per AES column, and the caller's
 * chaining value carries CBC from one call to the next.
 */
#include "security/Aes.h"

#include "foundation/ByteOrder.h"

namespace tvx
{

namespace
{

// Multiplies by x in the AES field: a bit shifted out of the top is reduced with 0x1B, so 0x80
// becomes 0x1B and 0x57 becomes 0xAE.
constexpr uint8_t GfDouble(uint8_t x)
{
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1B : 0));
}

// Shift and add without carries: a doubles for each bit of b and is added by XOR where the bit is
// set. For 0x57 times 0x13 the bits 1, 2 and 16 give 0x57 ^ 0xAE ^ 0x07 = 0xFE.
constexpr uint8_t GfMultiply(uint8_t a, uint8_t b)
{
    uint8_t uiProduct = 0;
    while (b != 0)
    {
        if ((b & 1) != 0)
        {
            uiProduct ^= a;
        }
        a = GfDouble(a);
        b >>= 1;
    }
    return uiProduct;
}

constexpr uint8_t Rotate8(uint8_t x, int n)
{
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// n must be 1 to 31; with 0 the left shift would be by 32, which is undefined, so MakeTables
// handles table 0 apart.
constexpr uint32_t Rotate32Right(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

// The S-boxes and the round tables of both directions: Te[0][x] is the column (2s, s, s, 3s) of
// s = S(x), Td[0][x] the column (14t, 9t, 13t, 11t) of t = S^-1(x); the other three are rotations.
struct SAesTables
{
    uint8_t m_abSbox[256];
    uint8_t m_abInverseSbox[256];
    // The first index is the byte's place in the column, 0 being the top byte; XORing one lookup
    // from each table gives a whole output column.
    uint32_t m_auiTe[4][256];
    uint32_t m_auiTd[4][256];
};

constexpr SAesTables MakeTables()
{
    SAesTables Tables{};
    // Walk the multiplicative group with generator 3 and its inverse together.
    uint8_t p = 1;
    // q stays the field inverse of p: each pass multiplies p by 3 and divides q by 3. After the
    // first pass p = 3 and q = 0xF6, which gives S(3) = 0x7B.
    uint8_t q = 1;
    do
    {
        p = static_cast<uint8_t>(p ^ GfDouble(p));
        q = static_cast<uint8_t>(q ^ (q << 1));
        q = static_cast<uint8_t>(q ^ (q << 2));
        q = static_cast<uint8_t>(q ^ (q << 4));
        if ((q & 0x80) != 0)
        {
            q ^= 0x09;
        }
        const uint8_t uiAffine = q ^ Rotate8(q, 1) ^ Rotate8(q, 2) ^ Rotate8(q, 3) ^ Rotate8(q, 4);
        // The loop tests at its end because p starts at 1 and returns there only after visiting
        // all 255 nonzero values.
        Tables.m_abSbox[p] = static_cast<uint8_t>(uiAffine ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and the walk never reaches it, so its entry is set by hand.
    Tables.m_abSbox[0] = 0x63;
    for (int x = 0; x < 256; ++x)
    {
        // S is a permutation, so this fills all 256 entries; it must finish before the next loop
        // reads the inverse box.
        Tables.m_abInverseSbox[Tables.m_abSbox[x]] = static_cast<uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x)
    {
        const uint8_t s = Tables.m_abSbox[x];
        const uint32_t uiEncrypt =
            (uint32_t(GfMultiply(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | GfMultiply(s, 3);
        const uint8_t t = Tables.m_abInverseSbox[x];
        const uint32_t uiDecrypt = (uint32_t(GfMultiply(t, 14)) << 24) | (uint32_t(GfMultiply(t, 9)) << 16) |
                                   (uint32_t(GfMultiply(t, 13)) << 8) | GfMultiply(t, 11);
        for (int i = 0; i < 4; ++i)
        {
            // For x = 0, s is 0x63, so table 0 holds 0xC66363A5 and table 1 holds 0xA5C66363.
            Tables.m_auiTe[i][x] = i == 0 ? uiEncrypt : Rotate32Right(uiEncrypt, 8 * i);
            Tables.m_auiTd[i][x] = i == 0 ? uiDecrypt : Rotate32Right(uiDecrypt, 8 * i);
        }
    }
    return Tables;
}

constexpr SAesTables s_Tables = MakeTables();

// Substitutes the four bytes in place, without mixing; only the key expansion needs this.
constexpr uint32_t SubWord(uint32_t x)
{
    return (uint32_t(s_Tables.m_abSbox[x >> 24]) << 24) |
           (uint32_t(s_Tables.m_abSbox[(x >> 16) & 0xFF]) << 16) |
           (uint32_t(s_Tables.m_abSbox[(x >> 8) & 0xFF]) << 8) | s_Tables.m_abSbox[x & 0xFF];
}

// InvMixColumns of one round-key word: the decryption tables hold S^-1 first, so S goes in front.
uint32_t InverseMixColumn(uint32_t x)
{
    const uint8_t* pSbox = s_Tables.m_abSbox;
    return s_Tables.m_auiTd[0][pSbox[x >> 24]] ^ s_Tables.m_auiTd[1][pSbox[(x >> 16) & 0xFF]] ^
           s_Tables.m_auiTd[2][pSbox[(x >> 8) & 0xFF]] ^ s_Tables.m_auiTd[3][pSbox[x & 0xFF]];
}

// The round count is a template argument so that the rounds unroll with fixed key offsets.
template <int ROUNDS>
inline void EncryptWords(const SAesKeySchedule* pSchedule, uint32_t* puiState)
{
    // ROUNDS must equal the round count of the schedule, since it decides how many key words are
    // read.
    const uint32_t* pKey = pSchedule->m_auiWords;
    const auto& Te = s_Tables.m_auiTe;
    uint32_t s0 = puiState[0] ^ pKey[0];
    uint32_t s1 = puiState[1] ^ pKey[1];
    uint32_t s2 = puiState[2] ^ pKey[2];
    uint32_t s3 = puiState[3] ^ pKey[3];
#pragma GCC unroll 14
    for (int iRound = 1; iRound < ROUNDS; ++iRound)
    {
        pKey += 4;
        // Taking each byte from the next column performs ShiftRows, and the tables add SubBytes
        // and MixColumns. The results wait in t0 to t3 because all four expressions need the old
        // state.
        const uint32_t t0 =
            Te[0][s0 >> 24] ^ Te[1][(s1 >> 16) & 0xFF] ^ Te[2][(s2 >> 8) & 0xFF] ^ Te[3][s3 & 0xFF] ^ pKey[0];
        const uint32_t t1 =
            Te[0][s1 >> 24] ^ Te[1][(s2 >> 16) & 0xFF] ^ Te[2][(s3 >> 8) & 0xFF] ^ Te[3][s0 & 0xFF] ^ pKey[1];
        const uint32_t t2 =
            Te[0][s2 >> 24] ^ Te[1][(s3 >> 16) & 0xFF] ^ Te[2][(s0 >> 8) & 0xFF] ^ Te[3][s1 & 0xFF] ^ pKey[2];
        const uint32_t t3 =
            Te[0][s3 >> 24] ^ Te[1][(s0 >> 16) & 0xFF] ^ Te[2][(s1 >> 8) & 0xFF] ^ Te[3][s2 & 0xFF] ^ pKey[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The last round has no MixColumns, so it uses the plain S-box and round key ROUNDS.
    pKey += 4;
    const uint8_t* S = s_Tables.m_abSbox;
    puiState[0] = ((uint32_t(S[s0 >> 24]) << 24) | (uint32_t(S[(s1 >> 16) & 0xFF]) << 16) |
                   (uint32_t(S[(s2 >> 8) & 0xFF]) << 8) | S[s3 & 0xFF]) ^
                  pKey[0];
    puiState[1] = ((uint32_t(S[s1 >> 24]) << 24) | (uint32_t(S[(s2 >> 16) & 0xFF]) << 16) |
                   (uint32_t(S[(s3 >> 8) & 0xFF]) << 8) | S[s0 & 0xFF]) ^
                  pKey[1];
    puiState[2] = ((uint32_t(S[s2 >> 24]) << 24) | (uint32_t(S[(s3 >> 16) & 0xFF]) << 16) |
                   (uint32_t(S[(s0 >> 8) & 0xFF]) << 8) | S[s1 & 0xFF]) ^
                  pKey[2];
    puiState[3] = ((uint32_t(S[s3 >> 24]) << 24) | (uint32_t(S[(s0 >> 16) & 0xFF]) << 16) |
                   (uint32_t(S[(s1 >> 8) & 0xFF]) << 8) | S[s2 & 0xFF]) ^
                  pKey[3];
}

// Has the same shape as EncryptWords because the decryption schedule is already reversed and
// transformed; with an encryption schedule the result would be wrong.
template <int ROUNDS>
inline void DecryptWords(const SAesKeySchedule* pSchedule, uint32_t* puiState)
{
    const uint32_t* pKey = pSchedule->m_auiWords;
    const auto& Td = s_Tables.m_auiTd;
    uint32_t s0 = puiState[0] ^ pKey[0];
    uint32_t s1 = puiState[1] ^ pKey[1];
    uint32_t s2 = puiState[2] ^ pKey[2];
    uint32_t s3 = puiState[3] ^ pKey[3];
#pragma GCC unroll 14
    for (int iRound = 1; iRound < ROUNDS; ++iRound)
    {
        pKey += 4;
        // The columns are taken in the opposite order to encryption (s0, s3, s2, s1), which undoes
        // ShiftRows.
        const uint32_t t0 =
            Td[0][s0 >> 24] ^ Td[1][(s3 >> 16) & 0xFF] ^ Td[2][(s2 >> 8) & 0xFF] ^ Td[3][s1 & 0xFF] ^ pKey[0];
        const uint32_t t1 =
            Td[0][s1 >> 24] ^ Td[1][(s0 >> 16) & 0xFF] ^ Td[2][(s3 >> 8) & 0xFF] ^ Td[3][s2 & 0xFF] ^ pKey[1];
        const uint32_t t2 =
            Td[0][s2 >> 24] ^ Td[1][(s1 >> 16) & 0xFF] ^ Td[2][(s0 >> 8) & 0xFF] ^ Td[3][s3 & 0xFF] ^ pKey[2];
        const uint32_t t3 =
            Td[0][s3 >> 24] ^ Td[1][(s2 >> 16) & 0xFF] ^ Td[2][(s1 >> 8) & 0xFF] ^ Td[3][s0 & 0xFF] ^ pKey[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The last round leaves out InvMixColumns, hence the plain inverse S-box.
    pKey += 4;
    const uint8_t* S = s_Tables.m_abInverseSbox;
    puiState[0] = ((uint32_t(S[s0 >> 24]) << 24) | (uint32_t(S[(s3 >> 16) & 0xFF]) << 16) |
                   (uint32_t(S[(s2 >> 8) & 0xFF]) << 8) | S[s1 & 0xFF]) ^
                  pKey[0];
    puiState[1] = ((uint32_t(S[s1 >> 24]) << 24) | (uint32_t(S[(s0 >> 16) & 0xFF]) << 16) |
                   (uint32_t(S[(s3 >> 8) & 0xFF]) << 8) | S[s2 & 0xFF]) ^
                  pKey[1];
    puiState[2] = ((uint32_t(S[s2 >> 24]) << 24) | (uint32_t(S[(s1 >> 16) & 0xFF]) << 16) |
                   (uint32_t(S[(s0 >> 8) & 0xFF]) << 8) | S[s3 & 0xFF]) ^
                  pKey[2];
    puiState[3] = ((uint32_t(S[s3 >> 24]) << 24) | (uint32_t(S[(s2 >> 16) & 0xFF]) << 16) |
                   (uint32_t(S[(s1 >> 8) & 0xFF]) << 8) | S[s0 & 0xFF]) ^
                  pKey[3];
}

// Big-endian loading puts the first byte of each column in the top bits, where the round code
// expects row 0.
inline void LoadBlock(const uint8_t* pBytes, uint32_t* puiWords)
{
    for (int i = 0; i < 4; ++i)
    {
        puiWords[i] = ReadUInt32BE(pBytes + 4 * i);
    }
}

inline void StoreBlock(const uint32_t* puiWords, uint8_t* pBytes)
{
    for (int i = 0; i < 4; ++i)
    {
        WriteUInt32BE(pBytes + 4 * i, puiWords[i]);
    }
}

// auiState holds the previous ciphertext block, at first the chaining value, so each input block
// is simply XORed into it. A block is read in full before its output is stored, so pInput and
// pOutput may be the same buffer.
template <int ROUNDS>
void CbcEncrypt(const SAesKeySchedule* pSchedule, uint8_t* pChain, const uint8_t* pInput, uint8_t* pOutput,
                size_t nBlocks)
{
    uint32_t auiState[4];
    LoadBlock(pChain, auiState);
    for (size_t i = 0; i < nBlocks; ++i, pInput += AES_BLOCK_SIZE, pOutput += AES_BLOCK_SIZE)
    {
        for (int k = 0; k < 4; ++k)
        {
            auiState[k] ^= ReadUInt32BE(pInput + 4 * k);
        }
        EncryptWords<ROUNDS>(pSchedule, auiState);
        StoreBlock(auiState, pOutput);
    }
    // The last ciphertext block becomes the chaining value of the next call; with nBlocks = 0 the
    // chain keeps its value.
    StoreBlock(auiState, pChain);
}

template <int ROUNDS>
void CbcDecrypt(const SAesKeySchedule* pSchedule, uint8_t* pChain, const uint8_t* pInput, uint8_t* pOutput,
                size_t nBlocks)
{
    // The previous ciphertext block stays in registers, so decrypting in place needs no copy.
    uint32_t auiPrevious[4];
    LoadBlock(pChain, auiPrevious);
    for (size_t i = 0; i < nBlocks; ++i, pInput += AES_BLOCK_SIZE, pOutput += AES_BLOCK_SIZE)
    {
        uint32_t auiCipher[4];
        LoadBlock(pInput, auiCipher);
        uint32_t auiState[4] = {auiCipher[0], auiCipher[1], auiCipher[2], auiCipher[3]};
        DecryptWords<ROUNDS>(pSchedule, auiState);
        for (int k = 0; k < 4; ++k)
        {
            // The old ciphertext must be used before the next line replaces it with the current
            // one.
            auiState[k] ^= auiPrevious[k];
            auiPrevious[k] = auiCipher[k];
        }
        StoreBlock(auiState, pOutput);
    }
    // Stores the last ciphertext block, not the plaintext, as the next call's chaining value.
    StoreBlock(auiPrevious, pChain);
}

} // namespace

void AesExpandKey(SAesKeySchedule* pSchedule, int iKeyLength, const uint8_t* pKey)
{
    // Key words and rounds go together: 16 bytes give nk = 4, 10 rounds and 44 words; 24 give 6,
    // 12 and 52; 32 give 8, 14 and 60. Any other length falls to 4 below 24 and to 6 otherwise,
    // and 4 * nk bytes are read from pKey.
    const int nk = iKeyLength == 32 ? 8 : iKeyLength < 24 ? 4 : 6;
    pSchedule->m_iRounds = nk + 6;
    const int nWords = 4 * (pSchedule->m_iRounds + 1);
    uint32_t* w = pSchedule->m_auiWords;
    for (int i = 0; i < nk; ++i)
    {
        w[i] = ReadUInt32BE(pKey + 4 * i);
    }
    uint32_t uiRoundConstant = 1;
    for (int i = nk; i < nWords; ++i)
    {
        uint32_t t = w[i - 1];
        if (i % nk == 0)
        {
            // The first word of each nk group is rotated left by one byte, substituted, and XORed
            // with a round constant in its top byte; the constants run 1, 2, 4 up to 0x80, then
            // 0x1B and 0x36.
            t = SubWord((t << 8) | (t >> 24)) ^ (uiRoundConstant << 24);
            uiRoundConstant = GfDouble(static_cast<uint8_t>(uiRoundConstant));
        }
        else if (nk > 6 && i % nk == 4)
        {
            // Only 256-bit keys (nk = 8) get this extra substitution, halfway through each group.
            t = SubWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
}

// Turns the encryption schedule into one that DecryptWords can walk forwards, in two steps:
// reverse the order of the round keys, then transform the inner ones.
void AesExpandDecryptKey(SAesKeySchedule* pSchedule, int iKeyLength, const uint8_t* pKey)
{
    AesExpandKey(pSchedule, iKeyLength, pKey);
    uint32_t* w = pSchedule->m_auiWords;
    const int iRounds = pSchedule->m_iRounds;
    // Swaps whole round keys from both ends. With 10 rounds, words 0-3 trade with 40-43 and so on,
    // while the middle key at 20 stays.
    for (int i = 0, j = 4 * iRounds; i < j; i += 4, j -= 4)
    {
        for (int k = 0; k < 4; ++k)
        {
            const uint32_t t = w[i + k];
            w[i + k] = w[j + k];
            w[j + k] = t;
        }
    }
    // DecryptWords applies InvMixColumns before adding an inner round key, so those keys need it
    // too; the first and last are added without it and stay as they are.
    for (int i = 4; i < 4 * iRounds; ++i)
    {
        w[i] = InverseMixColumn(w[i]);
    }
}

void AesEncryptBlock(const SAesKeySchedule* pSchedule, const uint8_t* pInput, uint8_t* pOutput)
{
    // A zero chaining value leaves the XOR without effect, so one CBC block equals the bare block
    // cipher; the updated chain is discarded.
    uint8_t abChain[AES_BLOCK_SIZE] = {};
    AesCbcEncrypt(pSchedule, abChain, pInput, pOutput, 1);
}

void AesDecryptBlock(const SAesKeySchedule* pSchedule, const uint8_t* pInput, uint8_t* pOutput)
{
    // Zero again, so the decrypted block comes out unchanged by the chaining XOR.
    uint8_t abChain[AES_BLOCK_SIZE] = {};
    AesCbcDecrypt(pSchedule, abChain, pInput, pOutput, 1);
}

void AesCbcEncrypt(const SAesKeySchedule* pSchedule, uint8_t* pChain, const uint8_t* pInput, uint8_t* pOutput,
                   size_t nBlocks)
{
    // Choosing the instance once per call keeps the round count out of the block loop; a count
    // other than 10 or 12 runs 14 rounds.
    switch (pSchedule->m_iRounds)
    {
        case 10:
            CbcEncrypt<10>(pSchedule, pChain, pInput, pOutput, nBlocks);
            break;
        case 12:
            CbcEncrypt<12>(pSchedule, pChain, pInput, pOutput, nBlocks);
            break;
        default:
            CbcEncrypt<14>(pSchedule, pChain, pInput, pOutput, nBlocks);
            break;
    }
}

void AesCbcDecrypt(const SAesKeySchedule* pSchedule, uint8_t* pChain, const uint8_t* pInput, uint8_t* pOutput,
                   size_t nBlocks)
{
    // The schedule must come from AesExpandDecryptKey; the round count alone cannot tell the two
    // kinds apart.
    switch (pSchedule->m_iRounds)
    {
        case 10:
            CbcDecrypt<10>(pSchedule, pChain, pInput, pOutput, nBlocks);
            break;
        case 12:
            CbcDecrypt<12>(pSchedule, pChain, pInput, pOutput, nBlocks);
            break;
        default:
            CbcDecrypt<14>(pSchedule, pChain, pInput, pOutput, nBlocks);
            break;
    }
}

} // namespace tvx
