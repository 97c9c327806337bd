// Helpers of the container writer tests (FLV, AVI, MP4): ffmpeg-made AAC frames with their
// AudioSpecificConfig, the decoder configuration record of a video stream as ffmpeg's own MP4
// muxer stores it, and a fixture that records timed packets of both kinds through a writer with a
// stand-in stream source, as the recorder drives it.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/StickyPtr.h"
#include "tests/recording/RecordingTestSupport.h"

namespace tvx::test
{

// One payload as a device would deliver it. Record puts the type, time and flags into the writer's
// current fields and hands the bytes to Write.
struct SPacket
{
    // 1 is video and 2 is audio, the same numbers SetHeaders uses in its keys.
    int32_t m_iType;
    // In microseconds: steps of 40000 make 25 frames per second.
    uint64_t m_uiTime;
    int32_t m_iFlags;
    std::vector<uint8_t> m_Bytes;
};

// Turns pairs of hex digits into bytes, so "1408" gives 0x14 and 0x08. It stops at the first pair
// that does not start with a hex digit, such as a line end, and ignores a single character left
// over. Empty text gives no bytes.
inline std::vector<uint8_t> HexBytes(const std::string& sHex)
{
    std::vector<uint8_t> Bytes;
    for (size_t i = 0; i + 1 < sHex.size(); i += 2)
    {
        // Also keeps std::stoul from throwing, which it does when it finds no digit to convert.
        if (!isxdigit(static_cast<unsigned char>(sHex[i])))
        {
            break;
        }
        Bytes.push_back(uint8_t(std::stoul(sHex.substr(i, 2), nullptr, 16)));
    }
    return Bytes;
}

// ADTS frames of a 440 Hz tone; AudioSpecificConfig built from the first frame's header.
inline std::vector<std::vector<uint8_t>> MakeAacFrames(const std::string& sDirectory, int iRate,
                                                       double dSeconds, std::vector<uint8_t>& Config)
{
    // The rate is part of the name, so tones of different rates can share a directory.
    const std::string sPath = sDirectory + "/tone" + std::to_string(iRate) + ".aac";
    RunShell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(iRate) +
             " -t " + std::to_string(dSeconds) + " -c:a aac -b:a 32k -f adts " + sPath);
    const std::vector<uint8_t> Stream = ReadWholeFile(sPath);
    std::vector<std::vector<uint8_t>> Frames;
    size_t nPosition = 0;
    // An ADTS header takes at least 7 bytes; a shorter rest cannot hold another frame.
    while (nPosition + 7 <= Stream.size())
    {
        const uint8_t* p = Stream.data() + nPosition;
        // The frame length has 13 bits spread over three bytes and includes the header. With p[3]
        // = 0x40, p[4] = 0x17 and p[5] = 0xFC it is 0 + 184 + 7 = 191.
        const size_t nLength = size_t(((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5));
        // A length below 7 could stop the position from advancing, and one beyond the end would
        // read past the buffer. Either ends the list, and the frames found so far are kept.
        if (nLength < 7 || nPosition + nLength > Stream.size())
        {
            break;
        }
        // The ADTS header stays on the frame, so the writers receive it as part of the payload.
        Frames.emplace_back(p, p + nLength);
        nPosition += nLength;
    }
    // Without a frame there is no header to read, and Config keeps what the caller had in it.
    if (!Frames.empty())
    {
        const uint8_t* p = Frames[0].data();
        // ADTS stores the object type less one, hence the addition.
        const uint32_t uiObject = uint32_t((p[2] >> 6) & 3) + 1;
        const uint32_t uiRateIndex = (p[2] >> 2) & 0xF;
        const uint32_t uiChannels = uint32_t(((p[2] & 1) << 2) | (p[3] >> 6));
        // Five bits of object type, four of rate index and four of channels, then three zero bits.
        // AAC-LC (2) at 16000 Hz (index 8) in mono gives 4096 + 1024 + 8 = 0x1408.
        const uint32_t uiConfig = (uiObject << 11) | (uiRateIndex << 7) | (uiChannels << 3);
        Config = {uint8_t(uiConfig >> 8), uint8_t(uiConfig)};
    }
    return Frames;
}

// The "avcC" or "hvcC" payload ffmpeg's MP4 muxer makes of a raw stream.
inline std::vector<uint8_t> DecoderConfiguration(const std::string& sDirectory, const std::string& sSource,
                                                 const char* szFormat, const char* szBox)
{
    // The box name is part of the file name, so the avcC and hvcC files of one directory do not
    // overwrite each other.
    const std::string sMp4 = sDirectory + "/config_" + szBox + ".mp4";
    // The source file must exist already. The stream is copied and not encoded again, so the
    // record describes the very frames the test writes.
    RunShell(std::string("ffmpeg -v error -y -f ") + szFormat + " -i " + sSource + " -c copy " + sMp4);
    return HexBytes(
        RunCommand("python3 " + RecordingTestScript("read_mp4.py") + " payload " + sMp4 + " " + szBox));
}

// "key value" lines of read_mp4.py fields; repeated keys keep their first value.
inline std::map<std::string, std::string> ReadMp4Fields(const std::string& sPath)
{
    std::map<std::string, std::string> Fields;
    std::istringstream Lines(
        RunCommand("python3 " + RecordingTestScript("read_mp4.py") + " fields " + sPath));
    std::string sLine;
    while (std::getline(Lines, sLine))
    {
        const size_t nSpace = sLine.find(' ');
        // Lines without a space carry no value and are passed over; a value may itself contain
        // spaces.
        if (nSpace != std::string::npos)
        {
            Fields.emplace(sLine.substr(0, nSpace), sLine.substr(nSpace + 1));
        }
    }
    return Fields;
}

// One tag as the script lists it, with m_Head holding the bytes it prints in hex as the last
// column.
struct SFlvTag
{
    uint64_t m_uiOffset;
    int m_iType;
    uint32_t m_uiTimestamp;
    uint32_t m_uiBodySize;
    std::vector<uint8_t> m_Head;
};

struct SFlvFile
{
    // Stays at -1 when the script prints no flags line, which keeps that apart from a header whose
    // flags are 0.
    int m_iFlags = -1;
    std::vector<SFlvTag> m_Tags;
    // Set when the script reports a wrong size or a cut-off file; the tags listed are kept all the
    // same.
    bool m_bBad = false;
};

// The first word of a line decides what it is: flags, one of two complaints, or else the offset of
// a tag. Any other word makes std::stoull throw, so unexpected output fails the test instead of
// being skipped.
inline SFlvFile ReadFlvWithPython(const std::string& sPath)
{
    SFlvFile File;
    std::istringstream Lines(RunCommand("python3 " + RecordingTestScript("read_flv.py") + " " + sPath));
    std::string sLine;
    while (std::getline(Lines, sLine))
    {
        std::istringstream Fields(sLine);
        std::string sFirst;
        Fields >> sFirst;
        if (sFirst == "flags")
        {
            Fields >> File.m_iFlags;
        }
        else if (sFirst == "badsize" || sFirst == "truncated")
        {
            File.m_bBad = true;
        }
        else
        {
            SFlvTag Tag;
            std::string sHead;
            Tag.m_uiOffset = std::stoull(sFirst);
            // A line with no last column leaves sHead empty, and HexBytes then returns no bytes.
            Fields >> Tag.m_iType >> Tag.m_uiTimestamp >> Tag.m_uiBodySize >> sHead;
            Tag.m_Head = HexBytes(sHead);
            File.m_Tags.push_back(Tag);
        }
    }
    return File;
}

// Video frames as packets at 40 ms steps from uiStart; key frames carry 0x08 | 0x10.
inline std::vector<SPacket> VideoPackets(const std::vector<SFrame>& Frames)
{
    std::vector<SPacket> Packets;
    for (const SFrame& Frame : Frames)
    {
        // Time and flags are taken from the frame as they are; nothing is computed here.
        Packets.push_back({1, Frame.m_uiTime, Frame.m_iFlags, Frame.m_Bytes});
    }
    return Packets;
}

// Audio frames as packets from uiStart, each iPerPacket frames in one payload, merged into the
// video packets in the order a device would send them (by time).
inline std::vector<SPacket> MergeAudio(std::vector<SPacket> Packets,
                                       const std::vector<std::vector<uint8_t>>& Frames, uint64_t uiStart,
                                       uint64_t uiFrameDuration, size_t nPerPacket)
{
    std::vector<SPacket> Audio;
    // nPerPacket must be at least 1, as the loop advances by it. Seven frames taken two at a time
    // make four packets, the last with a single frame.
    for (size_t i = 0; i < Frames.size(); i += nPerPacket)
    {
        // The packet has the time of its first frame: with 64000 per frame and two per packet the
        // times are 0, 128000, 256000 after uiStart.
        SPacket Packet{2, uiStart + i * uiFrameDuration, 0, {}};
        for (size_t j = i; j < Frames.size() && j < i + nPerPacket; ++j)
        {
            Packet.m_Bytes.insert(Packet.m_Bytes.end(), Frames[j].begin(), Frames[j].end());
        }
        Audio.push_back(Packet);
    }
    std::vector<SPacket> Merged;
    size_t a = 0;
    // A merge of two lists that must each be in time order already. Packets was passed by value,
    // so its entries can be moved out.
    for (SPacket& Video : Packets)
    {
        // On equal times the audio goes first, so audio that starts with the first video frame is
        // written ahead of it.
        while (a < Audio.size() && Audio[a].m_uiTime <= Video.m_uiTime)
        {
            Merged.push_back(Audio[a++]);
        }
        Merged.push_back(std::move(Video));
    }
    // Audio later than the last video frame still has to be written.
    while (a < Audio.size())
    {
        Merged.push_back(Audio[a++]);
    }
    return Merged;
}

// googletest builds a new fixture for each test, so the directory, source and descriptors below
// are not shared between tests. The usual order is SetHeaders, Configure, then Record, and only
// then the checks on the closed files.
class ContainerWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* szProgram : {"python3", "ffprobe", "ffmpeg"})
        {
            if (!HasProgram(szProgram))
            {
                // Returns from SetUp at once and the test body does not run, so the missing stream
                // source is not used.
                GTEST_SKIP() << szProgram << " is not installed";
            }
        }
        m_pSource = CStickyPtr<CStandInStreamSource>(new AutoDeleteThreadObjectImpl<CStandInStreamSource>());
    }

    std::string Path(const std::string& sName) const { return m_Directory.Narrow(sName); }
    std::string Dir() const { return m_Directory.Path().string(); }

    // Device 3: video channel 0 and audio channel 1 when their codecs are not 0.
    template <class TWriter>
    void Configure(TWriter* pWriter, int32_t iVideoCodec, int32_t iAudioCodec)
    {
        pWriter->SetManager(m_pSource.Get());
        // The audio channel comes before the video channel here, the reverse of Configure's own
        // parameters; -1 stands for a kind that is not recorded.
        pWriter->SetStream(3, iAudioCodec != 0 ? 1 : -1, iVideoCodec != 0 ? 0 : -1);
        pWriter->m_VideoDescriptor = m_Video;
        // The codec is set on the writer's own descriptor, so m_Video and m_Audio stay free of it
        // and can serve the next writer.
        pWriter->m_VideoDescriptor.m_iCompressionAlgorithm = iVideoCodec;
        pWriter->m_AudioDescriptor = m_Audio;
        pWriter->m_AudioDescriptor.m_iCompressionAlgorithm = iAudioCodec;
    }

    void SetHeaders(const std::vector<uint8_t>& Video, const std::vector<uint8_t>& Audio)
    {
        // Drops the headers of an earlier call, so an empty argument means that the source has no
        // entry for that stream.
        m_pSource->m_Headers.clear();
        if (!Video.empty())
        {
            // The key is device, type and channel, and has to match the numbers Configure passes
            // to SetStream.
            m_pSource->m_Headers[{3, 1, 0}] = Video;
        }
        if (!Audio.empty())
        {
            m_pSource->m_Headers[{3, 2, 1}] = Audio;
        }
    }

    // Creates, prepares, writes every packet and closes; answers what Write answered per packet.
    template <class TWriter>
    std::vector<int> Record(TWriter* pWriter, const std::string& sBase, const std::wstring& wsExtension,
                            const std::vector<SPacket>& Packets, bool bClose = true)
    {
        // One entry per packet written, so it is shorter than Packets when the writer closed
        // itself on the way.
        std::vector<int> Answers;
        EXPECT_TRUE(pWriter->Create(m_Directory.Wide(sBase), wsExtension, L".mif"));
        pWriter->Prepare();
        EXPECT_TRUE(pWriter->WriteFileHeader());
        for (const SPacket& Packet : Packets)
        {
            if (!pWriter->IsOpen())
            {
                break;
            }
            // Write receives just the bytes, so type, time and flags have to be set before each
            // call.
            pWriter->m_iCurrentType = Packet.m_iType;
            pWriter->m_uiCurrentTime = Packet.m_uiTime;
            pWriter->m_iCurrentFlags = Packet.m_iFlags;
            Answers.push_back(pWriter->Write(Packet.m_Bytes.data(), int(Packet.m_Bytes.size())));
            EXPECT_EQ(pWriter->m_iWriteFailures, 0);
        }
        // With bClose false the file stays open and the caller has to finish it.
        if (bClose)
        {
            pWriter->CloseFile();
            EXPECT_FALSE(pWriter->IsOpen());
        }
        return Answers;
    }

    // ffmpeg decodes the whole file without an error; answers its complaints.
    std::string DecodeErrors(const std::string& sName)
    {
        int iExit = -1;
        const std::string sOutput =
            RunShell("ffmpeg -v error -xerror -i " + Path(sName) + " -f null -", &iExit);
        // A failed run gets a prefix with its exit code, so it cannot pass as "" even when ffmpeg
        // printed nothing.
        return iExit == 0 ? sOutput : "exit " + std::to_string(iExit) + ": " + sOutput;
    }

    // "codec_type,pts_time_in_ms,flags" of every packet as ffprobe lists it.
    std::vector<std::string> ProbePackets(const std::string& sName)
    {
        std::vector<std::string> Packets;
        std::istringstream Lines(RunCommand(
            "ffprobe -v error -show_entries packet=codec_type,pts_time,flags -of csv=p=0 " + Path(sName)));
        std::string sLine;
        while (std::getline(Lines, sLine))
        {
            char acType[16] = {};
            double dTime = 0;
            char acFlags[8] = {};
            // A line whose time is not a number, such as N/A, fails to match and is left out. The
            // widths 15 and 7 leave room for the closing zero in the arrays.
            if (sscanf(sLine.c_str(), "%15[^,],%lf,%7s", acType, &dTime, acFlags) == 3)
            {
                // Rounding to milliseconds and keeping just the key flag lets files with different
                // time scales compare: "video,0.040000,K__" becomes "video,40,K".
                Packets.push_back(std::string(acType) + "," + std::to_string(llround(dTime * 1000)) + "," +
                                  (acFlags[0] == 'K' ? "K" : "_"));
            }
        }
        return Packets;
    }

    // Declared before the source and therefore destroyed after it.
    CTemporaryDirectory m_Directory;
    CStickyPtr<CStandInStreamSource> m_pSource;
    // Defaults that a test may change before it calls Configure; later changes do not reach a
    // writer already configured.
    SVideoChannelDescriptor m_Video = []
    {
        SVideoChannelDescriptor Video;
        Video.m_iWidth = 160;
        Video.m_iHeight = 120;
        Video.m_iFrameRate = 25;
        Video.m_iBitrate = 200000;
        return Video;
    }();
    // Matches the 16000 Hz mono tone the AAC tests ask MakeAacFrames for; the uncompressed cases
    // replace rate, channels and sample size.
    SAudioChannelDescriptor m_Audio = []
    {
        SAudioChannelDescriptor Audio;
        Audio.m_iSampleRate = 16000;
        Audio.m_iNumberOfChannels = 1;
        Audio.m_iChannelSampleSize = 2;
        Audio.m_iBitrate = 32000;
        return Audio;
    }();
};

} // namespace tvx::test
