/*
 * Does signed integer arithmetic on 16-bit limbs held one per int, least significant first; the
 * sign of m_iSize is the sign of the value and its magnitude the limb count. Sums, products and
 * shifts are built in separate storage and then moved into the output, so an output may also be an
 * operand. Modular exponentiation converts its operands to OpenSSL numbers and the result back to
 * limbs or straight to bytes. A number must pass through an MpInit function before other use and
 * through MpFree at the end, which wipes its limbs.
 */
#include "security/MultiPrecisionInt.h"

#include <openssl/bn.h>

#include <cstdlib>
#include <cstring>

#include "platform/statereport/StateReport.h"
#include "security/OpenSslThreadStateRelease.h"

namespace tvx
{

namespace
{

constexpr uint32_t LIMB_MASK = 0xFFFF;

int AbsoluteSize(const MultiPrecisionInt* x)
{
    return x->m_iSize < 0 ? -x->m_iSize : x->m_iSize;
}

// Limbs and byte copies may hold key material. explicit_bzero is used because a compiler may drop
// a plain memset on memory that is about to be freed.
void WipeAndFree(void* p, size_t nBytes)
{
    if (p != nullptr)
    {
        explicit_bzero(p, nBytes);
        free(p);
    }
}

// Zeroed limbs, or null after the report.
int* AllocateLimbs(int n)
{
    if (n < 1 || n > MP_MAX_LIMBS)
    {
        FatalProgramError("Out of memory");
        return nullptr;
    }
    int* piLimbs = static_cast<int*>(calloc(static_cast<size_t>(n), sizeof(int)));
    if (piLimbs == nullptr)
    {
        FatalProgramError("Out of memory");
    }
    return piLimbs;
}

// Restores the rule that the top limb is not zero, which the comparison and the bit count rely on.
// The sign is kept: limbs {5, 0} with size -2 become size -1. A value of zero ends with size 0, so
// there is no negative zero.
void Trim(MultiPrecisionInt* x)
{
    int n = AbsoluteSize(x);
    while (n > 0 && x->m_piLimbs[n - 1] == 0)
    {
        --n;
    }
    x->m_iSize = x->m_iSize < 0 ? -n : n;
}

void SetZero(MultiPrecisionInt* x)
{
    if (x->m_piLimbs != nullptr)
    {
        x->m_iSize = 0;
    }
}

// A result under construction: limbs of its own, so that the output may be an operand.
struct SResult
{
    MultiPrecisionInt m_Value{0, 0, nullptr};

    explicit SResult(int n)
    {
        m_Value.m_piLimbs = AllocateLimbs(n);
        m_Value.m_iAlloc = m_Value.m_piLimbs != nullptr ? n : 0;
    }
    // Frees the limbs when a function returns before MoveTo; after MoveTo the value is empty and
    // nothing is left to free.
    ~SResult() { MpFree(&m_Value); }
    SResult(const SResult&) = delete;
    SResult& operator=(const SResult&) = delete;

    bool IsValid() const { return m_Value.m_piLimbs != nullptr; }
    int* Limbs() { return m_Value.m_piLimbs; }

    // Trims the value and hands its storage to pOut, whose old limbs are wiped.
    void MoveTo(MultiPrecisionInt* pOut, int iSize)
    {
        m_Value.m_iSize = iSize;
        Trim(&m_Value);
        // The old limbs of pOut may be those of an operand, so operands must not be read once this
        // has run.
        MpFree(pOut);
        *pOut = m_Value;
        // pOut owns the limbs now; without this the destructor would free them a second time.
        m_Value = MultiPrecisionInt{0, 0, nullptr};
    }
};

// Both counts must be trimmed, because a larger count is taken as the larger number without a look
// at the limbs. Equal counts are decided by the highest limb that differs.
int CompareMagnitudes(const int* a, int na, const int* b, int nb)
{
    if (na != nb)
    {
        return na < nb ? -1 : 1;
    }
    for (int i = na - 1; i >= 0; --i)
    {
        if (a[i] != b[i])
        {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

// out (na + 1 limbs at least, na >= nb) = a + b.
void AddMagnitudes(int* out, const int* a, int na, const int* b, int nb)
{
    uint32_t uiCarry = 0;
    for (int i = 0; i < na; ++i)
    {
        // The largest sum is 65535 + 65535 + 1 = 131071, so the carry is at most 1.
        const uint32_t t = uint32_t(a[i]) + (i < nb ? uint32_t(b[i]) : 0) + uiCarry;
        out[i] = int(t & LIMB_MASK);
        uiCarry = t >> 16;
    }
    out[na] = int(uiCarry);
}

// out (na limbs) = a - b for a >= b.
void SubtractMagnitudes(int* out, const int* a, int na, const int* b, int nb)
{
    int iBorrow = 0;
    for (int i = 0; i < na; ++i)
    {
        // A negative difference borrows 65536 from the next limb: 3 - 5 gives -2, which is stored
        // as 65534 with a borrow of 1. As a >= b, no borrow is left after the last limb.
        int t = a[i] - (i < nb ? b[i] : 0) - iBorrow;
        iBorrow = t < 0 ? 1 : 0;
        out[i] = t + (iBorrow << 16);
    }
}

// The signed sum of a and of b with its sign flipped when bNegateB.
bool AddSigned(MultiPrecisionInt* pOut, const MultiPrecisionInt* a, const MultiPrecisionInt* b, bool bNegateB)
{
    const int na = AbsoluteSize(a);
    const int nb = AbsoluteSize(b);
    const bool bNegativeA = a->m_iSize < 0;
    // A zero b stays non-negative even when its sign is to be flipped.
    const bool bNegativeB = (b->m_iSize < 0) != (bNegateB && b->m_iSize != 0);
    const bool bALarger = CompareMagnitudes(a->m_piLimbs, na, b->m_piLimbs, nb) >= 0;
    const MultiPrecisionInt* pLarge = bALarger ? a : b;
    const MultiPrecisionInt* pSmall = bALarger ? b : a;
    const int nLarge = bALarger ? na : nb;
    const int nSmall = bALarger ? nb : na;
    // One limb more than the larger operand, for the carry of an addition. A subtraction leaves it
    // at its initial zero and MoveTo trims it away.
    SResult Result(nLarge + 1);
    if (!Result.IsValid())
    {
        SetZero(pOut);
        return false;
    }
    bool bNegative;
    if (bNegativeA == bNegativeB)
    {
        AddMagnitudes(Result.Limbs(), pLarge->m_piLimbs, nLarge, pSmall->m_piLimbs, nSmall);
        bNegative = bNegativeA;
    }
    else
    {
        // Unlike signs subtract the smaller magnitude from the larger and take the sign of the
        // larger: 5 + (-7) gives 2 with the sign of b, so -2. Equal magnitudes trim to zero
        // whatever the sign.
        SubtractMagnitudes(Result.Limbs(), pLarge->m_piLimbs, nLarge, pSmall->m_piLimbs, nSmall);
        bNegative = bALarger ? bNegativeA : bNegativeB;
    }
    Result.MoveTo(pOut, bNegative ? -(nLarge + 1) : nLarge + 1);
    return true;
}

int BitLength(uint32_t v)
{
    int n = 0;
    while (v != 0)
    {
        ++n;
        v >>= 1;
    }
    return n;
}

// A BIGNUM of x's value through little-endian bytes; flagged for constant-time use when bSecret.
BIGNUM* ToBignum(const MultiPrecisionInt* x, bool bSecret)
{
    const int n = AbsoluteSize(x);
    BIGNUM* pNumber = nullptr;
    if (n == 0)
    {
        pNumber = BN_new();
        if (pNumber != nullptr)
        {
            BN_zero(pNumber);
        }
    }
    else
    {
        const size_t nBytes = 2 * size_t(n);
        uint8_t* pBytes = static_cast<uint8_t*>(malloc(nBytes));
        if (pBytes == nullptr)
        {
            FatalProgramError("Out of memory");
            return nullptr;
        }
        for (int i = 0; i < n; ++i)
        {
            // Low byte first: limb 0x1234 is written as 34 12. The bytes carry the magnitude only,
            // so the sign is set on the BIGNUM afterwards.
            pBytes[2 * i] = uint8_t(x->m_piLimbs[i]);
            pBytes[2 * i + 1] = uint8_t(x->m_piLimbs[i] >> 8);
        }
        pNumber = BN_lebin2bn(pBytes, int(nBytes), nullptr);
        WipeAndFree(pBytes, nBytes);
        if (pNumber != nullptr)
        {
            BN_set_negative(pNumber, x->m_iSize < 0 ? 1 : 0);
        }
    }
    if (pNumber != nullptr && bSecret)
    {
        // The flag makes OpenSSL choose its constant-time variants where it has them, so it must
        // be set before the number is used in a calculation.
        BN_set_flags(pNumber, BN_FLG_CONSTTIME);
    }
    return pNumber;
}

bool FromBignum(MultiPrecisionInt* pOut, const BIGNUM* pNumber)
{
    const int nBytes = BN_num_bytes(pNumber);
    // Rounds up and keeps at least one limb: 3 bytes need 2 limbs, 4 bytes get 3 with a zero on
    // top that is trimmed later, and zero still gets 1, since AllocateLimbs refuses a count of 0.
    const int nLimbs = nBytes / 2 + 1;
    if (nLimbs > MP_MAX_LIMBS)
    {
        FatalProgramError("Out of memory");
        SetZero(pOut);
        return false;
    }
    SResult Result(nLimbs);
    uint8_t* pBytes = static_cast<uint8_t*>(malloc(2 * size_t(nLimbs)));
    if (!Result.IsValid() || pBytes == nullptr)
    {
        if (pBytes == nullptr)
        {
            FatalProgramError("Out of memory");
        }
        free(pBytes);
        SetZero(pOut);
        return false;
    }
    // Padding to the full length fills the bytes above the value with zeros, so the loop below
    // reads no unset memory.
    BN_bn2lebinpad(pNumber, pBytes, 2 * nLimbs);
    for (int i = 0; i < nLimbs; ++i)
    {
        Result.Limbs()[i] = pBytes[2 * i] | (pBytes[2 * i + 1] << 8);
    }
    WipeAndFree(pBytes, 2 * size_t(nLimbs));
    Result.MoveTo(pOut, BN_is_negative(pNumber) ? -nLimbs : nLimbs);
    return true;
}

} // namespace

// Overwrites the fields without freeing anything, so it is meant for a number that owns no limbs.
// When the allocation fails the number is left empty, and MpFree may still be called on it.
bool MpInit(MultiPrecisionInt* x)
{
    x->m_iSize = 0;
    x->m_piLimbs = AllocateLimbs(1);
    x->m_iAlloc = x->m_piLimbs != nullptr ? 1 : 0;
    return x->m_piLimbs != nullptr;
}

// Wipes the whole allocation, not just the limbs in use, since higher limbs can keep remains of
// earlier values. The fields are emptied, so a second call does nothing.
void MpFree(MultiPrecisionInt* x)
{
    WipeAndFree(x->m_piLimbs, size_t(x->m_iAlloc) * sizeof(int));
    x->m_piLimbs = nullptr;
    x->m_iAlloc = 0;
    x->m_iSize = 0;
}

// Makes room for n limbs without changing the value; storage never shrinks here. When the
// allocation fails, the old limbs and value stay in place. Limbs above the current size are zero
// only after a real growth, so callers have to write the limbs they then count.
bool MpGrow(MultiPrecisionInt* x, int n)
{
    if (n <= x->m_iAlloc && x->m_piLimbs != nullptr)
    {
        return true;
    }
    int* piLimbs = AllocateLimbs(n);
    if (piLimbs == nullptr)
    {
        return false;
    }
    // A new block instead of realloc, so that the old limbs are wiped rather than left behind.
    if (x->m_piLimbs != nullptr)
    {
        memcpy(piLimbs, x->m_piLimbs, size_t(AbsoluteSize(x)) * sizeof(int));
        WipeAndFree(x->m_piLimbs, size_t(x->m_iAlloc) * sizeof(int));
    }
    x->m_piLimbs = piLimbs;
    x->m_iAlloc = n;
    return true;
}

bool MpCopy(MultiPrecisionInt* pDestination, const MultiPrecisionInt* pSource)
{
    if (pDestination == pSource)
    {
        return true;
    }
    const int n = AbsoluteSize(pSource);
    // Zero has no limbs in use but still gets storage for one.
    if (!MpGrow(pDestination, n < 1 ? 1 : n))
    {
        SetZero(pDestination);
        return false;
    }
    if (n > 0)
    {
        memcpy(pDestination->m_piLimbs, pSource->m_piLimbs, size_t(n) * sizeof(int));
    }
    pDestination->m_iSize = pSource->m_iSize;
    return true;
}

bool MpInitCopy(MultiPrecisionInt* pDestination, const MultiPrecisionInt* pSource)
{
    return MpInit(pDestination) && MpCopy(pDestination, pSource);
}

bool MpSetUInt(MultiPrecisionInt* x, uint32_t v)
{
    if (!MpGrow(x, 2))
    {
        SetZero(x);
        return false;
    }
    // Split into two limbs: 65537 becomes {1, 1}, while 5 becomes {5, 0} and is trimmed to one
    // limb.
    x->m_piLimbs[0] = int(v & LIMB_MASK);
    x->m_piLimbs[1] = int(v >> 16);
    x->m_iSize = 2;
    Trim(x);
    return true;
}

bool MpInitSetUInt(MultiPrecisionInt* x, uint32_t v)
{
    return MpInit(x) && MpSetUInt(x, v);
}

bool MpAdd(MultiPrecisionInt* pOut, const MultiPrecisionInt* a, const MultiPrecisionInt* b)
{
    return AddSigned(pOut, a, b, false);
}

bool MpAddUInt(MultiPrecisionInt* pOut, const MultiPrecisionInt* a, uint32_t v)
{
    MultiPrecisionInt Value;
    const bool bResult = MpInitSetUInt(&Value, v) && MpAdd(pOut, a, &Value);
    // Valid after a failure too, because MpInit sets the fields even when it gets no memory.
    MpFree(&Value);
    return bResult;
}

// Takes only operands that are zero or positive and reports others as a program error. The result
// may be negative: 3 - 5 gives -2.
bool MpSub(MultiPrecisionInt* pOut, const MultiPrecisionInt* a, const MultiPrecisionInt* b)
{
    if ((a->m_iSize < 0) != (b->m_iSize < 0))
    {
        FatalProgramError("Mismatch signs");
        SetZero(pOut);
        return false;
    }
    if (a->m_iSize < 0)
    {
        FatalProgramError("May not be negative");
        SetZero(pOut);
        return false;
    }
    return AddSigned(pOut, a, b, true);
}

bool MpSubUInt(MultiPrecisionInt* pOut, const MultiPrecisionInt* a, uint32_t v)
{
    MultiPrecisionInt Value;
    const bool bResult = MpInitSetUInt(&Value, v) && MpSub(pOut, a, &Value);
    MpFree(&Value);
    return bResult;
}

bool MpMul(MultiPrecisionInt* pOut, const MultiPrecisionInt* a, const MultiPrecisionInt* b)
{
    const int na = AbsoluteSize(a);
    const int nb = AbsoluteSize(b);
    // Summed in 64 bits, so that the limit is tested before the int sum below is formed.
    if (int64_t(na) + nb > MP_MAX_LIMBS)
    {
        FatalProgramError("Out of memory");
        SetZero(pOut);
        return false;
    }
    const int n = na + nb < 1 ? 1 : na + nb;
    SResult Result(n);
    if (!Result.IsValid())
    {
        SetZero(pOut);
        return false;
    }
    int* out = Result.Limbs();
    for (int i = 0; i < na; ++i)
    {
        const uint32_t uiA = uint32_t(a->m_piLimbs[i]);
        uint32_t uiCarry = 0;
        for (int j = 0; j < nb; ++j)
        {
            // Cannot overflow: 65535 x 65535 + 65535 + 65535 is exactly 2^32 - 1, the largest
            // 32-bit value.
            const uint32_t t = uint32_t(b->m_piLimbs[j]) * uiA + uiCarry + uint32_t(out[i + j]);
            out[i + j] = int(t & LIMB_MASK);
            uiCarry = t >> 16;
        }
        // Earlier rows have not reached this limb yet, so the carry is stored rather than added.
        out[i + nb] = int(uiCarry);
    }
    const bool bNegative = (a->m_iSize < 0) != (b->m_iSize < 0);
    Result.MoveTo(pOut, bNegative ? -n : n);
    return true;
}

bool MpShiftLeftBits(MultiPrecisionInt* pOut, const MultiPrecisionInt* x, int k)
{
    const int n = AbsoluteSize(x);
    if (k < 0 || int64_t(n) + k / 16 + 1 > MP_MAX_LIMBS)
    {
        FatalProgramError("Out of memory");
        SetZero(pOut);
        return false;
    }
    // Whole limbs are moved by index and the rest by bits. For k = 20 that is one limb and 4 bits:
    // limb 0x1234 becomes 0x12340, of which 0x2340 goes to limb 1 and the carry 1 to limb 2. Limb
    // 0 keeps its initial zero. The sign is carried over, so -3 shifted by 1 gives -6.
    const int iLimbShift = k / 16;
    const int iBitShift = k % 16;
    const int nOut = n + iLimbShift + 1;
    SResult Result(nOut);
    if (!Result.IsValid())
    {
        SetZero(pOut);
        return false;
    }
    int* out = Result.Limbs();
    uint32_t uiCarry = 0;
    for (int i = 0; i < n; ++i)
    {
        const uint32_t t = (uint32_t(x->m_piLimbs[i]) << iBitShift) | uiCarry;
        out[i + iLimbShift] = int(t & LIMB_MASK);
        uiCarry = t >> 16;
    }
    out[n + iLimbShift] = int(uiCarry);
    Result.MoveTo(pOut, x->m_iSize < 0 ? -nOut : nOut);
    return true;
}

bool MpNot(MultiPrecisionInt* pOut, const MultiPrecisionInt* x)
{
    // -x - 1: one more in magnitude and negative for x >= 0, one less and not negative for x < 0.
    MultiPrecisionInt One;
    if (!MpInitSetUInt(&One, 1))
    {
        SetZero(pOut);
        return false;
    }
    bool bResult;
    if (x->m_iSize >= 0)
    {
        // For x = 5 the sum is 6, and flipping the size's sign makes it -6.
        bResult = MpAdd(pOut, x, &One);
        pOut->m_iSize = -pOut->m_iSize;
    }
    else
    {
        // For x = -6 the sum is -5, which is flipped to 5; x = -1 gives zero.
        bResult = AddSigned(pOut, x, &One, false);
        pOut->m_iSize = -pOut->m_iSize;
    }
    MpFree(&One);
    return bResult;
}

int MpSign(const MultiPrecisionInt* x)
{
    return x->m_iSize < 0 ? -1 : x->m_iSize > 0 ? 1 : 0;
}

// Bits in the magnitude, with the sign ignored; zero counts as 1 bit. Limbs {0, 5} give 16 + 3 =
// 19. The top limb must not be zero, or the count comes out too high.
int MpSizeInBase(const MultiPrecisionInt* x, int iBase)
{
    if (iBase != 2)
    {
        FatalProgramError("Invalid base");
        return 0;
    }
    const int n = AbsoluteSize(x);
    if (n == 0)
    {
        return 1;
    }
    return 16 * (n - 1) + BitLength(uint32_t(x->m_piLimbs[n - 1]));
}

// Rounds up to whole bytes: 19 bits need 3. Zero needs 1, as its bit count is 1.
int MpByteLength(const MultiPrecisionInt* x)
{
    return (MpSizeInBase(x, 2) + 7) / 8;
}

int MpLimbCount(const MultiPrecisionInt* x)
{
    return AbsoluteSize(x);
}

// An index outside the number reads as 0, as if leading zeros went on without end. The limb is
// that of the magnitude, so the sign has to be asked for separately.
int MpGetLimb(const MultiPrecisionInt* x, int i)
{
    return i >= 0 && i < AbsoluteSize(x) ? x->m_piLimbs[i] : 0;
}

bool MpInitImportUnsigned(MultiPrecisionInt* x, size_t nLength, const uint8_t* pBytes)
{
    return MpInit(x) && MpFromBytes(x, pBytes, nLength);
}

bool MpImportSigned(MultiPrecisionInt* x, size_t nLength, const uint8_t* pBytes)
{
    if (!MpFromBytes(x, pBytes, nLength))
    {
        return false;
    }
    if (nLength == 0 || (pBytes[0] & 0x80) == 0)
    {
        return true;
    }
    // Two's complement: the unsigned value less 2^(8 x length).
    MultiPrecisionInt Power;
    // The byte 0xFE is first read as 254, then 254 - 256 gives -2. Both operands are non-negative
    // at this point, as MpSub demands.
    bool bResult =
        MpInitSetUInt(&Power, 1) && MpShiftLeftBits(&Power, &Power, int(8 * nLength)) && MpSub(x, x, &Power);
    MpFree(&Power);
    return bResult;
}

bool MpFromBytes(MultiPrecisionInt* x, const uint8_t* pBytes, size_t nLength)
{
    if (nLength > 2 * size_t(MP_MAX_LIMBS))
    {
        FatalProgramError("Out of memory");
        SetZero(x);
        return false;
    }
    const int n = int((nLength + 1) / 2);
    if (!MpGrow(x, n < 1 ? 1 : n))
    {
        SetZero(x);
        return false;
    }
    for (int i = 0; i < n; ++i)
    {
        // Walks from the last byte, the least significant, two at a time. Bytes 01 02 03 give limb
        // 0 = 0x0203 and limb 1 = 0x01; with an odd length the top limb has no high byte, hence
        // the test below. Empty input skips the loop and gives zero.
        const size_t iLow = nLength - 1 - 2 * size_t(i);
        int iLimb = pBytes[iLow];
        if (iLow > 0)
        {
            iLimb |= pBytes[iLow - 1] << 8;
        }
        x->m_piLimbs[i] = iLimb;
    }
    x->m_iSize = n;
    Trim(x);
    return true;
}

bool MpToBytes(size_t nLength, uint8_t* pOutput, const MultiPrecisionInt* x)
{
    const bool bNegative = x->m_iSize < 0;
    // A negative value is written as the ones' complement of its magnitude less one.
    int iBorrow = bNegative ? 1 : 0;
    // Writes from the least significant byte at the end of the buffer to the front. For -256 in
    // two bytes, 0 - 1 borrows and leaves FF, complemented to 00; then 1 - 1 = 0 is complemented
    // to FF, giving FF 00. Places above the value fill with 00, or FF when negative, and a longer
    // value keeps only its low nLength bytes.
    for (size_t i = 0; i < nLength; ++i)
    {
        const size_t iLimb = i / 2;
        int iByte = iLimb < size_t(AbsoluteSize(x)) ? (x->m_piLimbs[iLimb] >> (8 * (i % 2))) & 0xFF : 0;
        iByte -= iBorrow;
        iBorrow = iByte < 0 ? 1 : 0;
        iByte &= 0xFF;
        pOutput[nLength - 1 - i] = uint8_t(bNegative ? ~iByte : iByte);
    }
    return true;
}

// For public values: no operand is flagged for constant-time use. The operands are copied into
// BIGNUMs before pOut is written, so pOut may be one of them. A negative exponent or a modulus
// that is not positive gives false and a zero result.
bool MpModExp(MultiPrecisionInt* pOut, const MultiPrecisionInt* pBase, const MultiPrecisionInt* pExponent,
              const MultiPrecisionInt* pModulus)
{
    if (pExponent->m_iSize < 0 || pModulus->m_iSize <= 0)
    {
        SetZero(pOut);
        return false;
    }
    BIGNUM* pB = ToBignum(pBase, false);
    BIGNUM* pE = ToBignum(pExponent, false);
    BIGNUM* pM = ToBignum(pModulus, false);
    BIGNUM* pR = BN_new();
    BN_CTX* pContext = BN_CTX_new();
    bool bResult = pB != nullptr && pE != nullptr && pM != nullptr && pR != nullptr && pContext != nullptr &&
                   BN_mod_exp(pR, pB, pE, pM, pContext) == 1;
    if (bResult)
    {
        bResult = FromBignum(pOut, pR);
    }
    else
    {
        SetZero(pOut);
    }
    BN_CTX_free(pContext);
    BN_clear_free(pR);
    BN_clear_free(pM);
    BN_clear_free(pE);
    BN_clear_free(pB);
    return bResult;
}

bool MpModExpSecret(size_t nLength, uint8_t* pOutput, const MultiPrecisionInt* pBase,
                    const MultiPrecisionInt* pExponent, const MultiPrecisionInt* pModulus)
{
    // The Montgomery method needs an odd modulus, so an even one is refused. The size test comes
    // before the read of limb 0, which a zero modulus would not have in use.
    if (pBase->m_iSize < 0 || pExponent->m_iSize < 0 || pModulus->m_iSize <= 0 ||
        (pModulus->m_piLimbs[0] & 1) == 0 || nLength > size_t(2 * MP_MAX_LIMBS))
    {
        return false;
    }
    BIGNUM* pB = ToBignum(pBase, true);
    BIGNUM* pE = ToBignum(pExponent, true);
    BIGNUM* pM = ToBignum(pModulus, false);
    BIGNUM* pR = BN_new();
    BN_CTX* pContext = BN_CTX_new();
    // The result is padded on the left with zeros to nLength bytes, so its length tells nothing
    // about its value. A buffer too short for the result gives false.
    bool bResult = pB != nullptr && pE != nullptr && pM != nullptr && pR != nullptr && pContext != nullptr &&
                   BN_mod_exp_mont_consttime(pR, pB, pE, pM, pContext, nullptr) == 1 &&
                   BN_bn2binpad(pR, pOutput, int(nLength)) == int(nLength);
    BN_CTX_free(pContext);
    BN_clear_free(pR);
    BN_clear_free(pM);
    BN_clear_free(pE);
    BN_clear_free(pB);
    return bResult;
}

// Computes c^d mod N from the two primes: m1 = c^dP mod p, m2 = c^dQ mod q, h = (m1 - m2) x qInv
// mod p, result m2 + h x q. Without the blinding, p = 11, q = 3, dP = 7, dQ = 1, qInv = 4 and c =
// 31 give m1 = 4, m2 = 1, h = 12 mod 11 = 1 and the result 4; with e = 3, 4^3 mod 33 is 31 again.
bool MpRsaPrivateCrt(size_t nLength, uint8_t* pOutput, const MultiPrecisionInt* pBase,
                     const MultiPrecisionInt* pN, const MultiPrecisionInt* pE, const MultiPrecisionInt* pP,
                     const MultiPrecisionInt* pQ, const MultiPrecisionInt* pDP, const MultiPrecisionInt* pDQ,
                     const MultiPrecisionInt* pQInv)
{
    for (const MultiPrecisionInt* x : {pBase, pN, pE, pP, pQ, pDP, pDQ, pQInv})
    {
        if (x->m_iSize < 0)
        {
            return false;
        }
    }
    if (pN->m_iSize == 0 || pP->m_iSize == 0 || pQ->m_iSize == 0 || pE->m_iSize == 0 ||
        nLength > size_t(2 * MP_MAX_LIMBS))
    {
        return false;
    }
    BIGNUM* pC = ToBignum(pBase, true);
    BIGNUM* pModulus = ToBignum(pN, false);
    BIGNUM* pExponent = ToBignum(pE, false);
    BIGNUM* pPrimeP = ToBignum(pP, true);
    BIGNUM* pPrimeQ = ToBignum(pQ, true);
    BIGNUM* pExpP = ToBignum(pDP, true);
    BIGNUM* pExpQ = ToBignum(pDQ, true);
    BIGNUM* pInverse = ToBignum(pQInv, true);
    BIGNUM* pBlind = BN_new();
    BIGNUM* pUnblind = BN_new();
    BIGNUM* pBlinded = BN_new();
    BIGNUM* pM1 = BN_new();
    BIGNUM* pM2 = BN_new();
    BIGNUM* pH = BN_new();
    BIGNUM* pCheck = BN_new();
    BN_CTX* pContext = BN_CTX_new();
    // The base must be below the modulus: the closing check compares a value reduced by the
    // modulus with the base itself, so a larger base could never match.
    bool bResult = pC != nullptr && pModulus != nullptr && pExponent != nullptr && pPrimeP != nullptr &&
                   pPrimeQ != nullptr && pExpP != nullptr && pExpQ != nullptr && pInverse != nullptr &&
                   pBlind != nullptr && pUnblind != nullptr && pBlinded != nullptr && pM1 != nullptr &&
                   pM2 != nullptr && pH != nullptr && pCheck != nullptr && pContext != nullptr &&
                   BN_cmp(pC, pModulus) < 0;
    if (bResult)
    {
        for (BIGNUM* pSecret : {pBlind, pUnblind, pBlinded, pM1, pM2, pH})
        {
            BN_set_flags(pSecret, BN_FLG_CONSTTIME);
        }
        // The base is blinded by r^e, so that the primes' operations see a value the peer does not
        // know; the result is multiplied by r^-1 and checked with the public exponent.
        const SOpenSslThreadStateRelease Release;
        // The steps stop at the first failure, and a blind of zero or without an inverse also ends
        // the call with false. pH holds h, then the joined result, then the unblinded one. The
        // check against pC must stay before the write to pOutput, because a result that is wrong
        // for just one prime would reveal a factor of the modulus.
        bResult = BN_rand_range(pBlind, pModulus) == 1 && !BN_is_zero(pBlind) &&
                  BN_mod_inverse(pUnblind, pBlind, pModulus, pContext) != nullptr &&
                  BN_mod_exp(pBlinded, pBlind, pExponent, pModulus, pContext) == 1 &&
                  BN_mod_mul(pBlinded, pBlinded, pC, pModulus, pContext) == 1 &&
                  BN_mod(pM1, pBlinded, pPrimeP, pContext) == 1 &&
                  BN_mod_exp_mont_consttime(pM1, pM1, pExpP, pPrimeP, pContext, nullptr) == 1 &&
                  BN_mod(pM2, pBlinded, pPrimeQ, pContext) == 1 &&
                  BN_mod_exp_mont_consttime(pM2, pM2, pExpQ, pPrimeQ, pContext, nullptr) == 1 &&
                  BN_mod_sub(pH, pM1, pM2, pPrimeP, pContext) == 1 &&
                  BN_mod_mul(pH, pH, pInverse, pPrimeP, pContext) == 1 &&
                  BN_mul(pH, pH, pPrimeQ, pContext) == 1 && BN_add(pH, pH, pM2) == 1 &&
                  BN_mod_mul(pH, pH, pUnblind, pModulus, pContext) == 1 &&
                  BN_mod_exp(pCheck, pH, pExponent, pModulus, pContext) == 1 && BN_cmp(pCheck, pC) == 0 &&
                  BN_bn2binpad(pH, pOutput, int(nLength)) == int(nLength);
    }
    BN_CTX_free(pContext);
    // Runs after success and failure alike and wipes the numbers before freeing them;
    // BN_clear_free accepts null for those that were never made.
    for (BIGNUM* x : {pC, pModulus, pExponent, pPrimeP, pPrimeQ, pExpP, pExpQ, pInverse, pBlind, pUnblind,
                      pBlinded, pM1, pM2, pH, pCheck})
    {
        BN_clear_free(x);
    }
    return bResult;
}

} // namespace tvx
