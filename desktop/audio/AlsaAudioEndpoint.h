// A sound card through ALSA: 16-bit (or 8-bit) interleaved PCM at the stream's format, blocking
// reads and writes (the card sets the pace), the rate converted by ALSA's plug layer.
//
// Threads: the stream's thread; Abort from any thread.
#pragma once

#include <atomic>
#include <string>

#include "desktop/audio/AudioDeviceInterfaces.h"

typedef struct _snd_pcm snd_pcm_t;

namespace tvx
{

class CAlsaAudioEndpoint final : public IAudioEndpoint
{
public:
    CAlsaAudioEndpoint(bool bOutput, std::string sDeviceName);
    ~CAlsaAudioEndpoint() override;
    CAlsaAudioEndpoint(const CAlsaAudioEndpoint&) = delete;
    CAlsaAudioEndpoint& operator=(const CAlsaAudioEndpoint&) = delete;

    bool Open(const SAudioFormat& Format) override;
    bool Transfer(uint8_t* pbData, int iSize) override;
    void Drop() override;
    void Abort() override { m_bAborted = true; }
    bool IsPaced() const override { return true; }

private:
    const bool m_bOutput;
    const std::string m_sDeviceName;
    snd_pcm_t* m_pPcm = nullptr;
    int m_iBlockAlign = 0;
    std::atomic<bool> m_bAborted{false};
};

} // namespace tvx
