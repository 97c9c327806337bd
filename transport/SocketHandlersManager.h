// The registry of socket handlers and one poll step over them.
//
// Contract: one registration per socket (the first handler stays); Wait polls every idle record
// once, marks the polled records with the calling thread so that no other thread polls or serves
// them, and calls the handlers of the ready sockets without its lock: inputs (then AfterInput),
// errors, outputs, each list in order of the pass that last served the socket, oldest first.
// WakeHandler ends the poll that holds a socket at once when the socket now wants events that
// poll does not wait for (a send queued from another thread), so it is polled again without
// waiting for the time-out. Destroying the manager releases every registration; handlers that
// remove themselves (or others) while they go are allowed.
//
// Threads: Wait from any number of polling threads at once; AddHandler, RemoveHandler and
// WakeHandler from any thread, including from inside a handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "transport/SocketTrafficHandler.h"

namespace tvx
{

// One registration. The record holds a reference on its handler; the map and every result list
// of a pass hold a reference on the record.
struct SSocketHandlerRecord
{
    enum : uint32_t
    {
        INPUT_PENDING = 1,
        OUTPUT_PENDING = 2,
        ERROR_PENDING = 4,
        HELD_BY_POLL = 8,
    };
    static constexpr uint32_t NO_POLLING_THREAD = 0xFFFFFFFFu;

    explicit SSocketHandlerRecord(ISocketTrafficHandler* pHandler);
    ~SSocketHandlerRecord();
    SSocketHandlerRecord(const SSocketHandlerRecord&) = delete;
    SSocketHandlerRecord& operator=(const SSocketHandlerRecord&) = delete;

    void AddRef() { m_iReferences.fetch_add(1, std::memory_order_relaxed); }
    void Release()
    {
        if (m_iReferences.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    ISocketTrafficHandler* m_pHandler;
    int32_t m_iLastServedPoll = 0;
    // Written under the manager's lock, except that the serving thread clears its pending bits
    // without it; atomic so that those clears never race with a reader.
    std::atomic<uint32_t> m_uiStateBits{0};
    uint32_t m_uiPollingThread = NO_POLLING_THREAD;
    // While held by a poll: the events it waits for and the wake handle of its thread.
    int m_iPolledEvents = 0;
    SocketHandle m_PollingWake = INVALID_SOCKET_HANDLE;

private:
    std::atomic<int32_t> m_iReferences{0};
};

class CSocketHandlersManager
{
public:
    CSocketHandlersManager();
    ~CSocketHandlersManager();
    CSocketHandlersManager(const CSocketHandlersManager&) = delete;
    CSocketHandlersManager& operator=(const CSocketHandlersManager&) = delete;

    void AddHandler(ISocketTrafficHandler* pHandler);
    void RemoveHandler(ISocketTrafficHandler* pHandler);
    // Ends the poll under way on the handler's socket when the handler now wants more than it
    // waits for; nothing when the socket is idle or being served.
    void WakeHandler(ISocketTrafficHandler* pHandler);
    // Ends every poll under way at once. Takes only the small lock of the wake handles, which is
    // never held while calling out.
    void WakePolls();
    // One poll step; ESocketWaitResult.
    int Wait(uint32_t uiMilliseconds);
    uint64_t TakePollTime();

    // Registered sockets (for tests and statistics).
    size_t GetHandlerCount();
    // The count of passes that found a ready socket; it wraps from the largest value to the
    // smallest. Tests start it near the wrap.
    int32_t GetPollCounter();
    void SetPollCounter(int32_t iCounter);

private:
    using CRecordList = std::vector<SSocketHandlerRecord*>;

    // With the lock held: records marked by the given thread become idle again.
    void UnsetPollFlags(uint32_t uiThread);
    static void AddToList(CRecordList& List, SSocketHandlerRecord* pRecord, uint32_t uiBit);
    // With the lock held: a wake handle for one poll (INVALID_SOCKET_HANDLE when none can be
    // made: that poll then runs to its time-out), and its return after the poll.
    SocketHandle TakeWakeLocked();
    void GiveBackWakeLocked(SocketHandle Wake);
    static void DropList(CRecordList& List);

    std::map<SocketHandle, SSocketHandlerRecord*> m_Handlers;
    CMutualExclusion m_Lock;
    int32_t m_iPollCounter = 0;
    std::atomic<uint64_t> m_uiPollTime{0};
    // Wake handles of the polls not under way; one per poll that ran at the same time.
    std::vector<SocketHandle> m_FreeWakes;
    // Wake handles of the polls under way; guarded by m_BusyWakesLock, taken inside m_Lock or alone.
    std::vector<SocketHandle> m_BusyWakes;
    std::mutex m_BusyWakesLock;
};

} // namespace tvx
