// Name resolution and TCP connects by name against dnsmasq, started by the test on 127.0.0.1 with
// a port of its own and records of its own; nothing leaves loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/ByteOrder.h"
#include "foundation/StickyPtr.h"
#include "tests/interop/DaemonProcess.h"
#include "tests/transport/DatagramTestSupport.h"
#include "tests/transport/DnsMessageBuilder.h"
#include "transport/AddressResolutionHandler.h"
#include "transport/HostAddressResolution.h"
#include "transport/InternetConnection.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using namespace test;

// Runs a private dnsmasq for each test and checks names by two routes: the resolver directly, and
// a TCP connection opened by name. The fixture picks a free port, starts the daemon and waits
// until it answers a raw query; only then does it put its own name service files in place and set
// the resolver's port. That port is static state shared by the whole process, so TearDown puts the
// default back. Resolve polls until the resolver leaves its waiting states, while the recorder
// keeps what the callback delivered.
class CAddressRecorder : public IAddressResolutionHandler
{
public:
    void HandleAddressResolution(const char* szAddress, const uint32_t*) override
    {
        ++m_iCalls;
        m_Address = szAddress;
    }
    int m_iCalls = 0;
    std::string m_Address;
};

class DnsmasqResolutionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string Program = FindProgram("dnsmasq");
        // A skip here returns from SetUp before a daemon exists. TearDown still runs, and Stop
        // returns at once because no process was started.
        if (Program.empty())
            GTEST_SKIP() << "dnsmasq is not installed";
        m_iPort = ChooseFreeLoopbackPort();
        ASSERT_GT(m_iPort, 0);
        // The first entry is the full path, since Start uses execv, which does not search PATH.
        // Staying in the foreground keeps the forked process id valid for Stop. The empty
        // configuration, --no-resolv and --no-hosts leave the records below as the only source of
        // answers, and --local stops unknown example.test names from being forwarded.
        std::vector<std::string> Arguments = {Program,
                                              "--keep-in-foreground",
                                              "--conf-file=/dev/null",
                                              "--port=" + std::to_string(m_iPort),
                                              "--listen-address=127.0.0.1",
                                              "--bind-interfaces",
                                              "--no-resolv",
                                              "--no-hosts",
                                              "--pid-file=" + m_Folder.GetPath() + "/dnsmasq.pid",
                                              "--log-facility=-",
                                              "--host-record=cam.example.test,10.11.12.13",
                                              "--host-record=server.example.test,127.0.0.1",
                                              "--cname=alias1.example.test,cam.example.test",
                                              "--cname=alias2.example.test,alias1.example.test",
                                              "--local=/example.test/"};
        // Started as root, dnsmasq switches to an unprivileged user by default; this keeps it
        // running as root.
        if (geteuid() == 0)
            Arguments.push_back("--user=root");
        // Success only means that fork worked. A failed exec ends the child with 127 and shows up
        // in the wait below.
        ASSERT_TRUE(m_Daemon.Start(Arguments, m_Folder.GetPath() + "/dnsmasq.log"));
        ASSERT_TRUE(WaitUntilAnswering()) << "dnsmasq did not answer";
        m_pFiles =
            std::make_unique<CNameServiceFilesScope>(m_Folder.Write("hosts", "127.0.0.1 localhost\n"),
                                                     m_Folder.Write("resolv.conf", "nameserver 127.0.0.1\n"));
        // A nameserver line in resolv.conf carries no port, so the daemon's port is passed
        // separately.
        CHostAddressResolution::SetDnsServerPort(m_iPort);
    }
    void TearDown() override
    {
        CHostAddressResolution::SetDnsServerPort(CHostAddressResolution::DEFAULT_DNS_PORT);
        m_Daemon.Stop();
    }

    // The query is sent again in each of at most 50 rounds, because a datagram sent before the
    // daemon has bound its port is lost. The loop ends early if the daemon exits.
    bool WaitUntilAnswering()
    {
        CUdpPeer Probe;
        // One question with recursion desired, type 1 (A) and class 1 (IN). Any reply counts as
        // readiness; its content is not examined.
        const std::string Query =
            Header(0x4242, 0x0100, 1, 0) + EncodeName("cam.example.test") + Word(1) + Word(1);
        for (int i = 0; i < 50 && m_Daemon.IsRunning(); ++i)
        {
            std::string Answer;
            if (Probe.SendTo(m_iPort, Query) && Probe.Receive(&Answer, nullptr, 100))
                return true;
        }
        return false;
    }

    // Resolves through the engine's resolver; gives the result code and the address.
    int32_t Resolve(const char* szName, std::string* pAddress)
    {
        CStickyPtr<AutoDeleteThreadObjectImpl<CHostAddressResolution>> Resolver(
            new AutoDeleteThreadObjectImpl<CHostAddressResolution>());
        Resolver->SetProvider(&m_Net.m_Provider);
        CAddressRecorder Handler;
        // True is treated as finished at once, so address and result come from the resolver and
        // the handler is not consulted.
        if (Resolver->Resolve(szName, 0, nullptr, &Handler))
        {
            *pAddress = Resolver->GetResolvedAddressText();
            return Resolver->GetResult();
        }
        // The poll's own outcome is not checked: if it gives up, the code returned below is still
        // a waiting one and the caller's comparison fails.
        m_Net.PollUntil(
            [&]
            {
                const int32_t iResult = Resolver->GetResult();
                return iResult != CHostAddressResolution::erWaiting &&
                       iResult != CHostAddressResolution::erExamining;
            });
        // Zero calls are allowed too; the address then stays empty, as the missing name expects.
        EXPECT_LE(Handler.m_iCalls, 1);
        *pAddress = Handler.m_Address;
        const int32_t iResult = Resolver->GetResult();
        // Handler is declared after Resolver and so is destroyed first; disconnecting here comes
        // before that.
        Resolver->Disconnect();
        return iResult;
    }

    CTemporaryFolder m_Folder;
    CDaemonProcess m_Daemon;
    int m_iPort = 0;
    // Declared after m_Folder, so it is destroyed before the folder that holds its files.
    std::unique_ptr<CNameServiceFilesScope> m_pFiles;
    SPolledProvider m_Net;
};

TEST_F(DnsmasqResolutionTest, ARecordsCnameChainsAndMissingNames)
{
    struct SCase
    {
        const char* m_szName;
        int32_t m_iResult;
        const char* m_szAddress;
    };
    for (const SCase& Case : {SCase{"cam.example.test", CHostAddressResolution::erResolved, "10.11.12.13"},
                              SCase{"alias2.example.test", CHostAddressResolution::erResolved, "10.11.12.13"},
                              SCase{"missing.example.test", CHostAddressResolution::erNoAnswers, ""}})
    {
        SCOPED_TRACE(Case.m_szName);
        std::string Address;
        EXPECT_EQ(Case.m_iResult, Resolve(Case.m_szName, &Address));
        EXPECT_EQ(Case.m_szAddress, Address);
    }
}

TEST_F(DnsmasqResolutionTest, TcpConnectionOpensByNameThroughDns)
{
    CTcpTestServer Server;
    ASSERT_GT(Server.GetPort(), 0);

    COpenedRecorder Manager;
    CStickyPtr<IInternetConnection> Connection(m_Net.m_Provider.CreateReliableConnection());
    // True does not yet mean open; the opening is reported to Manager during the poll below. DNS
    // supplies only the address, and the port is the test server's own.
    ASSERT_TRUE(Connection->Connect("server.example.test", true, Server.GetPort(), &Manager));
    EXPECT_TRUE(m_Net.PollUntil([&] { return Manager.m_iOpened == 1; }));
    EXPECT_EQ("127.0.0.1", Manager.m_Remote);
    EXPECT_EQ(ecsOpen, Connection->GetConnectionState());
    Connection->Disconnect();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
