// The capture-device channel's records as monitor messages change them: the status and status
// extension values that travel as monitor messages, and the device's geo-fences.
#include "foundation/MutualExclusionLock.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeofenceList.h"
#include "records/MonitorMessage.h"

namespace tvx
{

void CCaptureDeviceChannel::ApplyMonitorMessage(const SMonitorMessage& Message, bool& bStatusChanged,
                                                CCaptureDeviceStatus& Status, bool& bExtensionChanged,
                                                CCaptureDeviceStatusExtension& Extension)
{
    {
        CMutualExclusionLock Lock(m_RecordsLock);
        bStatusChanged = m_Status.UpdateFromMonitorMessage(Message);
        bExtensionChanged = m_StatusExtension.UpdateFromMonitorMessage(Message);
        if (bStatusChanged)
        {
            Status = m_Status;
        }
        if (bExtensionChanged)
        {
            Extension = m_StatusExtension;
        }
    }
    // The device sends its pair right before its stream: without this its clock stayed unset and
    // no latency could be known.
    if (Message.m_emmtType == emmtDeviceTimestampSync)
    {
        SynchronizeClock();
    }
}

void CCaptureDeviceChannel::SetFences(const SGeofenceList& Fences)
{
    CMutualExclusionLock Lock(m_RecordsLock);
    m_Fences = Fences;
}

} // namespace tvx
