// The FLV writer, checked through what it leaves on disk: ffprobe's packet list, ffmpeg's decoder
// with -xerror, flvmeta's check, the tags read back with python3's struct and the ".mif" beside
// them; media made by ffmpeg at test time and cut into frames as a device sends them.
#include <gtest/gtest.h>

#include "recording/FLVFileFormatWriter.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/recording/ContainerTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::RunCommand;
using test::RunShell;
using test::SPacket;

// Feeds frames to the FLV writer and checks the files it leaves behind. A test sets the decoder
// headers, and the audio settings where they matter, then makes a writer, configures it with a
// video and an audio codec number (0 leaves that medium out) and passes packets with microsecond
// times to Record. The finished file is then read back by ffprobe, by the decoder and as raw tags,
// and in one test against its index. The helpers build ADTS frames, count log messages and split a
// frame into its NAL units.
class FlvWriterTest : public test::ContainerWriterTest
{
};

// An ADTS frame of nLength bytes (header included) of AAC LC, mono, at the rate index given.
std::vector<uint8_t> AdtsFrame(size_t nLength, uint8_t uchRateIndex, uint8_t uchFill)
{
    // The seven header bytes below are written without a check, so nLength must be at least 7. It
    // must also stay under 8192, since the length field has 13 bits.
    std::vector<uint8_t> Frame(nLength, uchFill);
    Frame[0] = 0xFF;
    // The low bit set means no CRC follows, which makes the header 7 bytes instead of 9.
    Frame[1] = 0xF1;
    // The top two bits hold the AAC object type minus one, so 1 is LC. Rate index 11 (8 kHz) gives
    // 0x40 | 0x2C = 0x6C.
    Frame[2] = uint8_t((1 << 6) | (uchRateIndex << 2));
    // The frame length is spread over three bytes: two bits here, eight in the next byte, three at
    // the top of the one after. For 180 these are 0, 22 and 4, so the bytes are 0x40, 0x16 and
    // 0x9F.
    Frame[3] = uint8_t((1 << 6) | (nLength >> 11));
    Frame[4] = uint8_t(nLength >> 3);
    Frame[5] = uint8_t(((nLength & 7) << 5) | 0x1F);
    // The two low bits are zero, which stands for one AAC frame behind this header.
    Frame[6] = 0xFC;
    return Frame;
}

// Counts messages that contain the text, not occurrences, so a message that holds it twice adds
// one.
size_t CountLogged(CProcessLoggerScope& Logger, const std::string& sText)
{
    size_t nCount = 0;
    for (const auto& Message : Logger->Messages())
    {
        nCount += Message.m_sText.find(sText) != std::string::npos ? 1 : 0;
    }
    return nCount;
}

TEST_F(FlvWriterTest, H264AndAacPlayInOutsideToolsWithEveryFrameAtItsTime)
{
    for (const char* szProfile : {"baseline", "high"})
    {
        SCOPED_TRACE(szProfile);
        std::vector<uint8_t> Stream;
        const std::vector<test::SFrame> Frames = test::MakeVideoFrames(
            Dir(), "libx264", "h264", Stream, 20, std::string(" -profile:v ") + szProfile, szProfile);
        ASSERT_EQ(Frames.size(), 20u);
        std::vector<uint8_t> AudioConfig;
        const auto AudioFrames = test::MakeAacFrames(Dir(), 16000, 0.8, AudioConfig);
        ASSERT_GT(AudioFrames.size(), 10u);
        SetHeaders(test::DecoderConfiguration(Dir(), Path(std::string(szProfile) + ".h264"), "h264", "avcC"),
                   AudioConfig);
        // An AAC frame has 1024 samples, which at 16 kHz last 64 ms, hence the step of 64000
        // microseconds.
        const std::vector<SPacket> Packets =
            test::MergeAudio(test::VideoPackets(Frames), AudioFrames, Frames[0].m_uiTime, 64000, 2);

        auto pWriter = test::MakeWriter<CFLVFileFormatWriter>();
        Configure(pWriter.Get(), 7, 5);
        const std::string sName = std::string("av_") + szProfile;
        for (int iAnswer : Record(pWriter.Get(), sName, L".flv", Packets))
        {
            EXPECT_GT(iAnswer, 0);
        }

        std::vector<std::string> Expected;
        for (size_t i = 0; i < Frames.size(); ++i)
        {
            // Flag 8 marks a key frame. Times count from the first frame in milliseconds, 40
            // apart, so the third frame is expected at 80.
            Expected.push_back("video," + std::to_string(40 * i) + "," +
                               ((Frames[i].m_iFlags & 8) != 0 ? "K" : "_"));
        }
        for (size_t i = 0; i < AudioFrames.size(); ++i)
        {
            Expected.push_back("audio," + std::to_string(64 * i) + ",K");
        }
        std::vector<std::string> Probed = ProbePackets(sName + ".flv");
        // The expected list has all video before all audio while the file interleaves them, so
        // both are sorted as text. The order in the file is checked further down, on the tags.
        std::sort(Expected.begin(), Expected.end());
        std::sort(Probed.begin(), Probed.end());
        EXPECT_EQ(Probed, Expected);
        EXPECT_EQ(DecodeErrors(sName + ".flv"), "");
        if (test::HasProgram("flvmeta"))
        {
            // Starts at -1 so that an exit code that was not filled in fails the check.
            int iExit = -1;
            const std::string sReport = RunShell("flvmeta --check --quiet " + Path(sName + ".flv"), &iExit);
            EXPECT_EQ(iExit, 0) << sReport;
        }

        // Tags in time order, each media tag indexed at its first byte with its trailing size.
        const test::SFlvFile File = test::ReadFlvWithPython(Path(sName + ".flv"));
        EXPECT_FALSE(File.m_bBad);
        EXPECT_EQ(File.m_iFlags, 5);
        // Two sequence headers, audio first and then video, come before the media tags.
        ASSERT_EQ(File.m_Tags.size(), 2 + Frames.size() + AudioFrames.size());
        // 0xAF is AAC with the rate, size and stereo bits that FLV fixes for AAC whatever the real
        // format. The 0 after it marks the decoder configuration.
        EXPECT_EQ(File.m_Tags[0].m_Head, (std::vector<uint8_t>{0xAF, 0x00, AudioConfig[0], AudioConfig[1]}));
        // The high digit 1 is a key frame, the low digit 7 is AVC, and the 0 in the next byte
        // marks the sequence header.
        EXPECT_EQ(File.m_Tags[1].m_Head[0], 0x17);
        EXPECT_EQ(File.m_Tags[1].m_Head[1], 0x00);
        const test::SIndexFile Index = test::ReadIndexWithPython(Path(sName + ".mif"));
        // The sequence headers get no index record, and one closing record follows the media
        // records.
        ASSERT_EQ(Index.m_Records.size(), File.m_Tags.size() - 2 + 1);
        for (size_t i = 0; i + 1 < Index.m_Records.size(); ++i)
        {
            const test::SIndexRecord& Record = Index.m_Records[i];
            const test::SFlvTag& Tag = File.m_Tags[i + 2];
            EXPECT_EQ(Record.m_uiOffset, Tag.m_uiOffset);
            // The record covers the 11-byte tag header, the body and the 4-byte trailing size.
            EXPECT_EQ(Record.m_uiSize, Tag.m_uiBodySize + 15);
            EXPECT_EQ(Record.m_uiType, Tag.m_iType == 9 ? 1u : 2u);
            EXPECT_EQ(Record.m_uiTime / 1000, Tag.m_uiTimestamp);
            if (i > 0)
            {
                // Tag i + 1 is the one before Tag. The first media tag is left out because a
                // sequence header precedes it.
                EXPECT_GE(Tag.m_uiTimestamp, File.m_Tags[i + 1].m_uiTimestamp);
            }
        }
        // The closing record has type 8 and points just past the last byte of the file.
        EXPECT_EQ(Index.m_Records.back().m_uiType, 8u);
        EXPECT_EQ(Index.m_Records.back().m_uiOffset, test::ReadWholeFile(Path(sName + ".flv")).size());
    }
}

TEST_F(FlvWriterTest, HeaderFlagsTimeOrderAndAdtsBodies)
{
    // The 0xff ends in binary 11, which stands for four-byte NAL lengths. The audio bytes describe
    // AAC LC, 8 kHz, mono.
    SetHeaders({1, 0x42, 0, 0x1e, 0xff}, {0x15, 0x88});
    const struct
    {
        int32_t m_iVideo;
        int32_t m_iAudio;
        int m_iFlags;
    } aCases[] = {{7, 5, 0x05}, {7, 0, 0x01}, {0, 5, 0x04}};
    for (const auto& Case : aCases)
    {
        auto pWriter = test::MakeWriter<CFLVFileFormatWriter>();
        Configure(pWriter.Get(), Case.m_iVideo, Case.m_iAudio);
        // No packets are needed: the flags follow from the configured codecs, 1 for video plus 4
        // for audio.
        Record(pWriter.Get(), "flags", L".flv", {});
        EXPECT_EQ(test::ReadFlvWithPython(Path("flags.flv")).m_iFlags, Case.m_iFlags);
    }

    // Audio at 0 and 40 ms with video at 20 ms between them reach the file in time order.
    const std::vector<uint8_t> Idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    auto pWriter = test::MakeWriter<CFLVFileFormatWriter>();
    Configure(pWriter.Get(), 7, 5);
    Record(pWriter.Get(), "order", L".flv",
           {{2, 1000000, 0, AdtsFrame(20, 8, 1)},
            {1, 1020000, 0x08, Idr},
            {2, 1040000, 0, AdtsFrame(20, 8, 2)}});
    test::SFlvFile File = test::ReadFlvWithPython(Path("order.flv"));
    ASSERT_EQ(File.m_Tags.size(), 5u);
    const int aiTypes[] = {8, 9, 8};
    const uint32_t auiStamps[] = {0, 20, 40};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(File.m_Tags[i + 2].m_iType, aiTypes[i]);
        EXPECT_EQ(File.m_Tags[i + 2].m_uiTimestamp, auiStamps[i]);
    }
    // The frame's one NAL unit after its own length.
    EXPECT_EQ(File.m_Tags[3].m_Head, (std::vector<uint8_t>{0x17, 1, 0, 0, 0, 0, 0, 0, 4, 0x65}));

    // Two ADTS frames of 200 and 180 bytes in one payload at 8 kHz: bodies of 195 and 175 bytes,
    // 128 ms apart; a frame too short for its header is dropped with a log.
    CProcessLoggerScope Logger(ellDebug);
    m_Audio.m_iSampleRate = 8000;
    pWriter = test::MakeWriter<CFLVFileFormatWriter>();
    Configure(pWriter.Get(), 0, 5);
    std::vector<uint8_t> Payload = AdtsFrame(200, 11, 3);
    const std::vector<uint8_t> Second = AdtsFrame(180, 11, 4);
    Payload.insert(Payload.end(), Second.begin(), Second.end());
    // Four bytes that start like an ADTS header but end before its seventh byte.
    const std::vector<uint8_t> Short = {0xFF, 0xF1, 0x6C, 0x40};
    // The dropped packet is still answered with its full size, like one that was written.
    EXPECT_EQ(Record(pWriter.Get(), "adts", L".flv", {{2, 7000000, 0, Payload}, {2, 7256000, 0, Short}}),
              (std::vector<int>{int(Payload.size()), int(Short.size())}));
    File = test::ReadFlvWithPython(Path("adts.flv"));
    ASSERT_EQ(File.m_Tags.size(), 3u);
    // 200 bytes less the 7-byte ADTS header plus 2 FLV audio bytes make 195. The 128 ms below are
    // 1024 samples at 8 kHz.
    EXPECT_EQ(File.m_Tags[1].m_uiBodySize, 195u);
    EXPECT_EQ(File.m_Tags[2].m_uiBodySize, 175u);
    EXPECT_EQ(File.m_Tags[2].m_uiTimestamp - File.m_Tags[1].m_uiTimestamp, 128u);
    EXPECT_EQ(File.m_Tags[1].m_Head[0], 0xAF);
    EXPECT_EQ(File.m_Tags[1].m_Head[1], 0x01);
    // The fill byte of the first frame right after the two FLV bytes shows that the ADTS header
    // was removed.
    EXPECT_EQ(File.m_Tags[1].m_Head[2], 3);
    EXPECT_EQ(CountLogged(Logger, "Malformed ADTS frame"), 1u);
}

// Splits an Annex B frame at its start codes: the NAL units with their start codes.
std::vector<std::vector<uint8_t>> SplitUnits(const std::vector<uint8_t>& Frame)
{
    std::vector<size_t> Starts;
    for (size_t i = 0; i + 3 <= Frame.size(); ++i)
    {
        if (Frame[i] == 0 && Frame[i + 1] == 0 && Frame[i + 2] == 1)
        {
            // A zero in front belongs to a four-byte start code: in 0 0 0 1 the match is at index
            // 1 and the unit starts at 0.
            Starts.push_back(i > 0 && Frame[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> Units;
    for (size_t i = 0; i < Starts.size(); ++i)
    {
        // A unit ends where the next start code begins, the last one at the end of the frame.
        // Bytes before the first start code are left out, and a frame without any gives no units.
        Units.emplace_back(Frame.begin() + long(Starts[i]),
                           Frame.begin() + long(i + 1 < Starts.size() ? Starts[i + 1] : Frame.size()));
    }
    return Units;
}

TEST_F(FlvWriterTest, ParameterSetsGoToTheSequenceHeaderAndAChangedSetStartsANewFile)
{
    CProcessLoggerScope Logger(ellDebug);
    std::vector<uint8_t> BaseStream;
    std::vector<uint8_t> HighStream;
    const auto Base =
        test::MakeVideoFrames(Dir(), "libx264", "h264", BaseStream, 20, " -profile:v baseline", "b");
    const auto High =
        test::MakeVideoFrames(Dir(), "libx264", "h264", HighStream, 20, " -profile:v high", "h");
    ASSERT_EQ(Base.size(), 20u);
    ASSERT_EQ(High.size(), 20u);
    // The first key frame: SPS, PPS, then the rest (SEI and the IDR slice).
    const auto Units = SplitUnits(Base[0].m_Bytes);
    ASSERT_GE(Units.size(), 3u);
    // Index 4 is the NAL header only behind a four-byte start code. Its low five bits are the
    // type, and 7 is an SPS.
    ASSERT_EQ(Units[0][4] & 0x1F, 7);
    std::vector<uint8_t> SetsOnly = Units[0];
    SetsOnly.insert(SetsOnly.end(), Units[1].begin(), Units[1].end());

    SetHeaders(test::DecoderConfiguration(Dir(), Path("b.h264"), "h264", "avcC"), {});
    auto pWriter = test::MakeWriter<CFLVFileFormatWriter>();
    Configure(pWriter.Get(), 7, 0);
    std::vector<SPacket> Packets = test::VideoPackets(Base);
    // A packet of the same parameter sets alone adds nothing; the high-profile key frame closes the file.
    Packets.insert(Packets.begin() + 5, SPacket{1, Base[4].m_uiTime + 1000, 0x10, SetsOnly});
    Packets.push_back({1, Base.back().m_uiTime + 40000, High[0].m_iFlags, High[0].m_Bytes});
    Packets.push_back({1, Base.back().m_uiTime + 80000, High[1].m_iFlags, High[1].m_Bytes});
    const std::vector<int> Answers = Record(pWriter.Get(), "first", L".flv", Packets, false);
    EXPECT_FALSE(pWriter->IsOpen());
    // 23 packets give 22 answers: the high-profile key frame is answered, the packet after it is
    // not.
    EXPECT_EQ(Answers.size(), Packets.size() - 1);
    EXPECT_EQ(CountLogged(Logger, "H.264 video SPS changed. Closing file"), 1u);

    // Every frame of the first stream is in the first file, key frames with their IDR slices.
    EXPECT_EQ(ProbePackets("first.flv").size(), 20u);
    EXPECT_EQ(DecodeErrors("first.flv"), "");
    const test::SFlvFile First = test::ReadFlvWithPython(Path("first.flv"));
    // One sequence header and the 20 baseline frames. Neither the packet of parameter sets nor the
    // high-profile key frame adds a tag.
    ASSERT_EQ(First.m_Tags.size(), 21u);
    size_t nKeys = 0;
    for (size_t i = 1; i < First.m_Tags.size(); ++i)
    {
        nKeys += First.m_Tags[i].m_Head[0] == 0x17 ? 1 : 0;
        // No frame tag begins with a parameter set (the first unit's type follows its length).
        ASSERT_EQ(First.m_Tags[i].m_Head.size(), 10u);
        EXPECT_NE(First.m_Tags[i].m_Head[9] & 0x1F, 7);
        EXPECT_NE(First.m_Tags[i].m_Head[9] & 0x1F, 8);
    }
    EXPECT_EQ(nKeys, 3u);

    // The next file takes the new header; the kept parameter sets are known there.
    SetHeaders(test::DecoderConfiguration(Dir(), Path("h.h264"), "h264", "avcC"), {});
    Configure(pWriter.Get(), 7, 0);
    Record(pWriter.Get(), "second", L".flv", test::VideoPackets(High));
    // The logger covers both recordings, so a count still at 1 means the second one caused no
    // further close.
    EXPECT_EQ(CountLogged(Logger, "H.264 video SPS changed. Closing file"), 1u);
    EXPECT_EQ(ProbePackets("second.flv").size(), 20u);
    EXPECT_EQ(DecodeErrors("second.flv"), "");
}

TEST_F(FlvWriterTest, PcmAndG711CarryTheirOwnCodesAndOtherAudioIsLogged)
{
    const struct
    {
        int32_t m_iCodec;
        int32_t m_iRate;
        int32_t m_iChannels;
        // The first byte of the audio tag, or 0 when nothing is written. 0x3A is format 3
        // (little-endian PCM), rate code 2 (22 kHz), 16 bits, mono; 44.1 kHz stereo gives 0x3F.
        // The rate codes have no 8 or 16 kHz, so PCM at those rates gets another format digit and
        // a log.
        uint8_t m_uchFormat;
        const char* m_szProbed; // codec and rate as ffprobe reads them; empty when no outside player can
        bool m_bLogged;
    } aCases[] = {
        {4, 22050, 1, 0x3A, "pcm_s16le,22050", false},
        {4, 44100, 2, 0x3F, "pcm_s16le,44100", false},
        {4, 11025, 1, 0x36, "pcm_s16le,11025", false},
        {1, 8000, 1, 0x72, "pcm_alaw,8000", false},
        {2, 8000, 1, 0x82, "pcm_mulaw,8000", false},
        {4, 8000, 1, 0x52, "", true},
        {4, 16000, 1, 0x42, "", true},
        {3, 8000, 1, 0, "", true},
    };
    for (const auto& Case : aCases)
    {
        // Joins codec and rate in one number: codec 4 at 22050 shows as 422050.
        SCOPED_TRACE(Case.m_iCodec * 100000 + Case.m_iRate);
        CProcessLoggerScope Logger(ellDebug);
        m_Audio.m_iSampleRate = Case.m_iRate;
        m_Audio.m_iNumberOfChannels = Case.m_iChannels;
        m_Audio.m_iChannelSampleSize = Case.m_iCodec == 4 ? 2 : 1;
        SetHeaders({}, {}); // uncompressed audio has no decoder configuration
        auto pWriter = test::MakeWriter<CFLVFileFormatWriter>();
        Configure(pWriter.Get(), 0, Case.m_iCodec);
        std::vector<SPacket> Packets;
        for (uint64_t i = 0; i < 10; ++i)
        {
            Packets.push_back({2, 3000000 + 20000 * i, 0, test::PatternBytes(320, uint32_t(i))});
        }
        const std::vector<int> Answers = Record(pWriter.Get(), "pcm", L".flv", Packets);
        const test::SFlvFile File = test::ReadFlvWithPython(Path("pcm.flv"));
        const size_t nLogs = Logger->Messages().size();
        if (Case.m_uchFormat == 0)
        {
            // A codec that FLV cannot carry here is answered with 0 for each packet and logged
            // once, not ten times.
            EXPECT_EQ(Answers, std::vector<int>(10, 0));
            EXPECT_TRUE(File.m_Tags.empty());
            EXPECT_EQ(nLogs, 1u);
            continue;
        }
        EXPECT_EQ(Answers, std::vector<int>(10, 320));
        // Ten packets give ten tags, since these formats have no sequence header. Each body is the
        // format byte plus the 320 bytes of the packet.
        ASSERT_EQ(File.m_Tags.size(), 10u);
        for (const test::SFlvTag& Tag : File.m_Tags)
        {
            EXPECT_EQ(Tag.m_uiBodySize, 321u);
            EXPECT_EQ(Tag.m_Head[0], Case.m_uchFormat);
        }
        EXPECT_EQ(nLogs, Case.m_bLogged ? 1u : 0u);
        if (Case.m_szProbed[0] != 0)
        {
            EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 " +
                                 Path("pcm.flv")),
                      std::string(Case.m_szProbed) + "\n");
            EXPECT_EQ(DecodeErrors("pcm.flv"), "");
        }
    }
}

TEST_F(FlvWriterTest, HevcIsRecordedForTheEnginesOwnPlaybackAndLoggedOnce)
{
    CProcessLoggerScope Logger(ellDebug);
    std::vector<uint8_t> Stream;
    const auto Frames = test::MakeVideoFrames(Dir(), "libx265", "hevc", Stream, 20);
    ASSERT_EQ(Frames.size(), 20u);
    SetHeaders(test::DecoderConfiguration(Dir(), Path("source.hevc"), "hevc", "hvcC"), {});
    auto pWriter = test::MakeWriter<CFLVFileFormatWriter>();
    Configure(pWriter.Get(), 10, 0);
    Record(pWriter.Get(), "hevc", L".flv", test::VideoPackets(Frames));
    const test::SFlvFile File = test::ReadFlvWithPython(Path("hevc.flv"));
    ASSERT_EQ(File.m_Tags.size(), 21u);
    // The low digit is 7, the AVC code, although the frames are HEVC. That is why this test reads
    // the raw tags and does not call ffprobe or the decoder.
    EXPECT_EQ(File.m_Tags[1].m_Head[0], (Frames[0].m_iFlags & 8) != 0 ? 0x17 : 0x27);
    // One message for the whole recording, although 20 frames were written.
    EXPECT_EQ(CountLogged(Logger, "HEVC video in FLV"), 1u);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
