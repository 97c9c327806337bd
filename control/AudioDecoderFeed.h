// CAudioDecoderFeed: the link between one audio stream and its decoder. The stream's copy thread
// writes through it into the decoder, and the decoder reports its PCM format through it to the
// audio stream player. When the stream stops, the player detaches the feed under its own lock, so
// a copy thread that is still finishing the old stream never reaches a player that has moved on
// to another stream or has been deleted.
//
// Contract: made as AutoDeleteThreadObjectImpl<CAudioDecoderFeed>; holds a reference to the
// decoder, which holds the feed as its attributes handler only as long as the feed lives (whoever
// writes to the decoder holds the feed). The lock is the player's, shared so that it outlives it.
//
// Threads: Write and SignalEndOfStream on the writing thread; HandleAudioAttributes on the thread
// the decoder writes on; Detach on the player's threads with the shared lock held.
#pragma once

#include <memory>

#include "desktop/player/AudioDecoderInterfaces.h"
#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"

namespace tvx
{

class CAudioDecoderFeed : public IStreamWriter, public IAudioAttributesHandler
{
public:
    CAudioDecoderFeed(IAudioDecoder* pDecoder, std::shared_ptr<CMutualExclusion> pLock,
                      IAudioAttributesHandler* pOwner);
    ~CAudioDecoderFeed() override;
    CAudioDecoderFeed(const CAudioDecoderFeed&) = delete;
    CAudioDecoderFeed& operator=(const CAudioDecoderFeed&) = delete;

    int Write(const void* pData, int iSize) override;
    void SignalEndOfStream() override;
    void HandleAudioAttributes(int32_t iSampleRate, int32_t iNumChannels,
                               int32_t iNumBytesPerSample) override;

    // With the shared lock held: no report reaches the owner any more.
    void Detach() { m_pOwner = nullptr; }

private:
    CStickyPtr<IAudioDecoder> m_pDecoder;
    const std::shared_ptr<CMutualExclusion> m_pLock;
    IAudioAttributesHandler* m_pOwner;
};

} // namespace tvx
