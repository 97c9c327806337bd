// The null sound device: output discards, input gives silence. Paced by the stream's clock.
//
// Threads: the stream's thread.
#pragma once

#include "desktop/audio/AudioDeviceInterfaces.h"

namespace tvx
{

class CNullAudioEndpoint final : public IAudioEndpoint
{
public:
    explicit CNullAudioEndpoint(bool bOutput)
        : m_bOutput(bOutput)
    {
    }
    bool Open(const SAudioFormat&) override { return true; }
    bool Transfer(uint8_t* pbData, int iSize) override;
    void Drop() override {}
    void Abort() override {}
    bool IsPaced() const override { return false; }

private:
    const bool m_bOutput;
};

} // namespace tvx
