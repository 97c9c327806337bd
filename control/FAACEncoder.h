// CFAACEncoder: the talk-back chain's AAC encoder: takes 16-bit PCM in pieces of any size, cuts it
// into the encoder's input frames and writes each encoded AAC-LC frame, ADTS framed, to its output
// as one Write.
//
// Contract: made as AutoDeleteThreadObjectImpl<CFAACEncoder> with count 0. Configure opens the
// encoder for the channels and sample rate with bit rate / channels per channel and half the
// sample rate as bandwidth. Write keeps at most one input frame; the end of the stream encodes
// what is held and drains the encoder completely before it ends the output's stream.
//
// Threads: the writing thread ("Copy Stream"); Configure and SetOutput before it starts.
#pragma once

#include <cstdint>
#include <vector>

#include "control/AudioEncoder.h"
#include "desktop/aac/AacEncoder.h"
#include "foundation/StickyPtr.h"

namespace tvx
{

class CFAACEncoder : public IAudioEncoder
{
public:
    // Drain calls at the end of a stream at most; the encoder holds about one frame.
    static constexpr int MAX_DRAIN_CALLS = 16;

    CFAACEncoder() = default;
    ~CFAACEncoder() override;
    CFAACEncoder(const CFAACEncoder&) = delete;
    CFAACEncoder& operator=(const CFAACEncoder&) = delete;

    int Write(const void* pData, int iSize) override;
    void SignalEndOfStream() override;
    void SetOutput(IStreamWriter* pOutput) override;
    bool Configure(int32_t iChannels, int32_t iSampleRate, int32_t iBitRate) override;
    void Close() override;

    int32_t GetFrameBytes() const { return m_iFrameBytes; }
    int32_t GetFill() const { return m_iFill; }

private:
    // Encodes iBytes of PCM (a whole input frame, or what is held at the end).
    void EncodeBlock(const uint8_t* pbBlock, int32_t iBytes);
    void WriteOutput(int iBytes);

    CAacEncoder m_Encoder;
    bool m_bOpen = false;
    CStickyPtr<IStreamWriter> m_pOutput;
    std::vector<uint8_t> m_Input;
    std::vector<uint8_t> m_OutputBuffer;
    int32_t m_iFrameBytes = 0;
    int32_t m_iMaxOutputBytes = 0;
    int32_t m_iFill = 0;
    int32_t m_iChannels = 0;
    int32_t m_iSampleRate = 0;
    int32_t m_iBitRate = 0;
};

} // namespace tvx
