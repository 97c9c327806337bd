/*
 * Turns PCM of arbitrary piece sizes into encoded frames for the next writer in the chain.
 * Configure must succeed first, since it learns the frame size from the encoder and sizes both
 * buffers by it. Write then encodes whole frames straight from the caller's memory where it can
 * and keeps the rest in m_Input, and SignalEndOfStream encodes that rest, drains the encoder and
 * lets the output go.
 */
#include "control/FAACEncoder.h"

#include <algorithm>
#include <cstring>

namespace tvx
{

CFAACEncoder::~CFAACEncoder()
{
    Close();
}

bool CFAACEncoder::Configure(int32_t iChannels, int32_t iSampleRate, int32_t iBitRate)
{
    // Closing first allows a second Configure, and a refused one leaves the encoder closed with
    // all sizes at zero, so Write answers 0.
    Close();
    uint32_t uiInputSamples = 0;
    uint32_t uiMaxOutput = 0;
    if (iChannels <= 0 || iSampleRate <= 0 || iBitRate < 0 ||
        !m_Encoder.Open(static_cast<uint32_t>(iSampleRate), static_cast<uint32_t>(iChannels), uiInputSamples,
                        uiMaxOutput))
        return false;
    m_bOpen = true;
    // The encoder counts 16-bit samples, the buffer counts bytes: 2048 samples make a frame of
    // 4096 bytes.
    m_iFrameBytes = static_cast<int32_t>(uiInputSamples * 2);
    m_iMaxOutputBytes = static_cast<int32_t>(uiMaxOutput);
    m_Input.assign(static_cast<size_t>(m_iFrameBytes), 0);
    m_OutputBuffer.assign(static_cast<size_t>(m_iMaxOutputBytes), 0);
    m_iFill = 0;
    m_iChannels = iChannels;
    m_iSampleRate = iSampleRate;
    m_iBitRate = iBitRate;

    SAacEncoderConfiguration Configuration = m_Encoder.GetCurrentConfiguration();
    Configuration.iMpegVersion = 0;
    Configuration.iObjectType = 2;
    Configuration.iQuantizerQuality = 100;
    // The channel count was checked above, so the division cannot be by zero. For example, 64000
    // bits per second over 2 channels give 32000 each, and 44100 Hz gives a bandwidth of 22050.
    Configuration.uiBitRatePerChannel = static_cast<uint32_t>(iBitRate / iChannels);
    Configuration.uiBandwidth = static_cast<uint32_t>(iSampleRate / 2);
    Configuration.bTemporalNoiseShaping = true;
    Configuration.iOutputFormat = 1;
    Configuration.iInputFormat = 1;
    return m_Encoder.SetConfiguration(Configuration);
}

int CFAACEncoder::Write(const void* pData, int iSize)
{
    if (!m_pOutput || !m_bOpen || pData == nullptr || iSize <= 0)
        return 0;
    const auto* pb = static_cast<const uint8_t*>(pData);
    int iLeft = iSize;
    if (m_iFill > 0)
    {
        // When the last write left a whole frame waiting, iTake is 0 and the held frame is encoded
        // before any new byte. This keeps the bytes in order.
        const int iTake = std::min(iLeft, m_iFrameBytes - m_iFill);
        std::memcpy(m_Input.data() + m_iFill, pb, static_cast<size_t>(iTake));
        m_iFill += iTake;
        pb += iTake;
        iLeft -= iTake;
        if (m_iFill == m_iFrameBytes)
        {
            EncodeBlock(m_Input.data(), m_iFrameBytes);
            m_iFill = 0;
        }
    }
    // With a frame of 4096 bytes and nothing held, 10000 bytes give two blocks and leave 1808,
    // while 8192 give one block and leave 4096.
    while (iLeft > m_iFrameBytes)
    {
        EncodeBlock(pb, m_iFrameBytes);
        pb += m_iFrameBytes;
        iLeft -= m_iFrameBytes;
    }
    // At most one frame waits, a whole one included, for the next write or the end.
    if (iLeft > 0)
    {
        // Either m_iFill or iLeft is 0 by now, because a part-filled frame has swallowed all the
        // input. So at most one frame is copied and m_Input cannot overflow.
        std::memcpy(m_Input.data() + m_iFill, pb, static_cast<size_t>(iLeft));
        m_iFill += iLeft;
    }
    return iSize;
}

void CFAACEncoder::EncodeBlock(const uint8_t* pbBlock, int32_t iBytes)
{
    // The block is copied into aligned samples only when the caller's bytes are not.
    const int16_t* psSamples = reinterpret_cast<const int16_t*>(pbBlock);
    std::vector<int16_t> Aligned;
    if (reinterpret_cast<uintptr_t>(pbBlock) % alignof(int16_t) != 0)
    {
        Aligned.resize(static_cast<size_t>(iBytes / 2));
        std::memcpy(Aligned.data(), pbBlock, Aligned.size() * sizeof(int16_t));
        psSamples = Aligned.data();
    }
    WriteOutput(m_Encoder.Encode(psSamples, static_cast<uint32_t>(iBytes / 2), m_OutputBuffer.data(),
                                 static_cast<uint32_t>(m_iMaxOutputBytes)));
}

void CFAACEncoder::WriteOutput(int iBytes)
{
    if (iBytes > 0 && m_pOutput)
        m_pOutput->Write(m_OutputBuffer.data(), iBytes);
}

void CFAACEncoder::SignalEndOfStream()
{
    if (!m_pOutput)
        return;
    if (m_bOpen)
    {
        if (m_iFill > 0)
            EncodeBlock(m_Input.data(), m_iFill);
        m_iFill = 0;
        // Every frame the encoder still holds goes out, so the end of the talk is not lost.
        for (int i = 0; i < MAX_DRAIN_CALLS; ++i)
        {
            // A call without samples asks the encoder for what it has buffered; zero or a negative
            // answer ends the draining.
            const int iBytes =
                m_Encoder.Encode(nullptr, 0, m_OutputBuffer.data(), static_cast<uint32_t>(m_iMaxOutputBytes));
            if (iBytes <= 0)
                break;
            WriteOutput(iBytes);
        }
    }
    // The output is given up only after draining, because WriteOutput still needs m_pOutput. The
    // local keeps the writer alive through its last call.
    CStickyPtr<IStreamWriter> pOutput = std::move(m_pOutput);
    pOutput->SignalEndOfStream();
}

void CFAACEncoder::SetOutput(IStreamWriter* pOutput)
{
    m_pOutput = pOutput;
}

// Leaves m_pOutput alone, so SetOutput may come before Configure, which closes first. A repeated
// call is harmless because m_bOpen guards the encoder.
void CFAACEncoder::Close()
{
    if (m_bOpen)
        m_Encoder.Close();
    m_bOpen = false;
    m_Input.clear();
    m_OutputBuffer.clear();
    m_iFrameBytes = 0;
    m_iMaxOutputBytes = 0;
    m_iFill = 0;
    m_iChannels = 0;
    m_iSampleRate = 0;
    m_iBitRate = 0;
}

} // namespace tvx
