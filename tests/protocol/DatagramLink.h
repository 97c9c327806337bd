// CDatagramLink: two connection contexts of a datagram conversation (a client side and a server
// side, each with its own stand-in manager and packet sender) joined by a simulated link on one
// virtual clock. The link plays the manager's part for the packets of datagram messages: type 13
// and 18 go to HandleCompressedMessagePacket (type 13 with flags, serial and acknowledgement
// cleared), 25 to HandlePing (answered by a pong when it says so), 26 to HandlePong and 11 to
// ResendQueuedPackets; every delivered datagram is counted with MatchAndCountDatagram first.
// Losses come from a seed, or from a predicate a test sets; delivery keeps the order of sending
// unless the link is told to hold some datagrams back (reordering) or to deliver some twice, the
// copy late (duplication).
//
// Threads: everything runs on the thread that drives the link.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/MessageCompression.h"
#include "tests/foundation/LoggedTexts.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/ClockedContext.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/MessageTexts.h"
#include "tests/protocol/PacketStreamHarness.h"
#include "transport/PacketsSender.h"

namespace tvx::test
{

class CDatagramLink;

// Hands every datagram (packet bytes and trailing parts joined) to the link.
class CLinkSender : public CFixedTargetSender
{
public:
    CLinkSender()
        : CFixedTargetSender(101)
    {
    }
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
             const SDatagramParts* pTrailing) override;

    // Every datagram that left, in order.
    std::vector<std::string> m_Sent;
    CDatagramLink* m_pLink = nullptr;
    int m_iDirection = 0;
};

using CLinkSenderObject = AutoDeleteThreadObjectImpl<CLinkSender>;

// One "tvx:Message" holding a capture-device event whose text is n bytes that do not compress
// well, so that the message needs several fragments.
inline std::string EventMessageText(uint64_t uiSeed, size_t uBodyBytes)
{
    CSeededRandom Random(uiSeed);
    std::string Body;
    Body.reserve(uBodyBytes);
    for (size_t i = 0; i < uBodyBytes; ++i)
    {
        Body.push_back(static_cast<char>('a' + Random.Below(26)));
    }
    return "<tvx:Message xmlns:tvx=\"urn:tvx-test\"><tvx:CaptureDeviceEvent>" + Body +
           "</tvx:CaptureDeviceEvent></tvx:Message>";
}

struct SDatagramEnd
{
    SDatagramEnd(const CVirtualClock* pClock, IScheduler* pScheduler)
        : m_pManager(new CStandInManagerObject())
        , m_pSender(new CLinkSenderObject())
        , m_pLogger(new CRecordingLoggerObject(ellDebug))
        , m_pContext(new CClockedContextObject(pClock))
    {
        m_pManager->m_pScheduler = pScheduler;
        m_pContext->SetLogger(m_pLogger.Get());
        m_pContext->SetProtocolManager(m_pManager.Get());
        m_pContext->SetConnectionFormat(ecfTvxBin);
        m_pContext->SetMessageCarrier(emcDatagram);
        m_pContext->CreateQueuedMessagesPool();
        m_pContext->SetPacketSender(m_pSender.Get());
        m_pContext->SetFragmentingAllowed(true);
        m_pContext->SetDatagramTarget("127.0.0.1", 12655, false);
    }

    // How often a log text was written.
    int Logged(const std::string& Text) { return CountLogged(*m_pLogger, Text); }
    // The texts of the messages the manager was handed, in order.
    std::vector<std::string> Received()
    {
        std::vector<std::string> Texts;
        for (const auto& Element : m_pManager->Handled())
        {
            Texts.push_back(Element.m_Message);
        }
        return Texts;
    }
    // The datagrams sent so far of one packet type.
    std::vector<SBinaryPacketFields*> SentOfType(uint32_t uiType, std::deque<SBinaryPacketFields>& Storage)
    {
        std::vector<SBinaryPacketFields*> Packets;
        for (const std::string& Datagram : m_pSender->m_Sent)
        {
            Storage.emplace_back();
            SBinaryPacketFields& Packet = Storage.back();
            if (Packet.Parse(reinterpret_cast<const uint8_t*>(Datagram.data()),
                             static_cast<int32_t>(Datagram.size())) == eppValid &&
                Packet.m_bptPacketType == uiType)
            {
                Packets.push_back(&Packet);
            }
        }
        return Packets;
    }

    CStickyPtr<CStandInManagerObject> m_pManager;
    CStickyPtr<CLinkSenderObject> m_pSender;
    CStickyPtr<CRecordingLoggerObject> m_pLogger;
    CStickyPtr<CClockedContextObject> m_pContext;
};

class CDatagramLink
{
public:
    CDatagramLink(uint64_t uiSeed, uint32_t uiLossPpm, uint64_t uiDelay)
        : m_pScheduler(new CHarnessSchedulerObject(&m_Clock))
        , m_Client(&m_Clock, m_pScheduler.Get())
        , m_Server(&m_Clock, m_pScheduler.Get())
        , m_Random(uiSeed)
        , m_uiLossPpm(uiLossPpm)
        , m_uiDelay(uiDelay)
    {
        m_Client.m_pSender->m_pLink = this;
        m_Client.m_pSender->m_iDirection = 0;
        m_Server.m_pSender->m_pLink = this;
        m_Server.m_pSender->m_iDirection = 1;
    }

    ~CDatagramLink()
    {
        m_Client.m_pContext->Disconnect();
        m_Server.m_pContext->Disconnect();
        m_pScheduler->AbortAll();
        m_Client.m_pManager->m_pScheduler = nullptr;
        m_Server.m_pManager->m_pScheduler = nullptr;
    }

    SDatagramEnd& End(int iDirection) { return iDirection == 0 ? m_Client : m_Server; }

    // A datagram from the end of iDirection towards the other one.
    void Carry(int iDirection, const std::string& Datagram)
    {
        ++m_uiSent;
        const bool bLost = m_Drop ? m_Drop(iDirection, Datagram) : m_Random.Chance(m_uiLossPpm);
        if (bLost)
        {
            ++m_uiDropped;
            return;
        }
        uint64_t uiDue = m_Clock.m_uiNow + m_uiDelay;
        if (m_uiReorderPpm > 0 && m_Random.Chance(m_uiReorderPpm))
        {
            uiDue += m_uiLateBy;
        }
        Enqueue({uiDue, 1 - iDirection, Datagram});
        if (m_uiDuplicatePpm > 0 && m_Random.Chance(m_uiDuplicatePpm))
        {
            ++m_uiDuplicated;
            Enqueue({uiDue + m_uiLateBy, 1 - iDirection, Datagram});
        }
    }

    // Runs tasks and deliveries on the virtual clock until Done says so or the bounds are hit;
    // true when Done said so.
    bool RunUntil(const std::function<bool()>& Done, uint64_t uiMaxVirtualTime = 600ull * 1000000,
                  int iMaxSteps = 1000000)
    {
        const uint64_t uiStart = m_Clock.m_uiNow;
        for (int iStep = 0; iStep < iMaxSteps; ++iStep)
        {
            if (Done())
            {
                return true;
            }
            int64_t iToNext = -1;
            const bool bQueued = m_pScheduler->PollAndGetTimeToNext(&iToNext);
            if (!m_Queue.empty() && m_Queue.front().m_uiDue <= m_Clock.m_uiNow)
            {
                SInFlight Datagram = m_Queue.front();
                m_Queue.pop_front();
                Deliver(Datagram.m_iTo, Datagram.m_Bytes);
                continue;
            }
            if (bQueued && iToNext <= 0)
            {
                continue;
            }
            uint64_t uiNext = m_Queue.empty() ? UINT64_MAX : m_Queue.front().m_uiDue;
            if (bQueued)
            {
                uiNext = std::min(uiNext, m_Clock.m_uiNow + static_cast<uint64_t>(iToNext));
            }
            if (uiNext == UINT64_MAX || uiNext - uiStart > uiMaxVirtualTime)
            {
                return Done();
            }
            m_Clock.m_uiNow = std::max(uiNext, m_Clock.m_uiNow);
        }
        return Done();
    }

    // Runs until nothing is in flight and no task is due within the given time.
    void Settle(uint64_t uiQuiet = 100000)
    {
        RunUntil([] { return false; }, uiQuiet);
    }

    // What the manager does with one received datagram.
    void Deliver(int iTo, const std::string& Datagram)
    {
        SDatagramEnd& To = End(iTo);
        CMessagingConnectionContext* pContext = To.m_pContext.Get();
        pContext->MatchAndCountDatagram(nullptr, nullptr, nullptr, "127.0.0.1", 12655,
                                        static_cast<int>(Datagram.size()));
        SBinaryPacketFields Packet;
        if (Packet.Parse(reinterpret_cast<const uint8_t*>(Datagram.data()),
                         static_cast<int32_t>(Datagram.size())) != eppValid)
        {
            return;
        }
        switch (Packet.m_bptPacketType)
        {
            case ebptRawMessage:
                Packet.m_uiFlags = 0;
                Packet.m_uiSequenceNumber = 0;
                Packet.m_uiAckSerialNumber = 0;
                pContext->HandleCompressedMessagePacket(&Packet);
                break;
            case ebptMessageFragment:
                pContext->HandleCompressedMessagePacket(&Packet);
                break;
            case ebptPing:
                if (pContext->HandlePing(Packet.m_uiTransferId))
                {
                    ++m_iPongs;
                    std::string Pong = Datagram;
                    Pong[3] = static_cast<char>(ebptPong);
                    Carry(iTo, Pong);
                }
                break;
            case ebptPong:
                pContext->HandlePong(Packet.m_uiTransferId);
                break;
            case ebptKeepAlive11:
                pContext->ResendQueuedPackets();
                break;
            default:
                break;
        }
    }

    CVirtualClock m_Clock;
    CStickyPtr<CHarnessSchedulerObject> m_pScheduler;
    SDatagramEnd m_Client;
    SDatagramEnd m_Server;
    // When set, decides the loss of each datagram instead of the seed.
    std::function<bool(int iDirection, const std::string& Datagram)> m_Drop;
    // Datagrams held back by m_uiLateBy (behind those sent after them), and datagrams that also
    // arrive a second time m_uiLateBy after the first.
    uint32_t m_uiReorderPpm = 0;
    uint32_t m_uiDuplicatePpm = 0;
    uint64_t m_uiLateBy = 0;
    uint64_t m_uiSent = 0;
    uint64_t m_uiDropped = 0;
    uint64_t m_uiDuplicated = 0;
    int m_iPongs = 0;

private:
    struct SInFlight
    {
        uint64_t m_uiDue;
        int m_iTo;
        std::string m_Bytes;
    };

    // Keeps the queue in the order of the due times, and of sending for equal ones.
    void Enqueue(SInFlight Datagram)
    {
        auto Position =
            std::upper_bound(m_Queue.begin(), m_Queue.end(), Datagram.m_uiDue,
                             [](uint64_t uiDue, const SInFlight& Queued) { return uiDue < Queued.m_uiDue; });
        m_Queue.insert(Position, std::move(Datagram));
    }

    CSeededRandom m_Random;
    uint32_t m_uiLossPpm;
    uint64_t m_uiDelay;
    std::deque<SInFlight> m_Queue;
};

inline int CLinkSender::Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
                             const SDatagramParts* pTrailing)
{
    if (FailThisSend(pData, pHandler))
    {
        return 0;
    }
    const std::string Datagram = JoinDatagram(pData, iLength, pTrailing);
    m_Sent.push_back(Datagram);
    if (m_pLink != nullptr)
    {
        m_pLink->Carry(m_iDirection, Datagram);
    }
    if (pHandler != nullptr)
    {
        pHandler->HandleDataTransport(pData, static_cast<int>(Datagram.size()), 0);
    }
    return static_cast<int>(Datagram.size());
}

} // namespace tvx::test
