/*
 * Exercises the manager's push-device handling from both ends. HTTP requests are posted with curl
 * to a manager listening on loopback, and what the push service would report is fed in by calling
 * the manager's handlers directly. The factory gives the manager a fake push connection and a fake
 * registration map, and keeps pointers to both so that a test can plant their answers and read
 * what reached them. Results are judged by status code, logged text and the recorded calls. The
 * fixture must have started the manager and its server role before a request is posted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/JsonObjectPtr.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/DeviceTestSupport.h"
#include "tests/manager/ManagerTestSupport.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// The push connection of the tests: the application "app" is configured; data messages are kept.
class CTestFCMConnection : public IFCMConnection
{
public:
    // Judges by the name alone and leaves the provider untouched, so no network is needed. A
    // connect request for any other application is refused through this answer.
    bool Connect(INetworkConnectionsProvider*, const std::string& ApplicationName) override
    {
        return ApplicationName == "app";
    }
    // Keeps the message before judging the name, so a message for an application other than "app"
    // is recorded even though the caller gets false.
    bool EnqueueDataMessage(const std::string& ApplicationName, const std::string& DeviceToken,
                            const std::string& JsonPayload) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        // The layout matters to the round-trip test, which cuts the prefix off by length: "app t4
        // " is 7 characters, and the JSON starts right behind it.
        m_Messages.push_back(ApplicationName + " " + DeviceToken + " " + JsonPayload);
        return ApplicationName == "app";
    }
    void DisconnectAll() override {}
    // Returns a copy taken under the lock, so a test can walk through it while the manager's
    // threads go on adding messages.
    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Messages;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Messages;
};

// The registrations of the tests: what was set, removed and answered.
class CTestFCMDevices : public IFCMDevicesMap
{
public:
    // No device counts as registered here, whatever SetDevice was told before.
    bool HasDevice(int32_t) override { return false; }
    // The answer is the device number the test planted in m_iRemovedDevice, not one looked up from
    // the token; it is 0 unless a test sets it.
    int32_t RemoveDevice(const std::string& ApplicationName, const std::string& DeviceToken) override
    {
        Add("remove " + ApplicationName + " " + DeviceToken);
        return m_iRemovedDevice;
    }
    void HandleConnectionTermination(CMessagingConnectionContext*) override {}
    // Records everything but the wide string. Of the scheduler only its presence is noted, as a
    // trailing " scheduler", because its address would differ from run to run. The displaced
    // device is written without a null check, so the caller has to pass a valid pointer.
    void SetDevice(int32_t iDeviceID, const std::string& ApplicationName, const std::string& DeviceToken,
                   const std::string& Host, const std::wstring&, IScheduler* pScheduler,
                   int32_t* piDisplaced) override
    {
        Add("set " + std::to_string(iDeviceID) + " " + ApplicationName + " " + DeviceToken + " " + Host +
            (pScheduler != nullptr ? " scheduler" : ""));
        *piDisplaced = m_iDisplaced;
    }
    // Keeps the application name but neither the token nor the object, so a test can tell that a
    // response was routed here, not what it held.
    void HandleResponse(const std::string& ApplicationName, const std::string&, CJSONObjectPtr&) override
    {
        Add("response " + ApplicationName);
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Calls;
    }
    // Planted by the test and read while a request is being handled, possibly on another thread,
    // hence atomic. SetDevice hands it out as the device that the new registration pushed aside.
    std::atomic<int32_t> m_iDisplaced{0};
    std::atomic<int32_t> m_iRemovedDevice{0};

private:
    // The one place that writes m_Calls. It takes the lock itself, so it must not be called with
    // m_Mutex held: the mutex is not recursive.
    void Add(const std::string& Line)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Calls.push_back(Line);
    }
    std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
};

// Replaces the two push objects of the counting factory by the fakes. It deletes neither; the
// pointers it keeps are for looking at objects handed to the caller.
class CPushFactory : public CCountingFactory
{
public:
    explicit CPushFactory(SFactoryLog& Log)
        : CCountingFactory(Log)
    {
    }
    IFCMConnection* CreateFCMConnection(IFCMAppCallback*) override
    {
        // The same object goes to the caller and into the member, so a test sees exactly what the
        // manager uses. A second creation would replace the kept pointer.
        return m_pConnection = new CTestFCMConnection();
    }
    IFCMDevicesMap* CreateFCMDevicesMap(IFCMConnection*, IFCMDevicesCallback*) override
    {
        return m_pDevices = new CTestFCMDevices();
    }
    // Null until the manager has asked for the object. The tests use both pointers without a
    // check, relying on SetUp having brought the manager that far.
    CTestFCMConnection* m_pConnection = nullptr;
    CTestFCMDevices* m_pDevices = nullptr;
};

class PushDevicesTest : public ::testing::Test
{
protected:
    // The factory is handed over before Start so that the manager builds its push objects from the
    // fakes. The logger is attached after Start, so the entries the tests count begin there.
    void SetUp() override
    {
        m_Provider.SetTrafficListener(&m_Listener);
        m_Manager = MakeTestManager(false);
        m_Manager->SetSubsystemsFactory(&m_Factory);
        m_Manager->SetPacketPoolSize(64);
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
        ASSERT_EQ(1, m_Manager->StartPollingThreads(&m_Listener, 1));
        // The port is returned through m_iTcpPort, and Post builds its address from it; without
        // this step requests would go to port 0.
        ASSERT_TRUE(m_Manager->StartServerRole(&m_Provider, "127.0.0.1", nullptr, &m_iTcpPort));
        // Both devices share one password. Device 5 is the one that registers in the tests, and 6
        // serves as the device it displaces.
        m_Manager->GetAccessRights()->AddDevice(5, L"secret");
        m_Manager->GetAccessRights()->AddDevice(6, L"secret");
    }
    // The manager lets go of its resources while logger and listener are still attached, so
    // anything it reports or closes on the way finds them. They are detached only afterwards.
    void TearDown() override
    {
        m_Manager->ReleaseAllResources();
        m_Manager->SetLogger(nullptr);
        m_Provider.SetTrafficListener(nullptr);
    }
    // The status code curl received for a POST of the path, with extra curl arguments.
    std::string Post(const std::string& Path, const std::string& Extra = "")
    {
        // The body is thrown away and -w prints the code alone, so the result can be compared with
        // "200" directly; curl prints "000" when no answer came. The single quotes keep the shell
        // from taking the "&" of the query as its own, so Path must not contain a single quote.
        // Extra is pasted in unquoted and has to bring its own quotes.
        return RunCommand("curl -s -o /dev/null --max-time 20 -w '%{http_code}' -X POST " + Extra +
                          " 'http://127.0.0.1:" + std::to_string(m_iTcpPort) + Path + "'");
    }
    // Counts log entries, not occurrences: an entry that holds the text twice adds 1. The match is
    // a plain, case-sensitive substring search.
    size_t Logged(const char* szText)
    {
        size_t uCount = 0;
        for (const auto& Entry : m_Logger->Messages())
            uCount += Entry.m_sText.find(szText) != std::string::npos ? 1 : 0;
        return uCount;
    }
    // Each match overwrites the one before, so the latest entry remains. With no match the result
    // is empty, and searching it gives npos; the tests that expect npos therefore check with
    // Logged first that an entry exists.
    std::string LastLogged(const char* szText)
    {
        std::string Found;
        for (const auto& Entry : m_Logger->Messages())
            if (Entry.m_sText.find(szText) != std::string::npos)
                Found = Entry.m_sText;
        return Found;
    }
    // Looks the conversation up under the application "app". The reference goes into the caller's
    // Holder, which has to stay set for as long as the returned pointer is used.
    CMessagingConnectionContext* FcmContext(const char* szToken,
                                            CStickyPtr<CMessagingConnectionContext>& Holder)
    {
        return m_Manager->GetConnectionsSet()->GetFcmClientContext("app", szToken, Holder);
    }

    // The order of the members counts. The factory is built with a reference to m_Log, and the
    // manager comes after the log, factory, listener, provider and logger, so it is destroyed
    // before them.
    SFactoryLog m_Log;
    CPushFactory m_Factory{m_Log};
    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CManagerHolder m_Manager;
    int m_iTcpPort = 0;
};

// Three near misses: another path, a path that merely starts with "/fcm", and the right path with
// the wrong method.
TEST_F(PushDevicesTest, OnlyPostsToFcmAreServed)
{
    EXPECT_EQ("404", Post("/other?action=connect&appname=app&token=t1"));
    EXPECT_EQ("404", Post("/fcmx?action=connect&appname=app&token=t1"));
    // Written out instead of using Post, because without "-X POST" curl sends a GET.
    EXPECT_EQ("404", RunCommand("curl -s -o /dev/null --max-time 20 -w '%{http_code}' 'http://127.0.0.1:" +
                                std::to_string(m_iTcpPort) + "/fcm?action=connect&appname=app&token=t1'"));
    // All three requests carried the token "t1", so one lookup shows that none of them opened a
    // conversation.
    CStickyPtr<CMessagingConnectionContext> Holder;
    EXPECT_EQ(nullptr, FcmContext("t1", Holder));
}

// A missing token, an empty application name and a missing query share one log text, which gives
// the count of 3. The unknown action carries both values, so it passes that check and is turned
// down later, with a text of its own.
TEST_F(PushDevicesTest, IncompleteAndUnknownRequestsAreBadRequests)
{
    EXPECT_EQ("400", Post("/fcm?action=connect&appname=app"));
    EXPECT_EQ("400", Post("/fcm?action=connect&appname=&token=t1"));
    EXPECT_EQ("400", Post("/fcm"));
    EXPECT_EQ(3u, Logged("Invalid FCM request"));
    EXPECT_EQ("400", Post("/fcm?action=wake&appname=app&token=t1"));
    EXPECT_EQ(1u, Logged("Invalid FCM action request"));
}

TEST_F(PushDevicesTest, ConnectTwiceMakesOneConversationAndDisconnectEndsIt)
{
    // At 31 characters the token is long enough for a shortened form in the log to differ from the
    // whole.
    const std::string Token = "tokenABCDEFGHIJKLMNOPQRSTUVWXYZ";
    EXPECT_EQ("200", Post("/fcm?action=connect&appname=app&token=" + Token));
    EXPECT_EQ("200", Post("/fcm?action=connect&appname=app&token=" + Token));
    EXPECT_EQ(2u, Logged("Connecting to a device as an FCM client"));
    // The token is a credential of the push service: only its beginning is logged.
    EXPECT_EQ(std::string::npos, LastLogged("Connecting to a device").find(Token));
    CStickyPtr<CMessagingConnectionContext> Holder;
    CMessagingConnectionContext* pFcm = FcmContext(Token.c_str(), Holder);
    ASSERT_NE(nullptr, pFcm);
    EXPECT_EQ(ecfFcm, pFcm->GetConnectionFormat());
    size_t uFcm = 0;
    // Conversation numbers start at 1 and the last one is included. A number whose conversation is
    // gone yields null and is skipped, and so are conversations of other formats.
    for (int iNumber = 1; iNumber <= m_Manager->GetConnectionsSet()->GetLastNumber(); ++iNumber)
    {
        CStickyPtr<CMessagingConnectionContext> Found;
        if (m_Manager->GetConnectionsSet()->FindContextById(iNumber, Found) != nullptr &&
            Found->GetConnectionFormat() == ecfFcm)
            ++uFcm;
    }
    EXPECT_EQ(1u, uFcm);
    // Lets go of the test's own reference before the disconnect, so the lookup afterwards starts
    // with an empty holder.
    Holder = nullptr;

    EXPECT_EQ("200", Post("/fcm?action=disconnect&appname=app&token=" + Token));
    EXPECT_NE(std::string::npos, LastLogged("Disconnecting from a device as an FCM client").find("Yes"));
    EXPECT_EQ(nullptr, FcmContext(Token.c_str(), Holder));
    // Disconnecting a token that has no conversation is still answered 200; only the "No" in the
    // log tells it from the first time.
    EXPECT_EQ("200", Post("/fcm?action=disconnect&appname=app&token=" + Token));
    EXPECT_NE(std::string::npos, LastLogged("Disconnecting from a device as an FCM client").find("No"));
    // An application the push connection does not serve.
    EXPECT_EQ("400", Post("/fcm?action=connect&appname=unknown&token=" + Token));
}

TEST_F(PushDevicesTest, SetDeviceChecksItsDeviceHostAndPassword)
{
    // Device missing, zero and negative: a device number has to be given and be positive.
    for (const char* szDevice : {"", "&device_id=0", "&device_id=-3"})
    {
        EXPECT_EQ("400",
                  Post(std::string("/fcm?action=set-device&appname=app&token=t2&password=secret") + szDevice))
            << szDevice;
    }
    // A header with nothing behind its colon makes curl leave Host out altogether. With the three
    // device cases above this makes the 4 entries counted next.
    EXPECT_EQ("400",
              Post("/fcm?action=set-device&appname=app&token=t2&password=secret&device_id=5", "-H 'Host:'"));
    EXPECT_EQ(4u, Logged("Invalid FCM set device request"));
    EXPECT_EQ("400", Post("/fcm?action=set-device&appname=app&token=t2&password=wrong&device_id=5"));
    EXPECT_EQ(1u, Logged("FCM Device Rejection (internal permissions)"));
    EXPECT_EQ(std::string::npos, LastLogged("FCM Device Rejection").find("wrong"));
    // The header is present here but names a port without a host. Password and device are right,
    // so the refusal comes from the empty host name.
    EXPECT_EQ("400", Post("/fcm?action=set-device&appname=app&token=t2&password=secret&device_id=5",
                          "-H 'Host: :8080'"));
    // None of the six refused requests so far got as far as the registrations.
    EXPECT_TRUE(m_Factory.m_pDevices->Calls().empty());

    // The default limit of mobile streamers is 0: a device without channel is registered, but
    // answered 400.
    EXPECT_EQ("400", Post("/fcm?action=set-device&appname=app&token=t2&password=secret&device_id=%235",
                          "-H 'Host: example.org:8080'"));
    EXPECT_EQ((std::vector<std::string>{"set 5 app t2 example.org scheduler"}),
              m_Factory.m_pDevices->Calls());
}

TEST_F(PushDevicesTest, GuessedDevicePasswordsMakeTheAddressWait)
{
    CLoginThrottle::SSettings Settings;
    Settings.m_iAddressFailures = 3;
    // Far beyond the test's own length: the wait cannot run out while the test looks.
    Settings.m_uiFirstDelay = 600ull * 1000000;
    m_Manager->GetLoginThrottle().SetSettings(Settings);
    // The passwords "guess0" to "guess2" differ, but the failures add up because they come from
    // one address. The third reaches the limit of 3 set above, and the delay is logged once.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ("400", Post("/fcm?action=set-device&appname=app&token=t2&password=guess" +
                              std::to_string(i) + "&device_id=5"));
    EXPECT_EQ(3u, Logged("FCM Device Rejection (internal permissions)"));
    EXPECT_EQ(1u, Logged("Logins from an address delayed after failures"));
    // The right password is not even checked while the address waits.
    EXPECT_EQ("400", Post("/fcm?action=set-device&appname=app&token=t2&password=secret&device_id=5"));
    EXPECT_EQ(3u, Logged("FCM Device Rejection (internal permissions)"));
    EXPECT_TRUE(m_Factory.m_pDevices->Calls().empty());
}

TEST_F(PushDevicesTest, ARegistrationThatDisplacesAnotherRemovesThatDevice)
{
    // The fake reports device 6 as displaced whatever is registered, which stands in for an
    // earlier registration of that device.
    m_Factory.m_pDevices->m_iDisplaced = 6;
    EXPECT_EQ("200", Post("/fcm?action=set-device&appname=app&token=t3&password=secret&device_id=5"));
    const std::string Removed = LastLogged("FCM Device Removed");
    EXPECT_NE(std::string::npos, Removed.find("new connection with different parameters"));
    EXPECT_NE(std::string::npos, Removed.find("6"));
}

TEST_F(PushDevicesTest, DataMessagesMakeTheBase64RoundTrip)
{
    EXPECT_EQ("200", Post("/fcm?action=connect&appname=app&token=t4"));
    CStickyPtr<CMessagingConnectionContext> Holder;
    CMessagingConnectionContext* pFcm = FcmContext("t4", Holder);
    ASSERT_NE(nullptr, pFcm);

    // An engine message to the device: its bytes travel as the Base64 "data" of a JSON object.
    SMaintenanceMessage Ready;
    Ready.m_emntType = emntReady;
    std::string Text;
    ASSERT_TRUE(m_Manager->CreateXMLMessageString(Ready, Text));
    // An empty message is refused, even though the conversation exists.
    EXPECT_FALSE(m_Manager->EnqueueFCMDeviceMessage("app", "t4", nullptr, 0));
    ASSERT_TRUE(m_Manager->EnqueueFCMDeviceMessage("app", "t4", reinterpret_cast<const uint8_t*>(Text.data()),
                                                   static_cast<int32_t>(Text.size())));
    std::string Expected;
    // Encoded here independently of the manager, so the comparison below covers its encoding as
    // well.
    Base64EncodeToString(Text.data(), Text.size(), Expected);
    // The conversation's own opening messages go the same way, in their own time.
    CJSONObjectPtr Object;
    // The wanted message may stand anywhere among the opening ones, so all are parsed and the one
    // whose data matches is kept. Every message has to carry the prefix and a "data" member, or
    // the test stops.
    for (const std::string& Message : m_Factory.m_pConnection->Messages())
    {
        ASSERT_EQ(0u, Message.find("app t4 "));
        CJSONObjectPtr Candidate;
        std::string Data;
        ASSERT_TRUE(Candidate.FromUtf8Text(Message.data() + 7, Message.size() - 7));
        ASSERT_TRUE(Candidate.GetMemberUtf8(L"data", Data));
        if (Data == Expected)
            Object = Candidate;
    }
    ASSERT_FALSE(Object.IsEmpty());

    // The same object coming up from the device is the message arriving on its conversation.
    EXPECT_FALSE(pFcm->IsReadyReceived());
    // The flag is false before this call and true after it, which shows that the data was decoded
    // and processed as a message and not merely accepted.
    m_Manager->HandleFCMMessageFromDevice("app", "t4", Object);
    EXPECT_TRUE(pFcm->IsReadyReceived());

    m_Manager->HandleFCMMessageFromDevice("app", "nobody", Object);
    EXPECT_EQ(1u, Logged("FCM message from device but no context"));
    CJSONObjectPtr Garbage;
    // "!" is not in the Base64 alphabet, so the decoding fails although the conversation is known.
    Garbage.SetMemberUtf8(L"data", "!!!!");
    m_Manager->HandleFCMMessageFromDevice("app", "t4", Garbage);
    EXPECT_EQ(1u, Logged("FCM XMPP data decode error"));
    CJSONObjectPtr Response;
    // An object with a "message_type" goes to the registrations as a response. The list checked
    // below holds just this one call, so the earlier data objects were not routed there.
    Response.SetMemberUtf8(L"message_type", "ack");
    m_Manager->HandleFCMMessageFromDevice("app", "t4", Response);
    EXPECT_EQ((std::vector<std::string>{"response app"}), m_Factory.m_pDevices->Calls());
}

TEST_F(PushDevicesTest, AnUnreachableDeviceLosesItsConversationOrItsRegistration)
{
    EXPECT_EQ("200", Post("/fcm?action=connect&appname=app&token=t5"));
    // While the token has a conversation, that conversation is ended and the registrations are not
    // asked to remove anything.
    m_Manager->HandleFCMDeviceUnreachable("app", "t5");
    CStickyPtr<CMessagingConnectionContext> Holder;
    EXPECT_EQ(nullptr, FcmContext("t5", Holder));
    EXPECT_NE(std::string::npos, LastLogged("FCM Device unreachable").find("Disconnected"));
    EXPECT_TRUE(m_Factory.m_pDevices->Calls().empty());

    // The conversation is gone by now, so the same report falls through to the registrations.
    // Their answer of 9 stands for a removed device and leads to the log entry checked below.
    m_Factory.m_pDevices->m_iRemovedDevice = 9;
    m_Manager->HandleFCMDeviceUnreachable("app", "t5");
    EXPECT_EQ((std::vector<std::string>{"remove app t5"}), m_Factory.m_pDevices->Calls());
    EXPECT_NE(std::string::npos, LastLogged("FCM Device Removed").find("device unreachable error from FCM"));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
