// The control's reports and events with the engine's side played by the test: what the monitor
// behaviour passes on comes from a thread of the test, as from the polling thread, and the events
// reach an advised sink when the test's user-interface thread handles the window's messages.
#include <gtest/gtest.h>

#include <thread>

#include "control/ControlEvents.h"
#include "control/ControlIdentifiers.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/control/EventRecorder.h"

namespace tvx
{

namespace TVX_FILE_LOCAL
{

// SetUp gives the control this device id. Reports for 7, 9 or DEVICE + 1 therefore stand for
// devices that are not the control's own.
constexpr int32_t DEVICE = 5;

// Holds one control, shown in a 40 by 30 window, and one sink advised to it. A test hands reports
// over with FromPollingThread and then calls Fired, which handles the window's messages on the
// test's thread and returns the events as text. Nothing is pumped between the two calls, so a test
// can look at the pools while the records still wait in the queue.
class ControlEventsTest : public test::CControlTest
{
protected:
    void SetUp() override
    {
        test::CControlTest::SetUp();
        m_pControl = CreateControl();
        ASSERT_NE(nullptr, m_pControl);
        m_pControl->SetDeviceID(DEVICE);
        // The window has to exist before a test reports anything, because a report that finds no
        // window is not posted.
        ASSERT_EQ(S_OK,
                  m_pControl->DoVerb(OLEIVERB_SHOW, SWindowPlacement{m_Site.GetHandle(), 0, 0, 40, 30}));
        ASSERT_EQ(S_OK, m_pControl->Advise(m_pSink, &m_uiCookie));
        // Handles what showing the window left in the queue, so that the first Fired call of a
        // test sees the messages of its own reports.
        test::PumpMessages();
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion ended SetUp early, so the control can still be null
        // here.
        if (m_pControl != nullptr)
        {
            m_pControl->Unadvise(m_uiCookie);
            m_pControl->Release();
        }
        // Gives back the reference the fixture has held since it created the sink. It comes after
        // Unadvise, so the control is detached from the sink first.
        m_pSink->Release();
        test::CControlTest::TearDown();
    }
    // Runs the reports on a thread of their own, as the engine's polling thread would.
    template <class TReports>
    void FromPollingThread(TReports Reports)
    {
        // The lambda may capture by reference because the thread is joined before this function
        // returns. The join also puts everything the reports wrote before whatever the test reads
        // next.
        std::thread Polling([&] { Reports(*m_pControl); });
        Polling.join();
    }
    // The events fired while the window's messages are handled now.
    std::vector<std::string> Fired()
    {
        // Dropping the earlier events lets each expected list name just what came since the last
        // call.
        m_pSink->Clear();
        test::PumpMessages();
        // The reports come from another thread, so this fails if a handler calls the sink directly
        // instead of posting to the window.
        EXPECT_TRUE(m_pSink->AllOnOwnerThread());
        return m_pSink->Events();
    }
    // The longitude is the negated latitude, so two swapped arguments show in the event's text:
    // 45.25 must read "45.250000 -45.250000 12.500000".
    static SLocationInfo Location(uint32_t uiDevice, double dLatitude)
    {
        SLocationInfo Location;
        Location.m_uiDeviceId = uiDevice;
        Location.m_dLatitude = dLatitude;
        Location.m_dLongitude = -dLatitude;
        Location.m_dAltitude = 12.5;
        return Location;
    }

    // Parent of the control's window. As a member it is destroyed after TearDown, when the fixture
    // has already released the control.
    CWindow m_Site{nullptr, nullptr, SRect{0, 0, 64, 48}};
    CTVX_ActiveX_ControlCtrl* m_pControl = nullptr;
    test::CEventRecorder* m_pSink = new test::CEventRecorder();
    uint32_t m_uiCookie = 0;
};

using Events = std::vector<std::string>;

// The ids checked here are the first number in each event text of the other tests: "107 7" is
// DeviceConnection for device 7.
TEST_F(ControlEventsTest, TheEventInterfaceListsEveryEventWithItsDispatchId)
{
    const STypeInterface& Interface = GetControlTypeLibrary().m_Events;
    const std::pair<const wchar_t*, DISPID> Expected[] = {
        {L"LocationChange", 101},
        {L"BatteryStatus", 102},
        {L"GPSSatellitesCount", 103},
        {L"SignalQuality", 104},
        {L"InputPortValueChanged", 105},
        {L"OutputPortValueChanged", 106},
        {L"DeviceConnection", 107},
        {L"DeviceDisconnection", 108},
        {L"Click", -600},
        {L"DblClick", -601},
        {L"KeyDown", -602},
        {L"KeyPress", -603},
        {L"KeyUp", -604},
        {L"MouseDown", -605},
        {L"MouseMove", -606},
        {L"MouseUp", -607},
    };
    // The count makes an event fail that was added to the interface without a row in the table;
    // the loop finds a row whose name or id no longer fits.
    EXPECT_EQ(std::size(Expected), Interface.m_uiMemberCount);
    for (const auto& [wszName, DispId] : Expected)
    {
        const STypeMember* pMember = STypeLibrary::FindMember(Interface, wszName);
        ASSERT_NE(nullptr, pMember) << DispId;
        EXPECT_EQ(DispId, pMember->m_DispId);
    }
    // The four arguments are the flags, the voltage, the charge part and the minutes, in the order
    // the battery event's text shows them further down.
    EXPECT_EQ(4u, STypeLibrary::FindMember(Interface, L"BatteryStatus")->m_uiArgumentCount);
}

// The control has to remember which devices it has announced. Device 7 fires 107 at its first
// status, nothing at the second, and 107 once more after a disconnection has made it unknown
// again.
TEST_F(ControlEventsTest, ConnectionsFireOncePerDeviceAndDisconnectionsOnlyForDevicesSeen)
{
    CCaptureDeviceStatus Other;
    Other.m_iDeviceID = 7;
    FromPollingThread([&](CTVX_ActiveX_ControlCtrl& Control) { Control.HandleDeviceConnection(Other); });
    EXPECT_EQ(Events({"107 7"}), Fired());
    // The same device again, a device never seen going: nothing.
    FromPollingThread(
        [&](CTVX_ActiveX_ControlCtrl& Control)
        {
            Control.HandleDeviceConnection(Other);
            Control.HandleDeviceDisconnection(9);
        });
    EXPECT_EQ(Events(), Fired());
    // The status of another device changed nothing of the control's own.
    EXPECT_FALSE(m_pControl->IsDeviceReady());
    // Three reports give two events: the second disconnection finds device 7 already forgotten,
    // and the status after it counts as a new connection.
    FromPollingThread(
        [&](CTVX_ActiveX_ControlCtrl& Control)
        {
            Control.HandleDeviceDisconnection(7);
            Control.HandleDeviceDisconnection(7);
            Control.HandleDeviceConnection(Other);
        });
    EXPECT_EQ(Events({"108 7", "107 7"}), Fired());
}

TEST_F(ControlEventsTest, AStatusWithoutAWindowIsPostedWithTheNextStatus)
{
    // Deactivating takes the window away, so the next report has nowhere to be posted.
    ASSERT_EQ(S_OK, m_pControl->InPlaceDeactivate());
    CCaptureDeviceStatus Status;
    Status.m_iDeviceID = 7;
    FromPollingThread([&](CTVX_ActiveX_ControlCtrl& Control) { Control.HandleDeviceConnection(Status); });
    ASSERT_EQ(S_OK, m_pControl->DoVerb(OLEIVERB_SHOW, SWindowPlacement{m_Site.GetHandle(), 0, 0, 40, 30}));
    // Showing the window does not replay the lost report. The device must not count as announced
    // either, or the status that follows would be taken for a repetition and fire nothing.
    EXPECT_EQ(Events(), Fired());
    FromPollingThread([&](CTVX_ActiveX_ControlCtrl& Control) { Control.HandleDeviceConnection(Status); });
    EXPECT_EQ(Events({"107 7"}), Fired());
}

// Eleven reports give nine events, in the order of the calls, because all of them pass through the
// one message queue of the window.
TEST_F(ControlEventsTest, ReportsOfTheControlsDeviceFireTheirEventsInOrder)
{
    FromPollingThread(
        [&](CTVX_ActiveX_ControlCtrl& Control)
        {
            Control.HandleLocationChange(Location(DEVICE, 45.25));
            // The event lists the values in another order than they are set here: flags 0x0C as
            // 12, then 3.75, 0.5 and the 90 minutes last.
            SBatteryStatus Battery;
            Battery.m_uiDeviceId = DEVICE;
            Battery.m_uiFlags = 0x0C;
            Battery.m_uiMinutes = 90;
            Battery.m_dVoltage = 3.75;
            Battery.m_dChargePart = 0.5;
            Control.HandleBatteryStatus(Battery);
            Control.HandleGPSSatellitesCount(DEVICE, 7);
            // The quality arrives as a byte and leaves as a percentage of 255: 200 is 78.4 and
            // fires 78, 255 fires 100, 128 is 50.2 and fires 50, and 1 is 0.4 and fires 0.
            for (const uint8_t byQuality : {200, 255, 128, 1})
                Control.HandleSignalQuality(SSignalQualityInfo{DEVICE, byQuality});
            // One record serves all four port reports. Its type picks the event, 106 for an output
            // and 105 for an input, and the value -3 checks that the sign survives the trip.
            SCaptureDeviceEvent Port;
            Port.m_iDeviceID = DEVICE;
            Port.m_eetType = eetOutputPortValueSet;
            Port.m_iIndex = 2;
            Port.m_llValue = 1;
            Control.HandlePortValueChange(Port);
            Port.m_eetType = eetInputPortValueSet;
            Port.m_iIndex = 0;
            Port.m_llValue = -3;
            Control.HandlePortValueChange(Port);
            // Other event types, and values a 32-bit event cannot carry, fire nothing.
            Port.m_eetType = eetDeviceRename;
            Control.HandlePortValueChange(Port);
            Port.m_eetType = eetInputPortValueSet;
            // The low 32 bits of this value are all zero, so cutting it down to 32 bits would fire
            // a believable "105 0 0".
            Port.m_llValue = int64_t{1} << 32;
            Control.HandlePortValueChange(Port);
        });
    EXPECT_EQ(Events({"101 45.250000 -45.250000 12.500000", "102 12 3.750000 0.500000 90", "103 7", "104 78",
                      "104 100", "104 50", "104 0", "106 2 1", "105 0 -3"}),
              Fired());
    // Handling a message gives its record back, so both pools are unused once the events have
    // fired.
    EXPECT_EQ(0, m_pControl->GetLocationRecords().GetInUse());
    EXPECT_EQ(0, m_pControl->GetBatteryRecords().GetInUse());
}

// Each handler filters by device on its own, so each is called once. A handler without the filter
// would show by its event number in the list.
TEST_F(ControlEventsTest, ReportsOfOtherDevicesFireNothing)
{
    FromPollingThread(
        [&](CTVX_ActiveX_ControlCtrl& Control)
        {
            Control.HandleLocationChange(Location(DEVICE + 1, 1));
            SBatteryStatus Battery;
            Battery.m_uiDeviceId = DEVICE + 1;
            Control.HandleBatteryStatus(Battery);
            Control.HandleGPSSatellitesCount(DEVICE + 1, 7);
            Control.HandleSignalQuality(SSignalQualityInfo{DEVICE + 1, 200});
            SCaptureDeviceEvent Port;
            Port.m_iDeviceID = DEVICE + 1;
            Port.m_eetType = eetOutputPortValueSet;
            Port.m_iIndex = 2;
            Port.m_llValue = 1;
            Control.HandlePortValueChange(Port);
        });
    EXPECT_EQ(Events(), Fired());
}

// A location waits in a pool record from the report until its message is handled. Nothing is
// pumped while the eleven reports run, so the ten records are used up and the last report finds
// none.
TEST_F(ControlEventsTest, WithTheWindowHeldTenLocationsWaitAndTheEleventhIsDropped)
{
    FromPollingThread(
        [&](CTVX_ActiveX_ControlCtrl& Control)
        {
            for (int i = 1; i <= 11; ++i)
                Control.HandleLocationChange(Location(DEVICE, i));
        });
    EXPECT_EQ(10, m_pControl->GetLocationRecords().GetInUse());
    Events Expected;
    // The first ten locations are expected, which means that a full pool drops the newest report
    // and not the oldest.
    for (int i = 1; i <= 10; ++i)
        Expected.push_back("101 " + std::to_string(i) + ".000000 -" + std::to_string(i) +
                           ".000000 12.500000");
    EXPECT_EQ(Expected, Fired());
    EXPECT_EQ(0, m_pControl->GetLocationRecords().GetInUse());
    // Every record is free again: the next location goes through.
    FromPollingThread([&](CTVX_ActiveX_ControlCtrl& Control)
                      { Control.HandleLocationChange(Location(DEVICE, 12)); });
    EXPECT_EQ(Events({"101 12.000000 -12.000000 12.500000"}), Fired());
}

// A record whose message could not be posted (here the window's queue is full) goes back at once:
// the pool does not shrink with lost posts.
TEST_F(ControlEventsTest, ARecordWhoseMessageWasRefusedGoesBackToThePool)
{
    const uintptr_t hWnd = m_pControl->GetWindowHandle();
    // The loop ends because the queue has a limit: PostMessage returns false once it is full. The
    // filler message itself fires no event.
    while (CWindow::PostMessage(hWnd, WM_USER + 100, 0, 0))
    {
    }
    FromPollingThread(
        [&](CTVX_ActiveX_ControlCtrl& Control)
        {
            // Twelve is more than the ten records of the pool, so records kept after refused posts
            // would use it up and stay counted as in use.
            for (int i = 1; i <= 12; ++i)
                Control.HandleLocationChange(Location(DEVICE, i));
        });
    EXPECT_EQ(0, m_pControl->GetLocationRecords().GetInUse());
    // This call also empties the queue of the filler messages, which makes room for the post of
    // location 13.
    EXPECT_EQ(Events(), Fired());
    FromPollingThread([&](CTVX_ActiveX_ControlCtrl& Control)
                      { Control.HandleLocationChange(Location(DEVICE, 13)); });
    EXPECT_EQ(Events({"101 13.000000 -13.000000 12.500000"}), Fired());
}

// A message parameter that is not a taken record of the pool is never read and changes nothing.
TEST_F(ControlEventsTest, ARecordMessageWithAnyOtherValueIsLeftAlone)
{
    FromPollingThread([&](CTVX_ActiveX_ControlCtrl& Control)
                      { Control.HandleLocationChange(Location(DEVICE, 1)); });
    SMessage Taken;
    std::shared_ptr<CMessageQueue> Queue = CMessageQueue::ForCurrentThread();
    // Passing false leaves the message in the queue. The one event expected at the end comes from
    // it.
    ASSERT_TRUE(Queue->Peek(Taken, false));
    ASSERT_EQ(CTVX_ActiveX_ControlCtrl::WM_LOCATION_CHANGE, Taken.m_uiMessage);
    const uintptr_t uiRecord = Taken.m_lParam;
    // The battery pool's first record is free; a location record is no battery record.
    const uintptr_t uiBattery = reinterpret_cast<uintptr_t>(m_pControl->GetBatteryRecords().Take());
    ASSERT_NE(0u, uiBattery);
    // The address now belongs to a real but free record. As a battery message it must fail because
    // the record is not taken, and as a location message because it lies in the other pool.
    ASSERT_TRUE(m_pControl->GetBatteryRecords().GiveBack(uiBattery));
    // A check of the address range would not be enough: uiRecord + 1 lies inside a taken record
    // but is not its start.
    const uintptr_t Bogus[] = {0,
                               1,
                               0xDEADBEEF,
                               ~uintptr_t{0},
                               uiRecord + 1,
                               uiRecord - 1,
                               uiRecord + 4096,
                               uiRecord + 10 * 256,
                               uiBattery};
    const uintptr_t hWnd = m_pControl->GetWindowHandle();
    for (const uintptr_t uiValue : Bogus)
    {
        ASSERT_TRUE(CWindow::PostMessage(hWnd, CTVX_ActiveX_ControlCtrl::WM_LOCATION_CHANGE, 0, uiValue));
        ASSERT_TRUE(CWindow::PostMessage(hWnd, CTVX_ActiveX_ControlCtrl::WM_BATTERY_STATUS, 0, uiValue));
    }
    // Only the genuine message fires; a copy of it after the record came back fires nothing.
    ASSERT_TRUE(CWindow::PostMessage(hWnd, CTVX_ActiveX_ControlCtrl::WM_LOCATION_CHANGE, 0, uiRecord));
    // The queue is handled in order: the genuine message first, which frees the record, then the
    // bogus ones, then the copy, which by now names a free record.
    EXPECT_EQ(Events({"101 1.000000 -1.000000 12.500000"}), Fired());
    EXPECT_EQ(0, m_pControl->GetLocationRecords().GetInUse());
    EXPECT_EQ(0, m_pControl->GetBatteryRecords().GetInUse());
}

TEST_F(ControlEventsTest, APressAndReleaseInsideTheWindowIsAClick)
{
    const uintptr_t hWnd = m_pControl->GetWindowHandle();
    // Packs a point as mouse messages carry it, x in the low word and y in the high word: (3, 4)
    // becomes 0x00040003. The cast to 16 bits keeps a negative x out of the upper half, so (-1, 4)
    // becomes 0x0004FFFF and has to be read back as signed.
    auto At = [](int x, int y)
    { return static_cast<uintptr_t>(static_cast<uint16_t>(y)) << 16 | static_cast<uint16_t>(x); };
    CWindow::PostMessage(hWnd, WM_LBUTTONDOWN, 0, At(3, 4));
    CWindow::PostMessage(hWnd, WM_LBUTTONUP, 0, At(5, 6));
    // The two points differ on purpose: a click needs both inside the window, not at the same
    // place.
    EXPECT_EQ(Events({"-600"}), Fired());
    // Released outside the window, or a release without a press: no click.
    CWindow::PostMessage(hWnd, WM_LBUTTONDOWN, 0, At(3, 4));
    CWindow::PostMessage(hWnd, WM_LBUTTONUP, 0, At(-1, 4));
    // The release outside has already ended the press, so this one inside has no press to
    // complete.
    CWindow::PostMessage(hWnd, WM_LBUTTONUP, 0, At(3, 4));
    CWindow::PostMessage(hWnd, WM_LBUTTONDOWN, 0, At(3, 4));
    // The window is 40 wide, so its columns run from 0 to 39 and x = 40 is the first one outside.
    CWindow::PostMessage(hWnd, WM_LBUTTONUP, 0, At(40, 4));
    EXPECT_EQ(Events(), Fired());
}

// A status of the control's device takes its live rates and makes it ready; a later status of the
// streaming channel leaves it as it is.
TEST_F(ControlEventsTest, TheDevicesStatusSetsTheLiveRatesAndReadiness)
{
    m_pControl->SetVideoChannelIndex(0);
    m_pControl->SetMode(1);
    CCaptureDeviceStatus Status;
    Status.m_iDeviceID = DEVICE;
    SVideoChannelStatus Video;
    Video.m_bEnable = true;
    Video.m_Parameters[0].m_iBitrate = 256000;
    Video.m_Parameters[0].m_iFrameRate = 15;
    Status.m_VideoChannels = {Video};
    FromPollingThread([&](CTVX_ActiveX_ControlCtrl& Control) { Control.HandleDeviceConnection(Status); });
    EXPECT_TRUE(m_pControl->IsDeviceReady());
    EXPECT_EQ(256000, m_pControl->GetLiveVideoBitrate());
    EXPECT_EQ(15, m_pControl->GetLiveFrameRate());
    EXPECT_EQ(Events({"107 5"}), Fired());
    // A disconnection makes it not ready; a status without the channel enabled leaves it so.
    FromPollingThread([&](CTVX_ActiveX_ControlCtrl& Control) { Control.HandleDeviceDisconnection(DEVICE); });
    EXPECT_FALSE(m_pControl->IsDeviceReady());
    // The rates stay in the status and just the flag changes, so readiness is seen to depend on
    // the channel being enabled.
    Status.m_VideoChannels[0].m_bEnable = false;
    FromPollingThread([&](CTVX_ActiveX_ControlCtrl& Control) { Control.HandleDeviceConnection(Status); });
    EXPECT_FALSE(m_pControl->IsDeviceReady());
    // The connection is announced although the control did not become ready: the event depends on
    // the device being new, not on its channels.
    EXPECT_EQ(Events({"108 5", "107 5"}), Fired());
}

// The engine index is the position in m_PtzEngines of the entry whose video channel equals the
// control's, or -1 when no entry fits. With channel 1 chosen, the entry at position 1 is the
// match.
TEST_F(ControlEventsTest, TheDevicesConfigurationChoosesTheCameraEngine)
{
    m_pControl->SetVideoChannelIndex(1);
    CCaptureDeviceConfiguration Configuration;
    Configuration.m_iDeviceID = DEVICE;
    Configuration.m_PtzEngines.resize(2);
    Configuration.m_PtzEngines[0].m_iVideoChannel = 0;
    Configuration.m_PtzEngines[1].m_iVideoChannel = 1;
    // Another device's configuration is not the control's.
    CCaptureDeviceConfiguration Other = Configuration;
    Other.m_iDeviceID = DEVICE + 1;
    // Moves the match to position 0, so accepting the other device's configuration would give 0
    // instead of the expected -1.
    Other.m_PtzEngines[0].m_iVideoChannel = 1;
    FromPollingThread([&](CTVX_ActiveX_ControlCtrl& Control) { Control.HandleDeviceInformation(Other); });
    EXPECT_EQ(-1, m_pControl->GetCameraEngineIndex());
    FromPollingThread([&](CTVX_ActiveX_ControlCtrl& Control)
                      { Control.HandleDeviceInformation(Configuration); });
    EXPECT_EQ(1, m_pControl->GetCameraEngineIndex());
    // The entry for channel 0 is left, which does not fit. The index has to return to -1 and not
    // keep the 1 found before.
    Configuration.m_PtzEngines.pop_back();
    FromPollingThread([&](CTVX_ActiveX_ControlCtrl& Control)
                      { Control.HandleDeviceInformation(Configuration); });
    EXPECT_EQ(-1, m_pControl->GetCameraEngineIndex());
    EXPECT_EQ(Events(), Fired());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
