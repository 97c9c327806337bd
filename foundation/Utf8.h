// Conversion between wide text (wchar_t, one code point per unit) and UTF-8.
//
// Wide to UTF-8: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000 and 4 up to 0x10FFFF. A pair
// of UTF-16 surrogates that arrives in two wide units is joined into its one code point (4
// bytes); a lone surrogate or a unit above 0x10FFFF cannot be written as UTF-8 and becomes
// U+FFFD (3 bytes).
//
// UTF-8 to wide: 1- to 4-byte sequences give one unit each. A sequence cut off by the end of the
// input stops decoding quietly. A sequence whose continuation byte is not 0x80 to 0xBF becomes
// U+FFFD and decoding goes on at that byte; a byte that cannot start a sequence, an overlong form,
// an encoded surrogate or a value above 0x10FFFF is consumed and becomes U+FFFD. The position of
// the first bad byte is reported.
//
// Threads: no shared state; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tvx
{

// What UTF-8 writes for a code point: itself, or U+FFFD for a surrogate or a value beyond Unicode.
inline char32_t ToEncodableCodePoint(uint32_t uiCode)
{
    return (uiCode >= 0xD800 && uiCode <= 0xDFFF) || uiCode > 0x10FFFF ? char32_t(0xFFFD) : char32_t(uiCode);
}

// Bytes of the UTF-8 sequence of an encodable code point.
inline size_t GetUtf8SequenceLength(char32_t uiCodePoint)
{
    return uiCodePoint < 0x80 ? 1 : uiCodePoint < 0x800 ? 2 : uiCodePoint < 0x10000 ? 3 : 4;
}

// Writes the UTF-8 sequence of an encodable code point at pOut; gives its length.
inline size_t EncodeUtf8Sequence(char32_t uiCodePoint, char* pOut)
{
    if (uiCodePoint < 0x80)
    {
        pOut[0] = static_cast<char>(uiCodePoint);
        return 1;
    }
    if (uiCodePoint < 0x800)
    {
        pOut[0] = static_cast<char>(0xC0 | (uiCodePoint >> 6));
        pOut[1] = static_cast<char>(0x80 | (uiCodePoint & 0x3F));
        return 2;
    }
    if (uiCodePoint < 0x10000)
    {
        pOut[0] = static_cast<char>(0xE0 | (uiCodePoint >> 12));
        pOut[1] = static_cast<char>(0x80 | ((uiCodePoint >> 6) & 0x3F));
        pOut[2] = static_cast<char>(0x80 | (uiCodePoint & 0x3F));
        return 3;
    }
    pOut[0] = static_cast<char>(0xF0 | (uiCodePoint >> 18));
    pOut[1] = static_cast<char>(0x80 | ((uiCodePoint >> 12) & 0x3F));
    pOut[2] = static_cast<char>(0x80 | ((uiCodePoint >> 6) & 0x3F));
    pOut[3] = static_cast<char>(0x80 | (uiCodePoint & 0x3F));
    return 4;
}

// The code point that starts at pText[0] (iRemaining units available) and in iUnits how many units it
// takes: a surrogate pair is joined, anything that has no UTF-8 form becomes U+FFFD.
char32_t TakeWideCodePoint(const wchar_t* pText, size_t iRemaining, size_t& iUnits);

// Bytes that WideToUtf8 writes for the iCount units at pText (without the terminator).
size_t GetUtf8LengthW(const wchar_t* pText, size_t iCount);

// Encodes into pBuffer of iSize bytes, whole sequences only, and always terminates (when iSize is
// at least 1). Gives the bytes written without the terminator.
size_t WideToUtf8Buffer(const wchar_t* pText, size_t iCount, char* pBuffer, size_t iSize);

// Encodes into sResult (replacing its content); gives the byte count.
size_t WideToUtf8(const wchar_t* pText, size_t iCount, std::string& sResult);
std::string WideToUtf8(const std::wstring& wsText);

// Decodes into wsResult (replacing its content) and gives the units produced. piBadPosition, when
// given, receives the offset of the first bad byte, or -1 when there was none.
size_t Utf8ToWideChecked(const char* pText, size_t iLength, std::wstring& wsResult, ptrdiff_t* piBadPosition);
size_t Utf8ToWide(const char* pText, size_t iLength, std::wstring& wsResult);
std::wstring Utf8ToWide(const std::string& sText);

// True when the bytes are UTF-8 that every reader takes as it stands: whole sequences only, no
// surrogates, overlong forms or values beyond U+10FFFF. bAscii tells that every byte is below 0x80.
bool IsStrictUtf8(std::string_view Text, bool& bAscii);

// Appends the UTF-8 form of one code point (U+FFFD for one that has none); gives the bytes added.
size_t AppendUtf8(std::string& sResult, char32_t uiCodePoint);

} // namespace tvx
