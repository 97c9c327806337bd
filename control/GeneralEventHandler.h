// IGeneralEventHandler: the control's side of its monitor behaviour: what the behaviour, running on
// the polling thread, reports to the control. The control reacts to its own device's connection and
// disconnection there and hands everything the host must hear about to its window by posting,
// never by touching it.
//
// Contract: records passed in belong to the caller for the length of the call.
//
// Threads: called on the manager's polling threads.
#pragma once

#include <cstdint>

namespace tvx
{

class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
struct SBatteryStatus;
struct SCaptureDeviceEvent;
struct SLocationInfo;
struct SMediaPacketDescriptor;
struct SSignalQualityInfo;

class IGeneralEventHandler
{
public:
    // One media packet of a stream the control watches; its payload lives only for the call.
    virtual void HandleMediaPacket(const SMediaPacketDescriptor& Packet) = 0;
    virtual void HandleDeviceInformation(const CCaptureDeviceConfiguration& Configuration) = 0;
    // Every status the manager accepts, of any device.
    virtual void HandleDeviceConnection(const CCaptureDeviceStatus& Status) = 0;
    virtual void HandleDeviceDisconnection(int32_t iDeviceID) = 0;
    virtual void HandleLocationChange(const SLocationInfo& Location) = 0;
    virtual void HandleBatteryStatus(const SBatteryStatus& Battery) = 0;
    virtual void HandleGPSSatellitesCount(int32_t iDeviceID, int32_t iSatellitesCount) = 0;
    virtual void HandleSignalQuality(const SSignalQualityInfo& Quality) = 0;
    // Device events; only port value changes concern the control.
    virtual void HandlePortValueChange(const SCaptureDeviceEvent& Event) = 0;

protected:
    virtual ~IGeneralEventHandler() = default;
};

} // namespace tvx
