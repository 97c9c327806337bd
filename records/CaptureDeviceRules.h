// CCaptureDeviceRules: the rules a capture device follows ("tvx:CaptureDeviceRules", record type 5):
// which events send a text message, a central location with a distance trigger, motion detection,
// camera power and rotation per video channel, media output and input streams, battery and
// temperature limits, port wake-up, forwarding, local control, audio channel grouping and time.
//
// Contract: a value record. ToXML writes the streams-and-ports, event-rules, local-control and time
// groups; FromXML reads them in the same order. ToXMLForMonitor writes the first two and only the time
// zone, and leaves the outside streams' user names and passwords out (they stay in the device's own
// form). Optional items travel with presence flags: an item is written only while its flag is set, and
// reading sets the flag by the item's presence. Reading replaces every list; entries start from their
// initial values. UpdateFromEvent applies the rule changes a device announces as events; an index or
// name that matches no entry changes nothing.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/DeviceEnumerations.h"
#include "records/NetworkEndpoint.h"
#include "records/XMLAble.h"

namespace tvx
{

struct SCaptureDeviceEvent;

// The NTP server that rules name until a device sets its own.
inline constexpr wchar_t DEFAULT_NTP_SERVER_ADDRESS[] = L"pool.ntp.org";

struct SPhoneTextMessageRules
{
    bool m_bSendOnContactAlarm = true;
    bool m_bSendOnMotionDetection = true;
    bool m_bSendOnLocationEvent = false;
    bool m_bSendOnBatteryEvent = false;
    bool m_bSendOnTemperatureEvent = false;
    bool m_bStorage = false;
    // Seconds between two messages.
    int32_t m_iMinimalTime = 60;

    bool operator==(const SPhoneTextMessageRules& Other) const = default;
};

struct SCentralLocationRule
{
    double m_dLatitude = 0.0;
    double m_dLongitude = 0.0;
    int32_t m_iDistance = 1000;
    bool m_bEnable = false;
    // Kept in memory only.
    bool m_bDistanceTriggerActive = false;

    bool operator==(const SCentralLocationRule& Other) const = default;
};

enum EVmdParamsPresence : uint32_t
{
    evppRectZone = 1,
    evppSpacialThreshold = 2,
    evppLightThreshold = 4,
};

struct SVmdChannelParams
{
    uint32_t m_uiPresence = 0;
    int32_t m_iMotionSpacialThreshold = 5000;
    int32_t m_iMotionLightThreshold = 5000;
    // The output port that signals motion; -1 for none.
    int32_t m_iIndex = -1;
    int32_t m_iDetectionValue = 1;
    int32_t m_iXStart = 0;
    int32_t m_iXEnd = -1;
    int32_t m_iYStart = 0;
    int32_t m_iYEnd = -1;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SVmdChannelParams& Other) const = default;
};

struct SVideoChannelRule
{
    // Bit 0: a camera power port is set.
    uint32_t m_uiPresence = 0;
    int32_t m_iCameraPowerPortIndex = -1;
    int32_t m_iPowerOnPortValue = 0;
    int32_t m_iRotation = 0;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SVideoChannelRule& Other) const = default;
};

struct SMediaOutputStream
{
    bool m_bEnable = false;
    std::wstring m_wsName;
    std::wstring m_wsAddress;
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;
    int32_t m_iVideoChannel = -1;
    int32_t m_iAudioChannel = -1;
    ETransportProtocol m_etpTransportProtocol = etpAny;

    bool Sync(const XmlElement& Element, bool bWrite);
    // The written form without the user name and password.
    void WriteWithoutCredentials(const XmlElement& Element) const;
    bool operator==(const SMediaOutputStream& Other) const = default;
};

struct SMediaInputStream
{
    bool m_bEnable = false;
    std::wstring m_wsName;
    std::wstring m_wsAddress;
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;
    EProcessingAction m_epaVideoProcessingAction = epaForwardAsIs;
    EProcessingAction m_epaAudioProcessingAction = epaForwardAsIs;

    bool Sync(const XmlElement& Element, bool bWrite);
    void WriteWithoutCredentials(const XmlElement& Element) const;
    bool operator==(const SMediaInputStream& Other) const = default;
};

enum ETemperatureLimitsPresence : uint32_t
{
    etlpMinimum = 1,
    etlpMaximum = 2,
};

struct STemperatureLimitsEntry
{
    uint32_t m_uiPresence = 0;
    // The temperature sensor.
    std::wstring m_wsName;
    int32_t m_iMinimumTemperature = 0;
    int32_t m_iMaximumTemperature = 0;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const STemperatureLimitsEntry& Other) const = default;
};

struct SPortsRules
{
    // Port wake-up minutes; -1 for none.
    int32_t m_iMinutes = -1;
    bool m_bCellularModemEnable = true;

    bool operator==(const SPortsRules& Other) const = default;
};

struct STimeSettings
{
    bool m_bNtpEnable = true;
    bool m_bSyncByNtp = true;
    bool m_bSyncByLocation = false;
    bool m_bDST = false;
    std::wstring m_wsName;
    std::wstring m_wsServerAddress = DEFAULT_NTP_SERVER_ADDRESS;
    int32_t m_iMinutes = 0;

    bool operator==(const STimeSettings& Other) const = default;
};

struct SLocalControlRules
{
    bool m_bEnable = false;
    EInitialOperationMode m_eiomInitialOperationMode = eiomOnline;

    bool operator==(const SLocalControlRules& Other) const = default;
};

class CCaptureDeviceRules final : public CXMLAbleRecord
{
public:
    int32_t m_iDeviceID;
    SPhoneTextMessageRules m_PhoneTextMessages;
    SCentralLocationRule m_CentralLocation;
    std::vector<SVmdChannelParams> m_VmdChannelParams;
    std::vector<SVideoChannelRule> m_VideoChannelRules;
    EAudioChannelsGrouping m_eacgAudioChannelsGrouping;
    std::vector<SMediaOutputStream> m_MediaOutputStreams;
    std::vector<SMediaInputStream> m_MediaInputStreams;
    bool m_bMinPartialPowerSet;
    double m_dMinPartialPower;
    std::vector<STemperatureLimitsEntry> m_TemperatureLimits;
    SPortsRules m_Ports;
    std::vector<SNetworkEndpoint> m_ForwardingRules;
    STimeSettings m_TimeSettings;
    SLocalControlRules m_LocalControl;

    CCaptureDeviceRules();
    // Every member back to its default, every list emptied.
    void SetDefaults();

    bool ToXML(const XmlElement& Parent) override;
    bool ToXMLForMonitor(const XmlElement& Parent);
    bool FromXML(const XmlElement& Element) override;
    int32_t GetRecordType() const override { return ertCaptureDeviceRules; }
    bool operator==(const CCaptureDeviceRules& Other) const = default;

    // MinPartialPower in any case; whether it is set.
    bool GetMinPartialPower(double& dMinPartialPower) const;
    const STimeSettings& GetTimeSettings() const { return m_TimeSettings; }
    // The limit of the first entry of that sensor name; false when there is none or it is not set.
    bool GetMinimumTemperature(const std::wstring& wsName, int32_t& iTemperature) const;
    bool GetMaximumTemperature(const std::wstring& wsName, int32_t& iTemperature) const;
    // -1 outside the video channel rules.
    int32_t GetVideoChannelRotation(int32_t iPosition) const;
    bool GetMediaOutputStream(int32_t iPosition, bool& bEnable, std::wstring& wsName, std::wstring& wsAddress,
                              std::wstring& wsUserName, std::wstring& wsPassword, int32_t& iVideoChannel,
                              int32_t& iAudioChannel, ETransportProtocol& etpTransportProtocol) const;
    void UpdateFromEvent(const SCaptureDeviceEvent& Event);

private:
    void SyncStreamsAndPorts(const XmlElement& Element, bool bWrite, bool bForMonitor);
    void SyncEventRules(const XmlElement& Element, bool bWrite);
    void SyncLocalControl(const XmlElement& Element, bool bWrite);
    void SyncTime(const XmlElement& Element, bool bWrite);
    void SyncZone(const XmlElement& Time, bool bWrite);
};

} // namespace tvx
