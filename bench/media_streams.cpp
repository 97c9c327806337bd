// Costs of the media streams' work per packet, beside anchors measured in the same run:
// - codec header extraction per key frame (H.264 High and HEVC made by ffmpeg at run time, each
//   key frame handed over whole) against libavcodec's extract_extradata bitstream filter on the same
//   packets; "steady" is the usual case (sets unchanged, nothing built), "rebuild" stores the sets
//   and builds the record every time. Goal: no slower than the filter.
// After the runs the program prints the comparisons and whether each goal was met (from the fastest
// of the repetitions when run with --benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/MediaPacketDescriptor.h"
#include "manager/StreamCodecHeader.h"
#include "tests/manager/TestMedia.h"

#include "ComparingReporter.h"

#if TVX_BENCH_LIBAVCODEC
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
}
#endif

namespace
{

using namespace tvx;
using test::CBytes;
using test::EMediaKind;

// The key frames (frames that carry parameter sets) of two seconds of the kind, a key frame every
// 5 frames; made once per kind.
const std::vector<CBytes>& KeyFrames(EMediaKind eKind)
{
    static std::vector<CBytes> aFrames[2];
    std::vector<CBytes>& Frames = aFrames[eKind == EMediaKind::Hevc ? 1 : 0];
    if (!Frames.empty())
        return Frames;
    std::string sDirectory = (std::filesystem::temp_directory_path() / "tvx-bench-XXXXXX").string();
    if (::mkdtemp(sDirectory.data()) == nullptr)
        return Frames;
    const test::SMadeMedia Made = test::MakeMedia(sDirectory, eKind, 5);
    std::error_code Error;
    std::filesystem::remove_all(sDirectory, Error);
    const bool bHevc = eKind == EMediaKind::Hevc;
    for (CBytes& Frame : test::GroupFrames(test::SplitAnnexB(Made.m_Stream), bHevc))
    {
        const uint8_t byType = bHevc ? (Frame[4] >> 1) & 0x3F : Frame[4] & 0x1F;
        if (byType == (bHevc ? 32 : 7))
            Frames.push_back(std::move(Frame));
    }
    return Frames;
}

EMediaKind KindOf(const benchmark::State& State)
{
    return State.range(0) == 0 ? EMediaKind::H264High : EMediaKind::Hevc;
}

void ExtractHeaders(benchmark::State& State, bool bRebuild)
{
    const EMediaKind eKind = KindOf(State);
    const std::vector<CBytes>& Frames = KeyFrames(eKind);
    if (Frames.empty())
    {
        State.SkipWithError("no media (is ffmpeg installed?)");
        return;
    }
    SStreamCodecHeader Codec;
    Codec.m_iCodec = eKind == EMediaKind::Hevc ? CODEC_HEVC : CODEC_H264;
    SMediaPacketDescriptor Descriptor;
    Descriptor.m_uiFlags = MEDIA_FLAG_FIRST_FRAGMENT;
    int64_t iBytes = 0;
    for (auto _ : State)
        for (const CBytes& Frame : Frames)
        {
            if (bRebuild)
                Codec.m_SpsBlock.Free();
            Descriptor.m_pPayload = Frame.data();
            Descriptor.m_uiPayloadLength = static_cast<uint32_t>(Frame.size());
            benchmark::DoNotOptimize(Codec.ExtractStreamHeader(Descriptor, nullptr));
            iBytes += static_cast<int64_t>(Frame.size());
        }
    State.SetItemsProcessed(int64_t(State.iterations()) * static_cast<int64_t>(Frames.size()));
    State.SetBytesProcessed(iBytes);
    if (Codec.GetHeader(nullptr) == 0)
        State.SkipWithError("no header was built");
}

void BM_ExtractHeaderSteady(benchmark::State& State)
{
    ExtractHeaders(State, false);
}
void BM_ExtractHeaderRebuild(benchmark::State& State)
{
    ExtractHeaders(State, true);
}
BENCHMARK(BM_ExtractHeaderSteady)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExtractHeaderRebuild)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

#if TVX_BENCH_LIBAVCODEC
void BM_ExtractExtradataFilter(benchmark::State& State)
{
    const EMediaKind eKind = KindOf(State);
    const std::vector<CBytes>& Frames = KeyFrames(eKind);
    const AVBitStreamFilter* pFilter = av_bsf_get_by_name("extract_extradata");
    AVBSFContext* pContext = nullptr;
    if (Frames.empty() || pFilter == nullptr || av_bsf_alloc(pFilter, &pContext) < 0)
    {
        State.SkipWithError("no media or no filter");
        return;
    }
    pContext->par_in->codec_id = eKind == EMediaKind::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    AVPacket* pPacket = av_packet_alloc();
    bool bFound = false;
    if (av_bsf_init(pContext) < 0 || pPacket == nullptr)
        State.SkipWithError("the filter did not start");
    else
        for (auto _ : State)
            for (const CBytes& Frame : Frames)
            {
                if (av_new_packet(pPacket, static_cast<int>(Frame.size())) < 0)
                    continue;
                std::memcpy(pPacket->data, Frame.data(), Frame.size());
                pPacket->flags |= AV_PKT_FLAG_KEY;
                if (av_bsf_send_packet(pContext, pPacket) == 0 &&
                    av_bsf_receive_packet(pContext, pPacket) == 0)
                {
                    size_t uSize = 0;
                    bFound |= av_packet_get_side_data(pPacket, AV_PKT_DATA_NEW_EXTRADATA, &uSize) != nullptr;
                }
                av_packet_unref(pPacket);
            }
    State.SetItemsProcessed(int64_t(State.iterations()) * static_cast<int64_t>(Frames.size()));
    if (!bFound)
        State.SkipWithError("the filter found no parameter sets");
    av_packet_free(&pPacket);
    av_bsf_free(&pContext);
}
BENCHMARK(BM_ExtractExtradataFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
#endif

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    std::printf(
        "\nCodec header extraction per key frame against extract_extradata (goal: at most 1.00 times):\n");
    for (const char* szArgument : {"0", "1"})
        for (const char* szOurs : {"BM_ExtractHeaderSteady", "BM_ExtractHeaderRebuild"})
        {
            const std::string Ours = std::string(szOurs) + "/" + szArgument;
            const std::string Anchor = std::string("BM_ExtractExtradataFilter/") + szArgument;
            const double dRatio = Reporter.GetRatio(Ours, Anchor);
            if (dRatio < 0)
                continue;
            std::printf("  %-30s %-5s %5.2f x the filter: %s\n", Ours.c_str(),
                        szArgument[0] == '0' ? "H.264" : "HEVC", dRatio, dRatio <= 1.0 ? "met" : "NOT met");
        }
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
