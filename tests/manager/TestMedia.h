// Test media made at run time with ffmpeg: H.264 (Baseline, High), HEVC and AAC in ADTS, cut into
// the fragments a device sends (frames of NAL units joined by 00 00 00 01, at most 1,000 bytes a
// packet; ADTS frames one a packet), and the decoder configuration that `ffmpeg -c copy` writes into
// MP4 for the same stream, read back from its avcC, hvcC and esds boxes.
//
// Threads: plain functions; each caller makes its own files. The benchmarks use it too, so it
// needs nothing of GoogleTest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/foundation/ShellCommand.h"

namespace tvx::test
{

using CBytes = std::vector<uint8_t>;

enum class EMediaKind
{
    H264Baseline,
    H264High,
    Hevc,
    AacStereo44,
    AacMono48,
};

struct SMediaFragment
{
    CBytes m_Bytes;
    // Bit 0 first fragment of a frame, bit 1 last.
    uint32_t m_uiFlags = 0;
};

struct SMadeMedia
{
    // The elementary stream as ffmpeg wrote it, and the MP4 made from it with -c copy.
    CBytes m_Stream;
    CBytes m_Mp4;
    std::string m_sError;
};

inline bool IsVideo(EMediaKind eKind)
{
    return eKind == EMediaKind::H264Baseline || eKind == EMediaKind::H264High || eKind == EMediaKind::Hevc;
}

inline bool HasMediaTools()
{
    return HasProgram("ffmpeg");
}

inline CBytes ReadMediaFile(const std::string& sPath)
{
    std::ifstream Stream(sPath, std::ios::binary);
    return CBytes(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

// Two seconds of the kind in the directory, a key frame every iKeyInterval frames.
inline SMadeMedia MakeMedia(const std::string& sDirectory, EMediaKind eKind, int iKeyInterval = 25)
{
    const std::string sGop = std::to_string(iKeyInterval);
    const std::string sVideo = "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -pix_fmt yuv420p ";
    std::string sArguments;
    std::string sExtension;
    switch (eKind)
    {
        case EMediaKind::H264Baseline:
            sArguments = sVideo + "-c:v libx264 -profile:v baseline -g " + sGop + " -f h264";
            sExtension = "h264";
            break;
        case EMediaKind::H264High:
            sArguments = sVideo + "-c:v libx264 -profile:v high -g " + sGop + " -f h264";
            sExtension = "h264";
            break;
        case EMediaKind::Hevc:
            sArguments = sVideo + "-c:v libx265 -x265-params log-level=none:keyint=" + sGop + " -f hevc";
            sExtension = "hevc";
            break;
        case EMediaKind::AacStereo44:
            sArguments = "-f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -t 2 -c:a aac -f adts";
            sExtension = "aac";
            break;
        case EMediaKind::AacMono48:
            sArguments = "-f lavfi -i sine=frequency=440:sample_rate=48000 -ac 1 -t 2 -c:a aac -f adts";
            sExtension = "aac";
            break;
    }
    const std::string sStream = sDirectory + "/media." + sExtension;
    const std::string sMp4 = sDirectory + "/media.mp4";
    const std::string sFfmpeg = "timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y ";
    SMadeMedia Made;
    int iExit = 0;
    std::string sOutput = RunShell(sFfmpeg + sArguments + " '" + sStream + "'", &iExit);
    if (iExit == 0)
    {
        sOutput = RunShell(sFfmpeg + "-i '" + sStream + "' -c copy '" + sMp4 + "'", &iExit);
    }
    if (iExit != 0)
    {
        Made.m_sError = sOutput;
        return Made;
    }
    Made.m_Stream = ReadMediaFile(sStream);
    Made.m_Mp4 = ReadMediaFile(sMp4);
    return Made;
}

// The NAL units of an Annex B stream, without their start codes (3 or 4 bytes) and without the
// zero bytes that pad a unit before the next start code.
inline std::vector<CBytes> SplitAnnexB(const CBytes& Stream)
{
    std::vector<size_t> Starts;
    for (size_t i = 0; i + 3 <= Stream.size(); ++i)
    {
        if (Stream[i] == 0 && Stream[i + 1] == 0 && Stream[i + 2] == 1)
        {
            Starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<CBytes> Units;
    for (size_t n = 0; n < Starts.size(); ++n)
    {
        size_t uEnd = n + 1 < Starts.size() ? Starts[n + 1] - 3 : Stream.size();
        while (uEnd > Starts[n] && Stream[uEnd - 1] == 0)
        {
            --uEnd;
        }
        Units.emplace_back(Stream.begin() + static_cast<std::ptrdiff_t>(Starts[n]),
                           Stream.begin() + static_cast<std::ptrdiff_t>(uEnd));
    }
    return Units;
}

// Frames (access units) of NAL units, each unit preceded by 00 00 00 01 as the devices send them;
// with bShortStartCodes every unit but a frame's first by 00 00 01, as x264 and x265 write them.
inline std::vector<CBytes> GroupFrames(const std::vector<CBytes>& Units, bool bHevc,
                                       bool bShortStartCodes = false)
{
    std::vector<CBytes> Frames;
    bool bPreviousSlice = false;
    for (const CBytes& Unit : Units)
    {
        if (Unit.size() < 3)
        {
            continue;
        }
        const int iType = bHevc ? (Unit[0] >> 1) & 0x3F : Unit[0] & 0x1F;
        const bool bSlice = bHevc ? iType < 32 : (iType == 1 || iType == 5);
        // A slice that starts a picture: first_mb_in_slice 0 (H.264), first_slice_segment flag (HEVC).
        const bool bFirstSlice = bSlice && ((bHevc ? Unit[2] : Unit[1]) & 0x80) != 0;
        const bool bStartsFrame = Frames.empty() || (bPreviousSlice && (!bSlice || bFirstSlice));
        if (bStartsFrame)
        {
            Frames.emplace_back();
        }
        static const uint8_t abyStart[4] = {0, 0, 0, 1};
        const bool bShort = bShortStartCodes && !bStartsFrame;
        Frames.back().insert(Frames.back().end(), abyStart + (bShort ? 1 : 0), abyStart + 4);
        Frames.back().insert(Frames.back().end(), Unit.begin(), Unit.end());
        bPreviousSlice = bSlice;
    }
    return Frames;
}

// ADTS frames by their 13-bit frame length.
inline std::vector<CBytes> SplitAdts(const CBytes& Stream)
{
    std::vector<CBytes> Frames;
    size_t i = 0;
    while (i + 7 <= Stream.size() && Stream[i] == 0xFF && (Stream[i + 1] & 0xF0) == 0xF0)
    {
        const size_t uLength = ((Stream[i + 3] & 0x03u) << 11) | (Stream[i + 4] << 3) | (Stream[i + 5] >> 5);
        if (uLength < 7 || i + uLength > Stream.size())
        {
            break;
        }
        Frames.emplace_back(Stream.begin() + static_cast<std::ptrdiff_t>(i),
                            Stream.begin() + static_cast<std::ptrdiff_t>(i + uLength));
        i += uLength;
    }
    return Frames;
}

inline std::vector<SMediaFragment> CutFragments(const std::vector<CBytes>& Frames, size_t uLargest = 1000)
{
    std::vector<SMediaFragment> Fragments;
    for (const CBytes& Frame : Frames)
    {
        for (size_t i = 0; i < Frame.size(); i += uLargest)
        {
            const size_t uEnd = std::min(Frame.size(), i + uLargest);
            SMediaFragment Fragment;
            Fragment.m_Bytes.assign(Frame.begin() + static_cast<std::ptrdiff_t>(i),
                                    Frame.begin() + static_cast<std::ptrdiff_t>(uEnd));
            Fragment.m_uiFlags = (i == 0 ? 1u : 0u) | (uEnd == Frame.size() ? 2u : 0u);
            Fragments.push_back(std::move(Fragment));
        }
    }
    return Fragments;
}

// The fragments of a made stream as a device sends them (with bShortStartCodes, see GroupFrames).
inline std::vector<SMediaFragment> DeviceFragments(EMediaKind eKind, const CBytes& Stream,
                                                   bool bShortStartCodes = false)
{
    if (!IsVideo(eKind))
    {
        return CutFragments(SplitAdts(Stream), SIZE_MAX);
    }
    return CutFragments(GroupFrames(SplitAnnexB(Stream), eKind == EMediaKind::Hevc, bShortStartCodes));
}

// The payload of the first box of that type in an MP4 file (found by its type and checked against
// its size field).
inline CBytes FindBox(const CBytes& File, const char* szType)
{
    for (size_t i = 4; i + 4 <= File.size(); ++i)
    {
        if (std::memcmp(File.data() + i, szType, 4) != 0)
        {
            continue;
        }
        const size_t uSize = (size_t{File[i - 4]} << 24) | (size_t{File[i - 3]} << 16) |
                             (size_t{File[i - 2]} << 8) | File[i - 1];
        if (uSize >= 8 && i - 4 + uSize <= File.size())
        {
            return CBytes(File.begin() + static_cast<std::ptrdiff_t>(i + 4),
                          File.begin() + static_cast<std::ptrdiff_t>(i - 4 + uSize));
        }
    }
    return {};
}

struct SHevcConfiguration
{
    // Bytes 1 to 12 of the record: general profile space, tier, profile, compatibility,
    // constraints, level.
    CBytes m_Profile;
    // The first unit of the VPS, SPS and PPS arrays.
    CBytes m_Vps;
    CBytes m_Sps;
    CBytes m_Pps;
};

inline SHevcConfiguration ParseHevcRecord(const CBytes& Record)
{
    SHevcConfiguration Configuration;
    if (Record.size() < 23)
    {
        return Configuration;
    }
    Configuration.m_Profile.assign(Record.begin() + 1, Record.begin() + 13);
    size_t i = 23;
    for (int iArray = 0; iArray < Record[22] && i + 3 <= Record.size(); ++iArray)
    {
        const int iType = Record[i] & 0x3F;
        const size_t uCount = (size_t{Record[i + 1]} << 8) | Record[i + 2];
        i += 3;
        for (size_t n = 0; n < uCount && i + 2 <= Record.size(); ++n)
        {
            const size_t uLength = (size_t{Record[i]} << 8) | Record[i + 1];
            i += 2;
            if (i + uLength > Record.size())
            {
                return Configuration;
            }
            CBytes Unit(Record.begin() + static_cast<std::ptrdiff_t>(i),
                        Record.begin() + static_cast<std::ptrdiff_t>(i + uLength));
            i += uLength;
            CBytes* pTarget = iType == 32   ? &Configuration.m_Vps
                              : iType == 33 ? &Configuration.m_Sps
                              : iType == 34 ? &Configuration.m_Pps
                                            : nullptr;
            if (pTarget != nullptr && pTarget->empty())
            {
                *pTarget = std::move(Unit);
            }
        }
    }
    return Configuration;
}

// The DecoderSpecificInfo (tag 5) of an esds box: the AudioSpecificConfig.
inline CBytes ParseEsdsConfig(const CBytes& Esds)
{
    size_t i = 4; // version and flags
    while (i + 2 <= Esds.size())
    {
        const uint8_t byTag = Esds[i++];
        size_t uLength = 0;
        for (int n = 0; n < 4 && i < Esds.size(); ++n)
        {
            const uint8_t byPart = Esds[i++];
            uLength = (uLength << 7) | (byPart & 0x7F);
            if ((byPart & 0x80) == 0)
            {
                break;
            }
        }
        switch (byTag)
        {
            case 3: // ES descriptor: id and flags, then its children
                i += 3;
                break;
            case 4: // decoder configuration: object type to average bit rate, then its children
                i += 13;
                break;
            case 5:
                if (i + uLength <= Esds.size())
                {
                    return CBytes(Esds.begin() + static_cast<std::ptrdiff_t>(i),
                                  Esds.begin() + static_cast<std::ptrdiff_t>(i + uLength));
                }
                return {};
            default:
                i += uLength;
                break;
        }
    }
    return {};
}

} // namespace tvx::test
