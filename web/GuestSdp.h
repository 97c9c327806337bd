// CGuestSdp: the SDP text (RFC 4566) that describes a guest viewer's tracks in the answer to an
// RTSP DESCRIBE: the session lines, then an audio section (AAC, RFC 3640 AAC-hbr) and a video
// section (H.264 or HEVC), each with its fixed track number (1 audio, 2 video).
//
// Contract: video is clocked at 90,000 Hz in every case (RFC 6184, RFC 7798); the audio clock is
// the sample rate. The AudioSpecificConfig must hold at least two bytes and the sample rate and
// channel count must be positive, else the audio section fails; the video section takes the fmtp
// parameters its caller read from the decoder configuration record and fails when they are empty.
// The encoding names are those of the RTP payload formats ("H264", "H265", "mpeg4-generic").
// Texts that go into the SDP (addresses, the control URL) are refused when they hold a control
// character, so a request cannot add lines of its own.
//
// Threads: no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

struct SGuestSdpVideo
{
    int32_t m_iPort = 0;
    int32_t m_iPayloadType = 0;
    int32_t m_iCodec = 0;
    int32_t m_iBitrate = 0;
    int32_t m_iFrameRate = 0;
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
    std::string m_Format;
};

struct SGuestSdpAudio
{
    int32_t m_iPort = 0;
    int32_t m_iPayloadType = 0;
    int32_t m_iBitrate = 0;
    int32_t m_iSampleRate = 0;
    int32_t m_iChannels = 0;
    const uint8_t* m_pConfig = nullptr;
    int32_t m_iConfigSize = 0;
};

class CGuestSdp
{
public:
    static constexpr int32_t AUDIO_TRACK = 1;
    static constexpr int32_t VIDEO_TRACK = 2;
    static constexpr int32_t VIDEO_CLOCK_RATE = 90000;

    static bool IsSafeText(const std::string& Text);
    // The RTP encoding name of a video codec of the codec table; null when it has none here.
    static const char* GetVideoEncodingName(int32_t iCodec);
    static bool BuildSession(int32_t iGuestID, const std::string& LocalAddress, const std::string& ControlUrl,
                             std::string& Sdp);
    static bool AppendAudioSection(const SGuestSdpAudio& Audio, const std::string& RemoteAddress,
                                   std::string& Sdp);
    static bool AppendVideoSection(const SGuestSdpVideo& Video, const std::string& RemoteAddress,
                                   std::string& Sdp);
};

} // namespace tvx
