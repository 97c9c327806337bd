// A deterministic bench for packet streams: two streams joined by a simulated datagram link that
// drops, duplicates, delays and reorders datagrams from a seed, all on one virtual clock that the
// streams and their scheduler read, so that a run is repeatable to the datagram.
//
// Pieces, usable alone: CVirtualClock; CHarnessScheduler and CHarnessStream (a scheduler and a
// stream on that clock); CHarnessManager (the manager side a stream needs: a packet pool and the
// scheduler) and LendPoolPacket; PollDueTasks; JoinDatagram and CInFlightDatagrams (the datagrams
// of a simulated link on their way); CFixedTargetSender (the common part of the test senders);
// CCapturingSender (keeps every datagram a stream sends); CSimulatedLink with two SStreamEndpoint
// (a stream, its manager and its sender); DispatchStreamPacket (what a connection context does
// with a received stream packet). CStreamTransfer moves a byte pattern from one endpoint to the
// other and checks every byte as it is read.
//
// Threads: everything here runs on the thread that drives it, except CHarnessManager and
// CCapturingSender, which take calls from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Scheduler.h"
#include "foundation/StickyPtr.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "protocol/stream/BiPacketStream.h"
#include "tests/protocol/ManagerTestBase.h"
#include "transport/PacketsSender.h"

namespace tvx::test
{

// Microseconds of simulated time.
struct CVirtualClock
{
    uint64_t m_uiNow = 1000000;
};

// A repeatable generator (splitmix64): the same seed gives the same numbers on every platform.
class CSeededRandom
{
public:
    explicit CSeededRandom(uint64_t uiSeed)
        : m_uiState(uiSeed)
    {
    }
    uint64_t Next()
    {
        uint64_t z = (m_uiState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // True with the given chance in parts per million.
    bool Chance(uint32_t uiPartsPerMillion) { return Next() % 1000000 < uiPartsPerMillion; }
    uint64_t Below(uint64_t uiLimit) { return uiLimit == 0 ? 0 : Next() % uiLimit; }

private:
    uint64_t m_uiState;
};

class CHarnessScheduler : public CScheduler
{
public:
    explicit CHarnessScheduler(const CVirtualClock* pClock)
        : m_pClock(pClock)
    {
    }

protected:
    int64_t ReadStopwatch() override
    {
        return m_pClock == nullptr ? 0 : static_cast<int64_t>(m_pClock->m_uiNow);
    }

private:
    const CVirtualClock* m_pClock;
};

class CHarnessStream : public CBiPacketStream
{
public:
    explicit CHarnessStream(const CVirtualClock* pClock)
        : m_pClock(pClock)
    {
    }

protected:
    uint64_t ReadRawTime() override
    {
        return m_pClock != nullptr ? m_pClock->m_uiNow : CBiPacketStream::ReadRawTime();
    }

private:
    const CVirtualClock* m_pClock;
};

using CHarnessStreamObject = AutoDeleteThreadObjectImpl<CHarnessStream>;
using CHarnessSchedulerObject = AutoDeleteThreadObjectImpl<CHarnessScheduler>;

// Runs the scheduler's due tasks a bounded number of times: a task that reschedules itself at once
// must not hold the run.
inline void PollDueTasks(CScheduler& Scheduler, int iMaxPasses = 64)
{
    for (int i = 0; i < iMaxPasses; ++i)
    {
        int64_t iToNext = -1;
        if (!Scheduler.PollAndGetTimeToNext(&iToNext) || iToNext > 0)
        {
            break;
        }
    }
}

// A packet of the pool lent as the manager lends one: its payload state cleared, locked, of the
// given type; null when the pool is empty.
inline SBinaryPacketFields* LendPoolPacket(BinaryPacketsPool& Pool, uint32_t uiPacketType)
{
    SBinaryPacketFields* pPacket = Pool.GetPacket();
    if (pPacket != nullptr)
    {
        pPacket->ResetPayloadState();
        pPacket->m_ppsPoolStatus = eppsLocked;
        pPacket->m_bptPacketType = static_cast<EBinaryPacketType>(uiPacketType);
    }
    return pPacket;
}

// The manager side of a stream: a pool to lend packets from and the scheduler to run tasks on.
class CHarnessManager : public CManagerTestBase
{
public:
    explicit CHarnessManager(IScheduler* pScheduler, int32_t iPoolSize = 2048)
        : m_pScheduler(pScheduler)
        , m_Pool(iPoolSize)
    {
        m_Pool.Allocate();
    }

    SBinaryPacketFields* AllocateBinaryPacket(uint32_t uiPacketType) override
    {
        if (m_iRefuseAllocations > 0)
        {
            --m_iRefuseAllocations;
            return nullptr;
        }
        return LendPoolPacket(m_Pool, uiPacketType);
    }
    int GetAvailableBinaryPackets() override { return m_Pool.GetAvailableCount(); }
    IScheduler* GetPreferredScheduler() override { return m_pScheduler.Get(); }
    int GetPollingThreadsCount() override { return 1; }
    bool ProcessContextPacket(CMessagingConnectionContext*, SBinaryPacketFields*,
                              bool* pbReturnPacket) override
    {
        *pbReturnPacket = true;
        return false;
    }
    bool PrepareMessage(IXMLAble&, std::string&, CMemBlockPtr&, const uint8_t**, int32_t*) override
    {
        return false;
    }
    bool EnqueueFCMDeviceMessage(const char*, const char*, const uint8_t*, int32_t) override { return false; }
    bool HandleCaptureDeviceConfigMessage(CMessagingConnectionContext*, SReceivedMessageBuffer*) override
    {
        return false;
    }
    bool HandleCaptureDeviceStatusMessage(CMessagingConnectionContext*, SReceivedMessageBuffer*) override
    {
        return false;
    }
    bool HandleCaptureDeviceRulesMessage(CMessagingConnectionContext*, SReceivedMessageBuffer*) override
    {
        return false;
    }
    bool HandleCaptureDeviceEvent(CMessagingConnectionContext*, SReceivedMessageBuffer*) override
    {
        return false;
    }
    bool HandleMonitorIdentificationMessage(CMessagingConnectionContext*, SReceivedMessageBuffer*) override
    {
        return false;
    }
    bool HandleCaptureDeviceCommandMessage(CMessagingConnectionContext*, SReceivedMessageBuffer*) override
    {
        return false;
    }
    bool HandleMonitorMessage(CMessagingConnectionContext*, SReceivedMessageBuffer*) override
    {
        return false;
    }
    bool HandleMaintenanceXMLMessage(CMessagingConnectionContext*, SReceivedMessageBuffer*) override
    {
        return false;
    }
    bool HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext*,
                                                   SReceivedMessageBuffer*) override
    {
        return false;
    }
    bool HandleConnectionTermination(CMessagingConnectionContext*) override { return true; }
    bool IsAcceptingInsecureConnections() override { return true; }
    bool IsAcceptingSecureConnections() override { return false; }
    uint8_t GetTlsOption() override { return 0; }
    bool IsSecureOnly() override { return false; }
    bool IsStopping() override { return false; }
    ISecureLayersFactory* GetSecureLayersFactory() override { return nullptr; }

    BinaryPacketsPool& GetPool() { return m_Pool; }
    // The next n allocations fail.
    int m_iRefuseAllocations = 0;

private:
    CStickyPtr<IScheduler> m_pScheduler;
    BinaryPacketsPool m_Pool;
};

using CHarnessManagerObject = AutoDeleteThreadObjectImpl<CHarnessManager>;

// One datagram as it leaves a sender: the packet's bytes followed by its trailing parts.
inline std::string JoinDatagram(const void* pData, int iLength, const SDatagramParts* pTrailing)
{
    std::string Datagram(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    for (int i = 0; pTrailing != nullptr && i < pTrailing->m_iCount; ++i)
    {
        Datagram.append(static_cast<const char*>(pTrailing->m_apData[i]),
                        static_cast<size_t>(pTrailing->m_aiLengths[i]));
    }
    return Datagram;
}

// Datagrams in flight on a simulated link: the earliest due first, and those due at the same time
// in the order they were sent.
class CInFlightDatagrams
{
public:
    struct SDatagram
    {
        uint64_t m_uiDue = 0;
        // Position in the order of sending, from 0.
        uint64_t m_uiOrder = 0;
        int m_iTo = 0;
        std::string m_Bytes;
    };

    void Push(uint64_t uiDue, int iTo, std::string Bytes)
    {
        m_Queue.push({uiDue, m_uiOrder++, iTo, std::move(Bytes)});
    }
    // Takes the earliest datagram when it is due by uiNow.
    bool TakeDue(uint64_t uiNow, SDatagram& Datagram)
    {
        if (m_Queue.empty() || m_Queue.top().m_uiDue > uiNow)
        {
            return false;
        }
        Datagram = m_Queue.top();
        m_Queue.pop();
        return true;
    }
    bool Empty() const { return m_Queue.empty(); }
    // UINT64_MAX when nothing is in flight.
    uint64_t NextDue() const { return m_Queue.empty() ? UINT64_MAX : m_Queue.top().m_uiDue; }

private:
    struct SLater
    {
        // std::priority_queue keeps the largest on top: "larger" is the later one.
        bool operator()(const SDatagram& A, const SDatagram& B) const
        {
            return A.m_uiDue != B.m_uiDue ? A.m_uiDue > B.m_uiDue : A.m_uiOrder > B.m_uiOrder;
        }
    };

    std::priority_queue<SDatagram, std::vector<SDatagram>, SLater> m_Queue;
    uint64_t m_uiOrder = 0;
};

// What the tests' datagram senders share besides sending: one fixed target, 127.0.0.1:12655, that
// every SetTarget keeps, and sends that a test makes fail.
class CFixedTargetSender : public IPacketsSender
{
public:
    void Disconnect() override {}
    bool SetTarget(const char*, bool, bool, int) override { return true; }
    const char* GetTargetAddress() override { return "127.0.0.1"; }
    int GetPort() override { return 12655; }
    bool IsValid() override { return m_bValid; }

    bool m_bValid = true;
    // The next n sends fail: nothing leaves, the handler hears the system error of the sender.
    int m_iFailSends = 0;
    // That many sends succeed before the failing ones begin.
    int m_iSucceedFirst = 0;

protected:
    explicit CFixedTargetSender(int iFailError)
        : m_iFailError(iFailError)
    {
    }
    // True when this send is one of those that fail; its handler has then heard so.
    bool FailThisSend(const void* pData, IDataTransportHandler* pHandler)
    {
        if (m_iFailSends <= 0)
        {
            return false;
        }
        if (m_iSucceedFirst > 0)
        {
            --m_iSucceedFirst;
            return false;
        }
        --m_iFailSends;
        if (pHandler != nullptr)
        {
            pHandler->HandleDataTransport(pData, 0, m_iFailError);
        }
        return true;
    }

private:
    int m_iFailError;
};

// Keeps a copy of every datagram; with a link it also hands the copy on.
class CSimulatedLink;

class CCapturingSender : public CFixedTargetSender
{
public:
    CCapturingSender()
        : CFixedTargetSender(105)
    {
    }
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
             const SDatagramParts* pTrailing) override;
    int SendBatch(const SOutgoingDatagram* pDatagrams, int iCount) override
    {
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            m_BatchSizes.push_back(iCount);
        }
        return IPacketsSender::SendBatch(pDatagrams, iCount);
    }

    // Datagrams sent so far (when capturing).
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        std::vector<std::string> Sent;
        Sent.swap(m_Sent);
        return Sent;
    }
    // The sizes of the batches asked for so far.
    std::vector<int> TakeBatchSizes()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        std::vector<int> Sizes;
        Sizes.swap(m_BatchSizes);
        return Sizes;
    }

    bool m_bCapture = true;
    CSimulatedLink* m_pLink = nullptr;
    int m_iDirection = 0;

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Sent;
    std::vector<int> m_BatchSizes;
};

using CCapturingSenderObject = AutoDeleteThreadObjectImpl<CCapturingSender>;

// One stream with what it needs around it.
struct SStreamEndpoint
{
    SStreamEndpoint(CVirtualClock* pClock, IScheduler* pScheduler,
                    uint32_t uiMapSize = CBiPacketStream::DEFAULT_MAP_SIZE, int32_t iPoolSize = 2048,
                    uint32_t uiWindowLimit = 0)
        : m_pManager(new CHarnessManagerObject(pScheduler, iPoolSize))
        , m_pSender(new CCapturingSenderObject())
        , m_pStream(new CHarnessStreamObject(pClock))
    {
        m_pStream->SetProtocolManager(m_pManager.Get());
        m_pStream->SetPacketsSender(m_pSender.Get());
        m_pStream->SetLocalAddress("127.0.0.1");
        m_pStream->SetRemoteAddress("127.0.0.1", 12655);
        m_pStream->AllocatePacketMaps(uiMapSize, uiWindowLimit);
        // As the manager sets its streams up: a window that grows draws on a pool that grows.
        if (uiWindowLimit > uiMapSize)
        {
            m_pManager->GetPool().SetGrowthLimit(MAX_GROWN_POOL_SIZE);
        }
    }

    CStickyPtr<CHarnessManager> m_pManager;
    CStickyPtr<CCapturingSender> m_pSender;
    CStickyPtr<CHarnessStream> m_pStream;
    int m_iResets = 0;
    int m_iEnds = 0;
    int m_iRestarts = 0;
};

// What a connection context does with one received stream datagram. Returns the packet type, or
// 0 when the bytes are no valid packet. pLent, when given, is the pool packet whose buffer holds
// the bytes (as a datagram listener receives into a lent buffer); it is used or given back.
inline uint32_t DispatchStreamPacket(SStreamEndpoint& Endpoint, const uint8_t* pBytes, int32_t iLength,
                                     SBinaryPacketFields* pLent = nullptr)
{
    SBinaryPacketFields* pPacket =
        pLent != nullptr ? pLent : Endpoint.m_pManager->AllocateBinaryPacket(ebptNone);
    if (pPacket == nullptr)
    {
        return 0;
    }
    if (pPacket->Parse(pBytes, iLength) != eppValid)
    {
        pPacket->ReturnToPool();
        return 0;
    }
    CBiPacketStream* pStream = Endpoint.m_pStream.Get();
    const uint32_t uiType = pPacket->m_bptPacketType;
    bool bReturn = true;
    bool b1 = false, b2 = false, b3 = false;
    switch (uiType)
    {
        case ebptStreamData:
            pStream->HandleDataPacket(pPacket, &b1, &b2, &b3);
            bReturn = !b1;
            break;
        case ebptStreamAck:
            pStream->HandleAckPacket(pPacket, &b1, &b2, &b3);
            break;
        case ebptStreamMultiAck:
            pStream->HandleMultiAckPacket(pPacket, &b1, &b2, &b3);
            break;
        case ebptStreamReset:
            if (pStream->IsCurrentSession(pPacket->m_byStreamSession))
            {
                ++Endpoint.m_iResets;
                if (!pStream->IsServerRole())
                {
                    ++Endpoint.m_iRestarts;
                    pStream->Reconnect();
                }
            }
            break;
        case ebptStreamClientStart:
            pStream->HandleClientStartPacket(pPacket);
            break;
        case ebptStreamServerStart:
            pStream->HandleServerStartPacket(pPacket);
            break;
        case ebptStreamEnd:
            if (pStream->HandleEndPacket(pPacket->m_byStreamSession))
            {
                ++Endpoint.m_iEnds;
            }
            break;
        case ebptStreamFeatures:
            pStream->HandleFeaturesPacket(pPacket);
            break;
        case ebptStreamAlive:
            pStream->HandleAlivePacket(pPacket, &b1);
            bReturn = b1;
            break;
        default:
            break;
    }
    if (bReturn)
    {
        pPacket->ReturnToPool();
    }
    return uiType;
}

// Loss, duplication and delay of one direction, in parts per million and microseconds.
struct SLinkProfile
{
    uint32_t m_uiLossPpm = 0;
    uint32_t m_uiDuplicatePpm = 0;
    uint64_t m_uiDelay = 10000;
    // Extra delay drawn per datagram from 0 to this; datagrams overtake each other within it.
    uint64_t m_uiJitter = 0;
};

class CSimulatedLink
{
public:
    CSimulatedLink(CVirtualClock* pClock, uint64_t uiSeed, const SLinkProfile& Profile)
        : m_pClock(pClock)
        , m_Random(uiSeed)
        , m_Profile(Profile)
    {
    }

    void Attach(SStreamEndpoint& A, SStreamEndpoint& B)
    {
        m_apEndpoints[0] = &A;
        m_apEndpoints[1] = &B;
        A.m_pSender->m_pLink = this;
        A.m_pSender->m_iDirection = 0;
        A.m_pSender->m_bCapture = false;
        B.m_pSender->m_pLink = this;
        B.m_pSender->m_iDirection = 1;
        B.m_pSender->m_bCapture = false;
    }

    // A datagram from the endpoint of iDirection towards the other one.
    void Carry(int iDirection, const uint8_t* pBytes, int iLength)
    {
        ++m_uiSent;
        Trace('s', iDirection, pBytes, iLength);
        if (m_Random.Chance(m_Profile.m_uiLossPpm))
        {
            ++m_uiDropped;
            Trace('x', iDirection, pBytes, iLength);
            return;
        }
        int iCopies = m_Random.Chance(m_Profile.m_uiDuplicatePpm) ? 2 : 1;
        m_uiDuplicated += static_cast<uint64_t>(iCopies - 1);
        for (int i = 0; i < iCopies; ++i)
        {
            m_InFlight.Push(m_pClock->m_uiNow + m_Profile.m_uiDelay +
                                m_Random.Below(m_Profile.m_uiJitter + 1),
                            1 - iDirection,
                            std::string(reinterpret_cast<const char*>(pBytes), static_cast<size_t>(iLength)));
        }
    }

    // Delivers the earliest datagram due by now, as one pass of a polling thread reads one
    // datagram from a readable socket; returns how many (0 or 1).
    int DeliverDue()
    {
        int iDelivered = 0;
        CInFlightDatagrams::SDatagram Datagram;
        if (m_InFlight.TakeDue(m_pClock->m_uiNow, Datagram))
        {
            ++iDelivered;
            ++m_uiDelivered;
            if (Datagram.m_uiOrder < m_uiHighestDelivered)
            {
                ++m_uiReordered;
            }
            m_uiHighestDelivered = std::max(m_uiHighestDelivered, Datagram.m_uiOrder);
            const uint8_t* pBytes = reinterpret_cast<const uint8_t*>(Datagram.m_Bytes.data());
            const int iLength = static_cast<int>(Datagram.m_Bytes.size());
            Trace('r', 1 - Datagram.m_iTo, pBytes, iLength);
            if (m_apEndpoints[Datagram.m_iTo] != nullptr)
            {
                DispatchStreamPacket(*m_apEndpoints[Datagram.m_iTo], pBytes, iLength);
            }
        }
        return iDelivered;
    }

    bool HasPending() const { return !m_InFlight.Empty(); }
    uint64_t NextDue() const { return m_InFlight.NextDue(); }
    // A digest of every event on the link, in order; equal digests mean equal traces.
    uint64_t GetTraceDigest() const { return m_uiTrace; }

    uint64_t m_uiSent = 0;
    uint64_t m_uiDropped = 0;
    uint64_t m_uiDuplicated = 0;
    uint64_t m_uiDelivered = 0;
    uint64_t m_uiReordered = 0;

private:
    // FNV-1a over the event, its time and the datagram's bytes except the session byte, which
    // each stream draws at random.
    void Trace(char cEvent, int iDirection, const uint8_t* pBytes, int iLength)
    {
        auto Mix = [this](uint64_t uiValue)
        {
            for (int i = 0; i < 8; ++i)
            {
                m_uiTrace = (m_uiTrace ^ ((uiValue >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
            }
        };
        Mix(static_cast<uint64_t>(cEvent));
        Mix(static_cast<uint64_t>(iDirection));
        Mix(m_pClock->m_uiNow);
        for (int i = 0; i < iLength; ++i)
        {
            if (i != 5)
            {
                m_uiTrace = (m_uiTrace ^ pBytes[i]) * 0x100000001B3ull;
            }
        }
    }

    CVirtualClock* m_pClock;
    CSeededRandom m_Random;
    SLinkProfile m_Profile;
    CInFlightDatagrams m_InFlight;
    SStreamEndpoint* m_apEndpoints[2] = {nullptr, nullptr};
    uint64_t m_uiHighestDelivered = 0;
    uint64_t m_uiTrace = 0xCBF29CE484222325ull;
};

inline int CCapturingSender::Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
                                  const SDatagramParts* pTrailing)
{
    if (FailThisSend(pData, pHandler))
    {
        return 0;
    }
    const std::string Datagram = JoinDatagram(pData, iLength, pTrailing);
    const int iTotal = static_cast<int>(Datagram.size());
    if (m_bCapture)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Sent.push_back(Datagram);
    }
    if (m_pLink != nullptr)
    {
        m_pLink->Carry(m_iDirection, reinterpret_cast<const uint8_t*>(Datagram.data()), iTotal);
    }
    if (pHandler != nullptr)
    {
        pHandler->HandleDataTransport(pData, iTotal, 0);
    }
    return iTotal;
}

// The byte at a position of the transferred pattern: not periodic within a packet or a window,
// so a byte out of place or twice is seen.
inline uint8_t PatternByte(uint64_t uiPosition)
{
    uint64_t z = uiPosition * 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>((z >> 29) ^ (z >> 47));
}

// Moves iTotal bytes of the pattern from a client endpoint to a server endpoint over a simulated
// link and checks them as they are read.
class CStreamTransfer
{
public:
    struct SResult
    {
        bool m_bComplete = false;
        bool m_bIntact = true;
        uint64_t m_uiReceived = 0;
        uint64_t m_uiFirstBadPosition = UINT64_MAX;
        uint64_t m_uiFinishTime = 0;
        uint64_t m_uiIterations = 0;
        uint64_t m_uiTraceDigest = 0;
    };

    // The window limits (0: the map size) of client and server.
    CStreamTransfer(uint64_t uiSeed, const SLinkProfile& Profile,
                    uint32_t uiMapSize = CBiPacketStream::DEFAULT_MAP_SIZE, uint32_t uiClientWindowLimit = 0,
                    uint32_t uiServerWindowLimit = 0)
        : m_pScheduler(new CHarnessSchedulerObject(&m_Clock))
        , m_Client(&m_Clock, m_pScheduler.Get(), uiMapSize, 2048, uiClientWindowLimit)
        , m_Server(&m_Clock, m_pScheduler.Get(), uiMapSize, 2048, uiServerWindowLimit)
        , m_Link(&m_Clock, uiSeed, Profile)
        , m_WriteSizes(uiSeed ^ 0x5A5A5A5A)
    {
        m_Link.Attach(m_Client, m_Server);
    }

    ~CStreamTransfer()
    {
        m_Client.m_pStream->Disconnect();
        m_Server.m_pStream->Disconnect();
        m_pScheduler->AbortAll();
    }

    // Runs until every byte is read and both send maps are empty, or the bounds are hit.
    SResult Run(uint64_t uiTotal, uint32_t uiMaxWrite, uint64_t uiMaxVirtualTime = 3600ull * 1000000,
                uint64_t uiMaxIterations = 50000000)
    {
        SResult Result;
        const uint64_t uiStart = m_Clock.m_uiNow;
        m_Client.m_pStream->Connect("127.0.0.1", false, 12655, nullptr);
        std::vector<uint8_t> Chunk(std::max<uint32_t>(uiMaxWrite, 1));
        std::vector<uint8_t> Buffer(65536);
        uint64_t uiWritten = 0;
        for (; Result.m_uiIterations < uiMaxIterations; ++Result.m_uiIterations)
        {
            // The writer: as much as the stream takes, in writes of varying sizes.
            while (uiWritten < uiTotal)
            {
                const int iRoom = m_Client.m_pStream->GetAvailableWriteQueueLength();
                if (iRoom <= 0)
                {
                    break;
                }
                uint64_t uiSize = 1 + m_WriteSizes.Below(uiMaxWrite);
                uiSize = std::min<uint64_t>({uiSize, uiTotal - uiWritten, static_cast<uint64_t>(iRoom)});
                for (uint64_t i = 0; i < uiSize; ++i)
                {
                    Chunk[i] = PatternByte(uiWritten + i);
                }
                const int iSent = m_Client.m_pStream->Send(Chunk.data(), static_cast<int>(uiSize), nullptr);
                if (iSent <= 0)
                {
                    break;
                }
                uiWritten += static_cast<uint64_t>(iSent);
            }
            // The reader: everything in order, checked byte by byte.
            for (;;)
            {
                const int iRead = m_Server.m_pStream->Receive(Buffer.data(), static_cast<int>(Buffer.size()));
                if (iRead <= 0)
                {
                    break;
                }
                for (int i = 0; i < iRead; ++i)
                {
                    if (Buffer[static_cast<size_t>(i)] !=
                            PatternByte(Result.m_uiReceived + static_cast<uint64_t>(i)) &&
                        Result.m_bIntact)
                    {
                        Result.m_bIntact = false;
                        Result.m_uiFirstBadPosition = Result.m_uiReceived + static_cast<uint64_t>(i);
                    }
                }
                Result.m_uiReceived += static_cast<uint64_t>(iRead);
            }
            if (Result.m_uiReceived >= uiTotal && uiWritten >= uiTotal &&
                m_Client.m_pStream->IsSendMapEmpty())
            {
                Result.m_bComplete = Result.m_uiReceived == uiTotal;
                break;
            }
            // The polling thread: due tasks, then due datagrams; the clock moves only when
            // nothing is left to do now.
            int64_t iToNext = -1;
            const bool bQueued = m_pScheduler->PollAndGetTimeToNext(&iToNext);
            const int iDelivered = m_Link.DeliverDue();
            if (iDelivered > 0 || (bQueued && iToNext <= 0))
            {
                continue;
            }
            uint64_t uiNext = m_Link.NextDue();
            if (bQueued)
            {
                uiNext = std::min(uiNext, m_Clock.m_uiNow + static_cast<uint64_t>(iToNext));
            }
            if (uiNext == UINT64_MAX || uiNext - uiStart > uiMaxVirtualTime)
            {
                break;
            }
            m_Clock.m_uiNow = std::max(uiNext, m_Clock.m_uiNow);
        }
        Result.m_uiFinishTime = m_Clock.m_uiNow - uiStart;
        Result.m_uiTraceDigest = m_Link.GetTraceDigest();
        return Result;
    }

    CVirtualClock m_Clock;
    CStickyPtr<CHarnessScheduler> m_pScheduler;
    SStreamEndpoint m_Client;
    SStreamEndpoint m_Server;
    CSimulatedLink m_Link;

private:
    CSeededRandom m_WriteSizes;
};

} // namespace tvx::test
