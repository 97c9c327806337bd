// The web and streaming surfaces of a connection as the context's readers run them: the first
// byte picks HTTP/RTSP, RTMP (handshake, chunks, AMF0 commands) or the tracker text protocol, and
// an HTTP upgrade switches to WebSocket frames. The input arrives as a sequence of chunks with a
// conversation pass after each, some of them handed out a few bytes per receive.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "FuzzChunks.h"
#include "foundation/StickyPtr.h"
#include "protocol/conversations/HttpConversation.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/WebTestDoubles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    FuzzedDataProvider Input(pData, uSize);
    tvx::CStickyPtr<tvx::test::CFakeConnectionObject> pConnection(new tvx::test::CFakeConnectionObject());
    tvx::test::CStandInWebHandlers Handlers;
    tvx::test::CTestWebHost Host(pConnection.Get(), &Handlers);

    tvx::fuzz::FeedChunks(Input, *pConnection, [&](int) { return Host.Conversation(); });
    return 0;
}
