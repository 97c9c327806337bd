// The AVI writer, checked through what it leaves on disk: ffprobe, ffmpeg's decoder with -xerror
// and mediainfo on streams, rates and frame counts, and the headers and "idx1" read back with
// python3's struct against the ".mif"; media made by ffmpeg at test time.
#include <gtest/gtest.h>

#include "recording/AVIFileFormatWriter.h"
#include "tests/recording/ContainerTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::RunCommand;
using test::SPacket;

// What the python script reports about one AVI file. The tests look fields up with at(), so a
// header the script did not report ends the test with an exception instead of comparing as an
// empty string.
struct SAviFile
{
    // Keyed by chunk and field, such as strh0.type for the first stream and strh1.type for the
    // second; movi and movi_end hold file positions as decimal text.
    std::map<std::string, std::string> m_Fields;
    // One text per idx1 entry in the order printed: chunk id, flags, offset and size, for example
    // "00dc 16 4 1002".
    std::vector<std::string> m_Index;
};

// Splits the script's output line by line: the text up to the first space is the key, and the
// rest, further spaces included, is the value. Output without such lines gives an empty result
// here, and the tests then fail on their lookups.
SAviFile ReadAviWithPython(const std::string& sPath)
{
    SAviFile File;
    std::istringstream Lines(RunCommand("python3 " + test::RecordingTestScript("read_avi.py") + " " + sPath));
    std::string sLine;
    while (std::getline(Lines, sLine))
    {
        const size_t nSpace = sLine.find(' ');
        if (nSpace == std::string::npos)
        {
            continue;
        }
        if (sLine.compare(0, nSpace, "idx1") == 0)
        {
            // All index lines share one key, so they go to a list; the map below would keep just
            // the first of them.
            File.m_Index.push_back(sLine.substr(nSpace + 1));
        }
        else
        {
            File.m_Fields.emplace(sLine.substr(0, nSpace), sLine.substr(nSpace + 1));
        }
    }
    return File;
}

// Adds a second source for the expected idx1: the ".mif" is written beside the AVI file, so both
// indexes must describe the same chunks.
class AviWriterTest : public test::ContainerWriterTest
{
protected:
    // The "idx1" entries the ".mif" records call for.
    std::vector<std::string> IndexFromMif(const std::string& sName, const SAviFile& File,
                                          const std::string& sVideoID, const std::string& sAudioID)
    {
        // The result takes the text form of SAviFile::m_Index, so that whole lists can be compared
        // with one EXPECT_EQ.
        const test::SIndexFile Index = test::ReadIndexWithPython(Path(sName + ".mif"));
        // The ".mif" counts offsets from the start of the file and idx1 from the movi position,
        // hence the subtraction below.
        const uint64_t uiMovi = std::stoull(File.m_Fields.at("movi"));
        std::vector<std::string> Entries;
        for (const test::SIndexRecord& Record : Index.m_Records)
        {
            // Types 1 and 2 are video and audio. Other records, such as the closing one, have no
            // idx1 entry.
            if (Record.m_uiType == 1 || Record.m_uiType == 2)
            {
                // Bit 0 of the ".mif" flags becomes the idx1 key frame flag 16. The ".mif" size
                // includes the 8 bytes of chunk id and length, which idx1 leaves out: a key frame
                // record of 1010 bytes at movi + 4 becomes "16 4 1002" after its id.
                Entries.push_back((Record.m_uiType == 1 ? sVideoID : sAudioID) + " " +
                                  ((Record.m_uiFlags & 1) != 0 ? "16" : "0") + " " +
                                  std::to_string(Record.m_uiOffset - uiMovi) + " " +
                                  std::to_string(Record.m_uiSize - 8));
            }
        }
        return Entries;
    }
};

// Codec numbers 7 and 5 must come out as H.264 and AAC. The audio packets hold two AAC frames
// each, yet the stream length and ffprobe's count are expected in AAC frames, so the writer has to
// account for frames and not for Write calls.
TEST_F(AviWriterTest, H264AndAacAgreeInOutsideToolsAndTheIndexMatchesTheMif)
{
    std::vector<uint8_t> Stream;
    const auto Frames = test::MakeVideoFrames(Dir(), "libx264", "h264", Stream, 25);
    ASSERT_EQ(Frames.size(), 25u);
    std::vector<uint8_t> AudioConfig;
    const auto AudioFrames = test::MakeAacFrames(Dir(), 16000, 0.9, AudioConfig);
    // DecoderConfiguration reads source.h264, so the video frames have to be made before this
    // call.
    SetHeaders(test::DecoderConfiguration(Dir(), Path("source.h264"), "h264", "avcC"), AudioConfig);
    auto pWriter = test::MakeWriter<CAVIFileFormatWriter>();
    Configure(pWriter.Get(), 7, 5);
    // An AAC frame of 1024 samples at 16000 Hz lasts 64000 microseconds.
    Record(pWriter.Get(), "av", L".avi",
           test::MergeAudio(test::VideoPackets(Frames), AudioFrames, Frames[0].m_uiTime, 64000, 2));

    // An odd decoder configuration fills its "strd" to an even size: ffmpeg, which skips that
    // chunk by its size alone, finds the next one where it starts and has nothing to say.
    EXPECT_EQ(DecodeErrors("av.avi"), "");
    // ffprobe prints fields in its own order, not the one asked for: the sample rate comes before
    // the frame rate, and a video stream has none to print. The audio stream is listed first.
    EXPECT_EQ(
        RunCommand("ffprobe -v error -count_frames -show_entries stream=codec_name,r_frame_rate,sample_rate,"
                   "nb_read_frames -of csv=p=0 " +
                   Path("av.avi")),
        "aac,16000,0/0," + std::to_string(AudioFrames.size()) + "\nh264,25/1,25\n");
    // Unlike the programs SetUp insists on, mediainfo is optional: without it these checks are
    // left out and the rest still runs.
    if (test::HasProgram("mediainfo"))
    {
        EXPECT_EQ(
            RunCommand("mediainfo --Inform='Video;%Format% %FrameRate% %FrameCount%' " + Path("av.avi")),
            "AVC 25.000 25\n");
        EXPECT_EQ(RunCommand("mediainfo --Inform='Audio;%Format% %SamplingRate%' " + Path("av.avi")),
                  "AAC 16000\n");
    }
    const SAviFile File = ReadAviWithPython(Path("av.avi"));
    // A RIFF size does not count its own 8 bytes of id and length.
    EXPECT_EQ(File.m_Fields.at("riff_size"), std::to_string(std::stoull(File.m_Fields.at("file_size")) - 8));
    EXPECT_EQ(File.m_Fields.at("strh0.type"), "auds");
    EXPECT_EQ(File.m_Fields.at("strh0.handler"), "AAC_");
    EXPECT_EQ(File.m_Fields.at("strh0.scale"), "1024");
    EXPECT_EQ(File.m_Fields.at("strh0.length"), std::to_string(AudioFrames.size()));
    EXPECT_EQ(File.m_Fields.at("strf0.tag"), "255");
    // The two bytes are the AudioSpecificConfig from MakeAacFrames, stored behind the wave format.
    EXPECT_EQ(File.m_Fields.at("strf0.extra"), "2");
    EXPECT_EQ(File.m_Fields.at("strh1.type"), "vids");
    EXPECT_EQ(File.m_Fields.at("strh1.handler"), "H264");
    EXPECT_EQ(File.m_Fields.at("strh1.length"), "25");
    // The main header counts the chunks of both streams, not just the pictures.
    EXPECT_EQ(File.m_Fields.at("avih.total_frames"), std::to_string(25 + AudioFrames.size()));
    EXPECT_EQ(File.m_Fields.at("avih.streams"), "2");
    EXPECT_EQ(File.m_Index, IndexFromMif("av", File, "01dc", "00wb"));
    const test::SIndexFile Index = test::ReadIndexWithPython(Path("av.mif"));
    // The ".mif" ends with a closing record whose offset is where the movi data stops.
    EXPECT_EQ(std::to_string(Index.m_Records.back().m_uiOffset), File.m_Fields.at("movi_end"));
}

TEST_F(AviWriterTest, VideoOnlyChunksPaddingAndMicrosecondsPerFrame)
{
    // Hand-made headers will do, since nothing decodes these files. They stay in the source for
    // both writers of this test.
    SetHeaders({1, 0x42, 0, 0x1e, 0xff}, {0x14, 0x08});
    // Video only at 25 fps: one stream, 00dc, scale 1 and rate 25, key frames flagged 16; a chunk
    // of 1,001 bytes is padded, indexed with 1,010 bytes and listed with 1,002.
    auto pWriter = test::MakeWriter<CAVIFileFormatWriter>();
    Configure(pWriter.Get(), 7, 0);
    // Flags 0x18 and 0x08 must both be indexed as key frames, so bit 0x08 alone is enough.
    Record(pWriter.Get(), "video", L".avi",
           {{1, 500000, 0x18, test::PatternBytes(1001, 1)},
            {1, 540000, 0, test::PatternBytes(600, 2)},
            {1, 580000, 0x08, test::PatternBytes(301, 3)}});
    SAviFile File = ReadAviWithPython(Path("video.avi"));
    EXPECT_EQ(File.m_Fields.at("avih.streams"), "1");
    EXPECT_EQ(File.m_Fields.at("strh0.type"), "vids");
    EXPECT_EQ(File.m_Fields.at("strh0.scale"), "1");
    EXPECT_EQ(File.m_Fields.at("strh0.rate"), "25");
    EXPECT_EQ(File.m_Fields.at("strh0.length"), "3");
    // The time from the first to the last packet divided by the number of chunks: 80000 / 3 =
    // 26666, not the 40000 between two frames.
    EXPECT_EQ(File.m_Fields.at("avih.us_per_frame"), "26666");
    const uint64_t uiMovi = std::stoull(File.m_Fields.at("movi"));
    // Each offset adds up the chunks before it with header and padding: 600 + 8 = 608 for the
    // second, 301 + 1 + 8 = 310 for the third. The first one starts at 4, behind the "movi" id.
    EXPECT_EQ(File.m_Index,
              (std::vector<std::string>{"00dc 16 4 1002", "00dc 0 " + std::to_string(4 + 1010) + " 600",
                                        "00dc 16 " + std::to_string(4 + 1010 + 608) + " 302"}));
    const test::SIndexFile Index = test::ReadIndexWithPython(Path("video.mif"));
    // Three packets and the closing record, which is checked below to lie at the end of the third
    // chunk.
    ASSERT_EQ(Index.m_Records.size(), 4u);
    EXPECT_EQ(Index.m_Records[0].m_uiSize, 1010u);
    EXPECT_EQ(Index.m_Records[0].m_uiOffset, uiMovi + 4);
    EXPECT_EQ(Index.m_Records[3].m_uiOffset, uiMovi + 4 + 1010 + 608 + 310);

    // Audio and video: the audio list first, 00wb and 01dc; 250 video and 100 audio chunks over
    // 10 s give 28,571 microseconds per chunk.
    pWriter = test::MakeWriter<CAVIFileFormatWriter>();
    // Has to come before Configure, which copies the descriptor into the writer.
    m_Audio.m_iSampleRate = 8000;
    Configure(pWriter.Get(), 7, 4);
    std::vector<SPacket> Packets;
    for (uint64_t i = 0; i < 250; ++i)
    {
        // 250 frames have 249 gaps, so dividing by 249 puts the last one at exactly 11000000 and
        // makes the span the full 10 seconds.
        Packets.push_back(
            {1, 1000000 + i * 10000000 / 249, i % 25 == 0 ? 0x08 : 0, test::PatternBytes(50, uint32_t(i))});
    }
    for (uint64_t i = 0; i < 100; ++i)
    {
        // The extra microsecond places the first audio packet behind the first video packet, which
        // the last two checks of this test rely on.
        Packets.push_back({2, 1000000 + i * 100000 + 1, 0, test::PatternBytes(1600, uint32_t(i))});
    }
    std::stable_sort(Packets.begin(), Packets.end(),
                     [](const SPacket& A, const SPacket& B) { return A.m_uiTime < B.m_uiTime; });
    Record(pWriter.Get(), "both", L".avi", Packets);
    File = ReadAviWithPython(Path("both.avi"));
    EXPECT_EQ(File.m_Fields.at("strh0.type"), "auds");
    EXPECT_EQ(File.m_Fields.at("strh1.type"), "vids");
    EXPECT_EQ(File.m_Fields.at("avih.total_frames"), "350");
    EXPECT_EQ(File.m_Fields.at("avih.us_per_frame"), "28571");
    EXPECT_EQ(File.m_Index, IndexFromMif("both", File, "01dc", "00wb"));
    EXPECT_EQ(File.m_Index.front().substr(0, 4), "01dc");
    EXPECT_EQ(File.m_Index[1].substr(0, 4), "00wb");
}

TEST_F(AviWriterTest, UncompressedAudioIsTimedByItsFormat)
{
    // The alignment is channels times bytes per sample, so 16-bit stereo gives 2 * 2 = 4.
    const struct
    {
        int32_t m_iCodec;
        int32_t m_iRate;
        int32_t m_iChannels;
        int32_t m_iSampleSize;
        const char* m_szTag;
        const char* m_szAlign;
        const char* m_szBits;
        const char* m_szProbed;
    } aCases[] = {{4, 8000, 1, 2, "1", "2", "16", "pcm_s16le,8000,1"},
                  {4, 16000, 2, 2, "1", "4", "16", "pcm_s16le,16000,2"},
                  {1, 8000, 1, 1, "6", "1", "8", "pcm_alaw,8000,1"},
                  {2, 8000, 1, 1, "7", "1", "8", "pcm_mulaw,8000,1"}};
    for (const auto& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szProbed);
        m_Audio.m_iSampleRate = Case.m_iRate;
        m_Audio.m_iNumberOfChannels = Case.m_iChannels;
        m_Audio.m_iChannelSampleSize = Case.m_iSampleSize;
        // The source offers no headers here, so the audio format has to come from the descriptor
        // alone.
        SetHeaders({}, {});
        auto pWriter = test::MakeWriter<CAVIFileFormatWriter>();
        Configure(pWriter.Get(), 0, Case.m_iCodec);
        // Two seconds of audio in 20 ms payloads.
        const size_t nPayload = size_t(Case.m_iRate / 50 * Case.m_iChannels * Case.m_iSampleSize);
        std::vector<SPacket> Packets;
        for (uint64_t i = 0; i < 100; ++i)
        {
            // The payload is 8000 / 50 * 1 * 2 = 320 bytes in the first case and 16000 / 50 * 2 *
            // 2 = 1280 in the second.
            Packets.push_back({2, 4000000 + 20000 * i, 0, test::PatternBytes(nPayload, uint32_t(i))});
        }
        Record(pWriter.Get(), "audio", L".avi", Packets);
        const SAviFile File = ReadAviWithPython(Path("audio.avi"));
        EXPECT_EQ(File.m_Fields.at("strf0.tag"), Case.m_szTag);
        EXPECT_EQ(File.m_Fields.at("strf0.align"), Case.m_szAlign);
        EXPECT_EQ(File.m_Fields.at("strf0.bits"), Case.m_szBits);
        EXPECT_EQ(File.m_Fields.at("strh0.scale"), "1");
        EXPECT_EQ(File.m_Fields.at("strh0.rate"), std::to_string(Case.m_iRate));
        // With scale 1 the length counts samples per channel and not chunks: 100 payloads of 20 ms
        // at 8000 Hz are 16000.
        EXPECT_EQ(File.m_Fields.at("strh0.length"), std::to_string(Case.m_iRate * 2));
        EXPECT_EQ(
            RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,nb_frames -of "
                       "csv=p=0 " +
                       Path("audio.avi")),
            std::string(Case.m_szProbed) + "," + std::to_string(Case.m_iRate * 2) + "\n");
        // The byte count below ends in a factor of 2 for the decoder's 16-bit output, whatever the
        // case's own sample size: one A-law byte becomes two, so 8000 Hz mono gives 32000 bytes.
        EXPECT_EQ(DecodeErrors("audio.avi"), "");
        // Two seconds of samples come out of the decoder.
        EXPECT_EQ(RunCommand("ffmpeg -v error -i " + Path("audio.avi") + " -f s16le - | wc -c"),
                  std::to_string(Case.m_iRate * 2 * Case.m_iChannels * 2) + "\n");
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
