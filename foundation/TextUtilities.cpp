#include "foundation/TextUtilities.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <locale.h>

#include "foundation/ByteOrder.h"

namespace tvx
{

namespace
{

template <typename TChar>
TChar ToLowerAscii(TChar c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<TChar>(c - 'A' + 'a') : c;
}

template <typename TChar>
TChar ToUpperAscii(TChar c)
{
    return c >= 'a' && c <= 'z' ? static_cast<TChar>(c - 'a' + 'A') : c;
}

template <typename TChar>
bool IsAsciiDigit(TChar c)
{
    return c >= '0' && c <= '9';
}

template <typename TChar>
bool IsAsciiAlphanumeric(TChar c)
{
    return IsAsciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

template <typename TChar>
bool IsBlank(TChar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsPathSeparator(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

// Decimal reading shared by the integer readers: blanks, one sign, digits; saturates at the
// limits of [iMinimum, iMaximum].
// pEnd bounds the text; null for a text that ends only at its zero.
template <typename TChar>
int64_t ReadDecimal(const TChar* pText, const TChar* pEnd, int64_t iMinimum, int64_t iMaximum)
{
    if (pText == nullptr)
    {
        return 0;
    }
    while (pText != pEnd && IsBlank(*pText))
    {
        ++pText;
    }
    bool bNegative = false;
    if (pText != pEnd && (*pText == '+' || *pText == '-'))
    {
        bNegative = *pText == '-';
        ++pText;
    }
    // Accumulate toward the sign's limit so that the most negative value is reachable.
    int64_t iValue = 0;
    while (pText != pEnd && IsAsciiDigit(*pText))
    {
        const int64_t iDigit = static_cast<int64_t>(*pText - '0');
        if (bNegative)
        {
            if (iValue < (iMinimum + iDigit) / 10)
            {
                return iMinimum;
            }
            iValue = iValue * 10 - iDigit;
        }
        else
        {
            if (iValue > (iMaximum - iDigit) / 10)
            {
                return iMaximum;
            }
            iValue = iValue * 10 + iDigit;
        }
        ++pText;
    }
    return iValue;
}

// The same bound; a number is ASCII, and the reading itself runs in the "C" locale so that the decimal
// point is always '.'.
template <typename TChar>
double ReadDouble(const TChar* pText, const TChar* pEnd)
{
    if (pText == nullptr)
    {
        return 0.0;
    }
    while (pText != pEnd && IsBlank(*pText))
    {
        ++pText;
    }
    constexpr size_t MAX_NUMBER_TEXT = 1024;
    char szNumber[MAX_NUMBER_TEXT + 1];
    size_t iLength = 0;
    for (const TChar* p = pText; p != pEnd && *p != 0 && static_cast<uint32_t>(*p) < 0x80 && !IsBlank(*p) &&
                                 iLength < MAX_NUMBER_TEXT;
         ++p)
    {
        szNumber[iLength++] = static_cast<char>(*p);
    }
    szNumber[iLength] = 0;
    static const locale_t CLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (CLocale == static_cast<locale_t>(nullptr))
    {
        return 0.0;
    }
    return strtod_l(szNumber, nullptr, CLocale);
}

int HexDigitValue(uint32_t c)
{
    if (c >= '0' && c <= '9')
    {
        return static_cast<int>(c - '0');
    }
    if (c >= 'a' && c <= 'f')
    {
        return static_cast<int>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F')
    {
        return static_cast<int>(c - 'A' + 10);
    }
    return -1;
}

struct SMimeEntry
{
    const char* m_szExtensions; // comma-separated, lower case
    const char* m_szMimeType;
};

constexpr SMimeEntry MIME_TABLE[] = {
    {"jpg,jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"png", "image/png"},
    {"h264", "video/H264"},
    {"flv", "video/x-flv"},
    {"mp4", "video/mp4"},
    {"aac", "audio/aac"},
    {"txt", "text/plain"},
    {"mfd", "text/xml"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"js", "application/javascript"},
    {"htm,html", "text/html"},
    {"css", "text/css"},
    {"swf", "application/x-shockwave-flash"},
    {"exe", "application/vnd.microsoft.portable-executable"},
};

const SMimeEntry* FindMimeEntry(const std::string& sLowerExtension)
{
    for (const SMimeEntry& Entry : MIME_TABLE)
    {
        const char* p = Entry.m_szExtensions;
        while (*p != '\0')
        {
            const char* pEnd = std::strchr(p, ',');
            const size_t iLength = pEnd != nullptr ? static_cast<size_t>(pEnd - p) : std::strlen(p);
            if (sLowerExtension.size() == iLength && sLowerExtension.compare(0, iLength, p, iLength) == 0)
            {
                return &Entry;
            }
            p += iLength;
            if (*p == ',')
            {
                ++p;
            }
        }
    }
    return nullptr;
}

size_t ParseDecimalBytes(const wchar_t* pText, size_t iCount, wchar_t wcSeparator, uint8_t* pBuffer,
                         size_t iSize)
{
    size_t iStored = 0;
    size_t i = 0;
    while (iStored < iSize && i < iCount && pText[i] != 0 && IsAsciiDigit(pText[i]))
    {
        uint32_t uiValue = 0;
        while (i < iCount && IsAsciiDigit(pText[i]))
        {
            uiValue = uiValue * 10 + static_cast<uint32_t>(pText[i] - L'0');
            if (uiValue > 255)
            {
                return iStored;
            }
            ++i;
        }
        pBuffer[iStored++] = static_cast<uint8_t>(uiValue);
        if (i < iCount && pText[i] == wcSeparator)
        {
            ++i;
        }
        else
        {
            break;
        }
    }
    return iStored;
}

} // namespace

// ---- Case and characters ----

size_t MakeUpperAscii(char* szText)
{
    size_t i = 0;
    for (; szText[i] != '\0'; ++i)
    {
        szText[i] = ToUpperAscii(szText[i]);
    }
    return i;
}

size_t ToLowerCase(std::string& sText)
{
    for (char& c : sText)
    {
        c = ToLowerAscii(c);
    }
    return sText.size();
}

size_t ToLowerCaseW(std::wstring& wsText)
{
    for (wchar_t& c : wsText)
    {
        c = ToLowerAscii(c);
    }
    return wsText.size();
}

void AssignLowerCase(const char* pBytes, size_t iCount, std::string& sResult)
{
    sResult.assign(pBytes, iCount);
    ToLowerCase(sResult);
}

void ReplaceNonAlphanumericW(std::wstring& wsText)
{
    for (wchar_t& c : wsText)
    {
        if (static_cast<uint32_t>(c) <= 128 && !IsAsciiAlphanumeric(c))
        {
            c = L'_';
        }
    }
}

// ---- Searching and comparing ----

ptrdiff_t FindBytes(const void* pData, ptrdiff_t iLength, const void* pPattern, ptrdiff_t iPatternLength)
{
    if (iLength < 0 || iPatternLength < 0)
    {
        return -1;
    }
    if (iPatternLength == 0)
    {
        return 0;
    }
    if (iPatternLength > iLength)
    {
        return -1;
    }
    const void* pFound =
        memmem(pData, static_cast<size_t>(iLength), pPattern, static_cast<size_t>(iPatternLength));
    return pFound != nullptr ? static_cast<const uint8_t*>(pFound) - static_cast<const uint8_t*>(pData) : -1;
}

const wchar_t* FindFirstOfSetW(const wchar_t* wszText, const wchar_t* wszSet, bool bNotInSet)
{
    for (const wchar_t* p = wszText; *p != L'\0'; ++p)
    {
        const bool bInSet = std::wcschr(wszSet, *p) != nullptr;
        if (bInSet != bNotInSet)
        {
            return p;
        }
    }
    return nullptr;
}

const wchar_t* FindFirstNotOfW(const wchar_t* pText, size_t iCount, const wchar_t* pSet, size_t iSetCount)
{
    for (size_t i = 0; i < iCount; ++i)
    {
        if (std::find(pSet, pSet + iSetCount, pText[i]) == pSet + iSetCount)
        {
            return pText + i;
        }
    }
    return nullptr;
}

size_t FindCharPositions(const char* pText, size_t iLength, char cCharacter, size_t iLimit,
                         size_t* pPositions)
{
    size_t iFound = 0;
    for (size_t i = 0; i < iLength && iFound < iLimit; ++i)
    {
        if (pText[i] == cCharacter)
        {
            pPositions[iFound++] = i;
        }
    }
    return iFound;
}

size_t FindCharPositionsW(const wchar_t* pText, size_t iLength, wchar_t wcCharacter, size_t iLimit,
                          size_t* pPositions)
{
    size_t iFound = 0;
    for (size_t i = 0; i < iLength && iFound < iLimit; ++i)
    {
        if (pText[i] == wcCharacter)
        {
            pPositions[iFound++] = i;
        }
    }
    return iFound;
}

int FindPrefixInList(const wchar_t* wszText, const wchar_t* const* pList)
{
    for (int i = 0; pList[i] != nullptr; ++i)
    {
        if (std::wcsncmp(wszText, pList[i], std::wcslen(pList[i])) == 0)
        {
            return i;
        }
    }
    return -1;
}

namespace
{

int CompareNoCase(const wchar_t* wszA, const wchar_t* wszB, bool bPaths)
{
    for (size_t i = 0;; ++i)
    {
        uint32_t a = static_cast<uint32_t>(ToLowerAscii(wszA[i]));
        uint32_t b = static_cast<uint32_t>(ToLowerAscii(wszB[i]));
        if (bPaths)
        {
            a = a == '\\' ? '/' : a;
            b = b == '\\' ? '/' : b;
        }
        if (a != b)
        {
            const int iPosition = i < static_cast<size_t>(INT32_MAX) ? static_cast<int>(i + 1) : INT32_MAX;
            return a > b ? iPosition : -iPosition;
        }
        if (a == 0)
        {
            return 0;
        }
    }
}

} // namespace

int CompareTextNoCaseW(const wchar_t* wszA, const wchar_t* wszB)
{
    return CompareNoCase(wszA, wszB, false);
}

int ComparePathsNoCase(const wchar_t* wszA, const wchar_t* wszB)
{
    return CompareNoCase(wszA, wszB, true);
}

// ---- Paths and words ----

void RemoveTrailingPathSeparator(std::wstring& wsPath)
{
    if (!wsPath.empty() && IsPathSeparator(wsPath.back()))
    {
        wsPath.pop_back();
    }
}

void EnsureTrailingPathSeparator(std::wstring& wsPath)
{
    if (!wsPath.empty() && !IsPathSeparator(wsPath.back()))
    {
        wsPath.push_back(PATH_SEPARATOR);
    }
}

void SplitLastPathComponent(std::wstring& wsPath, std::wstring& wsName)
{
    const size_t iSeparator = wsPath.find_last_of(L"/\\");
    if (iSeparator == std::wstring::npos)
    {
        wsName = wsPath;
        wsPath.clear();
        return;
    }
    wsName = wsPath.substr(iSeparator + 1);
    wsPath.resize(iSeparator + 1);
}

void GetFileExtensionW(const std::wstring& wsPath, std::wstring& wsExtension)
{
    const size_t iLast = wsPath.find_last_of(L"/\\.");
    if (iLast != std::wstring::npos && wsPath[iLast] == L'.')
    {
        wsExtension = wsPath.substr(iLast);
    }
    else
    {
        wsExtension.clear();
    }
}

bool IsPlainFileName(const std::wstring& wsName)
{
    return !wsName.empty() && wsName.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

bool IsSafeRelativePath(const std::wstring& wsPath)
{
    if (wsPath.empty())
    {
        // Names the folder itself, which it cannot leave.
        return true;
    }
    if (wsPath.find(L'\0') != std::wstring::npos)
    {
        return false;
    }
    size_t iStart = 0;
    while (true)
    {
        size_t iEnd = iStart;
        while (iEnd < wsPath.size() && !IsPathSeparator(wsPath[iEnd]))
        {
            ++iEnd;
        }
        const size_t iLength = iEnd - iStart;
        if (iLength == 0)
        {
            // Only the component after a trailing separator may be empty.
            if (iEnd == wsPath.size() && iStart > 0)
            {
                return true;
            }
            return false;
        }
        if (iLength == 2 && wsPath[iStart] == L'.' && wsPath[iStart + 1] == L'.')
        {
            return false;
        }
        if (iEnd == wsPath.size())
        {
            return true;
        }
        iStart = iEnd + 1;
    }
}

void TrimSpaces(std::string& sText)
{
    size_t iEnd = sText.size();
    while (iEnd > 0 && static_cast<unsigned char>(sText[iEnd - 1]) <= 0x20)
    {
        --iEnd;
    }
    size_t iStart = 0;
    while (iStart < iEnd && static_cast<unsigned char>(sText[iStart]) <= 0x20)
    {
        ++iStart;
    }
    sText = sText.substr(iStart, iEnd - iStart);
}

void SplitWords(const std::wstring& wsText, std::vector<std::wstring>& Words)
{
    Words.clear();
    size_t i = 0;
    while (i < wsText.size())
    {
        if (!IsAsciiAlphanumeric(wsText[i]))
        {
            ++i;
            continue;
        }
        const size_t iStart = i;
        while (i < wsText.size() && IsAsciiAlphanumeric(wsText[i]))
        {
            ++i;
        }
        Words.push_back(wsText.substr(iStart, i - iStart));
    }
}

// ---- Numbers and text forms ----

int WideStringToInt(const wchar_t* wszText)
{
    return static_cast<int>(ReadDecimal(wszText, static_cast<const wchar_t*>(nullptr),
                                        std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int64_t StringToInt64(const char* szText)
{
    return ReadDecimal(szText, static_cast<const char*>(nullptr), std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max());
}

int64_t StringToInt64W(const wchar_t* wszText)
{
    return ReadDecimal(wszText, static_cast<const wchar_t*>(nullptr), std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max());
}

double StringToDoubleW(const wchar_t* wszText)
{
    return ReadDouble(wszText, static_cast<const wchar_t*>(nullptr));
}

int32_t StringViewToInt(std::string_view Text)
{
    return static_cast<int32_t>(ReadDecimal(Text.data(), Text.data() + Text.size(),
                                            std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::max()));
}

int64_t StringViewToInt64(std::string_view Text)
{
    return ReadDecimal(Text.data(), Text.data() + Text.size(), std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max());
}

double StringViewToDouble(std::string_view Text)
{
    return ReadDouble(Text.data(), Text.data() + Text.size());
}

bool StringToBool(const std::wstring& wsText)
{
    if (wsText.empty())
    {
        return false;
    }
    const wchar_t c = wsText[0];
    return c == L'T' || c == L't' || c == L'Y' || c == L'y';
}

bool IsAllDigits(const char* pText, size_t iCount)
{
    return std::all_of(pText, pText + iCount, [](char c) { return IsAsciiDigit(c); });
}

bool IsAllDigitsW(const wchar_t* pText, size_t iCount)
{
    return std::all_of(pText, pText + iCount, [](wchar_t c) { return IsAsciiDigit(c); });
}

size_t ParseDecimalBytesW(const wchar_t* pText, size_t iCount, wchar_t wcSeparator, uint8_t* pBuffer,
                          size_t iSize)
{
    return ParseDecimalBytes(pText, iCount, wcSeparator, pBuffer, iSize);
}

uint32_t ParseIPv4AddressW(const wchar_t* pText, size_t iCount, wchar_t wcSeparator)
{
    // Room for a fifth number, so that five numbers are seen and refused rather than cut to four.
    uint8_t Bytes[5] = {};
    if (ParseDecimalBytes(pText, iCount, wcSeparator, Bytes, sizeof(Bytes)) != 4)
    {
        return 0xFFFFFFFF;
    }
    return ReadUInt32BE(Bytes);
}

std::string IntToString(int iValue)
{
    return FormatText("%d", iValue);
}
std::string Int64ToString(int64_t iValue)
{
    return FormatText("%lld", static_cast<long long>(iValue));
}
std::wstring IntToStringW(int iValue)
{
    return FormatTextW(L"%d", iValue);
}
std::wstring Int64ToStringW(int64_t iValue)
{
    return FormatTextW(L"%lld", static_cast<long long>(iValue));
}
std::wstring Int64ToHexStringW(int64_t iValue)
{
    return FormatTextW(L"0x%016llX", static_cast<long long>(iValue));
}
std::wstring DoubleToStringW(double dValue)
{
    return FormatTextW(L"%g", dValue);
}
const wchar_t* BoolToStringW(bool bValue)
{
    return bValue ? L"True" : L"False";
}

size_t FormatByteSize(uint64_t uiCount, std::string& sResult)
{
    if (uiCount < 1024)
    {
        sResult = FormatText("%d bytes", static_cast<int>(uiCount));
    }
    else if (uiCount < 1048576)
    {
        sResult = FormatText("%3.1f KB", static_cast<double>(uiCount) / 1024.0);
    }
    else if (uiCount < 1073741824)
    {
        sResult = FormatText("%3.2f MB", static_cast<double>(uiCount) / 1048576.0);
    }
    else
    {
        sResult = FormatText("%.3f GB", static_cast<double>(uiCount) / 1073741824.0);
    }
    return sResult.size();
}

bool IsPowerOfTwo(uint64_t uiValue)
{
    return uiValue != 0 && (uiValue & (uiValue - 1)) == 0;
}

// ---- Hexadecimal ----

void BytesToHex(const void* pData, size_t iCount, int iUpperCase, char* pBuffer)
{
    const char* pDigits = iUpperCase == 1 ? "0123456789ABCDEF" : "0123456789abcdef";
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    for (size_t i = 0; i < iCount; ++i)
    {
        pBuffer[2 * i] = pDigits[p[i] >> 4];
        pBuffer[2 * i + 1] = pDigits[p[i] & 0x0F];
    }
}

void BytesToHexString(const void* pData, size_t iCount, int iUpperCase, std::string& sResult)
{
    sResult.assign(2 * iCount, '\0');
    BytesToHex(pData, iCount, iUpperCase, sResult.data());
}

int HexPairToByte(char cHigh, char cLow)
{
    const int iHigh = HexDigitValue(static_cast<unsigned char>(cHigh));
    const int iLow = HexDigitValue(static_cast<unsigned char>(cLow));
    if (iHigh < 0 || iLow < 0)
    {
        return -1;
    }
    return (iHigh << 4) | iLow;
}

size_t HexToBytes(const char* pText, size_t iLength, uint8_t* pBuffer)
{
    const size_t iBytes = iLength / 2;
    for (size_t i = 0; i < iBytes; ++i)
    {
        const int iValue = HexPairToByte(pText[2 * i], pText[2 * i + 1]);
        pBuffer[i] = iValue < 0 ? 0xFF : static_cast<uint8_t>(iValue);
    }
    return iBytes;
}

int64_t HexToIntW(const wchar_t* pText, size_t iCount)
{
    int64_t iValue = 0;
    for (size_t i = 0; i < iCount && pText[i] != L'\0'; ++i)
    {
        const int iDigit = HexDigitValue(static_cast<uint32_t>(pText[i]));
        if (iDigit < 0 || iValue > (std::numeric_limits<int64_t>::max() >> 4))
        {
            return -1;
        }
        iValue = (iValue << 4) | iDigit;
    }
    return iValue;
}

// ---- URL texts ----

size_t UrlDecode(std::string& sText)
{
    size_t iOut = 0;
    const size_t iLength = sText.size();
    for (size_t i = 0; i < iLength; ++i)
    {
        const char c = sText[i];
        if (c == '%' && i + 2 < iLength)
        {
            const int iValue = HexPairToByte(sText[i + 1], sText[i + 2]);
            if (iValue >= 0)
            {
                sText[iOut++] = static_cast<char>(iValue);
                i += 2;
                continue;
            }
        }
        sText[iOut++] = c == '+' ? ' ' : c;
    }
    sText.resize(iOut);
    return iOut;
}

size_t UrlEncode(std::string& sText)
{
    std::string sResult;
    sResult.reserve(sText.size());
    for (const char c : sText)
    {
        if ((c >= '-' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z'))
        {
            sResult.push_back(c);
        }
        else
        {
            static const char HEX_DIGITS[] = "0123456789ABCDEF";
            const unsigned char uc = static_cast<unsigned char>(c);
            sResult.push_back('%');
            sResult.push_back(HEX_DIGITS[uc >> 4]);
            sResult.push_back(HEX_DIGITS[uc & 0x0F]);
        }
    }
    sText.swap(sResult);
    return sText.size();
}

// ---- MIME types ----

bool GetMimeTypeFromExtension(const char* pExtension, size_t iLength, std::string& sMimeType)
{
    std::string sLower;
    AssignLowerCase(pExtension, iLength, sLower);
    const SMimeEntry* pEntry = FindMimeEntry(sLower);
    if (pEntry != nullptr)
    {
        sMimeType = pEntry->m_szMimeType;
        return true;
    }
    // The result goes into response headers: an extension that is no plain token must not carry
    // its bytes there.
    const bool bToken = !sLower.empty() && std::all_of(sLower.begin(), sLower.end(),
                                                       [](char c) {
                                                           return IsAsciiAlphanumeric(c) || c == '-' ||
                                                                  c == '+' || c == '.' || c == '_';
                                                       });
    sMimeType = bToken ? "application/" + sLower : "application/octet-stream";
    return false;
}

bool IsImageExtension(const char* pExtension, size_t iLength)
{
    std::string sLower;
    AssignLowerCase(pExtension, iLength, sLower);
    const SMimeEntry* pEntry = FindMimeEntry(sLower);
    return pEntry != nullptr && std::strncmp(pEntry->m_szMimeType, "image/", 6) == 0;
}

bool IsImageFile(const std::wstring& wsPath)
{
    std::wstring wsExtension;
    GetFileExtensionW(wsPath, wsExtension);
    if (wsExtension.size() < 2)
    {
        return false;
    }
    const std::string sExtension = WideToUtf8(wsExtension.substr(1));
    return IsImageExtension(sExtension.data(), sExtension.size());
}

// ---- WAVE header ----

bool BuildWaveHeader(uint8_t* pHeader, int iChannels, int iBytesPerSample, int iSampleRate,
                     uint32_t uiDataSize)
{
    if (iChannels < 1 || iChannels > 0xFFFF || iBytesPerSample < 1 || iBytesPerSample > 0x1FFF ||
        iSampleRate < 1)
    {
        return false;
    }
    const uint64_t uiBlockAlign = static_cast<uint64_t>(iChannels) * static_cast<uint64_t>(iBytesPerSample);
    const uint64_t uiByteRate = uiBlockAlign * static_cast<uint64_t>(iSampleRate);
    if (uiBlockAlign > 0xFFFF || uiByteRate > 0xFFFFFFFFULL || uiDataSize > 0xFFFFFFFFU - 36)
    {
        return false;
    }
    std::memcpy(pHeader, "RIFF", 4);
    WriteUInt32LE(pHeader + 4, uiDataSize + 36);
    std::memcpy(pHeader + 8, "WAVEfmt ", 8);
    WriteUInt32LE(pHeader + 16, 16);
    WriteUInt16LE(pHeader + 20, 1);
    WriteUInt16LE(pHeader + 22, static_cast<uint16_t>(iChannels));
    WriteUInt32LE(pHeader + 24, static_cast<uint32_t>(iSampleRate));
    WriteUInt32LE(pHeader + 28, static_cast<uint32_t>(uiByteRate));
    WriteUInt16LE(pHeader + 32, static_cast<uint16_t>(uiBlockAlign));
    WriteUInt16LE(pHeader + 34, static_cast<uint16_t>(8 * iBytesPerSample));
    std::memcpy(pHeader + 36, "data", 4);
    WriteUInt32LE(pHeader + 40, uiDataSize);
    return true;
}

// ---- Word similarity ----

double ComputeWordsSimilarity(const std::wstring& wsA, const std::wstring& wsB)
{
    std::vector<std::wstring> WordsA;
    std::vector<std::wstring> WordsB;
    SplitWords(wsA, WordsA);
    SplitWords(wsB, WordsB);
    if (WordsA.empty() || WordsB.empty())
    {
        return 0.0;
    }
    struct SCandidate
    {
        size_t m_iA;
        size_t m_iB;
        double m_dScore;
    };
    std::vector<SCandidate> Candidates;
    for (size_t i = 0; i < WordsA.size(); ++i)
    {
        for (size_t j = 0; j < WordsB.size(); ++j)
        {
            const std::wstring& a = WordsA[i];
            const std::wstring& b = WordsB[j];
            const size_t iShorter = std::min(a.size(), b.size());
            const size_t iLonger = std::max(a.size(), b.size());
            size_t k = 0;
            while (k < iShorter && ToLowerAscii(a[k]) == ToLowerAscii(b[k]))
            {
                ++k;
            }
            if (k > 0)
            {
                Candidates.push_back({i, j, static_cast<double>(k) / static_cast<double>(iLonger)});
            }
        }
    }
    std::sort(Candidates.begin(), Candidates.end(),
              [](const SCandidate& x, const SCandidate& y) { return x.m_dScore < y.m_dScore; });
    std::vector<bool> TakenA(WordsA.size(), false);
    std::vector<bool> TakenB(WordsB.size(), false);
    size_t iTaken = 0;
    double dSum = 0.0;
    for (auto it = Candidates.rbegin(); it != Candidates.rend(); ++it)
    {
        if (!TakenA[it->m_iA] && !TakenB[it->m_iB])
        {
            TakenA[it->m_iA] = true;
            TakenB[it->m_iB] = true;
            ++iTaken;
            dSum += it->m_dScore;
        }
    }
    return static_cast<double>(iTaken) * dSum / static_cast<double>(std::max(WordsA.size(), WordsB.size()));
}

} // namespace tvx
