// A capture device served inside the test's process (ICaptureDeviceHandler) with records of its
// own and no behaviour: each handler accepts and does nothing. Tests set the records they need and
// override the handlers they watch. Threads: the records are set before the manager sees the
// device; an override guards what it keeps.
#pragma once

#include <cstdint>

#include "manager/devices/CaptureDeviceHandler.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeofenceList.h"

namespace tvx::test
{

class CLocalCaptureDevice : public ICaptureDeviceHandler
{
public:
    const CCaptureDeviceConfiguration& GetConfiguration() override { return m_Configuration; }
    const CCaptureDeviceStatus& GetStatus() override { return m_Status; }
    const CCaptureDeviceRules& GetRules() override { return m_Rules; }
    const CCaptureDeviceStatusExtension& GetStatusExtension() override { return m_Extension; }
    const SGeofenceList& GetFences() override { return m_Fences; }
    bool HandleCommand(INetworkCommandContext*, const SCaptureDeviceCommand&) override { return true; }
    void HandleLocalRecordingStatusChange(int32_t) override {}
    void Reserved8() override {}
    bool SetStreaming(EMediaType, int32_t, EMediaStreamDestination, bool) override { return true; }
    void HandlePacketSendFailure() override {}
    void HandleStorageSetting(int32_t) override {}

    CCaptureDeviceConfiguration m_Configuration;
    CCaptureDeviceStatus m_Status;
    CCaptureDeviceRules m_Rules;
    CCaptureDeviceStatusExtension m_Extension;
    SGeofenceList m_Fences;
};

} // namespace tvx::test
