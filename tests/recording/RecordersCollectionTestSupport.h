// Helpers of the recorders collection tests: the manager as the collection sees it (device records,
// local and known devices, a scheduler the test polls, the status announcements and the storage
// state) and a command sender that keeps every command it is given.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Scheduler.h"
#include "foundation/StickyPtr.h"
#include "manager/devices/CaptureDeviceCommandSender.h"
#include "manager/streams/MediaStreamKey.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "recording/RecordersCollectionHost.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeofenceList.h"
#include "records/MediaEnumerations.h"

namespace tvx::test
{

// Answers the recorders collection's questions from maps and sets that a test fills in directly,
// and keeps what the collection reports back so that the test can check it. A lookup copies its
// record out while the lock is held, and a device without an entry is reported as not found. Work
// queued on the scheduler waits until the test calls RunJobs, which polls it on the calling
// thread. The command sender further down follows the same pattern for outgoing commands, with a
// lock of its own.
class CScriptedRecordersHost : public IRecordersCollectionHost
{
public:
    CScriptedRecordersHost()
        : m_pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>())
    {
    }

    // No stream has a header here: the flag is cleared, the block is left as it came, and the
    // result is 0.
    int32_t GetStreamHeader(const SMediaStreamKey&, int32_t, CMemBlockPtr&, bool* pbHeaderPresent) override
    {
        *pbHeaderPresent = false;
        return 0;
    }
    // Takes no lock itself, because IsLocalDevice locks m_Mutex and a std::mutex must not be
    // locked twice by one thread.
    bool IsLocalDeviceStream(const SMediaStreamKey& Key) override { return IsLocalDevice(Key.m_iDeviceID); }
    bool GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& Configuration) override
    {
        std::lock_guard Lock(m_Mutex);
        return Find(m_Configurations, iDeviceID, Configuration);
    }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status) override
    {
        std::lock_guard Lock(m_Mutex);
        return Find(m_Statuses, iDeviceID, Status);
    }
    bool GetLastDeviceRules(int32_t, CCaptureDeviceRules&) override { return false; }
    bool IsLocalDevice(int32_t iDeviceID) override
    {
        std::lock_guard Lock(m_Mutex);
        return m_Local.count(iDeviceID) != 0;
    }
    bool GetLastDeviceStatusExtension(int32_t iDeviceID, CCaptureDeviceStatusExtension& Extension) override
    {
        std::lock_guard Lock(m_Mutex);
        return Find(m_Extensions, iDeviceID, Extension);
    }
    bool GetLastDeviceFences(int32_t iDeviceID, SGeofenceList& Fences) override
    {
        std::lock_guard Lock(m_Mutex);
        return Find(m_Fences, iDeviceID, Fences);
    }
    bool GetDeviceLocation(int32_t iDeviceID, SLocationInfo& Location) override
    {
        std::lock_guard Lock(m_Mutex);
        return Find(m_Locations, iDeviceID, Location);
    }
    bool IsKnownDevice(int32_t iDeviceID) override
    {
        std::lock_guard Lock(m_Mutex);
        // A local device counts as known without an entry in m_Known: with m_Local holding 3 and
        // m_Known empty, 3 is known and 4 is not.
        return m_Known.count(iDeviceID) != 0 || m_Local.count(iDeviceID) != 0;
    }
    IScheduler* GetScheduler() override { return m_pScheduler.Get(); }
    // The same scheduler as GetScheduler, so RunJobs drives the jobs queued through either.
    IScheduler* GetPreferredScheduler() override { return m_pScheduler.Get(); }
    void SendRecordingStatusMessage() override
    {
        std::lock_guard Lock(m_Mutex);
        ++m_iStatusMessages;
    }
    void HandleLocalRecordingStatusChange(int32_t iValue) override
    {
        std::lock_guard Lock(m_Mutex);
        m_LocalStatusChanges.push_back(iValue);
    }
    int32_t GetStorageStatus() override
    {
        std::lock_guard Lock(m_Mutex);
        return m_iStorageState;
    }
    void SetStorageStatus(int32_t iState) override
    {
        std::lock_guard Lock(m_Mutex);
        m_iStorageState = iState;
        // Every call is kept, even one that repeats the current state. A test that assigns
        // m_iStorageState directly sets the starting state without adding an entry here.
        m_StorageStates.push_back(iState);
    }

    int StatusMessages()
    {
        std::lock_guard Lock(m_Mutex);
        return m_iStatusMessages;
    }

    // Runs the scheduler's jobs until none is due within a second (the short delays under test are
    // milliseconds; the long ones are hours and stay queued). Bounded.
    void RunJobs()
    {
        for (int i = 0; i < 100000; ++i)
        {
            int64_t iMicroseconds = 0;
            // The wait is in microseconds: exactly 1000000 is still waited for, 1000001 ends the
            // run.
            if (!m_pScheduler->PollAndGetTimeToNext(&iMicroseconds) || iMicroseconds > 1000000)
            {
                return;
            }
            // With no wait left the loop polls again at once.
            if (iMicroseconds > 0)
            {
                // Sleeps are capped at 2 ms, so a wait of 5000 is taken in several steps and a job
                // queued meanwhile by another thread is noticed soon.
                std::this_thread::sleep_for(
                    std::chrono::microseconds(std::min<int64_t>(iMicroseconds, 2000)));
            }
        }
        // Reached only when all 100000 passes are used up; the failure is recorded and the caller
        // still continues.
        ADD_FAILURE() << "the scheduler never ran empty";
    }

    // Not held by RunJobs while it polls, so jobs can call back into the methods that lock it.
    std::mutex m_Mutex;
    CStickyPtr<CScheduler> m_pScheduler;
    std::map<int32_t, CCaptureDeviceConfiguration> m_Configurations;
    std::map<int32_t, CCaptureDeviceStatus> m_Statuses;
    std::map<int32_t, CCaptureDeviceStatusExtension> m_Extensions;
    std::map<int32_t, SGeofenceList> m_Fences;
    std::map<int32_t, SLocationInfo> m_Locations;
    std::set<int32_t> m_Local;
    std::set<int32_t> m_Known;
    int m_iStatusMessages = 0;
    std::vector<int32_t> m_LocalStatusChanges;
    int32_t m_iStorageState = esfsOK;
    std::vector<int32_t> m_StorageStates;

private:
    // The caller holds m_Mutex. On a miss Value keeps what it had.
    template <class TValue>
    static bool Find(const std::map<int32_t, TValue>& Map, int32_t iDeviceID, TValue& Value)
    {
        const auto Found = Map.find(iDeviceID);
        if (Found == Map.end())
        {
            return false;
        }
        Value = Found->second;
        return true;
    }
};

// Keeps each command as a short text: "<type> <v|a><index>" for Start and Stop Streaming,
// "46 <v|a>[i,j]" for Start Streaming Multiple Channels.
class CCommandLog : public ICaptureDeviceCommandSender
{
public:
    // The device ID stands between type and media: video index 1 of device 3 ends in "3 v1", and
    // indices 0 and 2 end in "3 v[0,2]". Any media type but video is written as "a". Sending
    // always succeeds.
    bool SendCaptureDeviceCommand(SCaptureDeviceCommand& Command, bool) override
    {
        std::string sText = std::to_string(int(Command.m_ectType)) + " " +
                            std::to_string(Command.m_iDeviceID) + " " +
                            (Command.m_emtMediaType == emtVideo ? "v" : "a");
        if (Command.m_ectType == ectStartStreamingMultipleChannels)
        {
            sText += "[";
            for (size_t i = 0; i < Command.m_Indices.size(); ++i)
            {
                sText += (i != 0 ? "," : "") + std::to_string(Command.m_Indices[i]);
            }
            sText += "]";
        }
        else
        {
            sText += std::to_string(Command.m_iIndex);
        }
        // Locked only now, since the text is built from the command and locals alone.
        std::lock_guard Lock(m_Mutex);
        m_Commands.push_back(sText);
        return true;
    }

    std::vector<std::string> Take()
    {
        std::lock_guard Lock(m_Mutex);
        // Empties the log as it returns it, so each command shows up in one Take only.
        return std::exchange(m_Commands, {});
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Commands;
};

} // namespace tvx::test
