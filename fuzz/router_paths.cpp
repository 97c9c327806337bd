// The web server's route tables as a request's target meets them: the first byte chooses the GET or
// the POST table, the rest is the target, split at its first "?" and lowered as the routers do. The
// walk over the rows that hold for the path moves strictly forward and ends at the table's size, and
// every row it finds has a handler.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "foundation/TextUtilities.h"
#include "web/HttpRequestRouter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize == 0 || uSize > 0x10000)
    {
        return 0;
    }
    const bool bPost = (pData[0] & 1) != 0;
    const std::string Target(reinterpret_cast<const char*>(pData + 1), uSize - 1);
    const std::string Path = bPost ? Target : Target.substr(0, Target.find('?'));
    std::string Lower;
    tvx::AssignLowerCase(Path.data(), Path.size(), Lower);
    TVX_FUZZ_CHECK(Lower.size() == Path.size());
    const size_t uCount = tvx::CHttpRequestRouter::GetRouteCount(bPost);
    size_t uSteps = 0;
    for (size_t u = tvx::CHttpRequestRouter::FindRoute(bPost, Path, Lower, 0); u < uCount;)
    {
        TVX_FUZZ_CHECK(tvx::CHttpRequestRouter::GetRoute(bPost, u).m_pfnHandler != nullptr);
        const size_t uNext = tvx::CHttpRequestRouter::FindRoute(bPost, Path, Lower, u + 1);
        TVX_FUZZ_CHECK(uNext > u && uNext <= uCount);
        TVX_FUZZ_CHECK(++uSteps <= uCount);
        u = uNext;
    }
    return 0;
}
