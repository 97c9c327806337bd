#include "desktop/audio/AudioDevices.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <alsa/asoundlib.h>

#include "desktop/audio/AlsaAudioEndpoint.h"
#include "desktop/audio/FileAudioEndpoint.h"
#include "desktop/audio/NullAudioEndpoint.h"
#include "desktop/audio/SteadyAudioClock.h"

namespace tvx
{

namespace
{

std::mutex g_PathsLock;
std::string g_sOutputPath;
std::string g_sInputPath;

struct SAlsaCard
{
    int iCard;
    std::wstring sName;
};

std::wstring Widen(const char* sz)
{
    std::wstring s;
    // Card names are ASCII; anything else is shown as '?', never decoded by the locale.
    for (; *sz != 0; ++sz)
        s += static_cast<unsigned char>(*sz) < 0x80 ? static_cast<wchar_t>(*sz) : L'?';
    return s;
}

// The cards that offer a device of the direction, in card order.
std::vector<SAlsaCard> ListAlsaCards(bool bOutput)
{
    std::vector<SAlsaCard> Cards;
    int iCard = -1;
    while (snd_card_next(&iCard) == 0 && iCard >= 0)
    {
        snd_ctl_t* pControl = nullptr;
        const std::string sControl = "hw:" + std::to_string(iCard);
        if (snd_ctl_open(&pControl, sControl.c_str(), 0) < 0)
            continue;
        snd_pcm_info_t* pInfo = nullptr;
        snd_pcm_info_alloca(&pInfo);
        snd_pcm_info_set_device(pInfo, 0);
        snd_pcm_info_set_subdevice(pInfo, 0);
        snd_pcm_info_set_stream(pInfo, bOutput ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE);
        const bool bHasStream = snd_ctl_pcm_info(pControl, pInfo) == 0;
        snd_ctl_close(pControl);
        if (!bHasStream)
            continue;
        char* szName = nullptr;
        if (snd_card_get_name(iCard, &szName) == 0 && szName != nullptr)
        {
            Cards.push_back({iCard, Widen(szName)});
            std::free(szName);
        }
        else
            Cards.push_back({iCard, L"Card " + std::to_wstring(iCard)});
    }
    return Cards;
}

// ALSA's "default" device, where the configuration gives one that opens now: on a desktop the
// sound server's, which mixes this program with the others and follows the user's choice of
// output. Opened without waiting, so a busy device is passed over rather than waited for.
// ALSA's own messages go to the standard error of the host; a probe that finds no device is no
// error of the host's, and failures that matter are reported by our own callers.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

bool HasDefaultPcm(bool bOutput)
{
    static std::once_flag s_Quiet;
    std::call_once(s_Quiet, [] { snd_lib_error_set_handler(&QuietAlsaErrors); });
    snd_pcm_t* pPcm = nullptr;
    if (snd_pcm_open(&pPcm, CAudioDevices::ALSA_DEFAULT_PCM,
                     bOutput ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0)
        return false;
    snd_pcm_close(pPcm);
    return true;
}

// The ALSA devices in the order of the list: "default" first when it opens, then the cards.
std::vector<std::pair<std::string, std::wstring>> ListAlsaDevices(bool bOutput)
{
    std::vector<std::pair<std::string, std::wstring>> Devices;
    if (HasDefaultPcm(bOutput))
        Devices.emplace_back(CAudioDevices::ALSA_DEFAULT_PCM, CAudioDevices::DEFAULT_DEVICE_NAME);
    for (const SAlsaCard& Card : ListAlsaCards(bOutput))
        Devices.emplace_back("plughw:" + std::to_string(Card.iCard), Card.sName);
    return Devices;
}

std::vector<SAudioDeviceCaps> ListDevices(bool bOutput)
{
    std::vector<SAudioDeviceCaps> Devices;
    for (const auto& Device : ListAlsaDevices(bOutput))
        Devices.push_back(
            {static_cast<uint32_t>(Devices.size()), Device.second, ALL_STANDARD_AUDIO_FORMATS, 2});
    Devices.push_back({static_cast<uint32_t>(Devices.size()), CAudioDevices::FILE_DEVICE_NAME,
                       ALL_STANDARD_AUDIO_FORMATS, 2});
    Devices.push_back({static_cast<uint32_t>(Devices.size()), CAudioDevices::NULL_DEVICE_NAME,
                       ALL_STANDARD_AUDIO_FORMATS, 2});
    return Devices;
}

std::string FilePath(bool bOutput)
{
    {
        std::lock_guard<std::mutex> Guard(g_PathsLock);
        const std::string& sPath = bOutput ? g_sOutputPath : g_sInputPath;
        if (!sPath.empty())
            return sPath;
    }
    const char* szPath = std::getenv(bOutput ? "TVX_AUDIO_OUTPUT_FILE" : "TVX_AUDIO_INPUT_FILE");
    return szPath != nullptr ? szPath : "";
}

} // namespace

std::vector<SAudioDeviceCaps> CAudioDevices::ListOutputDevices()
{
    return ListDevices(true);
}

std::vector<SAudioDeviceCaps> CAudioDevices::ListInputDevices()
{
    return ListDevices(false);
}

int CAudioDevices::FindDevice(const std::vector<SAudioDeviceCaps>& Devices, const wchar_t* szName)
{
    for (const SAudioDeviceCaps& Device : Devices)
        if (Device.sName == szName)
            return static_cast<int>(Device.uiDevice);
    return -1;
}

void CAudioDevices::SetFilePaths(const std::string& sOutputPath, const std::string& sInputPath)
{
    std::lock_guard<std::mutex> Guard(g_PathsLock);
    g_sOutputPath = sOutputPath;
    g_sInputPath = sInputPath;
}

std::unique_ptr<CAudioStream> CAudioDevices::Open(bool bOutput, uint32_t uiDevice, const SAudioFormat& Format,
                                                  IAudioNoticeHandler* pHandler, IAudioClock* pClock)
{
    const auto Alsa = ListAlsaDevices(bOutput);
    std::unique_ptr<IAudioEndpoint> Endpoint;
    if (uiDevice < Alsa.size())
        Endpoint = std::make_unique<CAlsaAudioEndpoint>(bOutput, Alsa[uiDevice].first);
    else if (uiDevice == Alsa.size())
        Endpoint = std::make_unique<CFileAudioEndpoint>(bOutput, FilePath(bOutput));
    else if (uiDevice == Alsa.size() + 1)
        Endpoint = std::make_unique<CNullAudioEndpoint>(bOutput);
    else
        return nullptr;
    auto Stream = std::make_unique<CAudioStream>(
        std::move(Endpoint), bOutput, pClock != nullptr ? pClock : &CSteadyAudioClock::Instance(), pHandler);
    if (!Stream->Open(Format))
        return nullptr;
    return Stream;
}

} // namespace tvx
