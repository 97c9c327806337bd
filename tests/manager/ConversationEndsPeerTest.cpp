// The ends of accepted conversations against scripted peers (tests/peers/scripted_peer.py): a peer
// that closes its TCP connection at any step of its handshake (before or after its "Node
// Attributes", logged in or not, device or monitor) leaves nothing behind: its device is no longer
// announced, its monitor channel goes, and a stream it asked for makes the device hear "Stop
// Streaming". A plain-UDP session that its peer ends is disconnected (it stops re-sending and
// leaves the set), not only dropped from the set. A stranger that does not log in within the login
// deadline is ended, however long a disconnection time it asked for, on TCP and on plain UDP, while
// a monitor that logged in stays. Strangers over the per-address cap end the oldest one first.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/XmlDocument.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/streams/MediaStreamsMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/DeviceTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int32_t DEVICE = 52;

std::string DeviceIdentification()
{
    CCaptureDeviceStatus Status;
    Status.m_iDeviceID = DEVICE;
    Status.m_wsName = L"Pier";
    Status.m_VideoChannels.resize(1);
    Status.m_VideoChannels[0].m_wsName = L"Front";
    Status.m_VideoChannels[0].m_bEnable = true;
    return "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"52\" tvx:Password=\"dev52pw\"/>\nsend " +
           RecordXml(Status) + "\n";
}

const std::string NODE_ATTRIBUTES =
    "send " +
    MaintenanceXml("Node Attributes", "<tvx:ApplicationName>Scripted Peer</tvx:ApplicationName>"
                                      "<tvx:ProductName>Peer</tvx:ProductName>"
                                      "<tvx:Version>7.1.0.0</tvx:Version>"
                                      "<tvx:DisconnectionTime>60</tvx:DisconnectionTime>") +
    "\n";

std::string Login(const std::string& User, const std::string& Password)
{
    return "send <tvx:MonitorIdentification><tvx:UserName>" + User + "</tvx:UserName><tvx:Password>" +
           Password + "</tvx:Password></tvx:MonitorIdentification>\n";
}

class ConversationEndsPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!CanRunScriptedPeer())
            GTEST_SKIP() << "python3 is not installed";
        m_Provider.SetTrafficListener(&m_Listener);
        m_Manager = MakeDevicesTestManager();
        m_Manager->SetLogger(m_Logger.Get());
        m_Manager->Start();
        ASSERT_EQ(1, m_Manager->StartPollingThreads(&m_Listener, 1));
        CAccessRightsTable* pTable = m_Manager->GetAccessRights();
        pTable->AddDevice(DEVICE, L"dev52pw");
        pTable->AddUser(L"ann", L"pw-ann", false);
        pTable->AddUserDeviceEntry(L"ann", DEVICE, edalAdvanced);
        ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", &m_iUdpPort, &m_iTcpPort));
    }
    void TearDown() override
    {
        if (!m_Manager)
            return;
        m_Manager->ReleaseAllResources();
        m_Manager->SetLogger(nullptr);
        m_Provider.SetTrafficListener(nullptr);
    }
    std::string Tcp() const { return "--tcp-connect 127.0.0.1:" + std::to_string(m_iTcpPort); }
    std::string File(const std::string& Name) { return m_Directory.Narrow(Name); }
    void Release(const std::string& Name) { std::ofstream(File(Name)) << "go\n"; }
    bool DeviceAnnounced() { return m_Manager->GetCaptureDeviceChannels()->HasDevice(DEVICE); }
    size_t Conversations() { return m_Manager->GetConnectionsSet()->GetCount(); }
    size_t Monitors() { return m_Manager->GetMonitorChannels()->GetCount(); }

    CTemporaryDirectory m_Directory;
    CSocketTrafficListener m_Listener;
    CSingleAddressProvider m_Provider;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CStickyPtr<CDevicesTestManager> m_Manager;
    int m_iTcpPort = 0;
    int m_iUdpPort = 0;
};

TEST_F(ConversationEndsPeerTest, AClosedConnectionEndsItsConversationAtEveryHandshakeStep)
{
    enum EHeld
    {
        ehNothing,
        ehDevice,
        ehMonitor
    };
    const struct
    {
        const char* m_szStep;
        std::string m_sScript;
        EHeld m_ehHeld;
    } CASES[] = {
        {"nothing sent", "", ehNothing},
        {"attributes only", NODE_ATTRIBUTES, ehNothing},
        {"device without attributes", DeviceIdentification(), ehDevice},
        {"device after attributes", NODE_ATTRIBUTES + DeviceIdentification(), ehDevice},
        {"monitor without attributes",
         Login("ann", "pw-ann") + "await MonitorCommand Type=\"Set Monitor ID\"\n", ehMonitor},
        {"monitor after attributes",
         NODE_ATTRIBUTES + Login("ann", "pw-ann") + "await MonitorCommand Type=\"Set Monitor ID\"\n",
         ehMonitor},
    };
    int iCase = 0;
    for (const auto& Case : CASES)
    {
        SCOPED_TRACE(Case.m_szStep);
        const std::string Go = "go" + std::to_string(++iCase);
        CScriptedPeerRun Peer(Tcp(), Case.m_sScript + "wait-file " + File(Go) + "\nclose\n",
                              SScriptedPeerOptions().Timeout(120));
        ASSERT_TRUE(EventuallyWhile(
            [&]
            {
                switch (Case.m_ehHeld)
                {
                    case ehDevice:
                        return DeviceAnnounced();
                    case ehMonitor:
                        return Monitors() == 1;
                    default:
                        return Conversations() == 1;
                }
            },
            [&] { return Peer.Running(); }))
            << Peer.Output();
        Release(Go);
        EXPECT_TRUE(Peer.Finish()) << Peer.Output();
        EXPECT_TRUE(Eventually([&] { return Conversations() == 0 && Monitors() == 0 && !DeviceAnnounced(); }))
            << Conversations() << " conversations, " << Monitors() << " monitors";
    }
}

TEST_F(ConversationEndsPeerTest, AMonitorThatClosesWithoutItsHandshakeStopsItsStream)
{
    CScriptedPeerRun Device(Tcp(),
                            DeviceIdentification() +
                                "await CaptureDeviceCommand Type=\"Start Streaming\" DeviceID=52\n"
                                "await CaptureDeviceCommand Type=\"Stop Streaming\" DeviceID=52\n",
                            SScriptedPeerOptions().Timeout(120));
    ASSERT_TRUE(EventuallyWhile([&] { return DeviceAnnounced(); }, [&] { return Device.Running(); }))
        << Device.Output();
    CScriptedPeerRun Monitor(
        Tcp(),
        Login("ann", "pw-ann") + "send " + MaintenanceXml("Ready") +
            "\nawait CaptureDeviceConfig DeviceID=52\n"
            "send <tvx:CaptureDeviceCommand tvx:Type=\"Start Streaming\" tvx:DeviceID=\"52\">"
            "<tvx:MediaType>Video</tvx:MediaType><tvx:Index>0</tvx:Index>"
            "</tvx:CaptureDeviceCommand>\n"
            "wait-file " +
            File("leave") + "\nclose\n",
        SScriptedPeerOptions().Timeout(120));
    ASSERT_TRUE(EventuallyWhile([&] { return m_Manager->GetMediaStreams()->GetCount() == 1; },
                                [&] { return Monitor.Running(); }))
        << Monitor.Output();
    Release("leave");
    EXPECT_TRUE(Monitor.Finish()) << Monitor.Output();
    // The device's script ends only once "Stop Streaming" came.
    EXPECT_TRUE(Device.Finish()) << Device.Output();
    EXPECT_TRUE(Eventually([&] { return m_Manager->GetMediaStreams()->GetCount() == 0; }));
}

TEST_F(ConversationEndsPeerTest, APlainUdpSessionItsPeerEndsIsDisconnected)
{
    // 0x02 ends the session, 0x10 resets it: both end an accepted one.
    for (const char* szFlags : {"2", "16"})
    {
        SCOPED_TRACE(szFlags);
        const std::string Go = std::string("end") + szFlags;
        CScriptedPeerRun Peer("--udp-connect 127.0.0.1:" + std::to_string(m_iUdpPort),
                              NODE_ATTRIBUTES + "wait-file " + File(Go) + "\npacket 18 flags=" + szFlags +
                                  "\n",
                              SScriptedPeerOptions().Timeout(120));
        CStickyPtr<CMessagingConnectionContext> Context;
        ASSERT_TRUE(EventuallyWhile(
            [&]
            {
                CConnectionsSet* pSet = m_Manager->GetConnectionsSet();
                return pSet->GetCount() == 1 &&
                       pSet->FindContextById(pSet->GetLastNumber(), Context) != nullptr;
            },
            [&] { return Peer.Running(); }))
            << Peer.Output();
        Release(Go);
        EXPECT_TRUE(Peer.Finish()) << Peer.Output();
        // Disconnected, so its unacknowledged messages are no longer re-sent, and out of the set.
        EXPECT_TRUE(Eventually([&] { return !Context->IsActive() && Conversations() == 0; }))
            << Conversations() << " conversations";
    }
}

TEST_F(ConversationEndsPeerTest, AStrangerIsEndedAtTheLoginDeadlineWhateverItAsks)
{
    // Deadlines count in upkeep passes, one a second.
    m_Manager->SetLoginDeadline(2);
    CScriptedPeerRun Monitor(Tcp(),
                             NODE_ATTRIBUTES + Login("ann", "pw-ann") +
                                 "await MonitorCommand Type=\"Set Monitor ID\"\nwait-file " + File("check") +
                                 "\nsend " + MaintenanceXml("Test Message") +
                                 "\nawait MaintenanceMessage Type=\"Test Message Received\"\n",
                             SScriptedPeerOptions().Timeout(120));
    ASSERT_TRUE(EventuallyWhile([&] { return Monitors() == 1; }, [&] { return Monitor.Running(); }))
        << Monitor.Output();
    // An hour asked for: only a peer that logged in gets it.
    std::string Stranger = NODE_ATTRIBUTES;
    Stranger.replace(Stranger.find(">60<"), 4, ">3600<");
    CScriptedPeerRun TcpStranger(Tcp(), Stranger + "expect-close\n", SScriptedPeerOptions().Timeout(120));
    CScriptedPeerRun UdpStranger("--udp-connect 127.0.0.1:" + std::to_string(m_iUdpPort),
                                 Stranger + "expect-close\n", SScriptedPeerOptions().Timeout(120));
    EXPECT_TRUE(TcpStranger.Finish()) << TcpStranger.Output();
    EXPECT_TRUE(UdpStranger.Finish()) << UdpStranger.Output();
    // The monitor came before the strangers, so its deadline passed too: it still talks.
    Release("check");
    EXPECT_TRUE(Monitor.Finish()) << Monitor.Output();
    EXPECT_EQ(2u, LoggedWith(*m_Logger, "Conversation ended: no login in time").size());
}

TEST_F(ConversationEndsPeerTest, AFrameThatStallsIsEndedLongBeforeTheReceiveTimeOut)
{
    // The login deadline out of the way: only the frame's progress can end it before the minute of
    // the disconnection time. A header that announces 1 MiB, then one byte of it.
    m_Manager->SetLoginDeadline(0);
    m_Manager->SetMinimumFrameRate(1024);
    CScriptedPeerRun Slow(Tcp(), "raw 012A53E8 00001000 41\nexpect-close\n",
                          SScriptedPeerOptions().Timeout(50));
    EXPECT_TRUE(Slow.Finish()) << Slow.Output();
    EXPECT_EQ(1u, LoggedWith(*m_Logger, "Conversation ended: frame too slow").size());
    EXPECT_TRUE(Eventually([&] { return Conversations() == 0; })) << Conversations() << " conversations";
}

TEST_F(ConversationEndsPeerTest, StrangersOverTheCapEndTheOldestFirstAndALoginIsNotCounted)
{
    // Two before login from one address; the deadline out of the way.
    m_Manager->SetLoginDeadline(0);
    m_Manager->SetStrangerCaps(2, 0);
    CScriptedPeerRun Monitor(Tcp(),
                             Login("ann", "pw-ann") +
                                 "await MonitorCommand Type=\"Set Monitor ID\"\nwait-file " + File("check") +
                                 "\nsend " + MaintenanceXml("Test Message") +
                                 "\nawait MaintenanceMessage Type=\"Test Message Received\"\n",
                             SScriptedPeerOptions().Timeout(120));
    ASSERT_TRUE(EventuallyWhile([&] { return Monitors() == 1; }, [&] { return Monitor.Running(); }))
        << Monitor.Output();
    std::vector<std::unique_ptr<CScriptedPeerRun>> Strangers;
    for (int i = 0; i < 4; ++i)
    {
        const std::string End = i < 2 ? "expect-close\n" : "wait-file " + File("end") + "\nclose\n";
        Strangers.push_back(std::make_unique<CScriptedPeerRun>(Tcp(), NODE_ATTRIBUTES + End,
                                                               SScriptedPeerOptions().Timeout(120)));
        // The third ends the first, the fourth the second: the set holds the monitor and two.
        if (i >= 2)
        {
            EXPECT_TRUE(Strangers[i - 2]->Finish()) << Strangers[i - 2]->Output();
        }
        ASSERT_TRUE(EventuallyWhile([&]
                                    { return Conversations() == static_cast<size_t>(std::min(i, 1) + 2); },
                                    [&] { return Strangers[i]->Running(); }))
            << Strangers[i]->Output();
    }
    Release("check");
    EXPECT_TRUE(Monitor.Finish()) << Monitor.Output();
    Release("end");
    for (auto& Stranger : Strangers)
        EXPECT_TRUE(Stranger->Finish()) << Stranger->Output();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
