// A stand-in of the manager's lookups of device records (IHasLastDeviceStatus) that knows no
// device: every lookup answers false. Test doubles derive from it and answer only the lookups their
// tests exercise. Threads: as the deriving double says.
#pragma once

#include <cstdint>
#include <string>

#include "manager/devices/HasLastDeviceStatus.h"

namespace tvx::test
{

class CNoDeviceRecords : public IHasLastDeviceStatus
{
public:
    bool GetLastDeviceConfiguration(int32_t, CCaptureDeviceConfiguration&) override { return false; }
    bool GetLastDeviceFences(int32_t, SGeofenceList&) override { return false; }
    bool GetDeviceName(int32_t, std::wstring&) override { return false; }
    bool GetLastDeviceMemoryBlock(int32_t, CMemBlockPtr&, std::wstring&, std::string&) override
    {
        return false;
    }
    bool GetLastDeviceStatus(int32_t, CCaptureDeviceStatus&) override { return false; }
    bool GetDeviceFenceName(int32_t, int32_t, std::wstring&) override { return false; }
};

} // namespace tvx::test
