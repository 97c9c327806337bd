/*
 * Builds the "onMetaData" message for a stream out of the device's status and the codec headers of
 * its source. Build collects flat properties, then one track object for each channel in use, then
 * session information, and wraps them all in an ECMA array behind the message name.
 * ReadParameterSets unpacks the H.264 configuration record for the video track. The helpers in the
 * unnamed namespace turn plain values into AMF0 ones, and objects are moved into their parents, so
 * each must be complete before it is added.
 */
#include "web/RtmpMetaData.h"

#include <cstdio>

#include "foundation/Base64.h"
#include "foundation/CodecTable.h"
#include "foundation/DateTime.h"
#include "foundation/Utf8.h"
#include "manager/streams/StreamCodecHeader.h"
#include "protocol/conversations/AMF0Value.h"
#include "records/CaptureDeviceStatus.h"

namespace tvx
{

namespace
{

AMF0Value Text(const std::string& Value)
{
    AMF0Value Result;
    Result.SetStringFromString(Value);
    return Result;
}

AMF0Value Number(int32_t iValue)
{
    AMF0Value Result;
    Result.SetNumberFromInt(iValue);
    return Result;
}

// Takes the object by rvalue because its content is moved into the value; the caller must not add
// properties to it afterwards.
AMF0Value ObjectValue(AMF0Object&& Object)
{
    AMF0Value Result;
    Result.SetObject(std::move(Object));
    return Result;
}

// A strict array of one object with its "sampletype".
AMF0Value SampleDescription(const char* szType)
{
    AMF0Object Sample;
    Sample.AddProperty("sampletype", Text(szType));
    AMF0ValueList List;
    List.Add(ObjectValue(std::move(Sample)));
    AMF0Value Result;
    Result.SetStrictArray(std::move(List));
    return Result;
}

std::string Utf8(const std::wstring& Wide)
{
    std::string Result;
    WideToUtf8(Wide.data(), Wide.size(), Result);
    return Result;
}

// Stops at the end of the bytes, so a short input gives fewer digits instead of reading past it.
// The bytes 64 00 1F become "64001F".
std::string Hex(const std::string& Bytes, size_t uFrom, size_t uCount)
{
    std::string Result;
    char szByte[3];
    for (size_t u = uFrom; u < uFrom + uCount && u < Bytes.size(); ++u)
    {
        // The cast matters where char is signed: a byte such as E1 would otherwise widen to a
        // negative int and print as eight digits, of which the buffer keeps only "FF".
        snprintf(szByte, sizeof(szByte), "%02X", static_cast<uint8_t>(Bytes[u]));
        Result += szByte;
    }
    return Result;
}

// Text beyond 255 characters is cut off, since snprintf always terminates inside the buffer. The
// arguments must match the format's specifiers, and strings are passed as C strings.
template <typename... Arguments>
std::string Format(const char* szFormat, Arguments... Values)
{
    char szText[256];
    snprintf(szText, sizeof(szText), szFormat, Values...);
    return szText;
}

} // namespace

// Reads the first SPS and PPS of an AVC decoder configuration record. With an SPS of 25 bytes, the
// SPS starts at 8, the PPS count is at 33, the PPS length at 34 and 35, and the PPS itself at 36;
// a PPS of 4 bytes then needs a record of at least 40. Both outputs are written only after every
// length check has passed.
bool CRtmpMetaData::ReadParameterSets(const std::string& Record, std::string& ProfileLevelId,
                                      std::string& ParameterSets)
{
    const size_t uSize = Record.size();
    const auto Byte = [&](size_t u) { return static_cast<uint8_t>(Record[u]); };
    if (uSize < 8)
    {
        return false;
    }
    // Lengths are big-endian: 00 19 is 25. The size test above is what allows bytes 6 and 7 to be
    // read.
    const size_t uSps = static_cast<size_t>(Byte(6)) << 8 | Byte(7);
    // The SPS, one count byte and the 16-bit PPS length must lie inside the record.
    if (8 + uSps + 3 > uSize)
    {
        return false;
    }
    const size_t uPpsAt = 8 + uSps + 3;
    const size_t uPps = static_cast<size_t>(Byte(8 + uSps + 1)) << 8 | Byte(8 + uSps + 2);
    if (uPpsAt + uPps > uSize)
    {
        return false;
    }
    // Bytes 1 to 3 are the profile, the compatibility flags and the level, the same three bytes
    // that SDP's profile-level-id carries.
    ProfileLevelId = Hex(Record, 1, 3);
    std::string Sps;
    std::string Pps;
    Base64EncodeToString(Record.data() + 8, uSps, Sps);
    Base64EncodeToString(Record.data() + uPpsAt, uPps, Pps);
    ParameterSets = Sps + "," + Pps;
    return true;
}

// A negative index means the source has no such track, and its descriptor is neither asked for nor
// used. A descriptor that is wanted but cannot be had fails the whole build.
bool CRtmpMetaData::Build(const CCaptureDeviceStatus& Status, const SRtmpMetaDataSource& Source,
                          AMF0ValueList& Values)
{
    const bool bVideo = Source.m_iVideoIndex >= 0;
    const bool bAudio = Source.m_iAudioIndex >= 0;
    SVideoChannelDescriptor Video;
    SAudioChannelDescriptor Audio;
    if ((bVideo && !Status.GetVideoChannelDescriptor(Source.m_iVideoIndex, 0, Video)) ||
        (bAudio && !Status.GetAudioChannelDescriptor(Source.m_iAudioIndex, Audio)))
    {
        return false;
    }
    AMF0Object Properties;
    Properties.AddProperty("title", Text(Utf8(bVideo ? Video.m_wsName : Audio.m_wsName)));
    char szNow[32];
    DateTimeToString(GetLocalDateTime(), szNow, sizeof(szNow));
    Properties.AddProperty("creationdate", Text(std::string(szNow) + "\n"));
    if (bAudio)
    {
        Properties.AddProperty("audiochannels", Number(Audio.m_iNumberOfChannels));
        Properties.AddProperty("audiosamplerate", Number(Audio.m_iSampleRate));
        Properties.AddProperty("audiocodecid",
                               Text(Audio.m_iCompressionAlgorithm == CODEC_AAC ? "mp4a" : ""));
        // Integer division drops the remainder: 64500 is sent as 64.
        Properties.AddProperty("audiodatarate", Number(Audio.m_iBitrate / 1000));
    }
    if (bVideo)
    {
        Properties.AddProperty("videodevice", Text(Utf8(Status.m_wsName)));
        Properties.AddProperty("framerate", Number(Video.m_iFrameRate));
        Properties.AddProperty("width", Number(Video.m_iWidth));
        Properties.AddProperty("height", Number(Video.m_iHeight));
        std::string Codec = "avc1";
        if (Video.m_iCompressionAlgorithm != CODEC_H264)
        {
            // The algorithm number comes from the device's status and indexes CodecTable, so both
            // ends of the range are tested before the lookup.
            const bool bKnown =
                Video.m_iCompressionAlgorithm >= 0 && Video.m_iCompressionAlgorithm < CODEC_TABLE_SIZE;
            Codec = bKnown ? Utf8(CodecTable[Video.m_iCompressionAlgorithm].m_wszName) : "";
        }
        Properties.AddProperty("videocodecid", Text(Codec));
        Properties.AddProperty("videodatarate", Number(Video.m_iBitrate / 1000));
    }
    AMF0ValueList Tracks;
    if (bAudio)
    {
        AMF0Object Track;
        // The timescale is the source's sample rate, whereas the description below uses the rate
        // in the device's status.
        Track.AddProperty("timescale", Number(Source.m_iAudioSampleRate));
        Track.AddProperty("language", Text("eng"));
        Track.AddProperty("sampledescription", SampleDescription("mpeg4-generic"));
        Track.AddProperty("type", Text("audio"));
        // Two bytes hold the basic AudioSpecificConfig; 12 10, for instance, is AAC LC at 44100 Hz
        // in stereo and is sent as "1210". With a shorter header the track goes out without
        // "config".
        if (Source.m_AudioHeader.size() >= 2)
        {
            Track.AddProperty("config", Text(Hex(Source.m_AudioHeader, 0, 2)));
        }
        Track.AddProperty("description", Text(Format("{AACFrame: codec:AAC, channels:%d, frequency:%d, "
                                                     "samplesPerFrame:1024, objectType:LC}",
                                                     Audio.m_iNumberOfChannels, Audio.m_iSampleRate)));
        Tracks.Add(ObjectValue(std::move(Track)));
    }
    if (bVideo)
    {
        AMF0Object Track;
        Track.AddProperty("language", Text("eng"));
        Track.AddProperty("sampledescription", SampleDescription("H264"));
        Track.AddProperty("type", Text("video"));
        std::string ProfileLevelId;
        std::string ParameterSets;
        // A missing or truncated record costs only these two properties; the video track is still
        // announced.
        if (ReadParameterSets(Source.m_VideoHeader, ProfileLevelId, ParameterSets))
        {
            Track.AddProperty("profile-level-id", Text(ProfileLevelId));
            Track.AddProperty("sprop-parameter-sets", Text(ParameterSets));
        }
        // Profile and level in this text are constants; those of the actual stream are in
        // "profile-level-id". Both sizes come from the same width and height.
        Track.AddProperty("description",
                          Text(Format("{H264CodecConfigInfo: codec:H264, profile:High, level:3.1 "
                                      "frameSize:%dx%d, displaySize:%dx%d}",
                                      Video.m_iWidth, Video.m_iHeight, Video.m_iWidth, Video.m_iHeight)));
        Tracks.Add(ObjectValue(std::move(Track)));
    }
    AMF0Value TrackInfo;
    TrackInfo.SetStrictArray(std::move(Tracks));
    Properties.AddProperty("trackinfo", std::move(TrackInfo));
    AMF0Object Attributes;
    Attributes.AddProperty("isma-compliance", Text("2,2.0,2"));
    Attributes.AddProperty("range", Text("npt=now-"));
    AMF0Object Session;
    Session.AddProperty("name", Text("TVX"));
    // The text has the form of an SDP origin field: a dash for no user name, the guest's ID as
    // session ID, a version, then network type, address type and address.
    Session.AddProperty("origin", Text(Format("- %d %d IN IP4 %s", Source.m_iGuestID, 117506048,
                                              Source.m_LocalAddress.c_str())));
    Session.AddProperty("timing", Text("0 0"));
    Session.AddProperty("protocolversion", Text("0"));
    Session.AddProperty("attributes", ObjectValue(std::move(Attributes)));
    Properties.AddProperty("rtpsessioninfo", ObjectValue(std::move(Session)));
    // The caller's list is cleared only now, so a build that failed earlier leaves it as it was.
    Values.Clear();
    Values.Add(Text("onMetaData"));
    // An ECMA array, as FLV files keep their metadata: recorders of the stream write it as it came.
    AMF0Value Metadata;
    Metadata.SetEcmaArray(nullptr, &Properties);
    Values.Add(std::move(Metadata));
    return true;
}

} // namespace tvx
