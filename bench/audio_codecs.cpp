// Speed of the audio platform layer beside ffmpeg in the same run: encoding 60 s of 16 kHz mono and
// 48 kHz stereo PCM to ADTS AAC with our encoder against `ffmpeg -f s16le ... -c:a aac -f adts`
// with the same settings (bit rate, bandwidth of half the rate, which the talk-back chain asks for
// and which costs the encoder about twice the time of ffmpeg's default bandwidth),
// and decoding the result with our decoder against `ffmpeg -i same.aac -f null -`. ffmpeg's times
// include starting its process, which is part of what a caller of it pays. Goal: at least 0.9x
// ffmpeg's speed (our time at most 1/0.9 of its). The encoders are also compared in processor time
// (this thread's against ffmpeg's), which neighbours on a loaded machine disturb far less.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "bench/ComparingReporter.h"
#include "bench/OutsideProcesses.h"
#include "desktop/aac/AacEncoder.h"
#include "desktop/player/AudioDecoderInterfaces.h"

namespace
{

constexpr int SECONDS = 60;
constexpr uint32_t BIT_RATE_PER_CHANNEL = 32000;

struct SCase
{
    int iRate;
    int iChannels;
};
constexpr SCase CASES[] = {{16000, 1}, {48000, 2}};

std::string g_sDirectory;

std::string PcmPath(int iCase)
{
    return g_sDirectory + "/in" + std::to_string(iCase) + ".pcm";
}
std::string AacPath(int iCase)
{
    return g_sDirectory + "/ours" + std::to_string(iCase) + ".aac";
}

std::vector<int16_t> MakeSpeech(const SCase& Case)
{
    // Two tones and a little noise, so the encoder has more than one line to code.
    std::vector<int16_t> Samples(static_cast<size_t>(Case.iRate) * SECONDS *
                                 static_cast<size_t>(Case.iChannels));
    uint32_t uiNoise = 1;
    for (size_t i = 0; i < Samples.size(); ++i)
    {
        const double t = static_cast<double>(i / static_cast<size_t>(Case.iChannels)) / Case.iRate;
        uiNoise = uiNoise * 1664525u + 1013904223u;
        Samples[i] = static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * 440 * t) +
                                          4000.0 * std::sin(2 * M_PI * 1330 * t) +
                                          static_cast<double>(static_cast<int32_t>(uiNoise) >> 22));
    }
    return Samples;
}

std::vector<uint8_t> Encode(const std::vector<int16_t>& Samples, const SCase& Case)
{
    tvx::CAacEncoder Encoder;
    uint32_t uiInput = 0;
    uint32_t uiMax = 0;
    std::vector<uint8_t> Stream;
    if (!Encoder.Open(static_cast<uint32_t>(Case.iRate), static_cast<uint32_t>(Case.iChannels), uiInput,
                      uiMax))
        return Stream;
    tvx::SAacEncoderConfiguration Configuration = Encoder.GetCurrentConfiguration();
    Configuration.uiBitRatePerChannel = BIT_RATE_PER_CHANNEL;
    Configuration.uiBandwidth = static_cast<uint32_t>(Case.iRate / 2);
    Configuration.bTemporalNoiseShaping = true;
    if (!Encoder.SetConfiguration(Configuration))
        return Stream;
    std::vector<uint8_t> Output(uiMax);
    for (size_t uOffset = 0;; uOffset += uiInput)
    {
        const uint32_t uiCount =
            uOffset < Samples.size()
                ? static_cast<uint32_t>(std::min<size_t>(uiInput, Samples.size() - uOffset))
                : 0;
        const int iBytes =
            Encoder.Encode(uiCount > 0 ? Samples.data() + uOffset : nullptr, uiCount, Output.data(), uiMax);
        if (iBytes < 0 || (iBytes == 0 && uiCount == 0))
            break;
        Stream.insert(Stream.end(), Output.begin(), Output.begin() + iBytes);
    }
    return Stream;
}

class CCountingSink final : public tvx::IStreamWriter, public tvx::IAudioAttributesHandler
{
public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    int Write(const void*, int iSize) override
    {
        m_llBytes += iSize;
        return iSize;
    }
    void SignalEndOfStream() override {}
    void HandleAudioAttributes(int32_t, int32_t, int32_t) override { m_pDecoder->SetOutput(this); }
    tvx::IAudioDecoder* m_pDecoder = nullptr;
    int64_t m_llBytes = 0;
};

// Processor time in ms: of this thread, and of the waited-for children (ffmpeg). On a loaded
// machine the wall clock mostly measures the neighbours; the processor time of each side is what
// its work costs.
double ThreadCpuMilliseconds()
{
    timespec Time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Time);
    return static_cast<double>(Time.tv_sec) * 1e3 + static_cast<double>(Time.tv_nsec) / 1e6;
}

double ChildrenCpuMilliseconds()
{
    rusage Usage{};
    getrusage(RUSAGE_CHILDREN, &Usage);
    return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e3;
}

void BM_EncodeOurs(benchmark::State& State)
{
    const SCase& Case = CASES[State.range(0)];
    const std::vector<int16_t> Samples = MakeSpeech(Case);
    const double dStart = ThreadCpuMilliseconds();
    for (auto _ : State)
        benchmark::DoNotOptimize(Encode(Samples, Case).size());
    State.counters["cpu_ms"] = (ThreadCpuMilliseconds() - dStart) / static_cast<double>(State.iterations());
}

void BM_EncodeFfmpeg(benchmark::State& State)
{
    const SCase& Case = CASES[State.range(0)];
    const std::string sCommand =
        "ffmpeg -v error -y -f s16le -ar " + std::to_string(Case.iRate) + " -ac " +
        std::to_string(Case.iChannels) + " -i " + PcmPath(static_cast<int>(State.range(0))) +
        " -c:a aac -b:a " + std::to_string(BIT_RATE_PER_CHANNEL * static_cast<uint32_t>(Case.iChannels)) +
        " -cutoff " + std::to_string(Case.iRate / 2) + " -f adts " + g_sDirectory + "/ffmpeg.aac";
    const double dStart = ChildrenCpuMilliseconds();
    for (auto _ : State)
        if (!tvx::bench::RunQuiet(sCommand))
            State.SkipWithError("ffmpeg failed");
    State.counters["cpu_ms"] = (ChildrenCpuMilliseconds() - dStart) / static_cast<double>(State.iterations());
}

void BM_DecodeOurs(benchmark::State& State)
{
    FILE* pFile = std::fopen(AacPath(static_cast<int>(State.range(0))).c_str(), "rb");
    std::vector<uint8_t> Stream;
    if (pFile != nullptr)
    {
        uint8_t abChunk[65536];
        size_t uCount;
        while ((uCount = std::fread(abChunk, 1, sizeof(abChunk), pFile)) > 0)
            Stream.insert(Stream.end(), abChunk, abChunk + uCount);
        std::fclose(pFile);
    }
    for (auto _ : State)
    {
        tvx::IAudioDecoder* pDecoder = tvx::CreateAudioDecoder("aac");
        pDecoder->AddRef();
        CCountingSink Sink;
        Sink.m_pDecoder = pDecoder;
        pDecoder->SetAttributesHandler(&Sink);
        // The copy thread hands the stream on in pieces of up to 64 KB.
        for (size_t uOffset = 0; uOffset < Stream.size(); uOffset += 65536)
            pDecoder->Write(Stream.data() + uOffset,
                            static_cast<int>(std::min<size_t>(65536, Stream.size() - uOffset)));
        pDecoder->SignalEndOfStream();
        pDecoder->Release();
        benchmark::DoNotOptimize(Sink.m_llBytes);
    }
}

void BM_DecodeFfmpeg(benchmark::State& State)
{
    const std::string sCommand =
        "ffmpeg -v error -i " + AacPath(static_cast<int>(State.range(0))) + " -f null -";
    for (auto _ : State)
        if (!tvx::bench::RunQuiet(sCommand))
            State.SkipWithError("ffmpeg failed");
}

BENCHMARK(BM_EncodeOurs)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeFfmpeg)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeOurs)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeFfmpeg)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    char szTemplate[] = "/tmp/tvx-bench-audio-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
        return 1;
    g_sDirectory = szTemplate;
    for (int i = 0; i < 2; ++i)
    {
        const std::vector<int16_t> Samples = MakeSpeech(CASES[i]);
        FILE* pPcm = std::fopen(PcmPath(i).c_str(), "wb");
        const std::vector<uint8_t> Stream = Encode(Samples, CASES[i]);
        FILE* pAac = std::fopen(AacPath(i).c_str(), "wb");
        if (pPcm == nullptr || pAac == nullptr)
            return 1;
        std::fwrite(Samples.data(), 2, Samples.size(), pPcm);
        std::fwrite(Stream.data(), 1, Stream.size(), pAac);
        std::fclose(pPcm);
        std::fclose(pAac);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    tvx::bench::CComparingReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    benchmark::Shutdown();
    std::printf("\n");
    const double dGoal = 1.0 / 0.9;
    Reporter.PrintAgainstGoal("encode 16 kHz mono", 24, "BM_EncodeOurs/0/real_time",
                              "BM_EncodeFfmpeg/0/real_time", dGoal);
    Reporter.PrintAgainstGoal("encode 48 kHz stereo", 24, "BM_EncodeOurs/1/real_time",
                              "BM_EncodeFfmpeg/1/real_time", dGoal);
    // The same comparisons in processor time, which a loaded machine disturbs far less.
    for (int i = 0; i < 2; ++i)
    {
        const std::string Case = "/" + std::to_string(i) + "/real_time";
        const double dOurs = Reporter.GetCounter("BM_EncodeOurs" + Case, "cpu_ms");
        const double dFfmpeg = Reporter.GetCounter("BM_EncodeFfmpeg" + Case, "cpu_ms");
        if (dOurs > 0 && dFfmpeg > 0)
            std::printf("encode %s in processor time: %.0f ms vs ffmpeg %.0f ms = %.2fx (goal %.2fx): %s\n",
                        i == 0 ? "16 kHz mono" : "48 kHz stereo", dOurs, dFfmpeg, dOurs / dFfmpeg, dGoal,
                        dOurs / dFfmpeg <= dGoal ? "met" : "MISSED");
    }
    Reporter.PrintAgainstGoal("decode 16 kHz mono", 24, "BM_DecodeOurs/0/real_time",
                              "BM_DecodeFfmpeg/0/real_time", dGoal);
    Reporter.PrintAgainstGoal("decode 48 kHz stereo", 24, "BM_DecodeOurs/1/real_time",
                              "BM_DecodeFfmpeg/1/real_time", dGoal);
    tvx::bench::RunQuiet("rm -rf " + g_sDirectory);
    return 0;
}
