#include <gtest/gtest.h>

#include "tests/control/ControlTestSupport.h"
#include "tests/control/ScriptedServer.h"
#include "tests/transport/NetworkNamespace.h"
#include "transport/SocketConnectionsProvider.h"

namespace tvx
{

namespace TVX_FILE_LOCAL
{

// In a network namespace of its own (the control's ports are fixed): a scripted server on UDP port
// 12655 runs the script on the conversation from each local address while a control with a window
// (and the properties of the bag) connects to it. Gives the peer's output, or what went wrong.
// iConversations: how many must pass (0: one from each local address).
std::string ConnectAsMonitor(const std::string& PeerScript, const std::wstring& UserName,
                             int iConversations = 0)
{
    test::CTemporaryFolder Folder;
    setenv("XDG_CONFIG_HOME", Folder.GetPath().c_str(), 1);
    if (std::system(
            "ip link set lo up && ip addr add 10.231.0.1/24 dev lo && ip addr add 10.231.1.1/24 dev lo") != 0)
        return "no addresses";
    CSocketConnectionsProvider Addresses;
    const int iAddresses = Addresses.RefreshLocalAddresses();
    test::CScriptedPeerRun Server(
        test::SCRIPTED_SERVER_MODE, PeerScript,
        test::ScriptedServerOptions(iConversations > 0 ? iConversations : iAddresses));
    if (Server.WaitForPort() == 0)
        return "no peer";

    std::vector<std::pair<const wchar_t*, SVariant>> Properties = {
        {L"ServerAddress", MakeVariantText(L"10.231.0.1")}};
    if (!UserName.empty())
        Properties.emplace_back(L"UserName", MakeVariantText(UserName.c_str()));
    CTVX_ActiveX_ControlCtrl* pControl = test::LoadControl(std::move(Properties));
    CWindow Site(nullptr, nullptr, SRect{0, 0, 64, 48});
    pControl->DoVerb(OLEIVERB_SHOW, SWindowPlacement{Site.GetHandle(), 0, 0, 64, 48});
    std::string Output = Server.Result();
    pControl->Release();
    return Output;
}

TEST(ControlEndToEndTest, TheServerHearsNodeAttributesFromEveryLocalAddress)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "no network namespace can be made here";
    // Application type 14 is written by its name (as the records' table spells it), the platform 5
    // as "Win32", and VersionNumber 0x07010000 in decimal.
    const std::string Output = test::RunInNetworkNamespace(
        []
        {
            return ConnectAsMonitor(
                "await MaintenanceMessage Type=\"Node Attributes\" "
                "ApplicationName=\"TVX ActiveX Control\" ApplicationType=\"AciveX Control\" "
                "Platform=Win32 VersionNumber=117506048\n",
                L"");
        });
    EXPECT_EQ(std::string::npos, Output.find("failed")) << Output;
    EXPECT_EQ(std::string::npos, Output.find("FAIL")) << Output;
    EXPECT_NE(std::string::npos, Output.find(" pass")) << Output;
}

// The server answers with attributes that ask for local addresses and completes the handshake: the
// control sends its addresses, its features, its login with the stored user name, then "Ready".
TEST(ControlEndToEndTest, TheHandshakeWithTheServerCompletesWithTheStoredUserName)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "no network namespace can be made here";
    const std::string Output = test::RunInNetworkNamespace(
        []
        {
            return ConnectAsMonitor(
                "await MaintenanceMessage Type=\"Node Attributes\"\n"
                "send <tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:ApplicationName>Scripted "
                "Server"
                "</tvx:ApplicationName><tvx:TransportProtocol>UDP</tvx:TransportProtocol>"
                "<tvx:UsesLocalAddresses>true</tvx:UsesLocalAddresses></tvx:MaintenanceMessage>\n"
                "expect MaintenanceMessage Type=\"Node Local Addresses\"\n"
                "expect MaintenanceMessage Type=\"Send Features\"\n"
                "send <tvx:MaintenanceMessage tvx:Type=\"Send Features\"/>\n"
                "expect MonitorIdentification UserName=operator\n"
                "expect MaintenanceMessage Type=\"Ready\"\n",
                L"operator", 1);
        });
    // The automatic connection keeps one path to the server; the others end before their handshake.
    EXPECT_EQ(std::string::npos, Output.find("failed")) << Output;
    EXPECT_NE(std::string::npos, Output.find("passed 1 of 1")) << Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
