// Two packet streams over real UDP sockets, on 127.0.0.1 or on the two sides of an emulated link
// (CLinkEmulator), each served by its own polling thread (datagram listener, socket poll loop and
// scheduler), with an optional delay line in front of each sender that holds datagrams for a
// one-way delay and drops a seeded share of them.
//
// RunLoopbackTransfer moves a byte pattern from the client side's polling thread to the server
// side's, checking every byte as it is read, and gives the time the transfer took from the
// session's start, and the processor time of each side's thread. Every loop is bounded by an
// iteration count and gives up once nothing has arrived for a stall limit; the limit counts from
// the last progress, so a machine under load only makes the transfer slower. With a time limit the
// transfer ends then, and the result tells how much arrived.
//
// Threads: each side is built, used and destroyed by its own polling thread (inside its side's
// namespace on an emulated link); the result is read after both threads have ended.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Scheduler.h"
#include "foundation/StickyPtr.h"
#include "tests/protocol/PacketStreamHarness.h"
#include "tests/transport/LinkEmulator.h"
#include "transport/DatagramsListener.h"
#include "transport/PacketParser.h"
#include "transport/PacketsReceiver.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{

// Holds each datagram for a delay and drops a seeded share before it reaches the real sender. It
// also notes the longest Data payload that left, and may announce another frame size in the
// Start packets that pass (as a peer built to the standard frame would announce).
class CDelayLineSender : public IPacketsSender
{
public:
    // Start packets that pass announce this frame size (-1: the one they carry).
    std::atomic<int> m_iStartFrameSize{-1};
    std::atomic<uint32_t> m_uiLongestDataPayload{0};
    std::atomic<uint32_t> m_uiDataPackets{0};

    void Configure(IPacketsSender* pTarget, uint64_t uiDelay, uint32_t uiLossPpm, uint64_t uiSeed)
    {
        m_pTarget = pTarget;
        m_uiDelay = uiDelay;
        m_uiLossPpm = uiLossPpm;
        m_Random = CSeededRandom(uiSeed);
    }
    void Disconnect() override {}
    bool SetTarget(const char*, bool, bool, int) override { return true; }
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
             const SDatagramParts* pTrailing) override
    {
        std::string Datagram = JoinDatagram(pData, iLength, pTrailing);
        Observe(Datagram);
        if (!m_Random.Chance(m_uiLossPpm))
        {
            if (m_uiDelay == 0)
            {
                m_pTarget->Send(Datagram.data(), static_cast<int>(Datagram.size()), nullptr, nullptr);
            }
            else
            {
                m_Queue.push_back({GetRawTime() + m_uiDelay, Datagram});
            }
        }
        if (pHandler != nullptr)
        {
            pHandler->HandleDataTransport(pData, static_cast<int>(Datagram.size()), 0);
        }
        return static_cast<int>(Datagram.size());
    }
    int SendBatch(const SOutgoingDatagram* pDatagrams, int iCount) override
    {
        // Without delay or loss the batch goes straight through, in as few calls as the target
        // makes of it.
        if (m_uiDelay == 0 && m_uiLossPpm == 0 && m_iStartFrameSize.load() < 0)
        {
            for (int i = 0; i < iCount; ++i)
            {
                NoteData(static_cast<const uint8_t*>(pDatagrams[i].m_pData), pDatagrams[i].m_iLength);
            }
            return m_pTarget->SendBatch(pDatagrams, iCount);
        }
        return IPacketsSender::SendBatch(pDatagrams, iCount);
    }
    // Whatever the line does to them, the datagrams leave through the target's socket and route.
    bool GetSocketRoute(SocketHandle* pSocket, sockaddr_in* pTarget) override
    {
        return m_pTarget != nullptr && m_pTarget->GetSocketRoute(pSocket, pTarget);
    }
    const char* GetTargetAddress() override { return m_pTarget->GetTargetAddress(); }
    int GetPort() override { return m_pTarget->GetPort(); }
    bool IsValid() override { return m_pTarget != nullptr && m_pTarget->IsValid(); }

    // Sends what is due; gives the microseconds until the next datagram is due (or the limit).
    uint64_t Flush(uint64_t uiLimit)
    {
        const uint64_t uiNow = GetRawTime();
        while (!m_Queue.empty() && m_Queue.front().first <= uiNow)
        {
            m_pTarget->Send(m_Queue.front().second.data(), static_cast<int>(m_Queue.front().second.size()),
                            nullptr, 0);
            m_Queue.pop_front();
        }
        return m_Queue.empty() ? uiLimit : std::min(uiLimit, m_Queue.front().first - uiNow);
    }

private:
    void NoteData(const uint8_t* pBytes, int iLength)
    {
        if (iLength >= STREAM_DATA_HEADER_BYTES && pBytes[3] == ebptStreamData)
        {
            const uint32_t uiPayload = pBytes[10] | (static_cast<uint32_t>(pBytes[11]) << 8);
            m_uiDataPackets.fetch_add(1);
            if (uiPayload > m_uiLongestDataPayload.load())
            {
                m_uiLongestDataPayload.store(uiPayload);
            }
        }
    }
    void Observe(std::string& Datagram)
    {
        const auto* pBytes = reinterpret_cast<const uint8_t*>(Datagram.data());
        NoteData(pBytes, static_cast<int>(Datagram.size()));
        const int iFrameSize = m_iStartFrameSize.load();
        if (iFrameSize < 0 || Datagram.size() < 4 ||
            (pBytes[3] != ebptStreamClientStart && pBytes[3] != ebptStreamServerStart))
        {
            return;
        }
        SBinaryPacketFields Start;
        if (Start.Parse(pBytes, static_cast<int32_t>(Datagram.size())) == eppValid)
        {
            Start.m_auiValues[1] = static_cast<uint32_t>(iFrameSize);
            if (Start.CreatePacketFromInfo())
            {
                Datagram.assign(reinterpret_cast<const char*>(Start.m_pPacketStart),
                                static_cast<size_t>(Start.m_iPacketLength));
            }
        }
    }

    IPacketsSender* m_pTarget = nullptr;
    uint64_t m_uiDelay = 0;
    uint32_t m_uiLossPpm = 0;
    CSeededRandom m_Random{1};
    std::deque<std::pair<uint64_t, std::string>> m_Queue;
};

// Hands each received datagram to the side's stream as a connection context would, received into
// a buffer lent from the side's packet pool as the manager lends one.
class CStreamDatagramParser : public IPacketParser
{
public:
    explicit CStreamDatagramParser(SStreamEndpoint* pEndpoint)
        : m_pEndpoint(pEndpoint)
    {
    }
    void ParsePacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int, uint8_t* pData,
                     int iLength, IReturnablePacket* pPacket) override
    {
        // Only our own pool packets are lent.
        DispatchStreamPacket(*m_pEndpoint, pData, iLength, static_cast<SBinaryPacketFields*>(pPacket));
    }
    IReturnablePacket* AllocatePacketBuffer(uint8_t** ppData, int* piSize) override
    {
        SBinaryPacketFields* pPacket = m_pEndpoint->m_pManager->AllocateBinaryPacket(ebptNone);
        if (pPacket == nullptr)
        {
            return nullptr;
        }
        // As the manager lends: a datagram longer than the entry's buffer gets its large one.
        *ppData = pPacket->PrepareReceiveBuffer(piSize);
        if (*ppData == nullptr)
        {
            pPacket->ReturnToPool();
            return nullptr;
        }
        return pPacket;
    }

private:
    SStreamEndpoint* m_pEndpoint;
};

struct SLoopbackSide
{
    static constexpr int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;

    // Listens on the address and port (0: one the system chooses).
    explicit SLoopbackSide(const char* szLocal = "127.0.0.1", int iLocalPort = 0,
                           uint32_t uiMapSize = CBiPacketStream::DEFAULT_MAP_SIZE,
                           bool bCoalescedReceive = true, int iReceiveBufferBytes = RECEIVE_BUFFER_BYTES,
                           uint32_t uiWindowLimit = 0)
        : m_pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>())
        , m_Endpoint(nullptr, m_pScheduler.Get(), uiMapSize,
                     static_cast<int32_t>(std::max<uint32_t>(2048, 3 * uiMapSize)), uiWindowLimit)
        , m_Parser(&m_Endpoint)
        , m_pDelayLine(new AutoDeleteThreadObjectImpl<CDelayLineSender>())
    {
        m_Provider.SetTrafficListener(&m_Listener);
        int iPort = iLocalPort;
        m_pReceiver = m_Provider.CreateDatagramsListener(L"", szLocal, &iPort, 0, &m_Parser);
        if (m_pReceiver != nullptr)
        {
            m_pReceiver->AddRef();
            m_iPort = iPort;
            // A stream sends up to three quarters of its window at once; the system's default
            // receive buffer holds only about a hundred such datagrams (0: the listener's own).
            auto* pListener = dynamic_cast<CDatagramsListener*>(m_pReceiver);
            if (pListener != nullptr)
            {
                if (iReceiveBufferBytes > 0)
                {
                    pListener->SetReceiveBufferSize(iReceiveBufferBytes);
                }
                pListener->SetCoalescedReceive(bCoalescedReceive);
            }
        }
    }
    ~SLoopbackSide()
    {
        m_Endpoint.m_pStream->Disconnect();
        m_pScheduler->AbortAll();
        if (m_pSender != nullptr)
        {
            m_pSender->Disconnect();
            m_pSender->Release();
        }
        if (m_pReceiver != nullptr)
        {
            m_pReceiver->Disconnect();
            m_pReceiver->Release();
        }
    }
    // Points this side's stream at the other side's port.
    bool Aim(int iPeerPort, uint64_t uiOneWayDelay, uint32_t uiLossPpm, uint64_t uiSeed,
             const char* szPeer = "127.0.0.1")
    {
        if (m_pReceiver == nullptr)
        {
            return false;
        }
        m_pSender = m_pReceiver->CreateSender();
        if (m_pSender == nullptr)
        {
            return false;
        }
        m_pSender->AddRef();
        if (!m_pSender->SetTarget(szPeer, false, false, iPeerPort))
        {
            return false;
        }
        m_pDelayLine->Configure(m_pSender, uiOneWayDelay, uiLossPpm, uiSeed);
        m_Endpoint.m_pStream->SetPacketsSender(m_pDelayLine.Get());
        return true;
    }
    // One pass of this side's polling thread.
    void Poll()
    {
        int64_t iToNext = 1000;
        if (!m_pScheduler->PollAndGetTimeToNext(&iToNext))
        {
            iToNext = 1000;
        }
        const uint64_t uiWait =
            m_pDelayLine->Flush(static_cast<uint64_t>(std::clamp<int64_t>(iToNext, 0, 1000)));
        m_Listener.WaitMicroseconds(uiWait);
    }

    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    CStickyPtr<CScheduler> m_pScheduler;
    SStreamEndpoint m_Endpoint;
    CStreamDatagramParser m_Parser;
    CStickyPtr<CDelayLineSender> m_pDelayLine;
    IPacketsReceiver* m_pReceiver = nullptr;
    IPacketsSender* m_pSender = nullptr;
    int m_iPort = -1;
};

struct SLoopbackResult
{
    bool m_bReady = false;
    bool m_bComplete = false;
    bool m_bIntact = true;
    uint64_t m_uiReceived = 0;
    // From the session's start to the last byte (or to the time limit).
    double m_dSeconds = 0;
    uint32_t m_uiResent = 0;
    double m_dClientCpuSeconds = 0;
    double m_dServerCpuSeconds = 0;
    // Pool entries of each side (client, server) that grew a large buffer of their own.
    int32_t m_aiLargeBuffers[2] = {0, 0};
};

// The pool entries, of those free now, whose buffer grew beyond the pool's own.
inline int32_t CountLargeBuffers(BinaryPacketsPool& Pool)
{
    std::vector<SBinaryPacketFields*> Packets(static_cast<size_t>(std::max(Pool.GetCapacity(), 1)));
    const int32_t iTaken = Pool.GetMultiplePackets(1, static_cast<int32_t>(Packets.size()), Packets.data());
    int32_t iLarge = 0;
    for (int32_t i = 0; i < iTaken; ++i)
    {
        iLarge += Packets[static_cast<size_t>(i)]->m_MemBlock.IsAttached() ? 0 : 1;
        Pool.ReturnPacket(Packets[static_cast<size_t>(i)]);
    }
    return iLarge;
}

struct SLoopbackOptions
{
    uint64_t m_uiTotal = 0;
    uint64_t m_uiOneWayDelay = 0;
    uint32_t m_uiLossPpm = 0;
    uint64_t m_uiSeed = 1;
    double m_dMaxStallSeconds = 60.0;
    // > 0: the transfer ends this long after the session started, however much has arrived.
    double m_dMaxSeconds = 0;
    // When set, the sides run in the link's namespaces on its addresses, both on one fixed port.
    CLinkEmulator* m_pLink = nullptr;
    int m_iLinkPort = 12655;
    // The streams' starting window and the window they announce and may grow to (the manager's
    // two settings; 0: the starting window, which then does not grow).
    uint32_t m_uiMapSize = CBiPacketStream::DEFAULT_MAP_SIZE;
    uint32_t m_uiWindowLimit = 0;
    // Whether the listeners take coalesced datagrams (where the system offers it).
    bool m_bCoalescedReceive = true;
    // The listeners' socket receive buffer (0: the listener's default, as the manager has it).
    int m_iReceiveBufferBytes = SLoopbackSide::RECEIVE_BUFFER_BYTES;
};

// The loopback transfer's pattern: PatternByte's first PATTERN_PERIOD bytes over and over, so that
// writing and checking it are a copy and a comparison, as cheap as the plain TCP sender beside it.
// The period is a prime, larger than any window of packets, so a packet out of place or twice is
// still seen.
class CRepeatedPattern
{
public:
    static constexpr size_t PATTERN_PERIOD = 65521;

    CRepeatedPattern()
        : m_Bytes(PATTERN_PERIOD)
    {
        for (size_t i = 0; i < PATTERN_PERIOD; ++i)
        {
            m_Bytes[i] = PatternByte(i);
        }
    }
    void Fill(uint64_t uiPosition, uint8_t* pDestination, size_t uiLength) const
    {
        Walk(uiPosition, uiLength,
             [&](const uint8_t* pPattern, size_t uiDone, size_t uiPiece)
             {
                 std::memcpy(pDestination + uiDone, pPattern, uiPiece);
                 return true;
             });
    }
    bool Matches(uint64_t uiPosition, const uint8_t* pSource, size_t uiLength) const
    {
        return Walk(uiPosition, uiLength,
                    [&](const uint8_t* pPattern, size_t uiDone, size_t uiPiece)
                    { return std::memcmp(pSource + uiDone, pPattern, uiPiece) == 0; });
    }

private:
    template <typename TPiece>
    bool Walk(uint64_t uiPosition, size_t uiLength, TPiece Piece) const
    {
        size_t uiDone = 0;
        while (uiDone < uiLength)
        {
            const size_t uiOffset = static_cast<size_t>((uiPosition + uiDone) % PATTERN_PERIOD);
            const size_t uiPiece = std::min(uiLength - uiDone, PATTERN_PERIOD - uiOffset);
            if (!Piece(m_Bytes.data() + uiOffset, uiDone, uiPiece))
            {
                return false;
            }
            uiDone += uiPiece;
        }
        return true;
    }

    std::vector<uint8_t> m_Bytes;
};

inline double ThreadCpuSeconds()
{
    timespec Time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Time);
    return static_cast<double>(Time.tv_sec) + static_cast<double>(Time.tv_nsec) / 1e9;
}

inline SLoopbackResult RunLoopbackTransfer(const SLoopbackOptions& Options)
{
    SLoopbackResult Result;
    const CRepeatedPattern Pattern;
    std::atomic<bool> bStop{false};
    // The ports each side listens on, once it is built (-1: it could not be).
    std::atomic<int> aiPorts[2] = {0, 0};
    std::atomic<int> iReady{0};
    const auto Start = std::chrono::steady_clock::now();
    // Nanoseconds from Start to the session's start and to the last read that brought bytes.
    std::atomic<int64_t> iStarted{-1};
    std::atomic<int64_t> iLastProgress{0};
    auto Since = [&](const std::chrono::steady_clock::time_point& Time)
    { return std::chrono::duration_cast<std::chrono::nanoseconds>(Time - Start).count(); };
    auto Expired = [&]
    {
        const int64_t iNow = Since(std::chrono::steady_clock::now());
        if (Options.m_dMaxSeconds > 0 && iStarted.load() >= 0 &&
            static_cast<double>(iNow - iStarted.load()) / 1e9 > Options.m_dMaxSeconds)
        {
            return true;
        }
        return static_cast<double>(iNow - iLastProgress.load()) / 1e9 > Options.m_dMaxStallSeconds;
    };
    // Builds this side in its namespace, publishes its port and aims at the other side's.
    auto Prepare = [&](int iSide, std::unique_ptr<SLoopbackSide>& pSide)
    {
        CLinkEmulator* pLink = Options.m_pLink;
        if (pLink != nullptr && !pLink->EnterSide(iSide))
        {
            aiPorts[iSide].store(-1);
            return false;
        }
        pSide = std::make_unique<SLoopbackSide>(
            pLink != nullptr ? CLinkEmulator::Address(iSide) : "127.0.0.1",
            pLink != nullptr ? Options.m_iLinkPort : 0, Options.m_uiMapSize, Options.m_bCoalescedReceive,
            Options.m_iReceiveBufferBytes, Options.m_uiWindowLimit);
        aiPorts[iSide].store(pSide->m_iPort > 0 ? pSide->m_iPort : -1);
        // The other side is built by now or soon; bounded, as everything here.
        for (int i = 0; i < 10000 && aiPorts[1 - iSide].load() == 0; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int iPeerPort = aiPorts[1 - iSide].load();
        const bool bOk =
            pSide->m_iPort > 0 && iPeerPort > 0 &&
            pSide->Aim(iPeerPort, Options.m_uiOneWayDelay, Options.m_uiLossPpm, Options.m_uiSeed + iSide,
                       pLink != nullptr ? CLinkEmulator::Address(1 - iSide) : "127.0.0.1");
        iReady.fetch_add(bOk ? 1 : 100);
        for (int i = 0; i < 10000 && iReady.load() < 2; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return iReady.load() == 2;
    };

    // Both sides outlive both threads: a side that went away while the other still polled would
    // end the other's session, and its counters with it, before they were read.
    std::unique_ptr<SLoopbackSide> apSides[2];
    std::thread ServerThread(
        [&]
        {
            std::unique_ptr<SLoopbackSide>& pSide = apSides[1];
            if (Prepare(1, pSide))
            {
                std::vector<uint8_t> Buffer(65536);
                for (uint64_t uiPass = 0; !bStop.load() && uiPass < 100000000; ++uiPass)
                {
                    pSide->Poll();
                    for (int i = 0; i < 64; ++i)
                    {
                        const int iRead = pSide->m_Endpoint.m_pStream->Receive(
                            Buffer.data(), static_cast<int>(Buffer.size()));
                        if (iRead <= 0)
                        {
                            break;
                        }
                        if (!Pattern.Matches(Result.m_uiReceived, Buffer.data(), static_cast<size_t>(iRead)))
                        {
                            Result.m_bIntact = false;
                        }
                        Result.m_uiReceived += static_cast<uint64_t>(iRead);
                        iLastProgress.store(Since(std::chrono::steady_clock::now()));
                    }
                    if (Result.m_uiReceived >= Options.m_uiTotal || Expired())
                    {
                        break;
                    }
                }
            }
            bStop.store(true);
            Result.m_dServerCpuSeconds = ThreadCpuSeconds();
        });

    std::thread ClientThread(
        [&]
        {
            std::unique_ptr<SLoopbackSide>& pSide = apSides[0];
            if (Prepare(0, pSide))
            {
                // Writes as large as the plain TCP sender's beside it.
                std::vector<uint8_t> Chunk(65536);
                uint64_t uiWritten = 0;
                CBiPacketStream& Stream = *pSide->m_Endpoint.m_pStream;
                Stream.Connect("127.0.0.1", false, aiPorts[1].load(), nullptr);
                const double dCpuBefore = ThreadCpuSeconds();
                for (uint64_t uiPass = 0; !bStop.load() && uiPass < 100000000; ++uiPass)
                {
                    if (iStarted.load() < 0 && Stream.GetConnectionState() == ecsOpen)
                    {
                        iStarted.store(Since(std::chrono::steady_clock::now()));
                        iLastProgress.store(iStarted.load());
                    }
                    while (uiWritten < Options.m_uiTotal)
                    {
                        const int iRoom = Stream.GetAvailableWriteQueueLength();
                        if (iRoom <= 0)
                        {
                            break;
                        }
                        const uint64_t uiSize = std::min<uint64_t>(
                            {Chunk.size(), Options.m_uiTotal - uiWritten, static_cast<uint64_t>(iRoom)});
                        Pattern.Fill(uiWritten, Chunk.data(), uiSize);
                        const int iSent = Stream.Send(Chunk.data(), static_cast<int>(uiSize), nullptr);
                        if (iSent <= 0)
                        {
                            break;
                        }
                        uiWritten += static_cast<uint64_t>(iSent);
                    }
                    pSide->Poll();
                    if (Expired())
                    {
                        break;
                    }
                }
                Result.m_uiResent = Stream.GetStatistics().m_uiResent;
                Result.m_dClientCpuSeconds = ThreadCpuSeconds() - dCpuBefore;
            }
        });

    ServerThread.join();
    bStop.store(true);
    ClientThread.join();
    for (int iSide = 0; iSide < 2; ++iSide)
    {
        if (apSides[iSide] != nullptr)
        {
            // Ended, the session gives every packet back.
            apSides[iSide]->m_Endpoint.m_pStream->Disconnect();
            Result.m_aiLargeBuffers[iSide] =
                CountLargeBuffers(apSides[iSide]->m_Endpoint.m_pManager->GetPool());
        }
    }
    apSides[0].reset();
    apSides[1].reset();
    Result.m_bReady = iReady.load() == 2;
    const int64_t iFrom = std::max<int64_t>(iStarted.load(), 0);
    Result.m_dSeconds = static_cast<double>(std::max<int64_t>(iLastProgress.load() - iFrom, 1)) / 1e9;
    Result.m_bComplete = Result.m_uiReceived == Options.m_uiTotal;
    return Result;
}

inline SLoopbackResult RunLoopbackTransfer(uint64_t uiTotal, uint64_t uiOneWayDelay, uint32_t uiLossPpm,
                                           uint64_t uiSeed, double dMaxStallSeconds)
{
    SLoopbackOptions Options;
    Options.m_uiTotal = uiTotal;
    Options.m_uiOneWayDelay = uiOneWayDelay;
    Options.m_uiLossPpm = uiLossPpm;
    Options.m_uiSeed = uiSeed;
    Options.m_dMaxStallSeconds = dMaxStallSeconds;
    return RunLoopbackTransfer(Options);
}

} // namespace tvx::test
