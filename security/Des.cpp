/*
 * Triple DES in CBC mode, driven by lookup tables computed at compile time. MakeTables merges the
 * S-boxes with the permutation that follows them and spreads the initial and final permutations
 * over per-byte tables. DesSetKey expands one 8-byte key into sixteen pairs of round-key words,
 * laid out to match the way Feistel picks its 6-bit groups. The CBC functions take an array of
 * three such schedules, run each 8-byte block through all three, and carry the chaining value from
 * block to block and from call to call.
 */
#include "security/Des.h"

#include "foundation/ByteOrder.h"

namespace tvx
{

namespace
{

// The standard's tables, bits numbered from 1 at the most significant end.
constexpr uint8_t s_abInitialPermutation[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                                62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                                57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                                61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Entry n - 1 names the input bit that becomes output bit n; the other permutation and choice
// tables are read the same way.
constexpr uint8_t s_abPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                         2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Each box is stored as four rows of 16 values, so an entry is found at 16 * row + column.
constexpr uint8_t s_abSboxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// The first 28 entries fill the half c and the last 28 the half d. No multiple of 8 appears, which
// leaves out the lowest bit of each key byte, the parity bit.
constexpr uint8_t s_abChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                     10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                     63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                     14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Picks the 48 bits of a round key from the 56 bits of c and d joined.
constexpr uint8_t s_abChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                     26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                     51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotations before each round. They add up to 28, a full turn of each half.
constexpr uint8_t s_abKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// The weak and semi-weak keys with their parity bits cleared.
constexpr uint64_t s_auiWeakKeys[16] = {
    0x0000000000000000ULL, 0xFEFEFEFEFEFEFEFEULL, 0xE0E0E0E0F0F0F0F0ULL, 0x1E1E1E1E0E0E0E0EULL,
    0x00FE00FE00FE00FEULL, 0xFE00FE00FE00FE00ULL, 0x1EE01EE00EF00EF0ULL, 0xE01EE01EF00EF00EULL,
    0x00E000E000F000F0ULL, 0xE000E000F000F000ULL, 0x1EFE1EFE0EFE0EFEULL, 0xFE1EFE1EFE0EFE0EULL,
    0x001E001E000E000EULL, 0x1E001E000E000E00ULL, 0xE0FEE0FEF0FEF0FEULL, 0xFEE0FEE0FEF0FEF0ULL};

// Bit n (from 1 at the top) of a value of w bits.
constexpr uint64_t Bit(uint64_t x, int n, int w)
{
    // Bit(x, 1, 64) shifts by 63 and reads the top bit; n equal to w reads the lowest.
    return (x >> (w - n)) & 1;
}

// SP[i][v]: the permutation P applied to S-box i+1's output for the 6 input bits v, in its place.
// IP[j][b] and FP[j][b]: the initial and final permutations of byte j (0 at the top) holding b.
struct SDesTables
{
    uint32_t m_auiSP[8][64];
    uint64_t m_auiIP[8][256];
    uint64_t m_auiFP[8][256];
};

// Being constexpr, it fills s_Tables during compilation, so there is no start-up step or
// initialisation order to respect.
constexpr SDesTables MakeTables()
{
    SDesTables Tables{};
    for (int i = 0; i < 8; ++i)
    {
        for (int v = 0; v < 64; ++v)
        {
            // The outer two of the six bits select the row and the inner four the column. For v =
            // 37, binary 100101, the row is 3 and the column 2, so entry 50 is used.
            const int iRow = ((v >> 4) & 2) | (v & 1);
            const int iColumn = (v >> 1) & 15;
            // Places the 4-bit result in its own nibble, the top one for box 0 and the lowest for
            // box 7. After the permutation the eight boxes still occupy separate bits, which lets
            // Feistel combine them with OR.
            const uint64_t uiOutput = uint64_t(s_abSboxes[i][16 * iRow + iColumn]) << (28 - 4 * i);
            uint32_t uiPermuted = 0;
            for (int n = 1; n <= 32; ++n)
            {
                uiPermuted |= uint32_t(Bit(uiOutput, s_abPermutation[n - 1], 32)) << (32 - n);
            }
            Tables.m_auiSP[i][v] = uiPermuted;
        }
    }
    uint8_t abFinal[64] = {};
    for (int n = 1; n <= 64; ++n)
    {
        // Inverts the initial permutation: if output bit n comes from input bit m, the final
        // permutation must send bit n back to m. The first entry is 58, so abFinal[57] becomes 1.
        abFinal[s_abInitialPermutation[n - 1] - 1] = static_cast<uint8_t>(n);
    }
    for (int j = 0; j < 8; ++j)
    {
        for (int b = 0; b < 256; ++b)
        {
            // A permutation moves each bit independently of the others, so the contribution of one
            // byte can be computed with the remaining seven at zero.
            const uint64_t uiInput = uint64_t(b) << (56 - 8 * j);
            uint64_t uiInitial = 0;
            uint64_t uiFinal = 0;
            for (int n = 1; n <= 64; ++n)
            {
                uiInitial |= Bit(uiInput, s_abInitialPermutation[n - 1], 64) << (64 - n);
                uiFinal |= Bit(uiInput, abFinal[n - 1], 64) << (64 - n);
            }
            Tables.m_auiIP[j][b] = uiInitial;
            Tables.m_auiFP[j][b] = uiFinal;
        }
    }
    return Tables;
}

constexpr SDesTables s_Tables = MakeTables();

// Joins the contributions of the eight bytes. Eight lookups replace a loop over 64 bits, and
// puiTable selects the initial or the final permutation.
inline uint64_t Permute(const uint64_t (*puiTable)[256], uint64_t x)
{
    return puiTable[0][x >> 56] | puiTable[1][(x >> 48) & 0xFF] | puiTable[2][(x >> 40) & 0xFF] |
           puiTable[3][(x >> 32) & 0xFF] | puiTable[4][(x >> 24) & 0xFF] | puiTable[5][(x >> 16) & 0xFF] |
           puiTable[6][(x >> 8) & 0xFF] | puiTable[7][x & 0xFF];
}

// The round function: the expansion E takes groups 1, 3, 5, 7 from R rotated right by one and groups
// 2, 4, 6, 8 from R rotated left by three, each 6 bits at shifts 26, 18, 10 and 2.
inline uint32_t Feistel(uint32_t r, const uint32_t* puiKey)
{
    const auto& SP = s_Tables.m_auiSP;
    // The key is mixed in before the groups are cut out, so puiKey[0] must hold groups 1, 3, 5, 7
    // and puiKey[1] groups 2, 4, 6, 8 at the same shifts. The two bits between neighbouring groups
    // are masked away by the lookups.
    const uint32_t y = ((r >> 1) | (r << 31)) ^ puiKey[0];
    const uint32_t z = ((r << 3) | (r >> 29)) ^ puiKey[1];
    return SP[0][(y >> 26) & 63] | SP[2][(y >> 18) & 63] | SP[4][(y >> 10) & 63] | SP[6][(y >> 2) & 63] |
           SP[1][(z >> 26) & 63] | SP[3][(z >> 18) & 63] | SP[5][(z >> 10) & 63] | SP[7][(z >> 2) & 63];
}

// Sixteen rounds on the permuted halves; the halves come back exchanged, as the final permutation (or
// the next DES of the triple) takes them.
inline void EncryptRounds(const SDesKeySchedule* pSchedule, uint32_t& l, uint32_t& r)
{
    const uint32_t* k = pSchedule->m_auiRoundKeys;
    // Each pass does two rounds and uses four key words. Letting l and r take turns as the target
    // saves the exchange that would otherwise follow every round.
    for (int i = 0; i < 32; i += 4)
    {
        l ^= Feistel(r, k + i);
        r ^= Feistel(l, k + i + 2);
    }
    const uint32_t t = l;
    l = r;
    r = t;
}

// The same rounds with the keys in reverse order, which undoes EncryptRounds. It also leaves the
// halves exchanged, so it can stand between two encryptions.
inline void DecryptRounds(const SDesKeySchedule* pSchedule, uint32_t& l, uint32_t& r)
{
    const uint32_t* k = pSchedule->m_auiRoundKeys;
    // Starts at words 30 and 31, the last round's pair, and ends with words 0 and 1. The index
    // must be signed because it reaches -2 to stop the loop.
    for (int i = 30; i >= 0; i -= 4)
    {
        l ^= Feistel(r, k + i);
        r ^= Feistel(l, k + i - 2);
    }
    const uint32_t t = l;
    l = r;
    r = t;
}

// Encrypts with the first key, decrypts with the second and encrypts with the third. The initial
// and final permutations are applied only once around the whole, since between two stages they
// would cancel out. With three equal schedules the first two stages undo each other and single DES
// remains.
inline uint64_t EncryptEde(const SDesKeySchedule* pSchedules, uint64_t x)
{
    x = Permute(s_Tables.m_auiIP, x);
    uint32_t l = uint32_t(x >> 32);
    uint32_t r = uint32_t(x);
    EncryptRounds(&pSchedules[0], l, r);
    DecryptRounds(&pSchedules[1], l, r);
    EncryptRounds(&pSchedules[2], l, r);
    return Permute(s_Tables.m_auiFP, (uint64_t(l) << 32) | r);
}

// Undoes EncryptEde by taking the schedules from last to first and swapping encryption with
// decryption at each stage.
inline uint64_t DecryptDed(const SDesKeySchedule* pSchedules, uint64_t x)
{
    x = Permute(s_Tables.m_auiIP, x);
    uint32_t l = uint32_t(x >> 32);
    uint32_t r = uint32_t(x);
    DecryptRounds(&pSchedules[2], l, r);
    EncryptRounds(&pSchedules[1], l, r);
    DecryptRounds(&pSchedules[0], l, r);
    return Permute(s_Tables.m_auiFP, (uint64_t(l) << 32) | r);
}

} // namespace

// Expands the 8 bytes at pKey. False means the key is on the weak list; the schedule has been
// completely written by then, so the caller must look at the result to reject such a key.
bool DesSetKey(SDesKeySchedule* pSchedule, const uint8_t* pKey)
{
    const uint64_t uiKey = ReadUInt64BE(pKey);
    uint32_t c = 0;
    uint32_t d = 0;
    for (int n = 1; n <= 28; ++n)
    {
        c |= uint32_t(Bit(uiKey, s_abChoice1[n - 1], 64)) << (28 - n);
        d |= uint32_t(Bit(uiKey, s_abChoice1[n + 27], 64)) << (28 - n);
    }
    for (int iRound = 0; iRound < 16; ++iRound)
    {
        const int s = s_abKeyShifts[iRound];
        // A rotation within 28 bits: bits pushed past the top return at the bottom, and the mask
        // removes their copies above bit 27.
        c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
        d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
        // Puts c in bits 1 to 28 and d in bits 29 to 56, the numbering s_abChoice2 refers to.
        const uint64_t cd = (uint64_t(c) << 28) | d;
        uint64_t uiRoundKey = 0;
        for (int n = 1; n <= 48; ++n)
        {
            uiRoundKey |= Bit(cd, s_abChoice2[n - 1], 56) << (48 - n);
        }
        uint32_t uiOdd = 0;
        uint32_t uiEven = 0;
        for (int g = 0; g < 8; ++g)
        {
            const uint32_t uiGroup = uint32_t(uiRoundKey >> (42 - 6 * g)) & 63;
            // Neighbouring groups share a shift but go to different words: groups 0 and 1 use 26,
            // 2 and 3 use 18, 4 and 5 use 10, 6 and 7 use 2. Counting from 0 here, the even g are
            // the standard's odd-numbered groups, hence uiOdd.
            const int iShift = 26 - 8 * (g / 2);
            if (g % 2 == 0)
            {
                uiOdd |= uiGroup << iShift;
            }
            else
            {
                uiEven |= uiGroup << iShift;
            }
        }
        pSchedule->m_auiRoundKeys[2 * iRound] = uiOdd;
        pSchedule->m_auiRoundKeys[2 * iRound + 1] = uiEven;
    }
    // Parity bits do not affect the schedule, so they are cleared before the comparison, as they
    // are in the list. 1F1F1F1F0E0E0E0E thus matches the entry 1E1E1E1E0E0E0E0E.
    const uint64_t uiWithoutParity = uiKey & 0xFEFEFEFEFEFEFEFEULL;
    for (uint64_t uiWeak : s_auiWeakKeys)
    {
        if (uiWithoutParity == uiWeak)
        {
            return false;
        }
    }
    return true;
}

// Handles whole blocks only; padding is up to the caller. pChain holds the initial vector on entry
// and the last cipher block on return, so a long message can be split over several calls. With
// nBlocks of 0 it stays unchanged.
void TripleDesCbcEncrypt(const SDesKeySchedule* pSchedules, uint8_t* pChain, const uint8_t* pInput,
                         uint8_t* pOutput, size_t nBlocks)
{
    uint64_t uiChain = ReadUInt64BE(pChain);
    for (size_t i = 0; i < nBlocks; ++i, pInput += DES_BLOCK_SIZE, pOutput += DES_BLOCK_SIZE)
    {
        // The block is read before its output is written, so pInput and pOutput may be the same
        // buffer.
        uiChain = EncryptEde(pSchedules, uiChain ^ ReadUInt64BE(pInput));
        WriteUInt64BE(pOutput, uiChain);
    }
    WriteUInt64BE(pChain, uiChain);
}

void TripleDesCbcDecrypt(const SDesKeySchedule* pSchedules, uint8_t* pChain, const uint8_t* pInput,
                         uint8_t* pOutput, size_t nBlocks)
{
    uint64_t uiPrevious = ReadUInt64BE(pChain);
    for (size_t i = 0; i < nBlocks; ++i, pInput += DES_BLOCK_SIZE, pOutput += DES_BLOCK_SIZE)
    {
        // The cipher block is kept in a local because it is the chaining value for the next block,
        // and writing the output may overwrite it when decrypting in place.
        const uint64_t uiCipher = ReadUInt64BE(pInput);
        WriteUInt64BE(pOutput, DecryptDed(pSchedules, uiCipher) ^ uiPrevious);
        uiPrevious = uiCipher;
    }
    WriteUInt64BE(pChain, uiPrevious);
}

} // namespace tvx
