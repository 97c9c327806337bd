/*
 * Turns the audio layer's device records into the control's own entries, one helper serving both
 * directions.
 */
#include "control/SoundDeviceInfo.h"

#include "desktop/audio/AudioDevices.h"

namespace tvx
{

namespace
{

int FillList(const std::vector<SAudioDeviceCaps>& Caps, std::vector<SSoundDeviceInfo>& Devices)
{
    // The caller's old entries are dropped first, so a repeated call doesn't append, and no
    // devices gives an empty list and 0.
    Devices.clear();
    for (const SAudioDeviceCaps& Device : Caps)
        Devices.push_back(
            SSoundDeviceInfo{Device.uiDevice, Device.sName, Device.uiFormats, Device.iChannels});
    return static_cast<int>(Devices.size());
}

} // namespace

int ListSoundInputDevices(std::vector<SSoundDeviceInfo>& Devices)
{
    return FillList(CAudioDevices::ListInputDevices(), Devices);
}

int ListSoundOutputDevices(std::vector<SSoundDeviceInfo>& Devices)
{
    return FillList(CAudioDevices::ListOutputDevices(), Devices);
}

} // namespace tvx
