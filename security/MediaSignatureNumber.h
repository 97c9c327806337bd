// SMediaSignatureNumber: the unsigned integers of the media-file signature, held as up to 18
// digits of 16 bits, least significant first, with a digit count (zero has count 0), and the few
// operations the signature needs: addition, subtraction of a smaller number, comparison, shifts by
// fewer than 16 bits, multiplication by a 16-bit value, remainder, modular multiplication, bit
// queries, the reading of the signing key text and the hexadecimal text of a number.
//
// Contract: results are normalised (no leading zero digit). An operation whose result would need
// more than 18 digits is refused and answers false with the result untouched (the signature's
// values stay far below: its modulus has 16 digits). Subtract requires a >= b.
//
// Threads: plain values and functions without state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvx
{

constexpr int MEDIA_SIGNATURE_NUMBER_DIGITS = 18;

struct SMediaSignatureNumber
{
    uint16_t m_uiCount = 0;
    uint16_t m_auiDigits[MEDIA_SIGNATURE_NUMBER_DIGITS] = {};

    void Clear() { *this = SMediaSignatureNumber(); }
    // Drops leading zero digits.
    void Normalise();
    bool IsZero() const { return m_uiCount == 0; }
    // Bit i (0 beyond the top).
    bool TestBit(int iBit) const;
    // Number of significant bits (0 for zero).
    int CountBits() const;

    static SMediaSignatureNumber FromDigits(const uint16_t* puiDigits, int iCount);
    // From bytes, most significant first; false when it needs more than 18 digits.
    static bool FromBigEndianBytes(const uint8_t* pBytes, int iCount, SMediaSignatureNumber& Result);
};

// -1, 0 or 1 as a is smaller, equal or larger than b.
int CompareSignatureNumbers(const SMediaSignatureNumber& a, const SMediaSignatureNumber& b);
bool AddSignatureNumbers(const SMediaSignatureNumber& a, const SMediaSignatureNumber& b,
                         SMediaSignatureNumber& Result);
// a - b for a >= b; false (Result untouched) when a < b.
bool SubtractSignatureNumbers(const SMediaSignatureNumber& a, const SMediaSignatureNumber& b,
                              SMediaSignatureNumber& Result);
// Shifts by 0 to 15 bits.
bool ShiftSignatureNumberLeft(SMediaSignatureNumber& Value, int iBits);
void ShiftSignatureNumberRight(SMediaSignatureNumber& Value, int iBits);
bool MultiplySignatureNumberSmall(const SMediaSignatureNumber& a, uint16_t uiFactor,
                                  SMediaSignatureNumber& Result);
// a mod m; false for m = 0.
bool ReduceSignatureNumber(const SMediaSignatureNumber& a, const SMediaSignatureNumber& m,
                           SMediaSignatureNumber& Result);
// v x w mod m by walking the bits of v; false for m = 0.
bool MultiplySignatureNumbersModulo(const SMediaSignatureNumber& v, const SMediaSignatureNumber& w,
                                    const SMediaSignatureNumber& m, SMediaSignatureNumber& Result);

// The signing key text read as the private number: '0'-'9' give 0-9, letters of either case
// 10-35; characters whose signed 8-bit value is at most 32 (controls, blanks, bytes from 0x80)
// are skipped; any other character ends the reading. Each value v makes d := d x 16 + v (values
// above 15 overlap the next place). False when the number outgrows 18 digits.
bool ReadSigningKeyNumber(std::string_view Text, SMediaSignatureNumber& Result);
// Each digit as four lower-case hexadecimal characters, most significant first; zero gives "".
std::string FormatSignatureNumber(const SMediaSignatureNumber& Value);

} // namespace tvx
