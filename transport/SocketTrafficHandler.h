// What a socket owner offers to the poll loop (ISocketTrafficHandler) and the poll loop's wait
// for socket traffic (ISocketTrafficListener).
//
// Contract: GetWantedEvents and GetSocket are called with the poll loop's lock held (or, for
// GetWantedEvents, by the thread serving the socket), so they answer from the object's own state
// and take no lock. HandleInput, AfterInput, HandleError and
// HandleOutput are called without that lock, one at a time for one socket, in that order within
// a pass; a handler removed during a pass may still be called once in that pass. The poll loop
// asks for the wanted events only when the socket is registered, reported ready or served, or
// wanted nothing when last asked: a handler whose wanted events grow at another moment (a send
// queued from outside its own handling) says so through WakeHandler.
//
// Threads: the handler slots run on a polling thread; Wait may be called by several polling
// threads at once; TakePollTime only by the thread that keeps the statistics.
#pragma once

#include <algorithm>
#include <cstdint>

#include "foundation/Sticky.h"
#include "transport/net/Socket.h"

namespace tvx
{

// Results of ISocketTrafficListener::Wait.
enum ESocketWaitResult : int
{
    eswrServed = 1,   // at least one socket was ready and served
    eswrTimedOut = 2, // nothing ready within the time-out, or the lock was not obtained
    eswrNothingToPoll = 4,
    eswrPollFailed = 5,
};

class ISocketTrafficHandler : public virtual ISticky
{
public:
    // SOCKET_EVENT_READABLE | SOCKET_EVENT_WRITABLE; 0 leaves the socket out of this pass.
    virtual int GetWantedEvents() = 0;
    virtual SocketHandle GetSocket() = 0;
    virtual int HandleInput() = 0;
    virtual void AfterInput(int iInputResult) = 0;
    virtual void HandleOutput() = 0;
    virtual void HandleError() = 0;

protected:
    ~ISocketTrafficHandler() override = default;
};

class ISocketTrafficListener
{
public:
    virtual int Wait(uint32_t uiMilliseconds) = 0;
    // The same with a time-out in microseconds; listeners that wait only in milliseconds wait a
    // part of one as a whole one.
    virtual int WaitMicroseconds(uint64_t uiMicroseconds)
    {
        return Wait(static_cast<uint32_t>(std::min<uint64_t>((uiMicroseconds + 999) / 1000, UINT32_MAX)));
    }
    // Raw time spent inside poll() since the last call; resets it.
    virtual uint64_t TakePollTime() = 0;
    // Ends every poll under way at once (a job became due earlier than the poll's time-out).
    // Takes no lock that is ever held while calling out, so any thread may call it while holding
    // its own locks. Listeners without polls of their own have nothing to end.
    virtual void WakePolls() {}

protected:
    virtual ~ISocketTrafficListener() = default;
};

} // namespace tvx
