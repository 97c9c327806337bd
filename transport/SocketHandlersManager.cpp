#include "transport/SocketHandlersManager.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "platform/os/Thread.h"

namespace tvx
{

namespace
{

// Ready sockets taken per pass; more stay ready (level-triggered) for the next pass.
constexpr int READY_PER_PASS = 64;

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

// The three result lists of a pass, kept per thread so that a pass does not allocate; a pass run
// from inside a handler gets lists of its own.
struct SPassLists
{
    std::vector<SSocketHandlerRecord*> m_Inputs, m_Outputs, m_Errors;
};
thread_local SPassLists tPassLists;
thread_local bool tbPassListsBusy = false;

} // namespace

SSocketHandlerRecord::SSocketHandlerRecord(ISocketTrafficHandler* pHandler, SocketHandle Socket)
    : m_pHandler(pHandler)
    , m_Socket(Socket)
{
    m_pHandler->AddRef();
}

SSocketHandlerRecord::~SSocketHandlerRecord()
{
    m_pHandler->Release();
}

CSocketHandlersManager::CSocketHandlersManager()
{
    m_Wake = CreatePollWakeHandle();
    if (m_Wake != INVALID_SOCKET_HANDLE && !m_PollSet.Add(m_Wake, SOCKET_EVENT_READABLE))
    {
        CloseSocket(m_Wake);
        m_Wake = INVALID_SOCKET_HANDLE;
    }
}

CSocketHandlersManager::~CSocketHandlersManager()
{
    // A released handler may go with its record and remove itself (or another handler) on the
    // way: the records are taken out first and released without the lock.
    for (;;)
    {
        std::vector<SSocketHandlerRecord*> Records;
        {
            CManagerLock Lock(m_Lock, INFINITE_TIMEOUT);
            Records.swap(m_Records);
            m_Unwatched.clear();
            m_uiRecordCount = 0;
            for (SSocketHandlerRecord* pRecord : Records)
            {
                if (pRecord != nullptr)
                {
                    pRecord->m_bRegistered = false;
                    pRecord->m_iUnwatchedAt = -1;
                }
            }
        }
        bool bAny = false;
        for (SSocketHandlerRecord* pRecord : Records)
        {
            if (pRecord != nullptr)
            {
                bAny = true;
                pRecord->Release();
            }
        }
        if (!bAny)
            break;
    }
    if (m_Wake != INVALID_SOCKET_HANDLE)
        CloseSocket(m_Wake);
}

SSocketHandlerRecord* CSocketHandlersManager::FindLocked(SocketHandle Socket) const
{
    if (Socket < 0 || static_cast<size_t>(Socket) >= m_Records.size())
        return nullptr;
    return m_Records[static_cast<size_t>(Socket)];
}

void CSocketHandlersManager::AddHandler(ISocketTrafficHandler* pHandler)
{
    TVX_STATE_SCOPE("SHM::AH");
    if (!pHandler)
        return;
    CManagerLock Lock(m_Lock, INFINITE_TIMEOUT);
    SocketHandle Socket = pHandler->GetSocket();
    if (Socket == INVALID_SOCKET_HANDLE || Socket < 0 || FindLocked(Socket) != nullptr)
        return;
    auto* pRecord = new (std::nothrow) SSocketHandlerRecord(pHandler, Socket);
    if (!pRecord)
        return;
    try
    {
        if (m_Records.size() <= static_cast<size_t>(Socket))
            m_Records.resize(static_cast<size_t>(Socket) + 1, nullptr);
        m_Unwatched.reserve(m_Unwatched.size() + 1);
    }
    catch (const std::bad_alloc&)
    {
        delete pRecord;
        return;
    }
    pRecord->AddRef();
    pRecord->m_iLastServedPoll = m_iPollCounter;
    m_Records[static_cast<size_t>(Socket)] = pRecord;
    ++m_uiRecordCount;
    // Asked for its events by the next pass (never here: the caller may hold its own locks).
    ParkLocked(pRecord);
}

void CSocketHandlersManager::RemoveHandler(ISocketTrafficHandler* pHandler)
{
    TVX_STATE_SCOPE("SHM::RH");
    if (!pHandler)
        return;
    SSocketHandlerRecord* pRecord = nullptr;
    {
        CManagerLock Lock(m_Lock, INFINITE_TIMEOUT);
        pRecord = FindLocked(pHandler->GetSocket());
        if (pRecord == nullptr)
            return;
        WatchLocked(pRecord, 0);
        UnparkLocked(pRecord);
        m_Records[static_cast<size_t>(pRecord->m_Socket)] = nullptr;
        --m_uiRecordCount;
        pRecord->m_bRegistered = false;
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
    SSocketHandlerRecord* pRecord = FindLocked(pHandler->GetSocket());
    if (pRecord == nullptr || pRecord->m_uiStateBits.load(std::memory_order_relaxed) != 0)
        return;
    const int iWanted = pRecord->m_pHandler->GetWantedEvents();
    // Only growth matters now; what is no longer wanted is left out when the socket is reported.
    if ((iWanted & ~pRecord->m_iWatched) == 0)
        return;
    if (WatchLocked(pRecord, iWanted))
        UnparkLocked(pRecord);
    else
        ParkLocked(pRecord); // the next pass asks again and reports the refusal as an error
}

void CSocketHandlersManager::WakePolls()
{
    SignalPollWake(m_Wake);
}

size_t CSocketHandlersManager::GetHandlerCount()
{
    CManagerLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_uiRecordCount;
}

size_t CSocketHandlersManager::GetWatchedCount()
{
    CManagerLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_uiWatchedCount;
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

bool CSocketHandlersManager::WatchLocked(SSocketHandlerRecord* pRecord, int iWanted, bool bArm)
{
    iWanted &= SOCKET_EVENT_READABLE | SOCKET_EVENT_WRITABLE;
    const int iWatched = pRecord->m_iWatched;
    if (iWatched == iWanted && (iWanted == 0 || !bArm))
        return true;
    bool bDone;
    if (iWanted == 0)
    {
        // Fails only for a socket closed under its registration, which the kernel already dropped.
        m_PollSet.Remove(pRecord->m_Socket);
        bDone = true;
    }
    else if (iWatched == 0)
    {
        bDone = m_PollSet.Add(pRecord->m_Socket, iWanted, true);
    }
    else
    {
        bDone = m_PollSet.Change(pRecord->m_Socket, iWanted, true);
    }
    const bool bWasWatched = iWatched != 0;
    pRecord->m_iWatched = bDone ? iWanted : 0;
    const bool bWatched = bDone && iWanted != 0;
    if (bWatched != bWasWatched)
        m_uiWatchedCount += bWatched ? 1 : size_t(-1);
    return bDone;
}

void CSocketHandlersManager::ParkLocked(SSocketHandlerRecord* pRecord)
{
    if (pRecord->m_iUnwatchedAt >= 0)
        return;
    try
    {
        m_Unwatched.push_back(pRecord);
        pRecord->m_iUnwatchedAt = static_cast<int>(m_Unwatched.size() - 1);
    }
    catch (const std::bad_alloc&)
    {
        // Asked again only after a wake; registration reserved room, so only a re-park gets here.
    }
}

void CSocketHandlersManager::UnparkLocked(SSocketHandlerRecord* pRecord)
{
    const int iAt = pRecord->m_iUnwatchedAt;
    if (iAt < 0)
        return;
    SSocketHandlerRecord* pLast = m_Unwatched.back();
    m_Unwatched[static_cast<size_t>(iAt)] = pLast;
    pLast->m_iUnwatchedAt = iAt;
    m_Unwatched.pop_back();
    pRecord->m_iUnwatchedAt = -1;
}

void CSocketHandlersManager::RewatchLocked(SSocketHandlerRecord* pRecord)
{
    const int iWanted = pRecord->m_pHandler->GetWantedEvents();
    if (iWanted != 0 && WatchLocked(pRecord, iWanted, true))
    {
        UnparkLocked(pRecord);
        return;
    }
    WatchLocked(pRecord, 0);
    ParkLocked(pRecord);
}

void CSocketHandlersManager::AskUnwatchedLocked(CRecordList& Errors)
{
    for (size_t i = m_Unwatched.size(); i-- > 0;)
    {
        SSocketHandlerRecord* pRecord = m_Unwatched[i];
        if (pRecord->m_uiStateBits.load(std::memory_order_relaxed) != 0)
            continue;
        const int iWanted = pRecord->m_pHandler->GetWantedEvents();
        if (iWanted == 0)
            continue;
        if (WatchLocked(pRecord, iWanted))
        {
            UnparkLocked(pRecord);
        }
        else
        {
            // A handle the kernel refuses to watch is reported as an invalid one would be.
            try
            {
                Errors.reserve(Errors.size() + 1);
                AddToList(Errors, pRecord, SSocketHandlerRecord::ERROR_PENDING);
            }
            catch (const std::bad_alloc&)
            {
            }
        }
    }
}

bool CSocketHandlersManager::FinishServing(SSocketHandlerRecord* pRecord, uint32_t uiBit)
{
    // Only the serving thread clears pending bits and no other thread sets one while any is set.
    // After the last one the poll set's report is used up: the socket is armed again under the
    // lock after the pass.
    return (pRecord->m_uiStateBits.fetch_and(~uiBit) & ~uiBit) != 0;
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
    return m_PollSet.TakeWaitTime();
}

int CSocketHandlersManager::Wait(uint32_t uiMilliseconds)
{
    return WaitFor(uiMilliseconds,
                   static_cast<uint64_t>(std::min<uint32_t>(uiMilliseconds, 0x7FFFFFFF)) * 1000);
}

int CSocketHandlersManager::WaitMicroseconds(uint64_t uiMicroseconds)
{
    const uint64_t uiPoll = std::min<uint64_t>(uiMicroseconds, 0x7FFFFFFFull * 1000);
    return WaitFor(static_cast<uint32_t>((uiPoll + 999) / 1000), uiPoll);
}

int CSocketHandlersManager::WaitFor(uint32_t uiLockMilliseconds, uint64_t uiPollMicroseconds)
{
    TVX_STATE_SCOPE("SHM::Wait");
    const char* szState = "Lock";
    TVX_STATE_VARIABLE(szState, esvtText);

    CManagerLock Lock(m_Lock, uiLockMilliseconds);
    if (!Lock.IsHeld())
        return eswrTimedOut;
    if (m_uiRecordCount == 0)
        return eswrNothingToPoll;
    if (!m_PollSet.IsValid())
    {
        LogFormatted(GetProcessLogger(), ellError, "Failed to poll: no poll set");
        return eswrPollFailed;
    }

    SPassLists OwnLists;
    SPassLists* pLists = tbPassListsBusy ? &OwnLists : &tPassLists;
    struct SListsUse
    {
        bool m_bShared;
        ~SListsUse()
        {
            if (m_bShared)
                tbPassListsBusy = false;
        }
    } ListsUse{pLists == &tPassLists};
    tbPassListsBusy = true;
    CRecordList& Inputs = pLists->m_Inputs;
    CRecordList& Outputs = pLists->m_Outputs;
    CRecordList& Errors = pLists->m_Errors;

    szState = "prepare for poll";
    AskUnwatchedLocked(Errors);
    if (m_uiWatchedCount == 0 && Errors.empty())
        return eswrNothingToPoll;

    SReadySocket Ready[READY_PER_PASS];
    const int32_t iPollAtStart = m_iPollCounter;
    ++m_iWaiting;
    szState = "unlock before poll";
    Lock.Unlock();
    szState = "poll"; // the set keeps the time spent inside
    // A refused socket is served at once, with whatever else is ready now.
    const int64_t iTimeout = Errors.empty() ? static_cast<int64_t>(uiPollMicroseconds) : 0;
    int iReady = m_PollSet.WaitMicroseconds(Ready, READY_PER_PASS, iTimeout);
    const int iError = iReady < 0 ? GetLastSocketError() : 0;
    szState = "lock after poll";
    Lock.Relock();
    --m_iWaiting;
    if (iReady < 0)
    {
        iReady = 0;
        // A signal that ended the wait is only an early end.
        if (iError != EINTR)
        {
            if (IsLogLevelEnabled(GetProcessLogger(), ellError))
                LogFormatted(GetProcessLogger(), ellError, "Failed to poll: socket error %d = %s", iError,
                             GetSocketErrorText(iError).c_str());
            for (SSocketHandlerRecord* pRecord : Errors)
                pRecord->m_uiStateBits.store(0);
            DropList(Errors);
            return eswrPollFailed;
        }
    }

    szState = "set handlers for poll result";
    bool bWoken = false;
    for (int i = 0; i < iReady; ++i)
    {
        const SReadySocket& Item = Ready[i];
        if (Item.m_Socket == m_Wake)
        {
            bWoken = true;
            continue;
        }
        SSocketHandlerRecord* pRecord = FindLocked(Item.m_Socket);
        if (pRecord == nullptr)
            continue;
        // Another thread serves it, and arms it again when it is done.
        if (pRecord->m_uiStateBits.load(std::memory_order_relaxed) != 0)
            continue;
        // Served by another thread while this one waited: what was reported may be gone, and the
        // socket is watched again to tell.
        if (static_cast<int32_t>(static_cast<uint32_t>(pRecord->m_iLastServedPoll) -
                                 static_cast<uint32_t>(iPollAtStart)) > 0)
        {
            RewatchLocked(pRecord);
            continue;
        }
        const int iWanted = pRecord->m_pHandler->GetWantedEvents();
        const bool bInput = (Item.m_iEvents & POLL_READ_EVENTS) && (iWanted & SOCKET_EVENT_READABLE);
        const bool bOutput = (Item.m_iEvents & POLL_WRITE_EVENTS) && (iWanted & SOCKET_EVENT_WRITABLE);
        const bool bError = (Item.m_iEvents & POLL_ERROR_EVENTS) && iWanted != 0;
        if (!bInput && !bOutput && !bError)
        {
            RewatchLocked(pRecord);
            continue;
        }
        try
        {
            Inputs.reserve(Inputs.size() + 1);
            Outputs.reserve(Outputs.size() + 1);
            Errors.reserve(Errors.size() + 1);
        }
        catch (const std::bad_alloc&)
        {
            RewatchLocked(pRecord); // still ready: a later pass serves it
            continue;
        }
        if (bInput)
            AddToList(Inputs, pRecord, SSocketHandlerRecord::INPUT_PENDING);
        if (bOutput)
            AddToList(Outputs, pRecord, SSocketHandlerRecord::OUTPUT_PENDING);
        if (bError && (pRecord->m_uiStateBits.load(std::memory_order_relaxed) &
                       SSocketHandlerRecord::ERROR_PENDING) == 0)
            AddToList(Errors, pRecord, SSocketHandlerRecord::ERROR_PENDING);
    }
    if (bWoken && m_iWaiting == 0)
    {
        // Every wait that was under way has ended (the others saw the wake or left before it).
        DrainPollWake(m_Wake);
    }
    if (Inputs.empty() && Outputs.empty() && Errors.empty())
        return eswrTimedOut;

    // Unsigned arithmetic: the counter wraps instead of overflowing.
    m_iPollCounter = static_cast<int32_t>(static_cast<uint32_t>(m_iPollCounter) + 1u);
    const int32_t iPollCounter = m_iPollCounter;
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
    Lock.Unlock();

    bool bRewatch = false;
    szState = "handle inputs";
    for (SSocketHandlerRecord* pRecord : Inputs)
    {
        int iResult = pRecord->m_pHandler->HandleInput();
        bRewatch |= !FinishServing(pRecord, SSocketHandlerRecord::INPUT_PENDING);
        pRecord->m_pHandler->AfterInput(iResult);
    }
    szState = "handle errors";
    for (SSocketHandlerRecord* pRecord : Errors)
    {
        pRecord->m_pHandler->HandleError();
        bRewatch |= !FinishServing(pRecord, SSocketHandlerRecord::ERROR_PENDING);
    }
    szState = "handle outputs";
    for (SSocketHandlerRecord* pRecord : Outputs)
    {
        pRecord->m_pHandler->HandleOutput();
        bRewatch |= !FinishServing(pRecord, SSocketHandlerRecord::OUTPUT_PENDING);
    }

    if (bRewatch)
    {
        szState = "watch served";
        Lock.Relock();
        for (CRecordList* pList : {&Inputs, &Errors, &Outputs})
            for (SSocketHandlerRecord* pRecord : *pList)
                if (pRecord->m_bRegistered && pRecord->m_uiStateBits.load(std::memory_order_relaxed) == 0)
                    RewatchLocked(pRecord);
        Lock.Unlock();
    }

    DropList(Inputs);
    DropList(Outputs);
    DropList(Errors);
    return eswrServed;
}

} // namespace tvx
