// The registry of socket handlers and one poll step over them.
//
// Contract: one registration per socket (the first handler stays); Wait waits for the registered
// sockets that want events and calls the handlers of the ready ones without its lock: inputs
// (then AfterInput), errors, outputs, each list in order of the pass that last served the socket,
// oldest first. No two threads serve one socket at once.
//
// The sockets are watched by the kernel's poll set, so a pass costs in proportion to the ready
// sockets. A report disarms the socket in the set, so that one waiting thread wakes for it rather
// than every waiting thread in turn (each finding it being served); the thread that took the
// report arms it again, under the lock, once it is done with it. A handler is asked for its wanted
// events when it is registered (at the next pass), when its socket is reported ready (what it no
// longer wants is not served), under the lock after the pass that served it, and when
// WakeHandler says they grew; a handler that wants nothing is asked again at every pass until it
// wants something. A handler whose wanted events grow while it is neither being served nor
// wanting nothing calls WakeHandler. WakePolls ends every wait under way.
// Destroying the manager releases every registration; handlers that remove themselves (or
// others) while they go are allowed.
//
// Threads: Wait from any number of polling threads at once; AddHandler, RemoveHandler,
// WakeHandler and WakePolls from any thread, including from inside a handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "transport/SocketTrafficHandler.h"
#include "transport/net/SocketPollSet.h"

namespace tvx
{

// One registration. The record holds a reference on its handler; the registry and every result
// list of a pass hold a reference on the record.
struct SSocketHandlerRecord
{
    enum : uint32_t
    {
        INPUT_PENDING = 1,
        OUTPUT_PENDING = 2,
        ERROR_PENDING = 4,
    };

    SSocketHandlerRecord(ISocketTrafficHandler* pHandler, SocketHandle Socket);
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
    const SocketHandle m_Socket;
    // The others below are guarded by the manager's lock.
    int32_t m_iLastServedPoll = 0;
    // Set by the thread that serves the record, cleared by it without the lock as each handler
    // returns; atomic so that those clears never race with a reader.
    std::atomic<uint32_t> m_uiStateBits{0};
    // SOCKET_EVENT_* bits the socket was last armed for in the poll set (a report disarms it until
    // it is armed again); 0 when it is not in the set.
    int m_iWatched = 0;
    // Position in the list of records asked at every pass; -1 when not in it.
    int m_iUnwatchedAt = -1;
    bool m_bRegistered = true;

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
    // The handler's wanted events may have grown: they are watched from now on, by the waits under
    // way too. Nothing when the socket is being served (it is asked after it) or not registered.
    void WakeHandler(ISocketTrafficHandler* pHandler);
    // Ends every wait under way at once. Takes no lock.
    void WakePolls();
    // One poll step; ESocketWaitResult.
    int Wait(uint32_t uiMilliseconds);
    // The same with a time-out in microseconds (the lock is waited for in whole milliseconds).
    int WaitMicroseconds(uint64_t uiMicroseconds);
    // Raw time (microseconds) spent inside the poll since the last call; resets it.
    uint64_t TakePollTime();

    // Registered sockets (for tests and statistics).
    size_t GetHandlerCount();
    // Sockets the poll set watches now (for tests).
    size_t GetWatchedCount();
    // The count of passes that found a ready socket; it wraps from the largest value to the
    // smallest. Tests start it near the wrap.
    int32_t GetPollCounter();
    void SetPollCounter(int32_t iCounter);

private:
    // One poll step: the lock waited for up to the first time, the poll up to the second.
    int WaitFor(uint32_t uiLockMilliseconds, uint64_t uiPollMicroseconds);
    using CRecordList = std::vector<SSocketHandlerRecord*>;

    // With the lock held. The record by socket, or null.
    SSocketHandlerRecord* FindLocked(SocketHandle Socket) const;
    // Brings the poll set in line with iWanted; with bArm a socket the set disarmed when it
    // reported it is armed again even when its events stay the same. False when the set refused
    // the socket.
    bool WatchLocked(SSocketHandlerRecord* pRecord, int iWanted, bool bArm = false);
    void ParkLocked(SSocketHandlerRecord* pRecord);
    void UnparkLocked(SSocketHandlerRecord* pRecord);
    // Asks a record that is not being served (one the set reported, so disarmed) for its events
    // and arms its socket for them.
    void RewatchLocked(SSocketHandlerRecord* pRecord);
    // Asks the records that watch nothing; those that want something now are watched, and those
    // the poll set refuses go to the errors of this pass.
    void AskUnwatchedLocked(CRecordList& Errors);
    // Clears uiBit after its handler returned; false when that was the record's last bit, so that
    // it must be armed again under the lock.
    static bool FinishServing(SSocketHandlerRecord* pRecord, uint32_t uiBit);
    static void AddToList(CRecordList& List, SSocketHandlerRecord* pRecord, uint32_t uiBit);
    static void DropList(CRecordList& List);

    CSocketPollSet m_PollSet;
    // Makes every wait under way end (an eventfd watched by the set).
    SocketHandle m_Wake = INVALID_SOCKET_HANDLE;
    // Indexed by socket: socket handles are small numbers.
    std::vector<SSocketHandlerRecord*> m_Records;
    size_t m_uiRecordCount = 0;
    size_t m_uiWatchedCount = 0;
    // Records that watch nothing: new ones, and those that wanted nothing when last asked.
    CRecordList m_Unwatched;
    CMutualExclusion m_Lock;
    int32_t m_iPollCounter = 0;
    // Threads inside the poll set's wait; the last to leave after a wake makes the wake unready.
    int m_iWaiting = 0;
};

} // namespace tvx
