/*
 * Lets the recorders reach the device, stream, storage and scheduler operations of the protocol
 * manager through an interface, so that they need not know the manager's class. Arguments and
 * results pass through unchanged: no call here caches, checks, locks or converts anything, so
 * failure values and output parameters are exactly what the manager leaves. The manager pointer is
 * set once at construction and is the only state.
 */
#include "recording/ManagerRecordersHost.h"

#include "manager/MessagingProtocolManagement.h"

namespace tvx
{

CManagerRecordersHost::CManagerRecordersHost(CMessagingProtocolManagement* pManager)
    : m_pManager(pManager)
{
    // The pointer is used without a null test here and in the calls below, so a host needs a real
    // manager from the start.
    m_pManager->AddRef();
}

CManagerRecordersHost::~CManagerRecordersHost()
{
    // Pairs with the AddRef of the constructor; copying is deleted in the class, so no second host
    // can release the same reference.
    m_pManager->Release();
}

int32_t CManagerRecordersHost::GetStreamHeader(const SMediaStreamKey& Key, int32_t iDestination,
                                               CMemBlockPtr& Block, bool* pbHeaderPresent)
{
    return m_pManager->GetStreamHeader(Key, iDestination, Block, pbHeaderPresent);
}

bool CManagerRecordersHost::IsLocalDeviceStream(const SMediaStreamKey& Key)
{
    return m_pManager->IsLocalDeviceStream(Key);
}

bool CManagerRecordersHost::GetLastDeviceConfiguration(int32_t iDeviceID,
                                                       CCaptureDeviceConfiguration& Configuration)
{
    return m_pManager->GetLastDeviceConfiguration(iDeviceID, Configuration);
}

bool CManagerRecordersHost::GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status)
{
    return m_pManager->GetLastDeviceStatus(iDeviceID, Status);
}

bool CManagerRecordersHost::GetLastDeviceRules(int32_t iDeviceID, CCaptureDeviceRules& Rules)
{
    return m_pManager->GetLastDeviceRules(iDeviceID, Rules);
}

bool CManagerRecordersHost::IsLocalDevice(int32_t iDeviceID)
{
    return m_pManager->IsLocalDevice(iDeviceID);
}

bool CManagerRecordersHost::GetLastDeviceStatusExtension(int32_t iDeviceID,
                                                         CCaptureDeviceStatusExtension& Extension)
{
    return m_pManager->GetLastDeviceStatusExtension(iDeviceID, Extension);
}

bool CManagerRecordersHost::GetLastDeviceFences(int32_t iDeviceID, SGeofenceList& Fences)
{
    return m_pManager->GetLastDeviceFences(iDeviceID, Fences);
}

bool CManagerRecordersHost::GetDeviceLocation(int32_t iDeviceID, SLocationInfo& Location)
{
    return m_pManager->GetDeviceLocation(iDeviceID, Location);
}

bool CManagerRecordersHost::IsKnownDevice(int32_t iDeviceID)
{
    return m_pManager->IsKnownDevice(iDeviceID);
}

// The scheduler pointer is handed on as it comes: no reference is added here on the caller's
// behalf.
IScheduler* CManagerRecordersHost::GetScheduler()
{
    return m_pManager->GetScheduler();
}

IScheduler* CManagerRecordersHost::GetPreferredScheduler()
{
    return m_pManager->GetPreferredScheduler();
}

void CManagerRecordersHost::SendRecordingStatusMessage()
{
    m_pManager->SendRecordingStatusMessage();
}

void CManagerRecordersHost::HandleLocalRecordingStatusChange(int32_t iValue)
{
    m_pManager->HandleLocalRecordingStatusChange(iValue);
}

int32_t CManagerRecordersHost::GetStorageStatus()
{
    return m_pManager->GetStorageStatus();
}

void CManagerRecordersHost::SetStorageStatus(int32_t iState)
{
    m_pManager->SetStorageStatus(iState);
}

} // namespace tvx
