// CCaptureDeviceConfiguration: what a capture device is and can do ("tvx:CaptureDeviceConfig", record
// type 3): its identity, its channels, camera (PTZ) engines and ports, the image sizes, codecs, rates
// and controls it offers, its web interfaces and diagnostic channels, and a group of device settings
// (SMS command code, configuration password, product name, GPS, cellular and port wiring).
//
// Contract: a value record. The record travels in three groups, identity, capabilities and settings,
// all on the one root element; groups that name the same container share its element. ToXML writes
// all three; ToXMLIdentityAndCapabilities, the form for monitors, leaves the settings out. Reading
// replaces every list (a missing container gives an empty list) and leaves a scalar whose item is
// missing, or whose name is unknown, as it was. Accessors answer positions outside their lists with
// false, 0 or -1.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/DeviceEnumerations.h"
#include "records/XMLAble.h"

namespace tvx
{

struct SImageSizeDescriptor
{
    std::wstring m_wsName;
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
    int32_t m_iMaxVideoFrameRate = 0;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SImageSizeDescriptor& Other) const = default;
};

struct SPtzEngineConfig
{
    int32_t m_iDeviceID = -1;
    int32_t m_iVideoChannel = -1;
    int32_t m_iProtocol = -1;
    int32_t m_iMaxNumberOfPtzStoredLocations = -1;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SPtzEngineConfig& Other) const = default;
};

struct SInputPortConfig
{
    int32_t m_iDefaultValue = -1;
    // The channels that the port is wired to.
    std::vector<int32_t> m_VideoChannels;
    std::vector<int32_t> m_AudioChannels;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SInputPortConfig& Other) const = default;
};

struct SOutputPortConfig
{
    int32_t m_iDefaultValue = 0;
    int32_t m_iPulseTimeMS = 0;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SOutputPortConfig& Other) const = default;
};

struct SDeviceControlDescriptor
{
    std::wstring m_wsName;
    EParameterType m_eprtType = eprtUndefined;
    std::wstring m_wsDefaultValue;
    // Exchanged only for a control of type "Options".
    std::vector<std::wstring> m_Options;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SDeviceControlDescriptor& Other) const = default;
};

struct SWebInterfaceEntry
{
    std::wstring m_wsText;
    EDeviceAccessLevel m_edalDeviceAccessLevel = edalActive;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SWebInterfaceEntry& Other) const = default;
};

struct SDiagnosticChannelDescriptor
{
    std::wstring m_wsName;
    ESensorType m_esntType = esntUndefined;
    ESensorEncoding m_esneEncoding = esneUndefined;
    int32_t m_iNumValuesPerSample = 0;
    int32_t m_iSampleRate = 0;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SDiagnosticChannelDescriptor& Other) const = default;
};

class CCaptureDeviceConfiguration final : public CXMLAbleRecord
{
public:
    std::wstring m_wsDeviceModel;
    std::wstring m_wsSoftwareVersion;
    std::wstring m_wsPassword;
    std::wstring m_wsHardwareID;
    std::wstring m_wsSMSCommandAuthCode;
    std::wstring m_wsConfigPassword;
    std::wstring m_wsProductName;
    int32_t m_iDeviceID = 0;
    int32_t m_iNumVideoChannels = 0;
    int32_t m_iNumAudioChannels = 0;
    int32_t m_iNumAudioOutChannels = 0;
    int32_t m_iAudioSubChannels = 2;
    int32_t m_iAudioOutSubChannels = 2;
    int32_t m_iNumSerialPorts = 0;
    SImageSizeDescriptor m_DefaultImageSize;
    std::vector<SImageSizeDescriptor> m_ImageSizes;
    std::vector<int32_t> m_VideoCodecs;
    std::vector<int32_t> m_AudioCodecs;
    int32_t m_iDefaultVideoCodec = 0;
    int32_t m_iDefaultAudioCodec = 0;
    int32_t m_iMaxVideoBitrate = 0;
    int32_t m_iMinAudioBitrate = 0;
    int32_t m_iMaxAudioBitrate = 0;
    int32_t m_iDefaultVideoBitrate = 0;
    int32_t m_iDefaultAudioBitrate = 0;
    int32_t m_iMaxVideoFrameRate = 0;
    int32_t m_iDefaultVideoFrameRate = 0;
    int32_t m_iDefaultAudioSampleRate = 0;
    int32_t m_iDefaultNumberOfAudioChannels = 0;
    int32_t m_iDefaultAudioChannelSampleSize = 0;
    int32_t m_iInputPortsBaseAddress = 0;
    int32_t m_iOutputPortsBaseAddress = 0;
    int32_t m_iNumEncodersPerChannel = 1;
    int32_t m_iResetIndex = -1;
    int32_t m_iPowerIndex = -1;
    int32_t m_iCustomizationCode = 0;
    int32_t m_iSerialPortsDefaultBaudRate = 0;
    bool m_bDefaultInterlacedFrames = false;
    bool m_bHasVideoFrameText = false;
    bool m_bHasVisualMotionDetection = false;
    bool m_bHasFrameSyncDetection = false;
    bool m_bGpsEnable = false;
    bool m_bGpsReset = false;
    bool m_bCanDisableConsole = false;
    bool m_bMotionEstimationEnable = false;
    bool m_bStandaloneEnable = false;
    bool m_bRemotelyConfigurable = false;
    EVideoRotationSupport m_evrsVideoRotation = evrsNo;
    EGpsCellularMode m_egcmCellularMode = egcmNone;
    std::vector<int32_t> m_AudioSampleRates;
    std::vector<SOutputPortConfig> m_OutputPorts;
    std::vector<SInputPortConfig> m_InputPorts;
    int32_t m_iInputPortsProbeTime = 0;
    std::vector<std::wstring> m_PtzProtocols;
    int32_t m_iPtzPortNumber = 0;
    int32_t m_iPtzSerialBaudRate = 0;
    int32_t m_iMaxNumberOfPtzStoredLocations = 0;
    int32_t m_iPtzProtocolIndex = 0;
    std::vector<SPtzEngineConfig> m_PtzEngines;
    std::vector<std::wstring> m_DiagnosticTypes;
    std::vector<SDeviceControlDescriptor> m_AudioControls;
    std::vector<SDeviceControlDescriptor> m_AudioOutControls;
    std::vector<SDeviceControlDescriptor> m_VideoControls;
    std::vector<SDeviceControlDescriptor> m_VideoEncoderControls;
    std::vector<SDeviceControlDescriptor> m_DeviceControls;
    std::vector<SWebInterfaceEntry> m_WebInterfaces;
    std::vector<SDiagnosticChannelDescriptor> m_DiagnosticChannels;
    // Unix time in seconds.
    int32_t m_iTimestamp = 0;

    bool ToXML(const XmlElement& Parent) override;
    // The form for monitors: identity and capabilities, no device settings and an empty password.
    bool ToXMLIdentityAndCapabilities(const XmlElement& Parent);
    bool FromXML(const XmlElement& Element) override;
    int32_t GetRecordType() const override { return ertCaptureDeviceConfiguration; }
    bool operator==(const CCaptureDeviceConfiguration& Other) const = default;

    void SyncIdentity(const XmlElement& Element, bool bWrite);
    void SyncCapabilities(const XmlElement& Element, bool bWrite);
    void SyncSettings(const XmlElement& Element, bool bWrite);

    bool GetInputPortDefaultValue(int32_t iPosition, int32_t& iDefaultValue) const;
    bool GetInputPortVideoChannels(int32_t iPosition, std::vector<int32_t>& Channels) const;
    bool GetInputPortAudioChannels(int32_t iPosition, std::vector<int32_t>& Channels) const;
    // The engine's own limit, or the record-wide one when the engine's is negative; 0 out of range.
    int32_t GetPtzEngineMaxStoredLocations(int32_t iPosition) const;
    // The first engine of that video channel; -1 when none.
    int32_t FindPtzEngineForVideoChannel(int32_t iVideoChannel) const;
    // Empties Password and SMSCommandAuthCode; true when either held something.
    bool ClearPasswords();

private:
    // The input port at a position; null outside the list.
    const SInputPortConfig* GetInputPort(int32_t iPosition) const;
};

bool ParseAccessLevelName(const wchar_t* wszName, EDeviceAccessLevel& edalLevel);

} // namespace tvx
