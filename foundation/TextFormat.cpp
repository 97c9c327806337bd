#include "foundation/TextFormat.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <string.h>
#include <sys/types.h>

#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

// Numbers are written under the "C" locale for the duration of one formatting call, whatever
// locale the process or the thread has chosen.
locale_t GetCLocale()
{
    static const locale_t CLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return CLocale;
}

class CCLocaleScope
{
public:
    CCLocaleScope()
    {
        const locale_t CLocale = GetCLocale();
        m_Previous =
            CLocale != static_cast<locale_t>(nullptr) ? uselocale(CLocale) : static_cast<locale_t>(nullptr);
    }
    ~CCLocaleScope()
    {
        if (m_Previous != static_cast<locale_t>(nullptr))
        {
            uselocale(m_Previous);
        }
    }
    CCLocaleScope(const CCLocaleScope&) = delete;
    CCLocaleScope& operator=(const CCLocaleScope&) = delete;

private:
    locale_t m_Previous;
};

// A width or precision of a format: digits are ours, but keep them sane.
constexpr int MAX_FORMAT_FIELD = 1 << 20;

enum ELengthModifier
{
    elmNone,
    elmChar,
    elmShort,
    elmLong,
    elmLongLong,
    elmIntMax,
    elmSize,
    elmPtrDiff,
    elmLongDouble,
};

// ASCII output of snprintf goes to either string kind.
void AppendAscii(std::string& sOut, const char* p, size_t n)
{
    sOut.append(p, n);
}
void AppendAscii(std::wstring& wsOut, const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
    {
        wsOut.push_back(static_cast<wchar_t>(static_cast<unsigned char>(p[i])));
    }
}

void AppendNarrowText(std::string& sOut, const char* p, size_t n)
{
    sOut.append(p, n);
}
void AppendNarrowText(std::wstring& wsOut, const char* p, size_t n)
{
    std::wstring wsText;
    Utf8ToWide(p, n, wsText);
    wsOut += wsText;
}

void AppendWideText(std::string& sOut, const wchar_t* p, size_t n)
{
    std::string sText;
    WideToUtf8(p, n, sText);
    sOut += sText;
}
void AppendWideText(std::wstring& wsOut, const wchar_t* p, size_t n)
{
    wsOut.append(p, n);
}

void AppendCodePoint(std::string& sOut, char32_t uiCodePoint)
{
    AppendUtf8(sOut, uiCodePoint);
}
void AppendCodePoint(std::wstring& wsOut, char32_t uiCodePoint)
{
    wsOut.push_back(static_cast<wchar_t>(uiCodePoint));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// One conversion through snprintf; false when the C library refuses it.
template <typename TOut, typename TValue>
bool AppendConversion(TOut& Out, const std::string& sDirective, TValue Value)
{
    char Buffer[128];
    const int iLength = snprintf(Buffer, sizeof(Buffer), sDirective.c_str(), Value);
    if (iLength < 0)
    {
        return false;
    }
    if (static_cast<size_t>(iLength) < sizeof(Buffer))
    {
        AppendAscii(Out, Buffer, static_cast<size_t>(iLength));
        return true;
    }
    std::string sLarge(static_cast<size_t>(iLength) + 1, '\0');
    if (snprintf(sLarge.data(), sLarge.size(), sDirective.c_str(), Value) != iLength)
    {
        return false;
    }
    AppendAscii(Out, sLarge.data(), static_cast<size_t>(iLength));
    return true;
}
#pragma GCC diagnostic pop

// Appends a text piece that the caller builds, padded with blanks to the width.
template <typename TOut, typename TAppend>
void AppendPadded(TOut& Out, int iWidth, bool bLeft, TAppend Append)
{
    const size_t iStart = Out.size();
    Append();
    const size_t iLength = Out.size() - iStart;
    if (iWidth > 0 && iLength < static_cast<size_t>(iWidth))
    {
        const size_t iPad = static_cast<size_t>(iWidth) - iLength;
        if (bLeft)
        {
            Out.append(iPad, ' ');
        }
        else
        {
            Out.insert(iStart, iPad, ' ');
        }
    }
}

template <typename TChar>
bool IsDigit(TChar c)
{
    return c >= '0' && c <= '9';
}

template <typename TChar>
int ReadNumber(const TChar*& p)
{
    int iValue = 0;
    while (IsDigit(*p))
    {
        if (iValue < MAX_FORMAT_FIELD)
        {
            iValue = iValue * 10 + static_cast<int>(*p - '0');
        }
        ++p;
    }
    return iValue < MAX_FORMAT_FIELD ? iValue : MAX_FORMAT_FIELD;
}

// The format walker shared by the 8-bit and the wide forms; false when a conversion failed.
template <typename TChar, typename TOut>
bool FormatInto(TOut& Out, const TChar* pFormat, va_list* pArguments)
{
    CCLocaleScope LocaleScope;
    const TChar* p = pFormat;
    while (*p != 0)
    {
        if (*p != '%')
        {
            const TChar* pRun = p;
            while (*p != 0 && *p != '%')
            {
                ++p;
            }
            Out.append(pRun, static_cast<size_t>(p - pRun));
            continue;
        }
        const TChar* pStart = p;
        ++p;
        if (*p == '%')
        {
            Out.push_back('%');
            ++p;
            continue;
        }
        std::string sDirective = "%";
        bool bLeft = false;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'')
        {
            bLeft = bLeft || *p == '-';
            sDirective.push_back(static_cast<char>(*p));
            ++p;
        }
        int iWidth = -1;
        if (*p == '*')
        {
            ++p;
            int iValue = va_arg(*pArguments, int);
            if (iValue < 0)
            {
                bLeft = true;
                sDirective.push_back('-');
                iValue = iValue < -MAX_FORMAT_FIELD ? MAX_FORMAT_FIELD : -iValue;
            }
            iWidth = iValue < MAX_FORMAT_FIELD ? iValue : MAX_FORMAT_FIELD;
            sDirective += std::to_string(iWidth);
        }
        else if (IsDigit(*p))
        {
            iWidth = ReadNumber(p);
            sDirective += std::to_string(iWidth);
        }
        int iPrecision = -1;
        if (*p == '.')
        {
            ++p;
            if (*p == '*')
            {
                ++p;
                const int iValue = va_arg(*pArguments, int);
                if (iValue >= 0)
                {
                    iPrecision = iValue < MAX_FORMAT_FIELD ? iValue : MAX_FORMAT_FIELD;
                }
            }
            else
            {
                iPrecision = ReadNumber(p);
            }
            if (iPrecision >= 0)
            {
                sDirective += '.';
                sDirective += std::to_string(iPrecision);
            }
        }
        ELengthModifier eLength = elmNone;
        switch (*p)
        {
            case 'h':
                ++p;
                eLength = elmShort;
                if (*p == 'h')
                {
                    ++p;
                    eLength = elmChar;
                }
                break;
            case 'l':
                ++p;
                eLength = elmLong;
                if (*p == 'l')
                {
                    ++p;
                    eLength = elmLongLong;
                }
                break;
            case 'q':
                ++p;
                eLength = elmLongLong;
                break;
            case 'j':
                ++p;
                eLength = elmIntMax;
                break;
            case 'z':
                ++p;
                eLength = elmSize;
                break;
            case 't':
                ++p;
                eLength = elmPtrDiff;
                break;
            case 'L':
                ++p;
                eLength = elmLongDouble;
                break;
            default:
                break;
        }
        const TChar cConversion = *p;
        if (cConversion == 0)
        {
            Out.append(pStart, static_cast<size_t>(p - pStart));
            break;
        }
        ++p;
        bool bDone = true;
        switch (cConversion)
        {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            {
                static const char* const LENGTH_TEXT[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "ll"};
                sDirective += LENGTH_TEXT[eLength];
                sDirective.push_back(static_cast<char>(cConversion));
                switch (eLength)
                {
                    case elmLong:
                        bDone = AppendConversion(Out, sDirective, va_arg(*pArguments, long));
                        break;
                    case elmLongLong:
                    case elmLongDouble:
                        bDone = AppendConversion(Out, sDirective, va_arg(*pArguments, long long));
                        break;
                    case elmIntMax:
                        bDone = AppendConversion(Out, sDirective, va_arg(*pArguments, intmax_t));
                        break;
                    case elmSize:
                        bDone = AppendConversion(Out, sDirective, va_arg(*pArguments, size_t));
                        break;
                    case elmPtrDiff:
                        bDone = AppendConversion(Out, sDirective, va_arg(*pArguments, ptrdiff_t));
                        break;
                    default:
                        bDone = AppendConversion(Out, sDirective, va_arg(*pArguments, int));
                        break;
                }
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (eLength == elmLongDouble)
                {
                    sDirective.push_back('L');
                    sDirective.push_back(static_cast<char>(cConversion));
                    bDone = AppendConversion(Out, sDirective, va_arg(*pArguments, long double));
                }
                else
                {
                    sDirective.push_back(static_cast<char>(cConversion));
                    bDone = AppendConversion(Out, sDirective, va_arg(*pArguments, double));
                }
                break;
            case 'p':
                sDirective.push_back('p');
                bDone = AppendConversion(Out, sDirective, va_arg(*pArguments, void*));
                break;
            case 'n':
                // Writing through a pointer from a format is never wanted here.
                (void)va_arg(*pArguments, void*);
                break;
            case 'c':
            case 'C':
                if (cConversion == 'C' || eLength == elmLong)
                {
                    const char32_t uiCodePoint = static_cast<char32_t>(va_arg(*pArguments, wint_t));
                    AppendPadded(Out, iWidth, bLeft, [&] { AppendCodePoint(Out, uiCodePoint); });
                }
                else
                {
                    const unsigned char ucValue = static_cast<unsigned char>(va_arg(*pArguments, int));
                    AppendPadded(Out, iWidth, bLeft, [&] { Out.push_back(static_cast<TChar>(ucValue)); });
                }
                break;
            case 's':
            case 'S':
                if (cConversion == 'S' || eLength == elmLong)
                {
                    const wchar_t* pText = va_arg(*pArguments, const wchar_t*);
                    if (pText == nullptr)
                    {
                        pText = L"(null)";
                    }
                    const size_t iLength =
                        iPrecision >= 0 ? wcsnlen(pText, static_cast<size_t>(iPrecision)) : wcslen(pText);
                    AppendPadded(Out, iWidth, bLeft, [&] { AppendWideText(Out, pText, iLength); });
                }
                else
                {
                    const char* pText = va_arg(*pArguments, const char*);
                    if (pText == nullptr)
                    {
                        pText = "(null)";
                    }
                    const size_t iLength =
                        iPrecision >= 0 ? strnlen(pText, static_cast<size_t>(iPrecision)) : strlen(pText);
                    AppendPadded(Out, iWidth, bLeft, [&] { AppendNarrowText(Out, pText, iLength); });
                }
                break;
            default:
                // Unknown conversion: written as it stands, and no argument is taken.
                Out.append(pStart, static_cast<size_t>(p - pStart));
                break;
        }
        if (!bDone)
        {
            return false;
        }
    }
    return true;
}

template <typename TChar>
int CopyBounded(const std::basic_string<TChar>& Text, bool bFormatted, TChar* pBuffer, size_t iSize)
{
    if (bFormatted && Text.size() < iSize && Text.size() <= static_cast<size_t>(INT32_MAX))
    {
        std::memcpy(pBuffer, Text.data(), Text.size() * sizeof(TChar));
        pBuffer[Text.size()] = 0;
        return static_cast<int>(Text.size());
    }
    if (iSize > 0)
    {
        size_t iCopy = Text.size() < iSize - 1 ? Text.size() : iSize - 1;
        if constexpr (sizeof(TChar) == 1)
        {
            // A UTF-8 sequence is kept whole or not at all, so the cut text is still valid.
            size_t iBack = 0;
            while (iBack < 3 && iCopy - iBack > 0 && iCopy - iBack < Text.size() &&
                   (static_cast<unsigned char>(Text[iCopy - iBack]) & 0xC0) == 0x80)
            {
                ++iBack;
            }
            if (iCopy - iBack < Text.size() &&
                (static_cast<unsigned char>(Text[iCopy - iBack]) & 0xC0) == 0xC0)
            {
                iCopy -= iBack;
            }
        }
        std::memcpy(pBuffer, Text.data(), iCopy * sizeof(TChar));
        pBuffer[iCopy] = 0;
    }
    return -1;
}

} // namespace

int FormatStringV(char* pBuffer, size_t iSize, const char* szFormat, va_list Arguments)
{
    std::string sText;
    va_list Copy;
    va_copy(Copy, Arguments);
    const bool bFormatted = FormatInto(sText, szFormat, &Copy);
    va_end(Copy);
    return CopyBounded(sText, bFormatted, pBuffer, iSize);
}

int FormatString(char* pBuffer, size_t iSize, const char* szFormat, ...)
{
    va_list Arguments;
    va_start(Arguments, szFormat);
    const int iResult = FormatStringV(pBuffer, iSize, szFormat, Arguments);
    va_end(Arguments);
    return iResult;
}

int FormatStringWV(wchar_t* pBuffer, size_t iSize, const wchar_t* wszFormat, va_list Arguments)
{
    std::wstring wsText;
    va_list Copy;
    va_copy(Copy, Arguments);
    const bool bFormatted = FormatInto(wsText, wszFormat, &Copy);
    va_end(Copy);
    return CopyBounded(wsText, bFormatted, pBuffer, iSize);
}

int FormatStringW(wchar_t* pBuffer, size_t iSize, const wchar_t* wszFormat, ...)
{
    va_list Arguments;
    va_start(Arguments, wszFormat);
    const int iResult = FormatStringWV(pBuffer, iSize, wszFormat, Arguments);
    va_end(Arguments);
    return iResult;
}

std::string FormatTextV(const char* szFormat, va_list Arguments)
{
    std::string sText;
    va_list Copy;
    va_copy(Copy, Arguments);
    FormatInto(sText, szFormat, &Copy);
    va_end(Copy);
    return sText;
}

std::string FormatText(const char* szFormat, ...)
{
    va_list Arguments;
    va_start(Arguments, szFormat);
    std::string sText = FormatTextV(szFormat, Arguments);
    va_end(Arguments);
    return sText;
}

std::wstring FormatTextWV(const wchar_t* wszFormat, va_list Arguments)
{
    std::wstring wsText;
    va_list Copy;
    va_copy(Copy, Arguments);
    FormatInto(wsText, wszFormat, &Copy);
    va_end(Copy);
    return wsText;
}

std::wstring FormatTextW(const wchar_t* wszFormat, ...)
{
    va_list Arguments;
    va_start(Arguments, wszFormat);
    std::wstring wsText = FormatTextWV(wszFormat, Arguments);
    va_end(Arguments);
    return wsText;
}

namespace
{

// strerror_r has two forms; either gives the text or null.
[[maybe_unused]] const char* ErrorTextOf(const char* pResult, const char*)
{
    return pResult;
}
[[maybe_unused]] const char* ErrorTextOf(int iResult, const char* pBuffer)
{
    return iResult == 0 ? pBuffer : nullptr;
}

} // namespace

std::wstring FormatSystemErrorText(int iErrorCode)
{
    char Buffer[256] = {};
    const char* pText = ErrorTextOf(strerror_r(iErrorCode, Buffer, sizeof(Buffer)), Buffer);
    std::string sText = pText != nullptr && pText[0] != '\0' ? std::string(pText)
                                                             : FormatText("Unknown error %d", iErrorCode);
    const size_t iBreak = sText.find_first_of("\r\n");
    if (iBreak != std::string::npos)
    {
        sText.resize(iBreak);
    }
    return Utf8ToWide(sText);
}

} // namespace tvx
