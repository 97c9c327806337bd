// Costs of the manager's packet allocation and intake beside what they stand in for, measured in
// the same run:
// - a packet taken from the manager and given back against glibc malloc/free of its size
//   (goal: no slower);
// - a kept media packet stored in the full reserved map, evicting the oldest, against the same
//   insert and erase of the first entry in a std::map with the default allocator (goal: faster),
//   for the map alone and through the manager's store;
// - 1,400-byte datagrams received with recvmmsg into pool packets and handed to the manager's
//   intake against a bare recvmmsg loop that parses nothing (goal: at least half its rate, i.e.
//   at most 2x its time).
// After the runs the program prints the comparisons and whether each goal was met (from the
// fastest of the repetitions when run with --benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/streams/ReservedMediaPacketKey.h"
#include "manager/streams/ReservedMediaPacketsMap.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"

#include "ComparingReporter.h"

namespace
{

using namespace tvx;

constexpr int MAP_SIZE = 2048;
constexpr int BATCH = 64;
constexpr int DATAGRAM_SIZE = 1400;

// Every device is known and its media time is its time identifier.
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

CStickyPtr<CBenchManager> MakeManager()
{
    CStickyPtr<CBenchManager> Manager(new AutoDeleteThreadObjectImpl<CBenchManager>());
    Manager->Start();
    return Manager;
}

void BM_ManagerTakeReturn(benchmark::State& State)
{
    CStickyPtr<CBenchManager> Manager = MakeManager();
    for (auto _ : State)
    {
        SBinaryPacketFields* pPacket = Manager->AllocateBinaryPacket(ebptVideo);
        benchmark::DoNotOptimize(pPacket);
        pPacket->ReturnToPool();
    }
    Manager->ReleaseAllResources();
}
BENCHMARK(BM_ManagerTakeReturn);

void BM_MallocFree(benchmark::State& State)
{
    for (auto _ : State)
    {
        void* pBlock = std::malloc(sizeof(SBinaryPacketFields) + PACKET_POOL_BUFFER_SIZE);
        benchmark::DoNotOptimize(pBlock);
        std::free(pBlock);
    }
}
BENCHMARK(BM_MallocFree);

void BM_ReservedMapStoreEvict(benchmark::State& State)
{
    CReservedMediaPacketsMap Map(MAP_SIZE);
    uint64_t ui64Time = 0;
    for (; ui64Time < MAP_SIZE; ++ui64Time)
        Map.Insert({ui64Time, static_cast<uint32_t>(ui64Time), 0}, nullptr);
    for (auto _ : State)
    {
        Map.Erase(Map.Begin());
        Map.Insert({ui64Time, static_cast<uint32_t>(ui64Time), 0}, nullptr);
        ++ui64Time;
    }
}
BENCHMARK(BM_ReservedMapStoreEvict);

void BM_StdMapStoreEvict(benchmark::State& State)
{
    std::map<SReservedMediaPacketKey, SBinaryPacketFields*> Map;
    uint64_t ui64Time = 0;
    for (; ui64Time < MAP_SIZE; ++ui64Time)
        Map.emplace(SReservedMediaPacketKey{ui64Time, static_cast<uint32_t>(ui64Time), 0}, nullptr);
    for (auto _ : State)
    {
        Map.erase(Map.begin());
        Map.try_emplace(SReservedMediaPacketKey{ui64Time, static_cast<uint32_t>(ui64Time), 0}, nullptr);
        ++ui64Time;
    }
}
BENCHMARK(BM_StdMapStoreEvict);

// Stores media packets of another pool into the manager's full map: every store evicts the
// oldest, which goes back to its pool.
void BM_ManagerStoreEvict(benchmark::State& State)
{
    CStickyPtr<CBenchManager> Manager = MakeManager();
    BinaryPacketsPool Pool(MAP_SIZE + 1);
    Pool.Allocate();
    uint64_t ui64Time = 0;
    auto Store = [&]
    {
        SBinaryPacketFields* pPacket = Pool.GetPacket();
        pPacket->m_bptPacketType = ebptVideo;
        pPacket->m_uiDeviceId = 1;
        pPacket->m_uiChannelIndex = 0;
        pPacket->m_uiSequenceNumber = static_cast<uint32_t>(ui64Time);
        pPacket->m_ui64Timestamp = ui64Time++;
        Manager->StoreMediaPacketInReservedMap(pPacket);
        pPacket->m_ppsPoolStatus = eppsReserved;
    };
    for (int i = 0; i < MAP_SIZE; ++i)
        Store();
    for (auto _ : State)
        Store();
    Manager->ReturnLostPackets();
    Manager->ReleaseAllResources();
}
BENCHMARK(BM_ManagerStoreEvict);

// A loopback UDP socket pair: the sender fills the receiver's queue with BATCH datagrams a round.
struct SDatagramPair
{
    SDatagramPair()
    {
        m_iReceiver = socket(AF_INET, SOCK_DGRAM, 0);
        m_iSender = socket(AF_INET, SOCK_DGRAM, 0);
        int iSize = 8 * 1024 * 1024;
        setsockopt(m_iReceiver, SOL_SOCKET, SO_RCVBUF, &iSize, sizeof(iSize));
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_iReceiver, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
        socklen_t iLength = sizeof(Address);
        getsockname(m_iReceiver, reinterpret_cast<sockaddr*>(&Address), &iLength);
        connect(m_iSender, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
        // A reset fragment of no session: parsed and dropped by the intake, no answer.
        BinaryPacketsPool Pool(1);
        Pool.Allocate();
        SBinaryPacketFields* pPacket = Pool.GetPacket();
        std::vector<uint8_t> Payload(DATAGRAM_SIZE, 0x5A);
        pPacket->CreateMessageFragmentPacket(Payload.data(), 0, 0x10, 0, 0);
        const int32_t iHeader = pPacket->m_iPacketLength;
        pPacket->CreateMessageFragmentPacket(Payload.data(), DATAGRAM_SIZE - iHeader, 0x10, 0, 0);
        m_Datagram.assign(pPacket->m_pPacketStart, pPacket->m_pPacketStart + pPacket->m_iPacketLength);
        pPacket->ReturnToPool();
    }
    ~SDatagramPair()
    {
        close(m_iReceiver);
        close(m_iSender);
    }
    void Fill()
    {
        mmsghdr aMessages[BATCH] = {};
        iovec aVectors[BATCH];
        for (int i = 0; i < BATCH; ++i)
        {
            aVectors[i] = {m_Datagram.data(), m_Datagram.size()};
            aMessages[i].msg_hdr.msg_iov = &aVectors[i];
            aMessages[i].msg_hdr.msg_iovlen = 1;
        }
        sendmmsg(m_iSender, aMessages, BATCH, 0);
    }

    int m_iReceiver = -1;
    int m_iSender = -1;
    std::vector<uint8_t> m_Datagram;
};

void BM_BareRecvmmsg(benchmark::State& State)
{
    SDatagramPair Pair;
    std::vector<uint8_t> Buffers(static_cast<size_t>(BATCH) * 2048);
    mmsghdr aMessages[BATCH] = {};
    iovec aVectors[BATCH];
    int64_t iDatagrams = 0;
    for (auto _ : State)
    {
        Pair.Fill();
        for (int i = 0; i < BATCH; ++i)
        {
            aVectors[i] = {Buffers.data() + i * 2048, 2048};
            aMessages[i].msg_hdr.msg_iov = &aVectors[i];
            aMessages[i].msg_hdr.msg_iovlen = 1;
        }
        iDatagrams += recvmmsg(Pair.m_iReceiver, aMessages, BATCH, MSG_WAITFORONE, nullptr);
    }
    State.SetItemsProcessed(iDatagrams);
}
BENCHMARK(BM_BareRecvmmsg);

void BM_IntakeRecvmmsg(benchmark::State& State)
{
    CStickyPtr<CBenchManager> Manager = MakeManager();
    SDatagramPair Pair;
    mmsghdr aMessages[BATCH] = {};
    iovec aVectors[BATCH];
    IReturnablePacket* apPackets[BATCH] = {};
    uint8_t* apData[BATCH] = {};
    int64_t iDatagrams = 0;
    for (auto _ : State)
    {
        Pair.Fill();
        for (int i = 0; i < BATCH; ++i)
        {
            int iSize = 0;
            apPackets[i] = Manager->AllocatePacketBuffer(&apData[i], &iSize);
            aVectors[i] = {apData[i], static_cast<size_t>(iSize)};
            aMessages[i].msg_hdr.msg_iov = &aVectors[i];
            aMessages[i].msg_hdr.msg_iovlen = 1;
        }
        const int iReceived = recvmmsg(Pair.m_iReceiver, aMessages, BATCH, MSG_WAITFORONE, nullptr);
        for (int i = 0; i < BATCH; ++i)
        {
            if (i < iReceived)
                Manager->ParsePacket(nullptr, nullptr, "127.0.0.1", 40000, apData[i],
                                     static_cast<int>(aMessages[i].msg_len), apPackets[i]);
            else
                apPackets[i]->ReturnToPool();
        }
        iDatagrams += iReceived;
    }
    State.SetItemsProcessed(iDatagrams);
    Manager->ReleaseAllResources();
}
BENCHMARK(BM_IntakeRecvmmsg);

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    std::printf("\n");
    Reporter.PrintAgainstGoal("packet take+return vs malloc/free", 44, "BM_ManagerTakeReturn",
                              "BM_MallocFree", 1.0);
    Reporter.PrintAgainstGoal("reserved map store+evict vs std::map", 44, "BM_ReservedMapStoreEvict",
                              "BM_StdMapStoreEvict", 1.0);
    Reporter.PrintAgainstGoal("manager store+evict vs std::map", 44, "BM_ManagerStoreEvict",
                              "BM_StdMapStoreEvict", 1.0);
    Reporter.PrintAgainstGoal("intake of 1,400-byte datagrams vs recvmmsg", 44, "BM_IntakeRecvmmsg",
                              "BM_BareRecvmmsg", 2.0);
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
