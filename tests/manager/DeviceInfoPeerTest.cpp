// Device information and command permissions over real conversations with the scripted peer
// (tests/peers/scripted_peer.py, written from the byte layouts): the engine in the server role
// takes a device whose conversation also carries a logged-in user, then monitors log in at their
// levels. A level-7 monitor receives the device's messages in their order and without any secret,
// its "Set Channel Attributes" reaches the device with the channel's own name, and a command above
// its level comes back as "Device Command Rejected"; a level-2 monitor learns of the device only
// by "Find Devices".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/XmlDocument.h"
#include "manager/monitors/AccessRightsTable.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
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
const char* const SECRETS[] = {"dev51pw",    "sms4321", "cfg51pw", "streamuser51",
                               "streampw51", "pw-ann",  "pw-bob",  "pw-dave"};

// The record as the peer's "send" step.
std::string SendRecord(IXMLAble& Record)
{
    return "send " + RecordXml(Record) + "\n";
}

std::string Login(const std::string& User, const std::string& Password)
{
    return "send <tvx:MonitorIdentification><tvx:UserName>" + User + "</tvx:UserName><tvx:Password>" +
           Password + "</tvx:Password></tvx:MonitorIdentification>\n";
}

std::string Maintenance(const std::string& Type, const std::string& Body = "")
{
    return "send <tvx:MaintenanceMessage tvx:Type=\"" + Type + "\">" + Body + "</tvx:MaintenanceMessage>\n";
}

// The device's messages as a monitor of that level receives them, in their order.
std::string ExpectDeviceMessages(const std::string& Level)
{
    return "await CaptureDeviceConfig DeviceID=51\n"
           "expect MaintenanceMessage Type=\"Device User\" DeviceID=51 Name=dave\n"
           "expect MaintenanceMessage Type=\"Set Device Access Level\" DeviceID=51 DeviceAccessLevel=" +
           Level +
           "\n"
           "expect CaptureDeviceStatus DeviceID=51\n"
           "expect CaptureDeviceRules DeviceID=51\n"
           "expect CaptureDeviceStatusExtension DeviceID=51\n"
           "expect CaptureDeviceEvent Type=\"Input Port Wakeup\" DeviceID=51\n"
           "expect CaptureDeviceEvent Type=\"Battery power too low\" DeviceID=51\n";
}

class DeviceInfoPeerTest : public ::testing::Test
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
        pTable->AddUser(L"ann", L"pw-ann", false);
        pTable->AddUser(L"bob", L"pw-bob", false);
        pTable->AddUser(L"dave", L"pw-dave", false);
        pTable->AddUserDeviceEntry(L"ann", DEVICE, edalAdvanced);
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
    // The device's records: its video channel 0 is named "Front", its input port woke it up, its
    // battery is below the rules' minimum, and its rules name an outside stream with credentials.
    std::string DeviceScript()
    {
        CCaptureDeviceStatus Status;
        Status.m_iDeviceID = DEVICE;
        Status.m_wsName = L"Harbour Camera";
        Status.m_bPortWakeup = true;
        Status.m_VideoChannels.resize(1);
        Status.m_VideoChannels[0].m_wsName = L"Front";
        CCaptureDeviceRules Rules;
        Rules.m_iDeviceID = DEVICE;
        Rules.m_bMinPartialPowerSet = true;
        Rules.m_dMinPartialPower = 0.2;
        SMediaOutputStream Stream;
        Stream.m_wsUserName = L"streamuser51";
        Stream.m_wsPassword = L"streampw51";
        Rules.m_MediaOutputStreams.push_back(Stream);
        CCaptureDeviceStatusExtension Extension;
        Extension.m_iDeviceID = DEVICE;
        Extension.m_dPartialPower = 0.1;
        return Login("dave", "pw-dave") +
               "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"51\" tvx:Password=\"dev51pw\" "
               "tvx:SMSCommandAuthCode=\"sms4321\" tvx:ConfigPassword=\"cfg51pw\"/>\n" +
               SendRecord(Status) + SendRecord(Rules) + SendRecord(Extension) +
               "await CaptureDeviceCommand Type=\"Set Channel Attributes\" DeviceID=51 Name=Front\n" +
               "wait-file " + m_Directory.Narrow("done") + "\n";
    }
    bool DeviceRecordsArrived()
    {
        CCaptureDeviceStatusExtension Extension;
        CCaptureDeviceRules Rules;
        double dMinimum = 0.0;
        return m_Manager->GetLastDeviceStatusExtension(DEVICE, Extension) &&
               Extension.m_dPartialPower > 0.0 && m_Manager->GetLastDeviceRules(DEVICE, Rules) &&
               Rules.GetMinPartialPower(dMinimum);
    }
    // The messages a peer saved, in arrival order.
    std::vector<std::string> Saved(const std::string& Folder)
    {
        std::vector<std::string> Texts;
        for (int i = 1;
             std::filesystem::exists(m_Directory.Narrow(Folder + "/" + std::to_string(i) + ".xml")); ++i)
        {
            std::ifstream In(m_Directory.Narrow(Folder + "/" + std::to_string(i) + ".xml"), std::ios::binary);
            std::stringstream Text;
            Text << In.rdbuf();
            Texts.push_back(Text.str());
        }
        return Texts;
    }
    std::string SaveFolder(const std::string& Folder)
    {
        std::filesystem::create_directories(m_Directory.Narrow(Folder));
        return m_Directory.Narrow(Folder);
    }
    void ExpectNoSecrets(const std::vector<std::string>& Texts)
    {
        for (const std::string& Text : Texts)
            for (const char* szSecret : SECRETS)
                EXPECT_EQ(std::string::npos, Text.find(szSecret)) << szSecret << " in " << Text;
    }

    CTemporaryDirectory m_Directory;
    CSocketTrafficListener m_Listener;
    CSingleAddressProvider m_Provider;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CStickyPtr<CDevicesTestManager> m_Manager;
    int m_iTcpPort = 0;
};

TEST_F(DeviceInfoPeerTest, MonitorsLearnOfTheDeviceByTheirLevelAndCommandsAreCheckedByIt)
{
    CScriptedPeerRun Device(Target(), DeviceScript(), SScriptedPeerOptions().Timeout(120));
    ASSERT_TRUE(EventuallyWhile([&] { return DeviceRecordsArrived(); }, [&] { return Device.Running(); }))
        << Device.Result();

    // Level 7: the device's messages in order; a renaming keeps the channel's name; a command
    // that needs level 8 comes back rejected with its text.
    const std::string AnnScript =
        Login("ann", "pw-ann") + Maintenance("Ready") + ExpectDeviceMessages("Advanced") +
        "send <tvx:CaptureDeviceCommand tvx:Type=\"Set Channel Attributes\" tvx:DeviceID=\"51\">"
        "<tvx:MediaType>Video</tvx:MediaType><tvx:Index>0</tvx:Index><tvx:Name>Hacked</tvx:Name>"
        "<tvx:Enable>false</tvx:Enable></tvx:CaptureDeviceCommand>\n"
        "send <tvx:CaptureDeviceCommand tvx:Type=\"Send Media Headers\" tvx:DeviceID=\"51\">"
        "<tvx:MediaType>Video</tvx:MediaType><tvx:Index>0</tvx:Index></tvx:CaptureDeviceCommand>\n"
        "await MonitorCommand Type=\"Device Command Rejected\"\n";
    CScriptedPeerRun Ann(Target(), AnnScript, SScriptedPeerOptions().Timeout(120).SaveTo(SaveFolder("ann")));
    EXPECT_TRUE(Ann.Finish()) << Ann.Output();

    // Level 2: nothing about the device until it asks for it by name.
    const std::string BobScript = Login("bob", "pw-bob") + Maintenance("Ready") +
                                  "await MaintenanceMessage Type=\"Media Recording Status\"\n" +
                                  Maintenance("Find Devices", "<tvx:Name>harbour</tvx:Name>") +
                                  ExpectDeviceMessages("Searchable");
    CScriptedPeerRun Bob(Target(), BobScript, SScriptedPeerOptions().Timeout(120).SaveTo(SaveFolder("bob")));
    EXPECT_TRUE(Bob.Finish()) << Bob.Output();

    std::ofstream(m_Directory.Narrow("done")) << "go\n";
    EXPECT_TRUE(Device.Finish()) << Device.Output();

    const std::vector<std::string> AnnTexts = Saved("ann");
    const std::vector<std::string> BobTexts = Saved("bob");
    ExpectNoSecrets(AnnTexts);
    ExpectNoSecrets(BobTexts);
    // The rejection carries the refused command's document, chain first.
    const auto Rejection = std::find_if(
        AnnTexts.begin(), AnnTexts.end(),
        [](const std::string& Text) { return Text.find("Device Command Rejected") != std::string::npos; });
    ASSERT_NE(AnnTexts.end(), Rejection);
    EXPECT_NE(std::string::npos, Rejection->find("Send Media Headers")) << *Rejection;
    // Bob was told of the device once, after his login notices.
    const auto IsConfig = [](const std::string& Text)
    { return Text.find("CaptureDeviceConfig") != std::string::npos; };
    EXPECT_EQ(1, std::count_if(BobTexts.begin(), BobTexts.end(), IsConfig));
    for (const auto& Message : m_Logger->Messages())
        for (const char* szSecret : SECRETS)
            EXPECT_EQ(std::string::npos, Message.m_sText.find(szSecret)) << Message.m_sText;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
