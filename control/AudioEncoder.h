// IAudioEncoder: a writer that takes 16-bit PCM and writes encoded frames, one Write per frame, to
// its output.
//
// Contract: Configure before the first Write; SetOutput references the new output and releases the
// old one; SignalEndOfStream encodes what is held, drains the encoder, ends the output's stream
// and releases the output.
//
// Threads: one writing thread at a time; configuration before the writing starts.
#pragma once

#include <cstdint>

#include "foundation/StreamInterfaces.h"

namespace tvx
{

class IAudioEncoder : public IStreamWriter
{
public:
    virtual void SetOutput(IStreamWriter* pOutput) = 0;
    virtual bool Configure(int32_t iChannels, int32_t iSampleRate, int32_t iBitRate) = 0;
    virtual void Close() = 0;

protected:
    ~IAudioEncoder() override = default;
};

} // namespace tvx
