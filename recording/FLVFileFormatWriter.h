// CFLVFileFormatWriter: records a device's H.264 (or HEVC) video and its audio as an FLV file: the
// 13-byte FLV header, one sequence-header tag per stream from the streams' stored codec headers,
// then one tag per video frame and per audio frame, interleaved by time through the base's pending
// buffer (tags are queued whole). Each media tag gets an index record (offset of the tag, size =
// body + 15 with the trailing size field).
//
// Contract: Write answers the size when the frame was written, queued or dropped by rule, and 0
// when the codec headers are not there yet, the audio codec cannot be carried, or a write failed.
// Video NAL units are stored each after a 4-byte length. A key frame flagged 0x10 that begins
// with a sequence parameter set loses its parameter sets (they live in the sequence header); the
// rest of the frame is written. When those parameter sets differ from the ones seen before, the
// file is closed so that the next one starts with the new sequence header; the last parameter sets
// are kept across files. Audio: AAC as raw frames, PCM at 11,025, 22,050 and 44,100 Hz as linear
// little-endian PCM, G.711 as A-law and mu-law; PCM at other rates keeps the codes the engine's own
// playback reads (logged once per file: outside players do not play it); G.726 and other codecs are
// not written (logged once per file). HEVC is stored with the AVC codec id, which only the engine's
// own playback reads (logged once per file).
//
// Threads: one thread at a time, as the base.
#pragma once

#include "recording/AnnexBFrame.h"
#include "recording/FileFormatStreamWriter.h"

namespace tvx
{

constexpr int32_t FLV_PENDING_ENTRY_HEAD_SIZE = 24;

class CFLVFileFormatWriter : public CFileFormatStreamWriter
{
public:
    int Write(const void* pData, int iSize) override;
    bool WriteFileHeader() override;
    void CloseFile() override;

protected:
    ~CFLVFileFormatWriter() override = default;

    bool WriteFrame(const uint8_t* pData, int32_t iSize);
    bool WriteVideoFrame(const uint8_t* pData, int32_t iSize);
    bool WriteAudioFrame(const uint8_t* pData, int32_t iSize);
    // A tag of the given type: the 11-byte header, pBody (iBodySize bytes, of which iHeaderLength
    // are the format bytes) and the previous-tag size; interleaved when the file has both streams.
    bool WriteTag(uint8_t uchType, int32_t iHeaderLength, const uint8_t* pBody, int32_t iBodySize);
    bool WriteFLVCodecHeaders();
    void FlushDelayedPackets();

    // The parameter sets of the last key frame that carried them, length-prefixed; across files.
    CMemBlockPtr m_LastParameterSets;
    int32_t m_iLastParameterSetsSize = 0;

private:
    bool WriteTagNow(int32_t iType, int32_t iFlags, uint64_t uiTime, const uint8_t* pTag, int32_t iTagSize);
    bool ReleasePendingTag(const char* szDirection);
    uint8_t* BodyScratch(int32_t iBodySize);
    void LogOncePerFile(bool& bLogged, const char* szText);

    CAnnexBFrame m_Frame;
    CMemBlockPtr m_Body;
    CMemBlockPtr m_Tag;
    CMemBlockPtr m_ParameterSets;
    bool m_bLoggedAudioCodec = false;
    bool m_bLoggedPcmRate = false;
    bool m_bLoggedHevc = false;
};

} // namespace tvx
