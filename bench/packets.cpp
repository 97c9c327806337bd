// Packet handling and message compression beside their outside anchors, in the same run:
//   - build + parse of a media packet lent by the pool (take, build, parse, give back) against a
//     memcpy of the same bytes plus one bare mutex lock/unlock; goal: within 2x;
//   - a pool take/return pair alone against a bare mutex lock/unlock;
//   - level-1 compression of a 5 KB XML message against zlib's compress2 at level 1; goal: 1.1x.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <zlib.h>

#include "foundation/MutualExclusion.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "protocol/packets/MessageCompression.h"

#include "ComparingReporter.h"
#include "PairedComparison.h"
#include "ParkedThread.h"

namespace
{

using namespace tvx;

constexpr size_t MEDIA_PAYLOAD = 1400;

const std::vector<uint8_t>& Payload()
{
    static const std::vector<uint8_t> s_Payload = []
    {
        std::vector<uint8_t> Bytes(MEDIA_PAYLOAD);
        for (size_t i = 0; i < Bytes.size(); ++i)
        {
            Bytes[i] = static_cast<uint8_t>(i * 31);
        }
        return Bytes;
    }();
    return s_Payload;
}

std::string XmlMessage()
{
    std::string Text = "<tvx:Message xmlns:tvx=\"urn:tvx\">";
    for (int i = 0; Text.size() < 5000; ++i)
    {
        Text += "<tvx:CaptureDeviceStatus><tvx:DeviceId>" + std::to_string(1000 + i) +
                "</tvx:DeviceId><tvx:Battery>" + std::to_string(i * 37 % 100) +
                "</tvx:Battery><tvx:Latitude>" + std::to_string(47.1 + i * 0.01) +
                "</tvx:Latitude><tvx:Connected>True</tvx:Connected></tvx:CaptureDeviceStatus>";
    }
    return Text + "</tvx:Message>";
}

void BM_MediaPacketTakeBuildParseReturn(benchmark::State& State)
{
    BinaryPacketsPool Pool(2048);
    SMediaPacketDescriptor Descriptor;
    Descriptor.m_iMediaType = 1;
    Descriptor.m_uiDeviceId = 42;
    Descriptor.m_iChannelIndex = 0;
    Descriptor.m_uiFlags = 3;
    Descriptor.m_pPayload = Payload().data();
    Descriptor.m_uiPayloadLength = static_cast<uint32_t>(Payload().size());
    SBinaryPacketFields Parsed;
    for (auto _ : State)
    {
        SBinaryPacketFields* pPacket = Pool.GetPacket();
        pPacket->m_ppsPoolStatus = eppsLocked;
        pPacket->ResetPayloadState();
        ++Descriptor.m_uiSequenceNumber;
        bool bBuilt = pPacket->CreateMediaPacket(Descriptor);
        int iResult = Parsed.Parse(pPacket->m_pPacketStart, pPacket->m_iPacketLength);
        benchmark::DoNotOptimize(bBuilt);
        benchmark::DoNotOptimize(iResult);
        pPacket->ReturnToPool();
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * (33 + MEDIA_PAYLOAD));
}
BENCHMARK(BM_MediaPacketTakeBuildParseReturn);

void BM_AnchorMemcpyAndMutex(benchmark::State& State)
{
    std::vector<uint8_t> Destination(33 + MEDIA_PAYLOAD);
    std::mutex Mutex;
    for (auto _ : State)
    {
        Mutex.lock();
        Mutex.unlock();
        std::memcpy(Destination.data() + 33, Payload().data(), MEDIA_PAYLOAD);
        benchmark::DoNotOptimize(Destination.data());
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * (33 + MEDIA_PAYLOAD));
}
BENCHMARK(BM_AnchorMemcpyAndMutex);

void BM_PoolTakeReturn(benchmark::State& State)
{
    BinaryPacketsPool Pool(2048);
    for (auto _ : State)
    {
        SBinaryPacketFields* pPacket = Pool.GetPacket();
        benchmark::DoNotOptimize(pPacket);
        Pool.ReturnPacket(pPacket);
    }
}
BENCHMARK(BM_PoolTakeReturn);

void BM_AnchorMutexLockUnlock(benchmark::State& State)
{
    std::mutex Mutex;
    for (auto _ : State)
    {
        Mutex.lock();
        Mutex.unlock();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AnchorMutexLockUnlock);

// For reading the numbers: the engine's own recursive mutex, which the pool lock is; a take or a
// return takes it only when the thread's cache of free packets cannot serve it.
void BM_InfoEngineMutexLockUnlock(benchmark::State& State)
{
    CMutualExclusion Mutex;
    for (auto _ : State)
    {
        Mutex.Lock(INFINITE_TIMEOUT);
        Mutex.Unlock();
    }
}
BENCHMARK(BM_InfoEngineMutexLockUnlock);

void BM_CompressMessage(benchmark::State& State)
{
    const std::string Text = XmlMessage();
    std::vector<char> Output(Text.size() + 100);
    for (auto _ : State)
    {
        int32_t iSize = static_cast<int32_t>(Output.size());
        int iResult = CompressMessage(Output.data(), &iSize, Text.data(), static_cast<int32_t>(Text.size()));
        benchmark::DoNotOptimize(iResult);
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}
BENCHMARK(BM_CompressMessage);

void BM_AnchorCompress2Level1(benchmark::State& State)
{
    const std::string Text = XmlMessage();
    std::vector<Bytef> Output(Text.size() + 100);
    for (auto _ : State)
    {
        uLongf uSize = Output.size();
        int iResult =
            compress2(Output.data(), &uSize, reinterpret_cast<const Bytef*>(Text.data()), Text.size(), 1);
        benchmark::DoNotOptimize(iResult);
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}
BENCHMARK(BM_AnchorCompress2Level1);

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    std::printf("\nComparisons\n");
    Reporter.PrintAgainstGoal("pool take + build + parse + return", 44, "BM_MediaPacketTakeBuildParseReturn",
                              "BM_AnchorMemcpyAndMutex", 2.0);
    Reporter.PrintAgainstGoal("level-1 compression of 5 KB XML", 44, "BM_CompressMessage",
                              "BM_AnchorCompress2Level1", 1.1);
}

} // namespace

int main(int argc, char** argv)
{
    // Measured as in the engine, with more than one thread (see ParkedThread.h).
    tvx::bench::CParkedThread Parked;
    // One plain run unless --paired_rounds asks for interleaved pairs, for a busy machine.
    return tvx::bench::RunAndComparePaired(argc, argv, &PrintComparisons,
                                           {{"BM_MediaPacketTakeBuildParseReturn", "BM_AnchorMemcpyAndMutex"},
                                            {"BM_CompressMessage", "BM_AnchorCompress2Level1"}},
                                           0);
}
