/*
 * Tests one capture device channel and the manager that files channels by device number. A channel
 * is built empty and then given contexts and an XML configuration; the tests follow its default
 * context, its choice of the least loaded one, its password and its clock estimate. In the manager
 * test a second channel with the same device number is merged into the first one. Clock values are
 * in microseconds and chosen by the test, so no result depends on the real time.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/XmlDocument.h"
#include "manager/CaptureDeviceChannel.h"
#include "manager/CaptureDeviceChannelsManager.h"
#include "protocol/MessagingConnectionContext.h"
#include "records/MonitorMessage.h"
#include "tests/foundation/RecordingLogger.h"

namespace tvx::test
{
namespace
{

using CContextHolder = CStickyPtr<CMessagingConnectionContext>;
using CChannelHolder = CStickyPtr<CCaptureDeviceChannel>;

CContextHolder MakeContext()
{
    return CContextHolder(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
}

// A channel whose earth time the test sets.
class CClockChannel : public CCaptureDeviceChannel
{
public:
    bool m_bSynchronised = false;
    uint64_t m_uiNtpTime = 0;
    uint64_t m_uiLocalTime = 0;

protected:
    // While m_bSynchronised is false no reference is available and the outputs stay untouched, so
    // the channel has to estimate its clock from packets. The clock test leaves the flag that way.
    bool ReadEarthTimeReference(uint64_t& uiNtpTime, uint64_t& uiLocalTime) override
    {
        if (!m_bSynchronised)
            return false;
        uiNtpTime = m_uiNtpTime;
        uiLocalTime = m_uiLocalTime;
        return true;
    }
};

CStickyPtr<CClockChannel> MakeClockChannel()
{
    return CStickyPtr<CClockChannel>(new AutoDeleteThreadObjectImpl<CClockChannel>());
}

CChannelHolder MakeChannel()
{
    return CChannelHolder(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
}

// Counts messages, not occurrences: a message that contains the text twice adds 1.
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
    // The root is assigned in the body because m_Root is declared before Document, so an
    // initialiser for it would use a document that is not built yet.
    explicit SParsed(const std::string& Text) { m_Root = Document.LoadFromText(Text.data(), Text.size()); }
    XmlElement Root() { return m_Root; }
    XmlElement m_Root;
    XmlDocument Document;
};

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
    // The copied configuration no longer has the password after the clearing, while the channel
    // itself can still return it.
    EXPECT_TRUE(Copy.m_wsPassword.empty());
    Copy.m_wsPassword = L"other";
    Channel->SetConfiguration(Copy);
    // Setting a configuration with another password does not replace the one the channel first
    // received.
    EXPECT_EQ(L"s3cret", Channel->GetConfigurationPassword());
}

TEST(CaptureDeviceChannelTest, DefaultMovesWithStatusAndRemoval)
{
    CChannelHolder Channel = MakeChannel();
    CContextHolder A = MakeContext();
    CContextHolder B = MakeContext();
    CContextHolder Held;
    EXPECT_EQ(nullptr, Channel->GetDefaultContext(Held));
    Channel->AddConnectionContext(A.Get());
    Channel->AddConnectionContext(B.Get());
    // Nothing has been chosen yet, so the context added first serves as the default.
    EXPECT_EQ(A.Get(), Channel->GetDefaultContext(Held));
    EXPECT_TRUE(Channel->HoldsContext(B.Get()));
    EXPECT_FALSE(Channel->HoldsContext(nullptr));

    CContextHolder Previous;
    // A is the default already, so there is nothing to replace and the result is null. Only the
    // change to B returns the former default and hands it over in Previous.
    EXPECT_EQ(nullptr, Channel->ReplaceDefaultContext(A.Get(), Previous));
    EXPECT_EQ(A.Get(), Channel->ReplaceDefaultContext(B.Get(), Previous));
    EXPECT_EQ(A.Get(), Previous.Get());
    EXPECT_EQ(B.Get(), Channel->GetDefaultContext(Held));
    EXPECT_EQ(2u, Channel->CountConnectionContexts());

    // Removing A returns false while B remains, and so does removing it again. B is both the
    // default and the last one left, and its removal returns true.
    EXPECT_FALSE(Channel->RemoveConnectionContext(A.Get()));
    EXPECT_FALSE(Channel->RemoveConnectionContext(A.Get()));
    EXPECT_TRUE(Channel->RemoveConnectionContext(B.Get()));
    EXPECT_FALSE(Channel->HasConnectionContexts());
}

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
    // No context has anything queued, so priority decides: -1 comes before 0, which rules out A. B
    // and C are equal, and B was added first.
    EXPECT_EQ(B.Get(), Channel->GetLeastLoadedContext(Held));
    EXPECT_EQ(B.Get(), Held.Get());
}

TEST(CaptureDeviceChannelTest, EstimatedClockIsRenewedOnlyPastSixtySeconds)
{
    CStickyPtr<CClockChannel> Channel = MakeClockChannel();
    CStickyPtr<CRecordingLoggerObject> Logger(new CRecordingLoggerObject(ellWarning));
    Channel->SetLogger(Logger.Get());
    // Before the first estimate a device timestamp is returned unchanged.
    EXPECT_EQ(100, Channel->ConvertDeviceTimestamp(100));
    const int64_t iLocal = 13'000'000'000'000'000;
    Channel->CheckDeviceTimestamp(1'000'000, iLocal);
    EXPECT_EQ(CCaptureDeviceChannel::CLOCK_ESTIMATED, Channel->GetClockState());
    // The estimate places the device's time half a second, 500'000 microseconds, before the local
    // time. Device time 1'000'000 therefore converts to iLocal - 500'000, the base for the two
    // limits tested below.
    const int64_t iOffset = iLocal - 1'000'000 - 500'000;
    EXPECT_EQ(iOffset, Channel->GetClockOffset());
    // Converted time exactly 60 s behind: kept.
    Channel->CheckDeviceTimestamp(1'000'000, iLocal - 500'000 + 60'000'000);
    EXPECT_EQ(iOffset, Channel->GetClockOffset());
    EXPECT_EQ(0u, CountLogged(*Logger, "Device timestamp much earlier than my timestamp"));
    // One microsecond more: re-estimated from this packet.
    Channel->CheckDeviceTimestamp(1'000'000, iLocal - 500'000 + 60'000'001);
    EXPECT_EQ(1u, CountLogged(*Logger, "Device timestamp much earlier than my timestamp"));
    // The same formula with the new local time: the offset grows by 60'000'001 - 500'000 =
    // 59'500'001.
    EXPECT_EQ(iLocal + 60'000'001 - 500'000 - 1'000'000 - 500'000, Channel->GetClockOffset());
    EXPECT_EQ(CCaptureDeviceChannel::CLOCK_ESTIMATED, Channel->GetClockState());
    int64_t iLatency = 7;
    // An estimated clock is not enough to work out a latency, so the call fails and leaves the
    // output at 7.
    EXPECT_FALSE(Channel->CalculateLatency(1'000'000, iLocal, iLatency));
    EXPECT_EQ(7, iLatency);
}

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
    int32_t iPrevState = -1;
    ASSERT_TRUE(Manager.AddNewCaptureDeviceChannel(-1, First.Get(), A.Get(), bNewContext, iPrevState));
    // No channel was filed for device 5 before, so the previous state is 0. The second
    // registration below reports 1, because the first channel is online by then.
    EXPECT_EQ(0, iPrevState);
    EXPECT_TRUE(First->IsOnline());
    CChannelHolder Found;
    EXPECT_EQ(First.Get(), Manager.FindDevice(5, Found));
    EXPECT_EQ(nullptr, Manager.FindDevice(6, Found));

    CChannelHolder Second = MakeChannel();
    Second->AddConnectionContext(B.Get());
    Second->UpdateConfiguration(Config.Root());
    ASSERT_TRUE(Manager.AddNewCaptureDeviceChannel(-1, Second.Get(), B.Get(), bNewContext, iPrevState));
    EXPECT_EQ(1, iPrevState);
    EXPECT_TRUE(bNewContext);
    // The manager keeps the first channel for device 5 and moves the new connection into it, so
    // First now has both A and B.
    EXPECT_EQ(2u, First->CountConnectionContexts());
    // Registering the same context again adds nothing: bNewContext turns false and there is still
    // one channel.
    ASSERT_TRUE(Manager.AddNewCaptureDeviceChannel(-1, Second.Get(), B.Get(), bNewContext, iPrevState));
    EXPECT_FALSE(bNewContext);
    EXPECT_EQ(1u, Manager.GetCount());
    // Second was not filed under the device number, so the test itself makes it let go of its
    // contexts.
    Second->ReleaseAllContexts();
}

} // namespace
} // namespace tvx::test
