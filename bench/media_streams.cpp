// Costs of the media streams' work per packet, beside anchors measured in the same run:
// - CMediaStream::Update per packet for 100 streams, in order and with 1% of the packets swapped with
//   their successor, each stream handing its packets on to a monitor handler, against the same
//   windowing (32 packets, in-order delivery, trimming the oldest) written over std::map with the
//   default allocator, with the same work around it (a lock per stream, every kept packet entered in
//   the manager's reserved map and taken out again, delivery through the manager's distribution), so
//   that the two differ in the packet map and the stream's own bookkeeping. Goal: no slower than the
//   std::map version. The anchor does less per packet than a stream must: it keeps no media times
//   (no trimming by age), has no too-old check, no restart detection, no codec-header look at
//   in-order packets, no trace frames and a fixed target list; and our side's descriptor is read
//   from the packet in the feeding loop. Its figures are a floor, not the same work.
// - codec header extraction per key frame (H.264 High and HEVC made by ffmpeg at run time, each
//   key frame handed over whole) against libavcodec's extract_extradata bitstream filter on the same
//   packets; "steady" is the usual case (sets unchanged, nothing built), "rebuild" stores the sets
//   and builds the record every time. Goal: no slower than the filter.
// Each pair runs alternately for 9 rounds and the verdict is the median of the rounds' CPU-time
// ratios (PairedComparison.h; --paired_rounds=0 for one plain run judged on the fastest of
// --benchmark_repetitions); the program prints the comparisons and whether each goal was met.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MediaPacketDescriptor.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StickyPtr.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "manager/streams/MediaStream.h"
#include "manager/streams/MediaStreamsMap.h"
#include "manager/streams/ReservedMediaPacketKey.h"
#include "manager/streams/StreamCodecHeader.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/MediaEnumerations.h"
#include "tests/manager/TestMedia.h"

#include "ComparingReporter.h"
#include "PairedComparison.h"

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

// ---- Update per packet ----

constexpr int32_t STREAMS = 100;
constexpr uint32_t WINDOW = 32;
constexpr int32_t PACKETS_PER_STREAM = 200;

// Every device is known; its media time is the packet's time identifier.
class CBenchManager : public CMessagingProtocolManagement
{
public:
    bool GetMediaPacketTimeId(int32_t, int32_t iChannelIndex, uint32_t uiPacketIndex, uint64_t ui64MediaTime,
                              SReservedMediaPacketKey& Key) override
    {
        Key = {ui64MediaTime, uiPacketIndex, iChannelIndex};
        return true;
    }
};

class CCountingBehavior : public CMonitorBehaviorBase
{
public:
    void HandleMediaPacket(const SMediaPacketDescriptor& Packet) override
    {
        m_uiLast += Packet.m_uiSequenceNumber;
    }
    uint64_t m_uiLast = 0;
};

// The packet index of the n-th packet (1-based): with bReorder, 1% swapped with their successor.
uint32_t IndexAt(uint32_t n, bool bReorder)
{
    if (!bReorder)
        return n;
    return n % 100 == 50 ? n + 1 : n % 100 == 51 ? n - 1 : n;
}

SBinaryPacketFields* TakeMediaPacket(CMessagingProtocolManagement& Manager, int32_t iChannel,
                                     uint32_t uiIndex)
{
    static const uint8_t abyPayload[64] = {};
    SBinaryPacketFields* pPacket = Manager.AllocateBinaryPacket(ebptVideo);
    if (pPacket == nullptr)
        return nullptr;
    pPacket->m_bptPacketType = ebptVideo;
    pPacket->m_uiDeviceId = 1;
    pPacket->m_uiChannelIndex = static_cast<uint32_t>(iChannel);
    pPacket->m_uiSequenceNumber = uiIndex;
    pPacket->m_ui64Timestamp = 1000000 + uint64_t{uiIndex} * 40000;
    pPacket->m_uiFlags = 3;
    pPacket->m_pPayloadPtr = abyPayload;
    pPacket->m_iPayloadLength = sizeof(abyPayload);
    return pPacket;
}

// A started manager whose monitor handler counts what it receives.
CStickyPtr<CBenchManager> StartBenchManager(CStickyPtr<CCountingBehavior>& Handler)
{
    CStickyPtr<CBenchManager> Manager(new AutoDeleteThreadObjectImpl<CBenchManager>());
    Manager->SetPacketPoolSize(STREAMS * (WINDOW + 8));
    Manager->Start();
    Handler = new AutoDeleteThreadObjectImpl<CCountingBehavior>();
    Manager->AddMonitorHandler(Handler.Get());
    return Manager;
}

// Rounds of PACKETS_PER_STREAM packets of every stream, interleaved; Update(stream, index, packet)
// answers whether the packet is kept, as the packet dispatch would send it then.
template <class FUpdate>
void FeedRounds(benchmark::State& State, CMessagingProtocolManagement& Manager, bool bReorder,
                FUpdate&& Update)
{
    uint32_t n = 0;
    for (auto _ : State)
        for (int32_t k = 0; k < PACKETS_PER_STREAM; ++k)
        {
            const uint32_t uiIndex = IndexAt(++n, bReorder);
            for (int32_t i = 0; i < STREAMS; ++i)
            {
                SBinaryPacketFields* pPacket = TakeMediaPacket(Manager, i, uiIndex);
                if (pPacket == nullptr)
                {
                    State.SkipWithError("the pool ran dry");
                    return;
                }
                const bool bKept = Update(i, uiIndex, pPacket);
                CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
                if (bKept)
                    pPacket->m_ppsPoolStatus = eppsReserved;
                else
                    pPacket->ReturnToPool();
            }
        }
    State.SetItemsProcessed(int64_t(State.iterations()) * STREAMS * PACKETS_PER_STREAM);
}

void StreamsUpdate(benchmark::State& State, bool bReorder)
{
    CStickyPtr<CCountingBehavior> Handler;
    CStickyPtr<CBenchManager> Manager = StartBenchManager(Handler);
    CStickyPtr<CMessagingConnectionContext> Source(
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    std::vector<CStickyPtr<CMediaStream>> Streams(STREAMS);
    for (int32_t i = 0; i < STREAMS; ++i)
    {
        bool bStart = false;
        bool bFirst = false;
        Manager->GetMediaStreams()->Connect({1, emtVideo, i}, {emstkLocal, 1}, &bStart, &bFirst, nullptr,
                                            CMediaStream::DEFAULT_MAXIMUM_PACKET_DELAY, Streams[i]);
    }
    FeedRounds(State, *Manager, bReorder,
               [&](int32_t i, uint32_t, SBinaryPacketFields* pPacket)
               {
                   SMediaPacketDescriptor Descriptor;
                   pPacket->GetMediaPacketInfo(Descriptor);
                   return Streams[i]->Update(Descriptor, pPacket, Source.Get());
               });
    benchmark::DoNotOptimize(Handler->m_uiLast);
    Streams.clear();
    Manager->ReleaseAllResources();
}

// The same windowing over std::map with the default allocator.
struct SMapWindow
{
    CMutualExclusion m_Lock;
    std::map<uint32_t, SBinaryPacketFields*> m_Packets;
    uint32_t m_uiLastDelivered = 0;
    bool m_bDeliveredValid = false;

    void Deliver(CMessagingProtocolManagement& Manager, SBinaryPacketFields* pPacket,
                 const SMediaStreamTargetList& Targets)
    {
        SMediaPacketDescriptor Descriptor;
        if (pPacket->GetMediaPacketInfo(Descriptor))
            Manager.DistributeStreamDeviceMedia(nullptr, Descriptor, Targets);
    }
    void DeliverSequence(CMessagingProtocolManagement& Manager)
    {
        auto Entry = m_Packets.find(m_uiLastDelivered);
        if (Entry == m_Packets.end())
            return;
        SMediaStreamTargetList Targets;
        Targets.Append({emstkLocal, 1});
        Deliver(Manager, Entry->second, Targets);
        for (++Entry; Entry != m_Packets.end() && Entry->first == m_uiLastDelivered + 1; ++Entry)
        {
            ++m_uiLastDelivered;
            Deliver(Manager, Entry->second, Targets);
        }
    }
    void Free(CMessagingProtocolManagement& Manager, SBinaryPacketFields* pPacket)
    {
        SMediaPacketDescriptor Descriptor;
        if (pPacket->GetMediaPacketInfo(Descriptor))
            Manager.FreeMediaPacketFromReservedMap(Descriptor);
    }
    bool Update(uint32_t uiIndex, SBinaryPacketFields* pPacket, CMessagingProtocolManagement& Manager)
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        bool bInOrder = false;
        if (!m_bDeliveredValid || uiIndex == m_uiLastDelivered + 1)
        {
            m_uiLastDelivered = uiIndex;
            m_bDeliveredValid = true;
            bInOrder = true;
        }
        while (!m_Packets.empty())
        {
            const auto Oldest = m_Packets.begin();
            if (Oldest->first + WINDOW > uiIndex && m_Packets.size() < WINDOW)
                break;
            if (Oldest->first > m_uiLastDelivered)
            {
                m_uiLastDelivered = Oldest->first;
                DeliverSequence(Manager);
            }
            Free(Manager, Oldest->second);
            m_Packets.erase(Oldest);
        }
        auto Existing = m_Packets.find(uiIndex);
        if (Existing != m_Packets.end())
        {
            Free(Manager, Existing->second);
            m_Packets.erase(Existing);
        }
        m_Packets[uiIndex] = pPacket;
        const bool bStored = Manager.StoreMediaPacketInReservedMap(pPacket);
        if (bInOrder)
            DeliverSequence(Manager);
        return bStored;
    }
};

void StdMapWindows(benchmark::State& State, bool bReorder)
{
    CStickyPtr<CCountingBehavior> Handler;
    CStickyPtr<CBenchManager> Manager = StartBenchManager(Handler);
    std::vector<SMapWindow> Windows(STREAMS);
    FeedRounds(State, *Manager, bReorder,
               [&](int32_t i, uint32_t uiIndex, SBinaryPacketFields* pPacket)
               { return Windows[i].Update(uiIndex, pPacket, *Manager); });
    benchmark::DoNotOptimize(Handler->m_uiLast);
    for (SMapWindow& Window : Windows)
        for (auto& Entry : Window.m_Packets)
            Window.Free(*Manager, Entry.second);
    Manager->ReleaseAllResources();
}

void BM_StreamsUpdate(benchmark::State& State)
{
    StreamsUpdate(State, State.range(0) != 0);
}
void BM_StdMapWindows(benchmark::State& State)
{
    StdMapWindows(State, State.range(0) != 0);
}
BENCHMARK(BM_StreamsUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapWindows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Every compared pair by its benchmarks' full names.
std::vector<std::pair<std::string, std::string>> ComparedPairs()
{
    std::vector<std::pair<std::string, std::string>> Pairs;
    for (const char* szArgument : {"0", "1"})
        Pairs.emplace_back(std::string("BM_StreamsUpdate/") + szArgument,
                           std::string("BM_StdMapWindows/") + szArgument);
    for (const char* szArgument : {"0", "1"})
        for (const char* szOurs : {"BM_ExtractHeaderSteady", "BM_ExtractHeaderRebuild"})
            Pairs.emplace_back(std::string(szOurs) + "/" + szArgument,
                               std::string("BM_ExtractExtradataFilter/") + szArgument);
    return Pairs;
}

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    std::printf(
        "\nCMediaStream::Update for %d streams against std::map windows (goal: at most 1.00 times):\n",
        STREAMS);
    for (const char* szArgument : {"0", "1"})
    {
        const std::string Ours = std::string("BM_StreamsUpdate/") + szArgument;
        const std::string Anchor = std::string("BM_StdMapWindows/") + szArgument;
        const double dRatio = Reporter.GetRatio(Ours, Anchor);
        if (dRatio < 0)
            continue;
        std::printf("  %-22s %-14s %7.1f ns/packet, %5.2f x the std::map version: %s\n", Ours.c_str(),
                    szArgument[0] == '0' ? "in order" : "1% reordered",
                    Reporter.GetNanoseconds(Ours) / (STREAMS * PACKETS_PER_STREAM), dRatio,
                    dRatio <= 1.0 ? "met" : "NOT met");
    }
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
    return tvx::bench::RunAndComparePaired(argc, argv, &PrintComparisons, ComparedPairs(), 9);
}
