// The XMPP client against ejabberd, a real XMPP server standing in for FCM's, on 127.0.0.1:5235 in a
// network namespace of the test's own: direct TLS 1.0 with the certificate checked against the test
// CA, SASL PLAIN as the registered sender, the binding, and the messages queued before it going out
// (ejabberd hands a message without "to" back to the sender's stream as an error that holds it, so
// the client logs each one it sent as it comes back). The 21st queued message is refused; the key never
// reaches the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/JsonObjectPtr.h"
#include "foundation/StickyPtr.h"
#include "push/FCMXMPPClient.h"
#include "security/TlsCertificateCheck.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/push/FCMTestSupport.h"
#include "tests/transport/NetworkNamespace.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

std::string g_Dir;

std::string Script(const std::string& Arguments)
{
    return std::string(TVX_SOURCE_DIR "/tests/push/ejabberd_fcm.sh ") + g_Dir + " " + Arguments;
}

// Runs in the namespace's child process; gives one "name value" line per finding.
std::string ConverseWithEjabberd()
{
    std::string Output;
    if (std::system("ip link set lo up") != 0)
        return "no loopback";
    int iExit = -1;
    const std::string Started =
        test::RunShell("timeout 120 " + Script("start 1234567 test-server-key"), &iExit);
    if (iExit != 0)
    {
        test::RunShell("timeout 60 " + Script("stop"));
        return "ejabberd did not start: " + Started;
    }
    {
        CStickyPtr<CRecordingLogger> Logger(new CRecordingLoggerObject(ellDebug));
        CTlsCertificateCheck Check;
        Check.SetRootsFile(g_Dir + "/ca.pem");
        test::CRecordingAppCallback Callback;
        test::SPushNetwork Network;
        CFCMXMPPClient Client;
        Client.SetServer("localhost", 5235, "fcm.test");
        Client.SetApplication("app", 1234567, "test-server-key");
        Client.SetCallback(&Callback);
        Client.SetLogger(Logger.Get());
        Client.SetCertificateCheck(&Check);
        int iQueued = 0;
        for (int i = 1; i <= 21; ++i)
        {
            CJSONObjectPtr Data = CJSONObjectPtr::Create();
            Data.SetMemberUtf8(L"n", std::to_string(i));
            iQueued += Client.EnqueueDeviceMessage("token", CJSONObjectPtr(), Data) ? 1 : 0;
        }
        Output += "queued " + std::to_string(iQueued) + "\n";
        Output += std::string("connect ") + (Client.Connect(&Network.m_Provider) ? "1" : "0") + "\n";
        const bool bBound = test::Eventually([&] { return Client.GetState() == efcsReady; });
        Output += "state " + std::to_string(Client.GetState()) + "\n";
        auto CountLogged = [&](const std::string& Text)
        {
            int iCount = 0;
            for (const auto& Message : Logger->Messages())
                iCount += Message.m_sText.find(Text) != std::string::npos ? 1 : 0;
            return iCount;
        };
        // Each message sent comes back once on the stream.
        int iBack = 0;
        if (bBound)
            test::Eventually(
                [&]
                {
                    iBack = 0;
                    for (int i = 1; i <= 20; ++i)
                        iBack += CountLogged(Client.GetMessageIdPrefix() + std::to_string(i) + "&amp;") > 0;
                    return iBack == 20;
                });
        Output += "back " + std::to_string(iBack) + "\n";
        Output += "bound-logged " + std::to_string(CountLogged("FCM XMPP Bound.")) + "\n";
        Output += "key-logged " + std::to_string(CountLogged("test-server-key")) + "\n";
        Client.Disconnect();
        if (!bBound || iBack != 20)
            for (const auto& Message : Logger->Messages())
                Output += "log " + Message.m_sText + "\n";
    }
    test::RunShell("timeout 60 " + Script("stop"));
    return Output;
}

TEST(FCMEjabberdTest, BindsAndSendsWhatWasQueued)
{
    ASSERT_TRUE(test::HasProgram("ejabberdctl")) << "ejabberd is missing: scripts/bootstrap installs it";
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "no network namespace can be made here (needs root): ejabberd's port 5235 is fixed";
    test::CTemporaryDirectory Directory;
    g_Dir = Directory.Path().string();
    test::MakeTestCertificates(g_Dir);
    const std::string Output = test::RunInNetworkNamespace(&ConverseWithEjabberd);
    EXPECT_NE(std::string::npos, Output.find("queued 20\n")) << Output;
    EXPECT_NE(std::string::npos, Output.find("connect 1\n")) << Output;
    EXPECT_NE(std::string::npos, Output.find("state 7\n")) << Output;
    EXPECT_NE(std::string::npos, Output.find("back 20\n")) << Output;
    EXPECT_NE(std::string::npos, Output.find("bound-logged 1\n")) << Output;
    EXPECT_NE(std::string::npos, Output.find("key-logged 0\n")) << Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
