// The push client's reading of the FCM connection server's XMPP stream, over a plain connection in
// place of its TLS session: the tag reader with its depth and size limits, the stanzas of each state
// (features, the SASL answer, the binding) and, once bound, FCM's JSON messages (acks, nacks,
// receipts, control messages, upstream data). The first byte picks the state the stream starts in;
// the rest arrives in chunks with a read after each, some handed out a few bytes per receive.
// Every report must come from a counted message: upstream data from an upstream message, an
// unreachable token from a nack.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "FuzzChunks.h"
#include "foundation/StickyPtr.h"
#include "push/FCMXMPPClient.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/ContextTestDoubles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    FuzzedDataProvider Input(pData, uSize);
    tvx::CStickyPtr<tvx::test::CFakeConnectionObject> pConnection(new tvx::test::CFakeConnectionObject());
    tvx::CStickyPtr<tvx::CRecordingLoggerObject> Logger(new tvx::CRecordingLoggerObject(tvx::ellDebug));
    tvx::CFCMXMPPClient Client;
    Client.SetApplication("app", 1234567, "fuzz-key");
    Client.SetLogger(Logger.Get());
    Client.AttachPlainSource(pConnection.Get(), Input.ConsumeBool() ? tvx::efcsReady : tvx::efcsStreamOpened);

    int iUpstream = 0;
    int iUnreachable = 0;
    tvx::fuzz::FeedChunks(Input, *pConnection,
                          [&](int)
                          {
                              tvx::CFCMXMPPClient::SReports Reports;
                              Client.ReadPlainSource(Reports);
                              for (const tvx::CFCMXMPPClient::SPendingReport& Report : Reports.m_Reports)
                              {
                                  if (Report.m_bUnreachable)
                                  {
                                      ++iUnreachable;
                                  }
                                  else
                                  {
                                      TVX_FUZZ_CHECK(!Report.m_Data.IsEmpty());
                                      ++iUpstream;
                                  }
                              }
                              return true;
                          });
    const tvx::SFCMClientCounters Counters = Client.GetCounters();
    TVX_FUZZ_CHECK(Counters.m_iUpstream == iUpstream);
    TVX_FUZZ_CHECK(iUnreachable <= Counters.m_iNacks);
    TVX_FUZZ_CHECK(Client.GetState() >= tvx::efcsNotConnected &&
                   Client.GetState() <= tvx::efcsReconnectFailed);
    Client.Disconnect();
    return 0;
}
