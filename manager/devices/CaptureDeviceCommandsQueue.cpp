/*
 * Holds capture-device commands, each with the connection it came from, and gives them out first
 * in, first out. Before Enqueue, a caller runs CheckIdenticalCommands: it turns the new command's
 * type into a coalescing rule, erases the first queued element that fits the rule and says whether
 * the new command still has to be queued. Enqueue takes one reference on the connection, and every
 * way out of the queue gives it up through ReleaseConnection. One lock guards the queue and the
 * references its elements hold.
 */
#include "manager/devices/CaptureDeviceCommandsQueue.h"

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "protocol/context/MessagingConnectionContext.h"

namespace tvx
{

namespace
{

// Which fields of a queued command must equal the new command's for the new one to supersede it.
enum ECoalescingRule
{
    // Also the answer for types that GetCoalescingRule does not list: such commands never replace
    // one another, and each stays queued.
    ecrNever,
    ecrStartStop,          // 1, 2
    ecrChannelDestination, // Type, DeviceID, MediaType, Index, MediaStreamDestination
    ecrDevice,             // Type, DeviceID
    ecrDeviceIndex,        // Type, DeviceID, Index
    ecrDeviceMediaType,    // Type, DeviceID, MediaType
    ecrChannelControl,     // as ecrChannelDestination, and Control
    ecrDeviceIndexName,    // Type, DeviceID, Index, Name
    ecrDeviceVideoChannel, // Type, DeviceID, VideoChannel
    ecrDeviceName,         // Type, DeviceID, Name
    ecrCallRequest,        // 98
};

ECoalescingRule GetCoalescingRule(int iType)
{
    switch (iType)
    {
        case 1:
        case 2:
            return ecrStartStop;
        case 3:
        case 4:
        case 5:
        case 6:
        case 8:
        case 9:
        case 10:
        case 11:
        case 18:
        case 19:
        case 20:
        case 58:
        case 106:
            return ecrChannelDestination;
        case 7:
        case 17:
        case 47:
        case 48:
        case 49:
        case 52:
        case 54:
        case 63:
        case 64:
        case 65:
        case 66:
        case 67:
        case 68:
        case 69:
        case 74:
        case 78:
        case 82:
        case 92:
        case 104:
        case 105:
            return ecrDevice;
        case 12:
        case 15:
        case 16:
        case 50:
        case 55:
        case 70:
        case 73:
        case 80:
        case 81:
        case 88:
        case 89:
        case 90:
        case 102:
            return ecrDeviceIndex;
        case 56:
            return ecrDeviceMediaType;
        case 71:
        case 100:
            return ecrChannelControl;
        case 83:
            return ecrDeviceIndexName;
        case 84:
        case 91:
            return ecrDeviceVideoChannel;
        case 94:
        case 95:
            return ecrDeviceName;
        case 98:
            return ecrCallRequest;
        default:
            return ecrNever;
    }
}

// A channel here is the device, the media type and the index together; the same index of another
// media type is another channel.
bool SameChannel(const SCaptureDeviceCommand& A, const SCaptureDeviceCommand& B)
{
    return A.m_iDeviceID == B.m_iDeviceID && A.m_emtMediaType == B.m_emtMediaType && A.m_iIndex == B.m_iIndex;
}

// Start and Stop are settled first, because a new command of type 2 has to find a queued one of
// type 1, which the equal-type test below would reject. It is also the only rule that compares
// connections: one requester's Stop must not cancel another requester's Start.
bool Matches(ECoalescingRule eRule, const SQueuedCaptureDeviceCommand& Queued,
             const SCaptureDeviceCommand& New, CMessagingConnectionContext* pConnection)
{
    const SCaptureDeviceCommand& Old = Queued.m_Command;
    if (eRule == ecrStartStop)
    {
        // Only a queued Start can match. With Stop, Start queued for a channel and another Stop
        // arriving from the same connection, the Start is erased, the new Stop is dropped and the
        // first Stop stays.
        return static_cast<int>(Old.m_ectType) == 1 && Queued.m_pConnection == pConnection &&
               SameChannel(Old, New);
    }
    if (Old.m_ectType != New.m_ectType || Old.m_iDeviceID != New.m_iDeviceID)
    {
        return false;
    }
    switch (eRule)
    {
        case ecrChannelDestination:
            return SameChannel(Old, New) &&
                   Old.m_emsdMediaStreamDestination == New.m_emsdMediaStreamDestination;
        // Type and device were already found equal above, and these two rules ask for no more.
        case ecrDevice:
        case ecrCallRequest:
            return true;
        case ecrDeviceIndex:
            return Old.m_iIndex == New.m_iIndex;
        case ecrDeviceMediaType:
            return Old.m_emtMediaType == New.m_emtMediaType;
        case ecrChannelControl:
            return SameChannel(Old, New) &&
                   Old.m_emsdMediaStreamDestination == New.m_emsdMediaStreamDestination &&
                   Old.m_iControl == New.m_iControl;
        case ecrDeviceIndexName:
            return Old.m_iIndex == New.m_iIndex && Old.m_wsName == New.m_wsName;
        case ecrDeviceVideoChannel:
            return Old.m_iVideoChannel == New.m_iVideoChannel;
        case ecrDeviceName:
            return Old.m_wsName == New.m_wsName;
        default:
            return false;
    }
}

// This type has no coalescing rule, so several texts to one device all stay queued, and
// RemoveCommandsWithContext keeps them when their connection ends.
constexpr int TEXT_MESSAGE_COMMAND = 79;

} // namespace

CCaptureDeviceCommandsQueue::~CCaptureDeviceCommandsQueue()
{
    // The elements hold plain pointers, so clearing the deque alone would leave their connection
    // references behind.
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (SQueuedCaptureDeviceCommand& Element : m_Queue)
    {
        ReleaseConnection(Element);
    }
    m_Queue.clear();
}

void CCaptureDeviceCommandsQueue::ReleaseConnection(SQueuedCaptureDeviceCommand& Element)
{
    if (Element.m_pConnection != nullptr)
    {
        Element.m_pConnection->Release();
        // Cleared so that an element which stays in the queue, as a text message does, is not
        // released a second time later.
        Element.m_pConnection = nullptr;
    }
}

int CCaptureDeviceCommandsQueue::Enqueue(const SCaptureDeviceCommand& Command,
                                         CMessagingConnectionContext* pConnection)
{
    TVX_STATE_SCOPE("CDCQ::Enq");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // The reference is taken after the append, so a failed append leaves no reference behind; the
    // lock keeps the new element from being dequeued between the two steps.
    m_Queue.push_back(SQueuedCaptureDeviceCommand{Command, pConnection});
    if (pConnection != nullptr)
    {
        pConnection->AddRef();
    }
    return static_cast<int>(m_Queue.size());
}

bool CCaptureDeviceCommandsQueue::Dequeue(SCaptureDeviceCommand& Command,
                                          CMessagingConnectionContext** ppConnection,
                                          CStickyPtr<CMessagingConnectionContext>& Holder)
{
    TVX_STATE_SCOPE("CDCQ::Deq");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_Queue.empty())
    {
        // Command, the connection pointer and Holder all keep their earlier values here, so a
        // caller must look at the answer first.
        return false;
    }
    SQueuedCaptureDeviceCommand& Front = m_Queue.front();
    Command = Front.m_Command;
    *ppConnection = Front.m_pConnection;
    // Holder is assigned before the queue lets its own reference go, so the connection stays
    // referenced throughout. The plain pointer given back is good for as long as Holder keeps the
    // connection.
    Holder.Assign(Front.m_pConnection);
    ReleaseConnection(Front);
    m_Queue.pop_front();
    return true;
}

int CCaptureDeviceCommandsQueue::RemoveCommandsWithContext(CMessagingConnectionContext* pConnection)
{
    TVX_STATE_SCOPE("CDCQ::RCWC");
    // Null marks commands from inside the process; without this test they would match the
    // comparison below and be erased.
    if (pConnection == nullptr)
    {
        return 0;
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    int iErased = 0;
    for (auto Iterator = m_Queue.begin(); Iterator != m_Queue.end();)
    {
        if (Iterator->m_pConnection != pConnection)
        {
            ++Iterator;
            continue;
        }
        ReleaseConnection(*Iterator);
        // A text message is still delivered later, only without a requester.
        if (static_cast<int>(Iterator->m_Command.m_ectType) == TEXT_MESSAGE_COMMAND)
        {
            ++Iterator;
        }
        else
        {
            // Erasing yields the next element, so only the branches that keep an element step the
            // iterator. Kept text messages are not counted in the answer.
            Iterator = m_Queue.erase(Iterator);
            ++iErased;
        }
    }
    return iErased;
}

void CCaptureDeviceCommandsQueue::CheckIdenticalCommands(const SCaptureDeviceCommand& Command,
                                                         CMessagingConnectionContext* pConnection,
                                                         bool* pbMustQueue)
{
    TVX_STATE_SCOPE("CDCQ::CIC");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    *pbMustQueue = true;
    // The answer starts as true, so a command without a rule or without a match is queued
    // normally. A Stop that finds no pending Start is therefore still queued.
    const int iType = static_cast<int>(Command.m_ectType);
    const ECoalescingRule eRule = GetCoalescingRule(iType);
    if (eRule == ecrNever)
    {
        return;
    }
    for (auto Iterator = m_Queue.begin(); Iterator != m_Queue.end(); ++Iterator)
    {
        if (!Matches(eRule, *Iterator, Command, pConnection))
        {
            continue;
        }
        // For the other rules a match leaves the answer true: the old element goes and the new
        // command joins at the back, not in the old one's place.
        if (eRule == ecrCallRequest)
        {
            // The first queued call to the device decides, whatever its chain.
            if (Iterator->m_Command.m_wsMonitorsChain != Command.m_wsMonitorsChain)
            {
                *pbMustQueue = false;
                // A call for another monitors chain is pending: it stays, and the new command is
                // dropped whether it enables or disables. With the same chain the pending one is
                // erased, and the new one is queued only if it enables, so a disabling command
                // just cancels the call.
                return;
            }
            *pbMustQueue = Command.m_bEnable;
        }
        else if (eRule == ecrStartStop)
        {
            // A Stop cancels the pending Start and is itself dropped.
            *pbMustQueue = iType == 1;
        }
        // The reference has to go before the element does, since erasing does not release it.
        ReleaseConnection(*Iterator);
        m_Queue.erase(Iterator);
        // Erasing invalidates the deque's iterators, so the walk must end here. One match is
        // enough.
        return;
    }
}

int CCaptureDeviceCommandsQueue::GetLength()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // The length can change as soon as the lock is let go, so it is a momentary figure.
    return static_cast<int>(m_Queue.size());
}

} // namespace tvx
