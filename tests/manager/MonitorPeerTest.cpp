// Remote monitors over loopback: one engine in the server role, the scripted peer (written from the
// byte layouts) connecting to it as a device, and three more engines connecting to it as monitors
// with a wrong password, as a user who may see the device and as one who may not. Refused logins
// get nothing; accepted ones get their monitor identifiers in order; the device's records reach
// exactly the monitor that may see it; routes lead through the server's monitor channels to the
// monitor engine's behaviours. Every pool packet returns on every engine.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/DeviceTestSupport.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/RecordingBehavior.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int TRANSPORT_TCP = 1;
constexpr int POOL_SIZE = 256;
constexpr int32_t DEVICE = 7;

// The server tells a monitor of a device by its configuration alone here (what else a monitor
// learns of a device is not what this test is about).
class CServerManager : public CTestManager
{
public:
    bool BuildDeviceConfigMessagesForMonitor(uint32_t uiDeviceId, std::vector<std::string>& Texts,
                                             CMessagingConnectionContext*) override
    {
        CCaptureDeviceConfiguration Configuration;
        std::string Text;
        if (!GetLastDeviceConfiguration(static_cast<int32_t>(uiDeviceId), Configuration) ||
            !CreateXMLMessageString(Configuration, Text))
            return false;
        Texts.push_back(Text);
        return true;
    }
};

struct SEngine
{
    explicit SEngine(CTestManager* pManager)
        : m_Manager(pManager)
    {
        m_Provider.SetTrafficListener(&m_Listener);
        m_Manager->m_bManualClock = false;
        m_Manager->SetPacketPoolSize(POOL_SIZE);
        m_Manager->SetSubsystemsFactory(&CFakeRecordersFactory::GetFakeInstance());
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
        m_Manager->AddMonitorHandler(m_Behavior.Get());
    }
    ~SEngine()
    {
        if (m_Link)
            m_Link->Disconnect();
        m_Link = nullptr;
        m_Manager->ReleaseAllResources();
        EXPECT_EQ(POOL_SIZE, m_Manager->GetFreeBinaryPackets());
        m_Manager->SetLogger(nullptr);
        m_Provider.SetTrafficListener(nullptr);
    }
    bool StartPolling() { return m_Manager->StartPollingThreads(&m_Listener, 1) == 1; }
    // Connects to the server as a monitor with the login.
    bool ConnectAsMonitor(int iTcpPort, const wchar_t* wszUser, const wchar_t* wszPassword)
    {
        CMonitorIdentification Identification;
        Identification.m_wsUserName = wszUser;
        Identification.m_wsPassword = wszPassword;
        m_Link = CStickyPtr<IDisconnectable>(m_Manager->StartConnectionToServer(
            &m_Provider, "127.0.0.1", iTcpPort, 0, nullptr, false, TRANSPORT_TCP, &Identification));
        return static_cast<bool>(m_Link);
    }
    // The identifier the server gave this engine's monitor; 0 before.
    int32_t RemoteId()
    {
        return m_Manager->GetRemoteMonitorID(dynamic_cast<CMessagingConnectionContext*>(m_Link.Get()));
    }
    int CountLines(const std::string& Piece)
    {
        int iCount = 0;
        for (const std::string& Line : m_Behavior->Lines())
            iCount += Line.find(Piece) != std::string::npos ? 1 : 0;
        return iCount;
    }
    bool LogHolds(const char* szText) { return !LoggedWith(*m_Logger, szText).empty(); }

    CSocketTrafficListener m_Listener;
    CSingleAddressProvider m_Provider;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CStickyPtr<CTestManager> m_Manager;
    CStickyPtr<CRecordingBehavior> m_Behavior{new CRecordingBehaviorObject()};
    CStickyPtr<IDisconnectable> m_Link;
};

SMonitorMessage TextMessage(const wchar_t* wszChain, const wchar_t* wszText)
{
    SMonitorMessage Message;
    Message.m_emmtType = emmtMonitorTextMessage;
    Message.m_iDeviceID = DEVICE;
    Message.m_wsText = wszText;
    Message.m_wsMonitorsChain = wszChain;
    return Message;
}

TEST(MonitorPeerTest, LoginsIdentifiersDeviceRecordsAndRoutesAcrossEngines)
{
    if (!CanRunScriptedPeer())
        GTEST_SKIP() << "python3 is not installed";
    SEngine Server(new AutoDeleteThreadObjectImpl<CServerManager>());
    CAccessRightsTable* pTable = Server.m_Manager->GetAccessRights();
    pTable->AddDevice(DEVICE, L"devicepw");
    pTable->AddUser(L"ann", L"annpw", false);
    pTable->AddUser(L"bob", L"bobpw", false);
    pTable->AddUserDeviceEntry(L"ann", DEVICE, 5);
    ASSERT_TRUE(Server.StartPolling());
    int iTcpPort = 0;
    ASSERT_TRUE(Server.m_Manager->StartServerRole(&Server.m_Provider, "127.0.0.1", nullptr, &iTcpPort));

    // A wrong password: refused, logged without the password, no channel and no identifier.
    SEngine Wrong(new AutoDeleteThreadObjectImpl<CTestManager>());
    ASSERT_TRUE(Wrong.StartPolling());
    ASSERT_TRUE(Wrong.ConnectAsMonitor(iTcpPort, L"ann", L"guessedpw"));
    ASSERT_TRUE(Eventually([&] { return Server.LogHolds("User Rejection (internal permissions)"); }));
    EXPECT_EQ(0u, Server.m_Manager->GetMonitorChannels()->GetCount());

    SEngine Ann(new AutoDeleteThreadObjectImpl<CTestManager>());
    ASSERT_TRUE(Ann.StartPolling());
    ASSERT_TRUE(Ann.ConnectAsMonitor(iTcpPort, L"ann", L"annpw"));
    ASSERT_TRUE(Eventually([&] { return Ann.RemoteId() == 1; }));
    SEngine Bob(new AutoDeleteThreadObjectImpl<CTestManager>());
    ASSERT_TRUE(Bob.StartPolling());
    ASSERT_TRUE(Bob.ConnectAsMonitor(iTcpPort, L"bob", L"bobpw"));
    ASSERT_TRUE(Eventually([&] { return Bob.RemoteId() == 2; }));
    EXPECT_EQ(2u, Server.m_Manager->GetMonitorChannels()->GetCount());
    EXPECT_EQ(0, Wrong.RemoteId());

    // The device: its configuration, two statuses.
    CTemporaryDirectory Directory;
    const std::string Go = Directory.Narrow("go");
    const std::string Done = Directory.Narrow("done");
    const std::string Script =
        "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"7\" tvx:Password=\"devicepw\"/>\n"
        "send <tvx:CaptureDeviceStatus "
        "tvx:DeviceID=\"7\"><tvx:Name>First</tvx:Name></tvx:CaptureDeviceStatus>\n"
        "wait-file " +
        Go +
        "\n"
        "send <tvx:CaptureDeviceStatus "
        "tvx:DeviceID=\"7\"><tvx:Name>Second</tvx:Name></tvx:CaptureDeviceStatus>\n"
        "wait-file " +
        Done + "\n";
    CScriptedPeerRun Device("--tcp-connect 127.0.0.1:" + std::to_string(iTcpPort), Script,
                            SScriptedPeerOptions().Timeout(120));
    CCaptureDeviceConfiguration Configuration;
    ASSERT_TRUE(Eventually([&] { return Ann.m_Manager->GetLastDeviceConfiguration(DEVICE, Configuration); }))
        << Device.Output();
    EXPECT_TRUE(Configuration.m_wsPassword.empty());
    std::ofstream(Go) << "go\n";
    CCaptureDeviceStatus Status;
    ASSERT_TRUE(Eventually(
        [&] { return Ann.m_Manager->GetLastDeviceStatus(DEVICE, Status) && Status.m_wsName == L"Second"; }))
        << Device.Output();

    // Routes: "2" ends at the server's own behaviour (handler 2); "1,3" and "2,2" go on through the
    // monitor channels 1 and 2 to handler 3 of ann's engine and handler 2 of bob's.
    CStickyPtr<CRecordingBehavior> AnnSecond(new CRecordingBehaviorObject());
    ASSERT_EQ(3, Ann.m_Manager->AddMonitorHandler(AnnSecond.Get()));
    SMonitorMessage Message = TextMessage(L"2", L"local");
    EXPECT_EQ(1, Server.m_Manager->DistributeMonitorMessage(Message, 4));
    EXPECT_EQ(1, Server.CountLines("HandleTextMessage 7 local"));
    Message = TextMessage(L"1,3", L"to ann");
    EXPECT_EQ(1, Server.m_Manager->DistributeMonitorMessage(Message, 4));
    Message = TextMessage(L"2,2", L"to bob");
    EXPECT_EQ(1, Server.m_Manager->DistributeMonitorMessage(Message, 4));
    ASSERT_TRUE(Eventually(
        [&]
        {
            for (const std::string& Line : AnnSecond->Lines())
                if (Line == "HandleTextMessage 7 to ann")
                    return true;
            return false;
        }));
    ASSERT_TRUE(Eventually([&] { return Bob.CountLines("HandleTextMessage 7 to bob") == 1; }));
    EXPECT_EQ(0, Ann.CountLines("to ann"));
    // Everything the server sent bob before has arrived: he never heard of the device.
    EXPECT_FALSE(Bob.m_Manager->IsKnownDevice(DEVICE));
    EXPECT_EQ(0, Bob.CountLines("to ann"));
    EXPECT_EQ(0, Ann.CountLines("to bob"));
    EXPECT_EQ(0, Ann.CountLines("local"));
    EXPECT_FALSE(Wrong.m_Manager->IsKnownDevice(DEVICE));
    for (const char* szSecret : {"guessedpw", "annpw", "bobpw", "devicepw"})
        EXPECT_FALSE(Server.LogHolds(szSecret)) << szSecret;

    std::ofstream(Done) << "done\n";
    EXPECT_TRUE(Device.Finish()) << Device.Output();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
