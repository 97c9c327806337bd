// The web and streaming surfaces of a connection as the context's readers run them: the first
// byte picks HTTP/RTSP, RTMP (handshake, chunks, AMF0 commands) or the tracker text protocol, and
// an HTTP upgrade switches to WebSocket frames. The input arrives as a sequence of chunks with a
// conversation pass after each, some of them handed out a few bytes per receive.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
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

    int iPasses = 0;
    while (Input.remaining_bytes() > 0 && ++iPasses < 64)
    {
        pConnection->m_iChunk = Input.ConsumeBool() ? Input.ConsumeIntegralInRange<int>(1, 64) : (1 << 20);
        pConnection->Feed(Input.ConsumeRandomLengthString(4096));
        if (!Host.Conversation())
        {
            break;
        }
    }
    return 0;
}
