// printf-style formatting into caller buffers and into strings, free of the process locale.
//
// The formats are those of printf, with one rule for wide and 8-bit text arguments that never
// goes through the C library's locale-dependent conversions:
// - 8-bit formats (FormatString, FormatText): "%s" takes a char* of UTF-8; "%ls" and "%S" take a
//   wchar_t* that is written as UTF-8; "%lc" and "%C" take a wide character written as UTF-8.
// - wide formats (FormatStringW, FormatTextW): "%ls" and "%S" take a wchar_t*; "%s" takes a
//   char* of UTF-8 that is decoded to wide characters; "%c" a character below 0x80, "%lc" and
//   "%C" a wide character.
// A precision on a text argument counts units of the source text (bytes of a char*, wchar_t of a
// wchar_t*); a width counts units of the result. A null text pointer gives "(null)". Numbers are written as
// in the "C" locale whatever the process locale is. "%n" is not supported (it writes nothing).
//
// Threads: no shared state; any thread may call.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace tvx
{

// Bounded formatting into pBuffer of iSize bytes. Gives the number of bytes written (without the
// terminator), or -1 when the text does not fit; the buffer then holds as much of the text as
// fits without cutting a UTF-8 sequence, terminated (nothing when iSize is 0).
int FormatString(char* pBuffer, size_t iSize, const char* szFormat, ...)
    __attribute__((format(printf, 3, 4)));
int FormatStringV(char* pBuffer, size_t iSize, const char* szFormat, va_list Arguments);

// The same for wide text; iSize counts wchar_t.
int FormatStringW(wchar_t* pBuffer, size_t iSize, const wchar_t* wszFormat, ...);
int FormatStringWV(wchar_t* pBuffer, size_t iSize, const wchar_t* wszFormat, va_list Arguments);

// Formatting into a string of any length.
std::string FormatText(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* szFormat, va_list Arguments);
std::wstring FormatTextW(const wchar_t* wszFormat, ...);
std::wstring FormatTextWV(const wchar_t* wszFormat, va_list Arguments);

// The system's text for an errno value, cut at its first line break; "Unknown error <n>" for a
// number the system does not know. The caller owns the returned string.
std::wstring FormatSystemErrorText(int iErrorCode);

} // namespace tvx
