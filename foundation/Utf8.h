// Conversion between wide text (wchar_t, one code point per unit) and UTF-8.
//
// Wide to UTF-8: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000 and 4 up to 0x10FFFF. A pair
// of UTF-16 surrogates that arrives in two wide units is joined into its one code point (4
// bytes); a lone surrogate or a unit above 0x10FFFF cannot be written as UTF-8 and becomes
// U+FFFD (3 bytes).
//
// UTF-8 to wide: 1- to 4-byte sequences give one unit each. A sequence whose continuation byte is
// not 0x80 to 0xBF stops decoding; the position of that byte is reported. A sequence cut off by
// the end of the input stops decoding quietly. A byte that cannot start a sequence, an overlong
// form, an encoded surrogate or a value above 0x10FFFF is consumed and becomes U+FFFD; decoding
// goes on and the position of the first such byte is reported.
//
// Threads: no shared state; any thread may call.
#pragma once

#include <cstddef>
#include <string>

namespace tvx
{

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

// Appends the UTF-8 form of one code point (U+FFFD for one that has none); gives the bytes added.
size_t AppendUtf8(std::string& sResult, char32_t uiCodePoint);

} // namespace tvx
