/*
 * Sorts stored-file names by their characters alone, without looking at the disk. A path is cut
 * down to its bare name; a numeric stem is accepted at once, and other names go to the log-name
 * parsers, whose parsed number is discarded. The recording-family check applies its own
 * fixed-position pattern and shares the extension rule. Nothing is kept between calls, and null
 * text yields 0 or false.
 */
#include "recording/FileNameClassifiers.h"

#include <climits>
#include <cwchar>

namespace tvx
{
namespace
{

bool IsDigit(wchar_t wc)
{
    return wc >= L'0' && wc <= L'9';
}

bool IsAsciiAlphanumeric(wchar_t wc)
{
    return IsDigit(wc) || (wc >= L'a' && wc <= L'z') || (wc >= L'A' && wc <= L'Z');
}

bool IsSeparator(wchar_t wc)
{
    return wc == L'/' || wc == L'\\';
}

} // namespace

int32_t ReadLeadingNumber(const wchar_t* wszText)
{
    if (wszText == nullptr)
    {
        return 0;
    }
    const wchar_t* p = wszText;
    while (*p == L' ' || *p == L'\t')
    {
        ++p;
    }
    bool bNegative = false;
    if (*p == L'+' || *p == L'-')
    {
        bNegative = *p == L'-';
        ++p;
    }
    int64_t llValue = 0;
    for (; IsDigit(*p); ++p)
    {
        // Digits stop counting once the value exceeds 2147483648, so a long digit run cannot
        // overflow the 64-bit sum. The value is then already past both limits, and the clamps
        // below settle it: "99999999999" gives INT_MAX, while "-2147483648" stays exact.
        if (llValue <= static_cast<int64_t>(INT_MAX) + 1)
        {
            llValue = llValue * 10 + (*p - L'0');
        }
    }
    if (bNegative)
    {
        llValue = -llValue;
    }
    if (llValue > INT_MAX)
    {
        return INT_MAX;
    }
    if (llValue < INT_MIN)
    {
        return INT_MIN;
    }
    return static_cast<int32_t>(llValue);
}

bool IsRemovableFileName(const wchar_t* wszPath)
{
    if (wszPath == nullptr)
    {
        return false;
    }
    const size_t uLength = std::wcslen(wszPath);
    size_t uDot = uLength;
    size_t uNameStart = 0;
    // One backward pass finds the last dot and the last separator: "/rec/10_20.ts" gives uDot 10
    // and uNameStart 5. Dots in directory names are never reached.
    for (size_t i = uLength; i > 0; --i)
    {
        const wchar_t wc = wszPath[i - 1];
        if (IsSeparator(wc))
        {
            if (uDot == uLength)
            {
                return false; // no extension
            }
            uNameStart = i;
            break;
        }
        if (wc == L'.' && uDot == uLength)
        {
            uDot = i - 1;
        }
    }
    if (uDot == uLength)
    {
        return false;
    }
    // An empty stem, as in ".ts", is not numeric and is left to the log classifiers.
    bool bNumeric = uDot > uNameStart;
    for (size_t i = uNameStart; i < uDot && bNumeric; ++i)
    {
        bNumeric = IsDigit(wszPath[i]) || wszPath[i] == L'_';
    }
    if (bNumeric)
    {
        return true;
    }
    return IsClassifiedLogFileName(std::wstring(wszPath + uNameStart));
}

bool IsClassifiedLogFileName(const std::wstring& wsName)
{
    int32_t iNumber = 0;
    return ParseLocationsLogFileName(wsName, iNumber) || ParseEventsLogFileName(wsName, iNumber) ||
           ParseDebugLogFileName(wsName, iNumber) || IsDiagnosticLogFileName(wsName) ||
           ParseTransfersListFileName(wsName, iNumber);
}

bool IsPlainMediaExtension(const std::wstring& wsExtension)
{
    if (wsExtension.empty())
    {
        return true;
    }
    if (wsExtension.size() < 2 || wsExtension.size() > 17 || wsExtension[0] != L'.')
    {
        return false;
    }
    for (size_t i = 1; i < wsExtension.size(); ++i)
    {
        if (!IsAsciiAlphanumeric(wsExtension[i]))
        {
            return false;
        }
    }
    return true;
}

bool IsRecordingFamilyFileName(const wchar_t* wszName)
{
    if (wszName == nullptr)
    {
        return false;
    }
    std::wstring wsName(wszName);
    for (const wchar_t wc : wsName)
    {
        if (IsSeparator(wc))
        {
            return false;
        }
    }
    static const std::wstring wsPartial = L".partial";
    if (wsName.size() > wsPartial.size() &&
        wsName.compare(wsName.size() - wsPartial.size(), wsPartial.size(), wsPartial) == 0)
    {
        wsName.resize(wsName.size() - wsPartial.size());
    }
    const size_t uDot = wsName.rfind(L'.');
    // The dot stands at index 10 at the earliest: nine prefix characters plus one more.
    // "10_20_30_1.ts" just passes, "10_20_30_.ts" does not.
    if (uDot == std::wstring::npos || uDot < 10 || !IsPlainMediaExtension(wsName.substr(uDot)) ||
        uDot + 1 == wsName.size())
    {
        return false;
    }
    for (size_t i = 0; i < 9; ++i)
    {
        const bool bUnderscore = wsName[i] == L'_';
        if ((i == 2 || i == 5 || i == 8) ? !bUnderscore : !IsDigit(wsName[i]))
        {
            return false;
        }
    }
    return true;
}

} // namespace tvx
