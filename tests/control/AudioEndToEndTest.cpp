// The control's two audio chains through its engine, driven as a host drives the control (its
// dispatch interface), against the scripted server with its device (tests/peers/scripted_peer.py),
// inside a network namespace of their own (the control's ports are fixed). Talk-back: the file
// sound input device plays an ffmpeg-made WAV tone, and the server receives the device's audio-out
// packets, whose ADTS frames ffprobe and ffmpeg read back as the tone. Playback: after Play the
// server sends ffmpeg-made AAC on the control's audio channel, and the file sound output device
// receives the tone's PCM.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/audio/AudioDevices.h"
#include "tests/control/AudioChainTestSupport.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/control/ScriptedServer.h"
#include "tests/transport/NetworkNamespace.h"

namespace tvx
{

namespace TVX_FILE_LOCAL
{

constexpr DISPID DISPID_DEVICE_ID = 12;
constexpr DISPID DISPID_PLAY = 36;
constexpr DISPID DISPID_PAUSE = 37;
constexpr DISPID DISPID_AUDIO_CHANNEL_INDEX = 45;
constexpr DISPID DISPID_AUDIO_OUT_CHANNEL_INDEX = 67;
constexpr DISPID DISPID_GET_DEVICE_NAME = 75;
constexpr double TONE_SECONDS = 2.0;
constexpr double TONE_AMPLITUDE = 32768.0 / 8;

// The run's format and folder, chosen by the test before the namespace's child starts.
struct SRun
{
    int iRate = 16000;
    int iChannels = 1;
    std::string Folder;
};
SRun g_Run;

std::string FolderFile(const char* szName)
{
    return g_Run.Folder + "/" + szName;
}

// The server's side up to device 5's status (and device 6's, which follows it): device 5's audio channel
// carries AAC at the run's format, its audio-out channel takes the run's format at 32 kbit/s per channel in
// packets of 1000 bytes.
std::string ServerHandshake()
{
    const std::string Format = "<tvx:SampleRate>" + std::to_string(g_Run.iRate) +
                               "</tvx:SampleRate><tvx:NumberOfChannels>" + std::to_string(g_Run.iChannels) +
                               "</tvx:NumberOfChannels>";
    return std::string(test::SERVER_LOGIN_STEPS) +
           "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"5\"><tvx:VideoChannels tvx:Quantity=\"1\"/>"
           "<tvx:AudioChannels tvx:Quantity=\"1\"/><tvx:AudioOutChannels tvx:Quantity=\"1\"/>"
           "</tvx:CaptureDeviceConfig>\n"
           "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"5\"><tvx:Name>Cam Five</tvx:Name>"
           "<tvx:Streaming><tvx:MaxPacketSize>1000</tvx:MaxPacketSize></tvx:Streaming>"
           "<tvx:AudioChannels><tvx:AudioChannel><tvx:Enable>True</tvx:Enable>"
           "<tvx:CompressionAlgorithm>AAC</tvx:CompressionAlgorithm>" +
           Format +
           "</tvx:AudioChannel></tvx:AudioChannels><tvx:AudioOutChannels><tvx:AudioChannel>"
           "<tvx:Enable>True</tvx:Enable><tvx:Bitrate>" +
           std::to_string(32000 * g_Run.iChannels) + "</tvx:Bitrate>" + Format +
           "</tvx:AudioChannel></tvx:AudioOutChannels></tvx:CaptureDeviceStatus>\n"
           // Once the control knows device 6, it knows all of device 5.
           "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"6\"/>\n"
           "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"6\"><tvx:Name>Cam "
           "Six</tvx:Name></tvx:CaptureDeviceStatus>\n";
}

class CAudioEndToEndTest : public test::CControlTest
{
public:
    static std::string Invoke(IDispatch* pControl, DISPID DispId, uint16_t usFlags,
                              std::vector<SVariant> Arguments = {})
    {
        SVariant Result;
        const HRESULT hResult = test::CallDispatch(pControl, DispId, usFlags, std::move(Arguments), Result);
        std::wstring Text;
        if (Result.m_eType == VT_BSTR && Result.m_bstrVal != nullptr)
            VariantToText(Result, Text);
        VariantClear(Result);
        return hResult != S_OK ? "dispatch id " + std::to_string(DispId) + " failed\n"
                               : std::string(Text.begin(), Text.end());
    }
    static std::string Put(IDispatch* pControl, DISPID DispId, int32_t iValue)
    {
        return Invoke(pControl, DispId, DISPATCH_PROPERTYPUT, {MakeVariantI4(iValue)});
    }

    // A control on the file sound devices connected to the scripted server running the script,
    // once it knows device 5; Steps drives it. Gives what the control's calls and the peer said.
    static std::string RunWithServer(const std::string& Script, std::string (*pSteps)(IDispatch*))
    {
        if (std::system("ip link set lo up && ip addr add 10.231.0.1/24 dev lo") != 0)
            return "no addresses";
        test::CTemporaryFolder PeerFolder;
        CAudioDevices::SetFilePaths(FolderFile("out.pcm"), FolderFile("tone.wav"));
        test::CScriptedPeerRun Server(test::SCRIPTED_SERVER_MODE, Script,
                                      test::ScriptedServerOptions(1, g_Run.Folder));
        if (Server.WaitForPort() == 0)
            return "no peer";
        CTVX_ActiveX_ControlCtrl* pControl = test::LoadControl(
            {{L"ServerAddress", MakeVariantText(L"10.231.0.1")},
             {L"SoundDeviceIndex",
              MakeVariantI4(CAudioDevices::FindDevice(CAudioDevices::ListOutputDevices(), L"File"))},
             {L"SoundInputDeviceIndex",
              MakeVariantI4(CAudioDevices::FindDevice(CAudioDevices::ListInputDevices(), L"File"))}});
        CWindow Site(nullptr, nullptr, SRect{0, 0, 64, 48});
        pControl->DoVerb(OLEIVERB_SHOW, SWindowPlacement{Site.GetHandle(), 0, 0, 64, 48});
        std::string Out;
        if (!test::WaitFor(
                [&] {
                    return Invoke(pControl, DISPID_GET_DEVICE_NAME, DISPATCH_METHOD, {MakeVariantI4(6)}) ==
                           "Cam Six";
                },
                60))
            Out += "device 6 never known\n";
        Out += pSteps(pControl);
        Out += Server.Result();
        pControl->Release();
        return Out;
    }
};

// ---- Talk-back ----

std::string TalkBackSteps(IDispatch* pControl)
{
    // Live and playing: the device's audio-out stream starts and the talk-back with it.
    std::string Out = CAudioEndToEndTest::Put(pControl, DISPID_DEVICE_ID, 5);
    Out += CAudioEndToEndTest::Put(pControl, DISPID_AUDIO_OUT_CHANNEL_INDEX, 0);
    return Out;
}

struct STalkBackRun : CAudioEndToEndTest
{
    static std::string Run()
    {
        // The tone and a second of the silence the file device gives after it, in whole frames.
        const int iFrames = static_cast<int>((TONE_SECONDS + 1.0) * g_Run.iRate / 1024);
        return RunWithServer(ServerHandshake() + "save-packets 21 " + FolderFile("talk.aac") +
                                 " frames=" + std::to_string(iFrames) + " device=5 channel=0\n",
                             &TalkBackSteps);
    }
};

// The lines "saved sequence=S flags=F bytes=B" the peer printed, as "S/F" each.
std::vector<std::string> SavedPackets(const std::string& Output)
{
    std::vector<std::string> Packets;
    const std::regex Saved("saved sequence=(\\d+) flags=(\\d+) bytes=(\\d+)");
    for (std::sregex_iterator It(Output.begin(), Output.end(), Saved), End; It != End; ++It)
        Packets.push_back((*It)[1].str() + "/" + (*It)[2].str());
    return Packets;
}

// The number of times the control asked the device for the stream in the saved messages.
int CountCommands(const std::string& Type, const std::string& MediaType)
{
    int iCount = 0;
    for (int i = 1;; ++i)
    {
        const std::vector<uint8_t> Bytes =
            test::ReadFileBytes(FolderFile((std::to_string(i) + ".xml").c_str()));
        if (Bytes.empty())
            return iCount;
        const std::string Text(Bytes.begin(), Bytes.end());
        if (Text.find("tvx:Type=\"" + Type + "\"") != std::string::npos &&
            Text.find("<tvx:MediaType>" + MediaType + "</tvx:MediaType>") != std::string::npos)
            ++iCount;
    }
}

class CTalkBackEndToEndTest : public CAudioEndToEndTest,
                              public ::testing::WithParamInterface<std::pair<int, int>>
{
};

TEST_P(CTalkBackEndToEndTest, TheFileDevicesToneReachesTheDeviceAsAacLcInAudioOutPackets)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "no network namespace can be made here";
    if (!test::HasMediaTools())
        GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing";
    g_Run = SRun{GetParam().first, GetParam().second, m_Folder.GetPath()};
    test::MakeWavTone(FolderFile("tone.wav"), g_Run.iRate, g_Run.iChannels, TONE_SECONDS);
    const std::string Output = test::RunInNetworkNamespace(&STalkBackRun::Run);
    // The conversation from the server's address passed (the one from loopback waits in vain).
    ASSERT_EQ(Output.find("peer failed"), std::string::npos) << Output;
    EXPECT_EQ(CountCommands("Start Streaming", "Audio Out"), 1);

    // Numbered from 0 without a gap, flags 35 (no voice activation, so no end of talk).
    const std::vector<std::string> Packets = SavedPackets(Output);
    ASSERT_FALSE(Packets.empty()) << Output;
    for (size_t i = 0; i < Packets.size(); ++i)
        EXPECT_EQ(Packets[i], std::to_string(i) + "/35") << Output;

    // The capture loses nothing (the file device waits for the receiver): the whole tone is there.
    const test::SToneCheck Check =
        test::CheckAdtsTone(FolderFile("talk.aac"), FolderFile("talk.pcm"), g_Run.iRate, g_Run.iChannels);
    EXPECT_NEAR(Check.dToneSeconds, TONE_SECONDS, 0.2);
    EXPECT_GT(Check.dRatio, 100.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, CTalkBackEndToEndTest,
                         ::testing::Values(std::make_pair(16000, 1), std::make_pair(44100, 2)),
                         [](const auto& Info) {
                             return std::to_string(Info.param.first) + "Hz" +
                                    std::to_string(Info.param.second);
                         });

// ---- Playback ----

// Frames of the tone the server may send beyond those the output device played: fewer than the
// player's ring holds, so that a stall anywhere on the way (a loaded machine) never ends in a burst
// larger than the ring, whose excess a live player drops.
constexpr int FRAMES_AHEAD = 3;

// The output device's file as it grows: the whole frames of tone it played so far, from its
// energy (silence, as played while the player waits for data, adds nothing).
class CPlayedTone
{
public:
    explicit CPlayedTone(std::string Path)
        : m_Path(std::move(Path))
    {
    }
    int Frames()
    {
        std::ifstream File(m_Path, std::ios::binary);
        File.seekg(static_cast<std::streamoff>(m_uBytes));
        char ach[4096];
        while (File.read(ach, sizeof(ach)) || File.gcount() > 0)
        {
            const auto uCount = static_cast<size_t>(File.gcount()) & ~size_t{1};
            for (size_t i = 0; i < uCount; i += 2)
            {
                int16_t sSample;
                std::memcpy(&sSample, ach + i, 2);
                // The first channel only, as the check of the tone reads it.
                if ((m_uBytes + i) / 2 % static_cast<size_t>(g_Run.iChannels) == 0)
                    m_dEnergy += static_cast<double>(sSample) * sSample;
            }
            m_uBytes += uCount;
            File.seekg(static_cast<std::streamoff>(m_uBytes));
        }
        return static_cast<int>(m_dEnergy / (TONE_AMPLITUDE * TONE_AMPLITUDE / 2) / 1024);
    }
    size_t Bytes() const { return m_uBytes; }

private:
    const std::string m_Path;
    size_t m_uBytes = 0;
    double m_dEnergy = 0;
};

std::string PlaybackSteps(IDispatch* pControl)
{
    const std::string Credit = FolderFile("credit");
    test::WriteCredit(Credit, FRAMES_AHEAD);
    // The audio channel chosen while live and playing gives the player its codec; Pause and Play
    // stop and start the device's streams.
    std::string Out = CAudioEndToEndTest::Put(pControl, DISPID_DEVICE_ID, 5);
    Out += CAudioEndToEndTest::Put(pControl, DISPID_AUDIO_CHANNEL_INDEX, 0);
    Out += CAudioEndToEndTest::Invoke(pControl, DISPID_PAUSE, DISPATCH_METHOD);
    Out += CAudioEndToEndTest::Invoke(pControl, DISPID_PLAY, DISPATCH_METHOD);
    // The tone plays as the server sends it; a second more of playing after its last frame was
    // let go empties the player's ring.
    const size_t uFrames = test::SplitAdtsFrames(test::ReadFileBytes(FolderFile("tone.aac"))).size();
    const size_t uSecond = static_cast<size_t>(g_Run.iRate) * static_cast<size_t>(g_Run.iChannels) * 2;
    CPlayedTone Played(FolderFile("out.pcm"));
    size_t uLastLetGo = 0;
    const bool bPlayed = test::WaitFor(
        [&]
        {
            const int iAllowed = Played.Frames() + FRAMES_AHEAD;
            test::WriteCredit(Credit, iAllowed);
            if (uLastLetGo == 0 && static_cast<size_t>(iAllowed) >= uFrames)
                uLastLetGo = Played.Bytes();
            return uLastLetGo != 0 && Played.Bytes() >= uLastLetGo + uSecond;
        },
        60);
    if (!bPlayed)
        Out += "the output device played " + std::to_string(Played.Frames()) + " frames of tone in " +
               std::to_string(Played.Bytes()) + " bytes\n";
    return Out;
}

struct SPlaybackRun : CAudioEndToEndTest
{
    static std::string Run()
    {
        return RunWithServer(
            ServerHandshake() +
                "await CaptureDeviceCommand Type=\"Start Streaming\" DeviceID=5 MediaType=Audio "
                "Index=0\n"
                "await CaptureDeviceCommand Type=\"Stop Streaming\" DeviceID=5 MediaType=Audio "
                "Index=0\n"
                "await CaptureDeviceCommand Type=\"Start Streaming\" DeviceID=5 MediaType=Audio "
                "Index=0\n"
                "stream - audio=" +
                FolderFile("tone.aac") + " device=5 audiochannel=0 audiocredit=" + FolderFile("credit") +
                "\n",
            &PlaybackSteps);
    }
};

TEST_F(CAudioEndToEndTest, TheDevicesAacAfterPlayReachesTheFileDeviceAsTheTone)
{
    if (!test::CanMakeNetworkNamespace())
        GTEST_SKIP() << "no network namespace can be made here";
    if (!test::HasMediaTools())
        GTEST_SKIP() << "ffmpeg, ffprobe or python3 is missing";
    g_Run = SRun{16000, 1, m_Folder.GetPath()};
    test::MakeAacTone(FolderFile("tone.aac"), g_Run.iRate, g_Run.iChannels, TONE_SECONDS);
    const std::string Output = test::RunInNetworkNamespace(&SPlaybackRun::Run);
    ASSERT_EQ(Output.find("peer failed"), std::string::npos) << Output;
    ASSERT_EQ(Output.find("played"), std::string::npos) << Output;
    const test::SToneCheck Check =
        test::CheckPcmTone(FolderFile("out.pcm"), g_Run.iRate, g_Run.iChannels, TONE_AMPLITUDE);
    EXPECT_NEAR(Check.dToneSeconds, TONE_SECONDS, 0.2);
    EXPECT_GT(Check.dRatio, 100.0);
}

} // namespace TVX_FILE_LOCAL

} // namespace tvx
