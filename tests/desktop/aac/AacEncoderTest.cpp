#include "desktop/aac/AacEncoder.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop/AudioTestSupport.h"
#include "tests/desktop/aac/AdtsEncoding.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

struct SToneCase
{
    int iRate;
    int iChannels;
    uint32_t uiBitRatePerChannel;
};

class AacEncoderToneTest : public testing::TestWithParam<SToneCase>
{
};

TEST_P(AacEncoderToneTest, FfprobeReadsAacLcAndFfmpegDecodesTheTone)
{
    if (!test::HasProgram("ffprobe") || !test::HasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const SToneCase Case = GetParam();
    CAacEncoder Encoder;
    uint32_t uiInputSamples = 0;
    uint32_t uiMaxOutput = 0;
    ASSERT_TRUE(Encoder.Open(static_cast<uint32_t>(Case.iRate), static_cast<uint32_t>(Case.iChannels),
                             uiInputSamples, uiMaxOutput));
    EXPECT_EQ(uiInputSamples, 1024u * static_cast<uint32_t>(Case.iChannels));
    SAacEncoderConfiguration Configuration = Encoder.GetCurrentConfiguration();
    Configuration.uiBitRatePerChannel = Case.uiBitRatePerChannel;
    Configuration.uiBandwidth = static_cast<uint32_t>(Case.iRate / 2);
    Configuration.bTemporalNoiseShaping = true;
    ASSERT_TRUE(Encoder.SetConfiguration(Configuration));

    const std::vector<int16_t> Tone = test::MakeTone(Case.iRate, Case.iChannels, 1000.0, 2.0);
    int iFrames = 0;
    const std::vector<uint8_t> Stream = test::EncodeAll(Encoder, Tone, uiInputSamples, uiMaxOutput, iFrames);
    // Every input block comes out as one frame once the encoder is drained.
    const int iBlocks = static_cast<int>((Tone.size() + uiInputSamples - 1) / uiInputSamples);
    EXPECT_GE(iFrames, iBlocks);

    // Our own headers: each frame starts with a sync word and its length leads to the next.
    size_t uOffset = 0;
    int iHeaders = 0;
    while (uOffset + 7 <= Stream.size())
    {
        ASSERT_EQ(Stream[uOffset], 0xFF);
        ASSERT_EQ(Stream[uOffset + 1] & 0xF6, 0xF0);
        const size_t uLength =
            ((Stream[uOffset + 3] & 3u) << 11) | (Stream[uOffset + 4] << 3) | (Stream[uOffset + 5] >> 5);
        ASSERT_GE(uLength, 7u);
        uOffset += uLength;
        ++iHeaders;
    }
    EXPECT_EQ(uOffset, Stream.size());
    EXPECT_EQ(iHeaders, iFrames);

    test::CTestDirectory Directory;
    const std::string sAac = Directory / "tone.aac";
    const std::string sPcm = Directory / "tone.pcm";
    test::WriteFileBytes(sAac, Stream.data(), Stream.size());
    const std::string sProbe = test::RunShell(
        "timeout 60 ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of "
        "default=noprint_wrappers=1 '" +
        sAac + "'");
    EXPECT_NE(sProbe.find("codec_name=aac"), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("profile=LC"), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("sample_rate=" + std::to_string(Case.iRate)), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("channels=" + std::to_string(Case.iChannels)), std::string::npos) << sProbe;

    int iExit = -1;
    const std::string sDecode = test::RunShell(
        "timeout 60 ffmpeg -v error -y -i '" + sAac + "' -f s16le -acodec pcm_s16le '" + sPcm + "'", &iExit);
    ASSERT_EQ(iExit, 0) << sDecode;
    const std::vector<int16_t> Decoded = test::ReadPcmFile(sPcm);
    // The decoded length is the tone's, give or take the encoder's delay and last padded frame.
    EXPECT_GE(Decoded.size() + 2048u * static_cast<size_t>(Case.iChannels), Tone.size());
    EXPECT_TRUE(test::IsToneDominant(Decoded, Case.iRate, Case.iChannels, 1000.0));
}

INSTANTIATE_TEST_SUITE_P(Rates, AacEncoderToneTest,
                         testing::Values(SToneCase{16000, 1, 32000}, SToneCase{44100, 2, 64000}));

TEST(AacEncoderTest, RefusesWhatAdtsCannotCarry)
{
    CAacEncoder Encoder;
    uint32_t uiInput = 0;
    uint32_t uiMax = 0;
    EXPECT_FALSE(Encoder.Open(12345, 1, uiInput, uiMax));
    EXPECT_FALSE(Encoder.Open(16000, 0, uiInput, uiMax));
    EXPECT_FALSE(Encoder.Open(16000, 3, uiInput, uiMax));
    uint8_t abOutput[2048];
    int16_t asSamples[16] = {};
    EXPECT_EQ(Encoder.Encode(asSamples, 16, abOutput, sizeof(abOutput)), -1); // not open
    ASSERT_TRUE(Encoder.Open(16000, 1, uiInput, uiMax));
    SAacEncoderConfiguration Configuration = Encoder.GetCurrentConfiguration();
    Configuration.uiBandwidth = 9000; // above half the rate
    EXPECT_FALSE(Encoder.SetConfiguration(Configuration));
    std::vector<int16_t> Block(uiInput + 1);
    EXPECT_EQ(Encoder.Encode(Block.data(), uiInput + 1, abOutput, sizeof(abOutput)), -1);
}

TEST(AacEncoderTest, AnOutputTooSmallForTheFrameIsAnErrorNotATruncation)
{
    CAacEncoder Encoder;
    uint32_t uiInput = 0;
    uint32_t uiMax = 0;
    ASSERT_TRUE(Encoder.Open(16000, 1, uiInput, uiMax));
    const std::vector<int16_t> Tone = test::MakeTone(16000, 1, 1000.0, 0.5);
    uint8_t abOutput[8];
    int iResult = 0;
    for (size_t uOffset = 0; uOffset + uiInput <= Tone.size() && iResult == 0; uOffset += uiInput)
        iResult = Encoder.Encode(Tone.data() + uOffset, uiInput, abOutput, sizeof(abOutput));
    EXPECT_EQ(iResult, -1);
}

// Every frame fits the output bound Open gives, also the large ones the encoder makes of a burst
// of loud noise just before the drain (836 bytes at 16 kHz mono, beyond the 6,144 bits a channel
// that the format allows a decoder's buffer): none is refused, so the stream ends whole.
TEST(AacEncoderTest, EveryFrameFitsTheBoundOpenGives)
{
    const uint32_t uiRate = 16000;
    const uint32_t uiChannels = 1;
    {
        CAacEncoder Encoder;
        uint32_t uiInput = 0;
        uint32_t uiMax = 0;
        ASSERT_TRUE(Encoder.Open(uiRate, uiChannels, uiInput, uiMax));
        ASSERT_TRUE(Encoder.SetConfiguration(Encoder.GetCurrentConfiguration()));
        // Two seconds of silence whose last 1,500 samples a channel are full-scale noise.
        std::vector<int16_t> Samples(static_cast<size_t>(uiRate) * uiChannels * 2);
        uint32_t uiState = 1;
        for (size_t u = Samples.size() - 1500u * uiChannels; u < Samples.size(); ++u)
        {
            uiState = uiState * 1664525u + 1013904223u;
            Samples[u] = static_cast<int16_t>(uiState >> 16);
        }
        int iFrames = 0;
        const std::vector<uint8_t> Stream = test::EncodeAll(Encoder, Samples, uiInput, uiMax, iFrames);
        // Two seconds of 1,024-sample frames, the encoder's delay and the last part frame.
        EXPECT_EQ(iFrames, static_cast<int>(2 * uiRate / 1024) + 2) << uiRate;
        size_t uLargest = 0;
        for (size_t u = 0; u + 7 <= Stream.size();)
        {
            const size_t uLength = (static_cast<size_t>(Stream[u + 3] & 3) << 11) |
                                   (static_cast<size_t>(Stream[u + 4]) << 3) | (Stream[u + 5] >> 5);
            ASSERT_GT(uLength, 7u);
            uLargest = std::max(uLargest, uLength);
            u += uLength;
        }
        EXPECT_GT(uLargest, 768u * uiChannels + 7u) << "the noise makes frames beyond the format's buffer";
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
