// Helpers of the video tests: test video of known flat colours, or with its frame numbers drawn
// into the picture, made with ffmpeg (libx264 or libx265) at test time, the stream cut into access
// units at its delimiters, the mean colour of a region of an RGB surface and the frame number a
// picture shows.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/Window.h"

#include "tests/desktop/AudioTestSupport.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx::test
{

using SRgb = std::array<int, 3>;

// The flat colour of frame i: far apart from its neighbours and away from the ends of the range,
// where the codec's YUV rounding bites.
inline SRgb FrameColour(int i)
{
    return SRgb{40 + (i * 67) % 170, 40 + (i * 113 + 60) % 170, 40 + (i * 29 + 120) % 170};
}

// ffmpeg's encoder settings for test video as cameras send it: no B-frames, no key frames of the
// encoder's own choosing, an access unit delimiter before each frame and, in HEVC, the parameter
// sets with each key frame.
inline std::string CameraLikeParameters(bool bHevc)
{
    return bHevc ? " -x265-params aud=1:bframes=0:scenecut=0:repeat-headers=1:log-level=error"
                 : " -bf 0 -x264-params aud=1:scenecut=0";
}

// iFrames of iWidth x iHeight at iRate frames a second, frame i in FrameColour(i), encoded by
// szEncoder ("libx264" or "libx265") without B-frames and with an access unit delimiter before
// each frame, as a raw Annex B stream. Key frames come every iKeyInterval frames (the encoder's
// default when 0) and never at the colour changes, which every frame has; each key frame carries the
// parameter sets, as cameras send them. Empty when ffmpeg failed (the reason in *psError).
inline std::vector<uint8_t> MakeColourVideo(const CTestDirectory& Directory, const char* szEncoder,
                                            int iFrames, int iWidth, int iHeight, int iRate,
                                            std::string* psError = nullptr, int iKeyInterval = 0)
{
    std::vector<uint8_t> Raw;
    Raw.reserve(static_cast<size_t>(iFrames) * static_cast<size_t>(iWidth) * static_cast<size_t>(iHeight) *
                3);
    for (int i = 0; i < iFrames; ++i)
    {
        const SRgb Colour = FrameColour(i);
        for (int p = 0; p < iWidth * iHeight; ++p)
            for (int c = 0; c < 3; ++c)
                Raw.push_back(static_cast<uint8_t>(Colour[static_cast<size_t>(c)]));
    }
    const std::string sRaw = Directory / "frames.rgb";
    const bool bHevc = std::string(szEncoder) == "libx265";
    const std::string sOut = Directory / (bHevc ? "video.hevc" : "video.h264");
    WriteFileBytes(sRaw, Raw.data(), Raw.size());
    const std::string sKey = iKeyInterval > 0 ? " -g " + std::to_string(iKeyInterval) : std::string();
    const std::string sParameters = CameraLikeParameters(bHevc);
    const std::string sCommand = "timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo "
                                 "-pix_fmt rgb24 -s " +
                                 std::to_string(iWidth) + "x" + std::to_string(iHeight) + " -r " +
                                 std::to_string(iRate) + " -i '" + sRaw + "' -c:v " + szEncoder +
                                 " -pix_fmt yuv420p -preset ultrafast" + sKey + sParameters + " -f " +
                                 (bHevc ? "hevc" : "h264") + " '" + sOut + "'";
    int iExit = 0;
    const std::string sOutput = RunShell(sCommand, &iExit);
    if (iExit != 0)
    {
        if (psError != nullptr)
            *psError = sOutput;
        return {};
    }
    return ReadFileBytes(sOut);
}

// Cuts an Annex B stream before each access unit delimiter (H.264 NAL type 9, HEVC type 35).
inline std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& Stream, bool bHevc)
{
    std::vector<size_t> Starts;
    for (size_t i = 0; i + 3 < Stream.size(); ++i)
    {
        if (Stream[i] != 0 || Stream[i + 1] != 0 || Stream[i + 2] != 1)
            continue;
        const uint8_t byHeader = Stream[i + 3];
        const int iType = bHevc ? (byHeader >> 1) & 0x3F : byHeader & 0x1F;
        if (iType == (bHevc ? 35 : 9))
            Starts.push_back(i > 0 && Stream[i - 1] == 0 ? i - 1 : i);
    }
    std::vector<std::vector<uint8_t>> Units;
    for (size_t n = 0; n < Starts.size(); ++n)
    {
        const size_t uEnd = n + 1 < Starts.size() ? Starts[n + 1] : Stream.size();
        Units.emplace_back(Stream.begin() + static_cast<std::ptrdiff_t>(Starts[n]),
                           Stream.begin() + static_cast<std::ptrdiff_t>(uEnd));
    }
    return Units;
}

// Mean colour of a rectangle of an RGB surface whose rows are iSurfaceWidth pixels.
inline SRgb MeanColour(const std::vector<uint8_t>& Surface, int iSurfaceWidth, int iLeft, int iTop,
                       int iRight, int iBottom)
{
    std::array<uint64_t, 3> Sums{};
    uint64_t uiCount = 0;
    for (int y = iTop; y < iBottom; ++y)
        for (int x = iLeft; x < iRight; ++x, ++uiCount)
            for (size_t c = 0; c < 3; ++c)
                Sums[c] += Surface[(static_cast<size_t>(y) * static_cast<size_t>(iSurfaceWidth) +
                                    static_cast<size_t>(x)) *
                                       3 +
                                   c];
    if (uiCount == 0)
        return SRgb{};
    return SRgb{static_cast<int>(Sums[0] / uiCount), static_cast<int>(Sums[1] / uiCount),
                static_cast<int>(Sums[2] / uiCount)};
}

inline bool IsNear(const SRgb& Seen, const SRgb& Expected, int iTolerance)
{
    for (size_t c = 0; c < 3; ++c)
        if (std::abs(Seen[c] - Expected[c]) > iTolerance)
            return false;
    return true;
}

// Two seconds of 320x240 H.264 at 25 frames a second in one flat colour, made by ffmpeg into the
// file as a raw Annex B stream (no B-frames, a key frame every 10 frames); empty, or what went wrong.
inline std::string MakeFlatColourH264File(const std::string& Video, const SRgb& Colour)
{
    char szColour[16];
    std::snprintf(szColour, sizeof(szColour), "0x%02X%02X%02X", Colour[0], Colour[1], Colour[2]);
    int iExit = 0;
    const std::string sMade = RunShell(
        std::string("timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=") + szColour +
            ":size=320x240:rate=25 -t 2 -c:v libx264 -preset ultrafast -bf 0 -g 10 -pix_fmt yuv420p -f h264 "
            "'" +
            Video + "'",
        &iExit);
    return iExit == 0 ? std::string() : "no video: " + sMade + "\n";
}

// Frame numbers drawn into the picture: NUMBER_BARS upright bars of equal width across it, bar b
// (from the left) white when bit b of the frame's number is set and black otherwise.
constexpr int NUMBER_BARS = 8;

// iFrames (at most 2^NUMBER_BARS) of 320x240 at 25 frames a second, frame n showing n in bars,
// encoded by szEncoder ("libx264" or "libx265") as cameras send it with a key frame a second, made
// by ffmpeg into the file as a raw Annex B stream; empty, or what went wrong.
inline std::string MakeNumberedVideoFile(const std::string& Video, const char* szEncoder, int iFrames)
{
    const bool bHevc = std::string(szEncoder) == "libx265";
    int iExit = 0;
    const std::string sMade = RunShell(
        "timeout 120 ffmpeg -nostdin -loglevel error -y -f lavfi -i \"color=c=black:size=320x240:rate=25,"
        "format=gray,geq=lum='if(mod(trunc(N/pow(2,trunc(X*" +
            std::to_string(NUMBER_BARS) + "/W))),2),235,16)'\" -frames:v " + std::to_string(iFrames) +
            " -c:v " + szEncoder + " -preset ultrafast -g 25 -pix_fmt yuv420p" + CameraLikeParameters(bHevc) +
            " -f " + (bHevc ? "hevc" : "h264") + " '" + Video + "'",
        &iExit);
    return iExit == 0 ? std::string() : "no numbered video: " + sMade + "\n";
}

// The frame number the bars of a picture show, read from the middle of each bar of an RGB surface
// of iWidth x iHeight that the picture fills; -1 when a bar is neither clearly black nor clearly
// white (a picture without bars).
inline int ReadFrameNumber(const std::vector<uint8_t>& Surface, int iWidth, int iHeight)
{
    int iNumber = 0;
    const int iBar = iWidth / NUMBER_BARS;
    for (int b = 0; b < NUMBER_BARS; ++b)
    {
        const SRgb Colour = MeanColour(Surface, iWidth, b * iBar + iBar / 4, iHeight / 8,
                                       (b + 1) * iBar - iBar / 4, iHeight - iHeight / 8);
        const int iLight = (Colour[0] + Colour[1] + Colour[2]) / 3;
        if (iLight > 64 && iLight < 192)
            return -1;
        iNumber |= iLight >= 192 ? 1 << b : 0;
    }
    return iNumber;
}

// Handles this thread's window messages, calling AfterEach after each one, until Done() holds;
// false when the limit passed first (generous: the machine may be loaded, and a passing run never
// waits that long).
template <class FDone, class FAfterEach>
bool PumpMessagesUntil(FDone&& Done, FAfterEach&& AfterEach)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::shared_ptr<CMessageQueue> Queue = CMessageQueue::ForCurrentThread();
    while (!Done())
    {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        if (!Queue->Wait(100))
            continue;
        SMessage Message;
        while (Queue->Peek(Message, true))
        {
            CWindow::DispatchMessage(Message);
            AfterEach();
        }
    }
    return true;
}

} // namespace tvx::test
