// One open sound device, output or input, in the manner of the wave-out and wave-in handles: the
// owner queues buffers; the stream's thread plays (or fills) them in order through the device's
// endpoint and gives each back with a "done" (or "data") notice; Reset gives every queued buffer
// back at once; Close gives back what is left, then a "close" notice. Output plays as soon as a
// buffer is queued; input fills buffers only between Start and Stop.
//
// Devices without a hardware pace (file, null) are paced by the clock at the format's bytes per
// second, so a looping writer never runs ahead of real time.
//
// Threads: any thread may call the operations, except Reset and Close from within a notice (they
// wait for the stream's thread). Notices run on the stream's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/audio/AudioDeviceInterfaces.h"

namespace tvx
{

class CAudioStream
{
public:
    // pClock may be none for a device that is paced by its hardware.
    CAudioStream(std::unique_ptr<IAudioEndpoint> Endpoint, bool bOutput, IAudioClock* pClock,
                 IAudioNoticeHandler* pHandler);
    ~CAudioStream();
    CAudioStream(const CAudioStream&) = delete;
    CAudioStream& operator=(const CAudioStream&) = delete;

    // Opens the endpoint with the format and starts the thread.
    bool Open(const SAudioFormat& Format);
    // Output: queue a buffer to play. Input: queue a buffer to fill. False when closed, when the
    // buffer is already queued or has no room.
    bool AddBuffer(SAudioBuffer* pBuffer);
    bool Start();
    void Stop();
    void Reset();
    void Close();
    // Bytes played (or recorded) since Open or the last Reset.
    uint64_t GetPosition();
    const SAudioFormat& GetFormat() const { return m_Format; }

private:
    void ThreadMain();
    // Gives back every queued buffer; Lock is held on entry and on return.
    void ReturnAll(std::unique_lock<std::mutex>& Lock);

    std::unique_ptr<IAudioEndpoint> m_Endpoint;
    const bool m_bOutput;
    IAudioClock* m_pClock;
    IAudioNoticeHandler* m_pHandler;
    SAudioFormat m_Format;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::deque<SAudioBuffer*> m_Queue;
    std::thread m_Thread;
    bool m_bOpen = false;
    bool m_bClosing = false;
    bool m_bStarted = false;
    uint64_t m_uiResetsAsked = 0;
    uint64_t m_uiResetsDone = 0;
    uint64_t m_uiPosition = 0;
    // The pace: the clock time the current run began and the bytes moved since.
    uint64_t m_uiPaceStart = 0;
    uint64_t m_uiPacedBytes = 0;
    bool m_bPaceRunning = false;
};

} // namespace tvx
