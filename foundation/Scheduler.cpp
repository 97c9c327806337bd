/*
 * Keeps timed jobs in a min-heap and runs them on whichever thread polls. A polling pass
 * repeatedly takes the top entry, links it into the list of running jobs, calls it with the lock
 * released, then queues it again or drops it. Removing marks entries in place, and the marked ones
 * leave when they reach the top or when the heap is rebuilt. The heap, the running list and the
 * count of marked entries share one lock; a second, inner mutex guards the counter that tells
 * removers a run has ended. Due times are raw stopwatch units and are shifted when the clock is
 * seen to step back.
 */
#include "foundation/Scheduler.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "foundation/DateTime.h"
#include "foundation/EventObject.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/Stopwatch.h"
#include "platform/os/Thread.h"

namespace tvx
{

namespace
{

// Delays of at least this many microseconds are dumped as a duration text of whole seconds.
constexpr int64_t LONG_DELAY_MICROSECONDS = 5000000;
// Room for the delay text of one dumped entry.
constexpr int DELAY_TEXT_SIZE = 30;

// The limits at which the saturating helpers below stop instead of wrapping round.
constexpr int64_t INT64_MAXIMUM = std::numeric_limits<int64_t>::max();
constexpr int64_t INT64_MINIMUM = std::numeric_limits<int64_t>::min();

// A sum can overflow only when both operands have the same sign, so the sign of iB alone tells
// which limit was passed. INT64_MAXIMUM + 5 stays INT64_MAXIMUM, so a huge delay means "very late"
// and never a time in the past.
int64_t AddSaturated(int64_t iA, int64_t iB)
{
    int64_t iSum = 0;
    if (__builtin_add_overflow(iA, iB, &iSum))
    {
        return iB > 0 ? INT64_MAXIMUM : INT64_MINIMUM;
    }
    return iSum;
}

// A difference can overflow only when the operands differ in sign: a positive iB means iA was
// negative, so the result passed the lower limit.
int64_t SubtractSaturated(int64_t iA, int64_t iB)
{
    int64_t iDifference = 0;
    if (__builtin_sub_overflow(iA, iB, &iDifference))
    {
        return iB > 0 ? INT64_MINIMUM : INT64_MAXIMUM;
    }
    return iDifference;
}

// A plain cast of a value above INT64_MAXIMUM would come out negative and turn a long wait into an
// overdue one.
int64_t ClampToSigned(uint64_t uiValue)
{
    return uiValue > static_cast<uint64_t>(INT64_MAXIMUM) ? INT64_MAXIMUM : static_cast<int64_t>(uiValue);
}

// A signed delay in raw units; the conversion itself works on magnitudes.
int64_t DelayToRawTime(int64_t iDelay)
{
    if (iDelay >= 0)
    {
        return ClampToSigned(MicrosecondsToRawTime(static_cast<uint64_t>(iDelay)));
    }
    // -(INT64_MINIMUM) does not exist; one microsecond less changes nothing that matters.
    int64_t iMagnitude = iDelay == INT64_MINIMUM ? INT64_MAXIMUM : -iDelay;
    // The clamped magnitude is at most INT64_MAXIMUM, so negating it cannot overflow. A delay of
    // -1500 becomes minus the raw time of 1500 microseconds, which makes the job due at once.
    return -ClampToSigned(MicrosecondsToRawTime(static_cast<uint64_t>(iMagnitude)));
}

// The order of a min-heap on the due time for the standard heap operations.
bool IsDueLater(const SJobEntry& A, const SJobEntry& B)
{
    return A.m_iDueTime > B.m_iDueTime;
}

// Used for heap entries and for the copies held by running jobs. A running copy still has the
// state ejsQueued, because aborted entries are never handed out to run, so the same test serves
// both.
bool IsMatch(const SJobEntry& Entry, IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun, bool bWithParameters,
             uintptr_t uiParameter1, uintptr_t uiParameter2)
{
    if (Entry.m_uiState != ejsQueued)
    {
        return false;
    }
    // One matching criterion is enough, and a null criterion matches nothing. With a task given
    // and a null pfnRun, entries that have no run callback are not picked up by accident; with
    // both null no entry matches.
    bool bSame =
        (pTask != nullptr && Entry.m_pTask == pTask) || (pfnRun != nullptr && Entry.m_pfnRun == pfnRun);
    if (!bSame)
    {
        return false;
    }
    return !bWithParameters || (Entry.m_uiParameter1 == uiParameter1 && Entry.m_uiParameter2 == uiParameter2);
}

// 1500000 gives "1.500 seconds"; 5000000 takes the other branch and is passed on as 5 whole
// seconds. Negative delays use the fractional form.
void FormatDelay(int64_t iDelay, char* pBuffer, int iSize)
{
    if (iDelay >= LONG_DELAY_MICROSECONDS)
    {
        if (FormatDuration(iDelay / 1000000, pBuffer, static_cast<size_t>(iSize)) < 0)
        {
            // An empty text keeps the buffer usable, so the dump line can still be printed.
            pBuffer[0] = '\0';
        }
    }
    else
    {
        snprintf(pBuffer, static_cast<size_t>(iSize), "%.3f seconds",
                 static_cast<double>(iDelay) / 1000000.0);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// CJobEntriesHeap

CJobEntriesHeap::CJobEntriesHeap(int iCapacity)
{
    m_Entries.reserve(static_cast<size_t>(std::max(iCapacity, INITIAL_CAPACITY)));
}

// push_heap expects everything before the last element to be a heap already, so the entry is
// appended first and then sifted up.
void CJobEntriesHeap::Push(const SJobEntry& Entry)
{
    m_Entries.push_back(Entry);
    std::push_heap(m_Entries.begin(), m_Entries.end(), IsDueLater);
}

// pop_heap only moves the top entry to the back; pop_back then removes it. The heap must not be
// empty.
void CJobEntriesHeap::Pop()
{
    std::pop_heap(m_Entries.begin(), m_Entries.end(), IsDueLater);
    m_Entries.pop_back();
}

void CJobEntriesHeap::ShiftDueTimes(int64_t iDifference)
{
    TVX_STATE_SCOPE("JEH::SRT");
    TVX_STATE_VARIABLE(iDifference, esvtInt64);
    // The same shift for every entry keeps the heap order.
    for (SJobEntry& Entry : m_Entries)
    {
        // Saturation keeps a very early due time at the lower limit; wrapping would send it into
        // the far future and break the heap order.
        Entry.m_iDueTime = SubtractSaturated(Entry.m_iDueTime, iDifference);
    }
}

void CJobEntriesHeap::MoveValidItemsFrom(CJobEntriesHeap& Source)
{
    TVX_STATE_SCOPE("JEH::MVIF");
    while (!Source.IsEmpty())
    {
        if (Source.GetTop().m_uiState == ejsQueued)
        {
            // The entry is copied before the Pop below, since GetTop returns a reference into
            // Source.
            Push(Source.GetTop());
        }
        Source.Pop();
    }
}

// Looks at every entry, because the array is only heap-ordered and aborted entries may lie
// anywhere in it.
int CJobEntriesHeap::CountPassedPlannedTime(int64_t iNow) const
{
    TVX_STATE_SCOPE("JEH::CPPT");
    int iCount = 0;
    for (const SJobEntry& Entry : m_Entries)
    {
        if (Entry.m_uiState == ejsQueued && Entry.m_iDueTime <= iNow)
        {
            ++iCount;
        }
    }
    return iCount;
}

int CJobEntriesHeap::PrintQueue(char* pBuffer, int iSize) const
{
    TVX_STATE_SCOPE("JEH::PQ");
    int iWritten = 0;
    for (const SJobEntry& Entry : m_Entries)
    {
        if (Entry.m_uiState != ejsQueued)
        {
            continue;
        }
        char szDelay[DELAY_TEXT_SIZE] = {};
        FormatDelay(Entry.m_iDelay, szDelay, DELAY_TEXT_SIZE);
        // The room includes the terminating zero, while snprintf returns the length without it.
        // With 20 bytes left, a 19-character line fits and a 20-character line counts as cut.
        int iRoom = iSize - iWritten;
        if (iRoom <= 0)
        {
            break;
        }
        int iLength = snprintf(pBuffer + iWritten, static_cast<size_t>(iRoom), "[%d] %s: %s [rt=%lld]\r\n",
                               static_cast<int>(Entry.m_uiSequence),
                               Entry.m_szName != nullptr ? Entry.m_szName : "(null)", szDelay,
                               static_cast<long long>(Entry.m_iDueTime));
        if (iLength < 0 || iLength >= iRoom)
        {
            // Only whole lines are kept.
            pBuffer[iWritten] = '\0';
            break;
        }
        iWritten += iLength;
    }
    return iWritten;
}

// ---------------------------------------------------------------------------------------------
// CScheduler

CScheduler::CScheduler()
    : m_pWakeEvent(nullptr)
    , m_uiScheduleCount(0)
    , m_iNumInvalidItems(0)
    , m_iLastTimeSeen(0)
    , m_pRunning(nullptr)
    , m_uiRunsEnded(0)
{
    m_Stopwatch.Start();
    // The first reading is the baseline against which ReadTime detects a clock that went back.
    m_iLastTimeSeen = CScheduler::ReadStopwatch();
}

// Jobs still queued get their abort notifications, and runs on other threads are waited for, while
// the members they use still exist.
CScheduler::~CScheduler()
{
    AbortAll();
}

int64_t CScheduler::ReadStopwatch()
{
    return static_cast<int64_t>(m_Stopwatch.GetElapsedRawTime());
}

// Call with the lock held, as it may rewrite the heap. If the last reading was 1000, a job is due
// at 1500 and the clock now says 400, all due times move back by 600: the job is due at 900, still
// 500 away.
int64_t CScheduler::ReadTime()
{
    int64_t iNow = ReadStopwatch();
    if (iNow < m_iLastTimeSeen)
    {
        // The clock went back: every job keeps the rest of its wait.
        m_Heap.ShiftDueTimes(m_iLastTimeSeen - iNow);
    }
    m_iLastTimeSeen = iNow;
    return iNow;
}

// Only takes the lock; the work is in ScheduleLocked so that RunEntry can queue a repeat while it
// already holds the lock.
bool CScheduler::Schedule(int64_t iDelay, const char* szName, IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun,
                          PFN_SCHEDULED_ABORTED pfnAborted, uintptr_t uiParameter1, uintptr_t uiParameter2)
{
    TVX_STATE_SCOPE("SCH::Sch");
    CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
    return ScheduleLocked(iDelay, szName, pTask, pfnRun, pfnAborted, uiParameter1, uiParameter2);
}

bool CScheduler::ScheduleLocked(int64_t iDelay, const char* szName, IScheduledTask* pTask,
                                PFN_SCHEDULED_RUN pfnRun, PFN_SCHEDULED_ABORTED pfnAborted,
                                uintptr_t uiParameter1, uintptr_t uiParameter2)
{
    SJobEntry Entry;
    Entry.m_iDelay = iDelay;
    Entry.m_iDueTime = AddSaturated(ReadStopwatch(), DelayToRawTime(iDelay));
    if (Entry.m_iDueTime < m_iLastTimeSeen)
    {
        ReadTime();
    }
    Entry.m_szName = szName;
    Entry.m_pTask = pTask;
    Entry.m_pfnRun = pfnRun;
    Entry.m_pfnAborted = pfnAborted;
    Entry.m_uiParameter1 = uiParameter1;
    Entry.m_uiParameter2 = uiParameter2;
    ++m_uiScheduleCount;
    Entry.m_uiScheduleNumber = m_uiScheduleCount;
    Entry.m_uiSequence = static_cast<uint32_t>(m_uiScheduleCount);
    Entry.m_uiState = ejsQueued;
    m_Heap.Push(Entry);

    // A new first job shortens the wait of the thread inside Wait, and of threads waiting in a
    // poll for the time that was first before.
    if (m_Heap.GetTop().m_uiScheduleNumber == Entry.m_uiScheduleNumber)
    {
        // The schedule number is unique, so the test above is true only for the entry just pushed.
        // An entry with the same due time as the present top does not rise above it and wakes
        // nobody.
        if (m_pWakeEvent != nullptr)
        {
            m_pWakeEvent->Set();
        }
        if (m_pFirstJobListener != nullptr)
        {
            m_pFirstJobListener->HandleNewFirstJob();
        }
    }
    return true;
}

void CScheduler::SetFirstJobListener(IFirstJobListener* pListener)
{
    // The listener is called only under this lock, so no call to the old one can be in progress
    // once the pointer has been replaced.
    CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
    m_pFirstJobListener = pListener;
}

CScheduler::ETakeResult CScheduler::TakeDueEntry(uint64_t uiPassStart, SJobEntry* pEntry, bool* pbPopped,
                                                 const char** pszTaskName, int64_t* piRawWait)
{
    for (;;)
    {
        if (m_Heap.IsEmpty())
        {
            return etrEmpty;
        }
        *pszTaskName = m_Heap.GetTop().m_szName;
        // Aborted entries are dropped before their due time is looked at, so a wait reported to
        // the caller belongs to a job that is still queued.
        if (m_Heap.GetTop().m_uiState == ejsAborted)
        {
            m_Heap.Pop();
            // The counter must equal the number of aborted entries in the heap, as
            // CheckRebuildEntriesHeap decides by it.
            --m_iNumInvalidItems;
            *pbPopped = true;
            continue;
        }
        // The clock is read before the due time is compared, since the reading may shift the due
        // times.
        int64_t iNow = ReadTime();
        const SJobEntry& Top = m_Heap.GetTop();
        if (Top.m_iDueTime > iNow)
        {
            *piRawWait = SubtractSaturated(Top.m_iDueTime, iNow);
            return etrWait;
        }
        // A job queued while this pass runs (a repeat of a job of the pass among them) waits for
        // the next pass, so a job that repeats with no delay cannot hold the polling thread.
        if (Top.m_uiScheduleNumber > uiPassStart)
        {
            *piRawWait = 0;
            // The zero wait brings the caller back at once for a new pass, in which this entry
            // counts as old.
            return etrWait;
        }
        *pEntry = Top;
        m_Heap.Pop();
        *pbPopped = true;
        return etrRun;
    }
}

void CScheduler::RunEntry(const SJobEntry& Entry)
{
    // The record lives on this stack frame, so it must be unlinked before the method returns. It
    // is linked in before the unlock: from then on the entry is no longer in the heap, and a
    // remove could not find it otherwise.
    SRunningJob Running{Entry, GetCurrentThreadId(), false, m_pRunning};
    m_pRunning = &Running;
    m_Mutex.Unlock();

    bool bAgain = false;
    if (Entry.m_pTask != nullptr)
    {
        Entry.m_pTask->Run(this, Entry.m_uiParameter1, Entry.m_uiParameter2, &bAgain);
    }
    // An entry may have both a task and a callback. They run in this order and share one again
    // flag.
    if (Entry.m_pfnRun != nullptr)
    {
        Entry.m_pfnRun(this, Entry.m_uiParameter1, Entry.m_uiParameter2, &bAgain);
    }

    // Waits briefly at most: the lock is never held around a run or a notification.
    m_Mutex.Lock(INFINITE_TIMEOUT);
    // This job need not be first in the list: other threads may poll during the unlocked run, and
    // a job may itself poll, each linking its record in front.
    SRunningJob** ppAt = &m_pRunning;
    while (*ppAt != &Running)
    {
        ppAt = &(*ppAt)->m_pNext;
    }
    *ppAt = Running.m_pNext;
    // m_bRemoved is read under the lock, after the run. A repeat is timed from here, not from the
    // old due time: a job with a delay of 100 ms that runs for 30 ms starts about every 130 ms at
    // the earliest.
    if (bAgain && !Running.m_bRemoved)
    {
        // The lock is held again here: taking it once more would be reported as a relock.
        ScheduleLocked(Entry.m_iDelay, Entry.m_szName, Entry.m_pTask, Entry.m_pfnRun, Entry.m_pfnAborted,
                       Entry.m_uiParameter1, Entry.m_uiParameter2);
    }
    else if (bAgain)
    {
        // The run kept what its next run needs (often a reference on its owner): the entry it asked
        // for was removed, so it is aborted as a queued one would have been.
        NotifyAborted(Entry);
    }
    {
        // The job is already unlinked, so a remover woken by this count does not find it when it
        // scans the list again. This mutex is taken inside the scheduler's lock, never the other
        // way round.
        std::lock_guard<std::mutex> Guard(m_RunEndMutex);
        ++m_uiRunsEnded;
    }
    m_RunEnded.notify_all();
}

void CScheduler::RemoveRunning(bool bAll, IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun,
                               bool bWithParameters, uintptr_t uiParameter1, uintptr_t uiParameter2,
                               bool bWait)
{
    const uint32_t uiThreadId = GetCurrentThreadId();
    // Scans again after each wait, because the count changes when any run ends, not just a
    // matching one, and a further match may have started meanwhile.
    for (;;)
    {
        bool bOtherThread = false;
        for (SRunningJob* pJob = m_pRunning; pJob != nullptr; pJob = pJob->m_pNext)
        {
            if (bAll || IsMatch(pJob->m_Entry, pTask, pfnRun, bWithParameters, uiParameter1, uiParameter2))
            {
                // Marked even when nobody waits, since this flag is what keeps RunEntry from
                // queuing the job again.
                pJob->m_bRemoved = true;
                // A job that removes itself must not wait for its own end.
                bOtherThread = bOtherThread || pJob->m_uiThreadId != uiThreadId;
            }
        }
        if (!bWait || !bOtherThread)
        {
            return;
        }
        uint64_t uiEnded;
        {
            // Read while the scheduler's lock is still held. A run needs that lock to end, so none
            // can end between the scan and this reading. If the count is 4 here and a run ends
            // before the wait begins, the wait sees 5 and returns immediately.
            std::lock_guard<std::mutex> Guard(m_RunEndMutex);
            uiEnded = m_uiRunsEnded;
        }
        // Must be released before waiting, as the running job needs it to finish.
        m_Mutex.Unlock();
        {
            std::unique_lock<std::mutex> Guard(m_RunEndMutex);
            m_RunEnded.wait(Guard, [&] { return m_uiRunsEnded != uiEnded; });
        }
        m_Mutex.Lock(INFINITE_TIMEOUT);
    }
}

int CScheduler::Poll()
{
    TVX_STATE_SCOPE("SCH::Poll");
    const char* szTaskName = "undefined";
    int32_t iNumTasksExecuted = 0;
    bool bIsLocked = false;
    TVX_STATE_VARIABLE(szTaskName, esvtText);
    TVX_STATE_VARIABLE(iNumTasksExecuted, esvtInt32);
    TVX_STATE_VARIABLE(bIsLocked, esvtBoolean);

    // A busy lock yields esprIdle even when jobs are due; they are left for a later poll.
    if (!m_Mutex.Lock(0))
    {
        return esprIdle;
    }
    bIsLocked = true;
    // Marks the limit of this pass. If the count is 7, a job numbered 5 that asks to repeat comes
    // back as 8 and is left for the next pass.
    const uint64_t uiPassStart = m_uiScheduleCount;
    bool bPopped = false;
    for (;;)
    {
        SJobEntry Entry;
        int64_t iRawWait = 0;
        if (TakeDueEntry(uiPassStart, &Entry, &bPopped, &szTaskName, &iRawWait) != etrRun)
        {
            // Unlocked by hand, since RunEntry releases and retakes the lock within the loop. The
            // remaining wait is of no use to Poll and is dropped.
            m_Mutex.Unlock();
            bIsLocked = false;
            break;
        }
        bIsLocked = false;
        RunEntry(Entry);
        bIsLocked = true;
        ++iNumTasksExecuted;
    }
    // A pass that ran nothing but dropped an aborted entry also reports esprPopped.
    return bPopped ? esprPopped : esprIdle;
}

bool CScheduler::GetTimeToNextTaskPoll(int64_t* piMicroseconds)
{
    TVX_STATE_SCOPE("SCH::GTTNTP");
    // Read under the caller's lock, so entries queued during the unlocked runs get higher numbers
    // and cannot prolong this pass.
    const uint64_t uiPassStart = m_uiScheduleCount;
    const char* szTaskName = "undefined";
    bool bPopped = false;
    int iRuns = 0;
    for (;;)
    {
        SJobEntry Entry;
        int64_t iRawWait = 0;
        switch (TakeDueEntry(uiPassStart, &Entry, &bPopped, &szTaskName, &iRawWait))
        {
            case etrEmpty:
                ReportLongPass(iRuns, szTaskName);
                return false;
            case etrWait:
                ReportLongPass(iRuns, szTaskName);
                *piMicroseconds = ClampToSigned(RawTimeToMicroseconds(static_cast<uint64_t>(iRawWait)));
                return true;
            case etrRun:
                break;
        }
        ++iRuns;
        RunEntry(Entry);
    }
}

// Reached only from passes made by PollAndGetTimeToNext and Wait; Poll does not report. It is
// called with the scheduler's lock held, so the logger runs under that lock. 31 runs stay silent,
// 32 are reported.
void CScheduler::ReportLongPass(int iRuns, const char* szLastTaskName)
{
    if (!m_bReport.load(std::memory_order_relaxed) || iRuns < LONG_PASS_TASKS)
    {
        return;
    }
    ILogger* pLogger = GetProcessLogger();
    if (IsLogLevelEnabled(pLogger, ellWarning))
    {
        LogFormatted(pLogger, ellWarning, "Tasks executed in one pass: %d, last \"%s\"", iRuns,
                     szLastTaskName);
        LogFormatted(pLogger, ellWarning, "Tasks execution end (%d).", iRuns);
    }
}

uint64_t CScheduler::GetLapMicroseconds()
{
    CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
    // Reads the stopwatch directly, so a replaced ReadStopwatch has no influence on this value.
    return m_Stopwatch.GetElapsedMicroseconds();
}

bool CScheduler::PollAndGetTimeToNext(int64_t* piMicroseconds)
{
    CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
    // A local result lets callers pass a null pointer when they only want the jobs run.
    int64_t iMicroseconds = 0;
    if (!GetTimeToNextTaskPoll(&iMicroseconds))
    {
        return false;
    }
    if (piMicroseconds != nullptr)
    {
        *piMicroseconds = iMicroseconds;
    }
    return true;
}

bool CScheduler::Wait(EventObject* pEvent, uint32_t uiMilliseconds)
{
    TVX_STATE_SCOPE("SCH::Wait");
    if (pEvent == nullptr)
    {
        return false;
    }
    int64_t iMicroseconds = 0;
    bool bRemains = false;
    {
        CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
        // Registered before the pass, so that a job scheduled from another thread while a run has
        // the lock released can already signal the event.
        m_pWakeEvent = pEvent;
        bRemains = GetTimeToNextTaskPoll(&iMicroseconds);
    }
    uint32_t uiWait = uiMilliseconds;
    if (bRemains)
    {
        // Rounds down: 2500 microseconds wait 2 ms and 999 wait 0, so the return may come slightly
        // before the job is due. The job itself runs in the next pass, not here.
        int64_t iMilliseconds = std::max<int64_t>(iMicroseconds / 1000, 0);
        // Compared in 64 bits before narrowing. A job 60 days away is 5184000000 ms, more than 32
        // bits hold, and leaves the caller's limit in force.
        if (iMilliseconds < static_cast<int64_t>(uiWait))
        {
            uiWait = static_cast<uint32_t>(iMilliseconds);
        }
    }
    // Waits without the lock, so other threads can schedule and remove meanwhile.
    bool bSignalled = pEvent->Wait(uiWait);
    // Clears the signal so that it does not end the next Wait too.
    pEvent->Reset();
    {
        CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
        // Another Wait, on a second thread or nested in a job, may have registered its own event
        // since; only this call's own registration is cleared.
        if (m_pWakeEvent == pEvent)
        {
            m_pWakeEvent = nullptr;
        }
    }
    // Also true when an earlier job scheduled meanwhile set the event, so callers cannot take it
    // as a signal from outside alone.
    return bSignalled;
}

// Returns the first match in array order, which need not be the one due first. The index holds
// only until the heap changes or the lock is released.
int CScheduler::FindMatch(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun, bool bWithParameters,
                          uintptr_t uiParameter1, uintptr_t uiParameter2)
{
    for (int i = 0; i < m_Heap.GetLength(); ++i)
    {
        if (IsMatch(m_Heap.GetAt(i), pTask, pfnRun, bWithParameters, uiParameter1, uiParameter2))
        {
            return i;
        }
    }
    return -1;
}

// The entry is marked where it lies, as the heap only removes from the top. The mark comes before
// the unlock, so no poll runs it and no second remove aborts it again.
void CScheduler::AbortEntry(int iIndex, bool bCheckRebuild)
{
    TVX_STATE_SCOPE("SCH::AE");
    SJobEntry& Entry = m_Heap.GetAt(iIndex);
    Entry.m_uiState = ejsAborted;
    // Copied because the rebuild replaces the heap's storage, and other threads may change it
    // during the notification; the reference would then dangle.
    const SJobEntry Copy = Entry;
    ++m_iNumInvalidItems;
    if (bCheckRebuild)
    {
        CheckRebuildEntriesHeap();
    }
    NotifyAborted(Copy);
}

// The entry passed in must not lie in the heap, which may change while the lock is released. A
// task and a callback are both notified when both are set.
void CScheduler::NotifyAborted(const SJobEntry& Entry)
{
    m_Mutex.Unlock();
    if (Entry.m_pTask != nullptr)
    {
        Entry.m_pTask->OnAborted(this, Entry.m_uiParameter1, Entry.m_uiParameter2);
    }
    if (Entry.m_pfnAborted != nullptr)
    {
        Entry.m_pfnAborted(this, Entry.m_uiParameter1, Entry.m_uiParameter2);
    }
    m_Mutex.Lock(INFINITE_TIMEOUT);
}

bool CScheduler::RemoveTaskWithParameters(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun,
                                          uintptr_t uiParameter1, uintptr_t uiParameter2)
{
    TVX_STATE_SCOPE("SCH::RemT2");
    CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
    // Takes one entry only: if the same job was queued twice with equal parameters, the other
    // stays queued.
    const int iIndex = FindMatch(pTask, pfnRun, true, uiParameter1, uiParameter2);
    if (iIndex >= 0)
    {
        AbortEntry(iIndex, true);
    }
    RemoveRunning(false, pTask, pfnRun, true, uiParameter1, uiParameter2);
    // Tells about the queued entry alone; a match that was merely running is kept from repeating
    // but gives false.
    return iIndex >= 0;
}

int CScheduler::RemoveTask(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun)
{
    TVX_STATE_SCOPE("SCH::RemT1");
    return RemoveMatching(pTask, pfnRun, true);
}

int CScheduler::RemoveTaskNoWait(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun)
{
    TVX_STATE_SCOPE("SCH::RemTNW");
    return RemoveMatching(pTask, pfnRun, false);
}

int CScheduler::RemoveMatching(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun, bool bWait)
{
    CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
    int iCount = 0;
    // The notifications run unlocked and may change the heap, so each round searches anew.
    for (int iIndex = FindMatch(pTask, pfnRun, false, 0, 0); iIndex >= 0;
         iIndex = FindMatch(pTask, pfnRun, false, 0, 0))
    {
        // The rebuild check is put off until the loop is over, so that many removals cost one
        // rebuild at most. An aborted entry no longer matches, which is what moves the search
        // forward.
        AbortEntry(iIndex, false);
        ++iCount;
    }
    CheckRebuildEntriesHeap();
    RemoveRunning(false, pTask, pfnRun, false, 0, 0, bWait);
    return iCount;
}

void CScheduler::CheckRebuildEntriesHeap()
{
    TVX_STATE_SCOPE("SCH::CREH");
    int32_t iQueueLength = m_Heap.GetLength();
    TVX_STATE_VARIABLE(iQueueLength, esvtInt32);
    TVX_STATE_VARIABLE(m_iNumInvalidItems, esvtInt32);
    // Rebuilds when more than half of at least ten entries are aborted: 10 entries with 6 aborted
    // are rebuilt (10 < 12), with 5 they are not (10 < 10 fails).
    if (iQueueLength > 9 && iQueueLength < 2 * m_iNumInvalidItems)
    {
        CJobEntriesHeap NewHeap(std::max(iQueueLength, CJobEntriesHeap::INITIAL_CAPACITY));
        NewHeap.MoveValidItemsFrom(m_Heap);
        m_Heap.Swap(NewHeap);
        // Only queued entries were carried over, so the count starts again from zero.
        m_iNumInvalidItems = 0;
    }
}

int CScheduler::AbortAll()
{
    TVX_STATE_SCOPE("SCH::AbAll");
    int32_t iNumAborted = 0;
    const char* szTaskName = "undefined";
    TVX_STATE_VARIABLE(iNumAborted, esvtInt32);
    TVX_STATE_VARIABLE(szTaskName, esvtText);

    CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
    // The heap is examined anew after each notification, so jobs queued by the notifications are
    // aborted as well.
    while (!m_Heap.IsEmpty())
    {
        const SJobEntry Entry = m_Heap.GetTop();
        m_Heap.Pop();
        szTaskName = Entry.m_szName;
        if (Entry.m_uiState == ejsAborted)
        {
            --m_iNumInvalidItems;
            continue;
        }
        NotifyAborted(Entry);
        ++iNumAborted;
    }
    // Marks every running job. When called from within a job, that job is not waited for and only
    // loses its repeat.
    RemoveRunning(true, nullptr, nullptr, false, 0, 0);
    return iNumAborted;
}

bool CScheduler::FindTask(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun)
{
    CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
    // Searches the heap only: a job that is running has left it and is not found unless it is
    // queued once more.
    return FindMatch(pTask, pfnRun, false, 0, 0) >= 0;
}

bool CScheduler::FindTaskWithParameters(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun,
                                        uintptr_t uiParameter1, uintptr_t uiParameter2)
{
    CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
    return FindMatch(pTask, pfnRun, true, uiParameter1, uiParameter2) >= 0;
}

int CScheduler::CountDueTasks()
{
    CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
    // ReadTime comes first, as the argument, so any shift of the due times is done before the
    // entries are counted.
    return m_Heap.CountPassedPlannedTime(ReadTime());
}

int CScheduler::DumpQueue(char* pBuffer, int iSize)
{
    if (pBuffer == nullptr || iSize <= 0)
    {
        return 0;
    }
    CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
    // Uses the bare stopwatch reading rather than ReadTime, so taking a dump does not change the
    // due times.
    int iLength = snprintf(pBuffer, static_cast<size_t>(iSize), "Job Entries Heap Time=%lld Removed=%d\r\n",
                           static_cast<long long>(ReadStopwatch()), static_cast<int>(m_iNumInvalidItems));
    if (iLength < 0 || iLength >= iSize)
    {
        // When even the heading does not fit, the text is left empty rather than cut.
        pBuffer[0] = '\0';
        return 0;
    }
    return iLength + m_Heap.PrintQueue(pBuffer + iLength, iSize - iLength);
}

int CScheduler::GetQueueLength()
{
    CMutualExclusionLock Lock(m_Mutex, INFINITE_TIMEOUT);
    return m_Heap.GetLength();
}

} // namespace tvx
