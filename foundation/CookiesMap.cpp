/*
 * Walks the header text once by offsets and copies out just the names and values that go into the
 * map.
 */
#include "foundation/CookiesMap.h"

#include <cstring>
#include <string>

#include "foundation/StateScope.h"

namespace tvx
{

bool CCookiesMap::FromCookieHeader(const char* pText, size_t nLength)
{
    TVX_STATE_SCOPE("BSM::FCH");
    if (pText == nullptr)
    {
        return nLength == 0;
    }
    size_t i = 0;
    while (i < nLength)
    {
        while (i < nLength && pText[i] == ' ')
        {
            ++i;
        }
        const char* pPair = pText + i;
        const char* pSemicolon = static_cast<const char*>(memchr(pPair, ';', nLength - i));
        size_t iEnd = pSemicolon != nullptr ? static_cast<size_t>(pSemicolon - pText) : nLength;
        size_t nPair = iEnd - i;
        // The search stops at the end of this pair, so "a; b=c" does not give "a" an equals sign
        // from its neighbour; "a=b=c" splits at the first one into "a" and "b=c".
        const char* pEquals = static_cast<const char*>(memchr(pPair, '=', nPair));
        if (pEquals != nullptr && pEquals != pPair)
        {
            size_t nName = static_cast<size_t>(pEquals - pPair);
            Insert(std::string(pPair, nName), std::string(pEquals + 1, nPair - nName - 1));
        }
        i = iEnd + 1;
    }
    return true;
}

} // namespace tvx
