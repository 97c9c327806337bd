#include "recording/FileNameClassifiers.h"

#include <climits>
#include <cwchar>

namespace tvx
{
namespace
{

bool StartsWith(const wchar_t* wszName, const wchar_t* wszPrefix)
{
    return std::wcsncmp(wszName, wszPrefix, std::wcslen(wszPrefix)) == 0;
}

bool EndsWith(const wchar_t* wszName, size_t uLength, const wchar_t* wszSuffix)
{
    const size_t uSuffix = std::wcslen(wszSuffix);
    return uLength >= uSuffix && std::wcscmp(wszName + uLength - uSuffix, wszSuffix) == 0;
}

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

void SetNumber(int32_t* piNumber, int32_t iValue)
{
    if (piNumber != nullptr)
    {
        *piNumber = iValue;
    }
}

// Tries each prefix; the one at iNumberedIndex carries the number after it.
bool ParseByPrefixes(const wchar_t* wszName, const wchar_t* const* Prefixes, size_t uCount,
                     size_t uNumberedIndex, int32_t* piNumber)
{
    if (wszName == nullptr)
    {
        return false;
    }
    for (size_t i = 0; i < uCount; ++i)
    {
        if (StartsWith(wszName, Prefixes[i]))
        {
            SetNumber(piNumber,
                      i == uNumberedIndex ? ReadLeadingNumber(wszName + std::wcslen(Prefixes[i])) : 0);
            return true;
        }
    }
    return false;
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

bool ParseLocationsLogFileName(const wchar_t* wszName, int32_t* piNumber)
{
    static const wchar_t* const Prefixes[] = {L"LocationsLog_", L"ServerLocations", L"DeviceLocations_"};
    return ParseByPrefixes(wszName, Prefixes, 3, 2, piNumber);
}

bool ParseEventsLogFileName(const wchar_t* wszName, int32_t* piNumber)
{
    static const wchar_t* const Prefixes[] = {L"EventsLog_", L"ServerEvents", L"DeviceEvents_"};
    return ParseByPrefixes(wszName, Prefixes, 3, 2, piNumber);
}

bool ParseDebugLogFileName(const wchar_t* wszName, int32_t* piNumber)
{
    static const wchar_t* const Prefixes[] = {L"DebugLog_", L"ServerLog", L"DeviceLog_", L"Exception_"};
    return ParseByPrefixes(wszName, Prefixes, 4, 2, piNumber);
}

bool ParseTransfersListFileName(const wchar_t* wszName, int32_t* piNumber)
{
    static const wchar_t* const Prefixes[] = {L"transfers_list_"};
    return ParseByPrefixes(wszName, Prefixes, 1, 0, piNumber);
}

bool IsDiagnosticLogFileName(const wchar_t* wszName)
{
    if (wszName == nullptr)
    {
        return false;
    }
    const size_t uLength = std::wcslen(wszName);
    if (uLength > 9 && StartsWith(wszName, L"DIAG") && EndsWith(wszName, uLength, L".log"))
    {
        return true;
    }
    if (uLength == 18 && EndsWith(wszName, uLength, L".bin"))
    {
        bool bDigits = true;
        for (size_t i = 0; i < 14 && bDigits; ++i)
        {
            bDigits = IsDigit(wszName[i]);
        }
        if (bDigits)
        {
            return true;
        }
    }
    return uLength >= 11 && StartsWith(wszName, L"dmlog_") && EndsWith(wszName, uLength, L".dml");
}

bool ParseImageFileName(const wchar_t* wszName, int32_t* piNumber)
{
    if (wszName == nullptr)
    {
        return false;
    }
    const size_t uLength = std::wcslen(wszName);
    if (StartsWith(wszName, L"StillImage_") && uLength > 20)
    {
        SetNumber(piNumber, ReadLeadingNumber(wszName + 20));
        return true;
    }
    for (const wchar_t* wszMark : {L"Motion_", L"Image_"})
    {
        if (const wchar_t* pFound = std::wcsstr(wszName, wszMark))
        {
            SetNumber(piNumber, ReadLeadingNumber(pFound + std::wcslen(wszMark)));
            return true;
        }
    }
    const wchar_t* pDot = std::wcsrchr(wszName, L'.');
    const size_t uStem = pDot != nullptr ? static_cast<size_t>(pDot - wszName) : uLength;
    if (uStem < 9)
    {
        return false;
    }
    for (size_t i = 0; i < uStem; ++i)
    {
        const bool bUnderscore = wszName[i] == L'_';
        if (!(bUnderscore || IsDigit(wszName[i])) || ((i == 2 || i == 5 || i == 8) && !bUnderscore))
        {
            return false;
        }
    }
    SetNumber(piNumber, ReadLeadingNumber(wszName + 9));
    return true;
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
    bool bNumeric = uDot > uNameStart;
    for (size_t i = uNameStart; i < uDot && bNumeric; ++i)
    {
        bNumeric = IsDigit(wszPath[i]) || wszPath[i] == L'_';
    }
    if (bNumeric)
    {
        return true;
    }
    const wchar_t* wszName = wszPath + uNameStart;
    return ParseLocationsLogFileName(wszName, nullptr) || ParseEventsLogFileName(wszName, nullptr) ||
           ParseDebugLogFileName(wszName, nullptr) || IsDiagnosticLogFileName(wszName) ||
           ParseTransfersListFileName(wszName, nullptr);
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
