// IAudioDecoderFactory: where the audio stream player gets its decoders. The control answers with
// the player library's decoder for the name; tests answer with decoders of their own.
//
// Contract: the name is the codec table's name in lower case ("aac", "pcma", ...); the result is a
// decoder with no reference held for the caller, or none.
//
// Threads: called on whichever thread starts a stream (the polling thread).
#pragma once

#include "desktop/player/AudioDecoderInterfaces.h"

namespace tvx
{

class IAudioDecoderFactory
{
public:
    virtual IAudioDecoder* CreateAudioDecoder(const char* szCodecName) = 0;

protected:
    virtual ~IAudioDecoderFactory() = default;
};

} // namespace tvx
