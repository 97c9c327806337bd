// The pieces a guest viewer's media is packaged with: the stream name, the RTP packets of H.264,
// HEVC and AAC frames (each packet read back as a receiver following RFC 6184, 7798 and 3640
// would: units rebuilt from single packets and fragmentation units must equal the frame's units),
// the SDP sections and the SETUP Transport header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "web/GuestSdp.h"
#include "web/RtpPacketizer.h"
#include "web/RtspMulticast.h"
#include "web/RtspTransport.h"
#include "web/StreamSourceIdentifier.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using Bytes = std::vector<uint8_t>;

// Camera and mic numbers count from 1 in a name and arrive as zero-based indexes, so "camera_1"
// gives 0 and a part that is not named gives -1. The transport is 0 when none is named, 1 for tcp
// and 2 for udp.
TEST(StreamSourceIdentifierTest, NamesParseAsTheTableSays)
{
    struct SCase
    {
        const char* m_szName;
        bool m_bParses;
        int32_t m_iDevice;
        int32_t m_iVideo;
        int32_t m_iAudio;
        bool m_bMulticast;
        int32_t m_iTransport;
    };
    // The near misses fix how loosely a name is matched: letters behind "no_multicast" are
    // tolerated while "tcpx" is refused, and a trailing underscore is accepted. An empty name
    // parses as device 0. The ten digits of 9999999999 exceed an int32_t, whose maximum is
    // 2147483647, and camera_1234567890 is refused although that number would fit.
    const SCase aCases[] = {
        {"device_12_camera_1", true, 12, 0, -1, true, 0},
        {"device_12_mic_2_no_multicast_udp", true, 12, -1, 1, false, 2},
        {"device_12_camera_1_mic_1_tcp", true, 12, 0, 0, true, 1},
        {"device_12_camera_x", true, 12, -1, -1, true, 0},
        {"", true, 0, -1, -1, true, 0},
        {"device_12_cam_1", false, 0, 0, 0, true, 0},
        {"device_12_tcpx", false, 0, 0, 0, true, 0},
        {"device_12_no_multicas", false, 0, 0, 0, true, 0},
        {"device_12_no_multicastxyz", true, 12, -1, -1, false, 0},
        {"device_12345678901", false, 0, 0, 0, true, 0},
        {"device_9999999999", false, 0, 0, 0, true, 0},
        {"device__camera_1", false, 0, 0, 0, true, 0},
        {"device_12_camera_1234567890", false, 0, 0, 0, true, 0},
        {"device_12_camera_1_", true, 12, 0, -1, true, 0},
        {"device_-3_udp", true, -3, -1, -1, true, 2},
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szName);
        SStreamSourceIdentifier Identifier;
        ASSERT_EQ(SStreamSourceIdentifier::Parse(Case.m_szName, strlen(Case.m_szName), Identifier),
                  Case.m_bParses);
        // For a refused name the table's numbers are fillers. What Parse leaves in Identifier is
        // then not checked, so callers should not rely on it.
        if (Case.m_bParses)
        {
            EXPECT_EQ(Identifier.m_iDeviceID, Case.m_iDevice);
            EXPECT_EQ(Identifier.m_iVideoChannelIndex, Case.m_iVideo);
            EXPECT_EQ(Identifier.m_iAudioChannelIndex, Case.m_iAudio);
            EXPECT_EQ(Identifier.m_bMulticastAllowed, Case.m_bMulticast);
            EXPECT_EQ(Identifier.m_iTransport, Case.m_iTransport);
        }
    }
}

struct SPacket
{
    Bytes m_Bytes;
};

// The sink handed to the packetizer, called once per finished packet. pContext must be the
// std::vector<Bytes> given as the last argument of the packetize call. The bytes are copied, so a
// collected packet stays intact whatever happens to the packetizer's buffer afterwards.
bool CollectPacket(void* pContext, uint8_t* pPacket, int32_t iSize)
{
    static_cast<std::vector<Bytes>*>(pContext)->emplace_back(pPacket, pPacket + iSize);
    return true;
}

// A NAL unit of the given header bytes and size, its body free of zero bytes.
Bytes MakeUnit(std::initializer_list<uint8_t> Header, size_t uSize)
{
    Bytes Unit(Header);
    for (size_t u = Unit.size(); u < uSize; ++u)
    {
        // The remainder lies in 0 to 249, so the bytes run from 1 to 250 and can never form a
        // start code inside a unit. The pattern repeats only after 250 bytes, so a fragment lost
        // or put in the wrong place shows up when the units are compared.
        Unit.push_back(static_cast<uint8_t>(1 + (u * 7) % 250));
    }
    return Unit;
}

// The receiving side of RFC 6184 / 7798: single units and fragmentation units back to units.
std::vector<Bytes> Depacketize(int32_t iCodec, const std::vector<Bytes>& Packets, uint16_t uiFirstSequence)
{
    std::vector<Bytes> Units;
    Bytes Current;
    // Sixteen bits on purpose: the count wraps from 65535 to 0 just as the field in the packet
    // does.
    uint16_t uiSequence = uiFirstSequence;
    for (size_t u = 0; u < Packets.size(); ++u)
    {
        const Bytes& Packet = Packets[u];
        EXPECT_GE(Packet.size(), 14u);
        // The upper bound leaves room for the 12-byte RTP header and for a fragmentation header of
        // up to three bytes, the HEVC size, on top of the payload limit.
        EXPECT_LE(Packet.size(), 12u + 3u + CRtpPacketizer::MAX_RTP_PAYLOAD);
        // 0x80 is RTP version 2 without padding, extension or contributing sources. That is why
        // the payload can be taken from the fixed offset 12 below.
        EXPECT_EQ(Packet[0], 0x80);
        EXPECT_EQ((Packet[1] & 0x80) != 0, u + 1 == Packets.size())
            << "marker only on the frame's last packet";
        EXPECT_EQ((Packet[2] << 8) | Packet[3], uiSequence++);
        const uint8_t* p = Packet.data() + 12;
        const size_t uSize = Packet.size() - 12;
        // H.264 keeps the type in the low five bits of its one header byte, so 0x67 gives 7. HEVC
        // keeps it in the six bits below the top one, so 0x26 gives 19.
        const int iType = iCodec == 7 ? (p[0] & 0x1F) : ((p[0] >> 1) & 0x3F);
        // 28 is FU-A of RFC 6184 and 49 the fragmentation unit of RFC 7798. Aggregation packets
        // are not unpacked here: one would be taken for a single unit and fail the comparison with
        // the frame's units.
        const int iFuType = iCodec == 7 ? 28 : 49;
        if (iType != iFuType)
        {
            // A whole unit may not arrive between the fragments of another one, since fragments of
            // a unit must be consecutive.
            EXPECT_TRUE(Current.empty());
            Units.emplace_back(p, p + uSize);
            continue;
        }
        // H.264 puts an indicator byte and the FU header before the data; HEVC puts its two-byte
        // payload header and the FU header there. The FU header is the last of these bytes in both
        // cases.
        const size_t uHeader = iCodec == 7 ? 2 : 3;
        const uint8_t byFu = p[uHeader - 1];
        if ((byFu & 0x80) != 0)
        {
            EXPECT_TRUE(Current.empty());
            if (iCodec == 7)
            {
                // The original header byte is not sent but spread over two bytes. For 0x65 the
                // indicator is 0x7C and the first FU header 0x85: 0x7C & 0xE0 is 0x60, 0x85 & 0x1F
                // is 5, and together they give 0x65 again.
                Current.push_back(static_cast<uint8_t>((p[0] & 0xE0) | (byFu & 0x1F)));
            }
            else
            {
                // The type moves back to bits 1 to 6, while the top bit and the lowest bit, which
                // belongs to the layer id, come from the payload header. A unit starting with 0x26
                // travels with 0x62 and type 19: 0x62 & 0x81 is 0 and 19 << 1 is 0x26. The second
                // header byte is carried unchanged.
                Current.push_back(static_cast<uint8_t>((p[0] & 0x81) | ((byFu & 0x3F) << 1)));
                Current.push_back(p[1]);
            }
        }
        else
        {
            EXPECT_FALSE(Current.empty()) << "a middle fragment without a start";
        }
        Current.insert(Current.end(), p + uHeader, p + uSize);
        // The end bit closes the unit. Clearing Current is what lets the next start fragment or
        // single unit pass its emptiness check.
        if ((byFu & 0x40) != 0)
        {
            Units.push_back(Current);
            Current.clear();
        }
    }
    EXPECT_TRUE(Current.empty()) << "a fragmentation unit left open";
    return Units;
}

// Builds an Annex B frame from known units, packetizes it and expects Depacketize to return
// exactly those units. The codec numbers are 7 for H.264 and 10 for HEVC, the same ones
// Depacketize switches on.
TEST(RtpPacketizerTest, VideoFramesGoOutUnitByUnitAndComeBackWhole)
{
    struct SCase
    {
        const char* m_szName;
        int32_t m_iCodec;
        std::vector<Bytes> m_Units;
    };
    // The sizes sit around the point where a unit no longer fits one packet: 1400 and 1401 bytes.
    // The last HEVC unit has 1400 + 2 * 1397 = 4194 bytes; its two header bytes travel inside the
    // fragment headers, which leaves 4192 bytes to be split.
    const SCase aCases[] = {
        {"H.264 small units", 7, {MakeUnit({0x67}, 20), MakeUnit({0x68}, 5), MakeUnit({0x65}, 900)}},
        {"H.264 unit at the limit", 7, {MakeUnit({0x41}, 1400)}},
        {"H.264 unit one past", 7, {MakeUnit({0x41}, 1401)}},
        {"H.264 large key frame", 7, {MakeUnit({0x67}, 30), MakeUnit({0x68}, 6), MakeUnit({0x65}, 100000)}},
        {"HEVC parameter sets and a large unit",
         10,
         {MakeUnit({0x40, 0x01}, 24), MakeUnit({0x42, 0x01}, 60), MakeUnit({0x44, 0x01}, 8),
          MakeUnit({0x26, 0x01}, 70000)}},
        {"HEVC fragment boundary", 10, {MakeUnit({0x02, 0x01}, 1400 + 2 * 1397)}},
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szName);
        Bytes Frame;
        for (size_t u = 0; u < Case.m_Units.size(); ++u)
        {
            // Both start code lengths, and a trailing zero byte the split must not keep.
            const Bytes Code = u % 2 == 0 ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
            // Units at even positions get the four-byte code and those at odd positions the
            // three-byte one. The extra zero of a four-byte code follows directly on the previous
            // unit, so the split must not count it as that unit's last byte.
            Frame.insert(Frame.end(), Code.begin(), Code.end());
            Frame.insert(Frame.end(), Case.m_Units[u].begin(), Case.m_Units[u].end());
        }
        Frame.push_back(0);
        std::vector<Bytes> Packets;
        CMemBlockPtr Scratch;
        SRtpPacketHeader Header;
        Header.m_iPayloadType = 97;
        Header.m_uiTimestamp = 0x12345678;
        Header.m_uiSsrc = 12;
        // Starts six numbers before the wrap, so the frames with large units run past 65535 and
        // continue at 0.
        uint16_t uiSequence = 65530;
        ASSERT_TRUE(CRtpPacketizer::PacketizeVideoFrame(Case.m_iCodec, Header, uiSequence, Frame.data(),
                                                        static_cast<int32_t>(Frame.size()), Scratch,
                                                        CollectPacket, &Packets));
        // The sequence number is advanced by the call and left at the next free value. The cast
        // makes the difference hold across the wrap: ten packets from 65530 leave it at 4, and 4 -
        // 65530 taken modulo 65536 is 10.
        EXPECT_EQ(static_cast<uint16_t>(uiSequence - 65530), Packets.size());
        for (const Bytes& Packet : Packets)
        {
            EXPECT_EQ(Packet[1] & 0x7F, 97);
            // Every packet of a frame carries the same timestamp, in network byte order; this is
            // how a receiver knows that they belong together.
            EXPECT_EQ(Packet[4] << 24 | Packet[5] << 16 | Packet[6] << 8 | Packet[7], 0x12345678);
            EXPECT_EQ(Packet[11], 12);
        }
        EXPECT_EQ(Depacketize(Case.m_iCodec, Packets, 65530), Case.m_Units);
    }
}

TEST(RtpPacketizerTest, FramesWithoutUnitsSendNothing)
{
    // In order: no data, zeros without the closing 1, bytes without a start code, a start code
    // with nothing behind it, and a start code followed by zeros alone, which are trimmed and
    // leave an empty unit.
    const Bytes aFrames[] = {{}, {0, 0, 0}, {1, 2, 3, 4}, {0, 0, 0, 1}, {0, 0, 1, 0, 0}};
    for (const Bytes& Frame : aFrames)
    {
        std::vector<Bytes> Packets;
        CMemBlockPtr Scratch;
        uint16_t uiSequence = 0;
        EXPECT_FALSE(CRtpPacketizer::PacketizeVideoFrame(7, SRtpPacketHeader(), uiSequence, Frame.data(),
                                                         static_cast<int32_t>(Frame.size()), Scratch,
                                                         CollectPacket, &Packets));
        EXPECT_TRUE(Packets.empty());
        // A frame that sends nothing must not use up a sequence number, or the receiver would see
        // a gap and count a lost packet.
        EXPECT_EQ(uiSequence, 0);
    }
}

// Builds one ADTS frame. Its length field counts header and unit together in 13 bits, spread over
// the low two bits of byte 3, byte 4 and the top three bits of byte 5. A unit of 371 bytes gives
// 378, stored as 0, 0x2F and 2 << 5. The total may not exceed 8191.
Bytes MakeAdts(size_t uUnit, bool bCrc)
{
    const size_t uHeader = bCrc ? 9 : 7;
    const size_t uLength = uHeader + uUnit;
    Bytes Frame = {0xFF,
                   static_cast<uint8_t>(bCrc ? 0xF0 : 0xF1),
                   0x50,
                   static_cast<uint8_t>(0x80 | (uLength >> 11)),
                   static_cast<uint8_t>(uLength >> 3),
                   static_cast<uint8_t>(((uLength & 7) << 5) | 0x1F),
                   0xFC};
    // With a CRC this adds two filler bytes, not a computed checksum; without one the header
    // already has its seven bytes and nothing changes.
    Frame.resize(uHeader, 0xAA);
    for (size_t u = 0; u < uUnit; ++u)
    {
        Frame.push_back(static_cast<uint8_t>(u));
    }
    return Frame;
}

TEST(RtpPacketizerTest, AacFramesLoseTheirAdtsHeaderBehindAnAuHeader)
{
    struct SCase
    {
        const char* m_szName;
        Bytes m_Frame;
        std::vector<size_t> m_Units;
    };
    Bytes Two = MakeAdts(300, false);
    const Bytes Second = MakeAdts(20, true);
    Two.insert(Two.end(), Second.begin(), Second.end());
    // The header still announces 307 bytes while the buffer now holds 306.
    Bytes Cut = MakeAdts(300, false);
    Cut.pop_back();
    Bytes Short = MakeAdts(300, false);
    // These three lines clear the 13 length bits and leave the neighbouring bits alone, so the
    // frame claims length 0, less than its own header.
    Short[4] = 0;
    Short[3] &= 0xFC;
    Short[5] &= 0x1F;
    const SCase aCases[] = {
        {"one frame", MakeAdts(371, false), {371}},
        {"two frames, the second with CRC", Two, {300, 20}},
        {"largest frame", MakeAdts(8191 - 7, false), {8184}},
        {"length beyond the payload", Cut, {}},
        {"length below the header", Short, {}},
        {"no sync word", Bytes(30, 0x11), {}},
        {"header cut short", Bytes{0xFF, 0xF1, 0x50}, {}},
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szName);
        std::vector<Bytes> Packets;
        CMemBlockPtr Scratch;
        SRtpPacketHeader Header;
        Header.m_iPayloadType = 96;
        Header.m_uiTimestamp = 1000;
        uint16_t uiSequence = 7;
        // An empty unit list in the table stands for a refused frame: the call returns false and
        // no packet is collected.
        EXPECT_EQ(CRtpPacketizer::PacketizeAacFrame(Header, uiSequence, Case.m_Frame.data(),
                                                    static_cast<int32_t>(Case.m_Frame.size()), Scratch,
                                                    CollectPacket, &Packets),
                  !Case.m_Units.empty());
        ASSERT_EQ(Packets.size(), Case.m_Units.size());
        for (size_t u = 0; u < Packets.size(); ++u)
        {
            const Bytes& Packet = Packets[u];
            // 12 bytes of RTP header, two for the AU-headers-length and two for the single AU
            // header. The assertion also has to come before the reads up to index 16 below.
            ASSERT_EQ(Packet.size(), 16 + Case.m_Units[u]);
            EXPECT_EQ(Packet[1], 0x80 | 96) << "every AAC packet ends an access unit";
            EXPECT_EQ((Packet[2] << 8) | Packet[3], 7 + static_cast<int>(u));
            // An AAC frame covers 1024 samples and the clock runs at the sample rate, so the
            // second frame of one buffer is stamped 1000 + 1024 = 2024.
            EXPECT_EQ(Packet[4] << 24 | Packet[5] << 16 | Packet[6] << 8 | Packet[7],
                      1000 + 1024 * static_cast<int>(u));
            EXPECT_EQ(Packet[12], 0x00);
            EXPECT_EQ(Packet[13], 0x10);
            // The AU header holds 13 bits of size above three bits of index. For 371 bytes it is
            // 371 << 3 = 0x0B98, and the shift drops the index again.
            EXPECT_EQ(((Packet[14] << 8) | Packet[15]) >> 3, static_cast<int>(Case.m_Units[u]));
            EXPECT_EQ(Packet[16], 0) << "the unit follows without its ADTS header";
        }
    }
}

TEST(RtpPacketizerTest, RtpTimeIsTruncatedWithoutOverflow)
{
    EXPECT_EQ(CRtpPacketizer::ToRtpTime(1000000, 90000), 90000u);
    EXPECT_EQ(CRtpPacketizer::ToRtpTime(11, 90000), 0u);
    EXPECT_EQ(CRtpPacketizer::ToRtpTime(12, 90000), 1u);
    EXPECT_EQ(CRtpPacketizer::ToRtpTime(0xFFFFFFFFFFFFFFFFull, 48000),
              static_cast<uint32_t>(static_cast<unsigned __int128>(0xFFFFFFFFFFFFFFFFull) * 48000 / 1000000));
    EXPECT_EQ(CRtpPacketizer::ToRtpTime(5, 0), 0u);
}

TEST(GuestSdpTest, SectionsCarryTheirClocksAndRefuseWhatTheyCannotDescribe)
{
    std::string Sdp;
    ASSERT_TRUE(
        CGuestSdp::BuildSession(3, "127.0.0.1", "rtsp://127.0.0.1:554/stream/device_1_camera_1.sdp", Sdp));
    EXPECT_EQ(Sdp,
              "v=0\r\no=- 3 117506048 IN IP4 127.0.0.1\r\ns=TVX\r\nt=0 0\r\na=range:npt=now-\r\n"
              "a=isma-compliance:2,2.0,2\r\na=control:rtsp://127.0.0.1:554/stream/device_1_camera_1.sdp\r\n");
    // A line break inside the URL would end the control line and let the rest pass as a media
    // section of its own, so the session is refused.
    EXPECT_FALSE(CGuestSdp::BuildSession(3, "127.0.0.1", "rtsp://x/a\r\nm=video", Sdp));

    const uint8_t abyConfig[] = {0x12, 0x10};
    SGuestSdpAudio Audio;
    Audio.m_iPort = 5432;
    Audio.m_iPayloadType = 96;
    // The b=AS line is in whole kilobits and rounded down, so 64999 is expected as 64.
    Audio.m_iBitrate = 64999;
    Audio.m_iSampleRate = 44100;
    Audio.m_iChannels = 1;
    Audio.m_pConfig = abyConfig;
    Audio.m_iConfigSize = 2;
    std::string Text;
    ASSERT_TRUE(CGuestSdp::AppendAudioSection(Audio, "127.0.0.2", Text));
    EXPECT_NE(Text.find("b=AS:64\r\n"), std::string::npos);
    EXPECT_NE(Text.find("a=rtpmap:96 mpeg4-generic/44100/1\r\n"), std::string::npos);
    EXPECT_NE(Text.find(";config=1210\r\n"), std::string::npos);
    EXPECT_NE(Text.find("a=control:trackID=1\r\n"), std::string::npos);
    Audio.m_iConfigSize = 1;
    EXPECT_FALSE(CGuestSdp::AppendAudioSection(Audio, "127.0.0.2", Text));

    SGuestSdpVideo Video;
    Video.m_iPort = 5434;
    Video.m_iPayloadType = 100;
    Video.m_iCodec = 10;
    Video.m_iWidth = 640;
    Video.m_iHeight = 360;
    Video.m_Format = "sprop-vps=QAE=;sprop-sps=QgE=;sprop-pps=RAE=";
    // The section builders append to the text they are given, so the audio section has to go
    // before the video section is examined.
    Text.clear();
    ASSERT_TRUE(CGuestSdp::AppendVideoSection(Video, "127.0.0.2", Text));
    EXPECT_NE(Text.find("a=rtpmap:100 H265/90000\r\n"), std::string::npos) << "video is clocked at 90 kHz";
    EXPECT_NE(Text.find("a=framesize:100 640-360\r\n"), std::string::npos);
    EXPECT_NE(Text.find("a=control:trackID=2\r\n"), std::string::npos);
    Video.m_iCodec = 8;
    EXPECT_FALSE(CGuestSdp::AppendVideoSection(Video, "127.0.0.2", Text));
    Video.m_iCodec = 7;
    // Codec 7 is a supported one, so the missing format string is what gets this section refused.
    Video.m_Format.clear();
    EXPECT_FALSE(CGuestSdp::AppendVideoSection(Video, "127.0.0.2", Text));
}

TEST(RtspTransportTest, TransportValuesAreReadWithTheirNumbersChecked)
{
    struct SCase
    {
        const char* m_szValue;
        bool m_bInterleaved;
        bool m_bMulticast;
        const char* m_szDestination;
        int32_t m_iPort;
        int32_t m_iChannel;
    };
    // The first number of a pair is the one reported. A port above 65535 reads as 0, and a channel
    // that is missing or does not fit the single byte RTSP interleaving has for it reads as -1.
    // The interleaved flag stays set in that case, so it alone does not prove a usable channel.
    const SCase aCases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=0-1", true, false, "", 0, 0},
        {"RTP/AVP/TCP;unicast;interleaved=2-3", true, false, "", 0, 2},
        {"RTP/AVP;unicast;client_port=5000-5001", false, false, "", 5000, -1},
        {"RTP/AVP;multicast;destination=232.1.1.1;port=6000-6001", false, true, "232.1.1.1", 6000, -1},
        {"RTP/AVP;unicast;destination=10.0.0.9;client_port=70000-70001", false, false, "10.0.0.9", 0, -1},
        {"RTP/AVP/TCP;interleaved=300-301", true, false, "", 0, -1},
        {"RTP/AVP/TCP;interleaved=", true, false, "", 0, -1},
        {"RTP/AVP", false, false, "", 0, -1},
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szValue);
        const SRtspTransport Transport = SRtspTransport::Parse(Case.m_szValue, true);
        EXPECT_EQ(Transport.m_bInterleaved, Case.m_bInterleaved);
        EXPECT_EQ(Transport.m_bMulticast, Case.m_bMulticast);
        EXPECT_EQ(Transport.m_Destination, Case.m_szDestination);
        EXPECT_EQ(Transport.m_iClientPort, Case.m_iPort);
        EXPECT_EQ(Transport.m_iInterleavedChannel, Case.m_iChannel);
    }
}

TEST(RtspMulticastTest, OnlyAMulticastGroupWithAnEvenPortRangeTurnsMulticastOn)
{
    struct SCase
    {
        const char* m_szSetting;
        const char* m_szGroup; // empty: refused, multicast stays off
        // The ports of the first four pairs handed out.
        std::vector<int32_t> m_Ports;
    };
    const SCase aCases[] = {
        {"239.255.12.1", "239.255.12.1", {6970, 6972, 6974, 6976}},
        {"224.0.0.251:5000-5002", "224.0.0.251", {5000, 5002, 5000, 5002}},
        {"239.1.2.3:6000-6001", "239.1.2.3", {6000, 6000, 6000, 6000}},
        {"239.1.2.3:65534-65534", "239.1.2.3", {65534, 65534, 65534, 65534}},
        {"", "", {0, 0, 0, 0}},
        {"127.0.0.1", "", {0, 0, 0, 0}},
        {"240.0.0.1", "", {0, 0, 0, 0}},
        {"223.255.255.255", "", {0, 0, 0, 0}},
        {"239.1.2", "", {0, 0, 0, 0}},
        {"239.1.2.3.4", "", {0, 0, 0, 0}},
        {"239.1.2.256", "", {0, 0, 0, 0}},
        {"239.1.2.-3", "", {0, 0, 0, 0}},
        {"239.1.2.3:5001-5003", "", {0, 0, 0, 0}},
        {"239.1.2.3:6000-5000", "", {0, 0, 0, 0}},
        {"239.1.2.3:1000-1002", "", {0, 0, 0, 0}},
        {"239.1.2.3:6000-65535", "", {0, 0, 0, 0}},
        {"239.1.2.3:6000", "", {0, 0, 0, 0}},
        {"239.1.2.3:6000-99999999999", "", {0, 0, 0, 0}},
        {"ff02::1", "", {0, 0, 0, 0}},
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szSetting);
        // A new object per row, so that the port sequence starts from the beginning of the
        // configured range.
        CRtspMulticast Multicast;
        EXPECT_EQ(Multicast.Configure(Case.m_szSetting), Case.m_szGroup[0] != '\0');
        EXPECT_EQ(Multicast.IsOn(), Case.m_szGroup[0] != '\0');
        EXPECT_EQ(Multicast.GetGroup(), Case.m_szGroup);
        std::vector<int32_t> Ports;
        for (int i = 0; i < 4; ++i)
        {
            // While multicast is off this returns 0, which callers must not take for a port.
            Ports.push_back(Multicast.TakePortPair());
        }
        EXPECT_EQ(Ports, Case.m_Ports);
    }
    // A refused setting turns a configured group off.
    CRtspMulticast Multicast;
    ASSERT_TRUE(Multicast.Configure("239.1.2.3"));
    // Configure does not keep the earlier group when it fails, so a wrong setting cannot leave the
    // old one in force.
    EXPECT_FALSE(Multicast.Configure("10.0.0.1"));
    EXPECT_FALSE(Multicast.IsOn());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
