/*
 * These tests cover a list of capture-device handlers: lookup by ID, broadcasts to the devices,
 * correction of the system clock and the summary of visible devices. The fakes stand on both sides
 * of the vector: devices write their calls to a log shared by the test, the vector reads a clock
 * held in a field, and the host passes a new time on to the platform. CClockHookScope must be in
 * place before a time check, since its hook turns a clock set into two global values that the test
 * reads back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/DateTime.h"
#include "foundation/LogRecord.h"
#include "foundation/StickyPtr.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/devices/LocalDevicesHost.h"
#include "manager/monitors/AccessRightsTable.h"
#include "platform/os/Clock.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/DevicesSummaryMessage.h"
#include "records/GeofenceList.h"
#include "tests/foundation/RecordingLogger.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// A local device with its records and a log of the calls it received.
class CFakeDeviceHandler : public ICaptureDeviceHandler
{
public:
    // The ID goes into all three records that carry one here, so whichever of them a caller reads
    // names the same device.
    explicit CFakeDeviceHandler(int32_t iDeviceID)
    {
        m_Configuration.m_iDeviceID = iDeviceID;
        m_Status.m_iDeviceID = iDeviceID;
        m_Rules.m_iDeviceID = iDeviceID;
    }
    const CCaptureDeviceConfiguration& GetConfiguration() override { return m_Configuration; }
    const CCaptureDeviceStatus& GetStatus() override { return m_Status; }
    const CCaptureDeviceRules& GetRules() override { return m_Rules; }
    const CCaptureDeviceStatusExtension& GetStatusExtension() override { return m_Extension; }
    const SGeofenceList& GetFences() override { return m_Fences; }
    bool HandleCommand(INetworkCommandContext*, const SCaptureDeviceCommand&) override { return true; }
    void HandleLocalRecordingStatusChange(int32_t iValue) override { Add("Recording", iValue); }
    void Reserved8() override {}
    bool SetStreaming(EMediaType, int32_t, EMediaStreamDestination, bool) override { return true; }
    void HandlePacketSendFailure() override { Add("SendFailure", 0); }
    void HandleStorageSetting(int32_t iValue) override { Add("Storage", iValue); }

    // Appends one line such as "Storage 7 2": what was called, the device ID and the value. Both
    // shared pointers start null and are used unchecked, so a test must set them before it
    // broadcasts to this device.
    void Add(const char* szWhat, int32_t iValue)
    {
        std::lock_guard<std::mutex> Guard(*m_pSharedMutex);
        m_pShared->push_back(std::string(szWhat) + " " + std::to_string(m_Configuration.m_iDeviceID) + " " +
                             std::to_string(iValue));
    }

    CCaptureDeviceConfiguration m_Configuration;
    CCaptureDeviceStatus m_Status;
    CCaptureDeviceRules m_Rules;
    CCaptureDeviceStatusExtension m_Extension;
    SGeofenceList m_Fences;
    // The log and its mutex belong to the test. Sharing one log between devices is what makes the
    // order of calls across devices visible.
    std::mutex* m_pSharedMutex = nullptr;
    std::vector<std::string>* m_pShared = nullptr;
};
using CFakeDeviceHandlerObject = AutoDeleteThreadObjectImpl<CFakeDeviceHandler>;

// The host program's own vector: it adds its devices and, here, reads a clock the test sets.
class CTestHandlersVector : public CCaptureDeviceHandlersVector
{
public:
    using CCaptureDeviceHandlersVector::AddHandler;
    SDateTime ReadLocalClock() override { return m_LocalClock; }
    // Stands still unless a test changes it: a clock set goes to the hook and never comes back
    // here, so repeated checks in one test compare with the same reading.
    SDateTime m_LocalClock{2020, 6, 15, 12, 0, 0};
};

// The manager's side: sets the clock through the platform's hook, and judges contexts by a flag.
class CTestHost : public ILocalDevicesHost
{
public:
    // Counts the request itself, apart from the hook's own count, so a test can tell that the host
    // was not even asked.
    bool SetTime(const SDateTime& LocalTime) override
    {
        ++m_iSetTimeCalls;
        SetSystemTimeFromLocal(LocalTime);
        return true;
    }
    // Notes the question before answering it, so refused devices show up in the list too, with the
    // level that was required.
    bool IsDeviceAccessAllowed(int32_t iDeviceID, CMessagingConnectionContext*, int32_t iRequired) override
    {
        m_Asked.push_back({iDeviceID, iRequired});
        return iDeviceID == m_iAllowedDevice;
    }
    int m_iSetTimeCalls = 0;
    int32_t m_iAllowedDevice = 0;
    std::vector<std::pair<int32_t, int32_t>> m_Asked;
};

// Global because the hook is a plain function without a context argument. Both are reset by
// CClockHookScope.
std::atomic<uint64_t> g_uiClockSetTo{0};
std::atomic<int> g_iClockSets{0};

// Keeps the requested UTC time instead of touching the machine's clock, and reports success.
bool RecordClockSet(uint64_t uiUtcMicroseconds)
{
    g_uiClockSetTo = uiUtcMicroseconds;
    ++g_iClockSets;
    return true;
}

// Installs the recording clock hook for one test, and takes it out again.
class CClockHookScope
{
public:
    // Clears what an earlier test left before the hook goes in, so the counts start at zero for
    // each scope.
    CClockHookScope()
    {
        g_iClockSets = 0;
        g_uiClockSetTo = 0;
        m_pPrevious = SetSystemClockHook(RecordClockSet);
    }
    // Puts back the previous hook instead of a null one, so scopes can nest. The tests declare the
    // scope first, so it is destroyed last, after the vector and the host.
    ~CClockHookScope() { SetSystemClockHook(m_pPrevious); }

private:
    PSetSystemClockHook m_pPrevious;
};

// Converts through the zone of the machine that runs the test, as the expected value must match
// what the platform makes of the same local time. This keeps the tests independent of the zone
// they run in.
uint64_t LocalToUtcMicroseconds(const SDateTime& Local)
{
    uint64_t uiFileTime = 0;
    EXPECT_TRUE(LocalDateTimeToFileTime(Local, uiFileTime));
    return FileTimeToMicroseconds(uiFileTime);
}

// The local pointer holds the object only until the function ends; after that the vector keeps it
// alive. The raw pointer returned is therefore good only while the device is still in the vector.
CFakeDeviceHandler* AddDevice(CTestHandlersVector& Vector, int32_t iDeviceID)
{
    CStickyPtr<CFakeDeviceHandler> Handler(new CFakeDeviceHandlerObject(iDeviceID));
    Vector.AddHandler(Handler.Get());
    return Handler.Get();
}

// The zone's distance from UTC is iMinutes plus 60 more when bDST is set. The two sync flags say
// from which source the device accepts the time.
void SetZone(CFakeDeviceHandler* pHandler, const wchar_t* wszName, int32_t iMinutes, bool bDST, bool bNtp,
             bool bGps)
{
    STimeSettings& Time = pHandler->m_Rules.m_TimeSettings;
    Time.m_wsName = wszName;
    Time.m_iMinutes = iMinutes;
    Time.m_bDST = bDST;
    Time.m_bSyncByNtp = bNtp;
    Time.m_bSyncByLocation = bGps;
}

// Joins the messages into one text, so a check need not know in which message a phrase stands.
std::string AllLogText(CRecordingLogger& Logger)
{
    std::string Text;
    for (const auto& Message : Logger.Messages())
        Text += Message.m_sText + "\n";
    return Text;
}

TEST(CaptureDeviceHandlersVectorTest, AnEmptyVectorFindsNothingAndChecksNoTime)
{
    CClockHookScope Hook;
    CTestHandlersVector Vector;
    CTestHost Host;
    // Far from the time passed below and also before 2013, so either reason for a clock set is
    // present; only the lack of a device that could supply a zone prevents it.
    Vector.m_LocalClock = SDateTime(2000, 1, 1, 0, 0, 0);
    EXPECT_EQ(nullptr, Vector.FindDevice(1));
    EXPECT_FALSE(Vector.HasDevice(0));
    EXPECT_EQ(nullptr, Vector.GetFirstHandler());
    EXPECT_TRUE(Vector.IsEmpty());
    Vector.BroadcastStorageSetting(1);
    Vector.HandlePacketSendFailure();
    Vector.HandleLocalRecordingStatusChange(2);
    Vector.CheckTimeDifference(&Host, nullptr, 1600000000, etsNTP);
    EXPECT_EQ(0, Host.m_iSetTimeCalls);
    EXPECT_EQ(0, g_iClockSets.load());
}

// Two devices share ID 7 on purpose: a lookup stops at the first one added, while a broadcast
// reaches both.
TEST(CaptureDeviceHandlersVectorTest, LookupsAnswerTheFirstMatchAndBroadcastsReachAllInOrder)
{
    std::mutex Mutex;
    std::vector<std::string> Calls;
    CTestHandlersVector Vector;
    CFakeDeviceHandler* pFirst = AddDevice(Vector, 7);
    CFakeDeviceHandler* pSecond = AddDevice(Vector, 7);
    CFakeDeviceHandler* pThird = AddDevice(Vector, 9);
    for (CFakeDeviceHandler* p : {pFirst, pSecond, pThird})
    {
        p->m_pSharedMutex = &Mutex;
        p->m_pShared = &Calls;
    }
    EXPECT_EQ(pFirst, Vector.FindDevice(7));
    EXPECT_EQ(pThird, Vector.FindDevice(9));
    EXPECT_EQ(nullptr, Vector.FindDevice(8));
    EXPECT_EQ(pFirst, Vector.GetFirstHandler());
    CStickyPtr<ICaptureDeviceHandler> Holder;
    EXPECT_EQ(pThird, Vector.FindDevice(9, Holder));
    EXPECT_EQ(pThird, Holder.Get());
    // A failed lookup leaves the holder as it was: it still points to device 9, not to null.
    // Callers must go by the return value, not by the holder.
    EXPECT_EQ(nullptr, Vector.FindDevice(8, Holder));
    EXPECT_EQ(pThird, Holder.Get());

    Vector.HandleLocalRecordingStatusChange(4);
    Vector.HandlePacketSendFailure();
    Vector.BroadcastStorageSetting(2);
    // Each broadcast runs through the devices in the order they were added and finishes before the
    // next begins.
    EXPECT_EQ((std::vector<std::string>{"Recording 7 4", "Recording 7 4", "Recording 9 4", "SendFailure 7 0",
                                        "SendFailure 7 0", "SendFailure 9 0", "Storage 7 2", "Storage 7 2",
                                        "Storage 9 2"}),
              Calls);
    Vector.Clear();
    EXPECT_EQ(nullptr, Vector.FindDevice(7));
}

// The clock reads 12:00:00 and the source says 12:00:02, then 11:59:58. The tolerance works in
// both directions and includes the full two seconds; within it neither the host nor the log hears
// of the check.
TEST(CaptureDeviceHandlersVectorTest, TwoSecondsOffChangesNothing)
{
    CClockHookScope Hook;
    CStickyPtr<CRecordingLogger> Logger(new CRecordingLoggerObject(ellDebug));
    CTestHandlersVector Vector;
    CTestHost Host;
    SetZone(AddDevice(Vector, 1), L"UTC", 0, false, true, false);
    const int64_t iClock = Vector.m_LocalClock.ToEpochSeconds();
    Vector.CheckTimeDifference(&Host, Logger.Get(), iClock + 2, etsNTP);
    Vector.CheckTimeDifference(&Host, Logger.Get(), iClock - 2, etsNTP);
    EXPECT_EQ(0, Host.m_iSetTimeCalls);
    EXPECT_TRUE(Logger->Messages().empty());
}

TEST(CaptureDeviceHandlersVectorTest, ThreeSecondsOffSetsTheZoneTimeAndLogsTheDifference)
{
    CClockHookScope Hook;
    CStickyPtr<CRecordingLogger> Logger(new CRecordingLoggerObject(ellWarning));
    CTestHandlersVector Vector;
    CTestHost Host;
    SetZone(AddDevice(Vector, 1), L"Europe/Athens", 120, true, true, false);
    // The device's zone is 3 hours ahead of UTC; the local clock reads 3 s past the zone time.
    const int64_t iUtc = SDateTime(2021, 3, 4, 10, 20, 30).ToEpochSeconds();
    Vector.m_LocalClock.FromEpochSeconds(iUtc + 3 * 3600 + 3);
    Vector.CheckTimeDifference(&Host, Logger.Get(), iUtc, etsNTP);

    // 10:20:30 UTC plus 120 minutes and the DST hour is 13:20:30, while the clock reads 13:20:33.
    // Three seconds is the first whole difference beyond the tolerance, so one set follows, to the
    // zone's time.
    ASSERT_EQ(1, g_iClockSets.load());
    EXPECT_EQ(LocalToUtcMicroseconds(SDateTime(2021, 3, 4, 13, 20, 30)), g_uiClockSetTo.load());
    const std::string Log = AllLogText(*Logger);
    EXPECT_NE(std::string::npos, Log.find("Found time difference")) << Log;
    EXPECT_NE(std::string::npos, Log.find("\"Source\" tvx:Value=\"NTP\"")) << Log;
    EXPECT_NE(std::string::npos, Log.find("2021/03/04 13:20:30")) << Log;
    EXPECT_NE(std::string::npos, Log.find("Old-Time")) << Log;
    // The old time is the clock's reading before the correction.
    EXPECT_NE(std::string::npos, Log.find("2021/03/04 13:20:33")) << Log;
    EXPECT_NE(std::string::npos, Log.find("Difference")) << Log;
    EXPECT_NE(std::string::npos, Log.find("3 seconds")) << Log;
}

TEST(CaptureDeviceHandlersVectorTest, AnInsaneClockIsSetWhateverTheDifference)
{
    CClockHookScope Hook;
    CStickyPtr<CRecordingLogger> Logger(new CRecordingLoggerObject(ellWarning));
    CTestHandlersVector Vector;
    CTestHost Host;
    SetZone(AddDevice(Vector, 1), L"UTC", 0, false, true, false);
    // Two seconds apart, but the clock reads a year before 2013.
    Vector.m_LocalClock = SDateTime(2012, 12, 31, 23, 59, 59);
    Vector.CheckTimeDifference(&Host, Logger.Get(), SDateTime(2013, 1, 1, 0, 0, 1).ToEpochSeconds(), etsNTP);

    ASSERT_EQ(1, g_iClockSets.load());
    EXPECT_EQ(LocalToUtcMicroseconds(SDateTime(2013, 1, 1, 0, 0, 1)), g_uiClockSetTo.load());
    const std::string Log = AllLogText(*Logger);
    EXPECT_NE(std::string::npos, Log.find("Setting insane time")) << Log;
    EXPECT_NE(std::string::npos, Log.find("New-Time")) << Log;
    // On this path the log names only the new time; the old reading and the difference are left
    // out.
    EXPECT_EQ(std::string::npos, Log.find("Old-Time")) << Log;
    EXPECT_EQ(std::string::npos, Log.find("Difference")) << Log;
}

TEST(CaptureDeviceHandlersVectorTest, TheFirstQualifyingDeviceDecides)
{
    CClockHookScope Hook;
    CTestHandlersVector Vector;
    CTestHost Host;
    // GPS: the first has no zone name, the second does not take GPS time, the third decides.
    SetZone(AddDevice(Vector, 1), L"", 600, false, true, true);
    SetZone(AddDevice(Vector, 2), L"Zone", 300, false, true, false);
    // For GPS this is the first device with both a zone name and the GPS flag. Device 4 would
    // qualify as well, but its 120 minutes would put the clock an hour off, so the absence of a
    // set shows that it was not used.
    SetZone(AddDevice(Vector, 3), L"Zone", 60, false, false, true);
    SetZone(AddDevice(Vector, 4), L"Zone", 120, false, false, true);
    const int64_t iUtc = Vector.m_LocalClock.ToEpochSeconds() - 3600;
    Vector.CheckTimeDifference(&Host, nullptr, iUtc, etsGPS);
    // Device 3's zone is one hour ahead: the clock is right.
    EXPECT_EQ(0, g_iClockSets.load());
    // A minute earlier at the source means that the clock is now 60 seconds ahead, so it is set to
    // 11:59:00, still by device 3's zone.
    Vector.CheckTimeDifference(&Host, nullptr, iUtc - 60, etsGPS);
    ASSERT_EQ(1, g_iClockSets.load());
    SDateTime Expected;
    Expected.FromEpochSeconds(iUtc - 60 + 3600);
    EXPECT_EQ(LocalToUtcMicroseconds(Expected), g_uiClockSetTo.load());
    // NTP: device 2 decides with its five hours.
    Vector.CheckTimeDifference(&Host, nullptr, iUtc, etsNTP);
    // The source says 11:00 UTC, which is 16:00 in device 2's zone, against a clock that still
    // reads noon. Device 1 accepts NTP too, but is passed over again for its empty zone name.
    ASSERT_EQ(2, g_iClockSets.load());
    Expected.FromEpochSeconds(iUtc + 300 * 60);
    EXPECT_EQ(LocalToUtcMicroseconds(Expected), g_uiClockSetTo.load());
}

TEST(CaptureDeviceHandlersVectorTest, NoTimeFromAnUnknownSourceOrOutOfRange)
{
    CClockHookScope Hook;
    CTestHandlersVector Vector;
    CTestHost Host;
    CFakeDeviceHandler* pDevice = AddDevice(Vector, 1);
    SetZone(pDevice, L"Zone", 0, false, true, true);
    // The device accepts both NTP and GPS, so it is the source value alone that rules out these
    // two calls.
    Vector.CheckTimeDifference(&Host, nullptr, 1, etsUndefined);
    Vector.CheckTimeDifference(&Host, nullptr, 1, 3);
    // A time or zone offset that leaves 64-bit seconds is no time at all (and no overflow).
    Vector.CheckTimeDifference(&Host, nullptr, INT64_MAX - 10, etsNTP);
    // Nor is a time outside the years the system calls sane.
    Vector.CheckTimeDifference(&Host, nullptr, SDateTime(2113, 1, 1, 0, 0, 0).ToEpochSeconds(), etsNTP);
    // INT32_MIN minutes is -128849018880 seconds, which no longer fits 32 bits, and adding it to a
    // time just above INT64_MIN would pass the lower end of 64 bits. Both steps have to be
    // guarded.
    SetZone(pDevice, L"Zone", INT32_MIN, true, true, true);
    Vector.CheckTimeDifference(&Host, nullptr, INT64_MIN + 10, etsGPS);
    EXPECT_EQ(0, Host.m_iSetTimeCalls);
}

TEST(CaptureDeviceHandlersVectorTest, DevicesSummaryListsOnlyWhatTheViewerMaySee)
{
    CTestHandlersVector Vector;
    CTestHost Host;
    AddDevice(Vector, 5);
    AddDevice(Vector, 6);
    // A fresh table denies viewers who are not listed, so the first call adds nothing although two
    // devices exist.
    CAccessRightsTable Table;
    SDevicesSummaryMessage Summary;
    Vector.AddDevicesSummary(Summary, nullptr, Table, &Host);
    EXPECT_TRUE(Summary.m_Devices.empty());

    // Unlisted viewers allowed, device 6 at "Aware": only 6.
    Table.SetAllowUnlistedUsers(true);
    // Level 3 is the least that gets a device listed: device 6 just reaches it and device 5 stays
    // one below.
    Table.AddDeviceLevel(6, 3);
    Table.AddDeviceLevel(5, 2);
    Vector.AddDevicesSummary(Summary, nullptr, Table, &Host);
    ASSERT_EQ(1u, Summary.m_Devices.size());
    EXPECT_EQ(6, Summary.m_Devices[0].m_iDeviceID);

    // With a viewer's context the manager judges, at level 3.
    Summary.m_Devices.clear();
    // Device 5 is the one the table would refuse, so its appearance below proves that the host's
    // answer counts here and not the table's.
    Host.m_iAllowedDevice = 5;
    CStickyPtr<CMessagingConnectionContext> Context(
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    Vector.AddDevicesSummary(Summary, Context.Get(), Table, &Host);
    ASSERT_EQ(1u, Summary.m_Devices.size());
    EXPECT_EQ(5, Summary.m_Devices[0].m_iDeviceID);
    // The list was never cleared, so exactly two entries also show that the two calls without a
    // context did not ask the host. Both devices are asked about, in the order they were added.
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{5, 3}, {6, 3}}), Host.m_Asked);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
