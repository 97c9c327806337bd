#include "transport/EarthTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/ByteOrder.h"
#include "foundation/DateTime.h"
#include "foundation/StickyPtr.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/transport/DatagramTestSupport.h"
#include "tests/transport/RecordingTimeProbes.h"
#include "transport/TimeProbes.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CRecordingTimeProbes;
using test::CUdpPeer;
using test::SPolledProvider;

constexpr uint64_t ONE_SECOND_NTP = 1ull << 32;

TEST(EarthTimeArithmeticTest, ServerTimeIsTheMiddleWithoutOverflow)
{
    const uint64_t T = 3913056000ull << 32; // 2024: the plain sum of two such stamps overflows
    EXPECT_EQ(T + (1ull << 31), CEarthTime::ComputeServerTime(T, T + ONE_SECOND_NTP));
    EXPECT_EQ(T, CEarthTime::ComputeServerTime(T, T));
    EXPECT_EQ(T - (1ull << 31), CEarthTime::ComputeServerTime(T, T - ONE_SECOND_NTP));
    EXPECT_EQ(0xFFFFFFFFFFFFFFF0ull,
              CEarthTime::ComputeServerTime(0xFFFFFFFFFFFFFFE0ull, 0xFFFFFFFFFFFFFFFFull + 1));
}

TEST(EarthTimeArithmeticTest, NtpSecondsToUnixSeconds)
{
    EXPECT_EQ(1704067200, CEarthTime::NtpToUnixSeconds(3913056000ull << 32));
    EXPECT_EQ(0, CEarthTime::NtpToUnixSeconds(2208988800ull << 32));
    // NTP era 1 (after 2036) wraps as the 32-bit seconds do.
    EXPECT_EQ(2085978496 + 5, CEarthTime::NtpToUnixSeconds(5ull << 32));
}

TEST(EarthTimeArithmeticTest, NtpTimeToMicroseconds)
{
    EXPECT_EQ(500000, NtpTimeToMicroseconds(1ll << 31));
    EXPECT_EQ(-500000, NtpTimeToMicroseconds(-(1ll << 31)));
    EXPECT_EQ(1000000, NtpTimeToMicroseconds(1ll << 32));
    EXPECT_EQ(0, NtpTimeToMicroseconds(4294)); // below one microsecond, toward zero
    EXPECT_EQ(0, NtpTimeToMicroseconds(-4294));
    EXPECT_EQ(1073741824000000ll, NtpTimeToMicroseconds(1ll << 62));
}

// An answer of a stratum-2 server unless said otherwise; the first byte holds the leap indicator,
// the version and the mode.
std::string SntpAnswer(uint64_t uiReceive, uint64_t uiTransmit, uint8_t uiFirstByte = 0x24,
                       size_t uiSize = 48, uint8_t uiStratum = 2)
{
    std::string Answer(48, '\0');
    Answer[0] = static_cast<char>(uiFirstByte);
    Answer[1] = static_cast<char>(uiStratum);
    WriteUInt64BE(Answer.data() + 32, uiReceive);
    WriteUInt64BE(Answer.data() + 40, uiTransmit);
    Answer.resize(uiSize, '\0');
    return Answer;
}

class EarthTimeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Time = new AutoDeleteThreadObjectImpl<CEarthTime>();
        m_Time->SetServerHostName("127.0.0.1");
        m_Time->SetServerPort(m_Server.GetPort());
        m_Time->SetTimestampSyncProbe(&m_Probes);
        m_Time->SetGlobalTimeProbe(&m_Probes);
        m_Time->SetLogger(m_Logger.Get());
    }
    void TearDown() override { m_Time->Disconnect(); }
    // The request at the server; gives the worker's port.
    int TakeRequest()
    {
        std::string Request;
        int iFrom = 0;
        EXPECT_TRUE(m_Server.Receive(&Request, &iFrom));
        EXPECT_EQ(std::string(1, '\x23') + std::string(47, '\0'), Request);
        return iFrom;
    }
    void Settle()
    {
        m_Net.PollUntil([] { return false; }, 100);
    }

    CUdpPeer m_Server;
    SPolledProvider m_Net;
    CStickyPtr<CEarthTime> m_Time;
    CRecordingTimeProbes m_Probes;
    CStickyPtr<CRecordingLoggerObject> m_Logger{new CRecordingLoggerObject(ellDebug)};
};

TEST_F(EarthTimeTest, NewAddressAsksAtOnceAndAnAnswerSynchronises)
{
    m_Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"", 1, 0, "127.0.0.1");
    const int iWorkerPort = TakeRequest();
    const uint64_t T = 3913056000ull << 32;
    ASSERT_TRUE(m_Server.SendTo(iWorkerPort, SntpAnswer(T, T + ONE_SECOND_NTP)));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Probes.m_iSyncReports == 1; }));
    EXPECT_TRUE(m_Time->IsSynchronised());
    EXPECT_EQ(T + (1ull << 31), m_Time->GetServerTime());
    EXPECT_EQ(T + (1ull << 31), m_Probes.m_uiServer);
    EXPECT_EQ(m_Time->GetLocalTime(), m_Probes.m_uiLocal);
    EXPECT_EQ(1, m_Probes.m_iGlobalReports);
    EXPECT_EQ(1704067201, m_Probes.m_iUnixSeconds);
    bool bLogged = false;
    for (const auto& Message : m_Logger->Messages())
        bLogged |= Message.m_iLevel == ellWarning &&
                   Message.m_sText.find("Earth time") != std::string::npos &&
                   Message.m_sText.find("2024/01/01 00:00:01") != std::string::npos;
    EXPECT_TRUE(bLogged);

    // Synchronised: a further address waits for the next round instead of asking.
    m_Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"", 1, 0, "127.0.0.2");
    std::string Request;
    EXPECT_FALSE(m_Server.Receive(&Request, nullptr, 100));
    m_Time->SendTimeQueries();
    EXPECT_TRUE(m_Server.Receive(&Request, nullptr));
    EXPECT_TRUE(m_Server.Receive(&Request, nullptr));
}

TEST_F(EarthTimeTest, LocalTimeIsHalfTheRoundTripBeforeReception)
{
    m_Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"", 1, 0, "127.0.0.1");
    const int iWorkerPort = TakeRequest();
    usleep(200000);
    ASSERT_TRUE(m_Server.SendTo(iWorkerPort, SntpAnswer(1, 2)));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Probes.m_iSyncReports == 1; }));
    const uint64_t uiNow = GetSystemTimeMicroseconds();
    EXPECT_GE(uiNow - m_Time->GetLocalTime(), 100000u);
    EXPECT_LT(uiNow - m_Time->GetLocalTime(), 100000u + 2000000u);
}

// A round asks again two seconds (ticks) after each answer, four times in all, and keeps the pair
// of the answer with the shortest round trip: an answer read late by a busy machine gives a local
// time up to half its round trip off, and a quicker one of the round replaces it; a slower one
// does not.
TEST_F(EarthTimeTest, ARoundKeepsTheAnswerWithTheShortestRoundTrip)
{
    const uint64_t T = 3913056000ull << 32;
    auto Answers = [&]
    {
        int iCount = 0;
        for (const auto& Message : m_Logger->Messages())
            iCount += Message.m_sText.find("Earth time") != std::string::npos ? 1 : 0;
        return iCount;
    };
    // Each request of the round, answered after the delay with the server time T + n seconds.
    struct SExchange
    {
        int m_iDelayMilliseconds;
        bool m_bKept;
    } Exchanges[] = {{1000, true}, {0, true}, {1000, false}, {600, false}};
    m_Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"", 1, 0, "127.0.0.1");
    uint64_t uiKept = 0;
    for (int n = 0; n < 4; ++n)
    {
        SCOPED_TRACE(n);
        std::string Request;
        if (n > 0)
        {
            m_Time->ContinueTimeQueries();
            EXPECT_FALSE(m_Server.Receive(&Request, nullptr, 100)) << "asked again a second after an answer";
            m_Time->ContinueTimeQueries();
        }
        const int iWorkerPort = TakeRequest();
        usleep(static_cast<useconds_t>(Exchanges[n].m_iDelayMilliseconds) * 1000);
        const uint64_t uiServer = T + static_cast<uint64_t>(n) * ONE_SECOND_NTP;
        ASSERT_TRUE(m_Server.SendTo(iWorkerPort, SntpAnswer(uiServer, uiServer)));
        ASSERT_TRUE(m_Net.PollUntil([&] { return Answers() == n + 1; }));
        uiKept = Exchanges[n].m_bKept ? uiServer : uiKept;
        EXPECT_EQ(uiKept, m_Time->GetServerTime());
        EXPECT_EQ(uiKept, m_Probes.m_uiServer);
    }
    EXPECT_EQ(2, m_Probes.m_iSyncReports);
    // The round asked four times.
    for (int i = 0; i < 3; ++i)
        m_Time->ContinueTimeQueries();
    std::string Request;
    EXPECT_FALSE(m_Server.Receive(&Request, nullptr, 100));
}

// A request left unanswered ends the round: a late answer could not be told from the next one's.
TEST_F(EarthTimeTest, AnUnansweredRequestEndsTheRound)
{
    m_Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"", 1, 0, "127.0.0.1");
    TakeRequest();
    for (int i = 0; i < 4; ++i)
        m_Time->ContinueTimeQueries();
    std::string Request;
    EXPECT_FALSE(m_Server.Receive(&Request, nullptr, 100));
    // The next round asks again.
    m_Time->SendTimeQueries();
    TakeRequest();
}

TEST_F(EarthTimeTest, UnusableAnswersChangeNothing)
{
    m_Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"", 1, 0, "127.0.0.1");
    const int iWorkerPort = TakeRequest();
    const uint64_t T = 3913056000ull << 32;
    CUdpPeer Stranger;
    ASSERT_TRUE(m_Server.SendTo(iWorkerPort, SntpAnswer(T, T, 0x24, 47))); // too short
    ASSERT_TRUE(m_Server.SendTo(iWorkerPort, SntpAnswer(T, T, 0x23)));     // client mode
    ASSERT_TRUE(Stranger.SendTo(iWorkerPort, SntpAnswer(T, T)));           // not the server's port
    Settle();
    EXPECT_FALSE(m_Time->IsSynchronised());
    EXPECT_EQ(0u, m_Time->GetServerTime());
    EXPECT_EQ(0, m_Probes.m_iSyncReports);
    EXPECT_EQ(0, m_Probes.m_iGlobalReports);
    // Broadcast mode counts.
    ASSERT_TRUE(m_Server.SendTo(iWorkerPort, SntpAnswer(T, T, 0x25)));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Probes.m_iSyncReports == 1; }));
}

// What RFC 4330 tells a client to discard: a kiss-o'-death (stratum 0, its code where the
// reference identifier goes), an alarm (leap indicator 3), an unsynchronised server (stratum 16)
// and an answer without a transmit time.
TEST_F(EarthTimeTest, AnswersAClientMustNotBelieveChangeNothing)
{
    m_Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"", 1, 0, "127.0.0.1");
    const int iWorkerPort = TakeRequest();
    const uint64_t T = 3913056000ull << 32;
    std::string KissOfDeath = SntpAnswer(0, 0, 0xE4, 48, 0);
    KissOfDeath.replace(12, 4, "RATE");
    struct SCase
    {
        const char* m_szName;
        std::string m_Answer;
    } Cases[] = {
        {"kiss-o'-death", KissOfDeath},
        {"kiss-o'-death with times", SntpAnswer(T, T, 0x24, 48, 0).replace(12, 4, "DENY")},
        {"alarm", SntpAnswer(T, T, 0xE4)},
        {"unsynchronised server ten years behind",
         SntpAnswer(T - (315569520ull << 32), T - (315569520ull << 32), 0x24, 48, 16)},
        {"stratum above 16", SntpAnswer(T, T, 0x24, 48, 200)},
        {"no transmit time", SntpAnswer(T, 0)},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        EXPECT_FALSE(CEarthTime::IsUsableAnswer(reinterpret_cast<const uint8_t*>(Case.m_Answer.data()), 48));
        ASSERT_TRUE(m_Server.SendTo(iWorkerPort, Case.m_Answer));
    }
    Settle();
    EXPECT_FALSE(m_Time->IsSynchronised());
    EXPECT_EQ(0u, m_Time->GetServerTime());
    EXPECT_EQ(0, m_Probes.m_iSyncReports);
    EXPECT_EQ(0, m_Probes.m_iGlobalReports);
    // Stratum 1 and 15, and a leap second announced (leap indicator 1), are believed.
    for (const std::string& Answer : {SntpAnswer(T, T, 0x24, 48, 1), SntpAnswer(T, T, 0x64, 48, 15)})
        EXPECT_TRUE(CEarthTime::IsUsableAnswer(reinterpret_cast<const uint8_t*>(Answer.data()), 48));
    ASSERT_TRUE(m_Server.SendTo(iWorkerPort, SntpAnswer(T, T, 0x64, 48, 15)));
    ASSERT_TRUE(m_Net.PollUntil([&] { return m_Probes.m_iSyncReports == 1; }));
    EXPECT_EQ(T, m_Time->GetServerTime());
}

// The process's setting names the server instead of the default, which would be looked up by name
// beyond the machine.
TEST_F(EarthTimeTest, TheServerSettingReplacesTheDefault)
{
    ASSERT_EQ(0, setenv(CEarthTime::SERVER_SETTING, "127.0.0.1", 1));
    CStickyPtr<CEarthTime> Time(new AutoDeleteThreadObjectImpl<CEarthTime>());
    Time->SetServerPort(m_Server.GetPort());
    Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"", 1, 0, "127.0.0.1");
    TakeRequest();
    Time->Disconnect();
}

// "host:port" names the port as well (a time server a user may run without privileges).
TEST_F(EarthTimeTest, TheServerSettingMayNameThePort)
{
    const std::string Setting = "127.0.0.1:" + std::to_string(m_Server.GetPort());
    ASSERT_EQ(0, setenv(CEarthTime::SERVER_SETTING, Setting.c_str(), 1));
    CStickyPtr<CEarthTime> Time(new AutoDeleteThreadObjectImpl<CEarthTime>());
    ASSERT_EQ(0, setenv(CEarthTime::SERVER_SETTING, "127.0.0.1", 1));
    Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"", 1, 0, "127.0.0.1");
    TakeRequest();
    Time->Disconnect();
}

TEST_F(EarthTimeTest, RemovingAnAddressRemovesOnlyItsWorker)
{
    m_Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"", 1, 0, "127.0.0.1");
    m_Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"lo", 1, 0, "127.0.0.1");
    m_Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"", 1, 0, "127.0.0.2");
    m_Time->HandleNewNetworkAddress(&m_Net.m_Provider, L"", 1, 0, "127.0.0.2"); // found again
    EXPECT_EQ(3u, m_Time->GetWorkerCount());
    m_Time->HandleLocalAddressList(&m_Net.m_Provider, L"", 1, 0, "127.0.0.1");
    EXPECT_EQ(2u, m_Time->GetWorkerCount());
    m_Time->HandleLocalAddressList(&m_Net.m_Provider, L"", 1, 0, "10.0.0.1");
    EXPECT_EQ(2u, m_Time->GetWorkerCount());
}

TEST_F(EarthTimeTest, AnswerOnAnUnknownListenerIsLogged)
{
    CStickyPtr<IPacketsReceiver> Listener(
        m_Net.m_Provider.CreateDatagramsListener(L"", "127.0.0.1", nullptr, 0, nullptr));
    ASSERT_TRUE(Listener);
    std::string Answer = SntpAnswer(1, 2);
    m_Time->ParsePacket(Listener.Get(), &m_Net.m_Provider, "127.0.0.1", m_Server.GetPort(),
                        reinterpret_cast<uint8_t*>(Answer.data()), 48, nullptr);
    Listener->Disconnect();
    bool bLogged = false;
    for (const auto& Message : m_Logger->Messages())
        bLogged |= Message.m_iLevel == ellWarning && Message.m_sText == "Cannot find ET interface";
    EXPECT_TRUE(bLogged);
    EXPECT_FALSE(m_Time->IsAnswerReceived());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
