// CAVIFileFormatWriter: records audio and video as a RIFF AVI file with an "idx1" index: the RIFF
// and "hdrl" headers when the file opens, the stream lists when the first packet finds both codec
// headers, one chunk per video frame and per audio frame in the "movi" list, and at close the
// "idx1" built from the frame index ".mif" with the counts and timing known only then.
//
// Contract: audio, when present, is stream 0 ("00wb"), video the next ("0Ndc"); each chunk is
// padded to an even size and indexed at its id (size = 8 + data + pad). The audio stream header and
// format describe the real format: AAC (0x00FF, 1,024 samples a chunk), PCM (1), A-law (6) and
// mu-law (7), whose scale, rate and block alignment follow from the sample rate, channels and
// sample size. The video stream header (decoder configuration), when there is one, is the "strd"
// chunk, filled with one zero byte to an even size. Video frames are stored as they come (start
// codes kept). The end record of the index carries the end of the chunks.
//
// Threads: one thread at a time, as the base.
#pragma once

#include <vector>

#include "recording/FileFormatStreamWriter.h"

namespace tvx
{

class CAVIFileFormatWriter : public CFileFormatStreamWriter
{
public:
    int Write(const void* pData, int iSize) override;
    void WriteDataPacket(const void* pData, int32_t iSize, int32_t iType, uint64_t uiTime,
                         int32_t iFlags) override;
    bool WriteFileHeader() override;
    void CloseFile() override;

protected:
    ~CAVIFileFormatWriter() override = default;

    bool WriteAVIHeader();
    bool WriteAVICodecHeaders();
    bool WriteAVIAudioHeader();
    bool WriteAVIVideoHeader();
    bool WriteAVIStreamChunk(int32_t iType, int32_t iFlags, const char* szID, const void* pData,
                             int32_t iSize, uint64_t uiTime);
    bool WriteAVIOldIndex();
    void UpdateAVIHeaders();
    bool PushListPosition();
    bool PopListPosition();

    std::vector<uint64_t> m_ListPositions;
    uint64_t m_uiVideoStreamHeaderPosition = 0;
    uint64_t m_uiAudioStreamHeaderPosition = 0;
    uint64_t m_uiMoviPosition = 0;
    uint64_t m_uiMoviEnd = 0;
    int32_t m_iStreamCount = 0;
    int32_t m_iAudioStreamIndex = -1;
    int32_t m_iVideoStreamIndex = -1;

private:
    bool WriteBytes(const void* pData, int32_t iSize) { return WriteMediaFile(pData, iSize) == iSize; }
    bool WriteU32(uint32_t uiValue);
    bool WriteFourCC(const char* szCode) { return WriteBytes(szCode, 4); }
    bool WriteNameChunk(const std::wstring& wsName);
    // The audio format tag and the block alignment of one audio chunk's samples (0 for AAC).
    uint16_t GetAudioFormatTag() const;
    uint32_t GetAudioBlockAlignment() const;
    void ResetMembers();

    uint64_t m_uiLastPacketTime = 0;
    uint64_t m_uiAudioBytesWritten = 0;
};

} // namespace tvx
