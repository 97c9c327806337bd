// CActiveXMonitorBehavior: the control's monitor behaviour, the engine's way back into the
// control: registered with the manager when the control's window is first made, it passes what the
// manager reports about devices (configuration, status, media packets, locations, port events,
// signal quality, satellites, battery, disconnection) to the control's IGeneralEventHandler; every
// other report keeps the base's behaviour.
//
// Contract: made only as AutoDeleteThreadObjectImpl<CActiveXMonitorBehavior>; the control holds one
// reference and the manager's handler list another while registered. The event handler is set once,
// right after construction, and must outlive the behaviour's registration (the control's teardown
// stops the polling threads and clears the handler list before the control goes). Without an event
// handler every report is dropped.
//
// Threads: the manager calls it on its polling threads; the control sets it up on its
// user-interface thread before it is registered.
#pragma once

#include <atomic>

#include "manager/monitors/MonitorBehaviorBase.h"

namespace tvx
{

class IGeneralEventHandler;

class CActiveXMonitorBehavior : public CMonitorBehaviorBase
{
public:
    CActiveXMonitorBehavior() = default;
    ~CActiveXMonitorBehavior() override = default;

    void SetEventHandler(IGeneralEventHandler* pHandler) { m_pEventHandler.store(pHandler); }
    IGeneralEventHandler* GetEventHandler() const { return m_pEventHandler.load(); }

    // IMonitorHandler
    void HandleDeviceInformation(const CCaptureDeviceConfiguration& Configuration) override;
    void AcceptDeviceStatus(const CCaptureDeviceStatus& Status) override;
    void HandleMediaPacket(const SMediaPacketDescriptor& Packet) override;
    void HandleLocationUpdate(const SLocationInfo& Location) override;
    void HandleDeviceEvent(const SCaptureDeviceEvent& Event) override;
    void HandleSignalQuality(const SSignalQualityInfo& Quality) override;
    void HandleGPSSatellitesCount(int32_t iDeviceID, int32_t iSatellitesCount) override;
    void HandleBatteryStatus(const SBatteryStatus& Battery) override;
    void HandleDeviceDisconnection(int32_t iDeviceID) override;

private:
    std::atomic<IGeneralEventHandler*> m_pEventHandler{nullptr};
};

} // namespace tvx
