// CCaptureDeviceStatus: the current state of one capture device ("tvx:CaptureDeviceStatus", record
// type 4): name, ports, video, audio, audio-out and serial channels, recorder state and running
// recordings, camera engines, streaming packet size, GPS, phone messages, network connection and a
// few device flags, with the accessors through which the engine reads channels, ports and rates.
//
// Contract: a value record (copies copy every list). Sync writes every container even for an empty
// list and rebuilds every list on reading; entries read from the XML start from their initial values.
// DefaultAudioChannel is kept in memory only. Accessors take a channel, port or engine index and,
// where named, a parameter set (0 streaming, 1 recording); an index outside its list gives the
// documented out-of-range result and leaves the outputs untouched unless said otherwise.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/CaptureDeviceStatusEntries.h"
#include "records/ChannelDescriptors.h"
#include "records/RecordingsList.h"
#include "records/XMLAble.h"

namespace tvx
{

struct SCaptureDeviceEvent;
struct SMonitorMessage;
struct SChannelRatesPacket;
struct SDevicesSummaryMessage;
class CCaptureDeviceConfiguration;
class CCaptureDeviceStatusExtension;

class CCaptureDeviceStatus final : public CXMLAbleRecord
{
public:
    int32_t m_iDeviceID = 0;
    std::wstring m_wsName;
    std::vector<std::wstring> m_Controls;
    std::vector<SVideoChannelStatus> m_VideoChannels;
    std::vector<SAudioChannelStatus> m_AudioChannels;
    std::vector<SAudioChannelStatus> m_AudioOutChannels;
    std::vector<SSerialPortStatus> m_SerialPorts;
    SRecordingsList m_Recordings;
    std::vector<SPortStatus> m_InputPorts;
    std::vector<SPortStatus> m_OutputPorts;
    std::vector<SPtzEngineStatus> m_PtzEngines;
    std::vector<SPhoneEntry> m_PhoneEntries;
    std::wstring m_wsPhoneText;
    std::wstring m_wsConnectionTechnology;
    std::wstring m_wsProviderName;
    std::wstring m_wsIMEI;
    int32_t m_iMaxPacketSize = 1000;
    int32_t m_iDefaultChannel = 0;
    int32_t m_iDefaultAudioChannel = 0;
    int32_t m_iRestartPeriod = 0;
    bool m_bGpsActive = false;
    bool m_bHasRecordableStorage = false;
    bool m_bPhoneTextActive = false;
    bool m_bPhoneTextEnable = false;
    bool m_bCanSleep = false;
    bool m_bPortWakeup = false;
    bool m_bVPN = false;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool ToXML(const XmlElement& Parent) override;
    bool FromXML(const XmlElement& Element) override;
    int32_t GetRecordType() const override { return ertCaptureDeviceStatus; }
    bool operator==(const CCaptureDeviceStatus& Other) const = default;

    bool IsVideoChannelEnabled(int32_t iIndex) const;
    bool IsAudioChannelEnabled(int32_t iIndex) const;
    bool IsAudioOutChannelEnabled(int32_t iIndex) const;
    bool IsSerialPortEnabled(int32_t iIndex) const;
    bool IsVideoChannelStreaming(int32_t iIndex) const;
    bool IsMotionDetectionOn(int32_t iIndex) const;
    bool IsMotionDetected(int32_t iIndex) const;
    bool GetVideoChannelUseSingleEncoder(int32_t iIndex) const;
    int32_t GetVideoChannelAttachedAudio(int32_t iIndex) const;
    int32_t GetVideoChannelBitrate(int32_t iIndex, int32_t iSet) const;
    int32_t GetVideoChannelFrameRate(int32_t iIndex, int32_t iSet) const;
    int32_t GetVideoChannelRequestedFrameRate(int32_t iIndex, int32_t iSet) const;
    int32_t GetVideoChannelCompression(int32_t iIndex, int32_t iSet) const;
    bool GetVideoChannelImageSize(int32_t iIndex, int32_t iSet, int32_t& iWidth, int32_t& iHeight) const;
    bool GetVideoChannelName(int32_t iIndex, std::wstring& wsName) const;
    bool GetAudioChannelName(int32_t iIndex, std::wstring& wsName) const;
    bool GetAudioOutChannelName(int32_t iIndex, std::wstring& wsName) const;
    // The codec's name, or an empty text for a code without a row.
    bool GetVideoChannelCompressionName(int32_t iIndex, int32_t iSet, std::wstring& wsName) const;
    bool GetAudioChannelCompressionName(int32_t iIndex, std::wstring& wsName) const;
    int32_t GetAudioChannelBitrate(int32_t iIndex) const;
    int32_t GetAudioOutChannelBitrate(int32_t iIndex) const;
    int32_t GetAudioChannelCompression(int32_t iIndex) const;
    int32_t GetAudioChannelSampleRate(int32_t iIndex) const;
    int32_t GetAudioOutChannelSampleRate(int32_t iIndex) const;
    int32_t GetAudioChannelNumberOfChannels(int32_t iIndex) const;
    int32_t GetAudioOutChannelNumberOfChannels(int32_t iIndex) const;
    bool IsAudioOutParallelInOut(int32_t iIndex) const;
    int32_t GetSerialPortBaudRate(int32_t iIndex) const;
    bool GetInputPort(int32_t iIndex, int32_t& iValue, std::wstring& wsName) const;
    bool GetOutputPort(int32_t iIndex, int32_t& iValue, std::wstring& wsName) const;
    int32_t GetPtzEngineLocationCount(int32_t iEngine) const;
    // False with the text emptied when the engine or the location does not exist.
    bool GetPtzEngineLocationName(int32_t iEngine, int32_t iLocation, std::wstring& wsName) const;
    bool GetAudioChannelDescriptor(int32_t iIndex, SAudioChannelDescriptor& Descriptor) const;
    // The set's values, or set 0's whenever the channel uses a single encoder; Rotation is left alone.
    bool GetVideoChannelDescriptor(int32_t iIndex, int32_t iSet, SVideoChannelDescriptor& Descriptor) const;
    bool IsMediaChannelEnabled(int32_t iMediaType, int32_t iIndex) const;

    // Single changes between full reports (records/CaptureDeviceStatusUpdates.cpp): an index outside
    // its list changes nothing; the last two report whether a field changed.
    void UpdateFromEvent(const SCaptureDeviceEvent& Event);
    bool UpdateFromMonitorMessage(const SMonitorMessage& Message);
    bool UpdateFromPacket(const SChannelRatesPacket& Packet);
    // Appends this device's entry (enabled channels, ports, battery) to a devices summary.
    void AppendToDevicesSummary(const CCaptureDeviceConfiguration& Configuration,
                                const CCaptureDeviceStatusExtension& Extension,
                                SDevicesSummaryMessage& Summary) const;

private:
    const SVideoParameterSet* GetVideoParameters(int32_t iIndex, int32_t iSet) const;
};

} // namespace tvx
