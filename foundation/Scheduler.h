// The engine's timer service: a queue of timed jobs ordered by due time.
//
// A job has a name (a constant text that is not copied), a delay in microseconds, a task object
// and/or plain callbacks, and two pointer-sized parameters. Jobs run only when a thread polls the
// scheduler (Poll, PollAndGetTimeToNext, Wait), so in the engine every job runs on the manager's
// polling thread. A job may ask to run again after the same delay by setting its again flag.
// Removing a job marks its entry aborted and calls its abort notification; aborted entries stay in
// the heap until they reach the top or a rebuild drops them.
//
// The scheduler takes no reference on task objects: an owner removes its entries (RemoveTask)
// before its task object goes away. A remove also covers a matching job that is running: it is not
// queued again whatever its again flag says (a run that asked again gets the abort notification of
// the entry it asked for, once the run is over, so that what it kept for that entry is let go),
// and a remove from another thread returns only once that run and its notification are over (a job
// that removes itself goes on with its run); RemoveTaskNoWait does not wait.
//
// Threads: any thread may schedule, remove, find and count. Jobs and abort notifications are
// always called with the scheduler's lock released, so they may schedule, remove or find entries
// themselves. Poll never waits to begin: it gives up when the lock is busy; after each run it
// takes the lock back (others hold it only briefly) to settle the run. A Schedule of an earlier
// job from another thread cuts a Wait short.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/Stopwatch.h"

namespace tvx
{

class EventObject;
class IScheduler;

// A job's run callback; setting *pbAgain to true asks for another run after the same delay.
typedef void (*PFN_SCHEDULED_RUN)(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                                  bool* pbAgain);
// A job's abort notification: the job was removed without running.
typedef void (*PFN_SCHEDULED_ABORTED)(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);

// A task object, the alternative to plain callbacks. Not reference counted by the scheduler.
class IScheduledTask
{
public:
    virtual void Run(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                     bool* pbAgain) = 0;
    virtual void OnAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2) = 0;

protected:
    virtual ~IScheduledTask() = default;
};

// Told when a newly scheduled job becomes the first due, so that threads waiting elsewhere than
// in the scheduler's own Wait (a socket poll) can cut their wait short. Called with the
// scheduler's lock held: it may only signal (take no lock that is ever held while calling out).
class IFirstJobListener
{
public:
    virtual void HandleNewFirstJob() = 0;

protected:
    virtual ~IFirstJobListener() = default;
};

// Results of IScheduler::Poll.
enum ESchedulerPollResult : int
{
    esprIdle = 1,   // no entry left the queue
    esprPopped = 2, // at least one entry left the queue (ran or was an aborted leftover)
};

class IScheduler : public virtual ISticky
{
public:
    // Queues a job due after iDelay microseconds. Always true.
    virtual bool Schedule(int64_t iDelay, const char* szName, IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun,
                          PFN_SCHEDULED_ABORTED pfnAborted, uintptr_t uiParameter1,
                          uintptr_t uiParameter2) = 0;
    // Aborts the first queued entry that matches; true when one was aborted.
    virtual bool RemoveTaskWithParameters(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun,
                                          uintptr_t uiParameter1, uintptr_t uiParameter2) = 0;
    // Aborts every queued entry that matches; returns how many.
    virtual int RemoveTask(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun) = 0;
    // As RemoveTask, but a matching job running on another thread is only kept from being queued
    // again, never waited for: for owners that call it under a lock their jobs take, whose jobs hold
    // a reference on them and find out by themselves that they are stale.
    virtual int RemoveTaskNoWait(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun) = 0;
    // Aborts every queued entry; returns how many.
    virtual int AbortAll() = 0;
    virtual bool FindTask(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun) = 0;
    virtual bool FindTaskWithParameters(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun,
                                        uintptr_t uiParameter1, uintptr_t uiParameter2) = 0;
    // Runs the due jobs when the lock is free at once; an ESchedulerPollResult.
    virtual int Poll() = 0;
    // Runs the due jobs (waiting for the lock); true when a queued entry remains, and then
    // *piMicroseconds holds the time until it is due. Otherwise *piMicroseconds is left as it was.
    virtual bool PollAndGetTimeToNext(int64_t* piMicroseconds) = 0;
    // The number of queued entries whose due time has come.
    virtual int CountDueTasks() = 0;
    // Writes a text dump of the queue into pBuffer; returns the bytes written (no terminating
    // zero counted; the text is zero-terminated).
    virtual int DumpQueue(char* pBuffer, int iSize) = 0;
    // Runs the due jobs, then waits on pEvent for at most uiMilliseconds or until the next job is
    // due, whichever is sooner; true when the event was signalled.
    virtual bool Wait(EventObject* pEvent, uint32_t uiMilliseconds) = 0;
    // Entries in the heap, aborted ones included.
    virtual int GetQueueLength() = 0;

protected:
    virtual ~IScheduler() = default;
};

// One queued job.
struct SJobEntry
{
    int64_t m_iDelay;   // microseconds, as passed to Schedule
    int64_t m_iDueTime; // raw units of the scheduler's stopwatch
    const char* m_szName;
    IScheduledTask* m_pTask;
    PFN_SCHEDULED_RUN m_pfnRun;
    PFN_SCHEDULED_ABORTED m_pfnAborted;
    uintptr_t m_uiParameter1;
    uintptr_t m_uiParameter2;
    uint32_t m_uiSequence;
    uint32_t m_uiState; // ejsQueued or ejsAborted
    // The scheduler's count of schedules when this entry was queued; unlike the 32-bit sequence
    // number it never wraps, so a polling pass can tell the entries queued after it began.
    uint64_t m_uiScheduleNumber;
};

enum EJobState : uint32_t
{
    ejsQueued = 1,
    ejsAborted = 2,
};

// A job while it runs: the entry that left the heap, on the stack of the polling thread and linked
// into the scheduler's list under its lock, so that a remove finds it.
struct SRunningJob
{
    SJobEntry m_Entry;
    uint32_t m_uiThreadId; // the thread that runs it
    bool m_bRemoved;       // removed during the run: not queued again
    SRunningJob* m_pNext;
};

// A binary min-heap of job entries on the due time, kept with the standard heap operations, so
// entries with equal due times come out in heap order rather than in the order of scheduling.
// Not guarded: it belongs to one scheduler and is used under the scheduler's lock.
class CJobEntriesHeap
{
public:
    static constexpr int INITIAL_CAPACITY = 50;

    explicit CJobEntriesHeap(int iCapacity = INITIAL_CAPACITY);

    bool IsEmpty() const { return m_Entries.empty(); }
    int GetLength() const { return static_cast<int>(m_Entries.size()); }
    SJobEntry& GetTop() { return m_Entries.front(); }
    SJobEntry& GetAt(int iIndex) { return m_Entries[static_cast<size_t>(iIndex)]; }

    void Push(const SJobEntry& Entry);
    void Pop();
    // Moves every due time iDifference raw units earlier (after the clock stepped back).
    void ShiftDueTimes(int64_t iDifference);
    // Pops Source empty, keeping only its queued entries.
    void MoveValidItemsFrom(CJobEntriesHeap& Source);
    int CountPassedPlannedTime(int64_t iNow) const;
    // Appends a line per queued entry, in array order, while the lines fit; returns the bytes
    // written. pBuffer stays zero-terminated.
    int PrintQueue(char* pBuffer, int iSize) const;

    void Swap(CJobEntriesHeap& Other) { m_Entries.swap(Other.m_Entries); }

private:
    std::vector<SJobEntry> m_Entries;
};

class CScheduler : public IScheduler
{
public:
    CScheduler();
    ~CScheduler() override;
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    bool Schedule(int64_t iDelay, const char* szName, IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun,
                  PFN_SCHEDULED_ABORTED pfnAborted, uintptr_t uiParameter1, uintptr_t uiParameter2) override;
    bool RemoveTaskWithParameters(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun, uintptr_t uiParameter1,
                                  uintptr_t uiParameter2) override;
    int RemoveTask(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun) override;
    int RemoveTaskNoWait(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun) override;
    int AbortAll() override;
    bool FindTask(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun) override;
    bool FindTaskWithParameters(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun, uintptr_t uiParameter1,
                                uintptr_t uiParameter2) override;
    int Poll() override;
    bool PollAndGetTimeToNext(int64_t* piMicroseconds) override;
    int CountDueTasks() override;
    int DumpQueue(char* pBuffer, int iSize) override;
    bool Wait(EventObject* pEvent, uint32_t uiMilliseconds) override;
    int GetQueueLength() override;

    // When set, a pass that runs LONG_PASS_TASKS tasks or more is logged (level 2) with the count
    // and the last task's name.
    void SetReportFlag(bool bReport) { m_bReport.store(bReport, std::memory_order_relaxed); }
    // Microseconds on the scheduler's stopwatch.
    uint64_t GetLapMicroseconds();
    // One listener at most (nullptr removes it). Once this returns, the old listener is never
    // called again.
    void SetFirstJobListener(IFirstJobListener* pListener);

    static constexpr int LONG_PASS_TASKS = 32;

protected:
    // The stopwatch's elapsed raw time. Tests replace it to drive the scheduler's clock.
    virtual int64_t ReadStopwatch();

private:
    // Reads the stopwatch; when the reading went back, moves every due time back by as much.
    int64_t ReadTime();
    // Runs due jobs with the lock held on entry and on return; unlocks around each run.
    bool GetTimeToNextTaskPoll(int64_t* piMicroseconds);
    enum ETakeResult
    {
        etrRun,   // *pEntry was popped and is to run
        etrEmpty, // no queued entry is left
        etrWait,  // the top entry is due in *piRawWait raw units (0: at the next pass)
    };
    // Drops aborted entries from the top and pops the top entry when it is due and was queued
    // before the pass began. Called with the lock held.
    ETakeResult TakeDueEntry(uint64_t uiPassStart, SJobEntry* pEntry, bool* pbPopped,
                             const char** pszTaskName, int64_t* piRawWait);
    // Runs a popped entry; called with the lock held, unlocks around the run and returns with the
    // lock held. The entry is queued again when it asks and no remove came during its run; asked
    // for after a remove, it is aborted instead.
    void RunEntry(const SJobEntry& Entry);
    // Calls an entry's abort notification with the lock released; called and returns with it held.
    void NotifyAborted(const SJobEntry& Entry);
    // Schedule's work; the caller holds m_Mutex.
    bool ScheduleLocked(int64_t iDelay, const char* szName, IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun,
                        PFN_SCHEDULED_ABORTED pfnAborted, uintptr_t uiParameter1, uintptr_t uiParameter2);
    // Aborts the entry at iIndex; called with the lock held, unlocks around the notifications.
    void AbortEntry(int iIndex, bool bCheckRebuild);
    int FindMatch(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun, bool bWithParameters,
                  uintptr_t uiParameter1, uintptr_t uiParameter2);
    // Marks the running jobs that match (every one when bAll) as removed and, when bWait, waits,
    // unlocked, until those that run on other threads have ended. Called with the lock held.
    void RemoveRunning(bool bAll, IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun, bool bWithParameters,
                       uintptr_t uiParameter1, uintptr_t uiParameter2, bool bWait = true);
    int RemoveMatching(IScheduledTask* pTask, PFN_SCHEDULED_RUN pfnRun, bool bWait);
    void CheckRebuildEntriesHeap();
    void ReportLongPass(int iRuns, const char* szLastTaskName);

    CMutualExclusion m_Mutex;
    CStopwatch m_Stopwatch;
    CJobEntriesHeap m_Heap;
    EventObject* m_pWakeEvent;
    uint64_t m_uiScheduleCount; // its low 32 bits are the sequence counter
    int32_t m_iNumInvalidItems;
    int64_t m_iLastTimeSeen;
    std::atomic<bool> m_bReport{false};
    IFirstJobListener* m_pFirstJobListener = nullptr; // under m_Mutex
    SRunningJob* m_pRunning;                          // the jobs running now, under m_Mutex
    // Counts ended runs, so that a remove can wait for a run to end without holding m_Mutex.
    std::mutex m_RunEndMutex;
    std::condition_variable m_RunEnded;
    uint64_t m_uiRunsEnded;
};

} // namespace tvx
