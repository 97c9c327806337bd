// IHasLastDeviceStatus: the manager's lookups of a device's last-known records, answered as
// copies: first among the local capture-device handlers, then among the device channels.
//
// Contract: false (the output untouched, unless said) when neither knows the device.
// GetLastDeviceMemoryBlock always answers false after freeing the block and emptying both texts.
// GetLastDeviceStatus answers true only when a status of the device has been received.
//
// Threads: any thread; a copy never overlaps an update of the same record.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CMemBlockPtr;
struct SGeofenceList;

class IHasLastDeviceStatus
{
public:
    virtual bool GetLastDeviceConfiguration(int32_t iDeviceID,
                                            CCaptureDeviceConfiguration& Configuration) = 0;
    virtual bool GetLastDeviceFences(int32_t iDeviceID, SGeofenceList& Fences) = 0;
    virtual bool GetDeviceName(int32_t iDeviceID, std::wstring& Name) = 0;
    virtual bool GetLastDeviceMemoryBlock(int32_t iDeviceID, CMemBlockPtr& Block, std::wstring& Text,
                                          std::string& Text2) = 0;
    virtual bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status) = 0;
    virtual bool GetDeviceFenceName(int32_t iDeviceID, int32_t iIndex, std::wstring& Name) = 0;

protected:
    virtual ~IHasLastDeviceStatus() = default;
};

} // namespace tvx
