// Test doubles of the protocol manager's tests: a scheduler on a clock the test moves, a manager
// whose scheduler and local time the test chooses, a factory whose objects count what the manager
// does to them, a traffic listener that answers as told one pass at a time, and thread counting
// through /proc.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Scheduler.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "manager/seams/DownloadAgentsCollection.h"
#include "manager/seams/EventsHistory.h"
#include "manager/seams/FCMConnection.h"
#include "manager/seams/FCMDevicesMap.h"
#include "manager/seams/LocationsHistory.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "manager/seams/PlaybackAgentsCollection.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "manager/seams/UploadAgentsCollection.h"
#include "manager/seams/UserSessionCookiesMap.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/RecordingsList.h"
#include "tests/manager/FakeRecordersCollection.h"
#include "transport/SocketTrafficHandler.h"

namespace tvx::test
{

// Time stands still until a test calls Advance, so due times can be hit exactly. Advance only
// moves the clock; work that has become due runs when the scheduler is next polled.
class CManualClockScheduler : public CScheduler
{
public:
    void Advance(int64_t iMicroseconds) { m_iNow.fetch_add(iMicroseconds); }

protected:
    int64_t ReadStopwatch() override { return m_iNow.load(); }

private:
    // In microseconds, so the clock starts at one second; Advance(500000) makes the next reading
    // 1500000. Atomic because a test may move it while another thread reads it.
    std::atomic<int64_t> m_iNow{1000000};
};

class CTestManager : public CMessagingProtocolManagement
{
public:
    CManualClockScheduler* GetManualScheduler()
    {
        // The cast is unchecked: call this only on a manager whose scheduler was made with
        // m_bManualClock set.
        return static_cast<CManualClockScheduler*>(GetOwnScheduler());
    }
    void SetLocalTime(const SDateTime& Time)
    {
        // The same lock guards ReadLocalDateTime, so a reader gets the whole old time or the whole
        // new one.
        std::lock_guard<std::mutex> Lock(m_TimeLock);
        m_LocalTime = Time;
    }

    // Both flags are plain fields read when the scheduler is created, so set them before that;
    // later changes don't affect a scheduler already made.
    bool m_bManualClock = true;
    bool m_bFailScheduler = false;

protected:
    CScheduler* CreateOwnScheduler() override
    {
        // Tested first, so a failure can be staged with either clock; null stands for the failed
        // creation.
        if (m_bFailScheduler)
            return nullptr;
        if (m_bManualClock)
            return new AutoDeleteThreadObjectImpl<CManualClockScheduler>();
        return CMessagingProtocolManagement::CreateOwnScheduler();
    }
    SDateTime ReadLocalDateTime() override
    {
        std::lock_guard<std::mutex> Lock(m_TimeLock);
        return m_LocalTime;
    }

private:
    std::mutex m_TimeLock;
    // This time doesn't run: the manager reads the same value until SetLocalTime replaces it.
    SDateTime m_LocalTime{2026, 12, 14, 12, 0, 0};
};

using CManagerHolder = CStickyPtr<CTestManager>;

// The manager comes back not yet started, so the caller can still set the pool size, the flags or
// another factory before Start.
inline CManagerHolder MakeTestManager(bool bManualClock = true)
{
    auto* pManager = new AutoDeleteThreadObjectImpl<CTestManager>();
    pManager->m_bManualClock = bManualClock;
    pManager->SetSubsystemsFactory(&CFakeRecordersFactory::GetFakeInstance());
    return CManagerHolder(pManager);
}

// What the factory's objects saw.
struct SFactoryLog
{
    // Shared by the recorders, the uploads and the FCM devices: with one of each made, it reaches
    // 3 when all are gone.
    std::atomic<int> m_iDestroyed{0};
    // Only the recorders and the uploads add to this; the FCM devices have no such call.
    std::atomic<int> m_iReleaseAll{0};
    std::atomic<int> m_iCloseAllFiles{0};
    std::atomic<int> m_iClosePeriods{0};
    // Stays -1 until an FCM devices object is destroyed with m_pManager set, so a true count of 0
    // can be told from no count.
    std::atomic<int> m_iHeldAtLastDestruction{-1};
    // Not owned. Left null, the held members aren't counted.
    CMessagingProtocolManagement* m_pManager = nullptr;
};

class CCountingRecorders : public CMonitorBehaviorBase, public IMediaRecordersCollection
{
public:
    // Keeps a reference, as the other counted objects do, so the log must outlive the manager that
    // destroys them.
    explicit CCountingRecorders(SFactoryLog& Log)
        : m_Log(Log)
    {
    }
    ~CCountingRecorders() override
    {
        DetachProtocolManager();
        ++m_Log.m_iDestroyed;
    }
    IMonitorHandler* GetMonitorHandler() override { return this; }
    void AttachProtocolManager(ICaptureDeviceCommandSender* pManager) override
    {
        // The qualified name is needed: a plain call would come back to this override and recurse
        // without end.
        CMonitorBehaviorBase::AttachProtocolManager(pManager);
    }
    void SetMonitorFlag(bool bFlag) override { m_bFlag = bFlag; }
    bool GetMonitorFlag() override { return m_bFlag; }
    CMediaRecorderConfiguration* GetStorageSettings() override { return &m_Configuration; }
    void CloseAllFiles(bool) override { ++m_Log.m_iCloseAllFiles; }
    void GetStatus(SRecordingsList&) override {}
    bool IsWritingFile(const std::wstring&, const std::wstring&) override { return false; }
    void HandleConfigurationChange() override {}
    void RemoveOldFilesIfNeeded() override {}
    uint32_t SetRecording(const SCaptureDeviceCommand&, uint32_t) override { return 0; }
    bool StopRecording(uint32_t, bool, uint32_t) override { return false; }
    bool RemoveAllFiles(const std::wstring&, int32_t) override { return false; }
    void ReleaseAllResources() override
    {
        ++m_Log.m_iReleaseAll;
        // The destructor detaches again, so a released object goes through DetachProtocolManager
        // twice.
        DetachProtocolManager();
    }
    bool m_bFlag = false;

private:
    SFactoryLog& m_Log;
    CMediaRecorderConfiguration m_Configuration;
};

struct SCountedUploads : IUploadAgentsCollection
{
    explicit SCountedUploads(SFactoryLog& Log)
        : m_Log(Log)
    {
    }
    ~SCountedUploads() override { ++m_Log.m_iDestroyed; }
    void CloseTrafficPeriods() override { ++m_Log.m_iClosePeriods; }
    void HandleConnectionTermination(CMessagingConnectionContext*) override {}
    void ReleaseAllResources() override { ++m_Log.m_iReleaseAll; }
    bool StartStoredFileUpload(const SStoredFileUploadRequest&) override { return false; }
    // Claims no packet: both the result and the found flag are false. The flag is written without
    // a test, so the caller must pass a valid pointer.
    bool HandleBlockRequestPacket(SBinaryPacketFields*, CMessagingConnectionContext*, bool* pbFound) override
    {
        *pbFound = false;
        return false;
    }
    SFactoryLog& m_Log;
};

struct SCountedFCMDevices : IFCMDevicesMap
{
    explicit SCountedFCMDevices(SFactoryLog& Log)
        : m_Log(Log)
    {
    }
    // Made second, so it goes last but one: every member but the FCM connection is already null.
    ~SCountedFCMDevices() override
    {
        ++m_Log.m_iDestroyed;
        if (m_Log.m_pManager != nullptr)
            m_Log.m_iHeldAtLastDestruction = m_Log.m_pManager->CountHeldMembers();
    }
    // Device 77 is the only one known, which gives tests both a hit and a miss.
    bool HasDevice(int32_t iDeviceID) override { return iDeviceID == 77; }
    int32_t RemoveDevice(const std::string&, const std::string&) override { return 0; }
    void HandleConnectionTermination(CMessagingConnectionContext*) override {}
    SFactoryLog& m_Log;
};

// The stand-ins, except for the counted objects above; a named creation may be made to fail.
class CCountingFactory : public IManagerSubsystemsFactory
{
public:
    explicit CCountingFactory(SFactoryLog& Log)
        : m_Log(Log)
    {
    }
    IMediaRecordersCollection* CreateMediaRecordersCollection() override
    {
        return Fails("recorders") ? nullptr : new AutoDeleteThreadObjectImpl<CCountingRecorders>(m_Log);
    }
    IPlaybackAgentsCollection* CreatePlaybackAgentsCollection(CMessagingProtocolManagement* pManager) override
    {
        return Fails("playback") ? nullptr : Base().CreatePlaybackAgentsCollection(pManager);
    }
    IUploadAgentsCollection* CreateUploadAgentsCollection(CMessagingProtocolManagement*) override
    {
        return Fails("uploads") ? nullptr : new SCountedUploads(m_Log);
    }
    IDownloadAgentsCollection* CreateDownloadAgentsCollection(CMessagingProtocolManagement* pManager) override
    {
        return Fails("downloads") ? nullptr : Base().CreateDownloadAgentsCollection(pManager);
    }
    ILocationsHistory* CreateLocationsHistory() override
    {
        return Fails("locations") ? nullptr : Base().CreateLocationsHistory();
    }
    IEventsHistory* CreateEventsHistory() override
    {
        return Fails("events") ? nullptr : Base().CreateEventsHistory();
    }
    IUserSessionCookiesMap* CreateUserSessionCookiesMap() override
    {
        return Fails("cookies") ? nullptr : Base().CreateUserSessionCookiesMap();
    }
    IFCMConnection* CreateFCMConnection(IFCMAppCallback* pCallback) override
    {
        return Fails("fcm") ? nullptr : Base().CreateFCMConnection(pCallback);
    }
    IFCMDevicesMap* CreateFCMDevicesMap(IFCMConnection*, IFCMDevicesCallback*) override
    {
        return Fails("fcmdevices") ? nullptr : new SCountedFCMDevices(m_Log);
    }
    IGuestMediaDistribution* CreateGuestMediaDistribution(CMessagingProtocolManagement* pManager) override
    {
        return Fails("guestmedia") ? nullptr : Base().CreateGuestMediaDistribution(pManager);
    }
    IWebFrontEndHandlers* CreateWebFrontEnd(CMessagingProtocolManagement* pManager) override
    {
        // The one creation that can't be made to fail: it has no name to list in m_Failing.
        return Base().CreateWebFrontEnd(pManager);
    }

    // Holds the names passed to Fails below, such as "uploads"; several may be listed at once.
    // They must match exactly: an unknown name makes nothing fail and isn't reported. Fill it
    // before the manager creates its subsystems.
    std::vector<std::string> m_Failing;

private:
    bool Fails(const char* szName) const
    {
        for (const std::string& Name : m_Failing)
            if (Name == szName)
                return true;
        return false;
    }
    static CStandInSubsystemsFactory& Base() { return CFakeRecordersFactory::GetFakeInstance(); }

    SFactoryLog& m_Log;
};

// Answers each Wait as told and lets the polling thread take one pass per permit.
class CSteppedTrafficListener : public ISocketTrafficListener
{
public:
    // Records the time-out, announces the call, then blocks until a permit arrives or the listener
    // is open. A test pairs WaitForCall, which sees the thread arrive, with Permit, which lets it
    // go.
    int Wait(uint32_t uiMilliseconds) override
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        m_iLateCalls += m_bGone ? 1 : 0;
        ++m_iInside;
        m_Waits.push_back(uiMilliseconds);
        m_Changed.notify_all();
        // Waiting releases the mutex, so Permit and Open can get in. A permit given before the
        // call is still counted, so the thread then passes without blocking.
        m_Changed.wait(Lock, [this] { return m_iPermits > 0 || m_bOpen; });
        // An open listener uses up no permits.
        if (!m_bOpen)
            --m_iPermits;
        --m_iInside;
        // The answer is one shared value, not one per permit: after Permit(1) and Permit(2) with
        // no pass between them, both passes return 2.
        return m_iAnswer;
    }
    // How many threads are inside Wait now.
    int GetInside()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return m_iInside;
    }
    // From now on the listener counts as deleted: every call is a fault.
    void MarkGone()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_bGone = true;
    }
    int GetLateCalls()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return m_iLateCalls;
    }
    // Recorded, then stepped as a wait of 0 ms.
    int WaitMicroseconds(uint64_t uiMicroseconds) override
    {
        {
            // The inner scope frees the mutex before Wait locks it again; std::mutex isn't
            // recursive, so holding it would deadlock. The call also enters m_Waits as 0 and so
            // counts for WaitForCall.
            std::lock_guard<std::mutex> Lock(m_Mutex);
            m_MicrosecondWaits.push_back(uiMicroseconds);
        }
        return Wait(0);
    }
    std::vector<uint64_t> GetMicrosecondWaits()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return m_MicrosecondWaits;
    }
    uint64_t TakePollTime() override { return 0; }
    // Counted only: passes still go by permit, so the steps of a test stay its own.
    void WakePolls() override
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        ++m_iWakes;
    }
    int GetWakes()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return m_iWakes;
    }

    // Waits for the n-th call of Wait (1-based) and answers its time-out.
    uint32_t WaitForCall(size_t n)
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        // Calls are never removed from the list, so asking for a past one returns at once. There
        // is no time limit, and n must be at least 1, since n - 1 is the index.
        m_Changed.wait(Lock, [&] { return m_Waits.size() >= n; });
        return m_Waits[n - 1];
    }
    void Permit(int iAnswer)
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_iAnswer = iAnswer;
        ++m_iPermits;
        // Wakes all, because polling threads and WaitForCall share this condition variable and a
        // single wake-up could go to the wrong one.
        m_Changed.notify_all();
    }
    // Every later pass goes through at once (before the manager stops its threads).
    void Open()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        // Never reset. It also frees threads already blocked in Wait, which could otherwise not be
        // joined.
        m_bOpen = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<uint32_t> m_Waits;
    std::vector<uint64_t> m_MicrosecondWaits;
    int m_iPermits = 0;
    int m_iAnswer = eswrServed;
    bool m_bOpen = false;
    bool m_bGone = false;
    int m_iInside = 0;
    int m_iLateCalls = 0;
    int m_iWakes = 0;
};

// Threads of this process whose name is szName.
inline int CountThreadsNamed(const char* szName)
{
    int iCount = 0;
    DIR* pDirectory = opendir("/proc/self/task");
    // -1 means that the list couldn't be read, as distinct from 0 threads found.
    if (pDirectory == nullptr)
        return -1;
    while (dirent* pEntry = readdir(pDirectory))
    {
        if (pEntry->d_name[0] == '.')
            continue;
        // A thread may end between the listing and this open; the name then stays empty and isn't
        // counted. The system keeps at most 15 characters of a thread's name, so a longer szName
        // never matches.
        std::ifstream Comm(std::string("/proc/self/task/") + pEntry->d_name + "/comm");
        std::string Name;
        std::getline(Comm, Name);
        iCount += Name == szName ? 1 : 0;
    }
    closedir(pDirectory);
    return iCount;
}

// A joined thread has finished every piece of engine work, but the system lists it a moment longer
// while it leaves: waits (bounded) until the count of threads named szName is iCount.
inline int WaitForThreadsNamed(const char* szName, int iCount)
{
    // A steady clock, so a change of the system time can't shorten or stretch the limit.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int iFound = CountThreadsNamed(szName);
    while (iFound != iCount && std::chrono::steady_clock::now() < Deadline)
    {
        std::this_thread::yield();
        iFound = CountThreadsNamed(szName);
    }
    // A time-out isn't reported apart: the caller must compare the result. Waiting for 0 while one
    // thread never leaves returns 1 after 60 seconds.
    return iFound;
}

} // namespace tvx::test
