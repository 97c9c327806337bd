// The registered devices: registrations and re-registrations (the two maps never disagree), the
// pings on the scheduler's clock (2 s after registering, then hourly, the 25th unanswered one drops
// the device), "Pong" and "Error" answers, commands queued for a sleeping device with their
// notification, and the devices file (0600, well-formed for xmllint, no password, read back).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/JsonObjectPtr.h"
#include "foundation/Scheduler.h"
#include "foundation/StickyPtr.h"
#include "foundation/XmlDocument.h"
#include "manager/seams/FCMConnection.h"
#include "manager/seams/FCMDevicesCallback.h"
#include "push/FCMDevice.h"
#include "push/FCMDevicesMap.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CommandTypeTable.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// A scheduler whose time moves only when a test says so, which lets hours of pings run at once and
// puts each due time exactly on its microsecond.
class CClockScheduler : public CScheduler
{
public:
    // Moves the clock and runs nothing. Entries that became due wait for the next Poll.
    void Advance(int64_t iMicroseconds) { m_iNow += iMicroseconds; }

protected:
    int64_t ReadStopwatch() override { return m_iNow.load(); }

private:
    std::atomic<int64_t> m_iNow{1000000};
};

// Takes the place of the push service: it accepts each message and keeps it in order of sending,
// so the tests can count the messages and look inside them.
class CRecordingConnection : public IFCMConnection
{
public:
    struct SSent
    {
        std::string m_Application;
        std::string m_Token;
        CJSONObjectPtr m_Data;
    };
    bool Connect(INetworkConnectionsProvider*, const std::string&) override { return true; }
    bool EnqueueDataMessage(const std::string& Application, const std::string& Token,
                            const std::string& Json) override
    {
        SSent Sent{Application, Token, CJSONObjectPtr()};
        // Parsed here so that the tests compare single members and do not depend on the order or
        // spacing of the JSON text.
        Sent.m_Data.FromUtf8Text(Json.data(), Json.size());
        m_Sent.push_back(Sent);
        return true;
    }
    void DisconnectAll() override {}
    std::vector<SSent> m_Sent;
};

class CRecordingDevicesCallback : public IFCMDevicesCallback
{
public:
    void HandleFCMDeviceRemoved(int32_t iDeviceID, const char* szReason) override
    {
        // The reason is copied into a string, so it can be read after the caller's pointer is no
        // longer valid.
        m_Removed.emplace_back(iDeviceID, szReason);
    }
    std::vector<std::pair<int32_t, std::string>> m_Removed;
};

std::string Member(const CJSONObjectPtr& Object, const wchar_t* wszName)
{
    std::string Value;
    Object.GetMemberUtf8(wszName, Value);
    return Value;
}

class FCMDevicesMapTest : public ::testing::Test
{
protected:
    // Drops the queued entries before any member is destroyed. The maps are locals of the tests
    // and are gone by now, so no entry may run any more.
    ~FCMDevicesMapTest() override { m_Scheduler->AbortAll(); }

    // The map gets pointers to the fixture's connection and callback, which outlive it because it
    // is a local of the test. Attach then gives it the scheduler for its pings and the logger, so
    // the tests get a map ready for use.
    std::unique_ptr<CFCMDevicesMap> MakeMap(const std::string& Path = "")
    {
        auto pMap = std::make_unique<CFCMDevicesMap>(&m_Connection, &m_Callback, Path);
        pMap->Attach(m_Scheduler.Get(), m_Logger.Get());
        return pMap;
    }
    void Register(CFCMDevicesMap& Map, int32_t iDeviceID, const std::string& Token,
                  int32_t* piDisplaced = nullptr)
    {
        // Starts at -1, which is no answer of SetDevice in these tests: 0 means no id was
        // displaced, and a positive value is the old id. A result left unset would therefore show.
        int32_t iDisplaced = -1;
        Map.SetDevice(iDeviceID, "app", Token, "server.example", L"secret-password", m_Scheduler.Get(),
                      &iDisplaced);
        if (piDisplaced != nullptr)
            *piDisplaced = iDisplaced;
    }
    // Moves the scheduler's clock and runs what became due.
    void Elapse(int64_t iMicroseconds)
    {
        // The clock has to move first, because Poll runs only what is due at the time it reads.
        m_Scheduler->Advance(iMicroseconds);
        m_Scheduler->Poll();
    }
    // Builds a device's answer in the form HandleResponse takes. The id travels as decimal text,
    // and the reason is left out when there is none, as in a "Pong".
    static CJSONObjectPtr Answer(const std::string& Response, int32_t iDeviceID,
                                 const std::string& Reason = "")
    {
        CJSONObjectPtr Object = CJSONObjectPtr::Create();
        Object.SetMemberUtf8(L"response", Response);
        Object.SetMemberUtf8(L"device_id", std::to_string(iDeviceID));
        if (!Reason.empty())
            Object.SetMemberUtf8(L"reason", Reason);
        return Object;
    }

    CStickyPtr<CClockScheduler> m_Scheduler{new AutoDeleteThreadObjectImpl<CClockScheduler>()};
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(ellDebug)};
    CRecordingConnection m_Connection;
    CRecordingDevicesCallback m_Callback;
};

TEST_F(FCMDevicesMapTest, RegistrationsKeepBothMapsInAgreement)
{
    auto pMap = MakeMap();
    int32_t iDisplaced = -1;
    Register(*pMap, 7, "token-a", &iDisplaced);
    EXPECT_EQ(0, iDisplaced);
    EXPECT_TRUE(pMap->HasDevice(7));
    // One entry for one device: its first ping. The count stays at one below, where a second entry
    // would mean that the device is pinged twice as often.
    EXPECT_EQ(1, m_Scheduler->GetQueueLength());
    // The same registration again changes nothing and queues no second ping.
    Register(*pMap, 7, "token-a", &iDisplaced);
    EXPECT_EQ(0, iDisplaced);
    EXPECT_EQ(1, m_Scheduler->GetQueueLength());

    // The pair again under a new id: the device moves, the old id is reported.
    Register(*pMap, 8, "token-a", &iDisplaced);
    // The application and token identify the device, so a new id for the same pair replaces 7 by
    // 8. The old id comes back through the out parameter.
    EXPECT_EQ(7, iDisplaced);
    EXPECT_FALSE(pMap->HasDevice(7));
    EXPECT_TRUE(pMap->HasDevice(8));

    // A known id with a pair another device holds: the other device gives the pair up whole.
    Register(*pMap, 9, "token-b");
    Register(*pMap, 8, "token-b", &iDisplaced);
    // Device 8 keeps its id, so nothing is displaced in the sense of the out parameter. Device 9,
    // which loses its pair, is reported through the callback instead.
    EXPECT_EQ(0, iDisplaced);
    ASSERT_EQ(1u, m_Callback.m_Removed.size());
    EXPECT_EQ(9, m_Callback.m_Removed[0].first);
    EXPECT_EQ("new connection with different parameters", m_Callback.m_Removed[0].second);
    EXPECT_FALSE(pMap->HasDevice(9));
    EXPECT_EQ(1u, pMap->GetCount());
    // The pair device 8 had before must be gone as well. If it were still listed, this would
    // return 8 and take away a device that now answers to another token. 0 says that no device has
    // the pair.
    EXPECT_EQ(0, pMap->RemoveDevice("app", "token-a"));
    EXPECT_EQ(8, pMap->RemoveDevice("app", "token-b"));
    EXPECT_EQ(0u, pMap->GetCount());
    // The passwords never reach the log.
    for (const auto& Message : m_Logger->Messages())
        EXPECT_EQ(std::string::npos, Message.m_sText.find("secret-password")) << Message.m_sText;
}

TEST_F(FCMDevicesMapTest, PingsOnTheSchedulersClock)
{
    auto pMap = MakeMap();
    Register(*pMap, 7, "token-a");
    // 1999000 microseconds is one millisecond short of the two seconds, so nothing may be sent
    // yet. The next 1000 reach it exactly.
    Elapse(1999000);
    EXPECT_TRUE(m_Connection.m_Sent.empty());
    Elapse(1000);
    ASSERT_EQ(1u, m_Connection.m_Sent.size());
    const CJSONObjectPtr& Ping = m_Connection.m_Sent[0].m_Data;
    EXPECT_EQ("Ping", Member(Ping, L"query"));
    EXPECT_EQ("7", Member(Ping, L"device_id"));
    EXPECT_EQ("server.example", Member(Ping, L"server_address"));
    EXPECT_EQ("token-a", m_Connection.m_Sent[0].m_Token);

    // A pong with another token is logged as not valid and resets nothing.
    CJSONObjectPtr Stray = Answer("Pong", 7);
    pMap->HandleResponse("app", "token-other", Stray);
    // The first ping went out above, so 23 more periods make 24. None has had a valid answer, and
    // the device is still kept.
    for (int i = 2; i <= 24; ++i)
        Elapse(FCM_PING_PERIOD);
    ASSERT_EQ(24u, m_Connection.m_Sent.size());
    // The answer resets the count: 24 more pings without an answer keep the device.
    CJSONObjectPtr Pong = Answer("Pong", 7);
    pMap->HandleResponse("app", "token-a", Pong);
    // Counted from the answer, these are again 24 unanswered pings, 48 messages in all.
    for (int i = 1; i <= 24; ++i)
        Elapse(FCM_PING_PERIOD);
    EXPECT_TRUE(pMap->HasDevice(7));
    EXPECT_TRUE(m_Callback.m_Removed.empty());
    // The 25th unanswered ping drops it, and no ping is queued after.
    Elapse(FCM_PING_PERIOD);
    EXPECT_FALSE(pMap->HasDevice(7));
    ASSERT_EQ(1u, m_Callback.m_Removed.size());
    EXPECT_EQ(7, m_Callback.m_Removed[0].first);
    EXPECT_EQ("did not respond to pings", m_Callback.m_Removed[0].second);
    // Still 24 + 24 = 48: when the 25th falls due the device is dropped and no message goes out
    // for it.
    EXPECT_EQ(48u, m_Connection.m_Sent.size());
    EXPECT_EQ(0, m_Scheduler->GetQueueLength());
    std::vector<std::string> Pongs;
    for (const auto& Message : m_Logger->Messages())
        if (Message.m_sText.find("FCM Pong") != std::string::npos)
            Pongs.push_back(Message.m_sText);
    // Both answers are logged, in order of arrival: the stray one with "False" because its token
    // did not match, then the accepted one with "True".
    ASSERT_EQ(2u, Pongs.size());
    EXPECT_NE(std::string::npos, Pongs[0].find("False")) << Pongs[0];
    EXPECT_NE(std::string::npos, Pongs[1].find("True")) << Pongs[1];
}

TEST_F(FCMDevicesMapTest, ErrorAnswers)
{
    auto pMap = MakeMap();
    Register(*pMap, 7, "token-a");
    struct SCase
    {
        const char* m_szToken;
        const char* m_szReason;
        bool m_bRemoved;
    };
    // The order matters, as the three answers go to the same device. The first has the right token
    // but another reason, the second the right reason but another token. Only the last has both,
    // and it removes the device.
    const SCase Cases[] = {{"token-a", "Busy", false},
                           {"token-other", "Invalid parameters", false},
                           {"token-a", "Invalid parameters", true}};
    for (const SCase& Case : Cases)
    {
        CJSONObjectPtr Error = Answer("Error", 7, Case.m_szReason);
        pMap->HandleResponse("app", Case.m_szToken, Error);
        EXPECT_EQ(!Case.m_bRemoved, pMap->HasDevice(7)) << Case.m_szToken << " " << Case.m_szReason;
    }
    // One removal for three answers: the two that were ignored must not have reached the callback
    // either.
    ASSERT_EQ(1u, m_Callback.m_Removed.size());
    EXPECT_EQ("device connection parameters changed", m_Callback.m_Removed[0].second);
}

// A start-video command for a sleeping device is queued and announced; one without push texts waits
// silently; the same start twice leaves one copy and a stop of the channel then leaves none.
TEST_F(FCMDevicesMapTest, CommandsForASleepingDevice)
{
    auto pMap = MakeMap();
    Register(*pMap, 7, "token-a");
    SCaptureDeviceCommand Start;
    Start.m_ectType = ectStartStreaming;
    Start.m_emtMediaType = emtVideo;
    Start.m_iDeviceID = 7;
    EXPECT_TRUE(pMap->NotifyDeviceAboutServerCommand(&m_Connection, Start, nullptr, L"alice"));
    ASSERT_EQ(1u, m_Connection.m_Sent.size());
    const CJSONObjectPtr& Note = m_Connection.m_Sent[0].m_Data;
    EXPECT_EQ("Video request from alice", Member(Note, L"body"));
    EXPECT_EQ("app", Member(Note, L"title"));
    EXPECT_EQ("alice", Member(Note, L"user_name"));
    EXPECT_EQ("video_on", Member(Note, L"icon"));
    // The first command queued gets the number 1, which the note carries as text.
    EXPECT_EQ("1", Member(Note, L"command_id"));

    CStickyPtr<CFCMDevice> Device;
    ASSERT_NE(nullptr, pMap->FindDevice(7, Device));
    EXPECT_TRUE(pMap->NotifyDeviceAboutServerCommand(&m_Connection, Start, nullptr, L"alice"));
    // The second start is announced again, but the queue still holds one copy, so the device would
    // not be told to start the same video twice when it wakes.
    EXPECT_EQ(1, Device->m_PendingCommands.GetLength());

    SCaptureDeviceCommand Silent;
    Silent.m_ectType = ectSetBitRate;
    Silent.m_iDeviceID = 7;
    EXPECT_TRUE(pMap->NotifyDeviceAboutServerCommand(&m_Connection, Silent, nullptr, L"alice"));
    // Nothing announced it: the start was announced twice, the silent one not at all.
    EXPECT_EQ(2u, m_Connection.m_Sent.size());
    // The start and the bit rate both wait. A command that nothing announces is still kept for the
    // device, and the call succeeds.
    EXPECT_EQ(2, Device->m_PendingCommands.GetLength());

    // Copied from the start, so that it names the same device and media and differs only in its
    // type.
    SCaptureDeviceCommand Stop = Start;
    Stop.m_ectType = ectStopStreaming;
    pMap->NotifyDeviceAboutServerCommand(&m_Connection, Stop, nullptr, L"alice");
    // The stop cancels the waiting start and leaves nothing of its own: of two commands, the bit
    // rate remains.
    EXPECT_EQ(1, Device->m_PendingCommands.GetLength());
    // An unregistered device cannot be told.
    SCaptureDeviceCommand Unknown = Start;
    Unknown.m_iDeviceID = 99;
    EXPECT_FALSE(pMap->NotifyDeviceAboutServerCommand(&m_Connection, Unknown, nullptr, L"alice"));
}

TEST_F(FCMDevicesMapTest, TheDevicesFileOutlivesTheMap)
{
    test::CTemporaryDirectory Directory;
    const std::string Path = Directory.Path().string() + "/fcm-devices.xml";
    {
        auto pMap = MakeMap(Path);
        Register(*pMap, 7, "token-a");
        // A token with characters that XML reserves has to be escaped on writing and come back
        // unchanged. It is registered after 7 although its id is lower, so the order in the file
        // cannot come from the order of registration.
        Register(*pMap, 3, "token-<&\"b>");
        // The scheduler belongs to the fixture and outlives this map. Without this the pings of
        // the first map would stay queued and be counted with those of the map loaded below.
        m_Scheduler->AbortAll();
    }
    struct stat Status = {};
    ASSERT_EQ(0, stat(Path.c_str(), &Status));
    // The mask leaves just the permission bits, without the file type that st_mode also holds.
    EXPECT_EQ(0600u, Status.st_mode & 0777u);
    int iExit = -1;
    // xmllint prints nothing for a well-formed file when told --noout, so any output is an error
    // message.
    EXPECT_EQ("", test::RunShell("xmllint --noout " + Path, &iExit));
    EXPECT_EQ(0, iExit);
    std::ifstream File(Path);
    const std::string Text((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string::npos, Text.find("secret-password"));
    // Without its first letter the word matches in either case, so this also rules out an
    // attribute that would hold the password.
    EXPECT_EQ(std::string::npos, Text.find("assword"));
    for (const char* szAttribute :
         {"tvx:DeviceID=", "tvx:ApplicationName=", "tvx:Token=", "tvx:ServerAddress="})
        EXPECT_NE(std::string::npos, Text.find(szAttribute)) << szAttribute;
    // Ascending ids.
    EXPECT_LT(Text.find("\"3\""), Text.find("\"7\""));

    auto pLoaded = MakeMap(Path);
    EXPECT_TRUE(pLoaded->HasDevice(7));
    EXPECT_TRUE(pLoaded->HasDevice(3));
    CStickyPtr<CFCMDevice> Device;
    ASSERT_NE(nullptr, pLoaded->FindDevice(3, Device));
    EXPECT_EQ("token-<&\"b>", Device->m_Token);
    EXPECT_EQ("server.example", Device->m_ServerAddress);
    // The password is not written to the file, so a device read back has none until it registers
    // again.
    EXPECT_TRUE(Device->m_Password.empty());
    // Each device read back is pinged 2 s later, as a new registration is.
    EXPECT_EQ(2, m_Scheduler->GetQueueLength());
    Elapse(FCM_FIRST_PING_DELAY);
    EXPECT_EQ(2u, m_Connection.m_Sent.size());
    EXPECT_EQ(7, pLoaded->RemoveDevice("app", "token-a"));
    // The map that removed the device is still alive, so the file must have been rewritten at the
    // removal and not when the map ends. This one is made without Attach and reads the file by an
    // explicit Load: of two devices one is left.
    auto pAgain = std::make_unique<CFCMDevicesMap>(&m_Connection, &m_Callback, Path);
    pAgain->Load(nullptr);
    EXPECT_EQ(1u, pAgain->GetCount());
}

TEST(FCMDeviceTest, ReadingAnElementNeedsAllFourAttributes)
{
    // The first element has all four attributes, the second lacks the token and the third the id.
    const char* Cases[] = {
        ("<tvx:Device xmlns:tvx='urn:talvex:tvx' tvx:DeviceID='5' tvx:ApplicationName='a' tvx:Token='t' "
         "tvx:ServerAddress='s'/>"),
        "<tvx:Device xmlns:tvx='urn:talvex:tvx' tvx:DeviceID='5' tvx:ApplicationName='a' "
        "tvx:ServerAddress='s'/>",
        "<tvx:Device xmlns:tvx='urn:talvex:tvx' tvx:ApplicationName='a' tvx:Token='t' "
        "tvx:ServerAddress='s'/>",
    };
    for (int i = 0; i < 3; ++i)
    {
        XmlDocument Document;
        const XmlElement Element = Document.LoadFromText(Cases[i], strlen(Cases[i]));
        CStickyPtr<CFCMDevice> Device(new AutoDeleteThreadObjectImpl<CFCMDevice>());
        // With false the call reads the element into the device. It has to report failure for an
        // incomplete one, so that a device without a token or id is not taken for a registered
        // one.
        EXPECT_EQ(i == 0, Device->SyncXML(Element, false)) << Cases[i];
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
