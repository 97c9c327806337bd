// A media stream player for tests: it records what it is asked (fed frames with their bytes,
// flags and time) and reports the queue fill the test sets.
//
// Threads: any; the calls are recorded under a lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/player/MediaStreamPlayerInterfaces.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"

namespace tvx::test
{

// Turns the calls worth checking into one line of text each and keeps them in arrival order, so a
// test compares a list of strings instead of tracking player state. Calls that don't go through
// Add leave no trace and give a fixed answer, such as true from AttachToWindow.
class CRecordingPlayer : public IMediaStreamPlayer
{
public:
    bool Feed(const uint8_t* pFrame, int32_t iSize, uint32_t uiFlags, uint64_t ui64Time) override
    {
        // The frame is taken as text by its length, so it needs no terminator and iSize must not
        // be negative. Feeding "abc" with flags 1 and time 40 records "Feed abc 1 40".
        Add("Feed " + std::string(reinterpret_cast<const char*>(pFrame), static_cast<size_t>(iSize)) + " " +
            std::to_string(uiFlags) + " " + std::to_string(ui64Time));
        return true;
    }
    void SetFrameRate(double dRate) override
    {
        // The cast drops the fraction: 29.97 is recorded as "SetFrameRate 29".
        Add("SetFrameRate " + std::to_string(static_cast<int>(dRate)));
    }
    bool SetCodec(int32_t, const char* szName) override
    {
        Add(std::string("SetCodec ") + szName);
        return true;
    }
    bool AttachToWindow(uintptr_t, int32_t, int32_t, int32_t, int32_t) override { return true; }
    bool Start() override
    {
        Add("Start");
        return true;
    }
    void Stop() override { Add("Stop"); }
    double GetLevel() override { return m_dLevel.load(); }
    void Pause() override { Add("Pause"); }
    void Flush() override { Add("Flush"); }
    void Close() override {}
    void Resume() override { Add("Resume"); }
    void SetOption(int32_t iValue) override { Add("SetOption " + std::to_string(iValue)); }
    bool SaveImage(const wchar_t*) override { return false; }
    uint64_t GetShownFrameTime() override { return 0; }
    bool PaintWindow(CWindow&, uint64_t*) override { return false; }
    SMediaStreamPlayerCounters GetCounters() override { return {}; }

    std::vector<std::string> Take()
    {
        // The swap empties the list under the lock, so each Take returns only the calls made since
        // the previous one.
        std::lock_guard<std::mutex> Guard(m_Mutex);
        std::vector<std::string> Calls;
        Calls.swap(m_Calls);
        return Calls;
    }
    // Atomic because GetLevel reads it without the mutex, possibly while the test sets it from
    // another thread.
    std::atomic<double> m_dLevel{0.0};

private:
    void Add(const std::string& sCall)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Calls.push_back(sCall);
    }
    std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
};
using CRecordingPlayerObject = AutoDeleteThreadObjectImpl<CRecordingPlayer>;

} // namespace tvx::test
