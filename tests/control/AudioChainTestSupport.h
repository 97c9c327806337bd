// Support of the audio chain tests: a clock that moves only when the test moves it, waits with a
// bound, test media made with ffmpeg and cut into ADTS frames, and the Python check of a PCM tone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/audio/AudioDeviceInterfaces.h"
#include "tests/desktop/AudioTestSupport.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx::test
{

// Time stands until the test moves it to the due time of the device that waits on it, so each
// step plays exactly one buffer.
class CSteppedClock final : public IAudioClock
{
public:
    uint64_t NowMicroseconds() override { return m_uiNow.load(); }
    void WaitUntil(uint64_t uiDue, std::unique_lock<std::mutex>& Lock, std::condition_variable& Wake) override
    {
        m_uiLastDue.store(uiDue);
        Wake.wait_for(Lock, std::chrono::milliseconds(1));
    }
    // Moves to the due time of the waiting device; false when none waits within the bound.
    bool AdvanceToNextDue()
    {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_uiLastDue.load() <= m_uiNow.load())
        {
            if (std::chrono::steady_clock::now() > Deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        m_uiNow.store(m_uiLastDue.load());
        return true;
    }

private:
    std::atomic<uint64_t> m_uiNow{1};
    std::atomic<uint64_t> m_uiLastDue{0};
};

// Polls a condition until it holds or the bound (long, for loaded machines) runs out.
inline bool WaitFor(const std::function<bool()>& Condition, int iSeconds = 20)
{
    return EventuallyWithin(Condition, iSeconds);
}

inline bool HasMediaTools()
{
    return HasProgram("ffmpeg") && HasProgram("ffprobe") && HasProgram("python3");
}

// ffmpeg's source of a 1 kHz sine of amplitude 1/8 on every channel (a plain mono-to-stereo mix
// would lower each channel by 3 dB).
inline std::string ToneSource(int iRate, int iChannels, double dSeconds)
{
    return "-f lavfi -i \"sine=frequency=1000:sample_rate=" + std::to_string(iRate) +
           ":duration=" + std::to_string(dSeconds) + (iChannels == 2 ? ",pan=stereo|c0=c0|c1=c0" : "") + "\"";
}

// A 1 kHz tone of dSeconds as ADTS AAC-LC.
inline std::vector<uint8_t> MakeAacTone(const std::string& sPath, int iRate, int iChannels, double dSeconds)
{
    const std::string sCommand = "ffmpeg -nostdin -v error -y " + ToneSource(iRate, iChannels, dSeconds) +
                                 " -c:a aac -b:a " + std::to_string(48000 * iChannels) + " -f adts " + sPath;
    int iExit = 0;
    const std::string sOutput = RunShell(sCommand, &iExit);
    EXPECT_EQ(iExit, 0) << sOutput;
    return ReadFileBytes(sPath);
}

// The same tone as a 16-bit PCM WAV file, followed by dSilence seconds of silence.
inline void MakeWavTone(const std::string& sPath, int iRate, int iChannels, double dSeconds,
                        double dSilence = 0)
{
    const std::string sPad = dSilence > 0 ? " -af apad=pad_dur=" + std::to_string(dSilence) : "";
    int iExit = 0;
    const std::string sOutput =
        RunShell("ffmpeg -nostdin -v error -y " + ToneSource(iRate, iChannels, dSeconds) + sPad +
                     " -c:a pcm_s16le " + sPath,
                 &iExit);
    EXPECT_EQ(iExit, 0) << sOutput;
}

// The ADTS frames of a stream, each whole; a broken header ends the list.
inline std::vector<std::vector<uint8_t>> SplitAdtsFrames(const std::vector<uint8_t>& Stream)
{
    std::vector<std::vector<uint8_t>> Frames;
    size_t uAt = 0;
    while (uAt + 7 <= Stream.size() && Stream[uAt] == 0xFF && (Stream[uAt + 1] & 0xF0) == 0xF0)
    {
        const size_t uLength = (static_cast<size_t>(Stream[uAt + 3] & 0x03) << 11) |
                               (static_cast<size_t>(Stream[uAt + 4]) << 3) | (Stream[uAt + 5] >> 5);
        if (uLength < 7 || uAt + uLength > Stream.size())
            break;
        Frames.emplace_back(Stream.begin() + static_cast<std::ptrdiff_t>(uAt),
                            Stream.begin() + static_cast<std::ptrdiff_t>(uAt + uLength));
        uAt += uLength;
    }
    return Frames;
}

struct SToneCheck
{
    double dToneSeconds = 0; // seconds of full-level tone the signal's energy amounts to
    double dRatio = 0;       // the tone's strength over the strongest of the other frequencies
    bool bValid = false;
};

// Python's reading of interleaved 16-bit PCM: the energy-equivalent duration of a tone of amplitude
// dAmplitude, and the Goertzel strength of 1 kHz against other frequencies, on the first channel.
inline SToneCheck CheckPcmTone(const std::string& sPcmPath, int iRate, int iChannels, double dAmplitude)
{
    const std::string sCommand = "python3 " TVX_TEST_DATA_DIR "/tone_check.py " + sPcmPath + " " +
                                 std::to_string(iRate) + " " + std::to_string(iChannels) + " " +
                                 std::to_string(dAmplitude);
    int iExit = 0;
    const std::string sOutput = RunShell(sCommand, &iExit);
    SToneCheck Check;
    Check.bValid =
        iExit == 0 && std::sscanf(sOutput.c_str(), "%lf %lf", &Check.dToneSeconds, &Check.dRatio) == 2;
    EXPECT_TRUE(Check.bValid) << sOutput;
    return Check;
}

// ffprobe's and ffmpeg's reading of an ADTS AAC file: AAC-LC with the rate and channels, decoded
// (into sPcmPath) to the 1 kHz tone of amplitude 1/8 that the check measures.
inline SToneCheck CheckAdtsTone(const std::string& sAacPath, const std::string& sPcmPath, int iRate,
                                int iChannels)
{
    int iExit = 0;
    const std::string sProbe = RunShell(
        "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of default=nw=1 " +
            sAacPath,
        &iExit);
    EXPECT_EQ(iExit, 0) << sProbe;
    EXPECT_NE(sProbe.find("codec_name=aac"), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("profile=LC"), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("sample_rate=" + std::to_string(iRate)), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("channels=" + std::to_string(iChannels)), std::string::npos) << sProbe;
    const std::string sDecode = RunShell(
        "ffmpeg -nostdin -v error -y -i " + sAacPath + " -f s16le -c:a pcm_s16le " + sPcmPath, &iExit);
    EXPECT_EQ(iExit, 0) << sDecode;
    return CheckPcmTone(sPcmPath, iRate, iChannels, 32768.0 / 8);
}

} // namespace tvx::test
