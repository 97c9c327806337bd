/*
 * Does signed decimal arithmetic by hand on byte arrays of digits, with the length, capacity and
 * sign kept beside a digit pointer that aims at one of two inline blocks or at the heap.
 * Constructors, copying and growth get their bytes through one allocate and release pair, and a
 * failed construction ends in the same inline zero. Addition and subtraction reduce mixed signs to
 * each other and then work on magnitudes, while multiplication is the schoolbook method. Division
 * estimates a partial quotient from leading digits, multiplies back and subtracts until less than
 * the divisor is left. Comparison by length and the zero test depend on normalised values, so
 * results that may gain leading zeros are normalised before they are returned.
 */
#include "security/BigInt.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/statereport/StateReport.h"

namespace tvx
{

namespace
{

// Digits of 4294967295: the division reads windows of at most WINDOW - 1 digits, which fit 32 bits.
constexpr uint32_t WINDOW = 10;
// No value may need a capacity beyond 32 bits.
constexpr double MAX_CAPACITY = 4294967295.0;

// 0 equal, 1 the first greater, 2 the second greater; signs 1 non-negative, 0 negative.
int CompareBigIntDigits(const uint8_t* pA, uint32_t uiA, uint8_t bySignA, const uint8_t* pB, uint32_t uiB,
                        uint8_t bySignB)
{
    // No digit needs to be read here, because zero carries sign 1 and so a negative value is truly
    // below any non-negative one.
    if (bySignA != bySignB)
    {
        return bySignA != 0 ? 1 : 2;
    }
    const bool bNegative = bySignA == 0;
    // Without leading zeros the longer number has the larger magnitude, and for negatives the
    // outcome flips: -12 against -5 gives true != true, so 2, the second is greater.
    if (uiA != uiB)
    {
        return (uiA > uiB) != bNegative ? 1 : 2;
    }
    for (uint32_t i = uiA; i-- > 0;)
    {
        if (pA[i] != pB[i])
        {
            return (pA[i] > pB[i]) != bNegative ? 1 : 2;
        }
    }
    return 0;
}

// Passing sign 1 for both sides makes the shared comparison ignore the real signs, so -12 against
// 5 gives 1 here.
int CompareMagnitudes(const uint8_t* pA, uint32_t uiA, const uint8_t* pB, uint32_t uiB)
{
    return CompareBigIntDigits(pA, uiA, 1, pB, uiB, 1);
}

} // namespace

// The length is tested before any character is read, so null, empty and overlong text is refused
// at once. Signs and spaces are refused too, so a caller has to step over a sign first, as
// ParseText does.
bool IsDecimalText(const char* pText, size_t nLength, size_t nMaxDigits)
{
    if (pText == nullptr || nLength == 0 || nLength > nMaxDigits)
    {
        return false;
    }
    for (size_t i = 0; i < nLength; ++i)
    {
        if (pText[i] < '0' || pText[i] > '9')
        {
            return false;
        }
    }
    return true;
}

// The sum is done in double so that a large length cannot wrap around 32 bits before it is
// compared with the limit. The fraction is cut off: length 1 gives 2.6 and so 2, length 319 gives
// 511.4 and so 511, which still fits an inline block, while 320 gives 513 and does not. A result
// above the limit sets the flag to false and returns 0.
uint32_t BigInt::CapacityFor(uint32_t uiLength, bool* pbOk)
{
    const double dCapacity = 1.6 * static_cast<double>(uiLength) + 1.0;
    *pbOk = dCapacity <= MAX_CAPACITY;
    return *pbOk ? static_cast<uint32_t>(dCapacity) : 0;
}

// Returns null only when the heap refuses. The bytes are not cleared, so the caller must write
// each digit it counts in the length.
uint8_t* BigInt::AllocateStorage(uint32_t uiBytes)
{
    if (uiBytes <= INLINE_BLOCK_SIZE)
    {
        for (int i = 0; i < 2; ++i)
        {
            if (m_abyBlockInUse[i] == 0)
            {
                m_abyBlockInUse[i] = 1;
                return m_abyBlocks[i];
            }
        }
    }
    return new (std::nothrow) uint8_t[uiBytes];
}

// The address alone tells an inline block from heap memory, so the pointer must be exactly the one
// AllocateStorage returned, on the same object. Since an object normally occupies one block, the
// second is free to take new digits while the old ones are still readable, and moving small values
// needs no heap.
void BigInt::ReleaseStorage(uint8_t* pStorage)
{
    for (int i = 0; i < 2; ++i)
    {
        if (pStorage == m_abyBlocks[i])
        {
            m_abyBlockInUse[i] = 0;
            return;
        }
    }
    delete[] pStorage;
}

// Overwrites the digit pointer without releasing it, so it may be called only while the object
// owns no heap storage. The constructors and their helpers meet this, as they call it before any
// storage has been kept.
void BigInt::SetInlineZero()
{
    m_abyBlockInUse[0] = 1;
    m_abyBlockInUse[1] = 0;
    m_pDigits = m_abyBlocks[0];
    m_uiCapacity = DEFAULT_CAPACITY;
    m_uiLength = 1;
    m_pDigits[0] = 0;
    m_bySign = 1;
}

BigInt::BigInt()
    : m_abyBlockInUse{0, 0}
    , m_pDigits(nullptr)
    , m_uiCapacity(0)
    , m_uiLength(1)
    , m_bySign(1)
{
    m_pDigits = AllocateStorage(DEFAULT_CAPACITY);
    m_uiCapacity = DEFAULT_CAPACITY;
    m_pDigits[0] = 0;
}

BigInt::BigInt(SWithCapacity Capacity)
    : m_abyBlockInUse{0, 0}
    , m_pDigits(nullptr)
    , m_uiCapacity(0)
    , m_uiLength(1)
    , m_bySign(1)
{
    // At least two bytes are requested, so a requested capacity of 0 still leaves room for the
    // digit 0 written below.
    m_pDigits = AllocateStorage(std::max<uint32_t>(Capacity.m_uiCapacity, 2));
    if (m_pDigits == nullptr)
    {
        FatalProgramError("Error BIGINT01: BigInt creation error (out of memory?).");
        // After the report the object is a valid 0 of capacity 10 instead of the requested size,
        // which is why FromUint64 and the multiplication test the capacity before they write
        // digits.
        SetInlineZero();
        return;
    }
    m_uiCapacity = std::max<uint32_t>(Capacity.m_uiCapacity, 2);
    m_pDigits[0] = 0;
}

BigInt::BigInt(uint32_t uiValue)
    : m_abyBlockInUse{0, 0}
    , m_pDigits(nullptr)
    , m_uiCapacity(0)
    , m_uiLength(0)
    , m_bySign(1)
{
    uint8_t abyDigits[WINDOW];
    // The length doubles as the write index, so digits land least significant first: 305 is stored
    // as 5, 0, 3. The loop tests at its end so that 0 still yields one digit.
    do
    {
        abyDigits[m_uiLength++] = static_cast<uint8_t>(uiValue % 10);
        uiValue /= 10;
    } while (uiValue != 0);
    bool bOk;
    const uint32_t uiCapacity = CapacityFor(m_uiLength, &bOk);
    m_pDigits = AllocateStorage(uiCapacity);
    if (m_pDigits == nullptr)
    {
        FatalProgramError("Error BIGINT06: BigInt creation error (out of memory?).");
        SetInlineZero();
        return;
    }
    m_uiCapacity = uiCapacity;
    memcpy(m_pDigits, abyDigits, m_uiLength);
}

BigInt BigInt::FromUint64(uint64_t ui64Value)
{
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
    uint8_t abyDigits[20];
    uint32_t uiLength = 0;
    do
    {
        abyDigits[uiLength++] = static_cast<uint8_t>(ui64Value % 10);
        ui64Value /= 10;
    } while (ui64Value != 0);
    bool bOk;
    BigInt Result(SWithCapacity{CapacityFor(uiLength, &bOk)});
    if (Result.m_uiCapacity >= uiLength)
    {
        memcpy(Result.m_pDigits, abyDigits, uiLength);
        Result.m_uiLength = uiLength;
    }
    return Result;
}

// A null pointer becomes length 0, which ParseText reports as empty text before it looks at any
// character.
BigInt::BigInt(const char* szText)
    : BigInt(szText, szText != nullptr ? strlen(szText) : 0,
             "Error BIGINT05: BigInt creation error (out of memory?).")
{
}

BigInt::BigInt(const char* pText, size_t nLength, const char* szMemoryError)
    : m_abyBlockInUse{0, 0}
    , m_pDigits(nullptr)
    , m_uiCapacity(0)
    , m_uiLength(1)
    , m_bySign(1)
{
    ParseText(pText, nLength, szMemoryError);
}

BigInt::BigInt(const std::string& Text)
    : BigInt()
{
    // Starts as 0 in inline storage (which cannot fail), then takes the parsed value.
    *this = BigInt(Text.data(), Text.size(), "Error BIGINT07: BigInt creation error (out of memory?).");
}

// Expects an object that owns no storage yet, since every path sets the digit pointer afresh. The
// sign is held in a local variable and stored only with real digits, so "-000" ends as a
// non-negative 0.
void BigInt::ParseText(const char* pText, size_t nLength, const char* szMemoryError)
{
    if (nLength == 0)
    {
        FatalProgramError("Error BIGINT03: Input string empty.");
        SetInlineZero();
        return;
    }
    size_t nStart = 0;
    uint8_t bySign = 1;
    if (pText[0] == '+' || pText[0] == '-')
    {
        bySign = pText[0] == '-' ? 0 : 1;
        nStart = 1;
    }
    while (nStart < nLength && pText[nStart] == '0')
    {
        ++nStart;
    }
    const size_t nDigits = nLength - nStart;
    if (nDigits == 0)
    {
        SetInlineZero();
        return;
    }
    // The digit count is passed as its own limit, so only the characters are checked here and the
    // size is left to the capacity test below.
    if (!IsDecimalText(pText + nStart, nDigits, nDigits))
    {
        FatalProgramError("Error BIGINT04: Input string contains characters other than digits.");
        SetInlineZero();
        return;
    }
    // The count is compared as a full size_t before it is narrowed to 32 bits; otherwise a huge
    // text could wrap to a small length and get too little storage.
    bool bOk = nDigits <= MAX_CAPACITY;
    const uint32_t uiCapacity = bOk ? CapacityFor(static_cast<uint32_t>(nDigits), &bOk) : 0;
    m_pDigits = bOk ? AllocateStorage(uiCapacity) : nullptr;
    if (m_pDigits == nullptr)
    {
        FatalProgramError(szMemoryError);
        SetInlineZero();
        return;
    }
    m_uiCapacity = uiCapacity;
    m_uiLength = static_cast<uint32_t>(nDigits);
    m_bySign = bySign;
    for (size_t i = 0; i < nDigits; ++i)
    {
        // Text runs from the most significant digit and storage from the least, so it is read
        // backwards: for "-120" the indices 3, 2, 1 give 0, 2, 1 and the sign at index 0 is not
        // reached.
        m_pDigits[i] = static_cast<uint8_t>(pText[nLength - 1 - i] - '0');
    }
}

// For a new object only, as no earlier storage is released. The capacity must be at least Other's
// length, because that many bytes are copied.
void BigInt::CopyFrom(const BigInt& Other, uint32_t uiCapacity, const char* szMemoryError)
{
    m_pDigits = AllocateStorage(uiCapacity);
    if (m_pDigits == nullptr)
    {
        FatalProgramError(szMemoryError);
        SetInlineZero();
        return;
    }
    m_uiCapacity = uiCapacity;
    m_uiLength = Other.m_uiLength;
    m_bySign = Other.m_bySign;
    memcpy(m_pDigits, Other.m_pDigits, m_uiLength);
}

BigInt::BigInt(const BigInt& Other)
    : m_abyBlockInUse{0, 0}
    , m_pDigits(nullptr)
    , m_uiCapacity(0)
    , m_uiLength(1)
    , m_bySign(1)
{
    const uint32_t uiLength = Other.m_uiLength;
    bool bOk;
    uint32_t uiCapacity = CapacityFor(uiLength, &bOk);
    // A source with moderate spare room passes its capacity on, so that a value reserved for
    // growth keeps its room when copied. With length 100 a capacity of 300 is kept, but 500
    // exceeds four times the length and the copy gets 161.
    if (uiLength + 2 < Other.m_uiCapacity && Other.m_uiCapacity <= 4ull * uiLength)
    {
        uiCapacity = Other.m_uiCapacity;
    }
    CopyFrom(Other, uiCapacity, "Error BIGINT08: BigInt creation error (out of memory?).");
}

BigInt& BigInt::operator=(const BigInt& Other)
{
    if (this == &Other)
    {
        return *this;
    }
    const uint32_t uiLength = Other.m_uiLength;
    // The present storage is reused when it leaves two spare digits and is at most four times the
    // length. A value of 100 digits thus stays in any capacity from 102 to 400; outside that range
    // storage is replaced, which also stops a small value from holding on to a large buffer.
    if (uiLength + 2 <= m_uiCapacity && m_uiCapacity <= 4ull * uiLength)
    {
        memcpy(m_pDigits, Other.m_pDigits, uiLength);
        m_uiLength = uiLength;
        m_bySign = Other.m_bySign;
        return *this;
    }
    bool bOk;
    const uint32_t uiCapacity = CapacityFor(uiLength, &bOk);
    uint8_t* pOld = m_pDigits;
    // The new storage is taken before the old is given back, so a failure keeps the old value.
    uint8_t* pNew = AllocateStorage(uiCapacity);
    if (pNew == nullptr)
    {
        FatalProgramError("Error BIGINT09: BigInt assignment error (out of memory?).");
        return *this;
    }
    ReleaseStorage(pOld);
    m_pDigits = pNew;
    m_uiCapacity = uiCapacity;
    m_uiLength = uiLength;
    m_bySign = Other.m_bySign;
    memcpy(m_pDigits, Other.m_pDigits, uiLength);
    return *this;
}

BigInt::~BigInt()
{
    ReleaseStorage(m_pDigits);
}

// Can shrink as well as grow, but the length is the lower bound so no digit is cut off. The old
// storage is released only after its digits have been copied, and a failure returns before
// anything has changed.
bool BigInt::Reserve(uint32_t uiCapacity)
{
    uiCapacity = std::max(uiCapacity, m_uiLength);
    uint8_t* pNew = AllocateStorage(uiCapacity);
    if (pNew == nullptr)
    {
        FatalProgramError("Error BIGINT01: BigInt creation error (out of memory?).");
        return false;
    }
    memcpy(pNew, m_pDigits, m_uiLength);
    ReleaseStorage(m_pDigits);
    m_pDigits = pNew;
    m_uiCapacity = uiCapacity;
    return true;
}

int BigInt::DigitAt(uint32_t i) const
{
    if (i >= m_uiLength)
    {
        FatalProgramError("Error BIGINT15: Index out of range.");
        return 0;
    }
    return m_pDigits[i];
}

std::string BigInt::ToString() const
{
    std::string Text;
    Text.reserve(m_uiLength + 1);
    if (m_bySign == 0)
    {
        Text.push_back('-');
    }
    for (uint32_t i = m_uiLength; i-- > 0;)
    {
        Text.push_back(static_cast<char>('0' + m_pDigits[i]));
    }
    return Text;
}

// Zero is left alone, since adding digits to it would break its one-digit form. A failure leaves
// the value as it was, because room is secured before any digit moves.
void BigInt::ShiftLeft(uint32_t k)
{
    if (IsZero() || k == 0)
    {
        return;
    }
    const uint64_t ui64Needed = static_cast<uint64_t>(m_uiLength) + k + 2;
    if (ui64Needed > MAX_CAPACITY)
    {
        FatalProgramError("Error BIGINT01: BigInt creation error (out of memory?).");
        return;
    }
    if (m_uiCapacity <= ui64Needed && !Reserve(static_cast<uint32_t>(ui64Needed)))
    {
        return;
    }
    // The ranges overlap when k is below the length, hence memmove. For 42 and k = 3 the stored 2,
    // 4 becomes 0, 0, 0, 2, 4, which reads 42000.
    memmove(m_pDigits + k, m_pDigits, m_uiLength);
    memset(m_pDigits, 0, k);
    m_uiLength += k;
}

// The leading zeros must go first, because the zero test looks for a length of 1. Only then can a
// negative zero be recognised and made non-negative.
void BigInt::Normalise()
{
    while (m_uiLength > 1 && m_pDigits[m_uiLength - 1] == 0)
    {
        --m_uiLength;
    }
    if (IsZero())
    {
        m_bySign = 1;
    }
}

// Nineteen digits reach at most 9999999999999999999, which fits 64 bits, while twenty may not, so
// every 20-digit value is refused. The output is untouched on false, and the sign must be asked
// for separately.
bool BigInt::GetMagnitude(uint64_t& ui64Value) const
{
    if (m_uiLength > 19)
    {
        return false;
    }
    ui64Value = 0;
    for (uint32_t i = m_uiLength; i-- > 0;)
    {
        ui64Value = ui64Value * 10 + m_pDigits[i];
    }
    return true;
}

// Reads downward from the top, so 98765 with k = 3 gives 987. A k beyond the length yields the
// whole value, and the limit of nine digits keeps the result within 32 bits.
uint32_t BigInt::TopDigits(uint32_t k) const
{
    uint32_t uiValue = 0;
    for (uint32_t i = 0; i < k && i < m_uiLength; ++i)
    {
        uiValue = uiValue * 10 + m_pDigits[m_uiLength - 1 - i];
    }
    return uiValue;
}

BigInt BigInt::Abs() const
{
    BigInt Result(*this);
    Result.m_bySign = 1;
    return Result;
}

bool BigInt::operator==(const BigInt& Other) const
{
    return CompareBigIntDigits(m_pDigits, m_uiLength, m_bySign, Other.m_pDigits, Other.m_uiLength,
                               Other.m_bySign) == 0;
}

bool BigInt::operator>=(const BigInt& Other) const
{
    return CompareBigIntDigits(m_pDigits, m_uiLength, m_bySign, Other.m_pDigits, Other.m_uiLength,
                               Other.m_bySign) != 2;
}

bool BigInt::operator>(const BigInt& Other) const
{
    return CompareBigIntDigits(m_pDigits, m_uiLength, m_bySign, Other.m_pDigits, Other.m_uiLength,
                               Other.m_bySign) == 1;
}

BigInt BigInt::operator-() const
{
    BigInt Result(*this);
    // Zero keeps its sign of 1; a negative zero would compare as smaller than zero.
    if (!Result.IsZero())
    {
        Result.m_bySign = m_bySign != 0 ? 0 : 1;
    }
    return Result;
}

BigInt BigInt::operator+(const BigInt& Other) const
{
    // The operands handed on to the subtraction are both non-negative, so it works on magnitudes
    // and does not call back here: 5 + (-3) becomes 5 - 3, and -5 + 3 becomes 3 - 5.
    if (m_bySign != Other.m_bySign)
    {
        // Different signs: a difference of magnitudes.
        return m_bySign != 0 ? *this - (-Other) : Other - (-*this);
    }
    const bool bThisLarger = CompareMagnitudes(m_pDigits, m_uiLength, Other.m_pDigits, Other.m_uiLength) != 2;
    const BigInt& Larger = bThisLarger ? *this : Other;
    const BigInt& Smaller = bThisLarger ? Other : *this;
    // Starting from a copy of the longer or larger operand supplies the sign and the upper digits,
    // so only the shorter operand's positions and the carry need work.
    BigInt Result(Larger);
    // A copy's capacity is at least length + 1; a failed copy is 0 and goes no further.
    if (Result.m_uiLength != Larger.m_uiLength || Result.m_uiCapacity <= Result.m_uiLength)
    {
        return BigInt();
    }
    // For 95 + 7 the first column gives 12, so 2 stays and 1 is carried; 9 + 1 gives 0 and another
    // carry, which is appended as a new top digit: 102. A column is at most 9 + 9 + 1 = 19, so the
    // carry is 0 or 1.
    uint8_t byCarry = 0;
    uint32_t i = 0;
    for (; i < Smaller.m_uiLength; ++i)
    {
        const uint8_t bySum = static_cast<uint8_t>(Result.m_pDigits[i] + Smaller.m_pDigits[i] + byCarry);
        byCarry = bySum >= 10 ? 1 : 0;
        Result.m_pDigits[i] = static_cast<uint8_t>(bySum - byCarry * 10);
    }
    for (; byCarry != 0 && i < Result.m_uiLength; ++i)
    {
        const uint8_t bySum = static_cast<uint8_t>(Result.m_pDigits[i] + byCarry);
        byCarry = bySum >= 10 ? 1 : 0;
        Result.m_pDigits[i] = static_cast<uint8_t>(bySum - byCarry * 10);
    }
    if (byCarry != 0)
    {
        Result.m_pDigits[Result.m_uiLength++] = 1;
    }
    return Result;
}

BigInt& BigInt::operator+=(const BigInt& Other)
{
    *this = *this + Other;
    return *this;
}

BigInt BigInt::operator-(const BigInt& Other) const
{
    // Mixed signs turn into a sum of two non-negative values, which the addition finishes itself,
    // so the two operators cannot call each other endlessly.
    if (m_bySign == 0 && Other.m_bySign != 0)
    {
        return -((-*this) + Other);
    }
    if (m_bySign != 0 && Other.m_bySign == 0)
    {
        return *this + (-Other);
    }
    // The smaller magnitude must be taken from the larger, or a borrow would be left over past the
    // top digit.
    const int iOrder = CompareMagnitudes(m_pDigits, m_uiLength, Other.m_pDigits, Other.m_uiLength);
    if (iOrder == 0)
    {
        return BigInt();
    }
    const BigInt& Larger = iOrder == 1 ? *this : Other;
    const BigInt& Smaller = iOrder == 1 ? Other : *this;
    BigInt Result(Larger);
    if (Result.m_uiLength != Larger.m_uiLength)
    {
        return BigInt();
    }
    // In 1000 - 1 the first column gives -1, stored as 9 with a borrow; the next two zeros become
    // 9 and the leading 1 becomes 0. Normalise then strips it to leave 999.
    uint8_t byBorrow = 0;
    uint32_t i = 0;
    for (; i < Smaller.m_uiLength; ++i)
    {
        int iDifference = Result.m_pDigits[i] - Smaller.m_pDigits[i] - byBorrow;
        byBorrow = iDifference < 0 ? 1 : 0;
        Result.m_pDigits[i] = static_cast<uint8_t>(iDifference + byBorrow * 10);
    }
    // The borrow runs through zero digits up to the first non-zero one.
    for (; byBorrow != 0 && i < Result.m_uiLength; ++i)
    {
        if (Result.m_pDigits[i] == 0)
        {
            Result.m_pDigits[i] = 9;
        }
        else
        {
            --Result.m_pDigits[i];
            byBorrow = 0;
        }
    }
    // The larger magnitude's sign when it is a's, the opposite when it is b's.
    Result.m_bySign = iOrder == 1 ? m_bySign : (m_bySign != 0 ? 0 : 1);
    Result.Normalise();
    return Result;
}

BigInt& BigInt::operator--()
{
    *this = *this - BigInt(1u);
    return *this;
}

BigInt BigInt::operator*(const BigInt& Other) const
{
    if (IsZero() || Other.IsZero())
    {
        return BigInt();
    }
    // A product has as many digits as both factors together, or one fewer: 99 * 99 = 9801 fills
    // four places, while 12 * 12 = 144 leaves a leading zero that Normalise removes.
    const uint64_t ui64Digits = static_cast<uint64_t>(m_uiLength) + Other.m_uiLength;
    if (ui64Digits + 10 > MAX_CAPACITY)
    {
        FatalProgramError("Error BIGINT01: BigInt creation error (out of memory?).");
        return BigInt();
    }
    const uint32_t uiDigits = static_cast<uint32_t>(ui64Digits);
    BigInt Result(SWithCapacity{uiDigits + 10});
    if (Result.m_uiCapacity < uiDigits)
    {
        return BigInt();
    }
    uint8_t* pOut = Result.m_pDigits;
    // Each row adds to what is already in the result, so it must start as zeros; that is also why
    // a zero digit can skip its row.
    memset(pOut, 0, uiDigits);
    for (uint32_t i = 0; i < m_uiLength; ++i)
    {
        const uint8_t byA = m_pDigits[i];
        if (byA == 0)
        {
            continue;
        }
        uint32_t uiCarry = 0;
        for (uint32_t j = 0; j < Other.m_uiLength; ++j)
        {
            // The largest value is 9 + 81 + 9 = 99, so the carry stays a single digit.
            const uint32_t uiValue = uiCarry + byA * Other.m_pDigits[j] + pOut[i + j];
            pOut[i + j] = static_cast<uint8_t>(uiValue % 10);
            uiCarry = uiValue / 10;
        }
        // Needs no bound on k, because the partial product never exceeds the full one and its
        // carry therefore ends within the digits cleared above.
        for (uint32_t k = i + Other.m_uiLength; uiCarry != 0; ++k)
        {
            const uint32_t uiValue = pOut[k] + uiCarry;
            pOut[k] = static_cast<uint8_t>(uiValue % 10);
            uiCarry = uiValue / 10;
        }
    }
    Result.m_uiLength = uiDigits;
    Result.m_bySign = m_bySign == Other.m_bySign ? 1 : 0;
    Result.Normalise();
    return Result;
}

// Keeps a = Q * Divisor + S in magnitude: each pass subtracts T times the divisor from S and adds
// T to Q. The inputs are copied before the outputs are written, at the very end. b must not be 0,
// since its leading digits are used as a divisor.
void BigInt::DivideMagnitudes(const BigInt& a, const BigInt& b, BigInt& Quotient, BigInt& Remainder)
{
    const BigInt Divisor = b.Abs();
    BigInt S = a.Abs();
    BigInt Q;
    const uint32_t uiDivisorLength = Divisor.m_uiLength;
    while (S >= Divisor)
    {
        const uint32_t d = S.m_uiLength - uiDivisorLength;
        BigInt T;
        // With a length difference of at most 8, both windows can be cut at the same decimal
        // position and the divisor still keeps at least one digit. Their quotient is at least 1
        // and never below the true one, but cutting the divisor can make it too large.
        if (d <= WINDOW - 2)
        {
            const uint32_t k = std::min(S.m_uiLength, WINDOW - 1);
            T = BigInt(S.TopDigits(k) / Divisor.TopDigits(k - d));
        }
        else
        {
            // For longer gaps the windows no longer line up, so the estimate is padded to d
            // digits. For 1000000000000 / 7, d is 12 and 100000000 / 7 gives 14285714, padded to
            // 142857140000. That leaves S = 20000, and the next pass adds 2857 for 142857142857.
            const uint32_t m = std::min(uiDivisorLength, WINDOW - 2);
            T = BigInt(S.TopDigits(WINDOW - 1) / Divisor.TopDigits(m));
            // Standing below the true power of ten only makes the estimate smaller.
            if (d > T.m_uiLength)
            {
                T.ShiftLeft(d - T.m_uiLength);
            }
        }
        BigInt P = T * Divisor;
        // Lowers an estimate that is too large. 3000000000 / 1000000009 compares 300000000 with
        // 100000000 and guesses 3, but the product 3000000027 is above S, so T drops to 2. T stays
        // at least 1, as S is not below the divisor, and so each pass makes progress.
        while (P > S)
        {
            if (T.m_uiLength == 1)
            {
                --T;
            }
            else
            {
                // Dropping the lowest stored digit divides T by ten, rounding down, which is
                // quicker than counting down. What is lost in precision is made up by later passes
                // of the outer loop.
                memmove(T.m_pDigits, T.m_pDigits + 1, T.m_uiLength - 1);
                --T.m_uiLength;
            }
            P = T * Divisor;
        }
        S = S - P;
        Q += T;
    }
    Quotient = Q;
    Remainder = S;
}

BigInt BigInt::operator/(const BigInt& Other) const
{
    if (Other.IsZero())
    {
        FatalProgramError("Error BIGINT11: Attempt to divide by zero.");
        return BigInt();
    }
    // Only magnitudes decide whether a division is needed: a smaller dividend truncates to 0, and
    // equal magnitudes give 1 or -1 directly.
    const int iOrder = CompareMagnitudes(m_pDigits, m_uiLength, Other.m_pDigits, Other.m_uiLength);
    if (IsZero() || iOrder == 2)
    {
        return BigInt();
    }
    const bool bNegative = m_bySign != Other.m_bySign;
    if (iOrder == 0)
    {
        return bNegative ? -BigInt(1u) : BigInt(1u);
    }
    BigInt Quotient;
    BigInt Remainder;
    DivideMagnitudes(*this, Other, Quotient, Remainder);
    return bNegative ? -Quotient : Quotient;
}

BigInt BigInt::operator%(const BigInt& Other) const
{
    if (Other.IsZero())
    {
        FatalProgramError("Error BIGINT12: Attempt to divide by zero.");
        return BigInt();
    }
    const int iOrder = CompareMagnitudes(m_pDigits, m_uiLength, Other.m_pDigits, Other.m_uiLength);
    if (iOrder == 0)
    {
        return BigInt();
    }
    if (iOrder == 2)
    {
        // A smaller magnitude is its own remainder, whatever its sign.
        return *this;
    }
    BigInt Quotient;
    BigInt Remainder;
    DivideMagnitudes(*this, Other, Quotient, Remainder);
    // The magnitudes were divided without signs, so the dividend's sign is put back here. For -6 %
    // 3 the remainder is 0, which negation leaves non-negative.
    return m_bySign == 0 ? -Remainder : Remainder;
}

} // namespace tvx
