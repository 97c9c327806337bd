/*
 * Multiplies points of a binary elliptic curve in three layers: 15-bit coefficients are multiplied
 * through logarithm tables, field elements of 17 coefficients are built on those, and point
 * addition and doubling are built on the field. MultiplyCurvePoint drives the point layer, and
 * PackFieldElement turns a coordinate into an ordinary number. AcquireMediaSignatureTables must
 * have answered true before anything multiplies or inverts, because the table pointers are used
 * unchecked; addition, comparison and packing do without them.
 */
#include "security/MediaSignatureCurve.h"

#include <mutex>
#include <new>
#include <utility>

namespace tvx
{

namespace
{

// The non-zero elements of GF(2^15) number 2^15 - 1 and are all powers of x, so exponents are
// counted modulo this value.
constexpr uint32_t FIELD15_ORDER = 32767;
constexpr uint32_t FIELD15_POLYNOMIAL = 0x8003;
// Zero has no logarithm, and this mark lies just past the real ones, 0 to 32766. Modulo
// FIELD15_ORDER it would act as logarithm 0, a factor of 1, so zero operands must be caught before
// the lookup.
constexpr uint16_t LOG_OF_ZERO = 32767;

uint16_t* g_puiAntilog = nullptr;
uint16_t* g_puiLog = nullptr;
bool g_bTablesReady = false;
std::once_flag g_TablesOnce;

void BuildTables()
{
    uint16_t* puiAntilog = new (std::nothrow) uint16_t[FIELD15_ORDER + 1];
    uint16_t* puiLog = new (std::nothrow) uint16_t[FIELD15_ORDER + 1];
    if (puiAntilog == nullptr || puiLog == nullptr)
    {
        delete[] puiAntilog;
        delete[] puiLog;
        return;
    }
    puiAntilog[0] = 1;
    // Entry i is x^i, each entry being the one before times x. Entry 14 is 0x4000; doubled it is
    // 0x8000, and the XOR with 0x8003 leaves 0x0003, since x^15 = x + 1. The last pass writes
    // entry 32767, which is 1 again.
    for (uint32_t i = 0; i < FIELD15_ORDER; ++i)
    {
        uint32_t uiValue = uint32_t(puiAntilog[i]) << 1;
        if ((uiValue & 0x8000) != 0)
        {
            uiValue ^= FIELD15_POLYNOMIAL;
        }
        puiAntilog[i + 1] = uint16_t(uiValue);
    }
    // Stops before entry 32767, which repeats the value 1; otherwise the logarithm of 1 would
    // become 32767 instead of 0.
    for (uint32_t i = 0; i < FIELD15_ORDER; ++i)
    {
        puiLog[puiAntilog[i]] = uint16_t(i);
    }
    puiLog[0] = LOG_OF_ZERO;
    // The globals are set only once both tables are complete, so a failed allocation leaves them
    // null and the ready flag false.
    g_puiAntilog = puiAntilog;
    g_puiLog = puiLog;
    g_bTablesReady = true;
}

inline uint16_t Multiply15(uint16_t a, uint16_t b)
{
    if (a == 0 || b == 0)
    {
        return 0;
    }
    // Multiplies by adding logarithms: 2 times 0x4000 has exponents 1 + 14 = 15, and entry 15 is
    // 0x0003.
    return g_puiAntilog[(uint32_t(g_puiLog[a]) + g_puiLog[b]) % FIELD15_ORDER];
}

// b must not be 0; the callers divide by leading coefficients or a non-zero constant. Adding
// FIELD15_ORDER keeps the unsigned difference from wrapping: 1 / 2 has exponent 0 + 32767 - 1 =
// 32766.
inline uint16_t Divide15(uint16_t a, uint16_t b)
{
    if (a == 0)
    {
        return 0;
    }
    return g_puiAntilog[(uint32_t(g_puiLog[a]) + FIELD15_ORDER - g_puiLog[b]) % FIELD15_ORDER];
}

// Reduces a product of up to 33 coefficients by t^17 = t^3 + 1.
SMediaSignatureFieldElement ReduceProduct(uint16_t* puiWide)
{
    // Goes from the top down because a folded term can land at degree 17 or above and must be
    // folded again: t^32 becomes t^18 + t^15, and t^18 later becomes t^4 + t. The caller's array
    // is changed in place.
    for (int m = 2 * MEDIA_SIGNATURE_FIELD_DEGREE - 2; m >= MEDIA_SIGNATURE_FIELD_DEGREE; --m)
    {
        const uint16_t c = puiWide[m];
        if (c != 0)
        {
            puiWide[m - 17] ^= c;
            puiWide[m - 14] ^= c;
            puiWide[m] = 0;
        }
    }
    SMediaSignatureFieldElement Result;
    for (int i = 0; i < MEDIA_SIGNATURE_FIELD_DEGREE; ++i)
    {
        Result.m_auiCoefficients[i] = puiWide[i];
    }
    return Result;
}

// Degree of a polynomial over GF(2^15) held in iSize coefficients; -1 for 0.
int Degree(const uint16_t* puiPoly, int iSize)
{
    for (int i = iSize - 1; i >= 0; --i)
    {
        if (puiPoly[i] != 0)
        {
            return i;
        }
    }
    return -1;
}

const SMediaSignatureFieldElement g_CurveB = {{0x5523, 0x6fca, 0x2395, 0x31a1, 0x65ad, 0x4d87, 0x315e, 0x6974,
                                               0x427c, 0x6bf8, 0x2579, 0x64d0, 0x345e, 0x0037, 0x46b3, 0x1d9d,
                                               0x09cd}};
const SMediaSignaturePoint g_BasePoint = {
    {{0x42b8, 0x670d, 0x4e58, 0x2b08, 0x3306, 0x2132, 0x4e01, 0x07f1, 0x0b4a, 0x5266, 0x36a5, 0x3538, 0x5878,
      0x5567, 0x61af, 0x3a1e, 0x4ef1}},
    {{0x14b1, 0x7470, 0x596a, 0x0321, 0x1143, 0x5834, 0x0212, 0x661b, 0x6d47, 0x7111, 0x01b2, 0x4b9c, 0x61cf,
      0x2210, 0x750e, 0x0fe4, 0x06f9}}};
const uint16_t g_auiOrderDigits[16] = {0x0a5d, 0x86f8, 0x90e8, 0x16e2, 0xdc9c, 0x1c31, 0x977a, 0xb593,
                                       0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x1fff};
// Filled by a function call at program start, so static initialisers in other source files must
// not rely on it.
const SMediaSignatureNumber g_Order = SMediaSignatureNumber::FromDigits(g_auiOrderDigits, 16);

} // namespace

bool SMediaSignatureFieldElement::IsZero() const
{
    for (const uint16_t c : m_auiCoefficients)
    {
        if (c != 0)
        {
            return false;
        }
    }
    return true;
}

bool SMediaSignatureFieldElement::operator==(const SMediaSignatureFieldElement& Other) const
{
    for (int i = 0; i < MEDIA_SIGNATURE_FIELD_DEGREE; ++i)
    {
        if (m_auiCoefficients[i] != Other.m_auiCoefficients[i])
        {
            return false;
        }
    }
    return true;
}

bool AcquireMediaSignatureTables()
{
    // call_once holds back concurrent first callers until BuildTables has returned and makes its
    // writes visible to them, so the plain globals need no lock.
    std::call_once(g_TablesOnce, BuildTables);
    return g_bTablesReady;
}

// Addition is XOR in characteristic 2, so it is its own inverse and also serves as subtraction in
// the formulas below.
SMediaSignatureFieldElement AddFieldElements(const SMediaSignatureFieldElement& a,
                                             const SMediaSignatureFieldElement& b)
{
    SMediaSignatureFieldElement Result;
    for (int i = 0; i < MEDIA_SIGNATURE_FIELD_DEGREE; ++i)
    {
        Result.m_auiCoefficients[i] = uint16_t(a.m_auiCoefficients[i] ^ b.m_auiCoefficients[i]);
    }
    return Result;
}

SMediaSignatureFieldElement MultiplyFieldElements(const SMediaSignatureFieldElement& a,
                                                  const SMediaSignatureFieldElement& b)
{
    // Two factors of degree 16 reach degree 32 at most, which fits in the 34 places.
    uint16_t auiWide[2 * MEDIA_SIGNATURE_FIELD_DEGREE] = {};
    for (int i = 0; i < MEDIA_SIGNATURE_FIELD_DEGREE; ++i)
    {
        const uint16_t ai = a.m_auiCoefficients[i];
        if (ai == 0)
        {
            continue;
        }
        const uint32_t uiLogA = g_puiLog[ai];
        for (int j = 0; j < MEDIA_SIGNATURE_FIELD_DEGREE; ++j)
        {
            const uint16_t bj = b.m_auiCoefficients[j];
            if (bj != 0)
            {
                auiWide[i + j] ^= g_puiAntilog[(uiLogA + g_puiLog[bj]) % FIELD15_ORDER];
            }
        }
    }
    return ReduceProduct(auiWide);
}

// In characteristic 2 the mixed terms occur twice and cancel: (a0 + a1 t)^2 = a0^2 + a1^2 t^2.
// Squaring the 17 coefficients is therefore enough, where a general product takes up to 289
// multiplications.
SMediaSignatureFieldElement SquareFieldElement(const SMediaSignatureFieldElement& a)
{
    uint16_t auiWide[2 * MEDIA_SIGNATURE_FIELD_DEGREE] = {};
    for (int i = 0; i < MEDIA_SIGNATURE_FIELD_DEGREE; ++i)
    {
        auiWide[2 * i] = Multiply15(a.m_auiCoefficients[i], a.m_auiCoefficients[i]);
    }
    return ReduceProduct(auiWide);
}

bool InvertFieldElement(const SMediaSignatureFieldElement& a, SMediaSignatureFieldElement& Result)
{
    constexpr int SIZE = MEDIA_SIGNATURE_FIELD_DEGREE + 1;
    // Extended Euclid on (a, f) keeping u with u a = r (mod f).
    uint16_t auiR0[SIZE] = {};
    uint16_t auiR1[SIZE] = {};
    uint16_t auiU0[SIZE] = {};
    uint16_t auiU1[SIZE] = {};
    for (int i = 0; i < MEDIA_SIGNATURE_FIELD_DEGREE; ++i)
    {
        auiR0[i] = a.m_auiCoefficients[i];
    }
    auiR1[0] = 1;
    auiR1[3] = 1;
    auiR1[17] = 1;
    auiU0[0] = 1;
    int iDegree0 = Degree(auiR0, SIZE);
    int iDegree1 = 17;
    if (iDegree0 < 0)
    {
        return false;
    }
    // For a = t, the swap gives r0 = t^17 + t^3 + 1 and r1 = t. Shift 16 leaves r0 = t^3 + 1 and
    // u0 = t^16; shift 2 leaves r0 = 1 and u0 = t^16 + t^2, the inverse. r1 keeps a degree above 0
    // throughout, so a zero r0 would mean a common factor with f.
    while (iDegree0 > 0)
    {
        if (iDegree0 < iDegree1)
        {
            for (int i = 0; i < SIZE; ++i)
            {
                std::swap(auiR0[i], auiR1[i]);
                std::swap(auiU0[i], auiU1[i]);
            }
            std::swap(iDegree0, iDegree1);
        }
        // r0 -= (lead r0 / lead r1) t^shift r1, and the same on u0.
        const int iShift = iDegree0 - iDegree1;
        const uint16_t uiFactor = Divide15(auiR0[iDegree0], auiR1[iDegree1]);
        for (int i = 0; i + iShift < SIZE; ++i)
        {
            auiR0[i + iShift] ^= Multiply15(uiFactor, auiR1[i]);
            auiU0[i + iShift] ^= Multiply15(uiFactor, auiU1[i]);
        }
        // The degree is searched anew because lower coefficients may have cancelled along with the
        // leading one.
        iDegree0 = Degree(auiR0, SIZE);
        if (iDegree0 < 0)
        {
            return false;
        }
    }
    // r0 is a non-zero constant: a^-1 = u0 / r0.
    const uint16_t uiConstant = auiR0[0];
    for (int i = 0; i < MEDIA_SIGNATURE_FIELD_DEGREE; ++i)
    {
        Result.m_auiCoefficients[i] = Divide15(auiU0[i], uiConstant);
    }
    return true;
}

// On this curve the negative of (x, y) is (x, x + y). Infinity, being all zeros, stays infinity.
SMediaSignaturePoint NegateCurvePoint(const SMediaSignaturePoint& P)
{
    return SMediaSignaturePoint{P.m_X, AddFieldElements(P.m_X, P.m_Y)};
}

SMediaSignaturePoint DoubleCurvePoint(const SMediaSignaturePoint& P)
{
    SMediaSignatureFieldElement InverseX;
    if (!InvertFieldElement(P.m_X, InverseX))
    {
        // x = 0 is infinity or the point of order 2; its double is infinity.
        return SMediaSignaturePoint();
    }
    // The tangent slope is x + y / x; then x3 = L^2 + L and y3 = x^2 + L x3 + x3, with L for the
    // slope. The curve has no x^2 term, so none appears here.
    const SMediaSignatureFieldElement Lambda =
        AddFieldElements(P.m_X, MultiplyFieldElements(P.m_Y, InverseX));
    SMediaSignaturePoint Result;
    Result.m_X = AddFieldElements(SquareFieldElement(Lambda), Lambda);
    Result.m_Y = AddFieldElements(
        AddFieldElements(SquareFieldElement(P.m_X), MultiplyFieldElements(Lambda, Result.m_X)), Result.m_X);
    return Result;
}

SMediaSignaturePoint AddCurvePoints(const SMediaSignaturePoint& P, const SMediaSignaturePoint& Q)
{
    if (Q.IsInfinity())
    {
        return P;
    }
    if (P.IsInfinity())
    {
        return Q;
    }
    // Points with equal x are the same point or each other's negatives, whose sum is infinity.
    // They must be handled before the slope, whose divisor would be 0; that is also why the
    // inversion below needs no check.
    if (P.m_X == Q.m_X)
    {
        return P.m_Y == Q.m_Y ? DoubleCurvePoint(P) : SMediaSignaturePoint();
    }
    SMediaSignatureFieldElement InverseDx;
    InvertFieldElement(AddFieldElements(P.m_X, Q.m_X), InverseDx);
    const SMediaSignatureFieldElement Lambda =
        MultiplyFieldElements(AddFieldElements(P.m_Y, Q.m_Y), InverseDx);
    SMediaSignaturePoint Result;
    Result.m_X = AddFieldElements(
        AddFieldElements(AddFieldElements(SquareFieldElement(Lambda), Lambda), P.m_X), Q.m_X);
    Result.m_Y = AddFieldElements(
        AddFieldElements(MultiplyFieldElements(Lambda, AddFieldElements(P.m_X, Result.m_X)), Result.m_X),
        P.m_Y);
    return Result;
}

SMediaSignaturePoint MultiplyCurvePoint(const SMediaSignatureNumber& k, const SMediaSignaturePoint& P)
{
    SMediaSignaturePoint Result;
    SMediaSignatureNumber Triple;
    if (k.IsZero() || !MultiplySignatureNumberSmall(k, 3, Triple))
    {
        return Result;
    }
    const int iTop = Triple.CountBits() - 1;
    SMediaSignaturePoint Running = P;
    // Uses k = (3k - k) / 2: bit i of 3k minus bit i of k is the digit for 2^(i-1) P, which
    // Running holds. Bit 0 is the same in both and drops out. For k = 3, 1001 minus 0011 gives -P
    // at i = 1 and +4P at i = 3, together 3P.
    for (int i = 1;; ++i)
    {
        const bool bTriple = Triple.TestBit(i);
        const bool bSingle = k.TestBit(i);
        if (bTriple && !bSingle)
        {
            Result = AddCurvePoints(Result, Running);
        }
        else if (!bTriple && bSingle)
        {
            Result = AddCurvePoints(Result, NegateCurvePoint(Running));
        }
        if (i >= iTop)
        {
            break;
        }
        Running = DoubleCurvePoint(Running);
    }
    return Result;
}

bool IsOnMediaSignatureCurve(const SMediaSignaturePoint& P)
{
    // Infinity is stored as (0, 0), which does not satisfy the equation because b is not 0, so it
    // is answered first.
    if (P.IsInfinity())
    {
        return true;
    }
    const SMediaSignatureFieldElement Left =
        AddFieldElements(SquareFieldElement(P.m_Y), MultiplyFieldElements(P.m_X, P.m_Y));
    const SMediaSignatureFieldElement Right =
        AddFieldElements(MultiplyFieldElements(SquareFieldElement(P.m_X), P.m_X), g_CurveB);
    return Left == Right;
}

SMediaSignatureNumber PackFieldElement(const SMediaSignatureFieldElement& a)
{
    SMediaSignatureNumber Result;
    for (int i = MEDIA_SIGNATURE_FIELD_DEGREE - 1; i >= 0; --i)
    {
        // Coefficient i ends up at bit 15 i, 255 bits in all. With coefficient 1 equal to 1,
        // coefficient 0 equal to 2 and the rest 0, the number is 0x8002.
        ShiftSignatureNumberLeft(Result, 15);
        SMediaSignatureNumber Coefficient;
        Coefficient.m_auiDigits[0] = a.m_auiCoefficients[i];
        Coefficient.m_uiCount = 1;
        Coefficient.Normalise();
        AddSignatureNumbers(Result, Coefficient, Result);
    }
    return Result;
}

const SMediaSignatureFieldElement& GetMediaSignatureCurveB()
{
    return g_CurveB;
}

const SMediaSignaturePoint& GetMediaSignatureBasePoint()
{
    return g_BasePoint;
}

const SMediaSignatureNumber& GetMediaSignatureOrder()
{
    return g_Order;
}

} // namespace tvx
