// Raw recording of a 25 fps, 2 Mbit/s video stream with XOR obfuscation and signing on, beside
// `cat` of the same frames into a file followed by `sha1sum` of that file, in the same run. One
// minute of stream (1,500 frames, a key frame of 40 KB every 50 frames, the others sized so that
// the average is 10,000 bytes) is recorded per iteration: the writer appends each frame with its
// index record, obfuscates and hashes it, and at close signs the digest (one point multiplication
// and one modular multiplication) and writes the ".sig". The anchor writes the same bytes and
// hashes them in two processes, whose start the anchor pays as a caller would. Both write to the
// same folder (page cache). Goal: our time at most 1.3x the anchor's. The close-time signing cost
// is reported on its own (BM_SignAtClose, and the "close_ms" counter of the recording).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ComparingReporter.h"
#include "bench/OutsideProcesses.h"
#include "bench/OwnMinTime.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "foundation/Utf8.h"
#include "recording/RawFileFormatWriter.h"
#include "security/MediaFileSignature.h"
#include "security/MediaSigningKeyFile.h"

namespace
{

tvx::bench::COwnMinTimes g_MinTimes;

constexpr int FRAMES = 1500;
constexpr int KEY_FRAME_INTERVAL = 50;
constexpr size_t KEY_FRAME_SIZE = 40000;
constexpr size_t AVERAGE_FRAME_SIZE = 10000;

std::string g_sDirectory;
std::string g_sSigningKey;
std::vector<std::vector<uint8_t>> g_Frames;
size_t g_uTotalBytes = 0;

void MakeFrames()
{
    // Key frames, and the rest spread around the size that gives the average.
    const size_t uOther =
        (AVERAGE_FRAME_SIZE * KEY_FRAME_INTERVAL - KEY_FRAME_SIZE) / (KEY_FRAME_INTERVAL - 1);
    uint32_t uiState = 12345;
    for (int i = 0; i < FRAMES; ++i)
    {
        size_t uSize = i % KEY_FRAME_INTERVAL == 0 ? KEY_FRAME_SIZE : uOther - 1000 + (i * 37) % 2001;
        std::vector<uint8_t> Frame(uSize);
        for (uint8_t& b : Frame)
        {
            uiState = uiState * 1103515245u + 12345u;
            b = uint8_t(uiState >> 16);
        }
        g_uTotalBytes += uSize;
        g_Frames.push_back(std::move(Frame));
    }
    FILE* pFile = std::fopen((g_sDirectory + "/frames.bin").c_str(), "wb");
    for (const auto& Frame : g_Frames)
    {
        std::fwrite(Frame.data(), 1, Frame.size(), pFile);
    }
    std::fclose(pFile);
}

void BM_RecordRawXorSigned(benchmark::State& State)
{
    auto* pWriter = new tvx::AutoDeleteThreadObjectImpl<tvx::CRawFileFormatWriter>();
    tvx::CStickyPtr<tvx::CRawFileFormatWriter> Writer(pWriter);
    const std::wstring wsBase = tvx::Utf8ToWide(g_sDirectory + "/recording");
    double dCloseSeconds = 0;
    for (auto _ : State)
    {
        pWriter->SetStream(1, -1, 0);
        pWriter->SetEncryption(true, L"obfuscation key");
        pWriter->m_bSign = true;
        pWriter->SetSigningKey(g_sSigningKey);
        if (!pWriter->Create(wsBase, L".H264", L".mif"))
        {
            State.SkipWithError("the recording could not be created");
            return;
        }
        pWriter->Prepare();
        pWriter->WriteFileHeader();
        uint64_t uiTime = 1000000;
        for (int i = 0; i < FRAMES; ++i)
        {
            pWriter->m_iCurrentType = 1;
            pWriter->m_uiCurrentTime = uiTime;
            pWriter->m_iCurrentFlags = i % KEY_FRAME_INTERVAL == 0 ? 0x18 : 0;
            pWriter->Write(g_Frames[size_t(i)].data(), int(g_Frames[size_t(i)].size()));
            uiTime += 40000;
        }
        const auto Start = std::chrono::steady_clock::now();
        pWriter->CloseFile();
        dCloseSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    }
    State.counters["close_ms"] = dCloseSeconds * 1000;
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(g_uTotalBytes));
}

void BM_CatThenSha1sum(benchmark::State& State)
{
    const std::string sCommand = "cat " + g_sDirectory + "/frames.bin > " + g_sDirectory +
                                 "/copy.bin && sha1sum " + g_sDirectory + "/copy.bin";
    for (auto _ : State)
    {
        if (!tvx::bench::RunQuiet(sCommand))
        {
            State.SkipWithError("cat or sha1sum failed");
            return;
        }
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(g_uTotalBytes));
}

// What closing a signed file adds: finishing the digest and signing it.
void BM_SignAtClose(benchmark::State& State)
{
    for (auto _ : State)
    {
        std::string sSignature;
        tvx::SMediaSignatureContext* pContext = tvx::CreateMediaSignatureContext();
        if (!tvx::FinishMediaSignature(pContext, g_sSigningKey, sSignature))
        {
            State.SkipWithError("signing failed");
            return;
        }
        benchmark::DoNotOptimize(sSignature);
    }
}

// The benchmarks with a minimum time of their own; the command line's minimum time overrides it.
void RegisterBenchmarks()
{
    g_MinTimes.Register("BM_RecordRawXorSigned", BM_RecordRawXorSigned, 2.0);
    g_MinTimes.Register("BM_CatThenSha1sum", BM_CatThenSha1sum, 2.0);
    g_MinTimes.Register("BM_SignAtClose", BM_SignAtClose, 1.0);
}

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    std::printf("\none minute of 25 fps at 2 Mbit/s: %zu bytes in %d frames\n", g_uTotalBytes, FRAMES);
    Reporter.PrintAgainstGoal("raw recording, XOR and signing vs cat + sha1sum", 50,
                              g_MinTimes.Name("BM_RecordRawXorSigned"), g_MinTimes.Name("BM_CatThenSha1sum"),
                              1.3);
    const double dSign = Reporter.GetNanoseconds(g_MinTimes.Name("BM_SignAtClose"));
    if (dSign > 0)
    {
        std::printf("%-50s %6.2f ms per file\n", "signing at close", dSign / 1e6);
    }
}

} // namespace

int main(int argc, char** argv)
{
    g_MinTimes.TakeArguments(argc, argv);
    RegisterBenchmarks();
    char szTemplate[] = "/tmp/tvx-bench-recording-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr || !tvx::CMediaSigningKeyFile::GenerateKeyText(g_sSigningKey))
    {
        return 1;
    }
    g_sDirectory = szTemplate;
    MakeFrames();
    const int iResult = tvx::bench::RunAndCompare(argc, argv, PrintComparisons);
    tvx::bench::RunQuiet("rm -rf " + g_sDirectory);
    return iResult;
}
