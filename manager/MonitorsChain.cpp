/*
 * Splits a chain at its commas and keeps the pieces that read as 1 to UINT32_MAX, duplicates
 * included: "12,,x,7" gives 12 and 7 and returns 2.
 */
#include "manager/MonitorsChain.h"

#include <cwchar>

namespace tvx
{

int32_t ParseMonitorsChain(const std::wstring& wsChain, std::vector<uint32_t>& Ids)
{
    Ids.clear();
    size_t uiStart = 0;
    // A trailing comma leaves one empty piece, which reads as 0 and is dropped.
    while (uiStart <= wsChain.size() && !wsChain.empty())
    {
        size_t uiEnd = wsChain.find(L',', uiStart);
        if (uiEnd == std::wstring::npos)
        {
            uiEnd = wsChain.size();
        }
        const std::wstring wsPiece = wsChain.substr(uiStart, uiEnd - uiStart);
        wchar_t* pEnd = nullptr;
        // Reading stops at the first character that is no digit, so "7a" gives 7; an overflowing
        // number saturates and fails the range test.
        const long long llValue = std::wcstoll(wsPiece.c_str(), &pEnd, 10);
        // Ids are 32-bit: a larger number names no monitor.
        if (llValue > 0 && llValue <= static_cast<long long>(UINT32_MAX))
        {
            Ids.push_back(static_cast<uint32_t>(llValue));
        }
        uiStart = uiEnd + 1;
    }
    return static_cast<int32_t>(Ids.size());
}

} // namespace tvx
