// CAudioStreamPlayer: plays the audio channel of the control's device. It takes the device's audio
// media packets, keeps those of the selected device and channel in sequence, rebuilds fragmented
// frames and feeds the encoded stream through a stream buffer and its "Copy Stream" thread to a
// decoder from the decoder factory; once the decoder knows the PCM format, an audio player on the
// chosen sound device plays its output.
//
// Contract: owned by the control (not counted). Every operation runs under the player's lock,
// taken as a CReentrantLock, so the decoder may report its format from within a write on a thread
// that holds it (and a packet that starts a stream may stop the previous one) without a relock. A
// stream that stops (codec change, device gone, sequence 0, a failed sound device, destruction)
// ends its decoder, its copy thread and its audio player; each new stream gets a stream buffer of
// its own, so the copy thread of an old stream never reads a new one. The factory must outlive the
// object. The clock, when given, paces the file and null sound devices (tests).
//
// Threads: HandleMediaPacket on the polling thread; the selection operations on the polling and
// user-interface threads; SetSoundDeviceID on the user-interface thread; HandleAudioAttributes on
// the decoder's writing thread.
#pragma once

#include <cstdint>
#include <memory>

#include "desktop/player/AudioDecoderInterfaces.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MediaPacketDescriptor.h"
#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"

namespace tvx
{

class CAudioDecoderFeed;
class CAudioPlayer;
class CFrameAssembler;
class CSafeStreamBuffer;
class IAudioClock;
class IAudioDecoderFactory;

// Results of HandleMediaPacket.
enum EAudioPacketResult : int
{
    eaprTaken = 0,
    eaprNotSelected = 1,
    eaprOtherChannel = 2,
    eaprNoPayload = 3,
    eaprDecoderFailed = 4,
    eaprBufferFull = 5,
    eaprRefused = 6,
    eaprNotEnabled = 7,
    eaprNoCopyThread = 8,
};

class CAudioStreamPlayer : public IAudioAttributesHandler
{
public:
    static constexpr int32_t STREAM_BUFFER_SIZE = 131072;
    static constexpr uint32_t NO_SEQUENCE = 2147483647u;

    CAudioStreamPlayer(int32_t iSoundDeviceID, IAudioDecoderFactory* pFactory, IAudioClock* pClock = nullptr);
    ~CAudioStreamPlayer() override;
    CAudioStreamPlayer(const CAudioStreamPlayer&) = delete;
    CAudioStreamPlayer& operator=(const CAudioStreamPlayer&) = delete;

    void Select(int32_t iDeviceID, int32_t iAudioChannelIndex, bool bEnabled);
    void SetCodec(int32_t iCodec);
    // The channel's format as the device's status gives it (for the codecs whose bytes do not
    // carry it); a change ends the running stream, so the next packet starts one in the new format.
    void SetStreamFormat(int32_t iSampleRate, int32_t iNumChannels, int32_t iBitRate);
    void ResumeForDevice(int32_t iDeviceID);
    void StopForDevice(int32_t iDeviceID);
    void SetSoundDeviceID(int32_t iSoundDeviceID);
    // EAudioPacketResult.
    int HandleMediaPacket(const SMediaPacketDescriptor& Packet);
    void HandleAudioAttributes(int32_t iSampleRate, int32_t iNumChannels,
                               int32_t iNumBytesPerSample) override;
    // Starts a stream with its first bytes: the bytes the decoder consumed, -1 when none could start.
    int32_t Start(const uint8_t* pData, int32_t iSize);
    void Stop();

    // State read by the control and by tests.
    int32_t GetSoundDeviceID();
    int32_t GetDeviceID();
    int32_t GetChannelIndex();
    int32_t GetCodec();
    bool IsEnabled();
    bool IsSelected();
    bool HasDecoder();
    uint32_t GetLastSequenceNumber();
    // The open audio player with a reference for the caller, or none.
    CStickyPtr<AutoDeleteThreadObjectImpl<CAudioPlayer>> GetPlayer();

private:
    using CPlayerObject = AutoDeleteThreadObjectImpl<CAudioPlayer>;

    CStickyPtr<CPlayerObject> CreatePlayer();
    void NewStreamBuffer();

    const std::shared_ptr<CMutualExclusion> m_pLock;
    int32_t m_iSoundDeviceID;
    bool m_bSelected = false;
    int32_t m_iDeviceID = -1;
    int32_t m_iAudioChannelIndex = -1;
    int32_t m_iNumChannels = 0;
    int32_t m_iSampleRate = 0;
    int32_t m_iBytesPerSample = 0;
    bool m_bEnabled = false;
    uint32_t m_uiLastSequenceNumber = NO_SEQUENCE;
    int32_t m_iCodec = 0;
    int32_t m_iStreamSampleRate = 0;
    int32_t m_iStreamNumChannels = 0;
    int32_t m_iStreamBitRate = 0;
    std::unique_ptr<CFrameAssembler> m_pFrameAssembler;
    CStickyPtr<AutoDeleteThreadObjectImpl<CSafeStreamBuffer>> m_pStreamBuffer;
    CStickyPtr<CPlayerObject> m_pPlayer;
    IAudioDecoderFactory* const m_pFactory;
    IAudioClock* const m_pClock;
    CStickyPtr<IAudioDecoder> m_pDecoder;
    CStickyPtr<AutoDeleteThreadObjectImpl<CAudioDecoderFeed>> m_pFeed;
};

} // namespace tvx
