// Ten seconds of a small H.264 test picture (160x120, 25 frames a second, a key frame every two
// seconds) made by ffmpeg for the recording and playback benchmarks: the frames cut where ffprobe
// cuts them, whether each is a key frame, and the "avcC" configuration ffmpeg's MP4 muxer makes;
// and a recording of those frames repeated, written through one of our container writers as the
// recorder drives it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/OutsideProcesses.h"
#include "foundation/MemBlockPtr.h"
#include "manager/seams/RecordingStreamSource.h"
#include "manager/streams/MediaStreamKey.h"

namespace tvx::bench
{

struct STenSecondsOfVideo
{
    std::vector<std::vector<uint8_t>> m_Frames;
    std::vector<bool> m_Keys;
    std::vector<uint8_t> m_Configuration;
};

// Writes "ten.h264" and "ten.mp4" into the folder; false when ffmpeg failed or gave nothing usable.
inline bool MakeTenSecondsOfVideo(const std::string& sDirectory, STenSecondsOfVideo& Video)
{
    const std::string sSource = sDirectory + "/ten.h264";
    if (!RunQuiet("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 250 -c:v libx264 "
                  "-preset veryfast -b:v 200k -g 50 -bf 0 -f h264 " +
                  sSource) ||
        !RunQuiet("ffmpeg -v error -y -f h264 -i " + sSource + " -c copy " + sDirectory + "/ten.mp4"))
        return false;
    const std::vector<uint8_t> Stream = ReadFile(sSource);
    const std::string sPackets =
        ReadCommand("ffprobe -v error -f h264 -show_entries packet=size,pos,flags -of csv=p=0 " + sSource);
    size_t uLine = 0;
    while (uLine < sPackets.size())
    {
        size_t uEnd = sPackets.find('\n', uLine);
        uEnd = uEnd == std::string::npos ? sPackets.size() : uEnd;
        size_t uSize = 0;
        size_t uPosition = 0;
        char acFlags[8] = {};
        if (sscanf(sPackets.substr(uLine, uEnd - uLine).c_str(), "%zu,%zu,%7s", &uSize, &uPosition,
                   acFlags) == 3 &&
            uPosition + uSize <= Stream.size())
        {
            Video.m_Frames.emplace_back(Stream.begin() + long(uPosition),
                                        Stream.begin() + long(uPosition + uSize));
            Video.m_Keys.push_back(acFlags[0] == 'K');
        }
        uLine = uEnd + 1;
    }
    const std::vector<uint8_t> Mp4 = ReadFile(sDirectory + "/ten.mp4");
    for (size_t i = 4; i + 4 <= Mp4.size(); ++i)
    {
        if (memcmp(Mp4.data() + i, "avcC", 4) == 0)
        {
            const size_t uSize = (size_t(Mp4[i - 4]) << 24) | (size_t(Mp4[i - 3]) << 16) |
                                 (size_t(Mp4[i - 2]) << 8) | size_t(Mp4[i - 1]);
            if (uSize >= 8 && i - 4 + uSize <= Mp4.size())
            {
                Video.m_Configuration.assign(Mp4.begin() + long(i + 4), Mp4.begin() + long(i - 4 + uSize));
                break;
            }
        }
    }
    return !Video.m_Frames.empty() && !Video.m_Configuration.empty();
}

// The stream source of a recording of the ten seconds: their "avcC" as the video header.
class CTenSecondsSource : public IRecordingStreamSource
{
public:
    explicit CTenSecondsSource(const STenSecondsOfVideo& Video)
        : m_Video(Video)
    {
    }
    int32_t GetStreamHeader(const SMediaStreamKey&, int32_t, CMemBlockPtr& Block, bool* pbPresent) override
    {
        *pbPresent = true;
        Block.Assign(m_Video.m_Configuration.data(), int32_t(m_Video.m_Configuration.size()));
        return int32_t(m_Video.m_Configuration.size());
    }
    bool IsLocalDeviceStream(const SMediaStreamKey&) override { return false; }

private:
    const STenSecondsOfVideo& m_Video;
};

// Writes iFrames of the ten seconds, repeated, as video channel 0 of device iDevice from 1 s on at
// 40 ms steps (key frames flagged 0x18) into wsBase + wsExtension and its ".mif", and closes; false
// when the file could not be made or a write failed.
template <class TWriter>
bool RecordTenSecondsRepeated(TWriter& Writer, IRecordingStreamSource* pSource,
                              const STenSecondsOfVideo& Video, const std::wstring& wsBase,
                              const wchar_t* wszExtension, int iFrames, int32_t iDevice = 1)
{
    Writer.SetManager(pSource);
    Writer.SetStream(iDevice, -1, 0);
    Writer.m_VideoDescriptor.m_iCompressionAlgorithm = 7;
    Writer.m_VideoDescriptor.m_iWidth = 160;
    Writer.m_VideoDescriptor.m_iHeight = 120;
    Writer.m_VideoDescriptor.m_iFrameRate = 25;
    if (!Writer.Create(wsBase, wszExtension, L".mif"))
    {
        return false;
    }
    Writer.Prepare();
    Writer.WriteFileHeader();
    uint64_t uiTime = 1000000;
    for (int i = 0; i < iFrames; ++i)
    {
        const size_t uFrame = size_t(i) % Video.m_Frames.size();
        Writer.m_iCurrentType = 1;
        Writer.m_uiCurrentTime = uiTime;
        Writer.m_iCurrentFlags = Video.m_Keys[uFrame] ? 0x18 : 0;
        Writer.Write(Video.m_Frames[uFrame].data(), int(Video.m_Frames[uFrame].size()));
        uiTime += 40000;
    }
    Writer.CloseFile();
    return Writer.m_iWriteFailures == 0;
}

} // namespace tvx::bench
