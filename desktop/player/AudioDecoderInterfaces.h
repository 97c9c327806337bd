// The audio decoder of the player library as the audio playback chain uses it, and the listener
// that learns the decoder's PCM format.
//
// Contract: the decoder takes an encoded byte stream in pieces of any size (Write returns the
// bytes consumed, negative when the input could not be decoded; the stream stays usable), calls
// HandleAudioAttributes once it knows the PCM format and before its first PCM output, then writes
// interleaved 16-bit PCM to its output; SignalEndOfStream decodes what is held and passes the end
// on to the output. SetOutput holds a reference to the new output and drops the old one.
//
// Threads: one writing thread at a time; HandleAudioAttributes runs on that thread.
#pragma once

#include <cstdint>

#include "foundation/StreamInterfaces.h"

namespace tvx
{

class IAudioAttributesHandler
{
public:
    virtual void HandleAudioAttributes(int32_t iSampleRate, int32_t iNumChannels,
                                       int32_t iNumBytesPerSample) = 0;

protected:
    virtual ~IAudioAttributesHandler() = default;
};

class IAudioDecoder : public IStreamWriter
{
public:
    virtual void SetOutput(IStreamWriter* pOutput) = 0;
    virtual void SetAttributesHandler(IAudioAttributesHandler* pHandler) = 0;
    // The stream's format as its source describes it, before the first Write: used by the codecs
    // whose bytes do not carry it (G.711, G.726, PCM), ignored by the others. False for a format
    // the codec cannot have (the decoder keeps its earlier one).
    virtual bool SetStreamFormat(int32_t, int32_t, int32_t) { return true; }

protected:
    ~IAudioDecoder() override = default;
};

// A decoder for "aac" (ADTS), "pcma", "pcmu", "g726" (32 kbit/s, 8 kHz until SetStreamFormat) or
// "pcm" (16-bit little-endian, 8 kHz mono until SetStreamFormat), names in lower case; none for
// another name. The decoder has count
// 0: the caller takes the first reference.
IAudioDecoder* CreateAudioDecoder(const char* szCodecName);

} // namespace tvx
