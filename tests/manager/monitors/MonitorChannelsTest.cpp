// Remote monitors on a started manager: their login against the users table, the monitor channel
// and its registry, and what the distribution sends through monitor channels (messages along their
// routes, device messages, device packets and media), over conversations whose datagrams the test
// keeps. Every pool packet ends back in the pool (the fixture's tear-down checks it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "manager/devices/CaptureDeviceCommandSender.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/monitors/MonitorFanOutLanes.h"
#include "manager/monitors/MonitorMessageRound.h"
#include "manager/streams/MediaStreamsMap.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorIdentification.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/manager/DispatchTestSupport.h"
#include "tests/protocol/MessageTexts.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// Keeps the commands a monitor channel sends, in order.
class CCommandsKeeper : public ICaptureDeviceCommandSender
{
public:
    bool SendCaptureDeviceCommand(SCaptureDeviceCommand& Command, bool bUrgent) override
    {
        m_Sent.push_back(std::to_string(Command.m_ectType) + " " + std::to_string(Command.m_iDeviceID) + " " +
                         (Command.m_bEnable ? "on" : "off") + (bUrgent ? " urgent" : ""));
        return true;
    }
    std::vector<std::string> m_Sent;
};

// Keeps the message texts a conversation hands to its outside transport.
class CKeptTexts : public IExternalMessagingTransport
{
public:
    bool SendExternalMessage(const uint8_t* pbyData, int32_t iLength) override
    {
        m_Texts.push_back(UncompressText(std::string(reinterpret_cast<const char*>(pbyData), iLength)));
        return true;
    }
    std::vector<std::string> m_Texts;
};

// A datagram sender that also gives its socket and target, so that the media fan-out sends to it in
// its batches, past Send: those datagrams arrive on a loopback socket of the sender's own.
class CRoutedSender : public CKeepingSender
{
public:
    CRoutedSender()
    {
        m_Target.sin_family = AF_INET;
        m_Target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t uiLength = sizeof(m_Target);
        if (m_iSocket < 0 || m_iReceiver < 0 ||
            bind(m_iReceiver, reinterpret_cast<const sockaddr*>(&m_Target), sizeof(m_Target)) != 0 ||
            getsockname(m_iReceiver, reinterpret_cast<sockaddr*>(&m_Target), &uiLength) != 0)
            ADD_FAILURE() << "no loopback sockets";
    }
    ~CRoutedSender() override
    {
        close(m_iSocket);
        close(m_iReceiver);
    }
    bool GetSocketRoute(SocketHandle* pSocket, sockaddr_in* pTarget) override
    {
        *pSocket = m_iSocket;
        *pTarget = m_Target;
        return true;
    }
    // The datagrams that arrived through the socket since asked.
    int TakeArrived()
    {
        int iArrived = 0;
        char aBuffer[2048];
        while (recv(m_iReceiver, aBuffer, sizeof(aBuffer), MSG_DONTWAIT) >= 0)
            ++iArrived;
        return iArrived;
    }

private:
    const int m_iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int m_iReceiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in m_Target{};
};
using CRoutedSenderObject = AutoDeleteThreadObjectImpl<CRoutedSender>;

CMonitorIdentification Login(const wchar_t* wszUser, const wchar_t* wszPassword)
{
    CMonitorIdentification Identification;
    Identification.m_wsUserName = wszUser;
    Identification.m_wsPassword = wszPassword;
    return Identification;
}

// The stream device's status as the device messages carry it.
constexpr const char* CAM_STATUS_MESSAGE =
    "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:CaptureDeviceStatus "
    "tvx:DeviceID=\"1\"><tvx:Name>Cam</tvx:Name></tvx:CaptureDeviceStatus></tvx:Message>";

class MonitorChannelsTest : public DispatchFixture
{
protected:
    struct SMonitor
    {
        CStickyPtr<CKeepingSenderObject> m_Sender;
        CStickyPtr<CMessagingConnectionContext> m_Context;
        std::unique_ptr<CKeptTexts> m_Kept;
    };

    void SetUp() override
    {
        DispatchFixture::SetUp();
        CAccessRightsTable* pTable = m_Manager->GetAccessRights();
        pTable->AddUser(L"ann", L"annpw", false);
        pTable->AddUser(L"bob", L"bobpw", false);
        pTable->AddUser(L"cid", L"cidpw", false);
        pTable->AddUserDeviceEntry(L"ann", STREAM_DEVICE, 6);
        pTable->AddUserDeviceEntry(L"cid", STREAM_DEVICE, 3);
    }
    void TearDown() override
    {
        for (SMonitor& Monitor : m_Monitors)
            Monitor.m_Context->Disconnect();
        m_Monitors.clear();
        DispatchFixture::TearDown();
    }

    // A datagram conversation of a monitor, accepted by this engine unless bOpened.
    CMessagingConnectionContext* MonitorContext(bool bOpened = false)
    {
        SMonitor Monitor;
        Monitor.m_Sender = CStickyPtr<CKeepingSenderObject>(new CKeepingSenderObject());
        Monitor.m_Context = CStickyPtr<CMessagingConnectionContext>(
            new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        const int iPort = 13000 + static_cast<int>(m_Monitors.size());
        Monitor.m_Context->StartUdpClientProtocol(m_Manager.Get(), !bOpened, nullptr, "127.0.0.1", iPort,
                                                  nullptr, nullptr, ecfTvxBin);
        Monitor.m_Context->SetPacketSender(Monitor.m_Sender.Get());
        Monitor.m_Context->SetDatagramTarget("127.0.0.1", iPort, false);
        Monitor.m_Context->SetReadyReceived(true);
        Monitor.m_Kept = std::make_unique<CKeptTexts>();
        m_Manager->GetConnectionsSet()->AddContext(Monitor.m_Context.Get());
        m_Monitors.push_back(std::move(Monitor));
        return m_Monitors.back().m_Context.Get();
    }
    // From here on the monitor's messages leave through the kept texts: the accepted datagram
    // conversation would hold each one until the peer acknowledged the one before.
    void KeepTexts(CMessagingConnectionContext* pContext)
    {
        for (SMonitor& Monitor : m_Monitors)
        {
            if (Monitor.m_Context.Get() == pContext)
            {
                pContext->SetConnectionFormat(ecfExternalMessaging);
                pContext->SetExternalTransport(Monitor.m_Kept.get());
            }
        }
    }
    // A monitor logged in as the user; its monitor identifier is in the order of logins.
    CMessagingConnectionContext* LoggedIn(const wchar_t* wszUser, const wchar_t* wszPassword)
    {
        CMessagingConnectionContext* pContext = MonitorContext();
        EXPECT_TRUE(m_Manager->HandleMonitorIdentification(pContext, Login(wszUser, wszPassword), true));
        KeepTexts(pContext);
        return pContext;
    }
    CStickyPtr<CMonitorChannel> ChannelOf(CMessagingConnectionContext* pContext)
    {
        CStickyPtr<CMonitorChannel> Channel;
        CMonitorChannel::FromContext(pContext, Channel);
        return Channel;
    }
    // What monitor i was sent since last asked: message texts, and packets into *pPackets.
    std::vector<std::string> SentTo(size_t i, std::vector<SSentPacket>* pPackets = nullptr)
    {
        m_Manager->GetManualScheduler()->Poll();
        std::vector<std::string> Texts = TakeMessages(*m_Monitors[i].m_Sender, pPackets);
        std::vector<std::string>& Kept = m_Monitors[i].m_Kept->m_Texts;
        Texts.insert(Texts.end(), Kept.begin(), Kept.end());
        Kept.clear();
        return Texts;
    }
    void ForgetSent()
    {
        for (size_t i = 0; i < m_Monitors.size(); ++i)
            SentTo(i);
    }
    static SMonitorMessage TextMessage(const wchar_t* wszChain, int32_t iDevice = STREAM_DEVICE)
    {
        SMonitorMessage Message;
        Message.m_emmtType = emmtMonitorTextMessage;
        Message.m_iDeviceID = iDevice;
        Message.m_wsText = L"hello";
        Message.m_wsMonitorsChain = wszChain;
        return Message;
    }
    bool AnyLogHolds(const std::string& Text)
    {
        for (const auto& Message : m_Logger->Messages())
            if (Message.m_sText.find(Text) != std::string::npos)
                return true;
        return false;
    }

    std::vector<SMonitor> m_Monitors;
};

TEST_F(MonitorChannelsTest, IdentifiersGrowFromOneAndAreNeverReused)
{
    CMonitorChannelsManager Registry;
    CStickyPtr<CMonitorChannel> Channels[3];
    for (auto& Channel : Channels)
        Channel = CStickyPtr<CMonitorChannel>(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
    EXPECT_EQ(1, Registry.AddChannel(Channels[0].Get()));
    EXPECT_EQ(2, Registry.AddChannel(Channels[1].Get()));
    EXPECT_TRUE(Registry.RemoveMonitorChannel(nullptr, 2));
    EXPECT_FALSE(Registry.RemoveMonitorChannel(nullptr, 2));
    EXPECT_EQ(3, Registry.AddChannel(Channels[2].Get()));
    EXPECT_EQ(3, Channels[2]->GetMonitorId());
    CStickyPtr<CMonitorChannel> Found;
    EXPECT_EQ(nullptr, Registry.FindMonitorChannel(2, Found));
    EXPECT_EQ(Channels[2].Get(), Registry.FindMonitorChannel(3, Found));
    // Several at once, as one by one; identifiers never given (below the first, past the last)
    // find nothing.
    const int32_t aiIds[] = {3, 2, 1, 3, 0, 4, -1};
    CStickyPtr<CMonitorChannel> Several[7];
    Registry.FindMonitorChannels(aiIds, 7, Several);
    EXPECT_EQ(Channels[2].Get(), Several[0].Get());
    EXPECT_EQ(nullptr, Several[1].Get());
    EXPECT_EQ(Channels[0].Get(), Several[2].Get());
    EXPECT_EQ(Channels[2].Get(), Several[3].Get());
    for (int i = 4; i < 7; ++i)
        EXPECT_EQ(nullptr, Several[i].Get()) << aiIds[i];
    EXPECT_EQ(nullptr, Registry.FindMonitorChannel(4, Found));
}

TEST_F(MonitorChannelsTest, RemovalEndsTheCallsInAscendingOrder)
{
    CMonitorChannelsManager Registry;
    CStickyPtr<CMonitorChannel> Channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
    Channel->AddCallDevice(12);
    Channel->AddCallDevice(7);
    Channel->AddCallDevice(12);
    const int32_t iId = Registry.AddChannel(Channel.Get());
    CStickyPtr<CCommandsKeeper> Keeper(new AutoDeleteThreadObjectImpl<CCommandsKeeper>());
    ASSERT_TRUE(Registry.RemoveMonitorChannel(Keeper.Get(), iId));
    EXPECT_EQ((std::vector<std::string>{"98 7 off urgent", "98 12 off urgent"}), Keeper->m_Sent);
}

TEST_F(MonitorChannelsTest, LoginsGiveIdentifiersAndRefusedOnesGetNothing)
{
    CMessagingConnectionContext* pWrong = MonitorContext();
    EXPECT_FALSE(m_Manager->HandleMonitorIdentification(pWrong, Login(L"ann", L"secretguess"), true));
    EXPECT_EQ(1, Logged("User Rejection (internal permissions)"));
    EXPECT_FALSE(AnyLogHolds("secretguess"));
    EXPECT_FALSE(ChannelOf(pWrong));
    EXPECT_TRUE(SentTo(0).empty());

    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    CMessagingConnectionContext* pBob = LoggedIn(L"bob", L"bobpw");
    EXPECT_EQ(1, CountHolding(SentTo(1), {"Set Monitor ID", "<tvx:MonitorID>1<"}));
    EXPECT_EQ(1, CountHolding(SentTo(2), {"Set Monitor ID", "<tvx:MonitorID>2<"}));
    EXPECT_EQ(2, Logged("Remote monitor accepted locally"));
    EXPECT_FALSE(AnyLogHolds("annpw"));
    EXPECT_EQ(L"ann", pAnn->GetPeerName());
    EXPECT_EQ(2u, m_Manager->GetMonitorChannels()->GetCount());

    // The same login again adds nothing; another user joins the same channel.
    EXPECT_TRUE(m_Manager->HandleMonitorIdentification(pAnn, Login(L"ann", L"annpw"), false));
    EXPECT_EQ(1u, ChannelOf(pAnn)->GetIdentificationsCount());
    EXPECT_TRUE(m_Manager->HandleMonitorIdentification(pAnn, Login(L"bob", L"bobpw"), false));
    EXPECT_EQ(2u, ChannelOf(pAnn)->GetIdentificationsCount());
    EXPECT_TRUE(SentTo(1).empty());
    EXPECT_EQ(2u, m_Manager->GetMonitorChannels()->GetCount());
    (void)pBob;
}

TEST_F(MonitorChannelsTest, AnOpenedConversationIsTrustedWithoutCheckAndWithoutLogout)
{
    CMessagingConnectionContext* pServer = MonitorContext(true);
    EXPECT_TRUE(m_Manager->HandleMonitorIdentification(pServer, Login(L"", L""), true));
    EXPECT_TRUE(m_Manager->HandleMonitorIdentification(
        pServer,
        Login(CMessagingProtocolManagement::LOGOUT_USER_NAME, CMessagingProtocolManagement::LOGOUT_PASSWORD),
        true));
    CStickyPtr<CMonitorChannel> Channel = ChannelOf(pServer);
    ASSERT_TRUE(Channel);
    EXPECT_FALSE(Channel->IsLoggedOut());
    // The far end of a conversation this engine opened passes every access question.
    EXPECT_TRUE(Channel->HasDeviceAccess(STREAM_DEVICE, m_Manager->GetAccessRights(), 8));
    EXPECT_TRUE(Channel->HasDeviceAccess(99, nullptr, 8));
    EXPECT_EQ(0, Logged("User Rejection"));
}

TEST_F(MonitorChannelsTest, TheLogoutPairLogsOutThenClearsTheMark)
{
    const CMonitorIdentification Logout =
        Login(CMessagingProtocolManagement::LOGOUT_USER_NAME, CMessagingProtocolManagement::LOGOUT_PASSWORD);
    CMessagingConnectionContext* pNone = MonitorContext();
    EXPECT_FALSE(m_Manager->HandleMonitorIdentification(pNone, Logout, false));
    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    CStickyPtr<CMonitorChannel> Channel = ChannelOf(pAnn);
    EXPECT_TRUE(m_Manager->HandleMonitorIdentification(pAnn, Logout, false));
    EXPECT_TRUE(Channel->IsLoggedOut());
    EXPECT_EQ(0u, Channel->GetIdentificationsCount());
    EXPECT_FALSE(m_Manager->HandleMonitorIdentification(pAnn, Logout, false));
    EXPECT_FALSE(Channel->IsLoggedOut());
    // "logout" with another password is a login like any other (and fails here).
    EXPECT_FALSE(m_Manager->HandleMonitorIdentification(pAnn, Login(L"logout", L"other"), false));
    EXPECT_EQ(1, Logged("User Rejection (internal permissions)"));
}

TEST_F(MonitorChannelsTest, AccessQuestionsFollowTheTable)
{
    CAccessRightsTable* pTable = m_Manager->GetAccessRights();
    CStickyPtr<CMonitorChannel> Channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
    // No login: the rule for unlisted users (refused by default).
    EXPECT_FALSE(Channel->HasDeviceAccess(STREAM_DEVICE, pTable, 2));
    pTable->SetAllowUnlistedUsers(true);
    pTable->AddDeviceLevel(STREAM_DEVICE, 4);
    EXPECT_TRUE(Channel->HasDeviceAccess(STREAM_DEVICE, pTable, 4));
    EXPECT_FALSE(Channel->HasDeviceAccess(STREAM_DEVICE, pTable, 5));
    EXPECT_EQ(4, Channel->GetDeviceAccessLevel(STREAM_DEVICE, pTable));
    // A login: its users' levels, the highest of them, never below 1.
    Channel->AddIdentification(Login(L"bob", L"bobpw"));
    EXPECT_EQ(4, Channel->GetDeviceAccessLevel(STREAM_DEVICE, pTable));
    Channel->AddIdentification(Login(L"ann", L"annpw"));
    EXPECT_EQ(6, Channel->GetDeviceAccessLevel(STREAM_DEVICE, pTable));
    EXPECT_TRUE(Channel->HasDeviceAccess(STREAM_DEVICE, pTable, 6));
    EXPECT_FALSE(Channel->HasDeviceAccess(STREAM_DEVICE, pTable, 7));
    EXPECT_EQ(1, Channel->GetDefaultAccessLevel(pTable));
    pTable->AddUserLevel(L"bob", 5);
    EXPECT_EQ(5, Channel->GetDefaultAccessLevel(pTable));
    EXPECT_TRUE(Channel->FindUserByName(L"ann"));
    EXPECT_FALSE(Channel->FindUserByName(L"Ann"));
}

TEST_F(MonitorChannelsTest, TheLoggedInTextNamesTheUsers)
{
    struct SCase
    {
        std::vector<CMonitorIdentification> m_Logins;
        std::string m_Text;
        int32_t m_iNames;
    };
    const SCase aCases[] = {
        {{}, "You are not logged in.", 0},
        {{Login(L"ann", L"a"), Login(L"bob", L"b")}, "You are logged in as ann, bob.", 2},
        {{Login(L"", L"x")}, "You are logged in as .", 0},
        {{Login(L"", L"x"), Login(L"\u00e9va", L"y")}, "You are logged in as \xc3\xa9va.", 1},
    };
    for (const SCase& Case : aCases)
    {
        CStickyPtr<CMonitorChannel> Channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
        for (const CMonitorIdentification& Identification : Case.m_Logins)
            Channel->AddIdentification(Identification);
        std::string Text = "> ";
        EXPECT_EQ(Case.m_iNames, Channel->GetUserLoggedInText(Text));
        EXPECT_EQ("> " + Case.m_Text, Text);
    }
}

TEST_F(MonitorChannelsTest, ADataPacketNoConversationTakesCompletesOnceWithTheFailure)
{
    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    pAnn->SetReadyReceived(false);
    CStickyPtr<CMonitorChannel> Channel = ChannelOf(pAnn);
    SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptSignalQuality);
    ASSERT_NE(nullptr, pPacket);
    ASSERT_TRUE(pPacket->CreateSignalQualityPacket(STREAM_DEVICE, 3));
    const int iFree = m_Manager->GetFreeBinaryPackets();
    {
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        pPacket->m_iPendingSends = 1;
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    EXPECT_FALSE(Channel->IsReadyForData());
    EXPECT_FALSE(Channel->SendDataPacket(pPacket));
    EXPECT_EQ(1, Channel->GetFailedDataPackets());
    EXPECT_EQ(iFree + 1, m_Manager->GetFreeBinaryPackets());
}

TEST_F(MonitorChannelsTest, ADeviceMessageWaitsUntilTheMonitorKnowsTheDevice)
{
    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    CMessagingConnectionContext* pBob = LoggedIn(L"bob", L"bobpw");
    ForgetSent();
    CStickyPtr<CCaptureDeviceChannel> Device;
    m_Manager->GetCaptureDeviceChannels()->FindDevice(STREAM_DEVICE, Device);
    const std::string Text = CAM_STATUS_MESSAGE;
    CMonitorChannelsManager* pRegistry = m_Manager->GetMonitorChannels();
    const auto Send = [&]
    {
        return pRegistry->SendMessageToDeviceMonitors(reinterpret_cast<const uint8_t*>(Text.data()),
                                                      static_cast<int32_t>(Text.size()), Device.Get(),
                                                      STREAM_DEVICE, 4);
    };
    // Ann may see the device but has not been told of it: it is queued for her instead; bob may not.
    EXPECT_EQ(0, Send());
    EXPECT_EQ(3, pAnn->QueueDeviceToSend(STREAM_DEVICE));
    EXPECT_EQ(2, pBob->QueueDeviceToSend(STREAM_DEVICE));
    EXPECT_EQ(0, CountHolding(SentTo(0), {"Cam"}));
    // Once she has been told, she gets it; bob never does.
    pAnn->AddDeviceId(STREAM_DEVICE);
    pBob->AddDeviceId(STREAM_DEVICE);
    EXPECT_EQ(1, Send());
    EXPECT_EQ(1, CountHolding(SentTo(0), {"Cam"}));
    EXPECT_EQ(0, CountHolding(SentTo(1), {"Cam"}));
    // The device's own conversation never hears of it as a monitor would.
    EXPECT_TRUE(m_Manager->HandleMonitorIdentification(m_pDevice, Login(L"", L""), false));
    m_pDevice->AddDeviceId(STREAM_DEVICE);
    EXPECT_EQ(1, Send());
}

// A message round (the one-second statistics) takes the monitors it chooses among once, at its
// first choice: each later choice of the round still asks every monitor its own questions for its
// own device, a monitor that logs in during the round is chosen from the next round on, and no
// round keeps the monitors of one before it.
TEST_F(MonitorChannelsTest, AMessageRoundTakesItsMonitorsOnceAndChoosesForEachMessage)
{
    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    LoggedIn(L"bob", L"bobpw");
    pAnn->AddDeviceId(STREAM_DEVICE);
    ForgetSent();
    CStickyPtr<CCaptureDeviceChannel> Device;
    m_Manager->GetCaptureDeviceChannels()->FindDevice(STREAM_DEVICE, Device);
    const std::string Text = CAM_STATUS_MESSAGE;
    CMonitorChannelsManager* pRegistry = m_Manager->GetMonitorChannels();
    const auto* pbyText = reinterpret_cast<const uint8_t*>(Text.data());
    const int32_t iLength = static_cast<int32_t>(Text.size());
    // The device's message (ann may see it, bob may not), and one for every monitor.
    const auto ToDevice = [&]
    { return pRegistry->SendMessageToDeviceMonitors(pbyText, iLength, Device.Get(), STREAM_DEVICE, 4); };
    const auto ToAll = [&] { return pRegistry->SendMessageToMonitors(pbyText, iLength, 0, 4); };
    {
        CMonitorMessageRound Round;
        EXPECT_EQ(1, ToDevice());
        EXPECT_EQ(2, ToAll());
        EXPECT_EQ(1, ToDevice());
        CMessagingConnectionContext* pCid = LoggedIn(L"cid", L"cidpw");
        pCid->AddDeviceId(STREAM_DEVICE);
        EXPECT_EQ(1, ToDevice());
    }
    EXPECT_EQ(4, CountHolding(SentTo(0), {"Cam"}));
    EXPECT_EQ(1, CountHolding(SentTo(1), {"Cam"}));
    {
        CMonitorMessageRound Round;
        EXPECT_EQ(2, ToDevice());
        EXPECT_EQ(3, ToAll());
    }
    EXPECT_EQ(2, CountHolding(SentTo(2), {"Cam"}));
}

TEST_F(MonitorChannelsTest, MessagesFollowTheirRoutesThroughMonitorChannels)
{
    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    LoggedIn(L"cid", L"cidpw");
    pAnn->AddDeviceId(STREAM_DEVICE);
    m_Monitors[1].m_Context->AddDeviceId(STREAM_DEVICE);
    ForgetSent();

    // "3": the local handler 3 only (there is none besides 1 and 2 here).
    SMonitorMessage Message = TextMessage(L"3");
    EXPECT_EQ(0, m_Manager->DistributeMonitorMessage(Message, 4));
    EXPECT_TRUE(SentTo(0).empty());
    EXPECT_TRUE(SentTo(1).empty());
    // "1,5": through monitor channel 1 (ann), which receives the chain 5.
    Message = TextMessage(L"1,5");
    EXPECT_EQ(1, m_Manager->DistributeMonitorMessage(Message, 4));
    const std::vector<std::string> ToAnn = SentTo(0);
    EXPECT_EQ(1, CountHolding(ToAnn, {"hello", "<tvx:MonitorsChain>5<"})) << ::testing::PrintToString(ToAnn);
    EXPECT_TRUE(SentTo(1).empty());
    // An unknown channel.
    ClearLog();
    Message = TextMessage(L"9,5");
    EXPECT_EQ(0, m_Manager->DistributeMonitorMessage(Message, 4));
    EXPECT_EQ(1, Logged("Failed to find monitor channel for monitor message"));
    // Empty: every local handler, then each monitor channel that may see the device.
    m_Handler->ClearLines();
    Message = TextMessage(L"");
    EXPECT_EQ(2, m_Manager->DistributeMonitorMessage(Message, 4));
    EXPECT_EQ(1u, m_Handler->Lines().size());
    EXPECT_EQ(1, CountHolding(SentTo(0), {"hello"}));
    EXPECT_EQ(1, CountHolding(SentTo(1), {"hello"}));
    // No device and no route: the local handlers only.
    ClearLog();
    Message = TextMessage(L"", 0);
    EXPECT_EQ(0, m_Manager->DistributeMonitorMessage(Message, 4));
    EXPECT_EQ(1, Logged("Unable to forward monitor message"));
    EXPECT_TRUE(SentTo(0).empty());
    // A device nobody knows: only its disconnection still goes out, and only to the monitors that
    // were told of the device.
    ClearLog();
    Message = TextMessage(L"", 77);
    EXPECT_EQ(0, m_Manager->DistributeMonitorMessage(Message, 4));
    EXPECT_EQ(1, Logged("Missing device for monitor message"));
    Message.m_emmtType = emmtDeviceDisconnection;
    EXPECT_EQ(0, m_Manager->DistributeMonitorMessage(Message, 4));
    m_Monitors[1].m_Context->AddDeviceId(77);
    ForgetSent();
    EXPECT_EQ(1, m_Manager->DistributeMonitorMessage(Message, 4));
    EXPECT_TRUE(SentTo(0).empty());
    EXPECT_EQ(1, CountHolding(SentTo(1), {"Device Disconnection"}));
}

// A device's routing statistics reach the local handlers and the monitors that may see the device.
TEST_F(MonitorChannelsTest, RoutingStatisticsReachLocalHandlersAndMonitors)
{
    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    LoggedIn(L"cid", L"cidpw");
    pAnn->AddDeviceId(STREAM_DEVICE);
    ForgetSent();
    m_Handler->ClearLines();
    SMonitorMessage Statistics;
    Statistics.m_emmtType = emmtDeviceRoutingStatistics;
    Statistics.m_iDeviceID = STREAM_DEVICE;
    Statistics.m_RouteStatistics.push_back({"192.0.2.7", 1234});
    m_Manager->DistributeRoutingStatistics(Statistics);
    EXPECT_EQ(1u, m_Handler->Lines().size());
    EXPECT_EQ(1, CountHolding(SentTo(0), {"Device Routing Statistics", "192.0.2.7"}))
        << ::testing::PrintToString(SentTo(0));
    EXPECT_TRUE(SentTo(1).empty());
}

TEST_F(MonitorChannelsTest, ACallResponseTravellingOnKeepsTheChannelsCalls)
{
    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    pAnn->AddDeviceId(STREAM_DEVICE);
    SMonitorMessage Response = TextMessage(L"1,4");
    Response.m_emmtType = emmtCallResponse;
    Response.m_bEnable = true;
    m_Manager->DistributeMonitorMessage(Response, 4);
    EXPECT_EQ(std::vector<int32_t>{STREAM_DEVICE}, ChannelOf(pAnn)->GetCallDevices());
    Response.m_wsMonitorsChain = L"1,4";
    Response.m_bEnable = false;
    m_Manager->DistributeMonitorMessage(Response, 4);
    EXPECT_TRUE(ChannelOf(pAnn)->GetCallDevices().empty());
}

TEST_F(MonitorChannelsTest, ADevicePacketForMonitorsGoesOnWithTheRestOfItsList)
{
    LoggedIn(L"ann", L"annpw");
    LoggedIn(L"bob", L"bobpw");
    ForgetSent();
    const int iFree = m_Manager->GetFreeBinaryPackets();
    const auto Packet = [&](std::vector<uint32_t> List)
    {
        SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptRequest66);
        pPacket->m_bptPacketType = ebptRequest66;
        pPacket->m_uiDeviceId = STREAM_DEVICE;
        pPacket->m_IdentifierList = List;
        EXPECT_TRUE(pPacket->CreatePacketFromInfo());
        return pPacket;
    };
    // (2, 4): out through monitor channel 2 (bob) with the list (4); the send returns the packet.
    SBinaryPacketFields* pPacket = Packet({2, 4});
    bool bReturn = true;
    EXPECT_TRUE(m_Manager->SendDevicePacketToMonitors(pPacket, &bReturn));
    EXPECT_FALSE(bReturn);
    std::vector<SSentPacket> Sent;
    SentTo(1, &Sent);
    ASSERT_EQ(1u, Sent.size());
    EXPECT_EQ(ebptRequest66, Sent[0].m_eType);
    EXPECT_EQ(iFree, m_Manager->GetFreeBinaryPackets());
    // (9, 4): no such channel; the packet stays with the caller.
    pPacket = Packet({9, 4});
    bReturn = true;
    EXPECT_FALSE(m_Manager->SendDevicePacketToMonitors(pPacket, &bReturn));
    EXPECT_TRUE(bReturn);
    EXPECT_EQ(1, Logged("Failed to find monitor channel for device binary packet to monitor."));
    pPacket->ReturnToPool();
    // (): logged and dropped.
    pPacket = Packet({});
    EXPECT_FALSE(m_Manager->SendDevicePacketToMonitors(pPacket, &bReturn));
    EXPECT_EQ(1, Logged("Empty monitors list for device binary packet."));
    pPacket->ReturnToPool();
    EXPECT_EQ(iFree, m_Manager->GetFreeBinaryPackets());
}

TEST_F(MonitorChannelsTest, MediaSendsTheReservedSendsAndCompletesTheRest)
{
    LoggedIn(L"ann", L"annpw");
    LoggedIn(L"cid", L"cidpw");
    ForgetSent();
    const int iFree = m_Manager->GetFreeBinaryPackets();
    SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptVideo);
    ASSERT_NE(nullptr, pPacket);
    const std::vector<uint8_t> Payload = {1, 2, 3};
    SMediaPacketDescriptor Descriptor;
    Descriptor.m_uiDeviceId = STREAM_DEVICE;
    Descriptor.m_iMediaType = emtVideo;
    Descriptor.m_uiSequenceNumber = 5;
    Descriptor.m_uiFlags = 3;
    Descriptor.m_pPayload = Payload.data();
    Descriptor.m_uiPayloadLength = static_cast<uint32_t>(Payload.size());
    {
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    SMediaStreamTargetList Targets;
    for (const SMediaStreamTargetKey& Target :
         {SMediaStreamTargetKey{emstkLocal, 1}, SMediaStreamTargetKey{emstkMonitor, 1},
          SMediaStreamTargetKey{emstkMonitor, 8}, SMediaStreamTargetKey{emstkMonitor, 2}})
        Targets.Append(Target);
    EXPECT_TRUE(m_Manager->DistributeDeviceMediaToMonitors(Descriptor, pPacket, Targets, 3));
    EXPECT_EQ(1, Logged("Missing monitor channel"));
    for (size_t i = 0; i < 2; ++i)
    {
        std::vector<SSentPacket> Sent;
        SentTo(i, &Sent);
        ASSERT_EQ(1u, Sent.size()) << i;
        EXPECT_EQ(ebptVideo, Sent[0].m_eType);
    }
    EXPECT_EQ(iFree, m_Manager->GetFreeBinaryPackets());

    // More monitor targets than reserved sends: only the reserved ones are made, so the packet is
    // not back in the pool while a send still holds it.
    pPacket = m_Manager->AllocateBinaryPacket(ebptVideo);
    ASSERT_NE(nullptr, pPacket);
    {
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    EXPECT_TRUE(m_Manager->DistributeDeviceMediaToMonitors(Descriptor, pPacket, Targets, 1));
    std::vector<SSentPacket> First;
    std::vector<SSentPacket> Second;
    SentTo(0, &First);
    SentTo(1, &Second);
    EXPECT_EQ(1u, First.size() + Second.size());
    EXPECT_EQ(iFree, m_Manager->GetFreeBinaryPackets());

    // More monitor targets than one batch of channel lookups, the known monitors after the first
    // batch: each known one gets the packet once, each unknown one is logged.
    ForgetSent();
    pPacket = m_Manager->AllocateBinaryPacket(ebptVideo);
    ASSERT_NE(nullptr, pPacket);
    {
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    constexpr int32_t UNKNOWN = 100;
    SMediaStreamTargetList Many;
    for (int32_t i = 0; i < UNKNOWN; ++i)
        Many.Append(SMediaStreamTargetKey{emstkMonitor, 1000 + i});
    Many.Append(SMediaStreamTargetKey{emstkMonitor, 2});
    Many.Append(SMediaStreamTargetKey{emstkMonitor, 1});
    const int iLoggedBefore = Logged("Missing monitor channel");
    EXPECT_TRUE(m_Manager->DistributeDeviceMediaToMonitors(Descriptor, pPacket, Many, UNKNOWN + 2));
    EXPECT_EQ(iLoggedBefore + UNKNOWN, Logged("Missing monitor channel"));
    for (size_t i = 0; i < 2; ++i)
    {
        std::vector<SSentPacket> Sent;
        SentTo(i, &Sent);
        EXPECT_EQ(1u, Sent.size()) << i;
    }
    EXPECT_EQ(iFree, m_Manager->GetFreeBinaryPackets());
}

TEST_F(MonitorChannelsTest, MediaToALargeAudienceReachesEachMonitorOnceInOrder)
{
    // Enough targets for the packets to be spread over the fan-out lanes: two known monitors among
    // monitors that are gone. Each known one gets every packet once and in order, each gone one is
    // logged for every packet, and every packet goes back to the pool once all its sends are done.
    LoggedIn(L"ann", L"annpw");
    LoggedIn(L"cid", L"cidpw");
    ForgetSent();
    const int iFree = m_Manager->GetFreeBinaryPackets();
    const int32_t iGone = static_cast<int32_t>(CMonitorFanOutLanes::SPREAD_MONITORS);
    SMediaStreamTargetList Targets;
    Targets.Append(SMediaStreamTargetKey{emstkLocal, 1});
    for (int32_t i = 0; i < iGone; ++i)
        Targets.Append(SMediaStreamTargetKey{emstkMonitor, 1000 + i});
    Targets.Append(SMediaStreamTargetKey{emstkMonitor, 2});
    Targets.Append(SMediaStreamTargetKey{emstkMonitor, 1});
    const std::vector<uint8_t> Payload = {1, 2, 3};
    constexpr uint32_t PACKETS = 8;
    const int iLoggedBefore = Logged("Missing monitor channel");
    for (uint32_t uiSequence = 1; uiSequence <= PACKETS; ++uiSequence)
    {
        SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptVideo);
        ASSERT_NE(nullptr, pPacket);
        {
            CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
            pPacket->m_ppsPoolStatus = eppsSendOnce;
        }
        SMediaPacketDescriptor Descriptor;
        Descriptor.m_uiDeviceId = STREAM_DEVICE;
        Descriptor.m_iMediaType = emtVideo;
        Descriptor.m_uiSequenceNumber = uiSequence;
        Descriptor.m_uiFlags = 3;
        Descriptor.m_pPayload = Payload.data();
        Descriptor.m_uiPayloadLength = static_cast<uint32_t>(Payload.size());
        // Built here, as a device's packet arrives built: a pooled packet keeps its last bytes.
        ASSERT_TRUE(pPacket->CreateMediaPacket(Descriptor));
        EXPECT_TRUE(m_Manager->DistributeDeviceMediaToMonitors(Descriptor, pPacket, Targets, iGone + 2));
    }
    std::vector<SSentPacket> Sent[2];
    EXPECT_TRUE(Eventually(
        [&]
        {
            for (size_t i = 0; i < 2; ++i)
                SentTo(i, &Sent[i]);
            return m_Manager->GetFreeBinaryPackets() == iFree;
        }));
    for (size_t i = 0; i < 2; ++i)
    {
        SentTo(i, &Sent[i]);
        std::vector<uint32_t> Sequences;
        for (const SSentPacket& Packet : Sent[i])
            Sequences.push_back(Packet.m_uiSequenceNumber);
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}), Sequences) << i;
    }
    EXPECT_EQ(iLoggedBefore + iGone * static_cast<int>(PACKETS), Logged("Missing monitor channel"));
}

TEST_F(MonitorChannelsTest, MediaFollowsEachChangeOfAMonitorsRouteAtTheNextFrame)
{
    // The fan-out keeps each monitor's route from frame to frame. A change of what the route
    // depends on, made between two frames, shows in the second: the changed monitor's frame goes
    // where its route now leads, or nowhere, and the other monitor gets its frames as before.
    struct SRouted
    {
        CMessagingConnectionContext* m_pContext = nullptr;
        CStickyPtr<CRoutedSenderObject> m_Sender;
        // Media datagrams it was sent since asked, batched or the usual way.
        int TakeMedia()
        {
            std::vector<SSentPacket> Packets;
            TakeMessages(*m_Sender, &Packets);
            int iMedia = m_Sender->TakeArrived();
            for (const SSentPacket& Packet : Packets)
                iMedia += Packet.m_eType == ebptVideo ? 1 : 0;
            return iMedia;
        }
    };
    CStickyPtr<CCommandsKeeper> Keeper(new AutoDeleteThreadObjectImpl<CCommandsKeeper>());
    struct SCase
    {
        const char* m_szChange;
        std::function<void(SRouted& Changed, SRouted& Replacement, int32_t iMonitor)> m_Change;
        // The frame reaches the replacement.
        bool m_bReplaced;
        bool m_bMissing;
    };
    const SCase CASES[] = {
        {"the monitor left the registry",
         [&](SRouted&, SRouted&, int32_t iMonitor)
         { EXPECT_TRUE(m_Manager->GetMonitorChannels()->RemoveMonitorChannel(Keeper.Get(), iMonitor)); },
         false, true},
        {"the monitor's conversation ended",
         [&](SRouted& Changed, SRouted&, int32_t)
         { EXPECT_TRUE(m_Manager->HandleConnectionTermination(Changed.m_pContext)); },
         false, true},
        {"the channel took another conversation",
         [&](SRouted& Changed, SRouted& Replacement, int32_t)
         { ChannelOf(Changed.m_pContext)->SetConnectionContext(Replacement.m_pContext); },
         true, false},
        {"the conversation took another sender",
         [&](SRouted& Changed, SRouted& Replacement, int32_t)
         { Changed.m_pContext->SetPacketSender(Replacement.m_Sender.Get()); },
         true, false},
        {"the conversation's sender went",
         [&](SRouted& Changed, SRouted&, int32_t) { Changed.m_pContext->DisconnectPacketSender(); }, false,
         false},
        {"the conversation turned to a stream carrier",
         [&](SRouted& Changed, SRouted&, int32_t) { Changed.m_pContext->SetMessageCarrier(emcStream); },
         false, false},
        // The free room is never kept: a conversation that cannot take data now gets nothing.
        {"the conversation cannot take data",
         [&](SRouted& Changed, SRouted&, int32_t) { Changed.m_pContext->SetReadyReceived(false); }, false,
         false},
    };
    const int iFree = m_Manager->GetFreeBinaryPackets();
    const std::vector<uint8_t> Payload = {1, 2, 3};
    uint32_t uiSequence = 0;
    const auto SendFrame = [&](int32_t iFirst, int32_t iSecond)
    {
        SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptVideo);
        ASSERT_NE(nullptr, pPacket);
        {
            CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
            pPacket->m_ppsPoolStatus = eppsSendOnce;
        }
        SMediaPacketDescriptor Descriptor;
        Descriptor.m_uiDeviceId = STREAM_DEVICE;
        Descriptor.m_iMediaType = emtVideo;
        Descriptor.m_uiSequenceNumber = ++uiSequence;
        Descriptor.m_uiFlags = 3;
        Descriptor.m_pPayload = Payload.data();
        Descriptor.m_uiPayloadLength = static_cast<uint32_t>(Payload.size());
        ASSERT_TRUE(pPacket->CreateMediaPacket(Descriptor));
        SMediaStreamTargetList Targets;
        Targets.Append(SMediaStreamTargetKey{emstkMonitor, iFirst});
        Targets.Append(SMediaStreamTargetKey{emstkMonitor, iSecond});
        EXPECT_TRUE(m_Manager->DistributeDeviceMediaToMonitors(Descriptor, pPacket, Targets, 2));
        m_Manager->GetManualScheduler()->Poll();
    };
    int32_t iNextMonitor = 1;
    for (const SCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_szChange);
        // Two monitors on routed senders, and a conversation (not logged in) to replace a route.
        SRouted Routed[3];
        for (int i = 0; i < 3; ++i)
        {
            Routed[i].m_pContext = i < 2 ? LoggedIn(L"ann", L"annpw") : MonitorContext();
            Routed[i].m_Sender = CStickyPtr<CRoutedSenderObject>(new CRoutedSenderObject());
            Routed[i].m_pContext->SetPacketSender(Routed[i].m_Sender.Get());
        }
        const int32_t iChanged = iNextMonitor++;
        const int32_t iSteady = iNextMonitor++;
        ForgetSent();
        // The first frame reaches both monitors in the fan-out's batch.
        SendFrame(iChanged, iSteady);
        EXPECT_EQ(1, Routed[0].m_Sender->TakeArrived());
        EXPECT_EQ(1, Routed[1].m_Sender->TakeArrived());
        const int iMissing = Logged("Missing monitor channel");
        Case.m_Change(Routed[0], Routed[2], iChanged);
        SendFrame(iChanged, iSteady);
        EXPECT_EQ(0, Routed[0].TakeMedia());
        EXPECT_EQ(1, Routed[1].TakeMedia());
        EXPECT_EQ(Case.m_bReplaced ? 1 : 0, Routed[2].TakeMedia());
        EXPECT_EQ(iMissing + (Case.m_bMissing ? 1 : 0), Logged("Missing monitor channel"));
    }
    EXPECT_EQ(iFree, m_Manager->GetFreeBinaryPackets());
}

TEST_F(MonitorChannelsTest, DevicePacketsReachOnlyMonitorsAllowedTheFeature)
{
    // Signal quality needs level 3, video rates level 5: ann (6) gets both, cid (3) the first, bob none.
    LoggedIn(L"ann", L"annpw");
    LoggedIn(L"bob", L"bobpw");
    LoggedIn(L"cid", L"cidpw");
    ForgetSent();
    const int iFree = m_Manager->GetFreeBinaryPackets();
    struct SCase
    {
        int32_t m_iFeature;
        std::vector<size_t> m_Receivers;
    };
    for (const SCase& Case : {SCase{CMessagingProtocolManagement::FEATURE_VIEW_SIGNAL, {0, 2}},
                              SCase{CMessagingProtocolManagement::FEATURE_WATCH_VIDEO, {0}}})
    {
        SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptSignalQuality);
        ASSERT_TRUE(pPacket->CreateSignalQualityPacket(STREAM_DEVICE, 4));
        EXPECT_TRUE(m_Manager->DistributeDevicePacketToRelatedMonitors(STREAM_DEVICE, pPacket,
                                                                       Case.m_iFeature, true));
        for (size_t i = 0; i < 3; ++i)
        {
            std::vector<SSentPacket> Sent;
            SentTo(i, &Sent);
            const bool bExpected =
                std::find(Case.m_Receivers.begin(), Case.m_Receivers.end(), i) != Case.m_Receivers.end();
            EXPECT_EQ(bExpected ? 1u : 0u, Sent.size()) << Case.m_iFeature << " " << i;
        }
        EXPECT_EQ(iFree, m_Manager->GetFreeBinaryPackets());
    }
}

TEST_F(MonitorChannelsTest, AMonitorsRequestToADeviceCarriesItsIdentifierFirst)
{
    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    CMessagingConnectionContext* pBob = LoggedIn(L"bob", L"bobpw");
    DeviceMessages();
    const int iFree = m_Manager->GetFreeBinaryPackets();
    for (CMessagingConnectionContext* pMonitor : {pAnn, pBob})
    {
        SBinaryPacketFields* pPacket = m_Manager->AllocateBinaryPacket(ebptRequest65);
        pPacket->m_bptPacketType = ebptRequest65;
        pPacket->m_uiDeviceId = STREAM_DEVICE;
        pPacket->m_IdentifierList = {3};
        ASSERT_TRUE(pPacket->CreatePacketFromInfo());
        bool bReturn = true;
        EXPECT_TRUE(m_Manager->ProcessContextPacket(pMonitor, pPacket, &bReturn));
        if (bReturn)
            pPacket->ReturnToPool();
    }
    // Only ann (level 6) may ask the device; her request goes with the list (1, 3).
    std::vector<SSentPacket> Sent;
    m_Manager->GetManualScheduler()->Poll();
    std::vector<std::string> Raw = m_Sender->Take();
    int iRequests = 0;
    for (const std::string& Bytes : Raw)
    {
        SParsedDatagram Parsed;
        if (ParseDatagram(Bytes, Parsed) && Parsed.m_Packet.m_bptPacketType == ebptRequest65)
        {
            ++iRequests;
            EXPECT_EQ((std::vector<uint32_t>{1, 3}), Parsed.m_Packet.m_IdentifierList);
        }
    }
    EXPECT_EQ(1, iRequests);
    EXPECT_EQ(iFree, m_Manager->GetFreeBinaryPackets());
}

TEST_F(MonitorChannelsTest, AMonitorsEndStopsItsStreamsEndsItsCallsAndFreesItsChannel)
{
    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    CStickyPtr<CMonitorChannel> Channel = ChannelOf(pAnn);
    Channel->AddCallDevice(STREAM_DEVICE);
    Connect({emstkMonitor, 1});
    m_Stream = nullptr;
    DeviceMessages();
    EXPECT_TRUE(m_Manager->HandleConnectionTermination(pAnn));
    EXPECT_EQ(0u, m_Manager->GetMonitorChannels()->GetCount());
    EXPECT_FALSE(ChannelOf(pAnn));
    CStickyPtr<CMessagingConnectionContext> Context;
    EXPECT_EQ(nullptr, Channel->GetConnectionContext(Context));
    const std::vector<std::string> ToDevice = DeviceMessages();
    EXPECT_EQ(1, CountHolding(ToDevice, {"Call Request", "<tvx:Enable>False<"}));
    EXPECT_EQ(1, CountHolding(ToDevice, {"Stop Streaming"}));
    // A second end finds nothing left to do.
    EXPECT_TRUE(m_Manager->HandleConnectionTermination(pAnn));
    EXPECT_TRUE(DeviceMessages().empty());
}

TEST_F(MonitorChannelsTest, PlaybackAsksTheRequestersChannel)
{
    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    const int32_t iAnn = 1;
    const int32_t iNobody = 5;
    EXPECT_FALSE(m_Manager->IsMonitorActiveForPlayback(nullptr, 1));
    EXPECT_FALSE(m_Manager->IsMonitorActiveForPlayback(&iAnn, 0));
    EXPECT_TRUE(m_Manager->IsMonitorActiveForPlayback(&iNobody, 1));
    EXPECT_TRUE(m_Manager->IsMonitorActiveForPlayback(&iAnn, 2));
    EXPECT_FALSE(m_Manager->IsMonitorActiveForPlayback(&iNobody, 2));
    pAnn->SetReadyReceived(false);
    EXPECT_FALSE(m_Manager->IsMonitorActiveForPlayback(&iAnn, 2));
}

TEST_F(MonitorChannelsTest, TheRecordingStatusReachesEveryMonitor)
{
    LoggedIn(L"ann", L"annpw");
    LoggedIn(L"bob", L"bobpw");
    ForgetSent();
    m_Manager->SendRecordingStatusMessage();
    EXPECT_EQ(1, CountHolding(SentTo(0), {"Media Recording Status"}));
    EXPECT_EQ(1, CountHolding(SentTo(1), {"Media Recording Status"}));
}

TEST_F(MonitorChannelsTest, DeviceUserIsTakenOnlyFromTheDevicesConversation)
{
    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    SMaintenanceMessage Message;
    Message.m_emntType = emntDeviceUser;
    Message.m_iDeviceID = STREAM_DEVICE;
    Message.m_wsName = L"driver";
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pAnn, Message));
    EXPECT_EQ(1, Logged("Invalid context for device user message"));
    Message.m_iDeviceID = 42;
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(m_pDevice, Message));
    EXPECT_EQ(1, Logged("No on-line device for device user message"));
    Message.m_iDeviceID = STREAM_DEVICE;
    EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(m_pDevice, Message));
    CStickyPtr<CCaptureDeviceChannel> Device;
    m_Manager->GetCaptureDeviceChannels()->FindDevice(STREAM_DEVICE, Device);
    EXPECT_EQ(L"driver", Device->GetDeviceUserName());
}

// A storage command of a logged-in monitor is run with its user's rights, and its answer goes back
// through the monitor's channel with the rest of the command's route.
TEST_F(MonitorChannelsTest, AStorageListingFollowsTheMonitorsUserAndTravelsBackThroughItsChannel)
{
    CTemporaryDirectory Root;
    std::filesystem::create_directories(Root.Path() / "a_folder");
    std::ofstream(Root.Path() / "DIAG1234567.log") << "diag";
    m_Manager->GetRecordersStorageSettings()->m_wsRootDirectory = Root.Wide();
    // Diagnostic logs need the administrative level, which ann has and bob has not.
    m_Manager->GetAccessRights()->AddUserLevel(L"ann", 8);
    CMessagingConnectionContext* pAnn = LoggedIn(L"ann", L"annpw");
    CMessagingConnectionContext* pBob = LoggedIn(L"bob", L"bobpw");
    ForgetSent();
    for (CMessagingConnectionContext* pMonitor : {pAnn, pBob})
    {
        SCaptureDeviceCommand List;
        List.m_ectType = ectGetRecordingsList;
        List.m_iDeviceID = 3;
        List.SetMachineRoleCode(emrServer);
        List.m_essStorageSource = essRecording;
        List.m_wsMonitorsChain = std::to_wstring(ChannelOf(pMonitor)->GetMonitorId()) + L",4";
        m_Manager->ExecuteLocalStorageCommand(List, pMonitor);
    }
    const std::vector<std::string> ToAnn = SentTo(0);
    const std::vector<std::string> ToBob = SentTo(1);
    EXPECT_EQ(
        1, CountHolding(ToAnn, {"Media Files List", "<tvx:MonitorsChain>4<", "a_folder", "DIAG1234567.log"}))
        << ::testing::PrintToString(ToAnn);
    EXPECT_EQ(1, CountHolding(ToBob, {"Media Files List", "<tvx:MonitorsChain>4<", "a_folder"}))
        << ::testing::PrintToString(ToBob);
    EXPECT_EQ(0, CountHolding(ToBob, {"DIAG1234567.log"}));
    EXPECT_TRUE(m_Handler->Lines().empty());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
