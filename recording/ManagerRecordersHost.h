// CManagerRecordersHost: the recorders collection's host over the protocol manager; each call is
// the manager's operation of the same name.
//
// Contract: holds one reference to the manager from construction to destruction; the collection
// drops the host when it releases its resources, which ends that reference. Counted (final class
// AutoDeleteThreadObjectImpl).
//
// Threads: any thread, as the manager's operations.
#pragma once

#include "foundation/StickyPtr.h"
#include "recording/RecordersCollectionHost.h"

namespace tvx
{

class CMessagingProtocolManagement;

class CManagerRecordersHost : public IRecordersCollectionHost
{
public:
    explicit CManagerRecordersHost(CMessagingProtocolManagement* pManager);
    ~CManagerRecordersHost() override;
    CManagerRecordersHost(const CManagerRecordersHost&) = delete;
    CManagerRecordersHost& operator=(const CManagerRecordersHost&) = delete;

    // IRecordingStreamSource
    int32_t GetStreamHeader(const SMediaStreamKey& Key, int32_t iDestination, CMemBlockPtr& Block,
                            bool* pbHeaderPresent) override;
    bool IsLocalDeviceStream(const SMediaStreamKey& Key) override;
    // IMediaRecorderSource
    bool GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& Configuration) override;
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status) override;
    bool GetLastDeviceRules(int32_t iDeviceID, CCaptureDeviceRules& Rules) override;
    bool IsLocalDevice(int32_t iDeviceID) override;
    // IRecordersCollectionHost
    bool GetLastDeviceStatusExtension(int32_t iDeviceID, CCaptureDeviceStatusExtension& Extension) override;
    bool GetLastDeviceFences(int32_t iDeviceID, SGeofenceList& Fences) override;
    bool GetDeviceLocation(int32_t iDeviceID, SLocationInfo& Location) override;
    bool IsKnownDevice(int32_t iDeviceID) override;
    IScheduler* GetScheduler() override;
    IScheduler* GetPreferredScheduler() override;
    void SendRecordingStatusMessage() override;
    void HandleLocalRecordingStatusChange(int32_t iValue) override;
    int32_t GetStorageStatus() override;
    void SetStorageStatus(int32_t iState) override;

private:
    CMessagingProtocolManagement* m_pManager;
};

} // namespace tvx
