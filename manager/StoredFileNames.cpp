/*
 * Recognises stored files by name alone and extracts the number some names carry. The log parsers
 * share ParseLogName and differ only in their prefix lists; images and diagnostic logs have their
 * own patterns. A parser that returns false leaves iNumber as it was. The last three functions
 * judge directories and names rather than parse them.
 */
#include "manager/StoredFileNames.h"

#include <cwchar>

#include "foundation/TextUtilities.h"

namespace tvx
{

namespace
{

bool StartsWith(const std::wstring& wsText, const wchar_t* wszPrefix)
{
    // compare shortens the range to the text's length, so a name shorter than the prefix is simply
    // unequal.
    return wsText.compare(0, std::wcslen(wszPrefix), wszPrefix) == 0;
}

bool EndsWith(const std::wstring& wsText, const wchar_t* wszSuffix)
{
    const size_t uLength = std::wcslen(wszSuffix);
    // The size check must come first, because the subtraction would wrap around for a short name.
    return wsText.size() >= uLength && wsText.compare(wsText.size() - uLength, uLength, wszSuffix) == 0;
}

// The decimal number at uStart (blanks and a sign first); 0 without digits.
int32_t ReadNumber(const std::wstring& wsText, size_t uStart)
{
    return uStart < wsText.size() ? WideStringToInt(wsText.c_str() + uStart) : 0;
}

// The names of a log family: the prefixes that name it, the last of which carries the device id.
bool ParseLogName(const std::wstring& wsName, const wchar_t* const* pwszPrefixes, size_t uCount,
                  int32_t& iNumber)
{
    for (size_t u = 0; u < uCount; ++u)
    {
        if (StartsWith(wsName, pwszPrefixes[u]))
        {
            // Only the last prefix of a list is followed by a number that counts:
            // "DeviceEvents_12.log" gives 12, but "EventsLog_12.log" gives 0. A new prefix
            // therefore must not be appended at the end unless it carries the number.
            iNumber = u + 1 == uCount ? ReadNumber(wsName, std::wcslen(pwszPrefixes[u])) : 0;
            return true;
        }
    }
    return false;
}

bool IsDigitsAndUnderscores(const std::wstring& wsText, size_t uLength)
{
    for (size_t u = 0; u < uLength; ++u)
    {
        if (!((wsText[u] >= L'0' && wsText[u] <= L'9') || wsText[u] == L'_'))
        {
            return false;
        }
    }
    return true;
}

} // namespace

bool ParseLocationsLogFileName(const std::wstring& wsName, int32_t& iNumber)
{
    static const wchar_t* const Prefixes[] = {L"LocationsLog_", L"ServerLocations", L"DeviceLocations_"};
    return ParseLogName(wsName, Prefixes, 3, iNumber);
}

bool ParseEventsLogFileName(const std::wstring& wsName, int32_t& iNumber)
{
    static const wchar_t* const Prefixes[] = {L"EventsLog_", L"ServerEvents", L"DeviceEvents_"};
    return ParseLogName(wsName, Prefixes, 3, iNumber);
}

bool ParseDebugLogFileName(const std::wstring& wsName, int32_t& iNumber)
{
    static const wchar_t* const Prefixes[] = {L"DebugLog_", L"ServerLog", L"Exception_", L"DeviceLog_"};
    return ParseLogName(wsName, Prefixes, 4, iNumber);
}

bool ParseTransfersListFileName(const std::wstring& wsName, int32_t& iNumber)
{
    static const wchar_t* const Prefixes[] = {L"transfers_list_"};
    return ParseLogName(wsName, Prefixes, 1, iNumber);
}

bool ParseImageFileName(const std::wstring& wsName, int32_t& iNumber)
{
    // Must be tested before the marks below: "StillImage_" contains "Image_", which would match at
    // 5 and read the number from position 11 instead of 20.
    if (StartsWith(wsName, L"StillImage_"))
    {
        if (wsName.size() <= 20)
        {
            return false;
        }
        iNumber = ReadNumber(wsName, 20);
        return true;
    }
    // The mark may stand anywhere in the name, and "Motion_" wins when both occur.
    for (const wchar_t* wszMark : {L"Motion_", L"Image_"})
    {
        const size_t uAt = wsName.find(wszMark);
        if (uAt != std::wstring::npos)
        {
            iNumber = ReadNumber(wsName, uAt + std::wcslen(wszMark));
            return true;
        }
    }
    const size_t uDot = wsName.rfind(L'.');
    const size_t uStem = uDot == std::wstring::npos ? wsName.size() : uDot;
    // The length test comes first, so that positions 2, 5 and 8 exist. "12_30_45_7.jpg" has a stem
    // of 10 characters with underscores at those places, and its number, read from position 9, is
    // 7.
    if (uStem <= 8 || !IsDigitsAndUnderscores(wsName, uStem) || wsName[2] != L'_' || wsName[5] != L'_' ||
        wsName[8] != L'_')
    {
        return false;
    }
    iNumber = ReadNumber(wsName, 9);
    return true;
}

bool IsDiagnosticLogFileName(const std::wstring& wsName)
{
    // Prefix and suffix take 8 characters, so at least two more must stand between them.
    if (wsName.size() > 9 && StartsWith(wsName, L"DIAG") && EndsWith(wsName, L".log"))
    {
        return true;
    }
    // Fourteen digits plus the four characters of ".bin" make 18.
    if (wsName.size() == 18 && EndsWith(wsName, L".bin"))
    {
        bool bDigits = true;
        for (size_t u = 0; u < 14; ++u)
        {
            bDigits = bDigits && wsName[u] >= L'0' && wsName[u] <= L'9';
        }
        if (bDigits)
        {
            return true;
        }
    }
    // The fixed parts take 10 characters, so a length of 11 demands at least one between them.
    return wsName.size() >= 11 && StartsWith(wsName, L"dmlog_") && EndsWith(wsName, L".dml");
}

bool IsAcceptedRelativeDirectory(const std::wstring& wsDirectory)
{
    return IsSafeRelativePath(wsDirectory);
}

// True when each component is empty or a single dot, so "", "/" and "./" all name the root, while
// "a/." and ".." do not.
bool NamesStorageRoot(const std::wstring& wsDirectory)
{
    size_t uStart = 0;
    // The comparison includes the end position, so an empty text or a trailing separator yields
    // one last empty component; uStart then passes the size and the loop ends.
    while (uStart <= wsDirectory.size())
    {
        size_t uEnd = wsDirectory.find_first_of(L"\\/", uStart);
        if (uEnd == std::wstring::npos)
        {
            uEnd = wsDirectory.size();
        }
        const size_t uLength = uEnd - uStart;
        if (uLength > 1 || (uLength == 1 && wsDirectory[uStart] != L'.'))
        {
            return false;
        }
        uStart = uEnd + 1;
    }
    return true;
}

bool IsAcceptedFileName(const std::wstring& wsName)
{
    // Both dot names are refused here, whatever IsPlainFileName answers for them.
    return IsPlainFileName(wsName) && wsName != L"." && wsName != L"..";
}

} // namespace tvx
