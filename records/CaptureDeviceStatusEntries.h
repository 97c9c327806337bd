// The entries of a capture-device status: channel entries (video, audio and audio-out, serial) with
// their shared part, the two video parameter sets, ports, camera (PTZ) engines with their presets, and
// phone entries. Each exchanges itself with Sync(element, write flag) inside the status record.
//
// Contract: a default-constructed entry holds the initial values that an item missing from the XML
// leaves in place. Control lists ("tvx:Controls", "tvx:EncoderControls") are written only when they
// are not empty and always looked for on reading; each "tvx:Control" carries its text in "tvx:Value".
//
// Threads: values; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/XmlElement.h"
#include "records/DeviceEnumerations.h"

namespace tvx
{

// What video, audio and serial entries share.
struct SChannelStatusCommon
{
    bool m_bEnable = true;
    bool m_bStreaming = false;
    bool m_bVariable = true;
    std::wstring m_wsName;
    std::vector<std::wstring> m_Controls;

    void SyncCommon(const XmlElement& Element, bool bWrite);
    bool operator==(const SChannelStatusCommon& Other) const = default;
};

// One video parameter set: 0 for streaming, 1 for recording.
struct SVideoParameterSet
{
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
    int32_t m_iFrameRate = 0;
    int32_t m_iRequestedFramerate = 0;
    int32_t m_iBitrate = 0;
    int32_t m_iRequestedBitrate = 0;
    int32_t m_iMaxVideoFrameRate = 0;
    int32_t m_iCompressionAlgorithm = 0;
    std::vector<std::wstring> m_EncoderControls;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SVideoParameterSet& Other) const = default;
};

struct SVideoChannelStatus : public SChannelStatusCommon
{
    SVideoParameterSet m_Parameters[2];
    int32_t m_iAudioChannel = -1;
    bool m_bDeinterlace = false;
    bool m_bDisplayFrameText = false;
    bool m_bWriteLocation = false;
    bool m_bDetectMotion = false;
    bool m_bMotionDetected = false;
    bool m_bSyncFrames = false;
    bool m_bUseSingleEncoder = true;
    ESignalState m_esgsSignalState = esgsUnknown;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SVideoChannelStatus& Other) const = default;
};

// Audio and audio-out channels alike.
struct SAudioChannelStatus : public SChannelStatusCommon
{
    int32_t m_iSampleRate = 0;
    int32_t m_iRequestedSampleRate = 0;
    int32_t m_iEncodedSampleRate = 0;
    int32_t m_iNumberOfChannels = 1;
    int32_t m_iBitrate = 0;
    int32_t m_iRequestedBitrate = 0;
    int32_t m_iChannelSampleSize = 0;
    bool m_bFilterNoise = false;
    bool m_bEnableParallelInOut = false;
    int32_t m_iCompressionAlgorithm = 0;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SAudioChannelStatus& Other) const = default;
};

struct SSerialPortStatus : public SChannelStatusCommon
{
    int32_t m_iBaudRate = 0;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SSerialPortStatus& Other) const = default;
};

// An input or output port.
struct SPortStatus
{
    int32_t m_iValue = 0;
    std::wstring m_wsName;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SPortStatus& Other) const = default;
};

struct SPtzPreset
{
    int32_t m_iNumber = 0;
    std::wstring m_wsName;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SPtzPreset& Other) const = default;
};

struct SPtzEngineStatus
{
    std::wstring m_wsName;
    // Names of the stored camera locations.
    std::vector<std::wstring> m_Locations;
    std::vector<SPtzPreset> m_Presets;
    int32_t m_iDefaultLocationIndex = -1;
    int32_t m_iDefaultLocationTime = 0;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SPtzEngineStatus& Other) const = default;
};

struct SPhoneEntry
{
    std::wstring m_wsName;
    std::wstring m_wsPhoneNumber;
    bool m_bSendImage = false;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SPhoneEntry& Other) const = default;
};

// Control texts under the container wszContainer: written only when there are any (a stale
// container from an earlier write goes), always read.
void SyncControlTexts(const XmlElement& Element, const wchar_t* wszContainer, bool bWrite,
                      std::vector<std::wstring>& Controls);

} // namespace tvx
