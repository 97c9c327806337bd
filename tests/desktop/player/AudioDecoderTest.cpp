/*
 * Runs encoded audio through the decoders and checks the format they report and the 16-bit PCM
 * they deliver. A test creates a decoder by name, hands it a CPcmSink as attributes handler,
 * writes the stream in pieces and signals its end. The decoder calls HandleAudioAttributes on the
 * sink, which then sets itself as the output and collects the samples. AAC streams come from the
 * project's own encoder, the other formats from ffmpeg, and the result is judged by whether a 1000
 * Hz tone dominates. Noise and impossible formats cover the refusals.
 */
#include "desktop/player/AudioDecoderInterfaces.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/StickyPtr.h"
#include "tests/desktop/AudioTestSupport.h"
#include "tests/desktop/aac/AdtsEncoding.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// The chain's side of the decoder: it learns the format, then sets itself as the output, as the
// playback chain does from within HandleAudioAttributes.
class CPcmSink final : public IStreamWriter, public IAudioAttributesHandler
{
public:
    explicit CPcmSink(IAudioDecoder* pDecoder)
        : m_pDecoder(pDecoder)
    {
    }
    // The sink lives on a test's stack, so reference counts do nothing and no Release deletes it.
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    int Write(const void* pData, int iSize) override
    {
        // Fails for PCM that comes before the format and also for PCM after a second format call,
        // since the count must be exactly 1.
        EXPECT_EQ(m_iAttributeCalls, 1) << "PCM before the format";
        const auto* ps = static_cast<const int16_t*>(pData);
        // iSize counts bytes, so half of it is the number of 16-bit samples; the samples of all
        // channels go into one vector.
        m_Samples.insert(m_Samples.end(), ps, ps + iSize / 2);
        return iSize;
    }
    void SignalEndOfStream() override { ++m_iEnds; }
    void HandleAudioAttributes(int32_t iSampleRate, int32_t iNumChannels, int32_t iNumBytesPerSample) override
    {
        ++m_iAttributeCalls;
        m_iRate = iSampleRate;
        m_iChannels = iNumChannels;
        m_iBytesPerSample = iNumBytesPerSample;
        // The output is set while the decoder is still inside its own callback, so a decoder must
        // accept SetOutput there and send its first PCM afterwards.
        m_pDecoder->SetOutput(this);
    }

    IAudioDecoder* m_pDecoder;
    std::vector<int16_t> m_Samples;
    int m_iAttributeCalls = 0;
    int m_iRate = 0;
    int m_iChannels = 0;
    int m_iBytesPerSample = 0;
    int m_iEnds = 0;
};

// Feeds the stream in uneven pieces, as the stream buffer's copy thread hands it on.
void Feed(IAudioDecoder* pDecoder, const std::vector<uint8_t>& Stream)
{
    size_t uOffset = 0;
    size_t uPiece = 1;
    while (uOffset < Stream.size())
    {
        // The last piece is cut to what is left of the stream.
        const size_t uCount = std::min(uPiece, Stream.size() - uOffset);
        EXPECT_EQ(pDecoder->Write(Stream.data() + uOffset, static_cast<int>(uCount)),
                  static_cast<int>(uCount));
        uOffset += uCount;
        // Gives pieces of 1, 4, 13, 40, 121, 364, 96 bytes and so on, never more than 997, so that
        // frames and samples are split at changing places.
        uPiece = uPiece * 3 % 997 + 1;
    }
}

std::vector<uint8_t> EncodeTone(int iRate, int iChannels, size_t& uToneSamples)
{
    CAacEncoder Encoder;
    uint32_t uiInput = 0;
    uint32_t uiMax = 0;
    EXPECT_TRUE(Encoder.Open(static_cast<uint32_t>(iRate), static_cast<uint32_t>(iChannels), uiInput, uiMax));
    // Starts from the encoder's own settings and replaces just the bit rate and the bandwidth.
    // Half the sample rate is the highest frequency the signal can hold, such as 8000 Hz at 16000.
    SAacEncoderConfiguration Configuration = Encoder.GetCurrentConfiguration();
    Configuration.uiBitRatePerChannel = 32000;
    Configuration.uiBandwidth = static_cast<uint32_t>(iRate / 2);
    EXPECT_TRUE(Encoder.SetConfiguration(Configuration));
    const std::vector<int16_t> Tone = test::MakeTone(iRate, iChannels, 1000.0, 1.0);
    // Counts the samples of all channels together, as the sink does, so the two sizes can be
    // compared directly.
    uToneSamples = Tone.size();
    int iFrames = 0;
    return test::EncodeAll(Encoder, Tone, uiInput, uiMax, iFrames);
}

TEST(AudioDecoderTest, DecodesTheEncodersAacInTheChainsCallOrder)
{
    for (const auto& [iRate, iChannels] : {std::pair{16000, 1}, std::pair{44100, 2}})
    {
        size_t uToneSamples = 0;
        const std::vector<uint8_t> Stream = EncodeTone(iRate, iChannels, uToneSamples);
        CStickyPtr<IAudioDecoder> Decoder(CreateAudioDecoder("aac"));
        ASSERT_TRUE(Decoder);
        CPcmSink Sink(Decoder.Get());
        Decoder->SetAttributesHandler(&Sink);
        Feed(Decoder.Get(), Stream);
        Decoder->SignalEndOfStream();
        EXPECT_EQ(Sink.m_iAttributeCalls, 1);
        EXPECT_EQ(Sink.m_iRate, iRate);
        EXPECT_EQ(Sink.m_iChannels, iChannels);
        EXPECT_EQ(Sink.m_iBytesPerSample, 2);
        EXPECT_EQ(Sink.m_iEnds, 1);
        // Allows 2048 samples per channel to be missing, 4096 in stereo, because an AAC codec
        // works in whole frames and has a delay. Adding the allowance on the left avoids an
        // unsigned subtraction that could wrap.
        EXPECT_GE(Sink.m_Samples.size() + 2048u * static_cast<size_t>(iChannels), uToneSamples);
        EXPECT_TRUE(test::IsToneDominant(Sink.m_Samples, iRate, iChannels, 1000.0));
    }
}

struct SFfmpegCase
{
    const char* szName;
    const char* szArguments; // ffmpeg's output options for the raw stream
    // The format the stream's source gives (SetStreamFormat); a rate of 0 leaves the decoder's
    // own (8 kHz mono, G.726 at 32 kbit/s).
    int32_t iRate = 0;
    int32_t iChannels = 1;
    int32_t iBitRate = 0;
};

// Empty, because it only ties the case type to TEST_P; the test runs once for each value listed in
// INSTANTIATE_TEST_SUITE_P.
class AudioDecoderFfmpegTest : public testing::TestWithParam<SFfmpegCase>
{
};

TEST_P(AudioDecoderFfmpegTest, DecodesFfmpegsStreamToTheTone)
{
    if (!test::HasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    test::CTestDirectory Directory;
    const std::string sRaw = Directory / "tone.raw";
    int iExit = -1;
    const SFfmpegCase& Case = GetParam();
    const int32_t iRate = Case.iRate != 0 ? Case.iRate : 8000;
    // The timeout ends a hanging ffmpeg after 60 seconds, and the error log level keeps the output
    // short enough to print when the exit code is not 0.
    const std::string sOutput = test::RunShell(
        "timeout 60 ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=" + std::to_string(iRate) +
            ":duration=1 -ac " + std::to_string(Case.iChannels) + " " + std::string(Case.szArguments) + " '" +
            sRaw + "'",
        &iExit);
    ASSERT_EQ(iExit, 0) << sOutput;
    const std::vector<uint8_t> Stream = test::ReadFileBytes(sRaw);
    ASSERT_FALSE(Stream.empty());

    CStickyPtr<IAudioDecoder> Decoder(CreateAudioDecoder(GetParam().szName));
    ASSERT_TRUE(Decoder);
    // Without a given rate the decoder keeps its own format, which the checks below then expect as
    // 8000 Hz and one channel. A given format is set before the first byte is written.
    if (Case.iRate != 0)
    {
        ASSERT_TRUE(Decoder->SetStreamFormat(Case.iRate, Case.iChannels, Case.iBitRate));
    }
    CPcmSink Sink(Decoder.Get());
    Decoder->SetAttributesHandler(&Sink);
    Feed(Decoder.Get(), Stream);
    Decoder->SignalEndOfStream();
    EXPECT_EQ(Sink.m_iRate, iRate);
    EXPECT_EQ(Sink.m_iChannels, Case.iChannels);
    // One percent may be missing: 7920 of 8000 samples in the default case, 31680 of 32000 for 16
    // kHz stereo.
    EXPECT_GE(Sink.m_Samples.size(), static_cast<size_t>(iRate * Case.iChannels) * 99 / 100);
    EXPECT_TRUE(test::IsToneDominant(Sink.m_Samples, iRate, Case.iChannels, 1000.0));
}

// Formats the codec cannot have are refused and leave the decoder as it was.
TEST(AudioDecoderTest, StreamFormatsTheCodecCannotHaveAreRefused)
{
    struct SCase
    {
        const char* szName;
        int32_t iRate;
        int32_t iChannels;
        int32_t iBitRate;
    };
    // G.726 codes a sample in 2 to 5 bits, but 12000 / 8000 is 1.5 bits and 48000 / 8000 is 6. The
    // other cases are stereo G.726, a zero or negative rate, and zero or far too many channels.
    for (const SCase& Case : {SCase{"g726", 8000, 1, 12000}, SCase{"g726", 8000, 1, 48000},
                              SCase{"g726", 8000, 2, 32000}, SCase{"pcm", 0, 1, 0}, SCase{"pcm", 16000, 0, 0},
                              SCase{"pcma", -8000, 1, 0}, SCase{"pcm", 16000, 1000, 0}})
    {
        CStickyPtr<IAudioDecoder> Decoder(CreateAudioDecoder(Case.szName));
        ASSERT_TRUE(Decoder);
        EXPECT_FALSE(Decoder->SetStreamFormat(Case.iRate, Case.iChannels, Case.iBitRate))
            << Case.szName << " " << Case.iRate << " " << Case.iChannels << " " << Case.iBitRate;
    }
}

// The bit rates follow from rate, channels and sample size: 16000 * 2 * 16 = 512000 for stereo
// PCM, 16000 * 8 = 128000 for A-law, and 8000 * 3 = 24000 for 3-bit G.726.
INSTANTIATE_TEST_SUITE_P(Codecs, AudioDecoderFfmpegTest,
                         testing::Values(SFfmpegCase{"pcma", "-f alaw"}, SFfmpegCase{"pcmu", "-f mulaw"},
                                         SFfmpegCase{"g726", "-c:a g726 -b:a 32k -f g726"},
                                         SFfmpegCase{"pcm", "-f s16le"},
                                         // As the device's status describes the channel.
                                         SFfmpegCase{"pcm", "-f s16le", 16000, 1, 256000},
                                         SFfmpegCase{"pcm", "-f s16le", 16000, 2, 512000},
                                         SFfmpegCase{"pcma", "-f alaw", 16000, 1, 128000},
                                         SFfmpegCase{"g726", "-c:a g726 -b:a 16k -f g726", 8000, 1, 16000},
                                         SFfmpegCase{"g726", "-c:a g726 -b:a 24k -f g726", 8000, 1, 24000}));

TEST(AudioDecoderTest, UnknownNamesGiveNoDecoder)
{
    // Names are matched by case: "AAC" is refused although "aac" is a decoder.
    for (const char* szName : {"AAC", "h264", "", "g729"})
        EXPECT_EQ(CreateAudioDecoder(szName), nullptr) << szName;
    EXPECT_EQ(CreateAudioDecoder(nullptr), nullptr);
}

TEST(AudioDecoderTest, GarbageNeverCrashesAndIsReported)
{
    // A fixed seed gives the same noise in each run, so a failure can be repeated.
    std::mt19937 Random(31);
    for (const char* szName : {"aac", "pcma", "pcmu", "g726", "pcm"})
    {
        CStickyPtr<IAudioDecoder> Decoder(CreateAudioDecoder(szName));
        ASSERT_TRUE(Decoder);
        CPcmSink Sink(Decoder.Get());
        Decoder->SetAttributesHandler(&Sink);
        std::vector<uint8_t> Garbage(3000);
        for (int iRound = 0; iRound < 20; ++iRound)
        {
            for (auto& b : Garbage)
                b = static_cast<uint8_t>(Random());
            // ADTS sync words inside the noise make the parser try frames that cannot decode.
            if (iRound % 2 == 0)
                for (size_t i = 0; i + 7 < Garbage.size(); i += 97)
                    Garbage[i] = 0xFF, Garbage[i + 1] = 0xF1;
            // A write takes the whole buffer or reports -1; a partial count is never a valid
            // answer.
            const int iResult = Decoder->Write(Garbage.data(), static_cast<int>(Garbage.size()));
            EXPECT_TRUE(iResult == -1 || iResult == static_cast<int>(Garbage.size()));
        }
        // A null pointer with a size and a negative size are both refused, even after the rounds
        // of noise.
        EXPECT_EQ(Decoder->Write(nullptr, 5), -1);
        EXPECT_EQ(Decoder->Write(Garbage.data(), -1), -1);
        Decoder->SignalEndOfStream();
        EXPECT_EQ(Decoder->Write(Garbage.data(), 10), -1); // after the end
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
