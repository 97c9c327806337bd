// The social network service's reply to the start-broadcast request: the XML reader down to the
// broadcast URL, and the capped text a refused reply is logged with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "manager/SocialNetwork1Broadcast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    // Exactly the reply's bytes, so any read past them is caught.
    const std::vector<uint8_t> Body(pData, pData + uSize);
    std::wstring wsUrl;
    std::wstring wsRoot;
    const tvx::CSocialNetwork1Broadcast::EReply eReply =
        tvx::CSocialNetwork1Broadcast::ReadReply(Body.data(), Body.size(), wsUrl, wsRoot);
    if (eReply == tvx::CSocialNetwork1Broadcast::esnrBroadcastUrl)
    {
        TVX_FUZZ_CHECK(!wsUrl.empty() && wsRoot == L"response");
        TVX_FUZZ_CHECK(wsUrl.find_first_of(L" \t\r\n") == std::wstring::npos);
    }
    else
    {
        TVX_FUZZ_CHECK(wsUrl.empty());
    }
    const std::string Logged = tvx::CSocialNetwork1Broadcast::ReplyForLog(Body.data(), Body.size());
    TVX_FUZZ_CHECK(Logged.size() <= tvx::CSocialNetwork1Broadcast::REPLY_LOG_LIMIT + 3);
    return 0;
}
