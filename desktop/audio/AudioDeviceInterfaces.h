// What the sound devices share: the PCM format of a stream, the buffer record a caller queues, the
// notices a stream gives its owner, one entry of a device list, the clock that paces the file and
// null devices, and the endpoint that moves the bytes of one device.
//
// Contract: a buffer stays the caller's memory; from AddBuffer until its "done" (output) or "data"
// (input) notice the stream owns it and the caller must not touch it. Notices come on the stream's
// own thread, in queue order, and end with one "close" notice; a handler must not call the
// stream's Close from within a notice (post the notice on, as thread messages do).
//
// Threads: see each interface.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace tvx
{

struct SAudioFormat
{
    int32_t iChannels = 0;
    int32_t iSampleRate = 0;
    int32_t iBytesPerSample = 0;

    int32_t BlockAlign() const { return iChannels * iBytesPerSample; }
    int64_t BytesPerSecond() const { return static_cast<int64_t>(BlockAlign()) * iSampleRate; }
    bool IsValid() const
    {
        return iChannels > 0 && iChannels <= 8 && iSampleRate > 0 && iSampleRate <= 384000 &&
               (iBytesPerSample == 1 || iBytesPerSample == 2);
    }
};

// Flags of a buffer record.
enum EAudioBufferFlags : uint32_t
{
    eabfDone = 1,    // the stream has finished with the buffer
    eabfInQueue = 2, // queued at the stream
};

struct SAudioBuffer
{
    uint8_t* pbData = nullptr;
    uint32_t uiLength = 0;        // bytes to play, or room to record into
    uint32_t uiBytesRecorded = 0; // input: bytes filled
    uintptr_t uUser = 0;          // the caller's own value
    uint32_t uiFlags = 0;
};

enum EAudioNotice
{
    eanDone,  // an output buffer was played (or returned by Reset or Close)
    eanData,  // an input buffer was filled (or returned by Reset or Close)
    eanClose, // the stream closed; nothing follows
};

class CAudioStream;

// Called on the stream's thread. The chains post these on to their thread's message queue.
class IAudioNoticeHandler
{
public:
    virtual void HandleAudioNotice(CAudioStream* pStream, EAudioNotice eNotice, SAudioBuffer* pBuffer) = 0;

protected:
    virtual ~IAudioNoticeHandler() = default;
};

// Standard format bits of a device entry: 1 = 11.025 kHz, 2 = 22.05 kHz, 4 = 44.1 kHz (x 4 bits:
// mono 8-bit, stereo 8-bit, mono 16-bit, stereo 16-bit).
constexpr uint32_t ALL_STANDARD_AUDIO_FORMATS = 0xFFF;

struct SAudioDeviceCaps
{
    uint32_t uiDevice = 0;
    std::wstring sName;
    uint32_t uiFormats = 0;
    int32_t iChannels = 0;
};

// Time for the devices that have no hardware pace. WaitUntil returns when the time has come or
// when Wake is notified (the caller checks its state again either way); Lock is held on entry and
// on return.
class IAudioClock
{
public:
    virtual uint64_t NowMicroseconds() = 0;
    virtual void WaitUntil(uint64_t uiDue, std::unique_lock<std::mutex>& Lock,
                           std::condition_variable& Wake) = 0;

protected:
    virtual ~IAudioClock() = default;
};

// The bytes of one device. Transfer blocks for as long as the device needs (a sound card) or not
// at all (paced by the stream's clock when IsPaced is false). Used by the stream's thread only,
// except Abort, which any thread may call to end a blocked Transfer early.
class IAudioEndpoint
{
public:
    virtual ~IAudioEndpoint() = default;
    virtual bool Open(const SAudioFormat& Format) = 0;
    // Output: plays iSize bytes. Input: fills iSize bytes. False on a device error.
    virtual bool Transfer(uint8_t* pbData, int iSize) = 0;
    // Drops what the device holds (reset).
    virtual void Drop() = 0;
    virtual void Abort() = 0;
    virtual bool IsPaced() const = 0;
};

} // namespace tvx
