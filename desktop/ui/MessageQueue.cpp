/*
 * Passes messages between threads through bounded queues, each with its own mutex and condition
 * variable, and finds a thread's queue through a process-wide map. A post to a thread looks the
 * queue up under the map's lock, leaves that lock, and only then locks the queue, so a busy queue
 * does not hold up lookups. Shared ownership keeps a queue alive for a sender that found it just
 * before it was unbound.
 */
#include "desktop/ui/MessageQueue.h"

#include <chrono>
#include <map>

#include "platform/os/Thread.h"

namespace tvx
{

namespace
{

struct SQueueRegistry
{
    std::mutex m_Lock;
    std::map<uint32_t, std::shared_ptr<CMessageQueue>> m_Queues;
};

SQueueRegistry& GetRegistry()
{
    // Never destroyed: threads may post while the process exits.
    static SQueueRegistry* pRegistry = new SQueueRegistry();
    return *pRegistry;
}

} // namespace

bool CMessageQueue::Post(const SMessage& Message)
{
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        if (m_Messages.size() >= MAX_MESSAGES)
            return false;
        m_Messages.push_back(Message);
    }
    // Signalled after the lock is left, so the woken owner need not wait for the poster to release
    // it.
    m_Arrived.notify_one();
    return true;
}

bool CMessageQueue::Get(SMessage& Message)
{
    std::unique_lock<std::mutex> Lock(m_Lock);
    // The condition is tested before sleeping and after each wake-up, so an earlier post is seen
    // and a spurious wake-up is ignored.
    m_Arrived.wait(Lock, [this] { return !m_Messages.empty(); });
    Message = m_Messages.front();
    m_Messages.pop_front();
    // WM_QUIT is removed and copied out like any other message; a further Get waits for the next
    // one.
    return Message.m_uiMessage != WM_QUIT;
}

bool CMessageQueue::Peek(SMessage& Message, bool bRemove)
{
    std::lock_guard<std::mutex> Lock(m_Lock);
    if (m_Messages.empty())
        return false;
    Message = m_Messages.front();
    if (bRemove)
        m_Messages.pop_front();
    return true;
}

bool CMessageQueue::Wait(uint32_t uiMilliseconds)
{
    std::unique_lock<std::mutex> Lock(m_Lock);
    // Handled apart because, taken as a number, 0xFFFFFFFF milliseconds would end after about 49.7
    // days.
    if (uiMilliseconds == INFINITE_WAIT)
    {
        m_Arrived.wait(Lock, [this] { return !m_Messages.empty(); });
        return true;
    }
    // Gives the condition's value at the time-out, so 0 milliseconds is a plain test for a waiting
    // message.
    return m_Arrived.wait_for(Lock, std::chrono::milliseconds(uiMilliseconds),
                              [this] { return !m_Messages.empty(); });
}

size_t CMessageQueue::GetCount()
{
    std::lock_guard<std::mutex> Lock(m_Lock);
    return m_Messages.size();
}

std::shared_ptr<CMessageQueue> CMessageQueue::ForCurrentThread()
{
    const uint32_t uiThreadId = GetCurrentThreadId();
    SQueueRegistry& Registry = GetRegistry();
    std::lock_guard<std::mutex> Lock(Registry.m_Lock);
    // Indexing inserts an empty pointer for a new thread; the reference lets it be filled in place
    // under the same lock.
    std::shared_ptr<CMessageQueue>& Queue = Registry.m_Queues[uiThreadId];
    if (!Queue)
        Queue = std::make_shared<CMessageQueue>();
    return Queue;
}

void CMessageQueue::BindToThread(uint32_t uiThreadId, std::shared_ptr<CMessageQueue> Queue)
{
    SQueueRegistry& Registry = GetRegistry();
    std::lock_guard<std::mutex> Lock(Registry.m_Lock);
    Registry.m_Queues[uiThreadId] = std::move(Queue);
}

void CMessageQueue::UnbindThread(uint32_t uiThreadId)
{
    // Declared before the lock guard because locals are destroyed in reverse order.
    std::shared_ptr<CMessageQueue> Queue;
    SQueueRegistry& Registry = GetRegistry();
    std::lock_guard<std::mutex> Lock(Registry.m_Lock);
    auto Found = Registry.m_Queues.find(uiThreadId);
    if (Found != Registry.m_Queues.end())
    {
        // Destroyed after the lock is left.
        Queue = std::move(Found->second);
        Registry.m_Queues.erase(Found);
    }
}

std::shared_ptr<CMessageQueue> CMessageQueue::FindForThread(uint32_t uiThreadId)
{
    SQueueRegistry& Registry = GetRegistry();
    std::lock_guard<std::mutex> Lock(Registry.m_Lock);
    auto Found = Registry.m_Queues.find(uiThreadId);
    return Found == Registry.m_Queues.end() ? nullptr : Found->second;
}

bool CMessageQueue::PostThreadMessage(uint32_t uiThreadId, uint32_t uiMessage, uintptr_t wParam,
                                      uintptr_t lParam)
{
    std::shared_ptr<CMessageQueue> Queue = FindForThread(uiThreadId);
    return Queue && Queue->Post(SMessage{0, uiMessage, wParam, lParam});
}

} // namespace tvx
