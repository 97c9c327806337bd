// CCaptureDeviceChannel: the engine's image of one capture device that reaches it over the
// network: its last configuration, status, status extension, rules and geo-fences, the
// conversations through which it is reachable (the first is its default), its clock relative to
// the local clock, its allowed features and access level, and its own event and location
// histories when histories are kept per device.
//
// Contract: made only as AutoDeleteThreadObjectImpl<CCaptureDeviceChannel> (count 0; the creator
// takes the first reference). Reading a configuration from an element keeps a copy of its
// Password as the configuration password, which survives the emptying of the configuration's
// passwords and a later SetConfiguration; that copy is a secret: it is never logged, and it
// leaves the channel only through GetConfigurationPassword. The Copy operations give whole copies
// of the kept records. The IHasCaptureDeviceInformation references point at the live records and
// are for callers that hold the records lock (GetRecordsLock). Device timestamps are microseconds
// on the device's clock, local times microseconds since 1601; every clock sum and difference wraps
// modulo 2^64 rather than overflowing. Each sign of latency is logged once per channel.
//
// Threads: any thread. Record updates (polling threads) and copies (the control's user-interface
// thread among others) take the records lock, so a copy never sees a half-updated record; the
// contexts list, the clock and each history have locks of their own. Lock order: the channels
// manager's lock, then a channel's records lock, then its contexts list's lock; the clock and
// history locks are taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "manager/devices/HasCaptureDeviceInformation.h"
#include "manager/network/ConnectionContextsList.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeofenceList.h"

namespace tvx
{

class CEarthTime;
class CMessagingConnectionContext;
class IEventsHistory;
class ILocationsHistory;
class ILogger;
class IManagerSubsystemsFactory;
class XmlElement;
struct SCaptureDeviceEvent;
struct SChannelRatesPacket;
struct SMonitorMessage;

class CCaptureDeviceChannel : public IHasCaptureDeviceInformation
{
public:
    // Clock states.
    static constexpr int32_t CLOCK_UNSET = 0;
    static constexpr int32_t CLOCK_SYNCHRONISED = 1;
    static constexpr int32_t CLOCK_ESTIMATED = 2;
    // A converted device time further than this from local time makes the clock estimated anew.
    static constexpr uint64_t CLOCK_TOLERANCE = 60000000;
    // An estimated clock takes the device's time to be this old on arrival.
    static constexpr int64_t ARRIVAL_AGE = 500000;
    static constexpr int32_t INITIAL_ACCESS_LEVEL = 8;

    CCaptureDeviceChannel();
    ~CCaptureDeviceChannel() override;
    CCaptureDeviceChannel(const CCaptureDeviceChannel&) = delete;
    CCaptureDeviceChannel& operator=(const CCaptureDeviceChannel&) = delete;

    // ---- Identity and wiring ----

    int32_t GetDeviceID() const { return m_iDeviceID.load(std::memory_order_acquire); }
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    // References the new source before releasing the old one.
    void SetEarthTime(CEarthTime* pEarthTime);
    void SetOnline(bool bOnline);
    bool IsOnline() const { return m_bOnline.load(std::memory_order_acquire); }
    void SetCountedAsMobileStreamer(bool bCounted) { m_bMobileStreamer.store(bCounted); }
    bool IsCountedAsMobileStreamer() const { return m_bMobileStreamer.load(); }
    void SetDeviceAccessLevel(int32_t iLevel) { m_iDeviceAccessLevel.store(iLevel); }
    int32_t GetDeviceAccessLevel() const { return m_iDeviceAccessLevel.load(); }
    void AddAllowedFeature(int32_t iFeature);
    bool IsFeatureAllowed(int32_t iFeature);
    std::vector<int32_t> CopyAllowedFeatures();
    void SetDownloadInformation(const std::wstring& Information);
    std::wstring GetDownloadInformation();
    // The user logged in on the device's own conversation, as its "Device User" message names it.
    void SetDeviceUserName(const std::wstring& Name);
    std::wstring GetDeviceUserName();

    // ---- Records (updates from the polling threads) ----

    // Reads the configuration; the device identifier and the configuration password follow it.
    bool UpdateConfiguration(const XmlElement& Element);
    // A member-wise copy; the configuration password stays as it was.
    void SetConfiguration(const CCaptureDeviceConfiguration& Configuration);
    // Empties the configuration's Password and SMSCommandAuthCode; true when either held something.
    bool ClearConfigurationPasswords();
    // Reads the status and gives its Name to every conversation of the device.
    bool UpdateStatus(const XmlElement& Element);
    bool UpdateRules(const XmlElement& Element);
    // Reads the status extension, then synchronises the clock from its timestamp pair.
    bool UpdateStatusExtension(const XmlElement& Element);
    // Applies an event to the status, rules, status extension and fences, in that order.
    void ApplyEvent(const SCaptureDeviceEvent& Event);
    // The battery values a binary packet carries.
    void UpdateBattery(double dPartialPower, int32_t iChargingState);
    // The rates of a channel-rates packet; true when the status took them.
    bool UpdateStatusFromPacket(const SChannelRatesPacket& Packet);
    // The last-active time of a device kept without conversations.
    void SetOnlineTime(int64_t iOnline);
    // A monitor message's values for the status and status extension (in
    // CaptureDeviceChannelMonitorMessages.cpp); each record that changed is copied out. A device's
    // timestamp pair synchronises the clock as the status extension's pair does.
    void ApplyMonitorMessage(const SMonitorMessage& Message, bool& bStatusChanged,
                             CCaptureDeviceStatus& Status, bool& bExtensionChanged,
                             CCaptureDeviceStatusExtension& Extension);
    // The device's geo-fences as its "Device Geo-fences" message gives them.
    void SetFences(const SGeofenceList& Fences);

    // ---- Copies of the records (any thread) ----

    void CopyConfiguration(CCaptureDeviceConfiguration& Configuration);
    void CopyStatus(CCaptureDeviceStatus& Status);
    void CopyStatusExtension(CCaptureDeviceStatusExtension& Extension);
    void CopyRules(CCaptureDeviceRules& Rules);
    void CopyFences(SGeofenceList& Fences);
    std::wstring GetStatusName();
    bool GetFenceName(int32_t iIndex, std::wstring& Name);
    // The secret kept from the configuration as read; for the access requests that digest it.
    std::wstring GetConfigurationPassword();
    // Guards every record; recursive. Held by whoever reads the records in place.
    CMutualExclusion& GetRecordsLock() { return m_RecordsLock; }

    // IHasCaptureDeviceInformation: the live records (hold the records lock while reading them).
    const CCaptureDeviceConfiguration& GetConfiguration() override { return m_Configuration; }
    const CCaptureDeviceStatus& GetStatus() override { return m_Status; }
    const CCaptureDeviceRules& GetRules() override { return m_Rules; }
    const CCaptureDeviceStatusExtension& GetStatusExtension() override { return m_StatusExtension; }
    const SGeofenceList& GetFences() override { return m_Fences; }

    // ---- Conversations ----

    void AddConnectionContext(CMessagingConnectionContext* pContext);
    // True only when pContext was the default.
    bool RemoveConnectionContext(CMessagingConnectionContext* pContext);
    CMessagingConnectionContext* ReplaceDefaultContext(CMessagingConnectionContext* pContext,
                                                       CStickyPtr<CMessagingConnectionContext>& Previous);
    bool HasConnectionContext(CMessagingConnectionContext* pContext);
    bool HoldsContext(CMessagingConnectionContext* pContext) { return HasConnectionContext(pContext); }
    bool HasConnectionContexts();
    size_t CountConnectionContexts();
    CMessagingConnectionContext* GetDefaultContext(CStickyPtr<CMessagingConnectionContext>& Holder);
    CMessagingConnectionContext* GetLeastLoadedContext(CStickyPtr<CMessagingConnectionContext>& Holder);
    std::vector<CStickyPtr<CMessagingConnectionContext>> CopyConnectionContexts();
    int32_t FindRecordingContext(int32_t iVideoChannel, int32_t iAudioChannel, bool bManualOnly);
    // Type 32 "Device Routing Statistics" of the device; true when at least one route was added.
    bool FillRouteStatisticsMessage(SMonitorMessage& Message);
    void ReleaseAllContexts();

    // ---- Histories ----

    // The device's own history, made by the factory on first use (bCreated then true); null when
    // it cannot be made.
    IEventsHistory* GetEventsHistory(IManagerSubsystemsFactory& Factory, bool& bCreated);
    ILocationsHistory* GetLocationsHistory(IManagerSubsystemsFactory& Factory, bool& bCreated);
    void HandleRecordingConfigurationChange();

    // ---- Clock ----

    void SynchronizeClock();
    // The device time in local time once the clock is set; unchanged before.
    int64_t ConvertDeviceTimestamp(int64_t iDeviceTime);
    // Estimates the clock when it is unset, and anew when the converted time is more than
    // CLOCK_TOLERANCE away from local time.
    void CheckDeviceTimestamp(int64_t iDeviceTime, int64_t iLocalTime);
    void CheckDeviceTimestampNow(int64_t iDeviceTime);
    // With a synchronised clock: latency = current - converted device time; answers latency > 0.
    // False, latency untouched, with any other clock.
    bool CalculateLatency(int64_t iDeviceTime, int64_t iCurrentTime, int64_t& iLatency);
    int32_t GetClockState();
    int64_t GetClockOffset();

protected:
    // The earth time's reference pair (NTP time and local microseconds of the same instant);
    // false while it is not synchronised. Virtual: a seam for tests.
    virtual bool ReadEarthTimeReference(uint64_t& uiNtpTime, uint64_t& uiLocalTime);

private:
    void LogClockJump(const wchar_t* wszText, uint64_t uiDifference);

    CConnectionContextsList m_Contexts;
    CMutualExclusion m_FeaturesLock;
    std::set<int32_t> m_AllowedFeatures;
    ILogger* m_pLogger = nullptr;
    CMutualExclusion m_EarthTimeLock;
    CStickyPtr<CEarthTime> m_EarthTime;
    IEventsHistory* m_pEventsHistory = nullptr;
    ILocationsHistory* m_pLocationsHistory = nullptr;
    CMutualExclusion m_EventsHistoryLock;
    CMutualExclusion m_LocationsHistoryLock;

    CMutualExclusion m_RecordsLock;
    CCaptureDeviceConfiguration m_Configuration;
    CCaptureDeviceStatus m_Status;
    CCaptureDeviceStatusExtension m_StatusExtension;
    CCaptureDeviceRules m_Rules;
    SGeofenceList m_Fences;
    std::wstring m_ConfigurationPassword;
    std::wstring m_DownloadInformation;
    std::wstring m_DeviceUserName;

    std::atomic<int32_t> m_iDeviceAccessLevel{INITIAL_ACCESS_LEVEL};
    std::atomic<bool> m_bOnline{false};
    std::atomic<bool> m_bMobileStreamer{false};
    std::atomic<int32_t> m_iDeviceID{0};

    CMutualExclusion m_ClockLock;
    bool m_bReportPositiveLatency = true;
    bool m_bReportNegativeLatency = true;
    int64_t m_iClockOffset = 0;
    int32_t m_iClockState = CLOCK_UNSET;
};

} // namespace tvx
