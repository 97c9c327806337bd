// Stored files fetched from the server program by a scripted monitor (tests/peers/scripted_peer.py,
// written from the byte layouts): it logs in, asks for a recording of the server's storage with
// the "Request File Content" command, gets one block and "blocks sent", asks again and gets the
// rest through the 64-block window, acknowledging each CRC-checked block; the file arrives
// identical (cmp) for 0, 1, 999, 1,000, 1,001 bytes and 10 MB, over TCP, over plain datagrams and
// over the reliable packet stream, also when the peer loses every seventh block and
// acknowledgement the first time; no packet of the server's pool is given back twice meanwhile.
// A name with "..", or a file of the storage being asked for by a user below the level, gets
// nothing but a file transfer error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "foundation/XmlDocument.h"
#include "records/CaptureDeviceCommand.h"
#include "records/DeviceEnumerations.h"
#include "records/MediaEnumerations.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/ScriptedPeerRun.h"
#include "tests/tools/ServerIdentity.h"

extern char** environ;

namespace tvx
{
namespace TVX_FILE_LOCAL
{

constexpr auto START_LIMIT = std::chrono::seconds(60);
// Stands for the offset in the request until the peer puts the first missing byte there.
constexpr int64_t OFFSET_MARK = 987654321;

// The command element as the peer's steps take it, {offset} in its Position.
std::string RequestXml(const std::string& Name, int32_t iToken)
{
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectRequestFileContent;
    // The server's own storage, asked for through a device number the monitor may use.
    Command.m_iDeviceID = 1;
    Command.m_emrMachineRole = emrServer;
    Command.m_essStorageSource = essRecording;
    Command.m_wsName = std::wstring(Name.begin(), Name.end());
    Command.m_llPosition = OFFSET_MARK;
    Command.m_llSize = 0;
    Command.m_iReceiveToken = iToken;
    std::string Text = test::RecordXml(Command);
    const size_t uMark = Text.find(std::to_string(OFFSET_MARK));
    return uMark == std::string::npos ? ""
                                      : Text.replace(uMark, std::to_string(OFFSET_MARK).size(), "{offset}");
}

class FileFetchProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!test::CanRunScriptedPeer())
            FAIL() << "python3 is not installed (scripts/packages.txt lists it)";
        m_Storage = m_Folder.Narrow("storage");
        std::filesystem::create_directories(m_Storage);
        const std::string Users = m_Folder.Narrow("users");
        std::ofstream(Users) << "user ann password pw-ann\n"
                                "user-level ann 5\n"
                                "user bob password pw-bob\n"
                                "user-level bob 2\n"
                                "device 7 password camera7\n";
        chmod(Users.c_str(), 0600);
        test::PlaceServerIdentity(m_Folder.Path().string());
        std::vector<std::string> Arguments = {TVX_SERVER_PATH,
                                              "--users",
                                              Users,
                                              "--log",
                                              m_Folder.Narrow("server.log"),
                                              "--tcp-port",
                                              "0",
                                              "--udp-port",
                                              "0",
                                              "--ready",
                                              m_Folder.Narrow("ready"),
                                              "--storage",
                                              m_Storage};
        std::vector<char*> Pointers;
        for (std::string& Argument : Arguments)
            Pointers.push_back(Argument.data());
        Pointers.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 1, m_Folder.Narrow("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&Actions, 2, m_Folder.Narrow("stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(0, posix_spawn(&m_iServer, TVX_SERVER_PATH, &Actions, nullptr, Pointers.data(), environ));
        posix_spawn_file_actions_destroy(&Actions);
        const std::string Ready = m_Folder.Narrow("ready");
        const auto Limit = std::chrono::steady_clock::now() + START_LIMIT;
        while (!std::filesystem::exists(Ready))
        {
            ASSERT_EQ(0, waitpid(m_iServer, nullptr, WNOHANG)) << "the server ended";
            ASSERT_LT(std::chrono::steady_clock::now(), Limit) << "the server did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream(Ready) >> m_iTcpPort >> m_iUdpPort;
        ASSERT_GT(m_iTcpPort, 0);
    }
    void TearDown() override
    {
        if (m_iServer > 0)
        {
            kill(m_iServer, SIGTERM);
            int iStatus = 0;
            waitpid(m_iServer, &iStatus, 0);
            std::ifstream Errors(m_Folder.Narrow("stderr"));
            EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0)
                << "the server did not stop cleanly (status " << iStatus << "); its errors:\n"
                << std::string(std::istreambuf_iterator<char>(Errors), {});
        }
    }

    // A recording of no device in the storage: its bytes and its description beside it.
    void Store(const std::string& Name, size_t uSize)
    {
        int iExit = -1;
        test::RunShell(
            "head -c " + std::to_string(uSize) + " /dev/urandom > '" + m_Storage + "/" + Name + "'", &iExit);
        ASSERT_EQ(0, iExit);
        const std::string Base = Name.substr(0, Name.rfind('.'));
        std::ofstream(m_Storage + "/" + Base + ".mfd")
            << "<tvx:MediaFileDescription xmlns:tvx=\"urn:talvex:tvx\"/>";
    }

    // The monitor's attributes (its transport), its login and "Ready".
    static std::string Login(const std::string& User, const std::string& Password,
                             const std::string& Transport = "TCP")
    {
        return "send <tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:ApplicationName>Scripted "
               "Monitor"
               "</tvx:ApplicationName><tvx:TransportProtocol>" +
               Transport +
               "</tvx:TransportProtocol></tvx:MaintenanceMessage>\n"
               "send <tvx:MonitorIdentification><tvx:UserName>" +
               User + "</tvx:UserName><tvx:Password>" + Password +
               "</tvx:Password></tvx:MonitorIdentification>\n"
               "send <tvx:MaintenanceMessage tvx:Type=\"Ready\"/>\n";
    }

    // Fetches every file in one conversation; a line per file: the same bytes or not.
    std::string FetchAll(const std::string& Mode, const std::vector<std::pair<std::string, size_t>>& Files,
                         int iDrop, std::string& Output)
    {
        std::string Script = Login("ann", "pw-ann", Mode.rfind("--tcp", 0) == 0 ? "TCP" : "UDP");
        int32_t iToken = 100;
        for (const auto& File : Files)
            Script += "fetch " + m_Folder.Narrow("got_" + File.first) + " " + std::to_string(File.second) +
                      " " + std::to_string(iDrop) + " " + RequestXml(File.first, ++iToken) + "\n";
        test::CScriptedPeerRun Peer(Mode, Script, test::SScriptedPeerOptions().Timeout(240));
        Output = Peer.Result();
        std::string Report;
        for (const auto& File : Files)
        {
            int iExit = -1;
            test::RunShell("cmp '" + m_Storage + "/" + File.first + "' '" +
                               m_Folder.Narrow("got_" + File.first) + "'",
                           &iExit);
            Report += File.first + (iExit == 0 ? " identical\n" : " differs\n");
        }
        return Report;
    }

    std::vector<std::pair<std::string, size_t>> StoreSizes(const std::string& Prefix)
    {
        std::vector<std::pair<std::string, size_t>> Files;
        for (size_t uSize : {size_t{0}, size_t{1}, size_t{999}, size_t{1000}, size_t{1001}, size_t{10000000}})
        {
            Files.emplace_back(Prefix + std::to_string(uSize) + ".bin", uSize);
            Store(Files.back().first, uSize);
        }
        return Files;
    }

    static std::string Expected(const std::vector<std::pair<std::string, size_t>>& Files)
    {
        std::string Report;
        for (const auto& File : Files)
            Report += File.first + " identical\n";
        return Report;
    }

    // The server's log shows no packet given back to its pool twice.
    void ExpectNoDoubleReturns()
    {
        std::ifstream Log(m_Folder.Narrow("server.log"));
        const std::string Text((std::istreambuf_iterator<char>(Log)), {});
        EXPECT_EQ(std::string::npos, Text.find("Refused return of pool packet")) << Text.substr(0, 2000);
    }

    test::CTemporaryDirectory m_Folder;
    std::string m_Storage;
    pid_t m_iServer = 0;
    int m_iTcpPort = 0;
    int m_iUdpPort = 0;
};

TEST_F(FileFetchProgramTest, EverySizeArrivesWholeOverTcpDatagramsAndThePacketStream)
{
    const auto Files = StoreSizes("rec_");
    for (const std::string& Mode : {"--tcp-connect 127.0.0.1:" + std::to_string(m_iTcpPort),
                                    "--udp-connect 127.0.0.1:" + std::to_string(m_iUdpPort),
                                    "--stream-connect 127.0.0.1:" + std::to_string(m_iUdpPort)})
    {
        std::string Output;
        EXPECT_EQ(Expected(Files), FetchAll(Mode, Files, 0, Output)) << Mode << "\n" << Output;
    }
    ExpectNoDoubleReturns();
}

TEST_F(FileFetchProgramTest, LostBlocksAndAcknowledgementsAreSentAgain)
{
    std::vector<std::pair<std::string, size_t>> Files = {{"lossy.bin", 300000}};
    Store("lossy.bin", 300000);
    for (const std::string& Mode : {"--udp-connect 127.0.0.1:" + std::to_string(m_iUdpPort),
                                    "--stream-connect 127.0.0.1:" + std::to_string(m_iUdpPort)})
    {
        std::string Output;
        EXPECT_EQ(Expected(Files), FetchAll(Mode, Files, 7, Output)) << Mode << "\n" << Output;
        EXPECT_NE(std::string::npos, Output.find("fetched 300000 bytes")) << Output;
        EXPECT_EQ(std::string::npos, Output.find("dropped 0\n")) << Output;
    }
    ExpectNoDoubleReturns();
}

TEST_F(FileFetchProgramTest, OutsideTheStorageOrBelowTheLevelNothingComes)
{
    Store("kept.bin", 5000);
    // bob's level is below the default one a file of no device needs: no agent, no block (the
    // peer listens a while before it leaves); ".." leaves the storage.
    const std::string Script = Login("bob", "pw-bob") + "send " + RequestXml("kept.bin", 7) + "\nserve 2\n";
    std::string Xml = RequestXml("../users", 8);
    test::CScriptedPeerRun Bob("--tcp-connect 127.0.0.1:" + std::to_string(m_iTcpPort), Script);
    EXPECT_TRUE(Bob.Finish()) << Bob.Output();
    EXPECT_EQ(std::string::npos, Bob.Output().find("type=15")) << Bob.Output();
    test::CScriptedPeerRun Ann("--tcp-connect 127.0.0.1:" + std::to_string(m_iTcpPort),
                               Login("ann", "pw-ann") + "send " + Xml + "\nsend " +
                                   RequestXml("kept.bin", 9) + "\nexpect-packet 15 transfer=9\n");
    EXPECT_TRUE(Ann.Finish()) << Ann.Output();
    EXPECT_EQ(std::string::npos, Ann.Output().find("transfer=8")) << Ann.Output();
}

TEST_F(FileFetchProgramTest, ABlockRequestForADeviceReachesThatDeviceOnly)
{
    // The device names itself; its own request for itself is never sent back to it, the monitor's
    // reaches it with the monitor's channel in front of the id list.
    const std::string Device =
        "send <tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:ApplicationName>Scripted Device"
        "</tvx:ApplicationName><tvx:TransportProtocol>TCP</tvx:TransportProtocol></tvx:MaintenanceMessage>\n"
        "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"7\" tvx:Password=\"camera7\"/>\n"
        "send <tvx:CaptureDeviceStatus "
        "tvx:DeviceID=\"7\"><tvx:Name>Gate</tvx:Name></tvx:CaptureDeviceStatus>\n"
        "packet 37 ids= device=7 transfer=6 a64=1\n"
        "expect-packet 37 device=7 transfer=5 a64=3000\n";
    test::CScriptedPeerRun Camera("--tcp-connect 127.0.0.1:" + std::to_string(m_iTcpPort), Device);
    test::CScriptedPeerRun Ann("--tcp-connect 127.0.0.1:" + std::to_string(m_iTcpPort),
                               Login("ann", "pw-ann") + "await CaptureDeviceConfig DeviceID=7\n"
                                                        "packet 37 ids= device=7 transfer=5 a64=3000\n");
    EXPECT_TRUE(Ann.Finish()) << Ann.Output();
    EXPECT_TRUE(Camera.Finish()) << Camera.Output();
    EXPECT_EQ(std::string::npos, Camera.Output().find("transfer=6")) << Camera.Output();
    EXPECT_EQ(std::string::npos, Camera.Output().find("ids= device=7 transfer=5")) << Camera.Output();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
