// AAC-LC encoder with the calls of the encoder library the talk-back chain was written for: open
// for a rate and channel count (giving the input samples per call and the largest output),
// current and set configuration, encode, close. Built over libavcodec's native AAC encoder.
//
// Contract: Encode takes interleaved 16-bit native-endian PCM, at most the input samples Open
// gave (all channels together; a short block is padded with silence), and writes at most one
// frame per call: an ADTS frame whose 7-byte header this class writes (no CRC), or the raw frame
// when the configuration asks for raw output. The encoder holds about one frame of delay, so the
// first call writes nothing; a call with 0 samples drains it, one frame per call, and returns 0
// once nothing is left. Results: bytes written, 0 for none, -1 on failure (not open, bad
// arguments, output too small, encoder error).
//
// Threads: one thread at a time per object.
#pragma once

#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tvx
{

// The settings the chain chooses; the fields the encoder has no use for are kept as given.
struct SAacEncoderConfiguration
{
    int iMpegVersion = 0; // 0 MPEG-4, 1 MPEG-2 (the ADTS ID bit)
    int iObjectType = 2;  // 2 = AAC Low Complexity, the only one offered
    int iQuantizerQuality = 100;
    uint32_t uiBitRatePerChannel = 0; // bits per second of one channel; 0 = the encoder's choice
    uint32_t uiBandwidth = 0;         // Hz; 0 = the encoder's choice
    bool bTemporalNoiseShaping = false;
    int iOutputFormat = 1; // 0 raw frames, 1 ADTS
    int iInputFormat = 1;  // 1 = 16-bit native-endian PCM, the only one offered
};

class CAacEncoder
{
public:
    CAacEncoder() = default;
    ~CAacEncoder();
    CAacEncoder(const CAacEncoder&) = delete;
    CAacEncoder& operator=(const CAacEncoder&) = delete;

    // False for a rate ADTS cannot name or a channel count other than 1..2.
    bool Open(uint32_t uiSampleRate, uint32_t uiChannels, uint32_t& uiInputSamples,
              uint32_t& uiMaxOutputBytes);
    SAacEncoderConfiguration GetCurrentConfiguration() const { return m_Configuration; }
    // Opens the codec with the configuration; false when it is refused. Only before the first
    // Encode.
    bool SetConfiguration(const SAacEncoderConfiguration& Configuration);
    int Encode(const int16_t* psSamples, uint32_t uiSampleCount, uint8_t* pbOutput, uint32_t uiOutputSize);
    void Close();

private:
    bool OpenCodec();
    int TakePacket(uint8_t* pbOutput, uint32_t uiOutputSize);

    SAacEncoderConfiguration m_Configuration;
    AVCodecContext* m_pContext = nullptr;
    AVFrame* m_pFrame = nullptr;
    AVPacket* m_pPacket = nullptr;
    uint32_t m_uiSampleRate = 0;
    uint32_t m_uiChannels = 0;
    int m_iRateIndex = -1;
    bool m_bOpen = false;
    bool m_bDraining = false;
    int64_t m_llNextPts = 0;
};

} // namespace tvx
