// SSoundDeviceInfo: one entry of the control's sound device lists, and the two functions that fill
// them with every sound input (output) device of the machine, in device number order.
//
// Threads: any; the control builds its lists once, at construction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx
{

struct SSoundDeviceInfo
{
    uint32_t m_uiDeviceNumber = 0;
    std::wstring m_Name;
    uint32_t m_uiFormats = 0;
    int32_t m_iChannels = 0;
};

// Both answer the number of entries.
int ListSoundInputDevices(std::vector<SSoundDeviceInfo>& Devices);
int ListSoundOutputDevices(std::vector<SSoundDeviceInfo>& Devices);

} // namespace tvx
