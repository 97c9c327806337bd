#include "transport/SocketHandlersManager.h"

#include <algorithm>
#include <new>
#include <poll.h>

#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/Stopwatch.h"
#include "platform/os/Thread.h"

namespace tvx
{

namespace
{

// Up to this many entries the poll array lives on the stack.
constexpr size_t STACK_POLL_ENTRIES = 125;

// Larger poll arrays are kept per thread and reused, so a busy pass does not allocate.
thread_local std::vector<pollfd> tHeapPollEntries;

int ToPollEvents(int iWanted)
{
    return ((iWanted & SOCKET_EVENT_READABLE) ? POLL_READ_EVENTS : 0) |
           ((iWanted & SOCKET_EVENT_WRITABLE) ? POLL_WRITE_EVENTS : 0);
}

class CManagerLock
{
public:
    CManagerLock(CMutualExclusion& Lock, uint32_t uiMilliseconds)
        : m_Lock(Lock)
    {
        m_bHeld = m_Lock.Lock(uiMilliseconds);
    }
    ~CManagerLock() { Unlock(); }
    bool IsHeld() const { return m_bHeld; }
    void Unlock()
    {
        if (m_bHeld)
        {
            m_Lock.Unlock();
            m_bHeld = false;
        }
    }
    void Relock()
    {
        if (!m_bHeld)
            m_bHeld = m_Lock.Lock(INFINITE_TIMEOUT);
    }
    CManagerLock(const CManagerLock&) = delete;
    CManagerLock& operator=(const CManagerLock&) = delete;

private:
    CMutualExclusion& m_Lock;
    bool m_bHeld;
};

} // namespace

SSocketHandlerRecord::SSocketHandlerRecord(ISocketTrafficHandler* pHandler)
    : m_pHandler(pHandler)
{
    m_pHandler->AddRef();
}

SSocketHandlerRecord::~SSocketHandlerRecord()
{
    m_pHandler->Release();
}

CSocketHandlersManager::CSocketHandlersManager()
{
    // One poll at a time is the common case: its wake handle is there from the start.
    GiveBackWakeLocked(CreatePollWakeHandle());
}

CSocketHandlersManager::~CSocketHandlersManager()
{
    // A released handler may go with its record and remove itself (or another handler) on the
    // way: the map is taken out first and the records are released without the lock.
    for (;;)
    {
        std::map<SocketHandle, SSocketHandlerRecord*> Records;
        {
            CManagerLock Lock(m_Lock, INFINITE_TIMEOUT);
            Records.swap(m_Handlers);
        }
        if (Records.empty())
            break;
        for (auto& Entry : Records)
            Entry.second->Release();
    }
    for (SocketHandle Wake : m_FreeWakes)
        CloseSocket(Wake);
}

SocketHandle CSocketHandlersManager::TakeWakeLocked()
{
    SocketHandle Wake = INVALID_SOCKET_HANDLE;
    if (m_FreeWakes.empty())
    {
        Wake = CreatePollWakeHandle();
    }
    else
    {
        Wake = m_FreeWakes.back();
        m_FreeWakes.pop_back();
    }
    if (Wake == INVALID_SOCKET_HANDLE)
        return Wake;
    try
    {
        std::lock_guard<std::mutex> Guard(m_BusyWakesLock);
        m_BusyWakes.push_back(Wake);
    }
    catch (const std::bad_alloc&)
    {
        // Still a wake for this poll's own sockets; only WakePolls cannot reach it.
    }
    return Wake;
}

void CSocketHandlersManager::GiveBackWakeLocked(SocketHandle Wake)
{
    if (Wake == INVALID_SOCKET_HANDLE)
        return;
    {
        std::lock_guard<std::mutex> Guard(m_BusyWakesLock);
        auto Found = std::find(m_BusyWakes.begin(), m_BusyWakes.end(), Wake);
        if (Found != m_BusyWakes.end())
            m_BusyWakes.erase(Found);
    }
    try
    {
        m_FreeWakes.push_back(Wake);
    }
    catch (const std::bad_alloc&)
    {
        CloseSocket(Wake);
    }
}

void CSocketHandlersManager::AddHandler(ISocketTrafficHandler* pHandler)
{
    TVX_STATE_SCOPE("SHM::AH");
    if (!pHandler)
        return;
    CManagerLock Lock(m_Lock, INFINITE_TIMEOUT);
    SocketHandle Socket = pHandler->GetSocket();
    if (Socket == INVALID_SOCKET_HANDLE || m_Handlers.count(Socket) != 0)
        return;
    auto* pRecord = new (std::nothrow) SSocketHandlerRecord(pHandler);
    if (!pRecord)
        return;
    pRecord->AddRef();
    pRecord->m_iLastServedPoll = m_iPollCounter;
    m_Handlers.emplace(Socket, pRecord);
}

void CSocketHandlersManager::RemoveHandler(ISocketTrafficHandler* pHandler)
{
    TVX_STATE_SCOPE("SHM::RH");
    if (!pHandler)
        return;
    SSocketHandlerRecord* pRecord = nullptr;
    {
        CManagerLock Lock(m_Lock, INFINITE_TIMEOUT);
        auto Found = m_Handlers.find(pHandler->GetSocket());
        if (Found == m_Handlers.end())
            return;
        pRecord = Found->second;
        m_Handlers.erase(Found);
    }
    // The last reference may take the handler with it; that must not happen under our lock.
    pRecord->Release();
}

void CSocketHandlersManager::WakeHandler(ISocketTrafficHandler* pHandler)
{
    TVX_STATE_SCOPE("SHM::WH");
    if (!pHandler)
        return;
    CManagerLock Lock(m_Lock, INFINITE_TIMEOUT);
    auto Found = m_Handlers.find(pHandler->GetSocket());
    if (Found == m_Handlers.end())
        return;
    SSocketHandlerRecord* pRecord = Found->second;
    if (pRecord->m_uiStateBits.load(std::memory_order_relaxed) != SSocketHandlerRecord::HELD_BY_POLL)
        return;
    const int iWanted = ToPollEvents(pRecord->m_pHandler->GetWantedEvents());
    if ((iWanted & ~pRecord->m_iPolledEvents) != 0)
        SignalPollWake(pRecord->m_PollingWake);
}

void CSocketHandlersManager::WakePolls()
{
    std::lock_guard<std::mutex> Guard(m_BusyWakesLock);
    for (SocketHandle Wake : m_BusyWakes)
        SignalPollWake(Wake);
}

size_t CSocketHandlersManager::GetHandlerCount()
{
    CManagerLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Handlers.size();
}

int32_t CSocketHandlersManager::GetPollCounter()
{
    CManagerLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_iPollCounter;
}

void CSocketHandlersManager::SetPollCounter(int32_t iCounter)
{
    CManagerLock Lock(m_Lock, INFINITE_TIMEOUT);
    m_iPollCounter = iCounter;
}

void CSocketHandlersManager::UnsetPollFlags(uint32_t uiThread)
{
    TVX_STATE_SCOPE("SHM::UPF");
    for (auto& Entry : m_Handlers)
    {
        SSocketHandlerRecord* pRecord = Entry.second;
        if ((pRecord->m_uiStateBits.load(std::memory_order_relaxed) & SSocketHandlerRecord::HELD_BY_POLL) &&
            pRecord->m_uiPollingThread == uiThread)
        {
            pRecord->m_uiStateBits.fetch_and(~uint32_t(SSocketHandlerRecord::HELD_BY_POLL));
            pRecord->m_uiPollingThread = SSocketHandlerRecord::NO_POLLING_THREAD;
            pRecord->m_iPolledEvents = 0;
            pRecord->m_PollingWake = INVALID_SOCKET_HANDLE;
        }
    }
}

void CSocketHandlersManager::AddToList(CRecordList& List, SSocketHandlerRecord* pRecord, uint32_t uiBit)
{
    pRecord->AddRef();
    pRecord->m_uiStateBits.fetch_or(uiBit);
    List.push_back(pRecord);
}

void CSocketHandlersManager::DropList(CRecordList& List)
{
    for (SSocketHandlerRecord* pRecord : List)
        pRecord->Release();
    List.clear();
}

uint64_t CSocketHandlersManager::TakePollTime()
{
    return m_uiPollTime.exchange(0);
}

int CSocketHandlersManager::Wait(uint32_t uiMilliseconds)
{
    TVX_STATE_SCOPE("SHM::Wait");
    const char* szState = "Lock";
    TVX_STATE_VARIABLE(szState, esvtText);

    CManagerLock Lock(m_Lock, uiMilliseconds);
    if (!Lock.IsHeld())
        return eswrTimedOut;
    if (m_Handlers.empty())
        return eswrNothingToPoll;

    CRecordList Inputs, Outputs, Errors;
    const uint32_t uiThread = GetCurrentThreadId();

    // One entry more than the sockets, for the wake handle of this poll.
    pollfd StackEntries[STACK_POLL_ENTRIES + 1];
    pollfd* pEntries = StackEntries;
    if (m_Handlers.size() > STACK_POLL_ENTRIES)
    {
        try
        {
            if (tHeapPollEntries.size() < m_Handlers.size() + 1)
                tHeapPollEntries.resize(m_Handlers.size() + 1);
        }
        catch (const std::bad_alloc&)
        {
            // Without room for the poll set this pass cannot poll; the caller waits and retries.
            LogFormatted(GetProcessLogger(), ellError, "Failed to poll: no memory for %zu sockets",
                         m_Handlers.size());
            return eswrPollFailed;
        }
        pEntries = tHeapPollEntries.data();
    }

    szState = "prepare for poll";
    // Taken for the time of the poll: a wake reaches exactly the poll that holds the socket.
    const SocketHandle Wake = TakeWakeLocked();
    size_t uiCount = 0;
    for (auto& Entry : m_Handlers)
    {
        SSocketHandlerRecord* pRecord = Entry.second;
        if (pRecord->m_uiStateBits.load(std::memory_order_relaxed) != 0)
            continue;
        int iWanted = pRecord->m_pHandler->GetWantedEvents();
        if (iWanted == 0)
            continue;
        pollfd& Poll = pEntries[uiCount++];
        Poll.fd = Entry.first;
        Poll.events = static_cast<short>(ToPollEvents(iWanted));
        Poll.revents = 0;
        pRecord->m_uiStateBits.store(SSocketHandlerRecord::HELD_BY_POLL, std::memory_order_relaxed);
        pRecord->m_uiPollingThread = uiThread;
        pRecord->m_iPolledEvents = Poll.events;
        pRecord->m_PollingWake = Wake;
    }
    if (uiCount == 0)
    {
        GiveBackWakeLocked(Wake);
        return eswrNothingToPoll;
    }
    size_t uiPollCount = uiCount;
    if (Wake != INVALID_SOCKET_HANDLE)
        pEntries[uiPollCount++] = pollfd{Wake, POLL_READ_EVENTS, 0};

    szState = "unlock before poll";
    Lock.Unlock();
    szState = "get raw time before poll";
    uint64_t uiBefore = GetRawTime();
    szState = "poll";
    int iReady =
        PollSockets(pEntries, uiPollCount, static_cast<int>(std::min<uint32_t>(uiMilliseconds, 0x7FFFFFFF)));
    if (iReady < 0)
    {
        int iError = GetLastSocketError();
        if (IsLogLevelEnabled(GetProcessLogger(), ellError))
            LogFormatted(GetProcessLogger(), ellError, "Failed to poll: socket error %d = %s", iError,
                         GetSocketErrorText(iError).c_str());
        Lock.Relock();
        UnsetPollFlags(uiThread);
        GiveBackWakeLocked(Wake);
        return eswrPollFailed;
    }
    szState = "get raw time after poll";
    uint64_t uiAfter = GetRawTime();
    szState = "lock after poll";
    Lock.Relock();
    if (uiAfter > uiBefore)
        m_uiPollTime.fetch_add(uiAfter - uiBefore, std::memory_order_relaxed);
    if (uiPollCount > uiCount && pEntries[uiCount].revents != 0)
    {
        // Woken: a socket wants more than this poll waited for; the next pass asks again.
        DrainPollWake(Wake);
        --iReady;
    }
    GiveBackWakeLocked(Wake);
    if (iReady <= 0)
    {
        UnsetPollFlags(uiThread);
        return eswrTimedOut;
    }

    // Unsigned arithmetic: the counter wraps instead of overflowing.
    m_iPollCounter = static_cast<int32_t>(static_cast<uint32_t>(m_iPollCounter) + 1u);
    szState = "set handlers for poll result";
    for (size_t i = 0; i < uiCount; ++i)
    {
        const pollfd& Poll = pEntries[i];
        if (Poll.revents == 0)
            continue;
        auto Found = m_Handlers.find(Poll.fd);
        if (Found == m_Handlers.end())
            continue;
        SSocketHandlerRecord* pRecord = Found->second;
        // Removed (and perhaps registered again) while the lock was free: not ours to serve.
        if (!(pRecord->m_uiStateBits.load(std::memory_order_relaxed) & SSocketHandlerRecord::HELD_BY_POLL) ||
            pRecord->m_uiPollingThread != uiThread)
            continue;
        if (Poll.revents & POLL_READ_EVENTS)
            AddToList(Inputs, pRecord, SSocketHandlerRecord::INPUT_PENDING);
        if (Poll.revents & POLL_WRITE_EVENTS)
            AddToList(Outputs, pRecord, SSocketHandlerRecord::OUTPUT_PENDING);
        if (Poll.revents & POLL_ERROR_EVENTS)
            AddToList(Errors, pRecord, SSocketHandlerRecord::ERROR_PENDING);
    }
    UnsetPollFlags(uiThread);
    const int32_t iPollCounter = m_iPollCounter;
    Lock.Unlock();

    auto ByLastServed = [](const SSocketHandlerRecord* pA, const SSocketHandlerRecord* pB)
    { return pA->m_iLastServedPoll < pB->m_iLastServedPoll; };
    szState = "sort inputs";
    std::sort(Inputs.begin(), Inputs.end(), ByLastServed);
    szState = "sort outputs";
    std::sort(Outputs.begin(), Outputs.end(), ByLastServed);
    szState = "sort errors";
    std::sort(Errors.begin(), Errors.end(), ByLastServed);

    szState = "set indices";
    for (CRecordList* pList : {&Inputs, &Outputs, &Errors})
        for (SSocketHandlerRecord* pRecord : *pList)
            pRecord->m_iLastServedPoll = iPollCounter;

    szState = "handle inputs";
    for (SSocketHandlerRecord* pRecord : Inputs)
    {
        int iResult = pRecord->m_pHandler->HandleInput();
        pRecord->m_uiStateBits.fetch_and(~uint32_t(SSocketHandlerRecord::INPUT_PENDING));
        pRecord->m_pHandler->AfterInput(iResult);
    }
    szState = "handle errors";
    for (SSocketHandlerRecord* pRecord : Errors)
    {
        pRecord->m_pHandler->HandleError();
        pRecord->m_uiStateBits.fetch_and(~uint32_t(SSocketHandlerRecord::ERROR_PENDING));
    }
    szState = "handle outputs";
    for (SSocketHandlerRecord* pRecord : Outputs)
    {
        pRecord->m_pHandler->HandleOutput();
        pRecord->m_uiStateBits.fetch_and(~uint32_t(SSocketHandlerRecord::OUTPUT_PENDING));
    }

    DropList(Inputs);
    DropList(Outputs);
    DropList(Errors);
    return eswrServed;
}

} // namespace tvx
