// CAudioReceiver: captures 16-bit PCM from one sound input device on its thread "Audio Receiver"
// and passes each filled buffer on to its target (the talk-back chain's stream buffer), optionally
// also to a WAV capture file. With voice activation, three quiet buffers in a row tell the
// empty-input listener and pass nothing on until the input is loud again.
//
// Contract: not counted. After Open the receiver belongs to Close: Close hands it to its own
// thread, which deletes it once the device has given back every buffer (or deletes it at once
// when no thread started); the caller forgets it. Capture never blocks: buffers go back to the
// device from the thread, and the target takes what fits. The capture file is finished on the
// thread that writes it, when the receiver is deleted.
//
// Threads: Open, StartCapture, StopCapture and Close on one owning thread; the buffers, Forward,
// the target's Write and the listener on "Audio Receiver".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/EmptyInputListener.h"
#include "desktop/audio/AudioDeviceInterfaces.h"
#include "foundation/FileAccess.h"
#include "foundation/SimpleThread.h"
#include "foundation/StickyPtr.h"
#include "foundation/StreamInterfaces.h"

namespace tvx
{

class CAudioStream;
class CMessageQueue;

class CAudioReceiver : public CSimpleThread, public IAudioNoticeHandler
{
public:
    static constexpr int32_t CAPTURE_SLOTS = 20;
    static constexpr int32_t SLOT_BYTES = 4096;
    static constexpr int32_t QUIET_BUFFERS_TO_END = 3;
    static constexpr uint32_t WAV_HEADER_BYTES = 44;

    explicit CAudioReceiver(IAudioClock* pClock = nullptr);

    bool Open(uint32_t uiDeviceID, int32_t iNumChannels, int32_t iNumBytesPerSample, int32_t iSampleRate);
    bool StartCapture();
    void StopCapture();
    // Ends the capture; the object is gone (or going) when it returns.
    void Close();

    void SetTarget(IStreamWriter* pTarget) { m_pTarget = pTarget; }
    void SetEmptyInputListener(IEmptyInputListener* pListener);
    void SetSilenceThreshold(int32_t iThreshold) { m_iSilenceThreshold = iThreshold; }
    void SetVoiceActivation(bool bVoiceActivation) { m_bVoiceActivation = bVoiceActivation; }
    // Before Open; a path not empty records what is passed on as a WAV file.
    void SetCaptureFilePath(const std::wstring& Path) { m_CaptureFilePath = Path; }
    void SetBufferDuration(double dSeconds) { m_dBufferDuration = dSeconds; }

    void Forward(const uint8_t* pbData, int32_t iSize);
    bool IsLevelBeyondMinimum(const uint8_t* pbData, int32_t iSize) const;
    int32_t GetBufferSize() const { return m_iBufferSize; }
    int32_t GetState() const { return m_iState.load(); }

    // IAudioNoticeHandler: the device's notices become messages of the thread.
    void HandleAudioNotice(CAudioStream* pStream, EAudioNotice eNotice, SAudioBuffer* pBuffer) override;

    // The 44-byte header of a PCM WAV file with uiDataSize bytes of samples.
    static void MakeWavHeader(uint8_t (&abHeader)[WAV_HEADER_BYTES], int32_t iChannels, int32_t iSampleRate,
                              int32_t iBytesPerSample, uint32_t uiDataSize);

protected:
    int ThreadMain(int iParameter) override;

private:
    struct SCaptureSlot
    {
        uint8_t* pbData = nullptr;
        bool bQueued = false;
        bool bPrepared = false;
        SAudioBuffer Header;
    };

    ~CAudioReceiver() override;
    bool AddBuffer(int32_t iSlot);
    void HandleBufferData(SAudioBuffer* pHeader);
    void FinishCaptureFile();

    IAudioClock* const m_pClock;
    std::atomic<int32_t> m_iState{0};
    std::unique_ptr<CAudioStream> m_pDevice;
    std::shared_ptr<CMessageQueue> m_pQueue;
    int32_t m_iBufferSize = 0;
    int32_t m_iSilenceThreshold = 0;
    int32_t m_iSampleRate = 0;
    int32_t m_iChannels = 0;
    int32_t m_iBytesPerSample = 0;
    int32_t m_iQuietBuffers = 0;
    bool m_bThreadStarted = false;
    bool m_bVoiceActivation = false;
    std::vector<uint8_t> m_BufferMemory;
    double m_dBufferDuration = 0.0;
    CStickyPtr<IStreamWriter> m_pTarget;
    CStickyPtr<IEmptyInputListener> m_pEmptyInputListener;
    CFileAccess m_CaptureFile;
    std::wstring m_CaptureFilePath;
    SCaptureSlot m_aSlots[CAPTURE_SLOTS];
};

} // namespace tvx
