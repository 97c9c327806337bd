/*
 * Turns blocks of interleaved 16-bit PCM into AAC frames through libavcodec, with or without an
 * ADTS header. Open checks and records the rate and channels; the codec context itself is made by
 * OpenCodec, from SetConfiguration or else from the first Encode. Encode converts a block to float
 * planes and sends it, and TakePacket fetches at most one finished packet and writes it out. A
 * call with no samples switches to draining, after which new blocks are refused until the encoder
 * is closed and opened again.
 */
#include "desktop/aac/AacEncoder.h"

#include <cstring>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace tvx
{

namespace
{

// AAC frames hold 1024 samples per channel. The format allows a decoder's buffer 6144 bits per
// channel, but libavcodec's encoder goes beyond that (a transient just before the drain makes
// frames of over 800 bytes at 16 kHz mono); its packets are at most 8192 bytes per channel.
constexpr uint32_t FRAME_SAMPLES = 1024;
constexpr uint32_t MAX_FRAME_BYTES_PER_CHANNEL = 8192;
constexpr uint32_t ADTS_HEADER_BYTES = 7;
// The frame length field of an ADTS header has 13 bits.
constexpr uint32_t ADTS_MAX_FRAME_BYTES = 8191;

// The position in this table is the rate index written into the ADTS header, so the order must not
// change: 16000 is index 8.
constexpr uint32_t ADTS_RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};

int RateIndex(uint32_t uiSampleRate)
{
    for (int i = 0; i < static_cast<int>(sizeof(ADTS_RATES) / sizeof(ADTS_RATES[0])); ++i)
        if (ADTS_RATES[i] == uiSampleRate)
            return i;
    return -1;
}

} // namespace

CAacEncoder::~CAacEncoder()
{
    Close();
}

bool CAacEncoder::Open(uint32_t uiSampleRate, uint32_t uiChannels, uint32_t& uiInputSamples,
                       uint32_t& uiMaxOutputBytes)
{
    Close();
    const int iRateIndex = RateIndex(uiSampleRate);
    if (iRateIndex < 0 || uiChannels < 1 || uiChannels > 2)
        return false;
    if (avcodec_find_encoder(AV_CODEC_ID_AAC) == nullptr)
        return false;
    m_uiSampleRate = uiSampleRate;
    m_uiChannels = uiChannels;
    m_iRateIndex = iRateIndex;
    m_Configuration = SAacEncoderConfiguration();
    m_bOpen = true;
    // The input count covers all channels: 1024 for mono, 2048 for stereo. The output size leaves
    // room for the header: 8199 bytes for mono, 16391 for stereo.
    uiInputSamples = FRAME_SAMPLES * uiChannels;
    uiMaxOutputBytes = MAX_FRAME_BYTES_PER_CHANNEL * uiChannels + ADTS_HEADER_BYTES;
    return true;
}

bool CAacEncoder::SetConfiguration(const SAacEncoderConfiguration& Configuration)
{
    // m_llNextPts leaves 0 with the first block, so it also tells that encoding has begun;
    // replacing the context then would lose the audio it still holds.
    if (!m_bOpen || m_llNextPts != 0 || m_bDraining)
        return false;
    // The bandwidth may not exceed half the sample rate, the highest frequency the samples can
    // carry: 8000 Hz at a rate of 16000.
    if (Configuration.iObjectType != 2 || Configuration.iInputFormat != 1 ||
        (Configuration.iOutputFormat != 0 && Configuration.iOutputFormat != 1) ||
        (Configuration.iMpegVersion != 0 && Configuration.iMpegVersion != 1) ||
        Configuration.uiBandwidth > m_uiSampleRate / 2)
        return false;
    m_Configuration = Configuration;
    return OpenCodec();
}

bool CAacEncoder::OpenCodec()
{
    // Freeing also sets the pointer to null, so an early return below leaves no context and the
    // next Encode tries to open one again.
    avcodec_free_context(&m_pContext);
    const AVCodec* pCodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (pCodec == nullptr)
        return false;
    m_pContext = avcodec_alloc_context3(pCodec);
    if (m_pContext == nullptr)
        return false;
    m_pContext->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_pContext->sample_rate = static_cast<int>(m_uiSampleRate);
    av_channel_layout_default(&m_pContext->ch_layout, static_cast<int>(m_uiChannels));
    m_pContext->profile = FF_PROFILE_AAC_LOW;
    // The setting is per channel while libavcodec wants the total: 32000 for stereo becomes 64000.
    m_pContext->bit_rate = static_cast<int64_t>(m_Configuration.uiBitRatePerChannel) * m_uiChannels;
    m_pContext->cutoff = static_cast<int>(m_Configuration.uiBandwidth);
    // One tick is one sample, which lets Encode count timestamps in samples: 0, 1024, 2048.
    m_pContext->time_base = AVRational{1, static_cast<int>(m_uiSampleRate)};
    av_opt_set_int(m_pContext->priv_data, "aac_tns", m_Configuration.bTemporalNoiseShaping ? 1 : 0, 0);
    // Encode fills blocks of exactly FRAME_SAMPLES, so a codec that opens with another frame size
    // is refused as well.
    if (avcodec_open2(m_pContext, pCodec, nullptr) < 0 ||
        m_pContext->frame_size != static_cast<int>(FRAME_SAMPLES))
    {
        avcodec_free_context(&m_pContext);
        return false;
    }
    // Frame and packet do not depend on the settings and are kept when the codec is opened again;
    // Close frees them.
    if (m_pFrame == nullptr)
        m_pFrame = av_frame_alloc();
    if (m_pPacket == nullptr)
        m_pPacket = av_packet_alloc();
    return m_pFrame != nullptr && m_pPacket != nullptr;
}

int CAacEncoder::Encode(const int16_t* psSamples, uint32_t uiSampleCount, uint8_t* pbOutput,
                        uint32_t uiOutputSize)
{
    if (!m_bOpen || pbOutput == nullptr || uiSampleCount > FRAME_SAMPLES * m_uiChannels ||
        (uiSampleCount > 0 && psSamples == nullptr))
        return -1;
    // Encoding without an explicit configuration uses the defaults, as the original library does.
    if (m_pContext == nullptr && !OpenCodec())
        return -1;
    if (uiSampleCount == 0)
    {
        if (!m_bDraining)
        {
            // The null frame that starts the drain is sent once; m_bDraining makes later empty
            // calls only fetch what is left.
            m_bDraining = true;
            if (avcodec_send_frame(m_pContext, nullptr) < 0)
                return -1;
        }
        return TakePacket(pbOutput, uiOutputSize);
    }
    if (m_bDraining)
        return -1;

    // The encoder may still hold a reference to the last block's samples, so each block gets a new
    // buffer instead of overwriting the old one.
    av_frame_unref(m_pFrame);
    m_pFrame->format = AV_SAMPLE_FMT_FLTP;
    m_pFrame->nb_samples = static_cast<int>(FRAME_SAMPLES);
    m_pFrame->sample_rate = static_cast<int>(m_uiSampleRate);
    if (av_channel_layout_copy(&m_pFrame->ch_layout, &m_pContext->ch_layout) < 0 ||
        av_frame_get_buffer(m_pFrame, 0) < 0)
        return -1;
    // Interleaved 16-bit in, one float plane per channel out; a short block ends in silence.
    const uint32_t uiFrames = uiSampleCount / m_uiChannels;
    // A stereo block of 1000 samples gives 500 values per plane, and the other 524 are set to 0.
    // The scale maps -32768 to -1.0 and 32767 to just below 1.0.
    for (uint32_t c = 0; c < m_uiChannels; ++c)
    {
        float* pfPlane = reinterpret_cast<float*>(m_pFrame->extended_data[c]);
        for (uint32_t i = 0; i < uiFrames; ++i)
            pfPlane[i] = static_cast<float>(psSamples[i * m_uiChannels + c]) * (1.0f / 32768.0f);
        for (uint32_t i = uiFrames; i < FRAME_SAMPLES; ++i)
            pfPlane[i] = 0.0f;
    }
    m_pFrame->pts = m_llNextPts;
    m_llNextPts += FRAME_SAMPLES;

    int iResult = avcodec_send_frame(m_pContext, m_pFrame);
    int iWritten = 0;
    if (iResult == AVERROR(EAGAIN))
    {
        // A frame is waiting: hand it out first, then the new block goes in.
        iWritten = TakePacket(pbOutput, uiOutputSize);
        if (iWritten < 0)
            return -1;
        // A packet this second send produces stays in the codec for the next call, since the
        // caller's buffer has room for one frame only.
        iResult = avcodec_send_frame(m_pContext, m_pFrame);
        if (iResult < 0)
            return -1;
        return iWritten;
    }
    if (iResult < 0)
        return -1;
    return TakePacket(pbOutput, uiOutputSize);
}

int CAacEncoder::TakePacket(uint8_t* pbOutput, uint32_t uiOutputSize)
{
    const int iResult = avcodec_receive_packet(m_pContext, m_pPacket);
    // EAGAIN means the encoder needs more input, EOF that the drain is complete; neither is an
    // error, so both report no bytes.
    if (iResult == AVERROR(EAGAIN) || iResult == AVERROR_EOF)
        return 0;
    if (iResult < 0)
        return -1;
    const bool bAdts = m_Configuration.iOutputFormat == 1;
    const uint32_t uiPayload = static_cast<uint32_t>(m_pPacket->size);
    const uint32_t uiTotal = uiPayload + (bAdts ? ADTS_HEADER_BYTES : 0);
    // A frame that does not fit is dropped whole, not cut, and the call fails. With ADTS the total
    // must also fit the 13-bit length field.
    if (uiTotal > uiOutputSize || (bAdts && uiTotal > ADTS_MAX_FRAME_BYTES))
    {
        av_packet_unref(m_pPacket);
        return -1;
    }
    uint8_t* pb = pbOutput;
    if (bAdts)
    {
        // Sync word, ID, layer 0, no CRC; LC profile, rate index, channel configuration; frame
        // length with the header; buffer fullness 0x7FF (variable rate); one raw block.
        pb[0] = 0xFF;
        // 0xF1 has the ID bit clear for MPEG-4; iMpegVersion 1 sets it, giving 0xF9.
        pb[1] = static_cast<uint8_t>(0xF1 | (m_Configuration.iMpegVersion << 3));
        pb[2] = static_cast<uint8_t>(((2 - 1) << 6) | (m_iRateIndex << 2) | ((m_uiChannels >> 2) & 1));
        // The 13-bit length is split 2, 8 and 3 bits over bytes 3 to 5. A mono payload of 193
        // bytes makes a total of 200, so these bytes become 0x40, 0x19 and 0x1F.
        pb[3] = static_cast<uint8_t>(((m_uiChannels & 3) << 6) | ((uiTotal >> 11) & 3));
        pb[4] = static_cast<uint8_t>((uiTotal >> 3) & 0xFF);
        pb[5] = static_cast<uint8_t>(((uiTotal & 7) << 5) | 0x1F);
        pb[6] = 0xFC;
        pb += ADTS_HEADER_BYTES;
    }
    std::memcpy(pb, m_pPacket->data, uiPayload);
    av_packet_unref(m_pPacket);
    return static_cast<int>(uiTotal);
}

void CAacEncoder::Close()
{
    // The libavcodec free calls accept null and clear the pointers, so closing twice, or before
    // any Open, does nothing harmful to the state.
    avcodec_free_context(&m_pContext);
    av_frame_free(&m_pFrame);
    av_packet_free(&m_pPacket);
    m_Configuration = SAacEncoderConfiguration();
    m_uiSampleRate = 0;
    m_uiChannels = 0;
    m_iRateIndex = -1;
    m_bOpen = false;
    m_bDraining = false;
    m_llNextPts = 0;
}

} // namespace tvx
