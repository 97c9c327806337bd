/*
 * Passes stream data down to the decoder without taking the shared lock, and format reports up to
 * the owner with it held.
 */
#include "control/AudioDecoderFeed.h"

#include "foundation/ReentrantLock.h"

namespace tvx
{

CAudioDecoderFeed::CAudioDecoderFeed(IAudioDecoder* pDecoder, std::shared_ptr<CMutualExclusion> pLock,
                                     IAudioAttributesHandler* pOwner)
    : m_pDecoder(pDecoder)
    , m_pLock(std::move(pLock))
    , m_pOwner(pOwner)
{
    m_pDecoder->SetAttributesHandler(this);
}

CAudioDecoderFeed::~CAudioDecoderFeed()
{
    // The decoder is still referenced here, since members are released only after this body.
    m_pDecoder->SetAttributesHandler(nullptr);
}

int CAudioDecoderFeed::Write(const void* pData, int iSize)
{
    return m_pDecoder->Write(pData, iSize);
}

void CAudioDecoderFeed::SignalEndOfStream()
{
    m_pDecoder->SignalEndOfStream();
}

void CAudioDecoderFeed::HandleAudioAttributes(int32_t iSampleRate, int32_t iNumChannels,
                                              int32_t iNumBytesPerSample)
{
    // Covers both test and call, so Detach cannot come between them.
    CReentrantLock Lock(*m_pLock);
    if (m_pOwner != nullptr)
        m_pOwner->HandleAudioAttributes(iSampleRate, iNumChannels, iNumBytesPerSample);
}

} // namespace tvx
