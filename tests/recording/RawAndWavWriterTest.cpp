// The Raw and WAV writers and the base they share, checked through what they leave on disk: the
// media files with ffprobe, sox and mediainfo, the frame index with python3's struct, the XOR rule
// with a Python XOR and the ".sig" with the independent Python verifier.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/ByteOrder.h"
#include "foundation/Utf8.h"
#include "recording/RawFileFormatWriter.h"
#include "recording/WAVFileFormatWriter.h"
#include "security/MediaSigningKeyFile.h"
#include "tests/recording/RecordingTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CTemporaryDirectory;
using test::ReadWholeFile;
using test::RunCommand;
using test::RunShell;

using test::MakeVideoFrames;
using test::SFrame;

// Records frames through the Raw and WAV writers into a temporary folder and checks the files left
// there, mostly with outside programs, so that a writer is not judged by its own reading code.
// Record takes a writer through creating, preparing, writing the header, writing the frames and
// closing; stream, descriptor, key and signing settings have to be made before it. The tests then
// read the index, undo the XOR or verify the signature through the helpers. Those that look at the
// files during recording or make a write fail drive the same steps by hand. Writers are reused for
// several files, so their settings carry over from one to the next.
class RecordingWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip inside SetUp keeps the test body from running, so the tests can take these three
        // programs for granted. The sox test checks for its own two as well.
        for (const char* szProgram : {"python3", "ffprobe", "ffmpeg"})
        {
            if (!test::HasProgram(szProgram))
            {
                GTEST_SKIP() << szProgram << " is not installed";
            }
        }
    }

    // Creates, prepares and fills one file, then closes it.
    template <class TWriter>
    void Record(TWriter* pWriter, const std::string& sBase, const std::wstring& wsExtension, int32_t iType,
                const std::vector<SFrame>& Frames)
    {
        ASSERT_TRUE(pWriter->Create(m_Directory.Wide(sBase), wsExtension, L".mif"));
        pWriter->Prepare();
        ASSERT_TRUE(pWriter->WriteFileHeader());
        for (const SFrame& Frame : Frames)
        {
            // Write takes only bytes and a length; type, time and flags go through these members
            // and have to be set before the call they belong to.
            pWriter->m_iCurrentType = iType;
            pWriter->m_uiCurrentTime = Frame.m_uiTime;
            pWriter->m_iCurrentFlags = Frame.m_iFlags;
            ASSERT_EQ(pWriter->Write(Frame.m_Bytes.data(), int(Frame.m_Bytes.size())),
                      int(Frame.m_Bytes.size()));
            // The returned length alone does not prove that the bytes reached the disk, since
            // small frames are gathered in memory first. The failure counter is what tells of a
            // write that went wrong.
            ASSERT_EQ(pWriter->m_iWriteFailures, 0);
        }
        // Closing sends out what is still gathered and adds the end record, so the files may be
        // compared only after this.
        pWriter->CloseFile();
        EXPECT_FALSE(pWriter->IsOpen());
    }

    std::string Path(const std::string& sName) const { return m_Directory.Narrow(sName); }

    std::string MakeSigningKey()
    {
        std::string sKey;
        // Expecting emskCreated means one call per test folder, before any key file exists there.
        // It is an EXPECT because a fatal assertion cannot be used in a function that returns a
        // value.
        EXPECT_EQ(CMediaSigningKeyFile::LoadOrCreate(Path("signing.key"), sKey),
                  CMediaSigningKeyFile::emskCreated);
        return sKey;
    }

    int VerifySignature(const std::string& sBase, const std::string& sExtension,
                        const std::string& sXorKey = "")
    {
        // The exit code is the verdict: 0 when the signature matches and 1 when the file was
        // changed. The start value of -1 is neither, so it cannot pass for one of them.
        int iExit = -1;
        std::string sCommand = "python3 " + test::SignatureVerifier() + " verify " +
                               Path(sBase + sExtension) + " " + Path(sBase + ".sig") + " " +
                               Path("signing.key.pub");
        // The public key file lies beside the one MakeSigningKey made, so that call must come
        // first. Paths go into the command unquoted and the key in single quotes, so names with
        // spaces or a key with a quote would break it.
        if (!sXorKey.empty())
        {
            sCommand += " --xor-key '" + sXorKey + "'";
        }
        RunShell(sCommand, &iExit);
        return iExit;
    }

    std::vector<uint8_t> XorWithPython(const std::string& sKey, const std::string& sName)
    {
        // XOR with the same key is its own inverse, so one script run turns stored bytes back into
        // plain ones. The key is passed as UTF-8 and the result goes to a second file, leaving the
        // recording as it was.
        RunCommand("python3 " + test::RecordingTestScript("xor_file.py") + " '" + sKey + "' " + Path(sName) +
                   " " + Path(sName + ".plain"));
        return ReadWholeFile(Path(sName + ".plain"));
    }

    CTemporaryDirectory m_Directory;
};

TEST_F(RecordingWriterTest, RawVideoFromFfmpegIsStoredByteForByteAndIndexedPerFrame)
{
    struct SCase
    {
        const char* m_szCodec;
        const char* m_szFormat;
        const wchar_t* m_wszExtension;
    };
    for (const SCase& Case : {SCase{"libx264", "h264", L".H264"}, SCase{"libx265", "hevc", L".HEVC"}})
    {
        SCOPED_TRACE(Case.m_szFormat);
        std::vector<uint8_t> Stream;
        const std::vector<SFrame> Frames =
            MakeVideoFrames(m_Directory.Path().string(), Case.m_szCodec, Case.m_szFormat, Stream);
        ASSERT_EQ(Frames.size(), 20u);
        auto pWriter = test::MakeWriter<CRawFileFormatWriter>();
        pWriter->SetStream(7, -1, 0);
        const std::string sBase = std::string("raw_") + Case.m_szFormat;
        // Copies the wide characters one by one into narrow ones, which is right only for plain
        // ASCII extensions such as these.
        const std::string sExtension(Case.m_wszExtension, Case.m_wszExtension + wcslen(Case.m_wszExtension));
        Record(pWriter.Get(), sBase, Case.m_wszExtension, 1, Frames);

        // The concatenated frames are the stream itself, and ffprobe finds every frame in it.
        EXPECT_EQ(RunShell("cmp " + Path(sBase + sExtension) + " " +
                           Path(std::string("source.") + Case.m_szFormat)),
                  "");
        EXPECT_EQ(
            RunCommand(std::string("ffprobe -v error -f ") + Case.m_szFormat +
                       " -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                       Path(sBase + sExtension)),
            "20\n");

        const test::SIndexFile Index = test::ReadIndexWithPython(Path(sBase + ".mif"));
        EXPECT_EQ(Index.m_uiKind, 2u);
        EXPECT_FALSE(Index.m_bPartial);
        ASSERT_EQ(Index.m_Records.size(), Frames.size() + 1);
        // Frames lie end to end in the media file, so each record's offset must be the sum of the
        // sizes before it.
        uint64_t uiOffset = 0;
        for (size_t i = 0; i < Frames.size(); ++i)
        {
            const test::SIndexRecord& Record = Index.m_Records[i];
            EXPECT_EQ(Record.m_uiTime, 40000 * i);
            EXPECT_EQ(Record.m_uiOffset, uiOffset);
            EXPECT_EQ(Record.m_uiSize, Frames[i].m_Bytes.size());
            // The index keeps the frame flags in another form: 0x08 becomes 1 and 0x10 becomes 2,
            // as the next test shows, so a frame with both has 3.
            EXPECT_EQ(Record.m_uiFlags, Frames[i].m_iFlags != 0 ? 3u : 0u);
            EXPECT_EQ(Record.m_uiType, 1u);
            uiOffset += Frames[i].m_Bytes.size();
        }
        EXPECT_EQ(Index.m_Records.back().m_uiType, 8u);
        // The end record describes no frame: it has type 8 and size 0, and its offset is the
        // length of the media file.
        EXPECT_EQ(Index.m_Records.back().m_uiOffset, Stream.size());
        EXPECT_EQ(Index.m_Records.back().m_uiSize, 0u);
    }
}

TEST_F(RecordingWriterTest, RawIndexOfThreeFramesAndTheNextFileTakesItsOwnStartTime)
{
    auto pWriter = test::MakeWriter<CRawFileFormatWriter>();
    pWriter->SetStream(1, -1, 0);
    const std::vector<SFrame> Frames = {{1000000, 0x08, test::PatternBytes(100, 1)},
                                        {1040000, 0x10, test::PatternBytes(250, 2)},
                                        {1080000, 0x00, test::PatternBytes(80, 3)}};
    Record(pWriter.Get(), "three", L".H264", 1, Frames);
    EXPECT_EQ(ReadWholeFile(Path("three.H264")).size(), 430u);
    test::SIndexFile Index = test::ReadIndexWithPython(Path("three.mif"));
    ASSERT_EQ(Index.m_Records.size(), 4u);
    // The sizes 100, 250 and 80 add up to offsets 0, 100 and 350, with the end record at 430.
    // Times count from the first frame, 1000000, and the end record repeats the last frame's
    // 80000.
    const uint64_t auiOffsets[] = {0, 100, 350, 430};
    const uint32_t auiSizes[] = {100, 250, 80, 0};
    const uint32_t auiFlags[] = {1, 2, 0, 0};
    const uint64_t auiTimes[] = {0, 40000, 80000, 80000};
    const uint32_t auiTypes[] = {1, 1, 1, 8};
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(Index.m_Records[i].m_uiOffset, auiOffsets[i]) << i;
        EXPECT_EQ(Index.m_Records[i].m_uiSize, auiSizes[i]) << i;
        EXPECT_EQ(Index.m_Records[i].m_uiFlags, auiFlags[i]) << i;
        EXPECT_EQ(Index.m_Records[i].m_uiTime, auiTimes[i]) << i;
        EXPECT_EQ(Index.m_Records[i].m_uiType, auiTypes[i]) << i;
    }
    // A second close writes no second end record.
    pWriter->CloseFile();
    EXPECT_EQ(test::ReadIndexWithPython(Path("three.mif")).m_Records.size(), 4u);

    // The reused writer's next file starts its own clock.
    Record(pWriter.Get(), "next", L".H264", 1,
           {{9000000, 0x08, test::PatternBytes(10, 4)}, {9500000, 0, test::PatternBytes(10, 5)}});
    Index = test::ReadIndexWithPython(Path("next.mif"));
    ASSERT_EQ(Index.m_Records.size(), 3u);
    EXPECT_EQ(Index.m_Records[0].m_uiTime, 0u);
    // 9500000 - 9000000 is 500000. Had the first file's start been kept, the two times would be
    // 8000000 and 8500000.
    EXPECT_EQ(Index.m_Records[1].m_uiTime, 500000u);
}

// PCM made by sox, recorded in chunks; returns the raw samples.
std::vector<uint8_t> MakePcm(const std::string& sDirectory, int iRate, int iChannels, double dSeconds)
{
    // Rate and channel count are part of the name, so the cases of one test do not overwrite each
    // other's samples.
    const std::string sPath =
        sDirectory + "/pcm_" + std::to_string(iRate) + "_" + std::to_string(iChannels) + ".raw";
    RunShell("sox -n -r " + std::to_string(iRate) + " -c " + std::to_string(iChannels) +
             " -b 16 -e signed-integer -t raw " + sPath + " synth " + std::to_string(dSeconds) + " sine 440");
    return ReadWholeFile(sPath);
}

// Describes 16-bit PCM to a writer; the sample size is in bytes. The stream numbers are the mirror
// of the video writers', with 0 and -1 changing places. Call it before Record, whose header
// carries these values; a reused writer keeps them for its next file.
void SetPcmDescriptor(CFileFormatStreamWriter* pWriter, int iRate, int iChannels)
{
    pWriter->SetStream(3, 0, -1);
    pWriter->m_AudioDescriptor.m_iCompressionAlgorithm = 4;
    pWriter->m_AudioDescriptor.m_iSampleRate = iRate;
    pWriter->m_AudioDescriptor.m_iNumberOfChannels = iChannels;
    pWriter->m_AudioDescriptor.m_iChannelSampleSize = 2;
}

// Cuts the samples into frames of nChunk bytes, uiStep µs apart, starting at time 100. The last
// one holds what is left, so 3001 bytes in chunks of 1000 give 1000, 1000, 1000 and 1. Empty input
// gives no frames, and nChunk must not be 0.
std::vector<SFrame> Chunks(const std::vector<uint8_t>& Pcm, size_t nChunk, uint64_t uiStep)
{
    std::vector<SFrame> Frames;
    for (size_t i = 0; i < Pcm.size(); i += nChunk)
    {
        Frames.push_back({100 + uiStep * (i / nChunk), 0,
                          std::vector<uint8_t>(Pcm.begin() + long(i),
                                               Pcm.begin() + long(std::min(Pcm.size(), i + nChunk)))});
    }
    return Frames;
}

TEST_F(RecordingWriterTest, WavFromSoxReadsBackInSoxFfprobeAndMediainfo)
{
    if (!test::HasProgram("sox") || !test::HasProgram("mediainfo"))
    {
        GTEST_SKIP() << "sox or mediainfo is not installed";
    }
    struct SCase
    {
        int m_iRate;
        int m_iChannels;
        double m_dSeconds;
        const char* m_szDuration;
    };
    for (const SCase& Case : {SCase{8000, 1, 2.0, "00:00:02.00"}, SCase{44100, 2, 1.5, "00:00:01.50"}})
    {
        SCOPED_TRACE(Case.m_iRate);
        const std::vector<uint8_t> Pcm =
            MakePcm(m_Directory.Path().string(), Case.m_iRate, Case.m_iChannels, Case.m_dSeconds);
        // The expected sizes are 8000 * 1 * 2 * 2.0 = 32000 and 44100 * 2 * 2 * 1.5 = 264600
        // bytes. This also stops the test early if sox produced nothing.
        ASSERT_EQ(Pcm.size(), size_t(Case.m_iRate * Case.m_iChannels * 2 * Case.m_dSeconds));
        auto pWriter = test::MakeWriter<CWAVFileFormatWriter>();
        SetPcmDescriptor(pWriter.Get(), Case.m_iRate, Case.m_iChannels);
        const std::string sBase = "pcm" + std::to_string(Case.m_iRate);
        // 4000 bytes are a quarter of a second only at 8000 Hz mono. At 44100 Hz stereo they last
        // about 23 ms, yet the durations below still hold, because they follow from the amount of
        // data and not from the frame times.
        Record(pWriter.Get(), sBase, L".WAV", 2, Chunks(Pcm, 4000, 250000));
        const std::string sWav = Path(sBase + ".WAV");

        const std::string sSox = RunShell("sox --i " + sWav);
        EXPECT_NE(sSox.find("Sample Rate    : " + std::to_string(Case.m_iRate)), std::string::npos) << sSox;
        EXPECT_NE(sSox.find("Channels       : " + std::to_string(Case.m_iChannels)), std::string::npos)
            << sSox;
        EXPECT_NE(sSox.find("Precision      : 16-bit"), std::string::npos) << sSox;
        EXPECT_NE(sSox.find(std::string("Duration       : ") + Case.m_szDuration), std::string::npos) << sSox;
        // The duration text is chosen between just two values, so a case of another length needs
        // its own text here.
        EXPECT_EQ(RunCommand("ffprobe -v error -show_entries "
                             "stream=codec_name,sample_rate,channels,bits_per_sample,duration "
                             "-of csv=p=0 " +
                             sWav),
                  "pcm_s16le," + std::to_string(Case.m_iRate) + "," + std::to_string(Case.m_iChannels) +
                      ",16," + (Case.m_dSeconds == 2.0 ? "2.000000" : "1.500000") + "\n");
        EXPECT_EQ(RunCommand("mediainfo --Inform='Audio;%SamplingRate% %Channel(s)% %BitDepth% %Duration%' " +
                             sWav),
                  std::to_string(Case.m_iRate) + " " + std::to_string(Case.m_iChannels) + " 16 " +
                      std::to_string(int(Case.m_dSeconds * 1000)) + "\n");
        // The samples sox reads back are the ones recorded.
        RunShell("sox " + sWav + " -t raw " + Path(sBase + ".back.raw"));
        // Comparing inside EXPECT_TRUE keeps the sample bytes out of the message when the two
        // differ.
        EXPECT_TRUE(ReadWholeFile(Path(sBase + ".back.raw")) == Pcm);
    }
}

TEST_F(RecordingWriterTest, WavHeaderFieldsAndTheEndRecordMarksTheEndOfTheData)
{
    auto pWriter = test::MakeWriter<CWAVFileFormatWriter>();
    SetPcmDescriptor(pWriter.Get(), 8000, 1);
    Record(pWriter.Get(), "case", L".WAV", 2, Chunks(test::PatternBytes(16000, 9), 1600, 100000));
    const std::string sFields = RunCommand("python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
                                           "print(d[0:4], struct.unpack_from('<I',d,4)[0], d[8:16], "
                                           "struct.unpack_from('<IHHIIHH',d,16), d[36:40], "
                                           "struct.unpack_from('<I',d,40)[0], len(d))\" " +
                                           Path("case.WAV"));
    // With 16000 bytes of samples behind a 44-byte header the file has 16044 bytes, and the RIFF
    // size leaves out the first 8, giving 16036. The 16000 inside the brackets is the byte rate,
    // 8000 samples of 2 bytes.
    EXPECT_EQ(sFields, "b'RIFF' 16036 b'WAVEfmt ' (16, 1, 1, 8000, 16000, 2, 16) b'data' 16000 16044\n");
    const test::SIndexFile Index = test::ReadIndexWithPython(Path("case.mif"));
    // 16000 bytes in chunks of 1600 are ten records and the end record. Offsets count from the
    // start of the file, so the first chunk is at 44, the last at 44 + 14400 = 14444, and the end
    // at 16044.
    ASSERT_EQ(Index.m_Records.size(), 11u);
    EXPECT_EQ(Index.m_Records[0].m_uiOffset, 44u);
    EXPECT_EQ(Index.m_Records[9].m_uiOffset, 44u + 9 * 1600);
    EXPECT_EQ(Index.m_Records[10].m_uiType, 8u);
    EXPECT_EQ(Index.m_Records[10].m_uiOffset, 16044u);

    // Closed before any payload: a header with data size 0 that the tools accept.
    Record(pWriter.Get(), "empty", L".WAV", 2, {});
    const std::vector<uint8_t> Empty = ReadWholeFile(Path("empty.WAV"));
    // The size must be certain before the reads below, which take four bytes up to the very end of
    // these 44. The RIFF size is then 44 - 8 = 36.
    ASSERT_EQ(Empty.size(), 44u);
    EXPECT_EQ(ReadUInt32LE(Empty.data() + 40), 0u);
    EXPECT_EQ(ReadUInt32LE(Empty.data() + 4), 36u);
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 " +
                         Path("empty.WAV")),
              "8000,1\n");
}

TEST_F(RecordingWriterTest, XorObfuscationRestoresWithPythonAndLeavesIndexAndSignaturePlain)
{
    const std::string sSigningKey = MakeSigningKey();
    const std::vector<SFrame> Frames = {{10, 0x08, test::PatternBytes(100, 11)},
                                        {20, 0x00, test::PatternBytes(250, 12)},
                                        {30, 0x00, test::PatternBytes(81, 13)}};
    std::vector<uint8_t> Plain;
    for (const SFrame& Frame : Frames)
    {
        Plain.insert(Plain.end(), Frame.m_Bytes.begin(), Frame.m_Bytes.end());
    }
    // Raw: the stored bytes follow the rule, the index equals the plain recording's.
    auto pRaw = test::MakeWriter<CRawFileFormatWriter>();
    pRaw->SetStream(1, -1, 0);
    Record(pRaw.Get(), "plain", L".H264", 1, Frames);
    // The writer has already made the plain file; key and signing are switched on only for the
    // second one, so the two recordings differ in nothing else.
    pRaw->SetEncryption(true, L"k\u00e9y!");
    pRaw->m_bSign = true;
    pRaw->SetSigningKey(sSigningKey);
    Record(pRaw.Get(), "xor", L".H264", 1, Frames);
    EXPECT_TRUE(ReadWholeFile(Path("xor.H264")) != Plain);
    // The key is four characters but five bytes, as the accented letter takes two in UTF-8. The
    // rule repeats bytes, so a writer going by wide characters would not match the script.
    EXPECT_TRUE(XorWithPython("k\u00e9y!", "xor.H264") == Plain);
    // Both recordings have the same frames, and the index counts times from the first, so the
    // files must agree byte for byte. Applying the XOR to the index as well would show here.
    EXPECT_TRUE(ReadWholeFile(Path("xor.mif")) == ReadWholeFile(Path("plain.mif")));
    EXPECT_EQ(VerifySignature("xor", ".H264", "k\u00e9y!"), 0);
    EXPECT_EQ(ReadWholeFile(Path("xor.sig")).size() % 4, 1u); // hex digits and one colon, in the clear

    // WAV under a two-byte key: the header rewritten at close stays aligned with the rule.
    auto pWav = test::MakeWriter<CWAVFileFormatWriter>();
    SetPcmDescriptor(pWav.Get(), 8000, 1);
    pWav->SetEncryption(true, L"Zq");
    pWav->m_bSign = true;
    pWav->SetSigningKey(sSigningKey);
    const std::vector<uint8_t> Pcm = test::PatternBytes(3001, 14); // odd, so the key is mid-way at close
    Record(pWav.Get(), "xorwav", L".WAV", 2, Chunks(Pcm, 1000, 1000));
    // The file ends at 44 + 3001 = 3045, an odd position, where the second key byte would come
    // next. The sizes rewritten at close lie near the start, so their key bytes must be chosen by
    // their place in the file and not by where writing had got to.
    const std::vector<uint8_t> Restored = XorWithPython("Zq", "xorwav.WAV");
    ASSERT_EQ(Restored.size(), 44u + Pcm.size());
    EXPECT_EQ(std::string(Restored.begin(), Restored.begin() + 4), "RIFF");
    EXPECT_EQ(ReadUInt32LE(Restored.data() + 40), 3001u);
    EXPECT_TRUE(std::equal(Pcm.begin(), Pcm.end(), Restored.begin() + 44));
    EXPECT_EQ(VerifySignature("xorwav", ".WAV", "Zq"), 0);

    // Enabled with an empty key: plain.
    auto pEmpty = test::MakeWriter<CRawFileFormatWriter>();
    pEmpty->SetStream(1, -1, 0);
    pEmpty->SetEncryption(true, L"");
    Record(pEmpty.Get(), "emptykey", L".H264", 1, Frames);
    EXPECT_TRUE(ReadWholeFile(Path("emptykey.H264")) == Plain);
}

// The media file as a reader of a recording still being written finds it: after every write, each
// element the index on disk lists is wholly in the media file on disk, stored by the XOR rule.
// Small frames are gathered and elements beyond the gathering (64 KiB) go straight on, in order;
// the finished file is the stream.
TEST_F(RecordingWriterTest, EveryElementTheIndexListsIsInTheMediaFileWhileRecording)
{
    std::vector<SFrame> Frames;
    for (uint32_t i = 0; i < 100; ++i)
    {
        // Frames 0, 25, 50 and 75 are larger than the gathering and frame 37 is exactly its size,
        // 65536. The others have 1500 to 2860 bytes, so many of them fit into it together.
        const size_t nSize = i % 25 == 0 ? 70000 : i == 37 ? 65536 : 1500 + (i % 9) * 170;
        Frames.push_back(
            {1000000 + uint64_t(i) * 40000, i % 25 == 0 ? 0x08 : 0, test::PatternBytes(nSize, i)});
    }
    struct SCase
    {
        const char* m_szName;
        std::wstring m_wsKey;
    };
    const SCase Cases[] = {{"plain", L""}, {"obfuscated", L"k\u00e9y!"}};
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        // The key in UTF-8 bytes serves both for the expected stream and for the script; when it
        // is empty, the same code runs the plain case.
        const std::string sKey = WideToUtf8(Case.m_wsKey);
        const std::string sBase = std::string("reader_") + Case.m_szName;
        auto pWriter = test::MakeWriter<CRawFileFormatWriter>();
        pWriter->SetStream(1, -1, 0);
        pWriter->SetEncryption(!sKey.empty(), Case.m_wsKey);
        ASSERT_TRUE(pWriter->Create(m_Directory.Wide(sBase), L".H264", L".mif"));
        pWriter->Prepare();
        ASSERT_TRUE(pWriter->WriteFileHeader());
        std::vector<uint8_t> Stream;
        // The stream as it is stored: XORed with the key repeated from the file's start.
        std::vector<uint8_t> Stored;
        size_t nListedMost = 0;
        for (size_t i = 0; i < Frames.size(); ++i)
        {
            const SFrame& Frame = Frames[i];
            pWriter->m_iCurrentType = 1;
            pWriter->m_uiCurrentTime = Frame.m_uiTime;
            pWriter->m_iCurrentFlags = Frame.m_iFlags;
            ASSERT_EQ(pWriter->Write(Frame.m_Bytes.data(), int(Frame.m_Bytes.size())),
                      int(Frame.m_Bytes.size()));
            ASSERT_EQ(pWriter->m_iWriteFailures, 0);
            for (uint8_t b : Frame.m_Bytes)
            {
                // Stream.size() is this byte's position in the file, so it must be read before the
                // byte is added to Stream. Taking the position within the frame instead would
                // start the key again at each frame.
                Stored.push_back(
                    uint8_t(b ^ (sKey.empty() ? 0 : uint8_t(sKey[Stream.size() % sKey.size()]))));
                Stream.push_back(b);
            }
            const std::vector<uint8_t> Media = ReadWholeFile(Path(sBase + ".H264"));
            // The file may be behind what was handed in, as frames wait in the gathering, but must
            // not be ahead of it. The length is checked first because std::equal would otherwise
            // read past the end of Stored.
            ASSERT_LE(Media.size(), Stored.size()) << "after frame " << i;
            ASSERT_TRUE(std::equal(Media.begin(), Media.end(), Stored.begin())) << "after frame " << i;
            const std::vector<uint8_t> Index = ReadWholeFile(Path(sBase + ".mif"));
            ASSERT_GE(Index.size(), 4u);
            // After the 4-byte header only whole 25-byte records may be on disk. The check before
            // this one also keeps the unsigned subtraction from wrapping.
            ASSERT_EQ((Index.size() - 4) % 25, 0u);
            const size_t nListed = (Index.size() - 4) / 25;
            // The index may list fewer frames than were written so far, but not one that has yet
            // to be handed in.
            ASSERT_LE(nListed, i + 1);
            nListedMost = std::max(nListedMost, nListed);
            uint64_t uiExpectedOffset = 0;
            for (size_t j = 0; j < nListed; ++j)
            {
                const uint64_t uiOffset = ReadUInt64LE(Index.data() + 4 + j * 25 + 8);
                const uint32_t uiSize = ReadUInt32LE(Index.data() + 4 + j * 25 + 16);
                ASSERT_EQ(uiOffset, uiExpectedOffset) << "after frame " << i << ", record " << j;
                ASSERT_EQ(uiSize, Frames[j].m_Bytes.size()) << "after frame " << i << ", record " << j;
                // This is the promise to a reader: whatever offset and size the index gives can be
                // read in full at once. It holds only if the media bytes go to disk before the
                // records that name them.
                ASSERT_LE(uiOffset + uiSize, Media.size()) << "after frame " << i << ", record " << j;
                uiExpectedOffset += uiSize;
            }
        }
        // Four seconds of frames: the index reached the disk before the close.
        EXPECT_GT(nListedMost, 50u);
        pWriter->CloseFile();
        EXPECT_TRUE(ReadWholeFile(Path(sBase + ".H264")) == Stored);
        if (!sKey.empty())
        {
            EXPECT_TRUE(XorWithPython(sKey, sBase + ".H264") == Stream);
        }
        const test::SIndexFile Index = test::ReadIndexWithPython(Path(sBase + ".mif"));
        ASSERT_EQ(Index.m_Records.size(), Frames.size() + 1);
        EXPECT_EQ(Index.m_Records.back().m_uiOffset, Stream.size());
    }

    // A writer let go with its file still open leaves what it was handed, listed in the index.
    auto pWriter = test::MakeWriter<CRawFileFormatWriter>();
    pWriter->SetStream(1, -1, 0);
    ASSERT_TRUE(pWriter->Create(m_Directory.Wide("let_go"), L".H264", L".mif"));
    // WriteFileHeader is left out here, yet the index is still expected to start with its 4-byte
    // header.
    pWriter->Prepare();
    std::vector<uint8_t> Stream;
    // Frames 1 to 3 have 1670, 1840 and 2010 bytes, 5520 together, far below the size of the
    // gathering. Frame 0 is left out because it would go straight to the file.
    for (size_t i = 1; i < 4; ++i)
    {
        pWriter->m_iCurrentType = 1;
        pWriter->m_uiCurrentTime = Frames[i].m_uiTime;
        pWriter->m_iCurrentFlags = 0;
        ASSERT_EQ(pWriter->Write(Frames[i].m_Bytes.data(), int(Frames[i].m_Bytes.size())),
                  int(Frames[i].m_Bytes.size()));
        Stream.insert(Stream.end(), Frames[i].m_Bytes.begin(), Frames[i].m_Bytes.end());
    }
    // Letting go of the only reference destroys the writer without a CloseFile, so its destruction
    // has to send out the gathered bytes and their records.
    pWriter = nullptr;
    EXPECT_TRUE(ReadWholeFile(Path("let_go.H264")) == Stream);
    // 79 bytes are the header and three records: the frames are listed, but no end record is added
    // on this way out.
    EXPECT_EQ(ReadWholeFile(Path("let_go.mif")).size(), 4u + 3 * 25);
}

// A write that fails part way, whether of gathered frames or of an element larger than the
// gathering, counts as a write failure; the index keeps exactly the elements whose bytes arrived,
// the end record marks the file's real end, and the signature covers the file as it is, its XOR
// rule kept.
TEST_F(RecordingWriterTest, AFailedWriteKeepsTheIndexAndSignatureTrueToTheFile)
{
    const std::string sSigningKey = MakeSigningKey();
    struct SCase
    {
        const char* m_szName;
        size_t m_nFailingSize;
        uint64_t m_uiFailingDelay;
    };
    // The failing element comes a second after the others (its record sends everything gathered
    // to the file) or is too large to be gathered.
    const SCase Cases[] = {{"gathered frame", 1000, 1000000},
                           {"element larger than the gathering", 70000, 40000}};
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        // The failing size is part of the name, so the two cases work on separate files.
        const std::string sBase = std::string("failed_") + std::to_string(Case.m_nFailingSize);
        auto pWriter = test::MakeWriter<CRawFileFormatWriter>();
        pWriter->SetStream(1, -1, 0);
        pWriter->SetEncryption(true, L"Zq7");
        pWriter->m_bSign = true;
        pWriter->SetSigningKey(sSigningKey);
        ASSERT_TRUE(pWriter->Create(m_Directory.Wide(sBase), L".H264", L".mif"));
        pWriter->Prepare();
        ASSERT_TRUE(pWriter->WriteFileHeader());
        std::vector<uint8_t> Plain;
        uint64_t uiTime = 1000000;
        for (uint32_t i = 0; i < 10; ++i, uiTime += 40000)
        {
            const std::vector<uint8_t> Bytes = test::PatternBytes(1000, i);
            pWriter->m_iCurrentType = 1;
            pWriter->m_uiCurrentTime = uiTime;
            pWriter->m_iCurrentFlags = 0;
            ASSERT_EQ(pWriter->Write(Bytes.data(), 1000), 1000);
            Plain.insert(Plain.end(), Bytes.begin(), Bytes.end());
        }
        const std::vector<uint8_t> Failing = test::PatternBytes(Case.m_nFailingSize, 99);
        {
            // Half a kilobyte of the failing element fits.
            test::CFileSizeLimit Limit(Plain.size() + 500);
            // The loop has already moved uiTime one step past the last frame, at 1360000. Taking
            // that step back puts the failing element at 2360000 in the first case and at 1400000
            // in the second.
            pWriter->m_uiCurrentTime = uiTime - 40000 + Case.m_uiFailingDelay;
            pWriter->Write(Failing.data(), int(Failing.size()));
            // The failure must be counted during the Write itself and not first at the close. What
            // Write returned is left unchecked.
            EXPECT_NE(pWriter->m_iWriteFailures, 0);
        }
        pWriter->CloseFile();
        // The 500 bytes that arrived stay in the file, stored by the key running on from byte
        // 10000, so they count as part of the expected content.
        Plain.insert(Plain.end(), Failing.begin(), Failing.begin() + 500);
        EXPECT_TRUE(XorWithPython("Zq7", sBase + ".H264") == Plain);
        const test::SIndexFile Index = test::ReadIndexWithPython(Path(sBase + ".mif"));
        // Ten whole frames and the end record; the element cut short gets no record of its own.
        ASSERT_EQ(Index.m_Records.size(), 11u);
        for (size_t j = 0; j < 10; ++j)
        {
            EXPECT_EQ(Index.m_Records[j].m_uiOffset, j * 1000) << j;
            EXPECT_EQ(Index.m_Records[j].m_uiSize, 1000u) << j;
        }
        EXPECT_EQ(Index.m_Records.back().m_uiType, 8u);
        // The end record must say 10500, the real length, and not 10000, where the last listed
        // frame ends.
        EXPECT_EQ(Index.m_Records.back().m_uiOffset, Plain.size());
        EXPECT_EQ(VerifySignature(sBase, ".H264", "Zq7"), 0);
    }
}

TEST_F(RecordingWriterTest, SignaturesOfFinishedFilesVerifyAndTamperingShows)
{
    const std::string sSigningKey = MakeSigningKey();
    auto pWav = test::MakeWriter<CWAVFileFormatWriter>();
    SetPcmDescriptor(pWav.Get(), 8000, 1);
    pWav->m_bSign = true;
    pWav->SetSigningKey(sSigningKey);
    Record(pWav.Get(), "signed", L".WAV", 2, Chunks(test::PatternBytes(6400, 21), 640, 40000));
    // The finished file as it lies, header and all, is what the signature covers.
    EXPECT_EQ(VerifySignature("signed", ".WAV"), 0);
    std::vector<uint8_t> Bytes = ReadWholeFile(Path("signed.WAV"));
    // Flips a single bit among the samples, well behind the 44-byte header, and leaves the length
    // as it was, so only a check of the content can notice it.
    Bytes[2000] ^= 0x40;
    test::WriteWholeFile(Path("signed.WAV"), Bytes);
    EXPECT_EQ(VerifySignature("signed", ".WAV"), 1);

    // Signed and never written: the signature covers the empty input.
    auto pRaw = test::MakeWriter<CRawFileFormatWriter>();
    pRaw->SetStream(1, -1, 0);
    pRaw->m_bSign = true;
    pRaw->SetSigningKey(sSigningKey);
    Record(pRaw.Get(), "nothing", L".H264", 1, {});
    // A Raw file has no header, so without frames it is empty; the signature file must be made all
    // the same.
    EXPECT_EQ(ReadWholeFile(Path("nothing.H264")).size(), 0u);
    EXPECT_EQ(VerifySignature("nothing", ".H264"), 0);

    // Signing off, or on without a key: no ".sig".
    pRaw->m_bSign = false;
    // The writer still holds the signing key from the file before, so the flag alone has to
    // prevent the signature.
    Record(pRaw.Get(), "unsigned", L".H264", 1, {{1, 0, test::PatternBytes(10, 1)}});
    pRaw->m_bSign = true;
    pRaw->SetSigningKey("");
    Record(pRaw.Get(), "nokey", L".H264", 1, {{1, 0, test::PatternBytes(10, 1)}});
    struct stat Status = {};
    // Both base names are new in this folder, so a ".sig" found here could only come from these
    // recordings. A non-zero result from stat is the expected one, as the file is not there.
    EXPECT_NE(stat(Path("unsigned.sig").c_str(), &Status), 0);
    EXPECT_NE(stat(Path("nokey.sig").c_str(), &Status), 0);
    // Having no signature must not cost the recording: the media file still holds its whole frame.
    EXPECT_EQ(ReadWholeFile(Path("nokey.H264")).size(), 10u);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
