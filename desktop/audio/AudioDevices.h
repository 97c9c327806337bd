// The sound devices of the machine, numbered from 0: ALSA's "default" device when it opens (on a
// desktop the sound server's, named "Default"), ALSA's sound cards (when there are any), then the
// file device, then the null device. Lists give each device's number, name, standard
// formats and channels; Open makes a stream on a device with a PCM format.
//
// The file device's paths are set by the host (SetFilePaths) or taken from the environment
// (TVX_AUDIO_OUTPUT_FILE, TVX_AUDIO_INPUT_FILE); without a path the file device cannot open.
//
// Threads: any; the lists are read afresh on each call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/audio/AudioStream.h"

namespace tvx
{

class CAudioDevices
{
public:
    static constexpr const wchar_t* FILE_DEVICE_NAME = L"File";
    static constexpr const wchar_t* NULL_DEVICE_NAME = L"Null";
    static constexpr const wchar_t* DEFAULT_DEVICE_NAME = L"Default";
    static constexpr const char* ALSA_DEFAULT_PCM = "default";

    static std::vector<SAudioDeviceCaps> ListOutputDevices();
    static std::vector<SAudioDeviceCaps> ListInputDevices();
    // The number of the device with that name, or -1.
    static int FindDevice(const std::vector<SAudioDeviceCaps>& Devices, const wchar_t* szName);
    static void SetFilePaths(const std::string& sOutputPath, const std::string& sInputPath);
    // A stream opened on device uiDevice, or none (unknown device, bad format, device error).
    // pClock paces the file and null devices; none means the monotonic clock.
    static std::unique_ptr<CAudioStream> Open(bool bOutput, uint32_t uiDevice, const SAudioFormat& Format,
                                              IAudioNoticeHandler* pHandler, IAudioClock* pClock = nullptr);
};

} // namespace tvx
