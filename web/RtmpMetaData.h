// CRtmpMetaData: the "onMetaData" data message with which an RTMP player learns a guest's tracks:
// the title, the creation time, the audio and video properties of the device's channel status,
// the track descriptions with the codec configurations, and the session description.
//
// Contract: Build answers false when the status lacks a channel the guest watches. The decoder
// configuration record is read only within its size: a record too short for its profile bytes or
// its first SPS and PPS leaves "profile-level-id" and "sprop-parameter-sets" out.
//
// Threads: no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class AMF0ValueList;
class CCaptureDeviceStatus;

struct SRtmpMetaDataSource
{
    int32_t m_iVideoIndex = -1;
    int32_t m_iAudioIndex = -1;
    int32_t m_iAudioSampleRate = 0;
    int32_t m_iGuestID = 0;
    // The AVCDecoderConfigurationRecord and the AudioSpecificConfig of the tracks.
    std::string m_VideoHeader;
    std::string m_AudioHeader;
    std::string m_LocalAddress;
};

class CRtmpMetaData
{
public:
    static bool Build(const CCaptureDeviceStatus& Status, const SRtmpMetaDataSource& Source,
                      AMF0ValueList& Values);
    // "profile-level-id" (bytes 1 to 3 in upper-case hexadecimal) and "sprop-parameter-sets" (the
    // first SPS and PPS in Base64, comma between) of a record; false when the record is too short.
    static bool ReadParameterSets(const std::string& Record, std::string& ProfileLevelId,
                                  std::string& ParameterSets);
};

} // namespace tvx
