/*
 * Moves PCM between a caller's memory and one ALSA device, in the direction fixed at construction.
 * Open sets up the device and stores the frame size, by which Transfer turns bytes into frames and
 * advances its pointer. Transfer blocks piece by piece and looks at the abort flag between pieces,
 * while Drop empties the device and readies it for the next transfer.
 */
#include "desktop/audio/AlsaAudioEndpoint.h"

#include <alsa/asoundlib.h>

namespace tvx
{

namespace
{

// Blocking calls are made in pieces of this many frames, so an abort is seen soon.
constexpr snd_pcm_uframes_t FRAMES_PER_CALL = 1024;
// At 8000 Hz this is 1600 frames of buffering.
constexpr unsigned int LATENCY_MICROSECONDS = 200000;

} // namespace

CAlsaAudioEndpoint::CAlsaAudioEndpoint(bool bOutput, std::string sDeviceName)
    : m_bOutput(bOutput)
    , m_sDeviceName(std::move(sDeviceName))
{
}

CAlsaAudioEndpoint::~CAlsaAudioEndpoint()
{
    if (m_pPcm != nullptr)
        snd_pcm_close(m_pPcm);
}

bool CAlsaAudioEndpoint::Open(const SAudioFormat& Format)
{
    if (m_pPcm != nullptr)
        return false;
    if (snd_pcm_open(&m_pPcm, m_sDeviceName.c_str(),
                     m_bOutput ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE, 0) < 0)
    {
        m_pPcm = nullptr;
        return false;
    }
    // The 1 before the latency allows ALSA to resample when the card lacks the rate.
    if (snd_pcm_set_params(m_pPcm, Format.iBytesPerSample == 1 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE,
                           SND_PCM_ACCESS_RW_INTERLEAVED, static_cast<unsigned int>(Format.iChannels),
                           static_cast<unsigned int>(Format.iSampleRate), 1, LATENCY_MICROSECONDS) < 0)
    {
        snd_pcm_close(m_pPcm);
        m_pPcm = nullptr;
        return false;
    }
    m_iBlockAlign = Format.BlockAlign();
    return true;
}

bool CAlsaAudioEndpoint::Transfer(uint8_t* pbData, int iSize)
{
    if (m_pPcm == nullptr || iSize < 0)
        return false;
    m_bAborted = false;
    // Only whole frames are moved: 4410 bytes at 4 bytes a frame give 1102 frames, in pieces of
    // 1024 and 78.
    snd_pcm_uframes_t uLeft = static_cast<snd_pcm_uframes_t>(iSize / m_iBlockAlign);
    uint8_t* pb = pbData;
    while (uLeft > 0 && !m_bAborted)
    {
        const snd_pcm_uframes_t uCount = uLeft < FRAMES_PER_CALL ? uLeft : FRAMES_PER_CALL;
        snd_pcm_sframes_t lDone =
            m_bOutput ? snd_pcm_writei(m_pPcm, pb, uCount) : snd_pcm_readi(m_pPcm, pb, uCount);
        if (lDone < 0)
        {
            // An underrun or overrun: recover once and go on; anything else is a device error.
            if (snd_pcm_recover(m_pPcm, static_cast<int>(lDone), 1) < 0)
                return false;
            continue;
        }
        pb += static_cast<size_t>(lDone) * static_cast<size_t>(m_iBlockAlign);
        uLeft -= static_cast<snd_pcm_uframes_t>(lDone);
    }
    // An aborted transfer also returns true, so true does not prove that all bytes were moved.
    return true;
}

void CAlsaAudioEndpoint::Drop()
{
    if (m_pPcm != nullptr)
    {
        snd_pcm_drop(m_pPcm);
        // snd_pcm_drop leaves the device stopped; without preparing it the next read or write
        // would fail.
        snd_pcm_prepare(m_pPcm);
    }
}

} // namespace tvx
