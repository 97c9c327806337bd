// The server role against hostile peers, all of them scripted peers written from the byte layouts
// (tests/peers/scripted_peer.py): a device with a video channel, monitors at levels 7, 2 and 1, and
// a conversation that never logged in. A level-1 monitor's "Text Message" that claims the server
// role is checked by its type's level and comes back rejected instead of reaching the conversation
// its DeviceID numbers; nobody but the device's own conversation speaks for the device, and nobody
// routes along a chain that is not their own; a monitor that logs out leaves the stream it watched
// at once (the device is told to stop); a device's end reaches only the monitors told of it. Then
// password guessing: pipelined guesses end the conversation after a few, the right password behind
// them does not log in, and the address then waits while a login before the guessing was not slowed.
// Last, "Error" messages from a peer that is not our server reach the log once, cut short, and so
// does the name of a failed login.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/XmlDocument.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/streams/MediaStreamsMap.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MonitorMessage.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/DeviceTestSupport.h"
#include "tests/manager/PeerTestSupport.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int32_t DEVICE = 51;

std::string Send(IXMLAble& Record)
{
    return "send " + RecordXml(Record) + "\n";
}

std::string LoginXml(const std::string& User, const std::string& Password)
{
    return "<tvx:MonitorIdentification><tvx:UserName>" + User + "</tvx:UserName><tvx:Password>" + Password +
           "</tvx:Password></tvx:MonitorIdentification>";
}

std::string Login(const std::string& User, const std::string& Password)
{
    return "send " + LoginXml(User, Password) + "\n";
}

std::string Maintenance(const std::string& Type)
{
    return "send " + MaintenanceXml(Type) + "\n";
}

std::string TextCommand(int32_t iDeviceID, const wchar_t* wszText, bool bServerRole)
{
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectTextMessage;
    Command.m_iDeviceID = iDeviceID;
    Command.m_wsText = wszText;
    if (bServerRole)
        Command.m_emrMachineRole = emrServer;
    return Send(Command);
}

std::string MonitorMessage(EMonitorMessageType emmtType, const wchar_t* wszText,
                           const wchar_t* wszChain = L"")
{
    SMonitorMessage Message;
    Message.m_emmtType = emmtType;
    Message.m_iDeviceID = DEVICE;
    Message.m_wsText = wszText;
    Message.m_wsMonitorsChain = wszChain;
    return Send(Message);
}

// A TCP frame of the product's framing around one message.
std::string FrameHex(const std::string& Record)
{
    const std::string Text = "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\">" + Record + "</tvx:Message>";
    std::string Bytes = "\x01\x2a\x53\xe8";
    for (int i = 0; i < 4; ++i)
        Bytes.push_back(static_cast<char>((Text.size() >> (8 * i)) & 0xFF));
    Bytes += Text;
    std::string Hex;
    char szByte[3];
    for (const unsigned char c : Bytes)
    {
        std::snprintf(szByte, sizeof(szByte), "%02x", c);
        Hex += szByte;
    }
    return Hex;
}

class HostilePeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!CanRunScriptedPeer())
            GTEST_SKIP() << "python3 is not installed";
        m_Provider.SetTrafficListener(&m_Listener);
        m_Manager = MakeDevicesTestManager();
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
        ASSERT_EQ(1, m_Manager->StartPollingThreads(&m_Listener, 1));
        CAccessRightsTable* pTable = m_Manager->GetAccessRights();
        pTable->AddDevice(DEVICE, L"dev51pw");
        for (const wchar_t* wszUser : {L"ann", L"bob", L"cid", L"eve"})
            pTable->AddUser(wszUser, std::wstring(L"pw-") + wszUser, false);
        pTable->AddUserDeviceEntry(L"ann", DEVICE, edalAdvanced);
        pTable->AddUserDeviceEntry(L"cid", DEVICE, edalAdvanced);
        pTable->AddUserDeviceEntry(L"bob", DEVICE, edalSearchable);
        ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", nullptr, &m_iTcpPort));
    }
    void TearDown() override
    {
        if (!m_Manager)
            return;
        m_Manager->ReleaseAllResources();
        m_Manager->SetLogger(nullptr);
        m_Provider.SetTrafficListener(nullptr);
    }
    std::string Target() const { return "--tcp-connect 127.0.0.1:" + std::to_string(m_iTcpPort); }
    std::string File(const std::string& Name) { return m_Directory.Narrow(Name); }
    void Release(const std::string& Name) { std::ofstream(File(Name)) << "go\n"; }
    std::string SaveFolder(const std::string& Folder)
    {
        std::filesystem::create_directories(m_Directory.Narrow(Folder));
        return m_Directory.Narrow(Folder);
    }
    // Everything a peer saved, in one text.
    std::string Saved(const std::string& Folder)
    {
        std::string All;
        for (int i = 1;
             std::filesystem::exists(m_Directory.Narrow(Folder + "/" + std::to_string(i) + ".xml")); ++i)
        {
            std::ifstream In(m_Directory.Narrow(Folder + "/" + std::to_string(i) + ".xml"), std::ios::binary);
            std::stringstream Text;
            Text << In.rdbuf();
            All += Text.str() + "\n";
        }
        return All;
    }
    bool DeviceArrived()
    {
        CCaptureDeviceStatus Status;
        return m_Manager->GetLastDeviceStatus(DEVICE, Status) && !Status.m_VideoChannels.empty();
    }

    CTemporaryDirectory m_Directory;
    CSocketTrafficListener m_Listener;
    CSingleAddressProvider m_Provider;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CStickyPtr<CDevicesTestManager> m_Manager;
    int m_iTcpPort = 0;
};

TEST_F(HostilePeerTest, RightsHoldForCommandsMonitorMessagesStreamsAndADevicesEnd)
{
    CCaptureDeviceStatus Status;
    Status.m_iDeviceID = DEVICE;
    Status.m_wsName = L"Quay";
    Status.m_VideoChannels.resize(1);
    Status.m_VideoChannels[0].m_wsName = L"Front";
    Status.m_VideoChannels[0].m_bEnable = true;
    const std::string DeviceScript =
        "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"51\" tvx:Password=\"dev51pw\"/>\n" + Send(Status) +
        "await CaptureDeviceCommand Type=\"Text Message\" DeviceID=51 Text=from-ann\n"
        "await CaptureDeviceCommand Type=\"Start Streaming\" DeviceID=51\n"
        "await CaptureDeviceCommand Type=\"Stop Streaming\" DeviceID=51\n"
        "wait-file " +
        File("go-text") + "\n" + MonitorMessage(emmtDeviceTextMessage, L"real-text") + "wait-file " +
        File("go-end") + "\n" + MonitorMessage(emmtDeviceDisconnection, L"") + "wait-file " + File("done") +
        "\n";
    CScriptedPeerRun Device(Target(), DeviceScript,
                            SScriptedPeerOptions().Timeout(180).SaveTo(SaveFolder("device")));
    ASSERT_TRUE(EventuallyWhile([&] { return DeviceArrived(); }, [&] { return Device.Running(); }))
        << Device.Result();
    // The device's conversation is the only one yet: its number is the last one given.
    const int32_t iDeviceConversation = m_Manager->GetConnectionsSet()->GetLastNumber();

    // Level 1 claiming the server role for a type that is no storage command, aimed at the
    // device's conversation by its number: checked by the type's level and rejected.
    const std::string EveScript =
        Login("eve", "pw-eve") + Maintenance("Ready") + "await MonitorCommand Type=\"Set Monitor ID\"\n" +
        TextCommand(iDeviceConversation, L"from-eve", true) + TextCommand(DEVICE, L"from-eve-direct", true) +
        "await MonitorCommand Type=\"Device Command Rejected\"\n" +
        "await MonitorCommand Type=\"Device Command Rejected\"\n";
    CScriptedPeerRun Eve(Target(), EveScript, SScriptedPeerOptions().Timeout(180));

    // Level 7: a text to the device, a stream it watches, then its log-out.
    const std::string AnnScript =
        Login("ann", "pw-ann") + Maintenance("Ready") + "await CaptureDeviceConfig DeviceID=51\n" +
        TextCommand(DEVICE, L"from-ann", false) +
        "send <tvx:CaptureDeviceCommand tvx:Type=\"Start Streaming\" "
        "tvx:DeviceID=\"51\"><tvx:MediaType>Video</tvx:MediaType><tvx:Index>0</"
        "tvx:Index></tvx:CaptureDeviceCommand>\n"
        "wait-file " +
        File("go-logout") + "\n" + Login("logout", "byebyeus") + "wait-file " + File("done") + "\n";
    CScriptedPeerRun Ann(Target(), AnnScript, SScriptedPeerOptions().Timeout(180));
    EXPECT_TRUE(Eve.Finish()) << Eve.Output();
    ASSERT_TRUE(EventuallyWhile([&] { return m_Manager->GetMediaStreams()->GetCount() == 1; },
                                [&] { return Ann.Running(); }));
    // Eve's conversation ended with her connection: ann's channel is the only one.
    ASSERT_TRUE(Eventually([&] { return m_Manager->GetMonitorChannels()->GetCount() == 1; }));
    Release("go-logout");

    // Level 7 and told of the device: the one who must hear only the device itself.
    const std::string CidScript = Login("cid", "pw-cid") + Maintenance("Ready") +
                                  "await CaptureDeviceConfig DeviceID=51\n"
                                  "wait-file " +
                                  File("go-text") +
                                  "\nawait MonitorCommand Type=\"Device Text Message\" Text=real-text\n"
                                  "await MonitorCommand Type=\"Device Disconnection\" DeviceID=51\n";
    CScriptedPeerRun Cid(Target(), CidScript, SScriptedPeerOptions().Timeout(180).SaveTo(SaveFolder("cid")));
    ASSERT_TRUE(EventuallyWhile([&] { return m_Manager->GetMonitorChannels()->GetCount() == 2; },
                                [&] { return Cid.Running(); }));

    // A conversation that never logged in speaks for the device and routes along every chain; a
    // level-2 monitor routes along chains that are not its own. Their test messages come back
    // after the server took what came before.
    std::string Forged = Maintenance("Ready") + MonitorMessage(emmtDeviceTextMessage, L"fake-device") +
                         MonitorMessage(emmtCallResponse, L"fake-call") +
                         MonitorMessage(emmtDeviceRoutingStatistics, L"fake-statistics");
    std::string Routed;
    for (const wchar_t* wszChain : {L"1,1", L"2,1", L"3,1", L"4,1", L"5,1"})
        Routed += MonitorMessage(emmtMonitorTextMessage, L"fake-route", wszChain);
    const std::string MalScript = Forged + Routed + Maintenance("Test Message") +
                                  "await MaintenanceMessage Type=\"Test Message Received\"\n";
    CScriptedPeerRun Mal(Target(), MalScript, SScriptedPeerOptions().Timeout(180));
    const std::string BobScript =
        Login("bob", "pw-bob") + Maintenance("Ready") + "await MonitorCommand Type=\"Set Monitor ID\"\n" +
        Routed + MonitorMessage(emmtDeviceTextMessage, L"fake-bob") + Maintenance("Test Message") +
        "await MaintenanceMessage Type=\"Test Message Received\"\n"
        "wait-file " +
        File("go-bob") + "\n" + Maintenance("Test Message") +
        "await MaintenanceMessage Type=\"Test Message Received\"\n";
    CScriptedPeerRun Bob(Target(), BobScript, SScriptedPeerOptions().Timeout(180).SaveTo(SaveFolder("bob")));
    EXPECT_TRUE(Mal.Finish()) << Mal.Output();
    ASSERT_TRUE(EventuallyWhile([&]
                                { return Saved("bob").find("Test Message Received") != std::string::npos; },
                                [&] { return Bob.Running(); }))
        << Bob.Output();
    // Mal's eight and bob's five but the one along his own chain.
    EXPECT_LE(12u, LoggedWith(*m_Logger, "Monitor message refused").size());
    Release("go-text");
    Release("go-end");
    EXPECT_TRUE(Cid.Finish()) << Cid.Output();
    Release("go-bob");
    EXPECT_TRUE(Bob.Finish()) << Bob.Output();
    Release("done");
    EXPECT_TRUE(Ann.Finish()) << Ann.Output();
    EXPECT_TRUE(Device.Finish()) << Device.Output();

    const std::string ToDevice = Saved("device");
    EXPECT_EQ(std::string::npos, ToDevice.find("from-eve")) << ToDevice;
    const std::string ToCid = Saved("cid");
    for (const char* szForged : {"fake-device", "fake-call", "fake-statistics", "fake-route", "fake-bob"})
        EXPECT_EQ(std::string::npos, ToCid.find(szForged)) << szForged;
    // Bob was never told of the device, so he does not hear of its end either.
    const std::string ToBob = Saved("bob");
    EXPECT_EQ(std::string::npos, ToBob.find("Device Disconnection")) << ToBob;
    EXPECT_EQ(std::string::npos, ToBob.find("CaptureDeviceConfig")) << ToBob;
}

TEST_F(HostilePeerTest, GuessesEndTheConversationAndTheAddressWaits)
{
    CLoginThrottle::SSettings Settings;
    Settings.m_iConversationFailures = 3;
    Settings.m_iAddressFailures = 3;
    // Far beyond the test's own length: the wait cannot run out while the test looks.
    Settings.m_uiFirstDelay = 600ull * 1000000;
    Settings.m_uiLongestDelay = 600ull * 1000000;
    m_Manager->GetLoginThrottle().SetSettings(Settings);

    // A login before any guessing is not slowed.
    CScriptedPeerRun First(Target(),
                           Login("ann", "pw-ann") + "await MonitorCommand Type=\"Set Monitor ID\"\n" +
                               Maintenance("Test Message") +
                               "await MaintenanceMessage Type=\"Test Message Received\"\n",
                           SScriptedPeerOptions().Timeout(120));
    EXPECT_TRUE(First.Finish()) << First.Output();

    // 200 wrong passwords, each with a test message behind it, and the right one last, in one
    // write: the conversation ends after three, and the right password is never checked.
    std::string Hex;
    for (int i = 0; i < 200; ++i)
        Hex +=
            FrameHex(LoginXml("ann", "guess" + std::to_string(i))) + FrameHex(MaintenanceXml("Test Message"));
    Hex += FrameHex(LoginXml("ann", "pw-ann")) + FrameHex(MaintenanceXml("Test Message"));
    CScriptedPeerRun Guesser(Target(), "raw " + Hex + "\nexpect-close\n",
                             SScriptedPeerOptions().Timeout(120).SaveTo(SaveFolder("guesser")));
    EXPECT_TRUE(Guesser.Finish()) << Guesser.Output();
    const std::string ToGuesser = Saved("guesser");
    EXPECT_EQ(std::string::npos, ToGuesser.find("Set Monitor ID")) << ToGuesser;

    // The address now waits: even the right password is not checked on a new conversation.
    CScriptedPeerRun Later(Target(), Login("ann", "pw-ann") + "expect-close\n",
                           SScriptedPeerOptions().Timeout(120).SaveTo(SaveFolder("later")));
    EXPECT_TRUE(Later.Finish()) << Later.Output();
    EXPECT_EQ(std::string::npos, Saved("later").find("Set Monitor ID"));
    EXPECT_EQ(1u, LoggedWith(*m_Logger, "Logins from an address delayed after failures").size());
    // The guesses were refused in one episode: one line for them all.
    EXPECT_EQ(1u, LoggedWith(*m_Logger, "User Rejection").size());
    for (const auto& Message : m_Logger->Messages())
        EXPECT_EQ(std::string::npos, Message.m_sText.find("guess1")) << Message.m_sText;
}

TEST_F(HostilePeerTest, AStrangersErrorsAndLoginNamesReachTheLogShort)
{
    const std::string Long(20000, 'E');
    std::string Script;
    for (int i = 0; i < 5; ++i)
        Script += "send " + MaintenanceXml("Error", "<tvx:Error>" + Long + "</tvx:Error>") + "\n";
    Script += Login(std::string(20000, 'n'), "wrong");
    Script += Maintenance("Test Message") + "await MaintenanceMessage Type=\"Test Message Received\"\n";
    CScriptedPeerRun Stranger(Target(), Script, SScriptedPeerOptions().Timeout(120));
    EXPECT_TRUE(Stranger.Finish()) << Stranger.Output();
    EXPECT_EQ(1u, LoggedWith(*m_Logger, "Error message received").size());
    const std::vector<std::string> Logged = LoggedWith(*m_Logger, "Error message received from a peer");
    ASSERT_EQ(1u, Logged.size());
    EXPECT_GT(1000u, Logged[0].size()) << Logged[0];
    EXPECT_NE(std::string::npos, Logged[0].find("20000")) << Logged[0];
    const std::vector<std::string> Rejected = LoggedWith(*m_Logger, "User Rejection");
    ASSERT_EQ(1u, Rejected.size());
    EXPECT_GT(1000u, Rejected[0].size()) << Rejected[0];
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
