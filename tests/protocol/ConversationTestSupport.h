// Test pieces for starting conversations on connection contexts: a manager with a pool of its own
// size whose lending and clean-up answers a test can set, a datagram sender that keeps what it is
// given (and may hand it to a link), and a seeded lossy link that hands stream datagrams to
// contexts the way the manager's datagram intake does. It brings in the pass-through secure layer
// (PassThroughLayer.h) and the context on a virtual clock (ClockedContext.h) that such tests use.
//
// Threads: everything here runs on the thread that drives it, except where a test runs real
// sockets; the manager's records are guarded for that case by the stand-in manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "protocol/stream/BiPacketStream.h"
#include "tests/protocol/ClockedContext.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/PacketStreamHarness.h"
#include "tests/protocol/PassThroughLayer.h"
#include "transport/PacketsSender.h"

namespace tvx::test
{

// The stand-in manager with a pool of its own size, counters of its lending, and the answers a
// test sets: how many packets it could lend, how many polling threads it has, and whether the
// clean-up after a conversation lets the context go on.
class CStartTestManager : public CStandInManager
{
public:
    explicit CStartTestManager(int32_t iPoolSize = 512)
        : m_LargePool(iPoolSize)
    {
        m_LargePool.Allocate();
    }

    SBinaryPacketFields* AllocateBinaryPacket(uint32_t uiPacketType) override
    {
        ++m_iSingleAllocations;
        return LendPoolPacket(m_LargePool, uiPacketType);
    }
    bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets,
                                       uint32_t uiPacketType) override
    {
        ++m_iMultipleAllocations;
        m_iLastMultipleCount = iCount;
        return CStandInManager::AllocateMultipleBinaryPackets(iCount, ppPackets, uiPacketType);
    }
    int GetAvailableBinaryPackets() override { return m_LargePool.GetAvailableCount(); }
    int GetObtainableBinaryPackets() override
    {
        return m_iObtainable >= 0 ? m_iObtainable : m_LargePool.GetAvailableCount();
    }
    int GetPollingThreadsCount() override { return m_iPollingThreads; }
    bool HandleConnectionTermination(CMessagingConnectionContext*) override
    {
        ++m_iTerminations;
        return m_bTerminationGoesOn;
    }
    bool HandleRtmpClientConnect(CMessagingConnectionContext*) override
    {
        ++m_iRtmpConnects;
        return true;
    }
    bool HandleRtspClientConnect(CMessagingConnectionContext*) override
    {
        ++m_iRtspConnects;
        return true;
    }
    bool SendSocialNetwork1WebRequest(CMessagingConnectionContext*, uintptr_t uiParameters) override
    {
        m_uiWebRequestState = uiParameters;
        return true;
    }
    int InUse() { return m_LargePool.GetInUseCount(); }

    BinaryPacketsPool m_LargePool;
    int m_iObtainable = -1;
    int m_iPollingThreads = 1;
    bool m_bTerminationGoesOn = true;
    std::atomic<int> m_iSingleAllocations{0};
    std::atomic<int> m_iMultipleAllocations{0};
    std::atomic<int> m_iLastMultipleCount{0};
    int m_iRtmpConnects = 0;
    int m_iRtspConnects = 0;
    uintptr_t m_uiWebRequestState = 0;
};

using CStartTestManagerObject = AutoDeleteThreadObjectImpl<CStartTestManager>;

// Keeps every datagram and the last target; with a send hook the datagram also travels on.
class CKeepingSender : public IPacketsSender
{
public:
    void Disconnect() override { m_bDisconnected = true; }
    bool SetTarget(const char* szHost, bool bNameResolutionAllowed, bool, int iPort) override
    {
        m_Target = szHost != nullptr ? szHost : "";
        m_iTargetPort = iPort;
        ++m_iTargetsSet;
        m_bResolutionAllowed = bNameResolutionAllowed;
        // Only a dotted address is known without resolution.
        uint32_t uiAddress = 0;
        return IsDotted(m_Target, &uiAddress);
    }
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
             const SDatagramParts* pTrailing) override
    {
        const std::string Datagram = JoinDatagram(pData, iLength, pTrailing);
        m_Datagrams.push_back(Datagram);
        if (m_OnSend)
        {
            m_OnSend(Datagram);
        }
        if (pHandler != nullptr)
        {
            pHandler->HandleDataTransport(pData, static_cast<int>(Datagram.size()), 0);
        }
        return static_cast<int>(Datagram.size());
    }
    const char* GetTargetAddress() override { return m_Target.c_str(); }
    int GetPort() override { return m_iTargetPort; }
    bool IsValid() override { return true; }

    static bool IsDotted(const std::string& Text, uint32_t* puiAddress)
    {
        int aiParts[4] = {-1, -1, -1, -1};
        int iPart = 0;
        for (char c : Text)
        {
            if (c == '.')
            {
                if (++iPart > 3)
                    return false;
            }
            else if (c >= '0' && c <= '9')
            {
                aiParts[iPart] = (aiParts[iPart] < 0 ? 0 : aiParts[iPart] * 10) + (c - '0');
                if (aiParts[iPart] > 255)
                    return false;
            }
            else
                return false;
        }
        *puiAddress = 0;
        for (int i = 0; i < 4; ++i)
        {
            if (aiParts[i] < 0 || iPart != 3)
                return false;
            *puiAddress = (*puiAddress << 8) | static_cast<uint32_t>(aiParts[i]);
        }
        return true;
    }

    std::vector<std::string> m_Datagrams;
    std::function<void(const std::string&)> m_OnSend;
    std::string m_Target;
    int m_iTargetPort = 0;
    int m_iTargetsSet = 0;
    bool m_bResolutionAllowed = false;
    bool m_bDisconnected = false;
};

using CKeepingSenderObject = AutoDeleteThreadObjectImpl<CKeepingSender>;

// Parses a stream datagram into a packet of the manager's pool and hands it to the context, which
// takes it over. False when the bytes are no packet.
inline bool HandStreamDatagram(CMessagingConnectionContext* pContext, CStartTestManager* pManager,
                               const std::string& Datagram)
{
    SBinaryPacketFields* pPacket = pManager->AllocateBinaryPacket(ebptNone);
    if (pPacket == nullptr)
        return false;
    if (pPacket->Parse(reinterpret_cast<const uint8_t*>(Datagram.data()),
                       static_cast<int32_t>(Datagram.size())) != eppValid)
    {
        pPacket->ReturnToPool();
        return false;
    }
    pContext->HandleConnectionPacket(pPacket, nullptr);
    return true;
}

// Two ends joined by a seeded link that drops, delays and reorders datagrams on the virtual clock.
// Each end names the context and manager that receive what the other end sent; an end without a
// context yet is asked for one when its first datagram arrives (the manager's session start).
class CContextLink
{
public:
    struct SEnd
    {
        CMessagingConnectionContext* m_pContext = nullptr;
        CStartTestManager* m_pManager = nullptr;
        std::function<void(const std::string&)> m_OnFirstDatagram;
        uint64_t m_uiReceived = 0;
    };

    CContextLink(CVirtualClock* pClock, uint64_t uiSeed, const SLinkProfile& Profile)
        : m_pClock(pClock)
        , m_Random(uiSeed)
        , m_Profile(Profile)
    {
    }

    // A datagram sent from end iFrom towards the other end.
    void Carry(int iFrom, const std::string& Datagram)
    {
        ++m_uiSent;
        if (m_Random.Chance(m_Profile.m_uiLossPpm))
        {
            ++m_uiDropped;
            return;
        }
        m_InFlight.Push(m_pClock->m_uiNow + m_Profile.m_uiDelay + m_Random.Below(m_Profile.m_uiJitter + 1),
                        1 - iFrom, Datagram);
    }

    // Delivers one datagram due by now; returns how many (0 or 1).
    int DeliverDue()
    {
        CInFlightDatagrams::SDatagram Entry;
        if (!m_InFlight.TakeDue(m_pClock->m_uiNow, Entry))
            return 0;
        SEnd& To = m_aEnds[Entry.m_iTo];
        if (To.m_pContext == nullptr && To.m_OnFirstDatagram)
            To.m_OnFirstDatagram(Entry.m_Bytes);
        if (To.m_pContext != nullptr && To.m_pManager != nullptr)
        {
            ++To.m_uiReceived;
            HandStreamDatagram(To.m_pContext, To.m_pManager, Entry.m_Bytes);
        }
        return 1;
    }

    uint64_t NextDue() const { return m_InFlight.NextDue(); }

    SEnd m_aEnds[2];
    uint64_t m_uiSent = 0;
    uint64_t m_uiDropped = 0;

private:
    CVirtualClock* m_pClock;
    CSeededRandom m_Random;
    SLinkProfile m_Profile;
    CInFlightDatagrams m_InFlight;
};

} // namespace tvx::test
