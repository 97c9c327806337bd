/*
 * Does exact arithmetic on non-negative integers kept as 16-bit digits, least significant first,
 * in an array of fixed size. Comparison and bit counting rely on the top digit in use being
 * non-zero, with zero using no digits, so code that fills digits by hand must call Normalise.
 * Reduction is built from comparing, shifting and subtracting, and modular multiplication from
 * adding, doubling and reducing. Arithmetic that does not fit the array answers false.
 */
#include "security/MediaSignatureNumber.h"

namespace tvx
{

void SMediaSignatureNumber::Normalise()
{
    while (m_uiCount > 0 && m_auiDigits[m_uiCount - 1] == 0)
    {
        --m_uiCount;
    }
}

// Bits past the top read as 0, so MultiplyCurvePoint can test k at positions that only 3k reaches.
bool SMediaSignatureNumber::TestBit(int iBit) const
{
    if (iBit < 0 || iBit >= m_uiCount * 16)
    {
        return false;
    }
    return ((m_auiDigits[iBit / 16] >> (iBit % 16)) & 1) != 0;
}

int SMediaSignatureNumber::CountBits() const
{
    if (m_uiCount == 0)
    {
        return 0;
    }
    // Digits {0, 5} count 16 bits for the lower one and 3 for the 5, 19 in all. A zero top digit
    // would make the result wrong.
    int iBits = (m_uiCount - 1) * 16;
    for (uint32_t uiTop = m_auiDigits[m_uiCount - 1]; uiTop != 0; uiTop >>= 1)
    {
        ++iBits;
    }
    return iBits;
}

// Digits beyond the array's capacity are dropped without a sign to the caller.
SMediaSignatureNumber SMediaSignatureNumber::FromDigits(const uint16_t* puiDigits, int iCount)
{
    SMediaSignatureNumber Result;
    for (int i = 0; i < iCount && i < MEDIA_SIGNATURE_NUMBER_DIGITS; ++i)
    {
        Result.m_auiDigits[i] = puiDigits[i];
    }
    Result.m_uiCount =
        uint16_t(iCount < MEDIA_SIGNATURE_NUMBER_DIGITS ? iCount : MEDIA_SIGNATURE_NUMBER_DIGITS);
    Result.Normalise();
    return Result;
}

bool SMediaSignatureNumber::FromBigEndianBytes(const uint8_t* pBytes, int iCount,
                                               SMediaSignatureNumber& Result)
{
    SMediaSignatureNumber Value;
    for (int i = 0; i < iCount; ++i)
    {
        // Digits are filled from the last byte back: bytes 01 02 03 give digit 0 = 0x0203 and
        // digit 1 = 0x0001. Leading bytes past the capacity are accepted only when they are zero.
        const int iFromEnd = iCount - 1 - i;
        const int iDigit = iFromEnd / 2;
        if (iDigit >= MEDIA_SIGNATURE_NUMBER_DIGITS)
        {
            if (pBytes[i] != 0)
            {
                return false;
            }
            continue;
        }
        Value.m_auiDigits[iDigit] |= uint16_t(pBytes[i] << (8 * (iFromEnd % 2)));
    }
    Value.m_uiCount = MEDIA_SIGNATURE_NUMBER_DIGITS;
    Value.Normalise();
    Result = Value;
    return true;
}

int CompareSignatureNumbers(const SMediaSignatureNumber& a, const SMediaSignatureNumber& b)
{
    // With no leading zero digits, the number with more digits is the larger one; un-normalised
    // input would break this.
    if (a.m_uiCount != b.m_uiCount)
    {
        return a.m_uiCount < b.m_uiCount ? -1 : 1;
    }
    for (int i = a.m_uiCount - 1; i >= 0; --i)
    {
        if (a.m_auiDigits[i] != b.m_auiDigits[i])
        {
            return a.m_auiDigits[i] < b.m_auiDigits[i] ? -1 : 1;
        }
    }
    return 0;
}

bool AddSignatureNumbers(const SMediaSignatureNumber& a, const SMediaSignatureNumber& b,
                         SMediaSignatureNumber& Result)
{
    // The sum is built in a local, so Result may be one of the operands, as callers do when
    // accumulating, and keeps its value on overflow.
    SMediaSignatureNumber Sum;
    const int iCount = a.m_uiCount > b.m_uiCount ? a.m_uiCount : b.m_uiCount;
    uint32_t uiCarry = 0;
    for (int i = 0; i < iCount; ++i)
    {
        // At most 0xFFFF + 0xFFFF + 1 = 0x1FFFF, so the carry is 0 or 1 and a new top digit can
        // only be 1.
        const uint32_t uiDigit = uint32_t(i < a.m_uiCount ? a.m_auiDigits[i] : 0) +
                                 uint32_t(i < b.m_uiCount ? b.m_auiDigits[i] : 0) + uiCarry;
        Sum.m_auiDigits[i] = uint16_t(uiDigit);
        uiCarry = uiDigit >> 16;
    }
    Sum.m_uiCount = uint16_t(iCount);
    if (uiCarry != 0)
    {
        if (iCount >= MEDIA_SIGNATURE_NUMBER_DIGITS)
        {
            return false;
        }
        Sum.m_auiDigits[iCount] = 1;
        Sum.m_uiCount = uint16_t(iCount + 1);
    }
    Sum.Normalise();
    Result = Sum;
    return true;
}

bool SubtractSignatureNumbers(const SMediaSignatureNumber& a, const SMediaSignatureNumber& b,
                              SMediaSignatureNumber& Result)
{
    // There are no negative numbers; this test also ensures that no borrow is left after the top
    // digit.
    if (CompareSignatureNumbers(a, b) < 0)
    {
        return false;
    }
    SMediaSignatureNumber Difference;
    int32_t iBorrow = 0;
    for (int i = 0; i < a.m_uiCount; ++i)
    {
        int32_t iDigit =
            int32_t(a.m_auiDigits[i]) - int32_t(i < b.m_uiCount ? b.m_auiDigits[i] : 0) - iBorrow;
        iBorrow = iDigit < 0 ? 1 : 0;
        // A negative digit takes 65536 from the next one: {0, 1} minus {1} gives -1 + 65536 =
        // 0xFFFF with a borrow, then 1 - 0 - 1 = 0, which Normalise removes.
        Difference.m_auiDigits[i] = uint16_t(iDigit + (iBorrow << 16));
    }
    Difference.m_uiCount = a.m_uiCount;
    Difference.Normalise();
    Result = Difference;
    return true;
}

bool ShiftSignatureNumberLeft(SMediaSignatureNumber& Value, int iBits)
{
    // A shift by 0 must not reach the code below, where 16 - iBits would push a whole digit into
    // its neighbour. Longer shifts are made in steps of at most 15.
    if (iBits <= 0 || iBits > 15 || Value.IsZero())
    {
        return iBits >= 0 && iBits <= 15;
    }
    // The bits leaving the top digit are checked before anything is changed, so a failed shift
    // leaves Value intact. 0x8001 shifted by 1 gives uiOut = 1 and digits {0x0002, 1}.
    const uint16_t uiOut = uint16_t(Value.m_auiDigits[Value.m_uiCount - 1] >> (16 - iBits));
    if (uiOut != 0 && Value.m_uiCount >= MEDIA_SIGNATURE_NUMBER_DIGITS)
    {
        return false;
    }
    // Runs from the top down, because each digit needs its lower neighbour's unshifted value; the
    // right shift runs upwards for the same reason.
    for (int i = Value.m_uiCount - 1; i >= 0; --i)
    {
        const uint16_t uiLower = i > 0 ? uint16_t(Value.m_auiDigits[i - 1] >> (16 - iBits)) : 0;
        Value.m_auiDigits[i] = uint16_t((Value.m_auiDigits[i] << iBits) | uiLower);
    }
    if (uiOut != 0)
    {
        Value.m_auiDigits[Value.m_uiCount++] = uiOut;
    }
    return true;
}

void ShiftSignatureNumberRight(SMediaSignatureNumber& Value, int iBits)
{
    if (iBits <= 0 || iBits > 15)
    {
        return;
    }
    for (int i = 0; i < Value.m_uiCount; ++i)
    {
        const uint16_t uiUpper =
            i + 1 < Value.m_uiCount ? uint16_t(Value.m_auiDigits[i + 1] << (16 - iBits)) : 0;
        Value.m_auiDigits[i] = uint16_t((Value.m_auiDigits[i] >> iBits) | uiUpper);
    }
    Value.Normalise();
}

bool MultiplySignatureNumberSmall(const SMediaSignatureNumber& a, uint16_t uiFactor,
                                  SMediaSignatureNumber& Result)
{
    SMediaSignatureNumber Product;
    if (uiFactor == 0 || a.IsZero())
    {
        Result = Product;
        return true;
    }
    uint32_t uiCarry = 0;
    for (int i = 0; i < a.m_uiCount; ++i)
    {
        // Cannot overflow: 0xFFFF * 0xFFFF plus the largest carry, 0xFFFE, is 0xFFFEFFFF.
        const uint32_t uiDigit = uint32_t(a.m_auiDigits[i]) * uiFactor + uiCarry;
        Product.m_auiDigits[i] = uint16_t(uiDigit);
        uiCarry = uiDigit >> 16;
    }
    Product.m_uiCount = a.m_uiCount;
    if (uiCarry != 0)
    {
        if (a.m_uiCount >= MEDIA_SIGNATURE_NUMBER_DIGITS)
        {
            return false;
        }
        Product.m_auiDigits[Product.m_uiCount++] = uint16_t(uiCarry);
    }
    // Needs no Normalise: the top product is not zero, so either its low half or the carry stored
    // above it is non-zero.
    Result = Product;
    return true;
}

bool ReduceSignatureNumber(const SMediaSignatureNumber& a, const SMediaSignatureNumber& m,
                           SMediaSignatureNumber& Result)
{
    if (m.IsZero())
    {
        return false;
    }
    SMediaSignatureNumber Remainder = a;
    if (CompareSignatureNumbers(Remainder, m) < 0)
    {
        Result = Remainder;
        return true;
    }
    // Shift a copy of m up to the dividend's bit length, then subtract back down one bit at a time.
    const int iShift = Remainder.CountBits() - m.CountBits();
    SMediaSignatureNumber Divisor = m;
    for (int iLeft = iShift; iLeft > 0;)
    {
        const int iStep = iLeft > 15 ? 15 : iLeft;
        if (!ShiftSignatureNumberLeft(Divisor, iStep))
        {
            return false;
        }
        iLeft -= iStep;
    }
    // The remainder stays below twice the divisor, so one subtraction per step is enough. For 100
    // mod 7 the shift is 4: 112 is too large, 56 leaves 44, 28 leaves 16, 14 leaves 2, and 7 is
    // too large, so the result is 2.
    for (int i = iShift; i >= 0; --i)
    {
        if (CompareSignatureNumbers(Remainder, Divisor) >= 0)
        {
            SubtractSignatureNumbers(Remainder, Divisor, Remainder);
        }
        ShiftSignatureNumberRight(Divisor, 1);
    }
    Result = Remainder;
    return true;
}

bool MultiplySignatureNumbersModulo(const SMediaSignatureNumber& v, const SMediaSignatureNumber& w,
                                    const SMediaSignatureNumber& m, SMediaSignatureNumber& Result)
{
    SMediaSignatureNumber Multiple;
    SMediaSignatureNumber Sum;
    if (!ReduceSignatureNumber(w, m, Multiple))
    {
        return false;
    }
    const int iBits = v.CountBits();
    // Takes the bits of v from the lowest up while Multiple holds w 2^i mod m. For v = 5, w = 3, m
    // = 7, Sum becomes 3, Multiple goes 6, 5, and Sum ends as 3 + 5 - 7 = 1. Reducing at each step
    // keeps values below 2m, so the array needs one bit beyond m.
    for (int i = 0; i < iBits; ++i)
    {
        if (v.TestBit(i))
        {
            if (!AddSignatureNumbers(Sum, Multiple, Sum) || !ReduceSignatureNumber(Sum, m, Sum))
            {
                return false;
            }
        }
        if (!ShiftSignatureNumberLeft(Multiple, 1) || !ReduceSignatureNumber(Multiple, m, Multiple))
        {
            return false;
        }
    }
    Result = Sum;
    return true;
}

// Reads base-16 places but takes letters up to z, worth up to 35, the excess carrying upwards:
// "1g" is 16 + 16 = 32. Changing this would change the number a key text stands for. Text without
// digits reads as 0 and answers true.
bool ReadSigningKeyNumber(std::string_view Text, SMediaSignatureNumber& Result)
{
    SMediaSignatureNumber Value;
    for (const char c : Text)
    {
        int iValue;
        if (c >= '0' && c <= '9')
        {
            iValue = c - '0';
        }
        else if (c >= 'a' && c <= 'z')
        {
            iValue = c - 'a' + 10;
        }
        else if (c >= 'A' && c <= 'Z')
        {
            iValue = c - 'A' + 10;
        }
        else if (static_cast<signed char>(c) <= 32)
        {
            continue;
        }
        else
        {
            break;
        }
        SMediaSignatureNumber Digit;
        Digit.m_auiDigits[0] = uint16_t(iValue);
        Digit.m_uiCount = 1;
        Digit.Normalise();
        if (!ShiftSignatureNumberLeft(Value, 4) || !AddSignatureNumbers(Value, Digit, Value))
        {
            return false;
        }
    }
    Result = Value;
    return true;
}

std::string FormatSignatureNumber(const SMediaSignatureNumber& Value)
{
    static const char s_acHex[] = "0123456789abcdef";
    std::string sText;
    sText.reserve(Value.m_uiCount * 4u);
    // Zeros inside the top digit are kept, so the length is a multiple of four: digits {0x0a5d, 1}
    // give "00010a5d".
    for (int i = Value.m_uiCount - 1; i >= 0; --i)
    {
        for (int iShift = 12; iShift >= 0; iShift -= 4)
        {
            sText.push_back(s_acHex[(Value.m_auiDigits[i] >> iShift) & 15]);
        }
    }
    return sText;
}

} // namespace tvx
