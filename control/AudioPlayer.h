// CAudioPlayer: plays PCM on one sound output device through a looping ring of play buffers, each
// at least an eighth of a second. The ring holds the ring duration (a setting, one second by
// default) on top of the buffer being heard and the one the writer starts ahead of it, so PCM that
// arrives in bursts of up to that duration is kept whole. Open queues every buffer at once; its
// thread "Audio Player" zeroes each buffer the device finished and queues it again, so the device
// plays without pause whether or not PCM arrives (a buffer nothing wrote into is silence). Write
// copies PCM into the ring just ahead of what is heard and never waits for room.
//
// Contract: made only as AutoDeleteThreadObjectImpl<CAudioPlayer> with count 0; the creator takes
// the first reference before Open. The thread holds a reference of its own while it runs. Close
// (also the end of the stream) ends the device and the thread before it returns; Open starts the
// thread only once the device is open, so no thread outlives (or precedes) a device that is not
// open.
//
// Threads: Open and Close on any one thread at a time (serialised); Write on the writing thread
// under the position lock; the thread and the queueing under the queue lock. The position lock is
// never taken while the queue lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop/audio/AudioDeviceInterfaces.h"
#include "foundation/EventObject.h"
#include "foundation/MutualExclusion.h"
#include "foundation/SimpleThread.h"
#include "foundation/StreamInterfaces.h"

namespace tvx
{

class CAudioStream;
class CMessageQueue;

class CAudioPlayer : public IStreamWriter, public CSimpleThread, public IAudioNoticeHandler
{
public:
    static constexpr int32_t MIN_PLAY_BUFFERS = 4;
    static constexpr int32_t MIN_BUFFER_SIZE = 4096;
    static constexpr uint32_t DEFAULT_RING_DURATION_MS = 1000;
    static constexpr uint32_t MAX_RING_DURATION_MS = 10000;
    static constexpr uint32_t CLOSE_WAIT_MS = 1000;

    explicit CAudioPlayer(IAudioClock* pClock = nullptr);
    ~CAudioPlayer() override;
    CAudioPlayer(const CAudioPlayer&) = delete;
    CAudioPlayer& operator=(const CAudioPlayer&) = delete;

    // The jitter the ring absorbs, for the next Open (at most MAX_RING_DURATION_MS).
    void SetRingDuration(uint32_t uiMilliseconds);
    bool Open(uint32_t uiDeviceID, int32_t iNumChannels, int32_t iNumBytesPerSample, int32_t iSampleRate);
    void Close();

    // IStreamWriter: takes what fits in the ring now, 0 when the ring is full or nothing plays.
    int Write(const void* pData, int iSize) override;
    void SignalEndOfStream() override { Close(); }

    // IAudioNoticeHandler: the device's notices become messages of the thread.
    void HandleAudioNotice(CAudioStream* pStream, EAudioNotice eNotice, SAudioBuffer* pBuffer) override;

    // State read by the owner and by tests.
    bool IsOpen();
    bool IsThreadRunning() const { return m_iThreadRunning.load() != 0; }
    int32_t GetBufferSize() const { return m_iBufferSize; }
    int32_t GetRingSize() const { return m_iRingSize; }
    int32_t GetPlayBufferCount() const { return static_cast<int32_t>(m_Slots.size()); }
    uint64_t GetWritePosition();
    uint64_t GetSubmittedTotal();
    uint64_t GetPlayPosition();

protected:
    int ThreadMain(int iParameter) override;

private:
    struct SPlaySlot
    {
        uint8_t* pbData = nullptr;
        bool bInUse = false;
        uint32_t uiLength = 0;
        SAudioBuffer Header;
    };

    // Queues the buffer at the next slot; with the queue lock held.
    bool SubmitPlayBuffer(uint8_t* pbData, uint32_t uiLength);
    void HandleBufferDone(SAudioBuffer* pHeader);
    // Posts WM_QUIT to the thread and waits for its end.
    void EndThread();
    void FreeRing();

    IAudioClock* const m_pClock;
    std::mutex m_OpenCloseLock; // serialises Open and Close
    CMutualExclusion m_QueueLock;
    CMutualExclusion m_PositionLock;
    std::unique_ptr<CAudioStream> m_pDevice;
    std::shared_ptr<CMessageQueue> m_pQueue;
    SAudioFormat m_WaveFormat;
    EventObject m_DrainedEvent;
    EventObject m_ClosedEvent;
    std::vector<uint8_t> m_Ring;
    std::vector<SPlaySlot> m_Slots;
    std::atomic<uint32_t> m_uiRingDurationMs{DEFAULT_RING_DURATION_MS};
    std::atomic<bool> m_bPlaying{false};
    bool m_bThreadStarted = false;
    int32_t m_iBufferSize = 0;
    int32_t m_iRingSize = 0;
    int32_t m_iQueuedCount = 0;
    int32_t m_iNextSlot = 0;
    int32_t m_iBytesPerSecond = 0;
    std::atomic<int32_t> m_iThreadRunning{0};
    uint64_t m_uiSubmittedTotal = 0;
    uint64_t m_uiWritePosition = 0;
};

} // namespace tvx
