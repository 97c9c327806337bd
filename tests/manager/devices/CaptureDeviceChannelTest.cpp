/*
 * Checks how a device channel keeps its configuration, its list of conversations, its clock and
 * its status, and how the channels manager registers such channels by device number. Records are
 * parsed from short XML texts and handed over as root elements, so the tests take the same form of
 * input for configuration, status and status extension. The clock tests share one rule: local time
 * is device time plus an offset, in microseconds, and that offset is either estimated from a
 * packet's arrival or synchronised through a pair of NTP and device times. In the manager tests a
 * channel must have its configuration before it is registered, because the device number comes
 * from there.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/XmlDocument.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MonitorMessage.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/DeviceTestSupport.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

using CContextHolder = CStickyPtr<CMessagingConnectionContext>;
using CChannelHolder = CStickyPtr<CCaptureDeviceChannel>;

CContextHolder MakeContext()
{
    return CContextHolder(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
}

CStickyPtr<CClockChannel> MakeClockChannel()
{
    return CStickyPtr<CClockChannel>(new AutoDeleteThreadObjectImpl<CClockChannel>());
}

CChannelHolder MakeChannel()
{
    return CChannelHolder(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
}

// Counts messages that contain the text, not occurrences: a message holding it twice still adds
// one.
size_t CountLogged(CRecordingLogger& Logger, const std::string& Text)
{
    size_t n = 0;
    for (const CRecordingLogger::SMessage& Message : Logger.Messages())
        n += Message.m_sText.find(Text) != std::string::npos ? 1 : 0;
    return n;
}

// The root element of an XML text.
struct SParsed
{
    // The root is assigned in the body because m_Root is declared before Document: in the
    // initializer list it would be set from a document not constructed yet. The source text is
    // needed only during this call in the uses below, while the document stays with the object for
    // as long as the root is used.
    explicit SParsed(const std::string& Text) { m_Root = Document.LoadFromText(Text.data(), Text.size()); }
    XmlElement Root() { return m_Root; }
    XmlElement m_Root;
    XmlDocument Document;
};

// The password is remembered apart from the configuration that callers can copy and replace.
// Emptying the configuration's passwords hides it from copies, yet GetConfigurationPassword still
// returns the first one, and a replacement carrying "other" does not displace it.
TEST(CaptureDeviceChannelTest, ConfigurationKeepsItsPasswordThroughEmptyingAndReplacement)
{
    CChannelHolder Channel = MakeChannel();
    SParsed Config(
        R"(<tvx:CaptureDeviceConfig xmlns:tvx="urn:talvex:tvx" tvx:DeviceID="17" tvx:Password="s3cret"/>)");
    Channel->UpdateConfiguration(Config.Root());
    EXPECT_EQ(17, Channel->GetDeviceID());
    EXPECT_EQ(L"s3cret", Channel->GetConfigurationPassword());
    EXPECT_TRUE(Channel->ClearConfigurationPasswords());
    CCaptureDeviceConfiguration Copy;
    Channel->CopyConfiguration(Copy);
    EXPECT_TRUE(Copy.m_wsPassword.empty());
    Copy.m_wsPassword = L"other";
    Channel->SetConfiguration(Copy);
    EXPECT_EQ(L"s3cret", Channel->GetConfigurationPassword());
}

// The first conversation added becomes the default, and a later one changes that only through
// ReplaceDefaultContext. The Held and Previous holders keep the returned conversation referenced
// while the raw pointer is compared.
TEST(CaptureDeviceChannelTest, DefaultMovesWithStatusAndRemoval)
{
    CChannelHolder Channel = MakeChannel();
    CContextHolder A = MakeContext();
    CContextHolder B = MakeContext();
    CContextHolder Held;
    EXPECT_EQ(nullptr, Channel->GetDefaultContext(Held));
    Channel->AddConnectionContext(A.Get());
    Channel->AddConnectionContext(B.Get());
    EXPECT_EQ(A.Get(), Channel->GetDefaultContext(Held));
    EXPECT_TRUE(Channel->HoldsContext(B.Get()));
    EXPECT_FALSE(Channel->HoldsContext(nullptr));

    CContextHolder Previous;
    // Naming the current default again changes nothing, so no previous one is reported. Naming B
    // then returns A, both as the result and in the holder.
    EXPECT_EQ(nullptr, Channel->ReplaceDefaultContext(A.Get(), Previous));
    EXPECT_EQ(A.Get(), Channel->ReplaceDefaultContext(B.Get(), Previous));
    EXPECT_EQ(A.Get(), Previous.Get());
    EXPECT_EQ(B.Get(), Channel->GetDefaultContext(Held));
    // Replacing the default does not drop the old one: A stays in the list as an ordinary
    // conversation.
    EXPECT_EQ(2u, Channel->CountConnectionContexts());

    // Removing A gives false while B remains, and so does removing A a second time, when it is no
    // longer in the list. B is both the default and the last one, and its removal gives true.
    EXPECT_FALSE(Channel->RemoveConnectionContext(A.Get()));
    EXPECT_FALSE(Channel->RemoveConnectionContext(A.Get()));
    EXPECT_TRUE(Channel->RemoveConnectionContext(B.Get()));
    EXPECT_FALSE(Channel->HasConnectionContexts());
}

// None of the three conversations has been given anything to send, so the queues tie and priority
// decides: -1 beats 0, which rules out A although it was added first. B and C tie again at -1, and
// B wins as the earlier in the list.
TEST(CaptureDeviceChannelTest, LeastLoadedAmongEqualQueuesTakesSmallerPriorityThenListOrder)
{
    CChannelHolder Channel = MakeChannel();
    CContextHolder A = MakeContext();
    CContextHolder B = MakeContext();
    CContextHolder C = MakeContext();
    A->SetPriority(0);
    B->SetPriority(-1);
    C->SetPriority(-1);
    for (CMessagingConnectionContext* p : {A.Get(), B.Get(), C.Get()})
        Channel->AddConnectionContext(p);
    CContextHolder Held;
    EXPECT_EQ(B.Get(), Channel->GetLeastLoadedContext(Held));
    EXPECT_EQ(B.Get(), Held.Get());
}

// An estimated offset places a packet half a second before its arrival: local time minus device
// time minus 500,000. It is kept while converted times lag local time by up to and including 60 s,
// and is computed afresh beyond that.
TEST(CaptureDeviceChannelTest, EstimatedClockIsRenewedOnlyPastSixtySeconds)
{
    CStickyPtr<CClockChannel> Channel = MakeClockChannel();
    CStickyPtr<CRecordingLoggerObject> Logger(new CRecordingLoggerObject(ellWarning));
    Channel->SetLogger(Logger.Get());
    // With no clock yet, the device time comes back unchanged.
    EXPECT_EQ(100, Channel->ConvertDeviceTimestamp(100));
    const int64_t iLocal = 13'000'000'000'000'000;
    Channel->CheckDeviceTimestamp(1'000'000, iLocal);
    EXPECT_EQ(CCaptureDeviceChannel::CLOCK_ESTIMATED, Channel->GetClockState());
    // Device time 1,000,000 now converts to iLocal - 500,000, which is the base from which the
    // next two checks measure their 60 s.
    const int64_t iOffset = iLocal - 1'000'000 - 500'000;
    EXPECT_EQ(iOffset, Channel->GetClockOffset());
    // Converted time exactly 60 s behind: kept.
    Channel->CheckDeviceTimestamp(1'000'000, iLocal - 500'000 + 60'000'000);
    EXPECT_EQ(iOffset, Channel->GetClockOffset());
    EXPECT_EQ(0u, CountLogged(*Logger, "Device timestamp much earlier than my timestamp"));
    // One microsecond more: re-estimated from this packet.
    Channel->CheckDeviceTimestamp(1'000'000, iLocal - 500'000 + 60'000'001);
    EXPECT_EQ(1u, CountLogged(*Logger, "Device timestamp much earlier than my timestamp"));
    // The packet arrived at iLocal - 500,000 + 60,000,001. Subtracting its device time and the
    // half second again gives the new offset, so nothing of the old one remains in it.
    EXPECT_EQ(iLocal + 60'000'001 - 500'000 - 1'000'000 - 500'000, Channel->GetClockOffset());
    EXPECT_EQ(CCaptureDeviceChannel::CLOCK_ESTIMATED, Channel->GetClockState());
    // An estimated clock is too coarse for latency: the call refuses and leaves the output as it
    // was, which the odd starting value 7 shows.
    int64_t iLatency = 7;
    EXPECT_FALSE(Channel->CalculateLatency(1'000'000, iLocal, iLatency));
    EXPECT_EQ(7, iLatency);
}

// A second channel with the same device number is not registered beside the first. Its
// conversation joins the channel already there, so callers must go on with the registered channel,
// not the one they passed in.
TEST(CaptureDeviceChannelsManagerTest, RegistersFindsAndMergesConfigurations)
{
    CCaptureDeviceChannelsManager Manager;
    CContextHolder A = MakeContext();
    CContextHolder B = MakeContext();
    SParsed Config(R"(<tvx:CaptureDeviceConfig xmlns:tvx="urn:talvex:tvx" tvx:DeviceID="5"/>)");
    CChannelHolder First = MakeChannel();
    First->AddConnectionContext(A.Get());
    First->UpdateConfiguration(Config.Root());
    bool bNewContext = false;
    // Starts at -1 so that the 0 reported for a device not registered before is seen to have been
    // written by the call.
    int32_t iPrevState = -1;
    ASSERT_TRUE(Manager.AddNewCaptureDeviceChannel(-1, First.Get(), A.Get(), bNewContext, iPrevState));
    EXPECT_EQ(0, iPrevState);
    EXPECT_TRUE(First->IsOnline());
    CChannelHolder Found;
    EXPECT_EQ(First.Get(), Manager.FindDevice(5, Found));
    EXPECT_EQ(nullptr, Manager.FindDevice(6, Found));

    CChannelHolder Second = MakeChannel();
    Second->AddConnectionContext(B.Get());
    Second->UpdateConfiguration(Config.Root());
    ASSERT_TRUE(Manager.AddNewCaptureDeviceChannel(-1, Second.Get(), B.Get(), bNewContext, iPrevState));
    // The device was already online through First, hence previous state 1. B is new to it and
    // raises First's conversations to two.
    EXPECT_EQ(1, iPrevState);
    EXPECT_TRUE(bNewContext);
    EXPECT_EQ(2u, First->CountConnectionContexts());
    // Repeating the same registration still succeeds, but B is already held, so it is not reported
    // as new and the device count stays at one.
    ASSERT_TRUE(Manager.AddNewCaptureDeviceChannel(-1, Second.Get(), B.Get(), bNewContext, iPrevState));
    EXPECT_FALSE(bNewContext);
    EXPECT_EQ(1u, Manager.GetCount());
    Second->ReleaseAllContexts();
}

// The pair in the extension links device time to NTP only. Until the channel also knows which
// local time belongs to some NTP time, the pair cannot give an offset and the clock stays unset.
// The same record sent again after the reference is set does synchronise it.
TEST(CaptureDeviceChannelTest, StatusExtensionSynchronisesTheClockOnlyOnceTheEarthTimeIs)
{
    CStickyPtr<CClockChannel> Channel = MakeClockChannel();
    const std::string Extension =
        R"(<tvx:CaptureDeviceStatusExtension xmlns:tvx="urn:talvex:tvx" tvx:DeviceID="3">)"
        R"(<tvx:Time><tvx:TimestampSync tvx:NTPTime="42949672960000" tvx:Timestamp="7000000"/>)"
        R"(</tvx:Time></tvx:CaptureDeviceStatusExtension>)";
    SParsed Parsed(Extension);
    Channel->UpdateStatusExtension(Parsed.Root());
    EXPECT_EQ(CCaptureDeviceChannel::CLOCK_UNSET, Channel->GetClockState());
    // The reference: NTP 10,000 s minus one second, at local microsecond 2e16.
    const uint64_t uiNtpReference = 42949672960000ull - (1ull << 32);
    Channel->SetEarthTimeReference(uiNtpReference, 20'000'000'000'000'000ull);
    Channel->UpdateStatusExtension(Parsed.Root());
    EXPECT_EQ(CCaptureDeviceChannel::CLOCK_SYNCHRONISED, Channel->GetClockState());
    // One second of NTP difference, plus local minus device time.
    EXPECT_EQ(1'000'000 + 20'000'000'000'000'000 - 7'000'000, Channel->GetClockOffset());
    // Device time 8,000,000 is one second after the pair, and the pair is one second after the
    // reference, so the result is 2,000,000 past the reference's local time.
    EXPECT_EQ(20'000'000'000'000'000 + 1'000'000 - 7'000'000 + 8'000'000,
              Channel->ConvertDeviceTimestamp(8'000'000));
}

// The device's timestamp pair also arrives alone, as a monitor message right before its stream:
// it synchronises the clock as the status extension's pair does, and other messages do not.
TEST(CaptureDeviceChannelTest, TheTimestampPairMessageSynchronisesTheClock)
{
    CStickyPtr<CClockChannel> Channel = MakeClockChannel();
    Channel->SetEarthTimeReference(42949672960000ull - (1ull << 32), 20'000'000'000'000'000ull);
    SMonitorMessage Message;
    // The message carries a complete pair but another type, which shows that the type decides and
    // not the presence of the times.
    Message.m_emmtType = emmtDeviceStorageConditions;
    Message.m_llNTPTime = 42949672960000;
    Message.m_llTimestamp = 7'000'000;
    bool bStatusChanged = false;
    bool bExtensionChanged = false;
    CCaptureDeviceStatus Status;
    CCaptureDeviceStatusExtension Extension;
    Channel->ApplyMonitorMessage(Message, bStatusChanged, Status, bExtensionChanged, Extension);
    EXPECT_EQ(CCaptureDeviceChannel::CLOCK_UNSET, Channel->GetClockState());

    Message.m_emmtType = emmtDeviceTimestampSync;
    Channel->ApplyMonitorMessage(Message, bStatusChanged, Status, bExtensionChanged, Extension);
    EXPECT_TRUE(bExtensionChanged);
    ASSERT_EQ(CCaptureDeviceChannel::CLOCK_SYNCHRONISED, Channel->GetClockState());
    EXPECT_EQ(1'000'000 + 20'000'000'000'000'000 - 7'000'000, Channel->GetClockOffset());
    int64_t iLatency = 0;
    // Device time 8,000,000 converts to 2e16 + 2,000,000. The packet is seen at 2e16 + 2,030,000,
    // so the latency is 30,000 microseconds.
    EXPECT_TRUE(Channel->CalculateLatency(8'000'000, 20'000'000'000'000'000 + 2'030'000, iLatency));
    EXPECT_EQ(30'000, iLatency);
}

// A synchronised clock gives a signed latency, and the result is true only for the positive ones
// here. The value is written even when the result is false, as the -1000 shows. Logging is limited
// to the first positive and the first negative latency.
TEST(CaptureDeviceChannelTest, EachSignOfLatencyIsReportedOnce)
{
    CStickyPtr<CClockChannel> Channel = MakeClockChannel();
    CStickyPtr<CRecordingLoggerObject> Logger(new CRecordingLoggerObject(ellWarning));
    Channel->SetLogger(Logger.Get());
    SParsed Parsed(R"(<tvx:CaptureDeviceStatusExtension xmlns:tvx="urn:talvex:tvx" tvx:DeviceID="3">)"
                   R"(<tvx:Time><tvx:TimestampSync tvx:NTPTime="0" tvx:Timestamp="0"/></tvx:Time>)"
                   R"(</tvx:CaptureDeviceStatusExtension>)");
    // NTP 0 is local time 1,000,000 and the pair maps NTP 0 to device time 0, so the offset is
    // exactly 1,000,000 and the latencies below can be read off directly.
    Channel->SetEarthTimeReference(0, 1'000'000);
    Channel->UpdateStatusExtension(Parsed.Root());
    ASSERT_EQ(1'000'000, Channel->GetClockOffset());
    int64_t iLatency = 0;
    EXPECT_TRUE(Channel->CalculateLatency(0, 1'000'500, iLatency));
    EXPECT_EQ(500, iLatency);
    EXPECT_TRUE(Channel->CalculateLatency(0, 1'000'700, iLatency));
    EXPECT_FALSE(Channel->CalculateLatency(0, 999'000, iLatency));
    EXPECT_EQ(-1000, iLatency);
    EXPECT_FALSE(Channel->CalculateLatency(0, 998'000, iLatency));
    // Zero latency gives false too, and adds no report: five calls leave two messages, from +500
    // and from -1000.
    EXPECT_FALSE(Channel->CalculateLatency(0, 1'000'000, iLatency));
    EXPECT_EQ(2u, CountLogged(*Logger, "Latency report"));
}

// Device times come from outside: extreme values wrap (the sanitizer stops the test on any
// signed overflow).
TEST(CaptureDeviceChannelTest, ExtremeDeviceTimesWrapWithoutOverflow)
{
    struct SCase
    {
        int64_t iDevice;
        int64_t iLocal;
    };
    const SCase aCases[] = {{INT64_MAX, INT64_MIN}, {INT64_MIN, INT64_MAX}, {INT64_MAX, INT64_MAX}, {-1, 0}};
    // Every case gets a fresh channel, so the first check always meets an unset clock. Most
    // results are not compared, since their wrapped values do not matter: the calls have only to
    // finish without signed overflow.
    for (const SCase& Case : aCases)
    {
        CStickyPtr<CClockChannel> Channel = MakeClockChannel();
        Channel->CheckDeviceTimestamp(Case.iDevice, Case.iLocal);
        // The swapped arguments push the difference to the opposite extreme, now against the
        // offset just estimated.
        Channel->CheckDeviceTimestamp(Case.iLocal, Case.iDevice);
        (void)Channel->ConvertDeviceTimestamp(Case.iDevice);
        const std::string Text =
            "<tvx:CaptureDeviceStatusExtension xmlns:tvx=\"urn:talvex:tvx\" tvx:DeviceID=\"3\">"
            "<tvx:Time><tvx:TimestampSync tvx:NTPTime=\"" +
            std::to_string(Case.iDevice) + "\" tvx:Timestamp=\"" + std::to_string(Case.iLocal) +
            "\"/></tvx:Time></tvx:CaptureDeviceStatusExtension>";
        SParsed Parsed(Text);
        // The two roles are crossed: the case's local value serves as NTP time and its device
        // value as local time. Converting a negative value to unsigned is well defined and keeps
        // its bits.
        Channel->SetEarthTimeReference(static_cast<uint64_t>(Case.iLocal),
                                       static_cast<uint64_t>(Case.iDevice));
        Channel->UpdateStatusExtension(Parsed.Root());
        // A pair with a reference takes over from the estimate made above, however extreme the
        // numbers.
        EXPECT_EQ(CCaptureDeviceChannel::CLOCK_SYNCHRONISED, Channel->GetClockState());
        int64_t iLatency = 0;
        (void)Channel->CalculateLatency(Case.iDevice, Case.iLocal, iLatency);
        (void)Channel->CalculateLatency(Case.iLocal, Case.iDevice, iLatency);
        // Runs the packet check once more, this time on a synchronised clock.
        Channel->CheckDeviceTimestamp(Case.iDevice, Case.iLocal);
    }
}

// A device outlives the conversation that brought it as long as another one serves it, and goes
// offline with the last.
TEST(CaptureDeviceChannelsManagerTest, TheEndOfTheDefaultHandsItToTheNextConversation)
{
    CCaptureDeviceChannelsManager Manager;
    CContextHolder A = MakeContext();
    CContextHolder B = MakeContext();
    SParsed Config(R"(<tvx:CaptureDeviceConfig xmlns:tvx="urn:talvex:tvx" tvx:DeviceID="8"/>)");
    CChannelHolder Channel = MakeChannel();
    Channel->AddConnectionContext(A.Get());
    Channel->UpdateConfiguration(Config.Root());
    bool bNewContext = false;
    int32_t iPrevState = -1;
    ASSERT_TRUE(Manager.AddNewCaptureDeviceChannel(-1, Channel.Get(), A.Get(), bNewContext, iPrevState));
    CChannelHolder Second = MakeChannel();
    Second->UpdateConfiguration(Config.Root());
    // B was never added to Second: the manager takes it from the argument and adds it to the
    // registered channel.
    ASSERT_TRUE(Manager.AddNewCaptureDeviceChannel(-1, Second.Get(), B.Get(), bNewContext, iPrevState));

    std::vector<int32_t> Disconnected;
    std::vector<int32_t> SemiOnline;
    int32_t iMobile = 0;
    Manager.LeaveByConnectionDisconnection(A.Get(), 0, Disconnected, iMobile, SemiOnline);
    EXPECT_TRUE(Disconnected.empty());
    CContextHolder Default;
    EXPECT_EQ(B.Get(), Channel->GetDefaultContext(Default));
    EXPECT_TRUE(Manager.HasDevice(8));
    // Set before the last conversation leaves, so that the departure also counts the device in
    // iMobile.
    Channel->SetCountedAsMobileStreamer(true);
    Manager.LeaveByConnectionDisconnection(B.Get(), 0, Disconnected, iMobile, SemiOnline);
    EXPECT_EQ(std::vector<int32_t>{8}, Disconnected);
    EXPECT_EQ(1, iMobile);
    EXPECT_FALSE(Manager.HasDevice(8));
    // The test's own holder keeps the channel alive after the manager has dropped it, so its state
    // can still be read.
    EXPECT_FALSE(Channel->IsOnline());
}

// A record is taken only if its device number is registered and the sending conversation belongs
// to that device. The refused cases break this in turn: a foreign conversation, an unknown number
// 9, and no number at all.
TEST(CaptureDeviceChannelsManagerTest, RecordsOfAConversationTheDeviceDoesNotHoldAreIgnored)
{
    CCaptureDeviceChannelsManager Manager;
    CContextHolder A = MakeContext();
    CContextHolder Stranger = MakeContext();
    SParsed Config(R"(<tvx:CaptureDeviceConfig xmlns:tvx="urn:talvex:tvx" tvx:DeviceID="8"/>)");
    CChannelHolder Channel = MakeChannel();
    Channel->AddConnectionContext(A.Get());
    Channel->UpdateConfiguration(Config.Root());
    bool bNewContext = false;
    int32_t iPrevState = -1;
    ASSERT_TRUE(Manager.AddNewCaptureDeviceChannel(-1, Channel.Get(), A.Get(), bNewContext, iPrevState));
    struct SCase
    {
        const char* szText;
        CMessagingConnectionContext* pContext;
        bool bTaken;
    };
    const SCase aCases[] = {
        {R"(<tvx:CaptureDeviceStatus xmlns:tvx="urn:talvex:tvx" tvx:DeviceID="8"><tvx:Name>n</tvx:Name></tvx:CaptureDeviceStatus>)",
         A.Get(), true},
        {R"(<tvx:CaptureDeviceStatus xmlns:tvx="urn:talvex:tvx" tvx:DeviceID="8"/>)", Stranger.Get(), false},
        {R"(<tvx:CaptureDeviceStatus xmlns:tvx="urn:talvex:tvx" tvx:DeviceID="9"/>)", A.Get(), false},
        {R"(<tvx:CaptureDeviceStatus xmlns:tvx="urn:talvex:tvx"/>)", A.Get(), false},
    };
    for (const SCase& Case : aCases)
    {
        SParsed Parsed(Case.szText);
        CChannelHolder Holder;
        CMessagingConnectionContext* pPrevious = nullptr;
        CContextHolder PreviousHolder;
        // One element is passed to all three calls: what they accept here depends on device and
        // conversation, not on the element's name.
        EXPECT_EQ(Case.bTaken, Manager.AddCaptureDeviceStatus(Case.pContext, Parsed.Root(), Holder, pPrevious,
                                                              PreviousHolder))
            << Case.szText;
        EXPECT_EQ(Case.bTaken, Manager.AddCaptureDeviceRules(Case.pContext, Parsed.Root(), Holder))
            << Case.szText;
        EXPECT_EQ(Case.bTaken, Manager.AddCaptureDeviceStatusExtension(Case.pContext, Parsed.Root(), Holder))
            << Case.szText;
    }
    // The name from the accepted record survives the refused ones that followed.
    EXPECT_EQ(L"n", Channel->GetStatusName());
}

// One thread copies the status while another updates it without pause: every copy is one of the
// two records whole.
TEST(CaptureDeviceChannelTest, CopiesNeverSeeAHalfUpdatedStatus)
{
    CChannelHolder Channel = MakeChannel();
    // The two records differ in both name and number of ports, so a copy mixing them matches
    // neither: "first" with 40 ports, for example, counts as torn.
    auto Status = [](const char* szName, int iPorts, int iValue)
    {
        std::string Text =
            std::string(
                R"(<tvx:CaptureDeviceStatus xmlns:tvx="urn:talvex:tvx" tvx:DeviceID="4"><tvx:Name>)") +
            szName + "</tvx:Name><tvx:InputPorts>";
        for (int i = 0; i < iPorts; ++i)
            Text += "<tvx:InputPort tvx:Value=\"" + std::to_string(iValue) + "\"/>";
        return Text + "</tvx:InputPorts></tvx:CaptureDeviceStatus>";
    };
    SParsed First(Status("first", 3, 1));
    SParsed Second(Status("second-and-longer-name", 40, 2));
    // Without this first update an early copy could find an empty status, which would count as
    // torn.
    Channel->UpdateStatus(First.Root());
    std::atomic<bool> bStop{false};
    std::thread Updater(
        [&]
        {
            for (int i = 0; i < 3000; ++i)
                Channel->UpdateStatus((i % 2 != 0 ? Second : First).Root());
            bStop = true;
        });
    int iTorn = 0;
    int iCopies = 0;
    // The minimum of 100 copies keeps the test meaningful if the updater finishes before this
    // thread gets going.
    while (!bStop.load() || iCopies < 100)
    {
        CCaptureDeviceStatus Copy;
        Channel->CopyStatus(Copy);
        ++iCopies;
        const bool bFirst = Copy.m_wsName == L"first" && Copy.m_InputPorts.size() == 3;
        const bool bSecond = Copy.m_wsName == L"second-and-longer-name" && Copy.m_InputPorts.size() == 40;
        iTorn += bFirst || bSecond ? 0 : 1;
    }
    // Leaving the test before this join would destroy a running std::thread and end the process,
    // so torn copies are counted in the loop and judged only afterwards.
    Updater.join();
    EXPECT_EQ(0, iTorn);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
