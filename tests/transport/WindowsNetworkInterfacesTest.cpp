/*
 * Checks the interface list against a live kernel, a made-up class folder, made-up name service
 * files and the machine's own loopback. The change test runs its steps in a network namespace and
 * gets one text back, so a whole sequence of checks is compared at once. The class folder is a
 * setting that outlives a test, so the test that changes it also puts it back.
 */
#include "transport/WindowsNetworkInterfaces.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/transport/DatagramTestSupport.h"
#include "tests/transport/NetworkChangesRecorder.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/net/InterfaceAddresses.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CanMakeNetworkNamespace;
using test::CNetworkChangesRecorder;
using test::CTemporaryFolder;
using test::RunInNetworkNamespace;

// Each step compares the kernel's state with what the step before left, so steps can't be
// reordered or dropped alone. A failed command is written into the text, where the final
// comparison shows it.
std::string AddressChangeSteps()
{
    std::string Output;
    auto Run = [&](const char* szCommand)
    {
        if (std::system((std::string(szCommand) + " >/dev/null 2>&1").c_str()) != 0)
            Output += std::string("command failed: ") + szCommand + "\n";
    };
    // Loopback starts down in a new namespace and the list takes running interfaces only. Up
    // before the list is made, it is the one interface behind "start 1".
    Run("ip link set lo up");
    CWindowsNetworkInterfaces List(nullptr);
    CNetworkChangesRecorder Recorder;
    List.SetChangesHandler(&Recorder);
    Output += "start " + std::to_string(List.GetCount()) + "\n";
    auto Step = [&](const char* szName)
    {
        // The check runs first because it is what feeds the recorder; Take then returns the
        // changes of this check alone, which is why "again" shows none.
        const bool bChanged = List.CheckForChanges();
        Output += std::string(szName) + (bChanged ? " changed " : " same ") + Recorder.Take() + "\n";
    };
    // A veth end has a carrier only while its peer is up, so both ends are set up below. The peer
    // gets no IPv4 address and stays out of the expected text.
    Run("ip link add eth9 type veth peer name eth8");
    Run("ip addr add 10.9.8.7/24 brd + dev eth9");
    Run("ip link set eth8 up");
    Run("ip link set eth9 up");
    // The list takes running interfaces only, and the kernel reports the carrier of a new link a
    // moment after it is set up: the step waits for it (at most five seconds).
    Run("for i in $(seq 100); do ip link show eth9 | grep -q LOWER_UP && exit 0; sleep 0.05; done; exit 1");
    Step("up");
    // Looks the entry up by address, so the test doesn't depend on its place in the list.
    for (int i = 0; i < List.GetCount(); ++i)
        if (std::string(List.GetAddress(i)) == "10.9.8.7")
            Output += std::string("broadcast ") + List.GetAnycastAddress(i) + "\n";
    Run("ip addr add 10.9.9.1/24 brd + dev eth9");
    Step("second");
    Step("again");
    Run("ip addr del 10.9.8.7/24 dev eth9");
    Step("first-gone");
    // Both commands run before the next check, so one check has to report the removal and the
    // addition together, removal first.
    Run("ip addr del 10.9.9.1/24 dev eth9");
    Run("ip addr add 10.9.9.2/24 brd + dev eth9");
    Step("changed");
    // The kernel keeps the IPv4 address of a link that is set down; the entry goes because the
    // interface no longer runs.
    Run("ip link set eth9 down");
    Step("down");
    return Output;
}

TEST(WindowsNetworkInterfacesTest, NamespaceAddressesAreReportedOnceEach)
{
    if (!CanMakeNetworkNamespace())
        GTEST_SKIP() << "network namespaces need root and kernel support";
    // Each line starts with the step's name, followed by the result of the check. In "changed
    // changed" the first word is the name and the second the result.
    EXPECT_EQ("start 1\n"
              "up changed +eth9 10.9.8.7 2/1;\n"
              "broadcast 10.9.8.255\n"
              "second changed +eth9 10.9.9.1 2/1;\n"
              "again same \n"
              "first-gone changed -eth9 10.9.8.7 2/1;\n"
              "changed changed -eth9 10.9.9.1 2/1;+eth9 10.9.9.2 2/1;\n"
              "down changed -eth9 10.9.9.2 2/1;\n",
              RunInNetworkNamespace(&AddressChangeSteps));
}

TEST(WindowsNetworkInterfacesTest, LinkCategoryComesFromTheClassFolder)
{
    CTemporaryFolder Folder;
    // A link is a folder holding a "type" file and, for some, a marker folder. The folder has to
    // exist before the file is written into it.
    auto Link = [&](const std::string& Name, const char* szType, const char* szMarker)
    {
        std::system(("mkdir -p '" + Folder.GetPath() + "/" + Name + "'").c_str());
        Folder.Write(Name + "/type", std::string(szType) + "\n");
        if (szMarker)
            std::system(("mkdir -p '" + Folder.GetPath() + "/" + Name + "/" + szMarker + "'").c_str());
    };
    Link("lo", "772", nullptr);
    Link("enp0s3", "1", nullptr);
    // This link and the bridge have the same type, 1, as the Ethernet one; only the marker folder
    // gives them another category.
    Link("wlp2s0", "1", "wireless");
    Link("virbr0", "1", "bridge");
    Link("tun0", "65534", nullptr);
    Link("wwan0", "519", nullptr);
    Link("can0", "280", nullptr);
    Link("junk", "not a number", nullptr);
    SetNetworkClassFolder(Folder.GetPath());
    EXPECT_EQ(eicLoopback, ReadInterfaceCategory("lo"));
    EXPECT_EQ(eicEthernet, ReadInterfaceCategory("enp0s3"));
    EXPECT_EQ(eicWireless, ReadInterfaceCategory("wlp2s0"));
    EXPECT_EQ(eicTunnel, ReadInterfaceCategory("virbr0"));
    EXPECT_EQ(eicTunnel, ReadInterfaceCategory("tun0"));
    EXPECT_EQ(eicCellular, ReadInterfaceCategory("wwan0"));
    EXPECT_EQ(eicUnknown, ReadInterfaceCategory("can0"));
    EXPECT_EQ(eicUnknown, ReadInterfaceCategory("junk"));
    EXPECT_EQ(eicUnknown, ReadInterfaceCategory("missing"));
    // Names that lead out of the class folder give the unknown category, just as a missing link
    // does.
    EXPECT_EQ(eicUnknown, ReadInterfaceCategory("../lo"));
    EXPECT_EQ(eicUnknown, ReadInterfaceCategory(".."));
    // Without this, later reads in the same process would still look at the made-up links.
    SetNetworkClassFolder("/sys/class/net");
}

TEST(WindowsNetworkInterfacesTest, DnsServersOnlyForAnInterfaceThatExists)
{
    CTemporaryFolder Folder;
    // Two of the lines count: leading blanks, a tab and a trailing comment are accepted, while the
    // IPv6 server and the keyword with no blank after it are passed over.
    test::CNameServiceFilesScope Files(
        Folder.Write("hosts", ""),
        Folder.Write("resolv.conf",
                     "# comment\nsearch example\nnameserver 10.0.0.53\nnameserver ::1\n"
                     "  nameserver\t10.0.0.54 # second\nnameserver10.0.0.55\noptions ndots:1\n"));
    std::vector<std::string> Servers;
    // An empty name and an empty address ask for no particular interface.
    EXPECT_EQ(2, CWindowsNetworkInterfaces::GetDnsServerAddresses(L"", "", &Servers));
    EXPECT_EQ((std::vector<std::string>{"10.0.0.53", "10.0.0.54"}), Servers);
    Servers.clear();
    EXPECT_EQ(2, CWindowsNetworkInterfaces::GetDnsServerAddresses(L"", "127.0.0.1", &Servers));
    // Emptied here so that the last check proves the two calls without a matching interface added
    // nothing.
    Servers.clear();
    EXPECT_EQ(0, CWindowsNetworkInterfaces::GetDnsServerAddresses(L"", "192.0.2.77", &Servers));
    EXPECT_EQ(0, CWindowsNetworkInterfaces::GetDnsServerAddresses(L"no-such-interface", "", &Servers));
    EXPECT_TRUE(Servers.empty());
}

TEST(WindowsNetworkInterfacesTest, ProviderListsTheLoopbackAddress)
{
    test::SPolledProvider Net;
    INetworkInterfaces* pInterfaces = Net.m_Provider.GetNetworkInterfaces();
    ASSERT_NE(nullptr, pInterfaces);
    // Other addresses depend on the machine, so only the loopback one is counted on.
    EXPECT_GE(Net.m_Provider.RefreshLocalAddresses(), 1);
    EXPECT_TRUE(Net.m_Provider.IsLocalAddress("127.0.0.1"));
    EXPECT_FALSE(Net.m_Provider.IsLocalAddress("192.0.2.254"));
    bool bLoopback = false;
    // One entry has to match in address, order and kind at once; other entries may hold anything.
    for (int i = 0; i < pInterfaces->GetCount(); ++i)
        bLoopback |= std::string(pInterfaces->GetAddress(i)) == "127.0.0.1" &&
                     pInterfaces->GetOrder(i) == 1 && pInterfaces->GetKind(i) == 0;
    EXPECT_TRUE(bLoopback);
    // The longest dotted IPv4 address has 15 characters, plus the closing zero.
    char szAddress[16];
    EXPECT_TRUE(Net.m_Provider.GetLocalAddress(0, szAddress));
    // The count itself is the first index past the end.
    EXPECT_FALSE(Net.m_Provider.GetLocalAddress(pInterfaces->GetCount(), szAddress));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
