// A viewer's conversation with a whole manager as the product assembles its web front end (the
// routers, the RTSP and RTMP guest servers, the web logins with one known user): the requests
// arrive on an accepted in-memory connection as a sequence of chunks with a conversation pass after
// each, so the RTSP requests (SETUP's track path and Transport value, PLAY, TEARDOWN), the RTMP
// commands with their AMF0 values and stream names, and the logins' forms, Authorization headers,
// session cookies and "up" parameters are read through the whole conversation. When the input's
// last byte asks, the conversation is bound after its first pass to a guest of two tracks, as a
// DESCRIBE that found the device leaves it, so that the requests that need a guest get past that
// check. Every pool packet the conversation takes must be back once it is disconnected.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "FuzzChunks.h"
#include "FuzzFolder.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "records/MediaRecorderConfiguration.h"
#include "tests/manager/FakeRecordersCollection.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "web/WebFrontEnd.h"
#include "web/WebLogins.h"

namespace
{

using CContextObject = tvx::AutoDeleteThreadObjectImpl<tvx::CMessagingConnectionContext>;

class CWebFactory : public tvx::test::CFakeRecordersFactory
{
public:
    tvx::IUserSessionCookiesMap* CreateUserSessionCookiesMap() override { return new tvx::CWebLogins(); }
    tvx::IWebFrontEndHandlers* CreateWebFrontEnd(tvx::CMessagingProtocolManagement* pManager) override
    {
        return new tvx::CWebFrontEnd(*pManager);
    }
};

// One manager for the process: made at the first input, never released (what it holds stays
// reachable, so it is no leak).
tvx::test::CTestManager& GetManager()
{
    static CWebFactory Factory;
    static tvx::test::CManagerHolder Manager = []
    {
        tvx::test::CManagerHolder Made = tvx::test::MakeTestManager(true);
        Made->SetSubsystemsFactory(&Factory);
        Made->SetPacketPoolSize(64);
        Made->Start();
        // One user who may watch device 7 ("user", "pass"), so that logins can pass as well as fail.
        tvx::CAccessRightsTable* pRights = Made->GetAccessRights();
        pRights->AddUser(L"user", L"pass", false);
        pRights->AddUserDeviceEntry(L"user", 7, tvx::edalAdministrative);
        const std::string& Folder = tvx::fuzz::GetFuzzFolder("guest_requests");
        Made->GetRecordersStorageSettings()->m_wsRootDirectory = std::wstring(Folder.begin(), Folder.end());
        return Made;
    }();
    return *Manager.Get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    tvx::test::CTestManager& Manager = GetManager();
    const int iFreePackets = Manager.GetFreeBinaryPackets();
    FuzzedDataProvider Input(pData, uSize);
    const bool bBindGuest = Input.ConsumeBool();

    tvx::CStickyPtr<tvx::test::CFakeConnectionObject> pConnection(new tvx::test::CFakeConnectionObject());
    tvx::CStickyPtr<CContextObject> pContext(new CContextObject());
    pContext->StartTcpClientProtocol(&Manager, pConnection.Get(), true, nullptr, nullptr, 0, false, nullptr,
                                     nullptr, tvx::ecfUnknown, false);
    // One guest for the process (its buffers are large), started over for each input.
    static tvx::CStickyPtr<tvx::CGuestMonitorChannel> Guest(
        new tvx::AutoDeleteThreadObjectImpl<tvx::CGuestMonitorChannel>());
    Guest->Reset();
    Guest->SetDeviceID(7);
    Guest->SetVideoChannelIndex(0);
    Guest->SetAudioChannelIndex(0);
    Guest->SetPlayState(1);
    Guest->SetPackaging(0);
    Guest->SetServingMode(0);
    Guest->SetVideoFrameRate(25);
    Guest->SetAudioSampleRate(16000);
    Guest->SetConnectionContext(pContext.Get());
    const int32_t iGuestID = bBindGuest ? Manager.GetGuestMonitorChannels()->AddChannel(Guest.Get()) : 0;

    tvx::fuzz::FeedChunks(Input, *pConnection,
                          [&](int iPass)
                          {
                              if (!pContext->Conversation())
                              {
                                  return false;
                              }
                              tvx::CHttpConversation* pHttp = pContext->GetHttpConversation();
                              if (iGuestID != 0 && iPass == 1 && pHttp != nullptr &&
                                  pHttp->GetRtspSessionNumber() == 0)
                              {
                                  pHttp->SetRtspSessionNumber(iGuestID);
                              }
                              return true;
                          });
    pContext->Disconnect();
    Manager.GetGuestMonitorChannels()->DeleteChannel(iGuestID);
    Guest->DetachConnectionContext(pContext.Get());
    pContext->ReleaseResources();
    // Delayed replies and other tasks the conversation left run now, so that none piles up.
    Manager.GetManualScheduler()->Advance(60000000);
    Manager.PollScheduler();
    TVX_FUZZ_CHECK(Manager.GetFreeBinaryPackets() == iFreePackets);
    return 0;
}
