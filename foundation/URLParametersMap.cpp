/*
 * Parses and builds query text over a sorted string map and reads integers from its values.
 * FromBuffer cuts the raw bytes before it decodes the pieces, so an escaped "&" or "=" stays part
 * of its name or value; BuildQueryText encodes each text before it adds the separators for the
 * same reason. FromBuffer adds pairs through Insert, so entries already in the map win over parsed
 * ones, whereas SetValue replaces them.
 */
#include "foundation/URLParametersMap.h"

#include <climits>
#include <cstring>

#include "foundation/StateScope.h"
#include "foundation/TextUtilities.h"

namespace tvx
{

namespace
{

// Stops at the first character that is no digit: "-12px" gives -12, "abc" and an empty text give
// 0.
int ReadDecimal(const std::string& sText)
{
    size_t i = 0;
    bool bNegative = false;
    if (i < sText.size() && (sText[i] == '-' || sText[i] == '+'))
    {
        bNegative = sText[i] == '-';
        ++i;
    }
    // Saturating, so no value from outside can overflow.
    const long long llLimit = bNegative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long llValue = 0;
    for (; i < sText.size() && sText[i] >= '0' && sText[i] <= '9'; ++i)
    {
        llValue = llValue * 10 + (sText[i] - '0');
        // Clamping after each digit keeps llValue at 2147483648 or less, so the next
        // multiplication by ten fits in long long.
        if (llValue > llLimit)
        {
            llValue = llLimit;
        }
    }
    return static_cast<int>(bNegative ? -llValue : llValue);
}

int ReadHexadecimal(const std::string& sText, size_t iStart)
{
    unsigned long long ullValue = 0;
    for (size_t i = iStart; i < sText.size(); ++i)
    {
        char ch = sText[i];
        unsigned int uiDigit;
        if (ch >= '0' && ch <= '9')
        {
            uiDigit = static_cast<unsigned int>(ch - '0');
        }
        else if (ch >= 'a' && ch <= 'f')
        {
            uiDigit = static_cast<unsigned int>(ch - 'a' + 10);
        }
        else if (ch >= 'A' && ch <= 'F')
        {
            uiDigit = static_cast<unsigned int>(ch - 'A' + 10);
        }
        else
        {
            break;
        }
        ullValue = (ullValue << 4) | uiDigit;
        // Once clamped, a further digit shifts the value above UINT_MAX again, so it stays at all
        // bits set.
        if (ullValue > UINT_MAX)
        {
            ullValue = UINT_MAX;
        }
    }
    // Hex values are bit patterns (colours, masks): #FFFFFFFF is -1.
    return static_cast<int>(static_cast<unsigned int>(ullValue));
}

} // namespace

bool CNameValueMap::GetValue(const std::string& sName, std::string& sValue) const
{
    auto it = m_Entries.find(sName);
    if (it == m_Entries.end())
    {
        return false;
    }
    sValue = it->second;
    return true;
}

int CNameValueMap::GetInt(const std::string& sName, int iDefault) const
{
    auto it = m_Entries.find(sName);
    if (it == m_Entries.end())
    {
        return iDefault;
    }
    const std::string& sValue = it->second;
    if (!sValue.empty() && sValue[0] == '#')
    {
        return ReadHexadecimal(sValue, 1);
    }
    return ReadDecimal(sValue);
}

void CNameValueMap::SetValue(const std::string& sName, const std::string& sValue)
{
    m_Entries[sName] = sValue;
}

bool CNameValueMap::Insert(const std::string& sName, const std::string& sValue)
{
    return m_Entries.emplace(sName, sValue).second;
}

bool CURLParametersMap::FromBuffer(const char* pText, size_t nLength)
{
    TVX_STATE_SCOPE("URLPM::FB");
    if (pText == nullptr)
    {
        return nLength == 0;
    }
    size_t iPiece = 0;
    // The bound is inclusive: after a final "&" one empty piece is looked at and skipped, and iEnd
    // + 1 then ends the loop.
    while (iPiece <= nLength)
    {
        const char* pAmpersand = static_cast<const char*>(memchr(pText + iPiece, '&', nLength - iPiece));
        size_t iEnd = pAmpersand != nullptr ? static_cast<size_t>(pAmpersand - pText) : nLength;
        const char* pPiece = pText + iPiece;
        size_t nPiece = iEnd - iPiece;
        const char* pEquals = static_cast<const char*>(memchr(pPiece, '=', nPiece));
        // "=5" is skipped, "a=" is kept with an empty value, and "a=b=c" gives "a" the value
        // "b=c".
        if (pEquals != nullptr && pEquals != pPiece)
        {
            std::string sName(pPiece, static_cast<size_t>(pEquals - pPiece));
            std::string sValue(pEquals + 1, static_cast<size_t>(pPiece + nPiece - pEquals - 1));
            UrlDecode(sName);
            UrlDecode(sValue);
            // Inserting after decoding makes "a" and "%61" the same name, of which the first
            // stays.
            Insert(sName, sValue);
        }
        iPiece = iEnd + 1;
    }
    return true;
}

void CURLParametersMap::BuildQueryText(std::string& sQuery) const
{
    // Tracks only the pairs of this call: when sQuery already holds pairs, the caller must add the
    // "&" between them and the first new one.
    bool bFirst = true;
    for (const auto& Entry : m_Entries)
    {
        std::string sName = Entry.first;
        std::string sValue = Entry.second;
        UrlEncode(sName);
        UrlEncode(sValue);
        if (!bFirst)
        {
            sQuery += '&';
        }
        bFirst = false;
        sQuery += sName;
        sQuery += '=';
        sQuery += sValue;
    }
}

} // namespace tvx
