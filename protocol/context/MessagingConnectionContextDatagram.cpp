// CMessagingConnectionContext, part: XML messages over plain datagrams (serials, fragments,
// acknowledgements and resends), pings, pongs and keep-alive packets.
//
// One fragment of one message is out at a time: the head of the send list. The peer acknowledges
// it by serial, on its own next fragment or in a bare acknowledgement; until then the head goes
// out again every fifth resend tick. The queue lock guards the list, its head's counters, the
// serials, the acknowledgement flag and the in-flight transport source; it is never held while a
// packet is handed to the packet sender.
#include <algorithm>
#include <cstring>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "foundation/Stopwatch.h"
#include "protocol/context/IMessagingProtocolManagement.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/QueuedMessagesPool.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/MessageDecompressor.h"

namespace tvx
{

namespace
{

// Fragment payload when the manager names none.
constexpr int32_t DEFAULT_FRAGMENT_PAYLOAD = 1000;
// Header bytes of a message fragment packet (type 18).
constexpr int32_t FRAGMENT_HEADER_LENGTH = 19;
// The most a fragment can carry: its length field has 16 bits, and the packet must fit one
// UDP datagram over IPv4 (65,507 bytes of payload).
constexpr int32_t MAX_FRAGMENT_PAYLOAD = 65507 - FRAGMENT_HEADER_LENGTH;
// The head is re-sent on every fifth resend tick.
constexpr int32_t RESEND_TICKS = 5;
// A measured round trip shorter than this still waits this long per tick: a tick of 0 would
// run the resend check without pause.
constexpr int64_t MINIMUM_RESEND_TICK = 1000;
// Ping tokens further behind the last accepted one than this are taken as wrapped around.
constexpr uint32_t PING_TOKEN_WRAP_DISTANCE = 0x70000000;
// Ending passes after which a draining conversation announces no more devices.
constexpr int32_t ENDING_TICKS_WITHOUT_ANNOUNCEMENTS = 3;

} // namespace

// Both ends of each round-trip measurement in this code are read here, for message fragments as
// well as pings, so that the two stamps can be subtracted from each other.
uint64_t CMessagingConnectionContext::ReadRoundTripClock()
{
    return GetRawTime();
}

// Cuts the next fragment from the head, or takes the one still waiting for its acknowledgement,
// brings its header up to date and hands it to the sender. Both callers set m_iTransportSource to
// etsQueueHead first, so a path that ends with nothing to send has to clear it again. True means
// that the sender took the packet, not that the peer got it.
bool CMessagingConnectionContext::SendCompressedPacket()
{
    TVX_STATE_SCOPE("MCC::SCPP");
    CStickyPtr<IMessagingProtocolManagement> Manager;
    GetManager(Manager);
    int32_t iLargestFragment = Manager ? Manager->GetLargestFragmentPayload() : 0;
    if (iLargestFragment <= 0)
    {
        iLargestFragment = DEFAULT_FRAGMENT_PAYLOAD;
    }
    // The cap applies only where messages may be split. A message that must go whole can still be
    // longer, which is why the length is checked again before the packet is built.
    iLargestFragment = std::min(iLargestFragment, MAX_FRAGMENT_PAYLOAD);

    CMutualExclusionLock Lock(m_QueueLock);
    SQueuedMessage* pHead = m_pQueueHead;
    TVX_STATE_VARIABLE(pHead, esvtPointer);
    if (pHead == nullptr)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"No message packet to send.");
        // The claim has to go as well: while it is set, ScheduleQueuedPacketSend reports success
        // without scheduling anything, and a message queued later would not get its send task.
        if (m_iTransportSource == etsQueueHead)
        {
            m_iTransportSource = etsNone;
        }
        return false;
    }
    // The record's one packet is reused for each fragment and each resend, so its header must not
    // change while an earlier send is still using it.
    if (pHead->m_bInTransit)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Message packet is being sent.");
        return false;
    }
    SBinaryPacketFields& Packet = pHead->m_Packet;
    if (pHead->m_bPacketNeedsBuilding && pHead->m_iFragmentLength == 0)
    {
        // A record taken afresh: its packet still holds the header of an earlier message.
        Packet.m_uiFlags = pHead->m_uiFragmentFlags;
        Packet.m_uiAckSerialNumber = 0;
    }
    bool bHeaderChanged = false;
    bool bNewFragment = false;
    // The acknowledgement rides on the fragment. The header counts as changed only if the flag or
    // the serial differs: if it already acknowledges serial 7 and 7 is still the last one
    // received, a resend can use it as it stands.
    if (m_bAckPending)
    {
        if ((Packet.m_uiFlags & FRAGMENT_FLAG_ACK_VALID) == 0 ||
            Packet.m_uiAckSerialNumber != m_uiLastReceivedSerial)
        {
            Packet.m_uiFlags |= FRAGMENT_FLAG_ACK_VALID;
            Packet.m_uiAckSerialNumber = m_uiLastReceivedSerial;
            bHeaderChanged = true;
        }
    }
    else if ((Packet.m_uiFlags & FRAGMENT_FLAG_ACK_VALID) != 0)
    {
        // Nothing has arrived since the last acknowledgement left, so a resend of this fragment
        // drops the old one from its header.
        Packet.m_uiFlags &= ~FRAGMENT_FLAG_ACK_VALID;
        bHeaderChanged = true;
    }

    // A length of 0 means that no fragment is out, so a new one is cut. Any other length is a
    // resend, which keeps its bytes and its serial. With 2500 bytes left and a limit of 1000, the
    // fragments are 1000, 1000 and 500 bytes long.
    if (pHead->m_iFragmentLength == 0)
    {
        const int32_t iRemaining = std::max(pHead->m_iRemainingLength, 0);
        pHead->m_iFragmentLength =
            m_bFragmentingAllowed ? std::min(iLargestFragment, iRemaining) : iRemaining;
        // The serial is drawn once per fragment and not per send. The receiver knows a repeat by
        // its serial, so a resend under a new number would be taken for new data.
        pHead->m_uiSerialNumber = m_uiNextOutgoingSerial++;
        Packet.m_uiSequenceNumber = pHead->m_uiSerialNumber;
        Packet.m_pPayloadPtr = pHead->m_pData;
        Packet.m_iPayloadLength = pHead->m_iFragmentLength;
        // In the example of 2500 bytes, the first two fragments carry the flag and the last one,
        // where length and remainder are both 500, does not. The receiver hands the message on
        // when the flag is missing.
        if (pHead->m_iFragmentLength < iRemaining)
        {
            Packet.m_uiFlags |= FRAGMENT_FLAG_MORE_FRAGMENTS;
        }
        else
        {
            Packet.m_uiFlags &= ~FRAGMENT_FLAG_MORE_FRAGMENTS;
        }
        bHeaderChanged = true;
        bNewFragment = true;
    }

    bool bBuilt;
    if (pHead->m_bPacketNeedsBuilding || bNewFragment)
    {
        // A new fragment has a payload of its own (and maybe another length): lay it out afresh.
        pHead->m_bPacketNeedsBuilding = false;
        Packet.m_bPayloadInline = pHead->m_bPayloadInline;
        // The length is tested before the packet is laid out. With splitting off, a message of
        // 70,000 bytes is one fragment above the limit of 65,488, so it counts as not built and
        // takes the failure path below.
        bBuilt =
            pHead->m_iFragmentLength <= MAX_FRAGMENT_PAYLOAD &&
            Packet.CreateMessageFragmentPacket(pHead->m_pData, pHead->m_iFragmentLength, Packet.m_uiFlags,
                                               pHead->m_uiSerialNumber, Packet.m_uiAckSerialNumber);
    }
    else
    {
        bBuilt = true;
        // A plain resend whose acknowledgement has not changed skips this and goes out with the
        // header it already has.
        if (bHeaderChanged || pHead->m_bHeaderNeedsRewrite)
        {
            Packet.ComputePacketLength();
            bBuilt = Packet.UpdatePacketHeader(false);
        }
    }
    pHead->m_bHeaderNeedsRewrite = false;
    if (!bBuilt)
    {
        LogRecordIfEnabled(m_pLogger, ellError, L"Compressed Message Packet Allocation Failure",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Size", pHead->m_iFragmentLength);
                               AddAddressParameters(Record);
                           });
        // A fragment that cannot be built now never will be (too long for a datagram, or no
        // memory for it): the message is given up so that the ones behind it can go.
        m_iQueuedBytes -= pHead->m_iTotalLength;
        // The next record is read before this one goes back to the pool, and the tail is cleared
        // with the last record, so that head and tail are either both set or both null.
        m_pQueueHead = pHead->m_pNext;
        if (m_pQueueHead == nullptr)
        {
            m_pQueueTail = nullptr;
        }
        pHead->m_pNext = nullptr;
        pHead->m_iFragmentLength = 0;
        if (m_pQueuedMessages)
        {
            m_pQueuedMessages->ReturnRecord(pHead);
        }
        if (m_iTransportSource == etsQueueHead)
        {
            m_iTransportSource = etsNone;
        }
        // The claim was cleared just above because ScheduleQueuedPacketSend does nothing while one
        // is set. The lock is let go first, as that method takes it itself.
        if (m_pQueueHead != nullptr)
        {
            Lock.Unlock();
            ScheduleQueuedPacketSend();
        }
        return false;
    }

    // Only a fragment acknowledged after a single send gives a usable round trip, so the sends are
    // counted and the time of the latest one is kept.
    ++pHead->m_iSendCount;
    m_uiHeadSendTime = ReadRoundTripClock();
    {
        CMutualExclusionLock PacketLock(Packet.GetLock());
        Packet.m_iPendingSends = 1;
        Packet.m_bInTransit = true;
    }
    // Set before the lock is let go, so that a second caller arriving during the send stops at the
    // in-transit check above.
    pHead->m_bInTransit = true;
    // The flag is cleared before the send and not after it: a fragment received while the send is
    // running sets it again, and clearing it later would lose that acknowledgement. The old value
    // is kept for the case that the send fails.
    const bool bAckWasPending = m_bAckPending;
    m_bAckPending = false;
    m_iTransportSource = etsQueueHead;
    // Worked out while the lock is held, because the log line after the send may no longer look at
    // the record.
    const int32_t iPacketLength =
        Packet.m_iPacketLength + (Packet.m_bPayloadInline ? 0 : Packet.m_iPayloadLength);
    // Dropped by HandleDataTransport, which every send calls once.
    AddRef();
    Lock.Unlock();
    const bool bSent = SendPacketWithHandler(&Packet, this, true);
    // From here on pHead must not be used. While the lock was free, the acknowledgement may have
    // come in and the record may have gone back to the pool, so the code below looks only at
    // m_pQueueHead.
    Lock.Lock();

    if (!bSent)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Message packet send failed.",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Size", iPacketLength); });
        // The acknowledgement did not leave with this packet, so it is owed again. One that fell
        // due during the send stays owed too.
        m_bAckPending = m_bAckPending || bAckWasPending;
    }
    // The resend check also runs after a failed send: nothing else would try the head again
    // while the peer stays silent.
    if (m_pQueueHead != nullptr && m_pScheduler != nullptr &&
        !m_pScheduler->FindTaskWithParameters(&m_ResendQueuedMessageTask, nullptr, 0, 0))
    {
        // The scheduled task owns this reference and drops it at its end. If scheduling fails, no
        // task will run, so the reference is dropped here.
        AddRef();
        if (!m_pScheduler->Schedule(m_iResendTick, "resend packet message counter",
                                    &m_ResendQueuedMessageTask, nullptr, nullptr, 0, 0))
        {
            Release();
        }
    }
    return bSent;
}

// Asks for the head to be sent soon, through the scheduler. True means that it is in transit, or
// that a send is scheduled or already claimed.
bool CMessagingConnectionContext::SendQueuedPacket()
{
    TVX_STATE_SCOPE("MCC::SCPIQ");
    {
        CMutualExclusionLock Lock(m_QueueLock);
        if (!m_pQueuedMessages || m_pmpmProtocol == nullptr || m_pQueueHead == nullptr)
        {
            return false;
        }
        if (m_pQueueHead->m_bInTransit)
        {
            return true;
        }
    }
    // The lock is free here, so the queue may empty before the task runs. SendCompressedPacket
    // copes with that by giving the claim back.
    return ScheduleQueuedPacketSend();
}

// m_iTransportSource serves as the claim on the one transport slot. Whoever changes it from
// etsNone may schedule, and a caller that finds it taken returns true because a transport is
// already under way. However many callers ask at once, one task is queued.
bool CMessagingConnectionContext::ScheduleQueuedPacketSend()
{
    TVX_STATE_SCOPE("MCC::SCPIQP");
    CMutualExclusionLock Lock(m_QueueLock);
    if (m_iTransportSource != etsNone)
    {
        return true;
    }
    m_iTransportSource = etsQueueHead;
    AddRef();
    if (m_pScheduler == nullptr ||
        !m_pScheduler->Schedule(0, "send msg queue packet", &m_SendQueuedPacketTask, nullptr, nullptr, 0, 0))
    {
        m_iTransportSource = etsNone;
        // The lock is let go before the reference, so that the context cannot end while its own
        // lock is held.
        Lock.Unlock();
        Release();
        return false;
    }
    return true;
}

void CMessagingConnectionContext::SendQueuedPacketTask(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    TVX_STATE_SCOPE("MCC::TTSCP");
    {
        CStickyPtr<IMessagingProtocolManagement> Manager;
        GetManager(Manager);
        bool bSend;
        {
            CMutualExclusionLock Lock(m_QueueLock);
            // The state is checked again because the conversation may have been closed, or the
            // manager may have begun to stop, between scheduling and running. In that case the
            // claim is returned unused.
            bSend = m_pQueuedMessages && Manager && m_bActive && !Manager->IsStopping();
            if (!bSend)
            {
                m_iTransportSource = etsNone;
            }
        }
        if (bSend)
        {
            SendCompressedPacket();
        }
    }
    // Comes last, after the inner block has let go of the lock and the manager, because this may
    // be the last reference to the context.
    Release();
}

// Runs once per resend tick while a message is queued, and schedules its own successor. Four runs
// only count; the fifth sets the counter back to 0 and sends the head again. An acknowledgement
// also sets the counter back, so the next fragment gets its full wait.
void CMessagingConnectionContext::ResendQueuedMessageTask(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    TVX_STATE_SCOPE("MCC::TTCMR");
    {
        CStickyPtr<IMessagingProtocolManagement> Manager;
        GetManager(Manager);
        CMutualExclusionLock Lock(m_QueueLock);
        // With an empty queue or a conversation that is ending, no further check is scheduled and
        // the chain stops. The next SendCompressedPacket that reaches the sender starts it again.
        if (m_pQueuedMessages && m_pQueueHead != nullptr && Manager && m_bActive && !Manager->IsStopping())
        {
            bool bResent = false;
            if (++m_iResendTickCounter >= RESEND_TICKS)
            {
                m_iResendTickCounter = 0;
                // If another transport holds the slot, this turn is skipped and the head waits for
                // five more ticks, since the counter is already back at 0.
                if (m_iTransportSource == etsNone)
                {
                    m_iTransportSource = etsQueueHead;
                    Lock.Unlock();
                    // Schedules the next check itself.
                    bResent = SendCompressedPacket();
                    Lock.Lock();
                }
            }
            // Covers the ticks that only count and the resends that failed, some of which return
            // before scheduling anything. The queue is looked at again because the lock was free
            // during the send, and the search for a waiting task keeps a second chain from
            // starting.
            if (!bResent && m_pQueueHead != nullptr && m_pScheduler != nullptr &&
                !m_pScheduler->FindTaskWithParameters(&m_ResendQueuedMessageTask, nullptr, 0, 0))
            {
                AddRef();
                if (!m_pScheduler->Schedule(m_iResendTick, "resend packet message counter",
                                            &m_ResendQueuedMessageTask, nullptr, nullptr, 0, 0))
                {
                    Release();
                }
            }
        }
    }
    Release();
}

void CMessagingConnectionContext::SendAckPacketTask(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    TVX_STATE_SCOPE("MCC:TTSAP");
    // The result can be ignored: after a failed send the acknowledgement is still marked as owed,
    // and the next fragment sent takes it along.
    SendAckPacket();
    Release();
}

// Works in three stages: under the queue lock it records the peer's serial and settles the head
// with the peer's acknowledgement; without the lock it collects, unpacks and dispatches the
// payload; last it sees to the acknowledgement owed. False means a null packet or a message that
// could not be stored. A repeat and a message that fails to unpack both return true.
bool CMessagingConnectionContext::HandleCompressedMessagePacket(SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("MCC::HCMP");
    if (pPacket == nullptr)
    {
        return false;
    }
    const uint32_t uiFlags = pPacket->m_uiFlags;
    const uint32_t uiSerial = pPacket->m_uiSequenceNumber;
    const bool bSerialValid = (uiFlags & FRAGMENT_FLAG_SERIAL_VALID) != 0;
    const bool bMore = (uiFlags & FRAGMENT_FLAG_MORE_FRAGMENTS) != 0;
    const uint8_t* pPayload = pPacket->m_pPayloadPtr;
    // A missing payload or a negative length counts as empty, so a bare acknowledgement passes by
    // the collecting code below.
    const int32_t iPayloadLength = pPayload != nullptr ? std::max(pPacket->m_iPayloadLength, 0) : 0;
    bool bRepeat = false;
    bool bLeftNearDisconnection = false;
    bool bScheduleHead = false;
    bool bAnnounce = false;

    {
        CMutualExclusionLock Lock(m_QueueLock);
        // A bare acknowledgement from SendAckPacket does not carry the serial flag, so it is
        // neither remembered nor acknowledged. Otherwise two peers would answer each other's
        // acknowledgements without end.
        if (bSerialValid)
        {
            const uint32_t* pRecent = m_auiRecentSerials;
            const uint32_t* pRecentEnd = pRecent + m_iRecentSerialsCount;
            if (std::find(pRecent, pRecentEnd, uiSerial) != pRecentEnd)
            {
                bRepeat = true;
                LogRecordIfEnabled(
                    m_pLogger, ellWarning, L"Not processing packet with repeating serial number",
                    [&](SLogRecord& Record)
                    {
                        Record.AddIntParameter(L"Serial number", static_cast<int32_t>(uiSerial));
                        Record.AddIntParameter(L"Size", iPayloadLength);
                    });
            }
            else
            {
                // A repeat leaves this value alone, so the answer to it names the newest serial
                // that was accepted.
                m_uiLastReceivedSerial = uiSerial;
                m_auiRecentSerials[m_iRecentSerialsNext] = uiSerial;
                // The array is a ring: once it is full, the new serial takes the place of the
                // oldest. A serial is known as a repeat only while it is among the last
                // RECENT_SERIALS.
                m_iRecentSerialsNext = (m_iRecentSerialsNext + 1) % RECENT_SERIALS;
                m_iRecentSerialsCount = std::min(m_iRecentSerialsCount + 1, RECENT_SERIALS);
            }
            // A repeat is acknowledged again: the peer may have lost the first acknowledgement.
            m_bAckPending = true;
        }

        SQueuedMessage* pHead = m_pQueueHead;
        // A fragment length of 0 means that the head has nothing out, so its old serial must not
        // be matched a second time by a late copy of the acknowledgement.
        if ((uiFlags & FRAGMENT_FLAG_ACK_VALID) != 0 && pHead != nullptr && pHead->m_iFragmentLength != 0)
        {
            if (pPacket->m_uiAckSerialNumber == pHead->m_uiSerialNumber)
            {
                // From now on AnswersAddressFreely returns true, and answers to this peer no
                // longer draw on the byte budget.
                m_bAddressProven = true;
                // After a resend it is unknown which copy the peer is answering, so the time is
                // taken only from a fragment that was sent once.
                if (pHead->m_iSendCount == 1)
                {
                    const uint64_t uiNow = ReadRoundTripClock();
                    // A clock reading before the send time gives 0 here, where the unsigned
                    // difference would give a huge value. The minimum then applies: 0 and 400 both
                    // become a tick of 1000, while 2500 stays 2500.
                    const int64_t iRoundTrip =
                        uiNow >= m_uiHeadSendTime ? static_cast<int64_t>(uiNow - m_uiHeadSendTime) : 0;
                    m_iResendTick = std::max(iRoundTrip, MINIMUM_RESEND_TICK);
                }
                m_iResendTickCounter = 0;
                bLeftNearDisconnection = true;
                // Moves on to the next fragment: of 2500 bytes with 1000 acknowledged, 1500 are
                // left and the data pointer moves up by 1000. The length of 0 makes
                // SendCompressedPacket cut a new fragment under a new serial.
                pHead->m_iRemainingLength -= pHead->m_iFragmentLength;
                pHead->m_pData += pHead->m_iFragmentLength;
                pHead->m_iFragmentLength = 0;
                pHead->m_bHeaderNeedsRewrite = true;
                pHead->m_iSendCount = 0;
                if (pHead->m_iRemainingLength <= 0)
                {
                    // The whole length is taken off only now, when the last fragment is
                    // acknowledged; the fragments before it leave the count as it is.
                    m_iQueuedBytes -= pHead->m_iTotalLength;
                    m_pQueueHead = pHead->m_pNext;
                    pHead->m_pNext = nullptr;
                    pHead->m_bInTransit = false;
                    if (m_pQueuedMessages)
                    {
                        m_pQueuedMessages->ReturnRecord(pHead);
                    }
                }
                if (m_pQueueHead != nullptr)
                {
                    bScheduleHead = true;
                }
                else
                {
                    m_pQueueTail = nullptr;
                    // The queue has run dry, which is the moment to announce devices. A
                    // conversation that is ending stops doing so after a few passes, or each
                    // announcement would put off its end.
                    bAnnounce = !(m_bEnding && m_iEndingTicks >= ENDING_TICKS_WITHOUT_ANNOUNCEMENTS);
                }
            }
            else
            {
                // A late acknowledgement of an earlier fragment lands here. The head stays as it
                // is and keeps waiting for its own serial.
                LogRecordIfEnabled(m_pLogger, ellInformation, L"Mismatch packet acknowledge number",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddIntParameter(
                                           L"Remote acknowledge number",
                                           static_cast<int32_t>(pPacket->m_uiAckSerialNumber));
                                       Record.AddIntParameter(L"Local packet number",
                                                              static_cast<int32_t>(pHead->m_uiSerialNumber));
                                   });
            }
        }
    }

    // A matching acknowledgement or a fresh serial shows that the path works. A repeat on its own
    // does not count. The calls below are made after the queue lock has been let go.
    if (bLeftNearDisconnection || (bSerialValid && !bRepeat))
    {
        LeaveNearDisconnectionUdp();
    }
    if (bScheduleHead)
    {
        ScheduleQueuedPacketSend();
    }
    else if (bAnnounce)
    {
        SendPeerDeviceInfo();
    }

    bool bResult = true;
    // The payload of a repeat was handled the first time; collecting it again would put the same
    // bytes into the message twice.
    if (iPayloadLength > 0 && !bRepeat)
    {
        SReceivedMessageBuffer& Buffer = m_aBuffers[1];
        const uint8_t* pMessage = nullptr;
        int32_t iMessageLength = 0;
        // m_iCollectedLength has three states: 0 when no message is being collected, a positive
        // count of the bytes gathered so far, and -1 while the rest of a dropped message is passed
        // over.
        if (m_iCollectedLength < 0 && (bMore || bSerialValid))
        {
            // The rest of a message dropped earlier: acknowledged, never dispatched.
            if (!bMore)
            {
                m_iCollectedLength = 0;
            }
        }
        else if (bMore || (m_iCollectedLength > 0 && bSerialValid))
        {
            // Added up in 64 bits, so that the sum cannot overflow before it is compared with the
            // limit. Above the limit pBlock stays null and the message is dropped in the same way
            // as when memory runs out.
            const int64_t iNeeded = static_cast<int64_t>(m_iCollectedLength) + iPayloadLength;
            uint8_t* pBlock = nullptr;
            if (iNeeded <= MAX_REASSEMBLED_MESSAGE_SIZE)
            {
                pBlock = Buffer.m_BinaryBlock.GetData();
                if (Buffer.m_BinaryBlock.GetSize() < iNeeded)
                {
                    // Grows by doubling so a message of many fragments is not copied per fragment.
                    const int64_t iGrown =
                        std::max<int64_t>(iNeeded, 2 * int64_t{Buffer.m_BinaryBlock.GetSize()});
                    // With a block of 2000 bytes and 3000 needed, 4000 are asked for, so the next
                    // fragment of 1000 fits without growing. The bytes gathered so far have to
                    // survive this call, as the copy below only appends.
                    pBlock = Buffer.m_BinaryBlock.EnsureSize(
                        static_cast<int32_t>(std::min<int64_t>(iGrown, MAX_REASSEMBLED_MESSAGE_SIZE)));
                }
            }
            if (pBlock == nullptr)
            {
                LogRecordIfEnabled(m_pLogger, ellError, L"Message Buffer Allocation Error",
                                   [&](SLogRecord& Record) { Record.AddInt64Parameter(L"Size", iNeeded); });
                // The whole message is dropped; its later fragments are passed over up to its last.
                m_iCollectedLength = bMore ? -1 : 0;
                bResult = false;
            }
            else
            {
                memcpy(pBlock + m_iCollectedLength, pPayload, static_cast<size_t>(iPayloadLength));
                m_iCollectedLength = static_cast<int32_t>(iNeeded);
                if (!bMore)
                {
                    // The count goes back to 0 before the message is dispatched, so that the next
                    // fragment starts a new message. The bytes themselves stay in the block until
                    // it is trimmed below.
                    pMessage = pBlock;
                    iMessageLength = m_iCollectedLength;
                    m_iCollectedLength = 0;
                }
            }
        }
        else if (!bMore)
        {
            // A message that fits in one packet is unpacked straight from the packet's payload,
            // without a copy into the collecting block.
            pMessage = pPayload;
            iMessageLength = iPayloadLength;
        }

        if (pMessage != nullptr)
        {
            int32_t iTextLength = 0;
            const int iResult = CMessageDecompressor::ForThisThread().Uncompress(
                pMessage, iMessageLength, Buffer.m_TextBlock, &iTextLength);
            if (iResult != 0)
            {
                // The message is lost, but its serial has been recorded and is still acknowledged,
                // so the peer does not go on sending the same bytes again.
                m_etvxReadState = ersSeekHeader;
                LogRecordIfEnabled(m_pLogger, ellError, L"Message Decompression Failure",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddIntParameter(L"Packet number",
                                                              static_cast<int32_t>(uiSerial));
                                       Record.AddIntParameter(L"Size", iMessageLength);
                                       Record.AddIntParameter(L"Result", iResult);
                                   });
            }
            else
            {
                // Text length and read position have to be set before ProcessDataBlock, which is
                // given only the buffer.
                Buffer.m_iTextLength = iTextLength;
                Buffer.m_iReadPosition = 0;
                m_etvxReadState = ersDispatch;
                ProcessDataBlock(&Buffer);
            }
            // Fragments of another message being collected survive a message handled meanwhile.
            Buffer.TrimReadingBlocks(m_iCollectedLength > 0);
        }
    }

    // Only packets with a payload are answered here, repeats included. Flag and queue are read
    // afresh, because handling the message may have queued a reply or let a fragment carry the
    // acknowledgement away.
    if (iPayloadLength > 0)
    {
        bool bAckPending;
        bool bHead;
        {
            CMutualExclusionLock Lock(m_QueueLock);
            bAckPending = m_bAckPending;
            bHead = m_pQueueHead != nullptr;
        }
        if (bAckPending)
        {
            // A queued head takes the acknowledgement along, even if that means sending again a
            // fragment which is still waiting for its own. A packet of its own is needed only when
            // the queue is empty.
            if (bHead)
            {
                SendQueuedPacket();
            }
            else
            {
                ScheduleAckPacket();
            }
        }
    }
    return bResult;
}

// Sends an acknowledgement without data, for the time when no message is queued to carry it. False
// can also mean that nothing was owed any more because a fragment had already taken it along.
bool CMessagingConnectionContext::SendAckPacket()
{
    TVX_STATE_SCOPE("MCC::SAP");
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetManager(Manager) == nullptr)
    {
        return false;
    }
    {
        CMutualExclusionLock Lock(m_QueueLock);
        if (!m_bAckPending)
        {
            return false;
        }
    }
    SBinaryPacketFields* pPacket = Manager->AllocateBinaryPacket(ebptMessageFragment);
    if (pPacket == nullptr)
    {
        return false;
    }
    pPacket->ResetPayloadState();
    uint32_t uiSerial;
    uint32_t uiAck;
    {
        CMutualExclusionLock Lock(m_QueueLock);
        uiSerial = m_uiNextOutgoingSerial++;
        uiAck = m_uiLastReceivedSerial;
    }
    if (!pPacket->CreateMessageFragmentPacket(nullptr, 0, FRAGMENT_FLAG_ACK_VALID, uiSerial, uiAck))
    {
        LogRecordIfEnabled(m_pLogger, ellError, L"Acknowledge Message Packet Allocation Failure",
                           [&](SLogRecord& Record)
                           { Record.AddIntParameter(L"Ack-number", static_cast<int32_t>(uiAck)); });
        pPacket->ReturnToPool();
        return false;
    }
    {
        CMutualExclusionLock PacketLock(pPacket->GetLock());
        // The packet is handed over below as its own completion handler, so no reference to the
        // context is taken here, unlike in SendCompressedPacket.
        pPacket->m_iPendingSends = 1;
        pPacket->m_ppsPoolStatus = eppsSendOnce;
    }
    {
        CMutualExclusionLock Lock(m_QueueLock);
        m_bAckPending = false;
    }
    if (!SendPacketWithHandler(pPacket, pPacket, true))
    {
        CMutualExclusionLock Lock(m_QueueLock);
        // The acknowledgement is owed again and leaves with the next fragment or the next
        // acknowledgement task.
        m_bAckPending = true;
        return false;
    }
    return true;
}

bool CMessagingConnectionContext::ScheduleAckPacket()
{
    if (m_pScheduler == nullptr)
    {
        return false;
    }
    // One queued acknowledgement answers everything received before it runs.
    if (m_pScheduler->FindTaskWithParameters(&m_SendAckTask, nullptr, 0, 0))
    {
        return true;
    }
    // Held for the task, which releases it at its end. If nothing could be scheduled, it is given
    // back here.
    AddRef();
    if (!m_pScheduler->Schedule(0, "send ack", &m_SendAckTask, nullptr, nullptr, 0, 0))
    {
        Release();
        return false;
    }
    return true;
}

bool CMessagingConnectionContext::Ping()
{
    TVX_STATE_SCOPE("MCC::Ping");
    return SendPingTokenPacket(ebptPing);
}

// Builds pings and keep-alive packets alike, and both draw their tokens from one counter. After a
// ping with token 5 and a keep-alive with token 6, a late pong for 5 no longer matches in
// HandlePong and is turned away.
bool CMessagingConnectionContext::SendPingTokenPacket(uint32_t uiType)
{
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetManager(Manager) == nullptr)
    {
        return false;
    }
    const auto eType = static_cast<EBinaryPacketType>(uiType);
    SBinaryPacketFields* pPacket = Manager->AllocateBinaryPacket(eType);
    if (pPacket == nullptr)
    {
        return false;
    }
    pPacket->ResetPayloadState();
    pPacket->m_bptPacketType = eType;
    {
        CMutualExclusionLock Lock(m_QueueLock);
        pPacket->m_uiTransferId = ++m_uiPingTokenSent;
        // Only a ping is answered (by a pong with its token), so only a ping times a round trip.
        m_uiPingSendTime = eType == ebptPing ? ReadRoundTripClock() : 0;
    }
    if (!pPacket->CreatePacketFromInfo())
    {
        // A packet that could not be built goes back to the pool here. Once it is handed to
        // SendSinglePacket, this method does not touch it again.
        pPacket->ReturnToPool();
        return false;
    }
    return SendSinglePacket(pPacket, true);
}

// Takes a ping only if its token is newer than the last one, then answers with the queued message
// or the device information. False covers a refused token as well as a ping that a queued message
// answers.
bool CMessagingConnectionContext::HandlePing(uint32_t uiToken)
{
    bool bAccepted;
    uint32_t uiLast;
    {
        CMutualExclusionLock Lock(m_QueueLock);
        m_iPingState = 2;
        uiLast = m_uiPingTokenReceived;
        // Unsigned comparison with room for the counter to wrap: a token far below the last one
        // is a newer token after the wrap, not an old one.
        bAccepted = uiToken > uiLast || uiLast - uiToken > PING_TOKEN_WRAP_DISTANCE;
        // With 100 as the last token, 98 is refused (2 behind) and so is a second 100. With
        // 0xFFFFFFF0 as the last one, 5 is accepted: it lies 0xFFFFFFEB behind, far more than the
        // wrap distance. A refused token leaves the stored one unchanged.
        if (bAccepted)
        {
            m_uiPingTokenReceived = uiToken;
        }
    }
    if (!bAccepted)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Invalid ping context token",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Input", static_cast<int32_t>(uiToken));
                               Record.AddIntParameter(L"Last", static_cast<int32_t>(uiLast));
                           });
        return false;
    }
    LeaveNearDisconnectionUdp();
    bool bHead;
    {
        CMutualExclusionLock Lock(m_QueueLock);
        bHead = m_pQueueHead != nullptr;
    }
    if (bHead)
    {
        // The queued message answers the peer; no pong is needed.
        SendQueuedPacket();
        return false;
    }
    return SendPeerDeviceInfo() == 3;
}

// Accepts only the token sent last. The pong of a ping gives a resend tick even when no message
// has been acknowledged yet.
bool CMessagingConnectionContext::HandlePong(uint32_t uiToken)
{
    uint32_t uiSent;
    bool bHead;
    {
        CMutualExclusionLock Lock(m_QueueLock);
        m_iPingState = 2;
        uiSent = m_uiPingTokenSent;
        bHead = m_pQueueHead != nullptr;
        // The send time is 0 after a keep-alive packet and after a pong that has already been
        // timed, so in those cases a matching token is accepted without being measured.
        if (uiToken == uiSent && m_uiPingSendTime != 0)
        {
            // The answer to our last ping: the time since it left is the path's round trip.
            const uint64_t uiNow = ReadRoundTripClock();
            const int64_t iRoundTrip =
                uiNow >= m_uiPingSendTime ? static_cast<int64_t>(uiNow - m_uiPingSendTime) : 0;
            m_iResendTick = std::max(iRoundTrip, MINIMUM_RESEND_TICK);
            m_uiPingSendTime = 0;
        }
    }
    if (uiToken != uiSent)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Invalid pong context token",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Input", static_cast<int32_t>(uiToken));
                               Record.AddIntParameter(L"Ping", static_cast<int32_t>(uiSent));
                           });
        return false;
    }
    LeaveNearDisconnectionUdp();
    // The path has just answered, so a waiting message is sent now and not only at its next resend
    // tick.
    if (bHead)
    {
        SendQueuedPacket();
    }
    return true;
}

// Picks the packet that keeps the path open from the ping state and the time without received
// datagrams. State 0 means that nothing has been sent here yet, 1 that a packet has gone out, and
// 2 that a ping or pong has come in.
bool CMessagingConnectionContext::SendKeepAlivePacket()
{
    int32_t iPingState;
    bool bNothingExchanged;
    {
        CMutualExclusionLock Lock(m_QueueLock);
        iPingState = m_iPingState;
        bNothingExchanged = m_iDatagramsSent == 0 || m_iDatagramsReceived == 0;
    }
    // With no remote token yet there is nothing to send, and that counts as success.
    if (bNothingExchanged)
    {
        // Before the path carries anything both ways, only the connection token opens it.
        return m_uiRemoteToken != 0 ? SendTokenPacket() : true;
    }
    const bool bIdle = m_iUdpReceiveIdleTicks >= m_iKeepAliveIdle;
    EBinaryPacketType eType;
    // State 2 always leads to a ping, and so does state 0 on a path that is not idle. State 1
    // gives type 9 while datagrams still arrive. Once the idle limit is reached, states 0 and 1
    // both give type 11.
    if (iPingState == 2 || (iPingState == 0 && !bIdle))
    {
        eType = ebptPing;
    }
    else if (!bIdle)
    {
        eType = ebptKeepAlive9;
    }
    else
    {
        eType = ebptKeepAlive11;
    }
    if (!SendPingTokenPacket(eType))
    {
        return false;
    }
    CMutualExclusionLock Lock(m_QueueLock);
    // Read again under the lock, because a ping or pong may have raised the state to 2 during the
    // send. Only 0 becomes 1, so a 2 is not lowered here.
    if (m_iPingState == 0)
    {
        m_iPingState = 1;
    }
    return true;
}

// A queued message keeps the path open by itself, so a keep-alive packet goes out only when the
// queue is empty.
void CMessagingConnectionContext::ResendQueuedPackets()
{
    bool bHead;
    {
        CMutualExclusionLock Lock(m_QueueLock);
        bHead = m_pQueueHead != nullptr;
    }
    if (bHead)
    {
        SendQueuedPacket();
    }
    else
    {
        SendKeepAlivePacket();
    }
}

// Datagrams that do not match the target leave before anything is counted, so they add neither to
// the traffic nor to the bytes that may be answered.
bool CMessagingConnectionContext::MatchAndCountDatagram(INetworkConnectionsProvider* pProvider,
                                                        const wchar_t* wszInterfaceName,
                                                        const char* szLocalAddress, const char* szAddress,
                                                        int iPort, int iBytes)
{
    if (!MatchesTarget(pProvider, wszInterfaceName, szLocalAddress, szAddress, iPort))
    {
        return false;
    }
    // The first matching datagram that names an interface sets the name; later ones do not replace
    // it.
    if (m_InterfaceName.empty() && wszInterfaceName != nullptr)
    {
        m_InterfaceName = wszInterfaceName;
    }
    bool bLeave;
    {
        CMutualExclusionLock Lock(m_QueueLock);
        ++m_iDatagramsReceived;
        // The traffic count includes the overhead of each datagram, while the credit below counts
        // the payload alone. A negative size counts as 0 in both.
        m_ReceivedCounter.AddPacket(std::max(iBytes, 0) + DATAGRAM_OVERHEAD_BYTES);
        // With a message queued or the ping state at 2, a datagram alone is not enough: the
        // message, ping and pong handlers decide after checking the serial or the token.
        bLeave = m_pQueueHead == nullptr && m_iPingState != 2;
    }
    CreditDatagramReceived(iBytes);
    if (bLeave)
    {
        LeaveNearDisconnectionUdp();
    }
    return true;
}

void CMessagingConnectionContext::CreditDatagramReceived(int iBytes)
{
    m_iUnprovenBytesReceived += std::max(iBytes, 0);
}

// True means that the byte budget does not apply. Each of these conditions is enough by itself, so
// the limit holds only where none of them is met.
bool CMessagingConnectionContext::AnswersAddressFreely()
{
    // Only the product's own message sessions: trackers and packet streams answer as they did.
    // Only a session that a peer's datagram began is bound (the intake credits that datagram before
    // anything is answered); one this engine's own code set up has nothing to amplify.
    return m_bAddressProven.load() || !m_bServerSide || m_iCarrier != emcDatagram ||
           m_cfConnectionFormat != ecfTvxBin || HasPacketStream() || m_iUnprovenBytesReceived.load() == 0;
}

// Reserves iBytes from the budget of a peer whose address is not proven yet. The budget is a
// multiple of what the peer has sent: if the factor were 3, 100 bytes received would allow 300 in
// all, so after 250 sent an answer of 50 passes and one of 51 does not.
bool CMessagingConnectionContext::MayAnswerUnprovenAddress(int64_t iBytes)
{
    if (AnswersAddressFreely())
    {
        return true;
    }
    const int64_t iReceived = m_iUnprovenBytesReceived.load();
    const int64_t iAllowed = UNPROVEN_ANSWER_FACTOR * iReceived;
    // If another thread reserves bytes in between, the exchange fails and loads the new total into
    // iSent, and the limit is checked again with it. Two answers therefore cannot both take the
    // same last bytes. A refused answer leaves the total as it was.
    int64_t iSent = m_iUnprovenBytesSent.load();
    do
    {
        if (iSent + iBytes > iAllowed)
        {
            return false;
        }
    } while (!m_iUnprovenBytesSent.compare_exchange_weak(iSent, iSent + iBytes));
    return true;
}

} // namespace tvx
