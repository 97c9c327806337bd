// CCaptureDeviceCommandsQueue: capture-device commands that wait to be carried out, each with the
// connection it came from, in arrival order. Before a command is queued for a sleeping device,
// CheckIdenticalCommands drops an older queued command that the new one makes pointless, so a
// device that wakes up receives only the last word on each setting.
//
// Contract: every element owns one reference on its connection (null for a command from inside
// the process). Dequeue hands that reference over to the caller's holder; every other way out of
// the queue (coalescing, RemoveCommandsWithContext, destruction) releases it. A caller queues a
// command only when CheckIdenticalCommands answered must-queue true.
//
// Threads: any thread; every operation holds the queue's lock for its whole duration (connection
// references are released under it).
#pragma once

#include <deque>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "records/CaptureDeviceCommand.h"

namespace tvx
{

class CMessagingConnectionContext;

struct SQueuedCaptureDeviceCommand
{
    SCaptureDeviceCommand m_Command;
    CMessagingConnectionContext* m_pConnection = nullptr; // one reference held, or null
};

class CCaptureDeviceCommandsQueue
{
public:
    CCaptureDeviceCommandsQueue() = default;
    ~CCaptureDeviceCommandsQueue();
    CCaptureDeviceCommandsQueue(const CCaptureDeviceCommandsQueue&) = delete;
    CCaptureDeviceCommandsQueue& operator=(const CCaptureDeviceCommandsQueue&) = delete;

    // Appends a copy; answers the length after appending (1: the queue was empty).
    int Enqueue(const SCaptureDeviceCommand& Command, CMessagingConnectionContext* pConnection);
    // False when empty (Holder untouched). Otherwise the front command and its connection, whose
    // reference ends up in Holder.
    bool Dequeue(SCaptureDeviceCommand& Command, CMessagingConnectionContext** ppConnection,
                 CStickyPtr<CMessagingConnectionContext>& Holder);
    // For a connection that ended: its text messages stay queued without a connection, its other
    // commands leave the queue; answers how many left.
    int RemoveCommandsWithContext(CMessagingConnectionContext* pConnection);
    // Coalescing before a command is queued: erases at most one older element that the new
    // command supersedes and says whether the new one must still be queued.
    void CheckIdenticalCommands(const SCaptureDeviceCommand& Command,
                                CMessagingConnectionContext* pConnection, bool* pbMustQueue);
    int GetLength();

private:
    static void ReleaseConnection(SQueuedCaptureDeviceCommand& Element);

    CMutualExclusion m_Lock;
    std::deque<SQueuedCaptureDeviceCommand> m_Queue;
};

} // namespace tvx
