// CMonitorBehaviorBase: the common base of the monitor behaviours of this process. It gives every
// IMonitorHandler operation a default (nearly all do nothing), keeps the behaviour's handler index,
// its monitor identification and a reference to the manager it is attached to, turns a monitor
// message into the call of the operation for its type, and sends device commands in the
// behaviour's name.
//
// Contract: AddRef and Release are left to the final class (AutoDeleteThreadObjectImpl). While a
// manager is attached the behaviour holds exactly one reference to it. HandleMonitorMessage calls
// at most one operation per message; types without an operation are ignored. A "Device
// Geo-fences" attachment that does not parse gives an empty fence list. HandleErrorMessage passes
// the text to HandleTextMessage with device 0. HandleDevicePacketForMonitor passes packets of type
// 34 to HandleChannelRatesPacket and of type 66 to HandleDevicePacketType66. SendCaptureDeviceCommand
// makes the behaviour's index the whole MonitorsChain, so the answer finds its way back; without a
// manager it sends nothing and answers false.
//
// Threads: the base takes no lock. The manager calls the operations on its polling threads;
// Attach, Detach and SendCaptureDeviceCommand run on the owner's thread, which must not attach or
// detach while another thread sends.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/StickyPtr.h"
#include "manager/devices/CaptureDeviceCommandSender.h"
#include "manager/monitors/MonitorHandler.h"
#include "records/MonitorIdentification.h"

namespace tvx
{

class CMonitorBehaviorBase : public IMonitorHandler
{
public:
    CMonitorBehaviorBase() = default;
    ~CMonitorBehaviorBase() override;
    CMonitorBehaviorBase(const CMonitorBehaviorBase&) = delete;
    CMonitorBehaviorBase& operator=(const CMonitorBehaviorBase&) = delete;

    void AttachProtocolManager(ICaptureDeviceCommandSender* pManager);
    void DetachProtocolManager();
    ICaptureDeviceCommandSender* GetProtocolManager() const { return m_pProtocolManager.Get(); }
    int32_t GetHandlerIndex() const { return m_iHandlerIndex; }
    bool SendCaptureDeviceCommand(SCaptureDeviceCommand& Command, bool bUrgent);

    // IMonitorHandler
    CMonitorIdentification* GetIdentification() override { return &m_Identification; }
    void SetHandlerIndex(int32_t iIndex) override { m_iHandlerIndex = iIndex; }
    void HandleDeviceInformation(const CCaptureDeviceConfiguration&) override {}
    void AcceptDeviceStatus(const CCaptureDeviceStatus&) override {}
    void AcceptDeviceRules(const CCaptureDeviceRules&) override {}
    void AcceptDeviceStatusExtension(const CCaptureDeviceStatusExtension&) override {}
    bool GetMonitorFlag() override { return true; }
    void Reserved9() override {}
    void HandleMonitorMessage(const SMonitorMessage& Message) override;
    void HandleMediaPacket(const SMediaPacketDescriptor&) override {}
    void HandlePlaybackPacket(SBinaryPacketFields*) override {}
    void HandleLocationUpdate(const SLocationInfo&) override {}
    void HandleDeviceEvent(const SCaptureDeviceEvent&) override {}
    void HandleSignalQuality(const SSignalQualityInfo&) override {}
    void HandleGPSSatellitesCount(int32_t, int32_t) override {}
    void HandleBatteryStatus(const SBatteryStatus&) override {}
    void HandleRemoteRecordingStatus(int32_t, const SRecordingsList&) override {}
    void HandleLocalRecordingStatus(const SRecordingsList&) override {}
    void HandleDevicePacketType31(int32_t, int32_t) override {}
    void HandlePlaybackLocation(SBinaryPacketFields*) override {}
    void HandleDevicePacketType36(const SDevicePacketType36Info&) override {}
    void HandleErrorMessage(const std::wstring& wsText) override { HandleTextMessage(0, wsText); }
    void HandleDeviceAccessLevel(int32_t, int32_t) override {}
    void AcceptLocalDevice(IHasCaptureDeviceInformation*) override {}
    void HandleDevicePacketType43(int32_t) override {}
    void HandleDevicePacketType51(const SDevicePacketType51Info&) override {}
    void HandleDevicePacketForMonitor(SBinaryPacketFields* pPacket) override;
    void HandleDownloadInfo(int32_t, const std::wstring&) override {}
    void HandleDeviceDisconnection(int32_t) override {}
    void HandleTextMessage(int32_t, const std::wstring&) override {}
    void HandleMediaFilesList(const SMonitorMessage&) override {}
    void HandleNodeConnection(const SMonitorMessage&) override {}
    void HandleNodeDisconnection(const SMonitorMessage&) override {}
    void HandlePlaybackInitialization(const SMonitorMessage&) override {}
    void HandleDiagnosticInformation(int32_t, int32_t, const uint8_t*, int32_t) override {}
    void HandleWebContent(int32_t, const uint8_t*, int32_t) override {}
    void HandleDeviceInputsChange(int32_t, const std::wstring&, int32_t, int32_t) override {}
    void HandleDeviceInputsState(int32_t, const std::wstring&) override {}
    void HandleCallResponse(int32_t, bool) override {}
    void HandleNewMediaSection(const SMonitorMessage&) override {}
    void HandleMediaSectionNotFound(const SMonitorMessage&) override {}
    void HandleAbstractPlaybackNotFound(const SMonitorMessage&) override {}
    void HandleDeviceGeofence(int32_t, const SGeofenceList&) override {}
    void HandleDeviceStorageConditions(const SMonitorMessage&) override {}
    void HandleDeviceRoutingStatistics(const SMonitorMessage&) override {}
    void HandleClientMessage(const SMonitorMessage&) override {}
    void HandleDevicePacketType66(SBinaryPacketFields*) override {}
    void HandleChannelRatesPacket(SBinaryPacketFields*) override {}
    void HandleSelfImageUpdate(const SMonitorMessage&) override {}
    void HandleControlMessage(const SMonitorMessage&) override {}

private:
    void HandleGeofencesMessage(const SMonitorMessage& Message);

    int32_t m_iHandlerIndex = 0;
    CMonitorIdentification m_Identification;
    CStickyPtr<ICaptureDeviceCommandSender> m_pProtocolManager;
};

} // namespace tvx
