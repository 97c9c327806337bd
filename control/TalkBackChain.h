// STalkBackChain: the control's talk-back record and its running chain: the sound input device's
// PCM is captured (CAudioReceiver), passed through a stream buffer and its "Copy Stream" thread to
// the AAC encoder (CFAACEncoder), whose frames go as audio-out media packets to the device's
// audio-out channel (CAudioStreamProtocolTarget) through the engine.
//
// Contract: the control fills the settings and calls Start; Stop ends the capture and the target
// (a send waiting for the transport gives up at once); Shutdown (and the destructor) also drops
// the engine. The stream buffer and the encoder live with the copy thread; when the receiver
// ends, the stream ends and they go with it. The clock, when set, paces the file and null sound
// devices (tests); voice activation and the silence threshold are settings the control leaves off.
//
// Threads: the control's user-interface and polling threads, one at a time.
#pragma once

#include <cstdint>

#include "control/AudioStreamProtocolTarget.h"
#include "control/MediaPacketSink.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"

namespace tvx
{

class CAudioReceiver;
class IAudioClock;

struct STalkBackChain
{
    static constexpr int32_t DEFAULT_PACKET_SIZE = 1000;
    static constexpr int32_t STREAM_BUFFER_SIZE = 131072;

    STalkBackChain() = default;
    ~STalkBackChain();
    STalkBackChain(const STalkBackChain&) = delete;
    STalkBackChain& operator=(const STalkBackChain&) = delete;

    bool Start();
    void Stop();
    void Shutdown();

    bool m_bSelected = false;
    bool m_bRunning = false;
    bool m_bVoiceActivation = false;
    CAudioReceiver* m_pReceiver = nullptr;
    int32_t m_iSoundInputDeviceID = -1;
    int32_t m_iAudioOutChannelIndex = -1;
    int32_t m_iDeviceID = 0;
    int32_t m_iSampleRate = 0;
    int32_t m_iNumChannels = 0;
    int32_t m_iSilenceThreshold = 0;
    int32_t m_iBitRate = 0;
    int32_t m_iPacketSize = DEFAULT_PACKET_SIZE;
    CStickyPtr<IMediaPacketSink> m_pEngine;
    CStickyPtr<AutoDeleteThreadObjectImpl<CAudioStreamProtocolTarget>> m_pTarget;
    uintptr_t m_hNotifyWindow = 0;
    IAudioClock* m_pClock = nullptr;

private:
    void ForgetReceiver();
    void DropTarget();
};

} // namespace tvx
