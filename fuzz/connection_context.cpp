// A connection context on an accepted TCP connection: first-byte detection and the framed binary
// and XML readers, fed a sequence of chunks with a conversation pass after each, as the polling
// thread runs it. Every pool packet the context takes must be back when it is disconnected.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "FuzzChunks.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/protocol/ContextTestDoubles.h"

namespace
{

using CContextObject = tvx::AutoDeleteThreadObjectImpl<tvx::CMessagingConnectionContext>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    FuzzedDataProvider Input(pData, uSize);
    tvx::CStickyPtr<tvx::test::CStandInManagerObject> pManager(new tvx::test::CStandInManagerObject());
    tvx::CStickyPtr<tvx::test::CFakeConnectionObject> pConnection(new tvx::test::CFakeConnectionObject());
    tvx::CStickyPtr<CContextObject> pContext(new CContextObject());
    pContext->StartTcpClientProtocol(pManager.Get(), pConnection.Get(), true, nullptr, nullptr, 0, false,
                                     nullptr, nullptr, tvx::ecfUnknown, false);

    tvx::fuzz::FeedChunks(Input, *pConnection, [&](int) { return pContext->Conversation(); });
    pContext->Disconnect();
    TVX_FUZZ_CHECK(pManager->m_Pool.GetInUseCount() == 0);
    return 0;
}
