// BigInt: a signed integer of any length held as decimal digits, one digit (0 to 9) per byte, least
// significant first. It carries the values of the RSA layer on decimal text and the key arithmetic of
// the secure packet session, which receive their numbers as decimal strings.
//
// Storage: every object carries two inline digit blocks of 512 bytes, so that ordinary values (up to
// 319 digits built from text, capacity floor(1.6 x length + 1)) need no heap; larger requests, or a
// request while both blocks are in use, come from the heap. Copies never share digits.
//
// Contract: values are normalised (no leading zero digit, 0 is one digit 0 and never negative).
// Division truncates toward zero and the remainder takes the dividend's sign (-7 / 2 is -3, -7 % 2 is
// -1). Failures are reported through FatalProgramError with the fixed "Error BIGINTnn" texts and the
// operation carries on: text that is empty or holds a character other than a digit gives 0, a
// division or remainder by zero gives 0, DigitAt past the digits gives 0, and a failed allocation
// leaves 0 (constructors) or the value unchanged (Reserve, assignment keeps its old storage only
// when it fits). Nothing ever reads or writes outside the digits. Callers that take numbers from
// outside check the text first (IsDecimalText): the reports are for program faults.
//
// Threads: no lock; a value belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx
{

class BigInt
{
public:
    static constexpr uint32_t INLINE_BLOCK_SIZE = 512;
    // Capacity of the value 0 made by the default constructor.
    static constexpr uint32_t DEFAULT_CAPACITY = 10;

    BigInt();
    explicit BigInt(uint32_t uiValue);
    // Optional '+' or '-', then decimal digits (leading zeros skipped).
    explicit BigInt(const char* szText);
    explicit BigInt(const std::string& Text);
    BigInt(const BigInt& Other);
    BigInt& operator=(const BigInt& Other);
    ~BigInt();

    // Sets the capacity to exactly uiCapacity (at least the length); false, value unchanged, when
    // no storage can be had.
    bool Reserve(uint32_t uiCapacity);
    // The digit at position i (0 the least significant); 0 past the digits (reported).
    int DigitAt(uint32_t i) const;
    std::string ToString() const;
    // Multiplies by 10^k in place.
    void ShiftLeft(uint32_t k);
    BigInt Abs() const;

    uint32_t GetLength() const { return m_uiLength; }
    uint32_t GetCapacity() const { return m_uiCapacity; }
    bool IsNegative() const { return m_bySign == 0; }
    bool IsZero() const { return m_uiLength == 1 && m_pDigits[0] == 0; }
    bool IsOdd() const { return (m_pDigits[0] & 1) != 0; }
    // Whether the digits live in one of the object's own blocks.
    bool IsInline() const { return m_pDigits == m_abyBlocks[0] || m_pDigits == m_abyBlocks[1]; }
    // The magnitude as a 64-bit number; false when it has more than 19 digits.
    bool GetMagnitude(uint64_t& ui64Value) const;
    // A non-negative value from a 64-bit number.
    static BigInt FromUint64(uint64_t ui64Value);

    bool operator==(const BigInt& Other) const;
    bool operator!=(const BigInt& Other) const { return !(*this == Other); }
    bool operator>=(const BigInt& Other) const;
    bool operator<(const BigInt& Other) const { return !(*this >= Other); }
    bool operator>(const BigInt& Other) const;
    BigInt operator-() const;
    BigInt operator+(const BigInt& Other) const;
    BigInt& operator+=(const BigInt& Other);
    BigInt operator-(const BigInt& Other) const;
    BigInt& operator--();
    BigInt operator*(const BigInt& Other) const;
    BigInt operator/(const BigInt& Other) const;
    BigInt operator%(const BigInt& Other) const;

private:
    // Takes a fresh object of uiCapacity digit bytes holding the value 0 (both blocks free).
    struct SWithCapacity
    {
        uint32_t m_uiCapacity;
    };
    explicit BigInt(SWithCapacity Capacity);
    BigInt(const char* pText, size_t nLength, const char* szMemoryError);

    uint8_t* AllocateStorage(uint32_t uiBytes);
    void ReleaseStorage(uint8_t* pStorage);
    // Makes the value 0 in inline storage after a failure.
    void SetInlineZero();
    void ParseText(const char* pText, size_t nLength, const char* szMemoryError);
    // Copies Other's digits and sign into storage of capacity uiCapacity.
    void CopyFrom(const BigInt& Other, uint32_t uiCapacity, const char* szMemoryError);
    void Normalise();
    static uint32_t CapacityFor(uint32_t uiLength, bool* pbOk);
    // Quotient and remainder of the magnitudes of a and b (b not 0).
    static void DivideMagnitudes(const BigInt& a, const BigInt& b, BigInt& Quotient, BigInt& Remainder);
    // The value of the k most significant digits (k at most 9).
    uint32_t TopDigits(uint32_t k) const;

    uint8_t m_abyBlocks[2][INLINE_BLOCK_SIZE];
    uint8_t m_abyBlockInUse[2];
    uint8_t* m_pDigits;
    uint32_t m_uiCapacity;
    uint32_t m_uiLength;
    // 1 for zero and positive values, 0 for negative ones.
    uint8_t m_bySign;
};

// Whether the text is a non-empty run of the digits '0' to '9' of at most nMaxDigits characters.
bool IsDecimalText(const char* pText, size_t nLength, size_t nMaxDigits);

} // namespace tvx
