// Test doubles of the device intake: a monitor behaviour that counts what the manager reports
// about devices, a manager whose hand-over to remote monitors, device clock and earth time the
// test sees or sets, and a channel with a settable earth time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MonitorMessage.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/ManagerTestSupport.h"

namespace tvx::test
{

// A channel whose earth time the test sets.
class CClockChannel : public CCaptureDeviceChannel
{
public:
    // Writes the flag and both times under one lock, so a reader on another thread gets either no
    // reference or a matching pair, not one new value beside an old one. Nothing sets the flag
    // back: once given a reference, the channel stays synchronised, and a later call just replaces
    // the pair.
    void SetEarthTimeReference(uint64_t uiNtpTime, uint64_t uiLocalTime)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_bSynchronised = true;
        m_uiNtpTime = uiNtpTime;
        m_uiLocalTime = uiLocalTime;
    }

protected:
    // Returns false and leaves both outputs untouched until a reference is set, so a caller must
    // check the result before using them. After SetEarthTimeReference(1000, 40) it returns true
    // with 1000 and 40, the same on each call, since the pair does not advance by itself.
    bool ReadEarthTimeReference(uint64_t& uiNtpTime, uint64_t& uiLocalTime) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        if (!m_bSynchronised)
            return false;
        uiNtpTime = m_uiNtpTime;
        uiLocalTime = m_uiLocalTime;
        return true;
    }

private:
    std::mutex m_Mutex;
    bool m_bSynchronised = false;
    uint64_t m_uiNtpTime = 0;
    uint64_t m_uiLocalTime = 0;
};

// What the manager told a monitor behaviour about devices.
class CDeviceRecordsHandler : public CMonitorBehaviorBase
{
public:
    // One list for each kind of report, in order of arrival with repeats kept: two statuses of
    // device 5 give {5, 5}. The order between different lists is not recorded.
    struct SSeen
    {
        std::vector<int32_t> m_Configurations;
        std::vector<int32_t> m_Statuses;
        std::vector<int32_t> m_Extensions;
        std::vector<int32_t> m_Rules;
        std::vector<SCaptureDeviceEvent> m_Events;
        std::vector<SMonitorMessage> m_Messages;
        std::vector<std::pair<int32_t, int32_t>> m_AccessLevels;
    };

    // Keeps the id of every report, but the full configuration of the latest one only, whichever
    // device it belongs to.
    void HandleDeviceInformation(const CCaptureDeviceConfiguration& Configuration) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Seen.m_Configurations.push_back(Configuration.m_iDeviceID);
        m_LastConfiguration = Configuration;
    }
    void AcceptDeviceStatus(const CCaptureDeviceStatus& Status) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Seen.m_Statuses.push_back(Status.m_iDeviceID);
    }
    void AcceptDeviceRules(const CCaptureDeviceRules& Rules) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Seen.m_Rules.push_back(Rules.m_iDeviceID);
    }
    void AcceptDeviceStatusExtension(const CCaptureDeviceStatusExtension& Extension) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Seen.m_Extensions.push_back(Extension.m_iDeviceID);
    }
    void HandleDeviceEvent(const SCaptureDeviceEvent& Event) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Seen.m_Events.push_back(Event);
    }
    void HandleMonitorMessage(const SMonitorMessage& Message) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Seen.m_Messages.push_back(Message);
    }
    void HandleDeviceAccessLevel(int32_t iDeviceID, int32_t iLevel) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Seen.m_AccessLevels.emplace_back(iDeviceID, iLevel);
    }
    // Returns a copy made under the lock, so a test can walk it while other threads keep
    // reporting. Checks that compare several lists should use one copy, as a second call may
    // already hold more.
    SSeen Seen()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Seen;
    }
    // A default-constructed configuration until the first report, so wait for an entry in
    // m_Configurations before reading it.
    CCaptureDeviceConfiguration LastConfiguration()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_LastConfiguration;
    }
    // Both type and device must match: with events (3, 1), (3, 2) and (3, 1) as type and device,
    // CountEvents(3, 1) gives 2.
    size_t CountEvents(int32_t iType, int32_t iDeviceID)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        size_t n = 0;
        for (const SCaptureDeviceEvent& Event : m_Seen.m_Events)
            n += Event.m_eetType == iType && Event.m_iDeviceID == iDeviceID ? 1 : 0;
        return n;
    }

private:
    // Guards both members below. It is not recursive, so a method holding it must not call another
    // that locks it, such as Seen().
    std::mutex m_Mutex;
    SSeen m_Seen;
    CCaptureDeviceConfiguration m_LastConfiguration;
};

// A manager whose device channels keep a settable earth time, and which keeps the texts it hands
// over for the remote monitors.
class CDevicesTestManager : public CTestManager
{
public:
    // Holds the device id instead of the channel pointer, so an entry stays readable after its
    // channel is gone.
    struct SForwarded
    {
        int32_t m_iDeviceID;
        std::string m_Text;
    };
    std::vector<SForwarded> Forwarded()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Forwarded;
    }
    // Changes the manager's own reading at once, but reaches a channel only at its creation. Call
    // it before the device registers: a channel made earlier keeps the reference it had, or none.
    void SetEarthTime(uint64_t uiNtpTime, uint64_t uiLocalTime)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_bSynchronised = true;
        m_uiNtpTime = uiNtpTime;
        m_uiLocalTime = uiLocalTime;
    }

protected:
    CCaptureDeviceChannel* CreateCaptureDeviceChannel() override
    {
        auto* pChannel = new AutoDeleteThreadObjectImpl<CClockChannel>();
        std::lock_guard<std::mutex> Guard(m_Mutex);
        // The channel's mutex is taken here while the manager's is held; code taking both must
        // keep that order or risk a deadlock.
        if (m_bSynchronised)
            pChannel->SetEarthTimeReference(m_uiNtpTime, m_uiLocalTime);
        return pChannel;
    }
    // Records the text instead of passing it to the base class. The channel must not be null, as
    // its id is read here.
    void SendMessageToDeviceMonitors(CCaptureDeviceChannel* pChannel, const std::string& Text) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Forwarded.push_back({pChannel->GetDeviceID(), Text});
    }
    bool ReadEarthTimeReference(uint64_t& uiNtpTime, uint64_t& uiLocalTime) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        if (!m_bSynchronised)
            return false;
        uiNtpTime = m_uiNtpTime;
        uiLocalTime = m_uiLocalTime;
        return true;
    }

private:
    std::mutex m_Mutex;
    std::vector<SForwarded> m_Forwarded;
    bool m_bSynchronised = false;
    uint64_t m_uiNtpTime = 0;
    uint64_t m_uiLocalTime = 0;
};

inline CStickyPtr<CDevicesTestManager> MakeDevicesTestManager()
{
    auto* pManager = new AutoDeleteThreadObjectImpl<CDevicesTestManager>();
    // Set before the pointer is handed out, so no caller sees the manager with another setting.
    // The manager is not started here.
    pManager->m_bManualClock = false;
    return CStickyPtr<CDevicesTestManager>(pManager);
}

} // namespace tvx::test
