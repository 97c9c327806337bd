/*
 * Turns an encoded audio byte stream into interleaved 16-bit PCM. Write cuts its input into
 * packets, with libavcodec's parser for AAC and by m_iBlockAlign for the other codecs, and
 * DecodePacket runs each packet through the codec and hands the resulting frames to DeliverFrame,
 * which converts them and passes them to the output. Initialize has to succeed before anything
 * else is called, and SetStreamFormat may then replace the codec context. m_Lock covers just the
 * output and handler pointers; codec state, m_Held and m_Pcm have no lock and belong to the
 * writing thread.
 */
#include "desktop/player/AudioDecoder.h"

#include <cmath>
#include <cstring>

// The libavcodec headers have no C++ linkage guards of their own; without this block their
// functions would get mangled names and fail to link.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "foundation/AutoDeleteThreadObjectImpl.h"

namespace tvx
{

namespace
{

// Unparsed codecs are fed in blocks of this many bytes at most, so a large write never makes
// one huge frame.
constexpr int MAX_BLOCK_BYTES = 4096;

int16_t ToSample(float fValue)
{
    // Full scale is 32768, so 0.5 gives 16384 and -1.0 gives -32768 exactly, but 1.0 gives 32768,
    // one more than int16_t holds. The clamp comes before the cast because casting an out-of-range
    // float is undefined.
    const float fScaled = std::nearbyint(fValue * 32768.0f);
    return static_cast<int16_t>(fScaled > 32767.0f ? 32767.0f : (fScaled < -32768.0f ? -32768.0f : fScaled));
}

} // namespace

IAudioDecoder* CreateAudioDecoder(const char* szCodecName)
{
    auto* pDecoder = new AutoDeleteThreadObjectImpl<CAudioDecoder>();
    if (!pDecoder->Initialize(szCodecName))
    {
        // The new object has count 0, so this pair takes it to 1 and back to 0, which makes it
        // delete itself. The destructor copes with a half-finished Initialize, as libavcodec's
        // free functions accept null.
        pDecoder->AddRef();
        pDecoder->Release();
        return nullptr;
    }
    return pDecoder;
}

bool CAudioDecoder::Initialize(const char* szCodecName)
{
    if (szCodecName == nullptr)
        return false;
    AVCodecID eCodec;
    // These defaults describe 8 kHz mono telephone audio. A rate of 0 marks the codec that goes
    // through the parser, and its m_iBlockAlign stays 0 because Write never divides by it on that
    // path.
    int iRate = 8000;
    int iBitsPerCodedSample = 0;
    if (std::strcmp(szCodecName, "aac") == 0)
    {
        eCodec = AV_CODEC_ID_AAC;
        iRate = 0;
    }
    else if (std::strcmp(szCodecName, "pcma") == 0)
        eCodec = AV_CODEC_ID_PCM_ALAW, m_iBlockAlign = 1;
    else if (std::strcmp(szCodecName, "pcmu") == 0)
        eCodec = AV_CODEC_ID_PCM_MULAW, m_iBlockAlign = 1;
    else if (std::strcmp(szCodecName, "g726") == 0)
        eCodec = AV_CODEC_ID_ADPCM_G726, m_iBlockAlign = 1, iBitsPerCodedSample = 4;
    else if (std::strcmp(szCodecName, "pcm") == 0)
        eCodec = AV_CODEC_ID_PCM_S16LE, m_iBlockAlign = 2;
    else
        return false;
    m_iCodecId = static_cast<int>(eCodec);
    // The format is still mono here, so a sample unit equals one sample of one channel.
    // SetStreamFormat multiplies this value by the channel count; for 16-bit stereo that makes 2 *
    // 2 = 4 bytes.
    m_iSampleBytes = m_iBlockAlign;

    const AVCodec* pCodec = avcodec_find_decoder(eCodec);
    if (pCodec == nullptr)
        return false;
    m_pContext = avcodec_alloc_context3(pCodec);
    m_pFrame = av_frame_alloc();
    m_pPacket = av_packet_alloc();
    if (m_pContext == nullptr || m_pFrame == nullptr || m_pPacket == nullptr)
        return false;
    if (iRate > 0)
    {
        // Raw samples carry no header, so rate, channels and code size must be set before
        // avcodec_open2. For G.726, 4 bits at 8000 Hz is 32 kbit/s.
        m_pContext->sample_rate = iRate;
        av_channel_layout_default(&m_pContext->ch_layout, 1);
        m_pContext->bits_per_coded_sample = iBitsPerCodedSample;
    }
    else
    {
        m_pParser = av_parser_init(eCodec);
        if (m_pParser == nullptr)
            return false;
    }
    return avcodec_open2(m_pContext, pCodec, nullptr) >= 0;
}

bool CAudioDecoder::SetStreamFormat(int32_t iSampleRate, int32_t iNumChannels, int32_t iBitRate)
{
    if (m_pParser != nullptr)
        return true; // ADTS carries its own format
    const auto eCodec = static_cast<AVCodecID>(m_iCodecId);
    constexpr int32_t MAX_RATE = 192000;
    constexpr int32_t MAX_CHANNELS = 8;
    if (iSampleRate <= 0 || iSampleRate > MAX_RATE || iNumChannels <= 0 || iNumChannels > MAX_CHANNELS)
        return false;
    int iBitsPerCodedSample = 0;
    if (eCodec == AV_CODEC_ID_ADPCM_G726)
    {
        // G.726 runs at 16, 24, 32 or 40 kbit/s: 2 to 5 bits a sample, one channel.
        if (iNumChannels != 1 || iBitRate <= 0 || iBitRate % iSampleRate != 0)
            return false;
        // For example, 24000 bit/s at 8000 Hz gives 3 bits a sample. The remainder test above has
        // already refused rates that don't divide evenly.
        iBitsPerCodedSample = iBitRate / iSampleRate;
        if (iBitsPerCodedSample < 2 || iBitsPerCodedSample > 5)
            return false;
    }
    const AVCodec* pCodec = avcodec_find_decoder(eCodec);
    // The new context is built and opened beside the old one, which is replaced only after
    // everything has succeeded, so a refused format leaves the decoder working as before.
    AVCodecContext* pContext = pCodec != nullptr ? avcodec_alloc_context3(pCodec) : nullptr;
    if (pContext == nullptr)
        return false;
    pContext->sample_rate = iSampleRate;
    av_channel_layout_default(&pContext->ch_layout, iNumChannels);
    pContext->bits_per_coded_sample = iBitsPerCodedSample;
    if (avcodec_open2(pContext, pCodec, nullptr) < 0)
    {
        avcodec_free_context(&pContext);
        return false;
    }
    avcodec_free_context(&m_pContext);
    m_pContext = pContext;
    // G.726 packs its codes across bytes: a block is whole codes ending on a byte, 8 codes of 3
    // or 5 bits (3 or 5 bytes), or 1 byte of 2- or 4-bit codes.
    if (eCodec == AV_CODEC_ID_ADPCM_G726)
        m_iBlockAlign = iBitsPerCodedSample % 2 == 0 ? 1 : iBitsPerCodedSample;
    else
        m_iBlockAlign = m_iSampleBytes * iNumChannels;
    // Bytes held back were cut by the old block size and would shift every later sample under the
    // new one.
    m_Held.clear();
    return true;
}

CAudioDecoder::~CAudioDecoder()
{
    // Still set when no end of stream was signalled; SignalEndOfStream gives this reference up
    // itself.
    if (m_pOutput != nullptr)
        m_pOutput->Release();
    av_parser_close(m_pParser);
    avcodec_free_context(&m_pContext);
    av_frame_free(&m_pFrame);
    av_packet_free(&m_pPacket);
}

int CAudioDecoder::Write(const void* pData, int iSize)
{
    if (iSize < 0 || (iSize > 0 && pData == nullptr) || m_bEnded)
        return -1;
    const auto* pb = static_cast<const uint8_t*>(pData);
    bool bFailed = false;
    if (m_pParser != nullptr)
    {
        int iLeft = iSize;
        while (iLeft > 0)
        {
            uint8_t* pbFrame = nullptr;
            int iFrameSize = 0;
            // The parser takes some of the input and reports a frame once it has a complete one; a
            // size of 0 means it wants more bytes. The frame may lie in the parser's own buffer,
            // so it is decoded before the next parse call can overwrite it.
            const int iUsed = av_parser_parse2(m_pParser, m_pContext, &pbFrame, &iFrameSize, pb, iLeft,
                                               AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (iUsed < 0)
                return -1;
            pb += iUsed;
            iLeft -= iUsed;
            if (iFrameSize > 0)
            {
                m_pPacket->data = pbFrame;
                m_pPacket->size = iFrameSize;
                // A bad frame doesn't stop the loop: the rest of the input is still decoded, and
                // the failure shows only in the return value. A caller that gets -1 from here
                // should go on with new data and not send the same bytes again.
                bFailed |= !DecodePacket(m_pPacket);
            }
        }
        return bFailed ? -1 : iSize;
    }

    // Whole sample units only; a split one waits for the next write.
    std::vector<uint8_t> Block;
    int iLeft = iSize;
    while (iLeft > 0 || !m_Held.empty())
    {
        Block.assign(m_Held.begin(), m_Held.end());
        m_Held.clear();
        const int iTake = std::min(iLeft, MAX_BLOCK_BYTES);
        Block.insert(Block.end(), pb, pb + iTake);
        pb += iTake;
        iLeft -= iTake;
        // With 6-byte units, a first block of 4096 bytes decodes 4092 and holds 4; the next takes
        // 4 + 4096 = 4100, decodes 4098 and holds 2. Fewer bytes than one unit decode nothing and
        // stay in m_Held.
        const size_t uWhole = Block.size() - Block.size() % static_cast<size_t>(m_iBlockAlign);
        m_Held.assign(Block.begin() + static_cast<std::ptrdiff_t>(uWhole), Block.end());
        if (uWhole > 0)
        {
            m_pPacket->data = Block.data();
            m_pPacket->size = static_cast<int>(uWhole);
            bFailed |= !DecodePacket(m_pPacket);
        }
        // Needed because the loop condition also holds while m_Held has bytes: a leftover partial
        // unit would otherwise keep it turning with no input to complete it.
        if (iLeft == 0)
            break;
    }
    return bFailed ? -1 : iSize;
}

bool CAudioDecoder::DecodePacket(const AVPacket* pPacket)
{
    // A null packet puts the codec into draining mode. AVERROR_EOF means it was drained before,
    // which isn't a decoding error.
    const int iSent = avcodec_send_packet(m_pContext, pPacket);
    bool bOk = iSent >= 0 || iSent == AVERROR_EOF;
    for (;;)
    {
        // One packet can give no frame or several. Taking all of them until EAGAIN leaves the
        // codec ready to accept the next packet.
        const int iResult = avcodec_receive_frame(m_pContext, m_pFrame);
        if (iResult == AVERROR(EAGAIN) || iResult == AVERROR_EOF)
            break;
        if (iResult < 0)
            return false;
        bOk &= DeliverFrame();
        av_frame_unref(m_pFrame);
    }
    return bOk;
}

bool CAudioDecoder::DeliverFrame()
{
    const int iChannels = m_pFrame->ch_layout.nb_channels;
    const int iSamples = m_pFrame->nb_samples;
    if (iChannels <= 0 || iSamples <= 0 || m_pFrame->sample_rate <= 0)
        return false;
    // The buffer is a member so that its memory is reused from frame to frame.
    m_Pcm.resize(static_cast<size_t>(iChannels) * static_cast<size_t>(iSamples));
    const auto eFormat = static_cast<AVSampleFormat>(m_pFrame->format);
    for (int c = 0; c < iChannels; ++c)
        for (int i = 0; i < iSamples; ++i)
        {
            int16_t sValue;
            // Packed formats keep all channels interleaved in plane 0, planar ones have a plane
            // for each channel. Either way sample i of channel c lands at i * iChannels + c, so in
            // stereo sample 3 of channel 1 goes to index 7.
            switch (eFormat)
            {
                case AV_SAMPLE_FMT_S16:
                    sValue = reinterpret_cast<const int16_t*>(m_pFrame->extended_data[0])[i * iChannels + c];
                    break;
                case AV_SAMPLE_FMT_S16P:
                    sValue = reinterpret_cast<const int16_t*>(m_pFrame->extended_data[c])[i];
                    break;
                case AV_SAMPLE_FMT_FLT:
                    sValue = ToSample(
                        reinterpret_cast<const float*>(m_pFrame->extended_data[0])[i * iChannels + c]);
                    break;
                case AV_SAMPLE_FMT_FLTP:
                    sValue = ToSample(reinterpret_cast<const float*>(m_pFrame->extended_data[c])[i]);
                    break;
                default:
                    return false;
            }
            m_Pcm[static_cast<size_t>(i) * static_cast<size_t>(iChannels) + static_cast<size_t>(c)] = sValue;
        }

    // The handler may set the output from within its call, so no lock is held across it.
    if (!m_bAttributesSent)
    {
        // Set even when there is no handler, so one installed after the first delivered frame
        // isn't told the format.
        m_bAttributesSent = true;
        IAudioAttributesHandler* pHandler;
        {
            std::lock_guard<std::mutex> Guard(m_Lock);
            pHandler = m_pHandler;
        }
        if (pHandler != nullptr)
            pHandler->HandleAudioAttributes(m_pFrame->sample_rate, iChannels, 2);
    }
    IStreamWriter* pOutput;
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        pOutput = m_pOutput;
        // The extra reference keeps the output alive through Write, even if SetOutput on another
        // thread drops the decoder's own reference meanwhile.
        if (pOutput != nullptr)
            pOutput->AddRef();
    }
    if (pOutput != nullptr)
    {
        // The sink never waits; what it cannot take now is dropped, as a live stream must be.
        pOutput->Write(m_Pcm.data(), static_cast<int>(m_Pcm.size() * sizeof(int16_t)));
        pOutput->Release();
    }
    return true;
}

void CAudioDecoder::SignalEndOfStream()
{
    // A second call skips the decoding but still passes the end on to an output set since the
    // first.
    if (!m_bEnded)
    {
        m_bEnded = true;
        if (m_pParser != nullptr)
        {
            uint8_t* pbFrame = nullptr;
            int iFrameSize = 0;
            // Empty input tells the parser that nothing follows, so it gives out a last frame it
            // was still holding.
            av_parser_parse2(m_pParser, m_pContext, &pbFrame, &iFrameSize, nullptr, 0, AV_NOPTS_VALUE,
                             AV_NOPTS_VALUE, 0);
            if (iFrameSize > 0)
            {
                m_pPacket->data = pbFrame;
                m_pPacket->size = iFrameSize;
                DecodePacket(m_pPacket);
            }
        }
        DecodePacket(nullptr);
    }
    IStreamWriter* pOutput;
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        pOutput = m_pOutput;
        // The member's reference moves to the local pointer, so the Release below balances the
        // AddRef in SetOutput and the destructor finds nothing left to release.
        m_pOutput = nullptr;
    }
    if (pOutput != nullptr)
    {
        pOutput->SignalEndOfStream();
        pOutput->Release();
    }
}

void CAudioDecoder::SetOutput(IStreamWriter* pOutput)
{
    // Taking the new reference before dropping the old one lets the same output be set again
    // without its count reaching 0 in between. The old one is released outside m_Lock, since that
    // may run its destructor.
    if (pOutput != nullptr)
        pOutput->AddRef();
    IStreamWriter* pOld;
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        pOld = m_pOutput;
        m_pOutput = pOutput;
    }
    if (pOld != nullptr)
        pOld->Release();
}

void CAudioDecoder::SetAttributesHandler(IAudioAttributesHandler* pHandler)
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    // No reference is taken, and DeliverFrame calls the handler outside the lock, so the handler
    // must outlive any Write or SignalEndOfStream that may still reach it.
    m_pHandler = pHandler;
}

} // namespace tvx
