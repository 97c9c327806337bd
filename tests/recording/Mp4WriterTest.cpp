// The MP4 writer, checked through what it leaves on disk: ffprobe's durations and packets, ffmpeg's
// decoder with -xerror, AtomicParsley's box tree, mediainfo, and the boxes read back with
// python3's struct against the ".mif"; media made by ffmpeg at test time.
#include <cstdlib>

#include <gtest/gtest.h>

#include "recording/MP4FileFormatWriter.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/recording/ContainerTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::RunCommand;
using test::RunShell;
using test::SPacket;

class Mp4WriterTest : public test::ContainerWriterTest
{
protected:
    // Gives the form in which ReadMp4Fields returns a table, so that a whole table is compared as
    // one text: 10 and 20 become "10 20", and no values give an empty text.
    std::string Joined(const std::vector<uint64_t>& Values)
    {
        std::string sText;
        for (uint64_t uiValue : Values)
        {
            sText += (sText.empty() ? "" : " ") + std::to_string(uiValue);
        }
        return sText;
    }
};

TEST_F(Mp4WriterTest, H264HevcAndAacPlayInOutsideToolsFromTheFirstKeyFrame)
{
    // The codec numbers are those passed to Configure: 7 for H.264 and 10 for HEVC. The HEVC row
    // has no audio, which also covers a file with a single video track.
    const struct
    {
        const char* m_szEncoder;
        const char* m_szFormat;
        const char* m_szOptions;
        int32_t m_iCodec;
        const char* m_szBox;
        bool m_bAudio;
    } aCases[] = {{"libx264", "h264", " -profile:v baseline", 7, "avcC", true},
                  {"libx264", "h264", " -profile:v high", 7, "avcC", true},
                  {"libx265", "hevc", "", 10, "hvcC", false}};
    for (const auto& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szOptions);
        std::vector<uint8_t> Stream;
        // The position in the table gives each case its own file names, src0 to src2. This needs
        // Case to be a reference, since a copy would have an address outside the array.
        const std::string sSource = std::string("src") + std::to_string(&Case - aCases);
        const std::vector<test::SFrame> Frames = test::MakeVideoFrames(
            Dir(), Case.m_szEncoder, Case.m_szFormat, Stream, 20, Case.m_szOptions, sSource);
        ASSERT_EQ(Frames.size(), 20u);
        std::vector<uint8_t> AudioConfig;
        const auto AudioFrames = test::MakeAacFrames(Dir(), 16000, 0.8, AudioConfig);
        // The video header comes from the encoded source file. An empty audio header goes with
        // audio codec 0 below.
        SetHeaders(test::DecoderConfiguration(Dir(), Path(sSource + "." + Case.m_szFormat), Case.m_szFormat,
                                              Case.m_szBox),
                   Case.m_bAudio ? AudioConfig : std::vector<uint8_t>{});
        // Three frames and the audio up to the first key frame (at its time too) are left out.
        std::vector<SPacket> Packets = test::VideoPackets(Frames);
        // These packets are stamped 120, 80 and 40 ms before the key frame and have no key flag.
        // They borrow the second frame's bytes, so if one were kept, the packet list and the
        // sample tables would both show it.
        for (int i = 3; i > 0; --i)
        {
            Packets.insert(Packets.begin(),
                           SPacket{1, Frames[0].m_uiTime - 40000u * uint64_t(i), 0, Frames[1].m_Bytes});
        }
        if (Case.m_bAudio)
        {
            // Audio starts 128 ms early in steps of 64 ms, so its first three packets fall at
            // -128, -64 and 0 ms relative to the key frame. Those are the ones left out, which is
            // the 3 subtracted from the audio count below.
            Packets = test::MergeAudio(Packets, AudioFrames, Frames[0].m_uiTime - 128000, 64000, 1);
        }
        auto pWriter = test::MakeWriter<CMP4FileFormatWriter>();
        Configure(pWriter.Get(), Case.m_iCodec, Case.m_bAudio ? 5 : 0);
        const std::string sName = sSource + ".mp4";
        Record(pWriter.Get(), sSource, L".mp4", Packets);

        EXPECT_EQ(DecodeErrors(sName), "");
        std::vector<std::string> Expected;
        std::string sKeys;
        for (size_t i = 0; i < Frames.size(); ++i)
        {
            // Flag 8 marks a key frame.
            const bool bKey = (Frames[i].m_iFlags & 8) != 0;
            Expected.push_back("video," + std::to_string(40 * i) + "," + (bKey ? "K" : "_"));
            // Sample numbers in the sync table start at 1, hence i + 1.
            sKeys += bKey ? (sKeys.empty() ? "" : " ") + std::to_string(i + 1) : "";
        }
        const size_t nAudio = Case.m_bAudio ? AudioFrames.size() - 3 : 0;
        for (size_t i = 0; i < nAudio; ++i)
        {
            // The first audio packet kept came 64 ms after the key frame, yet it is expected at 0:
            // each track counts from its own first sample.
            Expected.push_back("audio," + std::to_string(64 * i) + ",K");
        }
        std::vector<std::string> Probed = ProbePackets(sName);
        // How the two tracks are interleaved is not checked here, so both lists are sorted. They
        // sort as text, with 120 before 40, which does no harm because both follow the same order.
        std::sort(Expected.begin(), Expected.end());
        std::sort(Probed.begin(), Probed.end());
        EXPECT_EQ(Probed, Expected);

        std::map<std::string, std::string> Fields = test::ReadMp4Fields(Path(sName));
        // The free box sits before mdat while that has a short header. In the large file further
        // down it is gone and mdat's header takes 16 bytes.
        EXPECT_EQ(Fields["top"], "ftyp,free,mdat,moov");
        EXPECT_EQ(Fields["ftyp.major"], "M4V ");
        EXPECT_EQ(Fields["ftyp.compatible"], Case.m_iCodec == 7 ? "isom,iso2,avc1" : "isom,iso2");
        EXPECT_EQ(Fields["vide.stsd.entry"], Case.m_iCodec == 7 ? "avc1" : "hvc1");
        EXPECT_EQ(Fields["vide.stss"], sKeys);
        // One more than the highest track number in use.
        EXPECT_EQ(Fields["mvhd.next_track"], Case.m_bAudio ? "3" : "2");

        // The sample tables are the ".mif" records of each track.
        const test::SIndexFile Index = test::ReadIndexWithPython(Path(sSource + ".mif"));
        // Indexed by record type, 1 for video and 2 for audio; element 0 stays empty. The type
        // check in the loop keeps the end record, type 8, from indexing past the arrays.
        std::vector<uint64_t> Sizes[3];
        std::vector<uint64_t> Offsets[3];
        for (const test::SIndexRecord& Record : Index.m_Records)
        {
            if (Record.m_uiType == 1 || Record.m_uiType == 2)
            {
                Sizes[Record.m_uiType].push_back(Record.m_uiSize);
                Offsets[Record.m_uiType].push_back(Record.m_uiOffset);
            }
        }
        // Also shows that the three early frames are missing from the index, not just from the MP4
        // tables.
        EXPECT_EQ(Sizes[1].size(), 20u);
        EXPECT_EQ(Sizes[2].size(), nAudio);
        EXPECT_EQ(Fields["vide.stsz"], Joined(Sizes[1]));
        // One chunk offset for each sample, so each sample is a chunk of its own.
        EXPECT_EQ(Fields["vide.stco"], Joined(Offsets[1]));
        EXPECT_EQ(Index.m_Records.back().m_uiType, 8u);
        // mdat.start is where the data begins and mdat.size includes the 8-byte header. Start - 8
        // + size is thus the end of the box, which must be the offset in the index's end record.
        EXPECT_EQ(std::to_string(Index.m_Records.back().m_uiOffset),
                  std::to_string(std::stoull(Fields["mdat.start"]) - 8 + std::stoull(Fields["mdat.size"])));
        if (Case.m_bAudio)
        {
            EXPECT_EQ(Fields["soun.stsz"], Joined(Sizes[2]));
            EXPECT_EQ(Fields["soun.stco"], Joined(Offsets[2]));
            // A run of equal durations, as count x duration. At 16000 units a second, 1024 units
            // are the 64 ms between audio packets.
            EXPECT_EQ(Fields["soun.stts"], std::to_string(nAudio) + "x1024");
            EXPECT_EQ(Fields["soun.tkhd.id"], "2");
            EXPECT_EQ(Fields["soun.esds.es_id"], "2");
        }
        // AtomicParsley and mediainfo are extra checks; where they are not installed the test goes
        // on without them.
        if (test::HasProgram("AtomicParsley"))
        {
            int iExit = -1;
            const std::string sTree = RunShell("AtomicParsley " + Path(sName) + " -T", &iExit);
            EXPECT_EQ(iExit, 0) << sTree;
            for (const char* szAtom : {"ftyp", "mdat", "moov", "mvhd", "trak", "stsd", "stco"})
            {
                EXPECT_NE(sTree.find(std::string("Atom ") + szAtom), std::string::npos) << szAtom << "\n"
                                                                                        << sTree;
            }
        }
        if (test::HasProgram("mediainfo"))
        {
            // The early frames would raise the count above 20 if they had been kept.
            EXPECT_EQ(RunCommand("mediainfo --Inform='Video;%FrameCount% %Width%x%Height%' " + Path(sName)),
                      "20 160x120\n");
        }
    }
}

TEST_F(Mp4WriterTest, DurationsOfTenSecondsAndEverySampleLastsUntilTheNext)
{
    std::vector<uint8_t> Stream;
    std::vector<test::SFrame> Frames =
        test::MakeVideoFrames(Dir(), "libx264", "h264", Stream, 251, " -s 64x48 -preset ultrafast", "ten");
    // 251 frames and not 250: the last one then starts at exactly 10 s and lasts another 40 ms,
    // which gives the 10.04 s expected below.
    ASSERT_EQ(Frames.size(), 251u);
    SetHeaders(test::DecoderConfiguration(Dir(), Path("ten.h264"), "h264", "avcC"), {});
    auto pWriter = test::MakeWriter<CMP4FileFormatWriter>();
    Configure(pWriter.Get(), 7, 0);
    Record(pWriter.Get(), "ten", L".mp4", test::VideoPackets(Frames));
    std::map<std::string, std::string> Fields = test::ReadMp4Fields(Path("ten.mp4"));
    EXPECT_EQ(Fields["mvhd.timescale"], "1000");
    // The movie header counts milliseconds and the video track microseconds, so the same length
    // reads 10040 here and 10040000 there.
    EXPECT_EQ(Fields["mvhd.duration"], "10040");
    EXPECT_EQ(Fields["vide.mdhd.timescale"], "1000000");
    EXPECT_EQ(Fields["vide.mdhd.duration"], "10040000");
    EXPECT_EQ(Fields["vide.stts"], "251x40000");
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Path("ten.mp4")),
              "10.040000\n");
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=time_base,duration_ts -of csv=p=0 " +
                         Path("ten.mp4")),
              "1/1000000,10040000\n");

    // A late frame and two frames at the same time: durations up to the next sample, none 0.
    Frames.resize(6);
    // The times become 0, 40, 80, 150, 150 and 200 ms. The gaps are then 40, 40, 70, 0 and 50 ms,
    // and the empty one is written as 1 µs. The last frame has no successor and gets 40 ms,
    // although the gap before it was 50.
    Frames[3].m_uiTime += 30000;
    Frames[4].m_uiTime = Frames[3].m_uiTime;
    pWriter = test::MakeWriter<CMP4FileFormatWriter>();
    Configure(pWriter.Get(), 7, 0);
    Record(pWriter.Get(), "uneven", L".mp4", test::VideoPackets(Frames));
    Fields = test::ReadMp4Fields(Path("uneven.mp4"));
    EXPECT_EQ(Fields["vide.stts"], "2x40000 1x70000 1x1 1x50000 1x40000");
    // The two frames with equal times are both kept.
    EXPECT_EQ(ProbePackets("uneven.mp4").size(), 6u);
}

TEST_F(Mp4WriterTest, AudioOnlyAacIsAnAudioBrandFileOfOneTrack)
{
    std::vector<uint8_t> AudioConfig;
    const auto AudioFrames = test::MakeAacFrames(Dir(), 16000, 1.0, AudioConfig);
    ASSERT_GT(AudioFrames.size(), 10u);
    SetHeaders({}, AudioConfig);
    auto pWriter = test::MakeWriter<CMP4FileFormatWriter>();
    Configure(pWriter.Get(), 0, 5);
    // The first packet is at 2 s. Without video there is no key frame to wait for, so no audio is
    // left out and the count further down is the full number of packets.
    Record(pWriter.Get(), "voice", L".m4a", test::MergeAudio({}, AudioFrames, 2000000, 64000, 3));
    std::map<std::string, std::string> Fields = test::ReadMp4Fields(Path("voice.m4a"));
    // Brands are four characters long, so the space belongs to the name.
    EXPECT_EQ(Fields["ftyp.major"], "M4A ");
    EXPECT_EQ(Fields["ftyp.minor"], "512");
    EXPECT_EQ(Fields["track"], "soun");
    EXPECT_EQ(Fields.count("vide.tkhd.id"), 0u);
    // The audio track takes number 1 when there is no video track before it.
    EXPECT_EQ(Fields["soun.tkhd.id"], "1");
    // Volume is a fixed-point number with eight fractional bits, so 256 is 1.0.
    EXPECT_EQ(Fields["soun.tkhd.volume"], "256");
    EXPECT_EQ(Fields["mvhd.next_track"], "2");
    // Audio is timed in samples, unlike the video track's microseconds, so a packet of 1024
    // samples has an exact duration.
    EXPECT_EQ(Fields["soun.mdhd.timescale"], "16000");
    // Sizes of three nested descriptors, each with a tag byte and a length byte in front. The
    // innermost is the 2-byte audio header. The next has 13 bytes of its own plus 2 + 2, which
    // makes 17. The outer one has 3 bytes, then 2 + 17, then a closing descriptor of 3, which
    // makes 25.
    EXPECT_EQ(Fields["soun.esds.tag3"], "25");
    EXPECT_EQ(Fields["soun.esds.tag4"], "17");
    EXPECT_EQ(Fields["soun.esds.tag5"], "2");
    // The shell's printf turns the two header bytes into hexadecimal text; 20 and 8, for instance,
    // give 1408.
    EXPECT_EQ(Fields["soun.esds.config"], RunCommand("printf %02x%02x " + std::to_string(AudioConfig[0]) +
                                                     " " + std::to_string(AudioConfig[1])));
    EXPECT_EQ(Fields["soun.stts"], std::to_string(AudioFrames.size()) + "x1024");
    EXPECT_EQ(DecodeErrors("voice.m4a"), "");
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 " +
                         Path("voice.m4a")),
              "aac,16000\n");
}

TEST_F(Mp4WriterTest, AudioOtherThanAacIsLeftOutAndMissingHeadersAreLogged)
{
    // Collects the log messages of both recordings in this test, so it has to be in place before
    // the first one runs.
    CProcessLoggerScope Logger(ellDebug);
    std::vector<uint8_t> Stream;
    const auto Frames = test::MakeVideoFrames(Dir(), "libx264", "h264", Stream, 10);
    SetHeaders(test::DecoderConfiguration(Dir(), Path("source.h264"), "h264", "avcC"), {});
    auto pWriter = test::MakeWriter<CMP4FileFormatWriter>();
    // Audio codec 4 is PCM here, and no audio header was set for it.
    Configure(pWriter.Get(), 7, 4);
    std::vector<SPacket> Packets = test::VideoPackets(Frames);
    for (size_t i = 0; i < 5; ++i)
    {
        Packets.push_back({2, Frames[i].m_uiTime + 10000, 0, test::PatternBytes(320, uint32_t(i))});
    }
    // The audio packets were appended after the video. Sorting puts each one 10 ms behind its
    // frame, as a live source would deliver them.
    std::sort(Packets.begin(), Packets.end(),
              [](const SPacket& A, const SPacket& B) { return A.m_uiTime < B.m_uiTime; });
    Record(pWriter.Get(), "pcm", L".mp4", Packets);
    std::map<std::string, std::string> Fields = test::ReadMp4Fields(Path("pcm.mp4"));
    EXPECT_EQ(Fields["track"], "vide");
    EXPECT_EQ(Fields["mvhd.next_track"], "2");
    EXPECT_EQ(Fields.count("soun.tkhd.id"), 0u);
    EXPECT_EQ(DecodeErrors("pcm.mp4"), "");
    size_t nLeftOut = 0;
    for (const auto& Message : Logger->Messages())
    {
        nLeftOut += Message.m_sText.find("PCM audio is left out of") != std::string::npos ? 1 : 0;
    }
    // Five PCM packets were offered, so the message comes once for the file and not once for each
    // packet.
    EXPECT_EQ(nLeftOut, 1u);

    // No video header at all: the file closes, and says once that it cannot be played.
    SetHeaders({}, {});
    // The same writer takes a second file after closing the first.
    Configure(pWriter.Get(), 7, 0);
    Record(pWriter.Get(), "headless", L".mp4", test::VideoPackets(Frames));
    size_t nMissing = 0;
    for (const auto& Message : Logger->Messages())
    {
        // The log still holds the messages of the first recording, so the file name is needed to
        // count those of this one.
        nMissing += Message.m_sText.find("without its stream headers") != std::string::npos &&
                            Message.m_sText.find("headless") != std::string::npos
                        ? 1
                        : 0;
    }
    EXPECT_EQ(nMissing, 1u);
}

TEST_F(Mp4WriterTest, TrackHeaderSizesKeepTheAspectWithinTwoToOne)
{
    // The files here are never decoded, so a few header bytes are enough for the track to be
    // written.
    SetHeaders({1, 0x42, 0, 0x1e, 0xff}, {});
    const struct
    {
        int32_t m_iWidth;
        int32_t m_iHeight;
        // A picture wider than 2:1 gets more height and one narrower than 1:2 more width: 1920x480
        // becomes 1920x960, and 240x1920 becomes 960x1920. 1920x1080 is within the limits and
        // stays. If either side is 0, both are written as 0.
        const char* m_szSize;
    } aCases[] = {{1920, 1080, "1920x1080"},
                  {1920, 480, "1920x960"},
                  {240, 1920, "960x1920"},
                  {100, 0, "0x0"},
                  {0, 100, "0x0"}};
    for (const auto& Case : aCases)
    {
        // The size has to be in m_Video before Configure is called for the new writer.
        m_Video.m_iWidth = Case.m_iWidth;
        m_Video.m_iHeight = Case.m_iHeight;
        auto pWriter = test::MakeWriter<CMP4FileFormatWriter>();
        Configure(pWriter.Get(), 7, 0);
        Record(pWriter.Get(), "size", L".mp4", {{1, 1000, 0x08, {0, 0, 0, 1, 0x65, 1, 2, 3}}});
        std::map<std::string, std::string> Fields = test::ReadMp4Fields(Path("size.mp4"));
        EXPECT_EQ(Fields["vide.tkhd.width"] + "x" + Fields["vide.tkhd.height"], Case.m_szSize);
        // The 4-byte start code gives way to a 4-byte length, so the sample keeps the 8 bytes of
        // the frame.
        EXPECT_EQ(Fields["vide.stsz"], "8");
    }
}

TEST_F(Mp4WriterTest, LargeDataTakesTheSixtyFourBitHeaderAndChunkOffsets)
{
    std::vector<uint8_t> Stream;
    const auto Frames = test::MakeVideoFrames(Dir(), "libx264", "h264", Stream, 20);
    SetHeaders(test::DecoderConfiguration(Dir(), Path("source.h264"), "h264", "avcC"), {});
    auto pWriter = test::MakeWriter<CMP4FileFormatWriter>();
    // At 1000 bytes twenty small frames already count as large data, so the 64-bit layout is
    // tested without gigabytes on disk. The limit is set before the file is created.
    pWriter->SetLargeFileThreshold(1000);
    Configure(pWriter.Get(), 7, 0);
    Record(pWriter.Get(), "large", L".mp4", test::VideoPackets(Frames));
    std::map<std::string, std::string> Fields = test::ReadMp4Fields(Path("large.mp4"));
    EXPECT_EQ(Fields["top"], "ftyp,mdat,moov");
    EXPECT_EQ(Fields["mdat.header"], "16");
    // The 64-bit table replaces the 32-bit one; a file does not carry both.
    EXPECT_EQ(Fields.count("vide.stco"), 0u);
    const test::SIndexFile Index = test::ReadIndexWithPython(Path("large.mif"));
    std::vector<uint64_t> Offsets;
    // Leaves out the last record, which marks the end. The file has no audio, so the others are
    // the video samples.
    for (size_t i = 0; i + 1 < Index.m_Records.size(); ++i)
    {
        Offsets.push_back(Index.m_Records[i].m_uiOffset);
    }
    EXPECT_EQ(Fields["vide.co64"], Joined(Offsets));
    // Start + size - 16 is the end of the box, as in the first test but with the longer header.
    EXPECT_EQ(std::stoull(Fields["mdat.start"]) + std::stoull(Fields["mdat.size"]) - 16,
              Index.m_Records.back().m_uiOffset);
    EXPECT_EQ(ProbePackets("large.mp4").size(), 20u);
    EXPECT_EQ(DecodeErrors("large.mp4"), "");
}

TEST_F(Mp4WriterTest, FramesTooShortForTheirFramingAreDroppedWithALog)
{
    CProcessLoggerScope Logger(ellDebug);
    SetHeaders({1, 0x42, 0, 0x1e, 0xff}, {0x14, 0x08});
    auto pWriter = test::MakeWriter<CMP4FileFormatWriter>();
    Configure(pWriter.Get(), 7, 5);
    const std::vector<uint8_t> Key = {0, 0, 0, 1, 0x65, 1, 2, 3};
    // Seven header bytes and two of sound. The header is not stored in the MP4, which is why the
    // audio sample size below is 2.
    const std::vector<uint8_t> Adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0x21, 0x10};
    // Three packets have nothing to store: a video packet of 3 bytes, shorter than its start code;
    // an audio packet cut off inside its header; and a video packet that is a start code alone.
    // The good packets around them must still be written.
    Record(pWriter.Get(), "short", L".mp4",
           {{1, 1000, 0x08, Key},
            {2, 1500, 0, Adts},
            {1, 41000, 0, {0, 0, 1}},
            {2, 41500, 0, {0xFF, 0xF1, 0x50}},
            {1, 81000, 0, {0, 0, 0, 1}},
            {1, 121000, 0, Key}});
    std::map<std::string, std::string> Fields = test::ReadMp4Fields(Path("short.mp4"));
    EXPECT_EQ(Fields["vide.stsz"], "8 8");
    EXPECT_EQ(Fields["soun.stsz"], "2");
    size_t nDropped = 0;
    for (const auto& Message : Logger->Messages())
    {
        nDropped += Message.m_sText.find("dropped") != std::string::npos ? 1 : 0;
    }
    // One message for each packet dropped, unlike the single message for PCM audio.
    EXPECT_EQ(nDropped, 3u);
}

// Opt-in (TVX_LARGE_FILE_TESTS=1): five gigabytes of samples on disk.
TEST_F(Mp4WriterTest, FiveGigabytesOfSamplesWhenAskedFor)
{
    const char* szOptIn = getenv("TVX_LARGE_FILE_TESTS");
    // The null check must come first, because a string cannot be built from a null pointer.
    if (szOptIn == nullptr || std::string(szOptIn) != "1")
    {
        GTEST_SKIP() << "set TVX_LARGE_FILE_TESTS=1 to write a 5 GB file";
    }
    SetHeaders({1, 0x42, 0, 0x1e, 0xff}, {});
    auto pWriter = test::MakeWriter<CMP4FileFormatWriter>();
    Configure(pWriter.Get(), 7, 0);
    // The writer is driven by hand, so that one buffer can be written again and again; a packet
    // list would hold all five gigabytes in memory. The order is Create, Prepare, WriteFileHeader,
    // the frames, CloseFile.
    ASSERT_TRUE(pWriter->Create(m_Directory.Wide("huge"), L".mp4", L".mif"));
    pWriter->Prepare();
    ASSERT_TRUE(pWriter->WriteFileHeader());
    // A start code and a key frame byte followed by filler. The filler contains no zeros, so no
    // second start code appears inside the frame.
    std::vector<uint8_t> Frame(1000000, 0x5A);
    Frame[0] = Frame[1] = Frame[2] = 0;
    Frame[3] = 1;
    Frame[4] = 0x65;
    // 5000 frames of 1000000 bytes pass 4294967296, the limit of 32-bit sizes and offsets. The
    // threshold keeps its default here.
    for (uint64_t i = 0; i < 5000; ++i)
    {
        // Write takes just the bytes. Type, time and flags are read from these members, so they
        // must be set before each call.
        pWriter->m_iCurrentType = 1;
        pWriter->m_uiCurrentTime = 40000 * i;
        pWriter->m_iCurrentFlags = i == 0 ? 0x08 : 0;
        ASSERT_EQ(pWriter->Write(Frame.data(), int(Frame.size())), int(Frame.size()));
    }
    pWriter->CloseFile();
    ASSERT_EQ(pWriter->m_iWriteFailures, 0);
    std::map<std::string, std::string> Fields = test::ReadMp4Fields(Path("huge.mp4"));
    EXPECT_EQ(Fields["top"], "ftyp,mdat,moov");
    EXPECT_EQ(Fields["mdat.header"], "16");
    // The data plus the 16-byte header. Replacing each start code by a length of the same size
    // leaves the total unchanged.
    EXPECT_EQ(Fields["mdat.size"], "5000000016");
    EXPECT_EQ(Fields.count("vide.co64"), 1u);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
