// The set of XMPP clients and its settings: applications without parameters are refused, one client
// per application, data messages routed to the application's client and out to the fake FCM server,
// nothing after DisconnectAll; the settings file must be its owner's alone and parse whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "foundation/StickyPtr.h"
#include "push/FCMConnection.h"
#include "push/FCMSettings.h"
#include "push/FCMXMPPClient.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/push/FCMTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(FCMConnectionTest, RoutesDataMessagesToTheApplicationsStream)
{
    test::CTemporaryDirectory Directory;
    const std::string Dir = Directory.Path().string();
    // The order matters: the server starts from the certificates in this directory, and its port
    // is read only after it has started.
    test::MakeTestCertificates(Dir);
    test::CFakeFcmServer Fake;
    ASSERT_TRUE(Fake.Start(Dir, ""));
    SFCMSettingsValues Settings;
    Settings.m_Host = "localhost";
    Settings.m_iPort = Fake.m_iPort;
    Settings.m_Domain = "fcm.test";
    Settings.m_RootsFile = Dir + "/ca.pem";
    Settings.m_Applications.push_back({1234567, "app", "test-server-key"});
    test::CRecordingAppCallback Callback;
    test::SPushNetwork Network;
    CStickyPtr<CRecordingLogger> Logger(new CRecordingLoggerObject(ellDebug));
    // The callback, the network and the logger are declared earlier, so they are destroyed after
    // the connection that uses them.
    CFCMConnection Connection(&Callback, Settings);
    Connection.SetLogger(Logger.Get());

    // Neither connecting nor sending works for an application absent from the settings, but the
    // two refusals together leave just one line in the log, as the count below checks.
    EXPECT_FALSE(Connection.Connect(&Network.m_Provider, "other"));
    EXPECT_FALSE(Connection.EnqueueDataMessage("other", "token", "{\"a\":\"b\"}"));
    int iMissing = 0;
    for (const auto& Message : Logger->Messages())
        iMissing +=
            Message.m_sText.find("Missing server parameters for FCM application") != std::string::npos;
    EXPECT_EQ(1, iMissing);

    ASSERT_TRUE(Connection.Connect(&Network.m_Provider, "app"));
    CFCMXMPPClient* pClient = Connection.FindClient("app");
    ASSERT_NE(nullptr, pClient);
    // Connecting again succeeds and keeps the client: the same pointer comes back, so a stream in
    // use is not replaced.
    ASSERT_TRUE(Connection.Connect(&Network.m_Provider, "app"));
    EXPECT_EQ(pClient, Connection.FindClient("app"));
    EXPECT_FALSE(Connection.EnqueueDataMessage("app", "token", "not json"));
    EXPECT_TRUE(Connection.EnqueueDataMessage("app", "token", "{\"data\":\"AAEC\"}"));
    // Enqueuing only accepts the message and the server receives it later, hence the wait. A count
    // of one also shows that the text that is not JSON was not sent ahead of it.
    ASSERT_TRUE(test::Eventually([&] { return Fake.Messages().size() == 1; }));
    // The whole object handed in travels under the message's own "data" member, so the value sits
    // two levels deep, while the token is at the top as "to".
    EXPECT_EQ("AAEC", test::Member(Fake.Messages()[0].GetMember(L"data"), L"data"));
    EXPECT_EQ("token", test::Member(Fake.Messages()[0], L"to"));

    Connection.DisconnectAll();
    EXPECT_EQ(nullptr, Connection.FindClient("app"));
    EXPECT_FALSE(Connection.EnqueueDataMessage("app", "token", "{\"data\":\"AAEC\"}"));
    // Checked last, so that the log covers connecting, sending and disconnecting: the server key
    // must appear in none of its lines.
    for (const auto& Message : Logger->Messages())
        EXPECT_EQ(std::string::npos, Message.m_sText.find("test-server-key"));
}

TEST(FCMSettingsTest, TheFileIsTheOwnersAloneAndParsesWhole)
{
    test::CTemporaryDirectory Directory;
    const std::string Path = Directory.Path().string() + "/fcm.conf";
    struct SCase
    {
        const char* m_szText;
        unsigned m_uMode;
        bool m_bGood;
    };
    // The bad files each break one rule: readable by the group or by others, a missing key, a
    // negative or overflowing sender (twenty nines pass the 64-bit range), a port outside 1 to
    // 65535, a ping period of 9 ms or of one past a day (86400000 ms), trailing letters, an
    // unknown word. An empty file is good and leaves the defaults.
    const SCase Cases[] = {
        {"# push\nhost xmpp.test\nport 5236\ndomain d.test\nroots /r.pem\ndevices-file /d.xml\n"
         "ping-period-ms 250\napplication 42 app key-1\napplication 43 other key-2\n",
         0600, true},
        {"application 42 app key-1\n", 0640, false},
        {"application 42 app key-1\n", 0604, false},
        {"application 42 app\n", 0600, false},
        {"application -1 app key\n", 0600, false},
        {"application 99999999999999999999 app key\n", 0600, false},
        {"port 0\n", 0600, false},
        {"port 70000\n", 0600, false},
        {"ping-period-ms 9\n", 0600, false},
        {"ping-period-ms 86400001\n", 0600, false},
        {"ping-period-ms 1s\n", 0600, false},
        {"colour blue\n", 0600, false},
        {"", 0400, true},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szText);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the mode changes and the file is loaded.
        std::ofstream(Path, std::ios::trunc) << Case.m_szText;
        chmod(Path.c_str(), Case.m_uMode);
        CFCMSettings Settings;
        std::string Error;
        EXPECT_EQ(Case.m_bGood, Settings.LoadFile(Path, Error)) << Error;
        // A refusal may say what is wrong but must not quote the key, since error texts tend to
        // end up in logs.
        EXPECT_EQ(std::string::npos, Error.find("key-1")) << Error;
        // Makes the file writable again. After the 0400 case an ordinary user could not open it
        // for the rewrite that follows the loop.
        chmod(Path.c_str(), 0600);
    }
    std::ofstream(Path, std::ios::trunc) << Cases[0].m_szText;
    CFCMSettings Settings;
    std::string Error;
    ASSERT_TRUE(Settings.LoadFile(Path, Error)) << Error;
    const SFCMSettingsValues Values = Settings.Get();
    EXPECT_EQ("xmpp.test", Values.m_Host);
    EXPECT_EQ(5236, Values.m_iPort);
    EXPECT_EQ("d.test", Values.m_Domain);
    EXPECT_EQ("/r.pem", Values.m_RootsFile);
    EXPECT_EQ("/d.xml", Values.m_DevicesFile);
    EXPECT_EQ(250, Values.m_iPingPeriodMilliseconds);
    ASSERT_EQ(2u, Values.m_Applications.size());
    // The second application is the one checked, which shows that a repeated line adds an entry
    // and does not replace the first.
    EXPECT_EQ(43, Values.m_Applications[1].m_i64SenderID);
    EXPECT_EQ("other", Values.m_Applications[1].m_ApplicationName);
    EXPECT_EQ("key-2", Values.m_Applications[1].m_ServerKey);
    // Defaults: FCM's own server.
    EXPECT_EQ(FCM_DEFAULT_PORT, SFCMSettingsValues().m_iPort);
    EXPECT_EQ(3600000, SFCMSettingsValues().m_iPingPeriodMilliseconds);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
