/*
 * Builds the SDP text of a guest's tracks by appending blocks to one string owned by the caller.
 * BuildSession clears that string before writing the session lines, so it has to run before the
 * audio and video sections are appended. A section is formatted on its own and joined only when
 * that worked, so a refused track leaves the text as it was.
 */
#include "web/GuestSdp.h"

#include <cstdio>

#include "foundation/StateScope.h"

namespace tvx
{

namespace
{

constexpr int32_t CODEC_H264 = 7;
constexpr int32_t CODEC_HEVC = 10;

// Gives the whole text or an empty string: a result of 1000 bytes or more, or an snprintf error,
// yields nothing rather than a line cut in the middle. The values pass as C varargs, so strings
// must come as c_str().
std::string Format(const char* szFormat, auto... Values)
{
    char achBuffer[1000];
    const int iLength = snprintf(achBuffer, sizeof(achBuffer), szFormat, Values...);
    return iLength > 0 && iLength < static_cast<int>(sizeof(achBuffer)) ? std::string(achBuffer, iLength)
                                                                        : std::string();
}

} // namespace

bool CGuestSdp::IsSafeText(const std::string& Text)
{
    for (const char c : Text)
    {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative,
        // compare below 0x20 and be refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        {
            return false;
        }
    }
    return true;
}

const char* CGuestSdp::GetVideoEncodingName(int32_t iCodec)
{
    return iCodec == CODEC_H264 ? "H264" : iCodec == CODEC_HEVC ? "H265" : nullptr;
}

bool CGuestSdp::BuildSession(int32_t iGuestID, const std::string& LocalAddress, const std::string& ControlUrl,
                             std::string& Sdp)
{
    TVX_STATE_SCOPE("GSDP::BS");
    Sdp.clear();
    if (LocalAddress.empty() || !IsSafeText(LocalAddress) || !IsSafeText(ControlUrl))
    {
        return false;
    }
    Sdp = Format("v=0\r\no=- %d %d IN IP4 %s\r\ns=TVX\r\nt=0 0\r\na=range:npt=now-\r\n"
                 "a=isma-compliance:2,2.0,2\r\n",
                 iGuestID, 117506048, LocalAddress.c_str());
    // Joined outside Format, so a long URL is not held to the buffer's limit.
    if (!ControlUrl.empty())
    {
        Sdp += "a=control:" + ControlUrl + "\r\n";
    }
    return !Sdp.empty();
}

bool CGuestSdp::AppendAudioSection(const SGuestSdpAudio& Audio, const std::string& RemoteAddress,
                                   std::string& Sdp)
{
    TVX_STATE_SCOPE("GSDP::AAS");
    if (Audio.m_pConfig == nullptr || Audio.m_iConfigSize < 2 || Audio.m_iSampleRate <= 0 ||
        Audio.m_iChannels <= 0 || !IsSafeText(RemoteAddress))
    {
        return false;
    }
    // b=AS counts kilobits per second, so a bitrate of 64000 is written as 64. The first two
    // configuration bytes become four hexadecimal digits: 0x12 and 0x10 give config=1210.
    const std::string Section =
        Format("m=audio %d RTP/AVP %d\r\nc=IN IP4 %s\r\nb=AS:%d\r\na=rtpmap:%d mpeg4-generic/%d/%d\r\n"
               "a=fmtp:%d profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
               "config=%02X%02X\r\na=mpeg4-esid:101\r\na=control:trackID=%d\r\n",
               Audio.m_iPort, Audio.m_iPayloadType, RemoteAddress.c_str(), Audio.m_iBitrate / 1000,
               Audio.m_iPayloadType, Audio.m_iSampleRate, Audio.m_iChannels, Audio.m_iPayloadType,
               Audio.m_pConfig[0], Audio.m_pConfig[1], AUDIO_TRACK);
    if (Section.empty())
    {
        return false;
    }
    Sdp += Section;
    return true;
}

bool CGuestSdp::AppendVideoSection(const SGuestSdpVideo& Video, const std::string& RemoteAddress,
                                   std::string& Sdp)
{
    TVX_STATE_SCOPE("GSDP::AVS");
    const char* szEncoding = GetVideoEncodingName(Video.m_iCodec);
    if (szEncoding == nullptr || Video.m_Format.empty() || !IsSafeText(Video.m_Format) ||
        !IsSafeText(RemoteAddress))
    {
        return false;
    }
    // The size appears in two orders: cliprect takes height before width, framesize width before
    // height. A 1920 by 1080 picture gives "0,0,1080,1920" and "1920-1080".
    const std::string Section =
        Format("m=video %d RTP/AVP %d\r\nc=IN IP4 %s\r\nb=AS:%d\r\na=framerate:%d\r\na=rtpmap:%d %s/%d\r\n"
               "a=fmtp:%d %s\r\na=mpeg4-esid:201\r\na=cliprect:0,0,%d,%d\r\na=framesize:%d %d-%d\r\n"
               "a=control:trackID=%d\r\n",
               Video.m_iPort, Video.m_iPayloadType, RemoteAddress.c_str(), Video.m_iBitrate / 1000,
               Video.m_iFrameRate, Video.m_iPayloadType, szEncoding, VIDEO_CLOCK_RATE, Video.m_iPayloadType,
               Video.m_Format.c_str(), Video.m_iHeight, Video.m_iWidth, Video.m_iPayloadType, Video.m_iWidth,
               Video.m_iHeight, VIDEO_TRACK);
    if (Section.empty())
    {
        return false;
    }
    Sdp += Section;
    return true;
}

} // namespace tvx
