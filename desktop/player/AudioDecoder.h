// The player library's audio decoder over libavcodec (see AudioDecoderInterfaces.h for the
// contract). ADTS AAC goes through libavcodec's parser, which finds the frames in a stream cut
// anywhere; G.711, G.726 and 16-bit PCM are cut into blocks of whole samples.
//
// Threads: one writing thread at a time; SetOutput and SetAttributesHandler from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "desktop/player/AudioDecoderInterfaces.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;

namespace tvx
{

class CAudioDecoder : public IAudioDecoder
{
public:
    // False when the codec cannot be made; the object is then unusable.
    bool Initialize(const char* szCodecName);

    int Write(const void* pData, int iSize) override;
    void SignalEndOfStream() override;
    void SetOutput(IStreamWriter* pOutput) override;
    void SetAttributesHandler(IAudioAttributesHandler* pHandler) override;
    bool SetStreamFormat(int32_t iSampleRate, int32_t iNumChannels, int32_t iBitRate) override;

protected:
    CAudioDecoder() = default;
    ~CAudioDecoder() override;

private:
    // Decodes one packet (or drains with none); false on a decoding error.
    bool DecodePacket(const AVPacket* pPacket);
    bool DeliverFrame();

    std::mutex m_Lock; // guards the output and the handler
    IStreamWriter* m_pOutput = nullptr;
    IAudioAttributesHandler* m_pHandler = nullptr;
    AVCodecContext* m_pContext = nullptr;
    AVCodecParserContext* m_pParser = nullptr;
    AVFrame* m_pFrame = nullptr;
    AVPacket* m_pPacket = nullptr;
    int m_iBlockAlign = 0;       // bytes of one whole sample unit for the unparsed codecs
    int m_iSampleBytes = 0;      // bytes of one sample of one channel for the unparsed codecs
    int m_iCodecId = 0;          // the libavcodec codec
    std::vector<uint8_t> m_Held; // a partial sample unit between writes
    std::vector<int16_t> m_Pcm;
    bool m_bAttributesSent = false;
    bool m_bEnded = false;
};

} // namespace tvx
