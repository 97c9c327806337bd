// IMonitorHandler: how the protocol manager reports to the monitor behaviours of its own process
// (the control's behaviour, the recorders collection): device configuration, status, rules and
// status extension, media packets, locations, events, signal quality, satellites, battery,
// recording status, access levels, playback packets and locations, download addresses, texts and
// errors, and the monitor messages of the XML protocol.
//
// Contract: 52 operations in a fixed order (AddRef and Release of ISticky first); implementations
// keep the order. Records passed in belong to the caller and are valid only during the call; a
// handler that keeps anything copies it. Binary packets are the caller's pool packets: a handler
// reads them and never returns them. Most behaviours derive from CMonitorBehaviorBase, which gives
// every operation a default.
//
// Threads: the manager calls every operation on the polling thread that handles the packet,
// message or task behind it; with several polling threads calls may come from several threads at
// once. A handler guards its own state.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Sticky.h"

namespace tvx
{

class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CMonitorIdentification;
class IHasCaptureDeviceInformation;
struct SBatteryStatus;
struct SBinaryPacketFields;
struct SCaptureDeviceEvent;
struct SDevicePacketType36Info;
struct SDevicePacketType51Info;
struct SGeofenceList;
struct SLocationInfo;
struct SMediaPacketDescriptor;
struct SMonitorMessage;
struct SRecordingsList;

// The peer's storage flags in the Control field of a node connection notice.
constexpr int32_t NODE_HAS_RECORDABLE_STORAGE = 0x01;
constexpr int32_t NODE_HAS_DOWNLOADS_FOLDER = 0x02;

// What a signal-quality packet tells the monitors.
struct SSignalQualityInfo
{
    int32_t m_iDeviceID = 0;
    uint8_t m_bySignalQuality = 0;
};

class IMonitorHandler : public virtual ISticky
{
public:
    virtual CMonitorIdentification* GetIdentification() = 0;
    virtual void SetHandlerIndex(int32_t iIndex) = 0;
    virtual void HandleDeviceInformation(const CCaptureDeviceConfiguration& Configuration) = 0;
    virtual void AcceptDeviceStatus(const CCaptureDeviceStatus& Status) = 0;
    virtual void AcceptDeviceRules(const CCaptureDeviceRules& Rules) = 0;
    virtual void AcceptDeviceStatusExtension(const CCaptureDeviceStatusExtension& Extension) = 0;
    virtual bool GetMonitorFlag() = 0;
    virtual void Reserved9() = 0;
    virtual void HandleMonitorMessage(const SMonitorMessage& Message) = 0;
    virtual void HandleMediaPacket(const SMediaPacketDescriptor& Packet) = 0;
    virtual void HandlePlaybackPacket(SBinaryPacketFields* pPacket) = 0;
    virtual void HandleLocationUpdate(const SLocationInfo& Location) = 0;
    virtual void HandleDeviceEvent(const SCaptureDeviceEvent& Event) = 0;
    virtual void HandleSignalQuality(const SSignalQualityInfo& Quality) = 0;
    virtual void HandleGPSSatellitesCount(int32_t iDeviceID, int32_t iSatellitesCount) = 0;
    virtual void HandleBatteryStatus(const SBatteryStatus& Battery) = 0;
    virtual void HandleRemoteRecordingStatus(int32_t iContextNumber, const SRecordingsList& Recordings) = 0;
    virtual void HandleLocalRecordingStatus(const SRecordingsList& Recordings) = 0;
    virtual void HandleDevicePacketType31(int32_t iDeviceID, int32_t iValue) = 0;
    virtual void HandlePlaybackLocation(SBinaryPacketFields* pPacket) = 0;
    virtual void HandleDevicePacketType36(const SDevicePacketType36Info& Info) = 0;
    virtual void HandleErrorMessage(const std::wstring& wsText) = 0;
    virtual void HandleDeviceAccessLevel(int32_t iDeviceID, int32_t iAccessLevel) = 0;
    virtual void AcceptLocalDevice(IHasCaptureDeviceInformation* pDevice) = 0;
    virtual void HandleDevicePacketType43(int32_t iDeviceID) = 0;
    virtual void HandleDevicePacketType51(const SDevicePacketType51Info& Info) = 0;
    virtual void HandleDevicePacketForMonitor(SBinaryPacketFields* pPacket) = 0;
    virtual void HandleDownloadInfo(int32_t iDeviceID, const std::wstring& wsAddress) = 0;
    virtual void HandleDeviceDisconnection(int32_t iDeviceID) = 0;
    virtual void HandleTextMessage(int32_t iDeviceID, const std::wstring& wsText) = 0;
    virtual void HandleMediaFilesList(const SMonitorMessage& Message) = 0;
    virtual void HandleNodeConnection(const SMonitorMessage& Message) = 0;
    virtual void HandleNodeDisconnection(const SMonitorMessage& Message) = 0;
    virtual void HandlePlaybackInitialization(const SMonitorMessage& Message) = 0;
    virtual void HandleDiagnosticInformation(int32_t iDeviceID, int32_t iIndex, const uint8_t* pbyData,
                                             int32_t iLength) = 0;
    virtual void HandleWebContent(int32_t iReceiveToken, const uint8_t* pbyContent, int32_t iLength) = 0;
    virtual void HandleDeviceInputsChange(int32_t iDeviceID, const std::wstring& wsPortName, int32_t iValue,
                                          int32_t iDefaultValue) = 0;
    virtual void HandleDeviceInputsState(int32_t iDeviceID, const std::wstring& wsPortName) = 0;
    virtual void HandleCallResponse(int32_t iDeviceID, bool bEnable) = 0;
    virtual void HandleNewMediaSection(const SMonitorMessage& Message) = 0;
    virtual void HandleMediaSectionNotFound(const SMonitorMessage& Message) = 0;
    virtual void HandleAbstractPlaybackNotFound(const SMonitorMessage& Message) = 0;
    virtual void HandleDeviceGeofence(int32_t iDeviceID, const SGeofenceList& Fences) = 0;
    virtual void HandleDeviceStorageConditions(const SMonitorMessage& Message) = 0;
    virtual void HandleDeviceRoutingStatistics(const SMonitorMessage& Message) = 0;
    virtual void HandleClientMessage(const SMonitorMessage& Message) = 0;
    virtual void HandleDevicePacketType66(SBinaryPacketFields* pPacket) = 0;
    virtual void HandleChannelRatesPacket(SBinaryPacketFields* pPacket) = 0;
    virtual void HandleSelfImageUpdate(const SMonitorMessage& Message) = 0;
    virtual void HandleControlMessage(const SMonitorMessage& Message) = 0;

protected:
    ~IMonitorHandler() override = default;
};

} // namespace tvx
