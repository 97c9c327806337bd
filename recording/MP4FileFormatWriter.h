// CMP4FileFormatWriter: records H.264 or HEVC video and AAC audio as an MP4 file (ISO base media
// file format): "ftyp", a placeholder "free" box and an "mdat" that grows with every sample; at
// close the "mdat" size is filled in and "moov" is appended, its sample tables built from the
// frame index ".mif" (one record per sample: offset, size, time, key-frame flag).
//
// Contract: the brand is "M4V " with video, "M4A " without. Samples start at the first video key frame (video
// files); audio before it is left out. Each video NAL unit is stored after a 4-byte length of its own; a
// packet flagged 0x10 loses its parameter sets (they live in "avcC"/"hvcC"), the rest of it is written. Audio
// other than AAC is left out of the file (logged once per file). A sample lasts until the next sample of its
// track, the last one its nominal frame duration; no duration is 0. An "mdat" of 4 GiB or more gets a 64-bit
// size in place of "free" and its chunk offsets go in "co64"; SetLargeFileThreshold lowers that limit so that
// the path runs on small files. Headers still missing at close are logged once.
//
// Threads: one thread at a time, as the base.
#pragma once

#include <vector>

#include "recording/AnnexBFrame.h"
#include "recording/FileFormatStreamWriter.h"
#include "recording/MP4BoxBuilder.h"

namespace tvx
{

class CMP4FileFormatWriter : public CFileFormatStreamWriter
{
public:
    int Write(const void* pData, int iSize) override;
    void WriteDataPacket(const void* pData, int32_t iSize, int32_t iType, uint64_t uiTime,
                         int32_t iFlags) override;
    bool WriteFileHeader() override;
    void CloseFile() override;

    // Sizes from this many bytes on need 64 bits (2^32 unless a test lowers it).
    void SetLargeFileThreshold(uint64_t uiThreshold) { m_uiLargeThreshold = uiThreshold; }

protected:
    ~CMP4FileFormatWriter() override = default;

    struct SSample
    {
        uint64_t m_uiTime;
        uint64_t m_uiOffset;
        uint32_t m_uiSize;
        bool m_bSync;
    };

    bool PushAtom(const char* szType, bool bWithFree);
    bool PopAtom();
    void WriteMovie();

    std::vector<uint64_t> m_BoxPositions;
    bool m_bFirstSampleWritten = false;
    bool m_bStreamHeadersPending = true;
    bool m_bWaitingForKeyFrame = true;
    uint64_t m_uiCreationTime = 0;
    uint64_t m_uiEndTime = 0;
    uint32_t m_uiVideoTrackID = 0;
    uint32_t m_uiAudioTrackID = 0;
    int32_t m_iTrackCount = 0;

private:
    bool ReadSamples(std::vector<SSample>& Video, std::vector<SSample>& Audio);
    void WriteMovieHeader(CMP4BoxBuilder& Box, uint64_t uiDuration);
    void WriteTrack(CMP4BoxBuilder& Box, bool bVideo, const std::vector<SSample>& Samples,
                    bool bLargeOffsets);
    void WriteSampleDescription(CMP4BoxBuilder& Box, bool bVideo);
    void WriteESDescriptor(CMP4BoxBuilder& Box);
    void WriteTimeToSample(CMP4BoxBuilder& Box, bool bVideo, const std::vector<SSample>& Samples);
    uint64_t ToMediaTime(bool bVideo, uint64_t uiMicroseconds) const;
    void ResetMembers();

    CAnnexBFrame m_Frame;
    CMemBlockPtr m_Sample;
    CMP4BoxBuilder m_Box;
    uint64_t m_uiLargeThreshold = uint64_t(1) << 32;
    bool m_bAacAudio = false;
};

} // namespace tvx
