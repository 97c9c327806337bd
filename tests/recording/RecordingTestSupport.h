// Helpers of the recording tests: writers made as the recorder makes them, a stand-in for the
// manager's stream headers, and readers of what the writers leave on disk through outside tools
// (python3 with struct for the index, ffprobe, sox, mediainfo).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/StickyPtr.h"
#include "manager/seams/RecordingStreamSource.h"
#include "manager/streams/MediaStreamKey.h"
#include "recording/RawFileFormatWriter.h"
#include "tests/foundation/FileTestSupport.h"

namespace tvx::test
{

// Gives the recording tests material to record and an independent way to read the index back.
// MakeVideoFrames cuts an ffmpeg stream into SFrame items, and WriteRawVideoFile passes such items
// through a CRawFileFormatWriter from MakeWriter to disk. ReadIndexWithPython then reads a ".mif"
// through a script found under TVX_SOURCE_DIR, so that the index is not checked with the code that
// wrote it. CStandInStreamSource answers header lookups from a map that the test fills beforehand.
inline std::string RecordingTestScript(const char* szName)
{
    return std::string(TVX_SOURCE_DIR) + "/tests/recording/" + szName;
}

inline std::string SignatureVerifier()
{
    return std::string(TVX_SOURCE_DIR) + "/tests/security/verify_media_signature.py";
}

// One record line of the script's output; the reader fills the fields in this order, so script and
// structure must change together.
struct SIndexRecord
{
    uint64_t m_uiTime;
    uint64_t m_uiOffset;
    uint32_t m_uiSize;
    uint32_t m_uiFlags;
    uint32_t m_uiType;
};

struct SIndexFile
{
    uint32_t m_uiKind = 0;
    std::vector<SIndexRecord> m_Records;
    bool m_bPartial = false;
};

// The ".mif" as python3's struct reads it.
inline SIndexFile ReadIndexWithPython(const std::string& sPath)
{
    SIndexFile Index;
    std::istringstream Lines(
        RunCommand("python3 " + RecordingTestScript("read_media_index.py") + " " + sPath));
    std::string sLine;
    while (std::getline(Lines, sLine))
    {
        std::istringstream Fields(sLine);
        std::string sFirst;
        Fields >> sFirst;
        if (sFirst == "kind")
        {
            Fields >> Index.m_uiKind;
        }
        else if (sFirst == "partial")
        {
            Index.m_bPartial = true;
        }
        else
        {
            SIndexRecord Record;
            // A line that starts with neither keyword must start with the time; std::stoull throws
            // on other text, so an error message cannot pass as a record.
            Record.m_uiTime = std::stoull(sFirst);
            Fields >> Record.m_uiOffset >> Record.m_uiSize >> Record.m_uiFlags >> Record.m_uiType;
            Index.m_Records.push_back(Record);
        }
    }
    return Index;
}

// Stream headers per (device, type, channel); counts its lookups and the destinations asked for.
class CStandInStreamSource : public IRecordingStreamSource
{
public:
    int32_t GetStreamHeader(const SMediaStreamKey& Key, int32_t iDestination, CMemBlockPtr& Block,
                            bool* pbHeaderPresent) override
    {
        // Counted before the search, so lookups that find nothing count too.
        ++m_iLookups;
        m_LastDestination = iDestination;
        const auto Found = m_Headers.find({Key.m_iDeviceID, Key.m_iMediaType, Key.m_iChannelIndex});
        if (Found == m_Headers.end())
        {
            *pbHeaderPresent = false;
            return 0;
        }
        *pbHeaderPresent = true;
        // An entry with no bytes still reports a header as present, with size 0, which keeps it
        // apart from a missing entry.
        Block.Assign(Found->second.data(), int32_t(Found->second.size()));
        return int32_t(Found->second.size());
    }
    bool IsLocalDeviceStream(const SMediaStreamKey& Key) override
    {
        return Key.m_iDeviceID == m_iLocalDevice;
    }

    std::map<std::tuple<int32_t, int32_t, int32_t>, std::vector<uint8_t>> m_Headers;
    int32_t m_iLocalDevice = -1;
    int m_iLookups = 0;
    // Holds the destination of the latest lookup only, and -1 until the first one.
    int32_t m_LastDestination = -1;
};

template <class TWriter>
CStickyPtr<TWriter> MakeWriter()
{
    return CStickyPtr<TWriter>(new AutoDeleteThreadObjectImpl<TWriter>());
}

// The same seed gives the same bytes on each run, and a longer block starts with the shorter one.
// The state wraps at 32 bits, and bits 16 to 23 are used because the low bits of such a generator
// repeat quickly. Seed 0 starts at state 1, moves to 1103527590 and gives 198 as its first byte.
inline std::vector<uint8_t> PatternBytes(size_t nSize, uint32_t uiSeed)
{
    std::vector<uint8_t> Bytes(nSize);
    uint32_t uiState = uiSeed * 2654435761u + 1;
    for (uint8_t& b : Bytes)
    {
        uiState = uiState * 1103515245u + 12345u;
        b = uint8_t(uiState >> 16);
    }
    return Bytes;
}

struct SFrame
{
    uint64_t m_uiTime;
    int32_t m_iFlags;
    std::vector<uint8_t> m_Bytes;
};

// Writes the frames (video, at their times, with their flags) into a raw recording with its index,
// as a recorder writes one; XORed with the key when one is given. False when a step fails.
inline bool WriteRawVideoFile(const std::wstring& wsBase, const std::wstring& wsExtension,
                              const std::vector<SFrame>& Frames, const std::wstring& wsKey = L"")
{
    auto pWriter = MakeWriter<CRawFileFormatWriter>();
    pWriter->SetEncryption(!wsKey.empty(), wsKey);
    if (!pWriter->Create(wsBase, wsExtension, L".mif"))
        return false;
    pWriter->Prepare();
    bool bWritten = pWriter->WriteFileHeader();
    for (const SFrame& Frame : Frames)
    {
        // Write takes only the bytes; type, time and flags reach the index through these members,
        // so they are set anew before each call.
        pWriter->m_iCurrentType = 1;
        pWriter->m_uiCurrentTime = Frame.m_uiTime;
        pWriter->m_iCurrentFlags = Frame.m_iFlags;
        // After the first failure the short circuit skips further writes, but the loop ends
        // normally and the file is still closed.
        bWritten = bWritten && pWriter->Write(Frame.m_Bytes.data(), int(Frame.m_Bytes.size())) ==
                                   int(Frame.m_Bytes.size());
    }
    pWriter->CloseFile();
    return bWritten;
}

// Frames of a raw H.264 or HEVC stream made by ffmpeg, cut where ffprobe's parser cuts them.
inline std::vector<SFrame> MakeVideoFrames(const std::string& sDirectory, const char* szCodec,
                                           const char* szFormat, std::vector<uint8_t>& Stream,
                                           int iFrames = 20, const std::string& sOptions = "",
                                           const std::string& sName = "source")
{
    const std::string sPath = sDirectory + "/" + sName + "." + szFormat;
    // libx265 logs on its own, whatever ffmpeg's -v says, and is silenced separately.
    const std::string sQuiet = std::string(szCodec) == "libx265" ? " -x265-params log-level=none" : "";
    // Without B-frames the packets come in display order, which the steadily rising times below
    // rely on; -g 8 puts a key frame at least every 8 frames.
    RunShell(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v ") +
             std::to_string(iFrames) + " -c:v " + szCodec + sQuiet + sOptions + " -g 8 -bf 0 -f " + szFormat +
             " " + sPath);
    Stream = ReadWholeFile(sPath);
    std::vector<SFrame> Frames;
    std::istringstream Lines(RunCommand(std::string("ffprobe -v error -f ") + szFormat +
                                        " -show_entries packet=size,pos,flags -of csv=p=0 " + sPath));
    std::string sLine;
    uint64_t uiTime = 5000000;
    while (std::getline(Lines, sLine))
    {
        size_t nSize = 0;
        size_t nPosition = 0;
        char acFlags[8] = {};
        // Lines without all three fields, or reaching past the stream's end, are skipped and do
        // not advance the time.
        if (sscanf(sLine.c_str(), "%zu,%zu,%7s", &nSize, &nPosition, acFlags) != 3 ||
            nPosition + nSize > Stream.size())
        {
            continue;
        }
        SFrame Frame;
        Frame.m_uiTime = uiTime;
        Frame.m_iFlags = acFlags[0] == 'K' ? (0x08 | 0x10) : 0;
        Frame.m_Bytes.assign(Stream.begin() + long(nPosition), Stream.begin() + long(nPosition + nSize));
        Frames.push_back(Frame);
        // One frame at 25 per second lasts 40000 µs, so the third frame stands at 5080000.
        uiTime += 40000;
    }
    return Frames;
}

} // namespace tvx::test
