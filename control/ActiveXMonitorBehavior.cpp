/*
 * Passes each device report straight on to the control's event handler, on the thread that
 * delivered it. Nothing is queued or locked here, so the time the handler takes is the caller's
 * time. Every report method loads the atomic pointer once into a local, so the null test and the
 * call see the same handler even if SetEventHandler runs in between. Changing the pointer does not
 * wait for a call already under way.
 */
#include "control/ActiveXMonitorBehavior.h"

#include "control/GeneralEventHandler.h"

namespace tvx
{

void CActiveXMonitorBehavior::HandleDeviceInformation(const CCaptureDeviceConfiguration& Configuration)
{
    if (IGeneralEventHandler* pHandler = m_pEventHandler.load())
        pHandler->HandleDeviceInformation(Configuration);
}

// The handler receives the status under another name, as a connection report.
void CActiveXMonitorBehavior::AcceptDeviceStatus(const CCaptureDeviceStatus& Status)
{
    if (IGeneralEventHandler* pHandler = m_pEventHandler.load())
        pHandler->HandleDeviceConnection(Status);
}

void CActiveXMonitorBehavior::HandleMediaPacket(const SMediaPacketDescriptor& Packet)
{
    if (IGeneralEventHandler* pHandler = m_pEventHandler.load())
        pHandler->HandleMediaPacket(Packet);
}

void CActiveXMonitorBehavior::HandleLocationUpdate(const SLocationInfo& Location)
{
    if (IGeneralEventHandler* pHandler = m_pEventHandler.load())
        pHandler->HandleLocationChange(Location);
}

// The event goes on as a port value change without a look at its kind.
void CActiveXMonitorBehavior::HandleDeviceEvent(const SCaptureDeviceEvent& Event)
{
    if (IGeneralEventHandler* pHandler = m_pEventHandler.load())
        pHandler->HandlePortValueChange(Event);
}

void CActiveXMonitorBehavior::HandleSignalQuality(const SSignalQualityInfo& Quality)
{
    if (IGeneralEventHandler* pHandler = m_pEventHandler.load())
        pHandler->HandleSignalQuality(Quality);
}

void CActiveXMonitorBehavior::HandleGPSSatellitesCount(int32_t iDeviceID, int32_t iSatellitesCount)
{
    if (IGeneralEventHandler* pHandler = m_pEventHandler.load())
        pHandler->HandleGPSSatellitesCount(iDeviceID, iSatellitesCount);
}

void CActiveXMonitorBehavior::HandleBatteryStatus(const SBatteryStatus& Battery)
{
    if (IGeneralEventHandler* pHandler = m_pEventHandler.load())
        pHandler->HandleBatteryStatus(Battery);
}

void CActiveXMonitorBehavior::HandleDeviceDisconnection(int32_t iDeviceID)
{
    if (IGeneralEventHandler* pHandler = m_pEventHandler.load())
        pHandler->HandleDeviceDisconnection(iDeviceID);
}

} // namespace tvx
