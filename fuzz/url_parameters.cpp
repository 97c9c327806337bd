// Query texts and Cookie headers of web requests. A parsed query is built back into text, which
// must parse into the same map.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "foundation/CookiesMap.h"
#include "foundation/URLParametersMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    // A string keeps the pointer valid also for empty input.
    const std::string sInput(reinterpret_cast<const char*>(pData), uSize);
    const char* pText = sInput.data();

    tvx::CURLParametersMap Parameters;
    TVX_FUZZ_CHECK(Parameters.FromBuffer(pText, uSize));
    for (const auto& [sName, sValue] : Parameters.GetEntries())
    {
        TVX_FUZZ_CHECK(!sName.empty());
        std::string sFound;
        TVX_FUZZ_CHECK(Parameters.GetValue(sName, sFound) && sFound == sValue);
        Parameters.GetInt(sName, -1);
    }
    std::string sQuery;
    Parameters.BuildQueryText(sQuery);
    tvx::CURLParametersMap Again;
    TVX_FUZZ_CHECK(Again.FromBuffer(sQuery.data(), sQuery.size()));
    TVX_FUZZ_CHECK(Again.GetEntries() == Parameters.GetEntries());

    tvx::CCookiesMap Cookies;
    TVX_FUZZ_CHECK(Cookies.FromCookieHeader(pText, uSize));
    for (const auto& [sName, sValue] : Cookies.GetEntries())
    {
        TVX_FUZZ_CHECK(!sName.empty() && sName[0] != ' ');
        TVX_FUZZ_CHECK(sName.find(';') == std::string::npos && sValue.find(';') == std::string::npos);
        Cookies.GetInt(sName, 0);
    }
    return 0;
}
