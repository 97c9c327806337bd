/*
 * Turns recorded audio and video frames into FLV tags. Write passes a frame to WriteFrame, which
 * puts the codec headers before the first one and lets WriteVideoFrame or WriteAudioFrame build
 * the tag body; WriteTag then wraps it. When interleaving, WriteTag holds tags of one stream in
 * m_pPendingBuffer until the other stream catches up, so that tags reach the file in time order.
 * The members m_uiCurrentTime, m_iCurrentType and m_iCurrentFlags must describe the frame before
 * Write is called. CloseFile flushes the held tags before the base class closes the file.
 */
#include "recording/FLVFileFormatWriter.h"

#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/CodecTable.h"
#include "foundation/Logger.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/StateScope.h"
#include "records/MediaEnumerations.h"

namespace tvx
{

namespace
{

constexpr int32_t CODEC_PCMA = 1;
constexpr int32_t CODEC_PCMU = 2;
constexpr int32_t CODEC_PCM = 4;
constexpr int32_t CODEC_AAC = 5;
constexpr int32_t CODEC_HEVC = 10;
// Type (1), body size (3), timestamp (4) and stream ID (3). Another 4 bytes follow the body, so a
// 5-byte body makes a 20-byte tag.
constexpr int32_t FLV_TAG_HEADER_SIZE = 11;
constexpr int32_t FLV_VIDEO_HEADER_SIZE = 5;
constexpr int32_t ADTS_HEADER_SIZE = 7;
// FLV body sizes are 24-bit.
constexpr int32_t FLV_MAXIMUM_BODY_SIZE = 0xFFFFFF;

struct SFlvPendingHead
{
    uint64_t m_uiTime;
    uint32_t m_uiEntrySize;
    uint32_t m_uiFlags;
};

// Reads what WriteTag stores at offsets 0, 8 and 20, so the layout must change in both places. The
// lengths at 12 and 16 are skipped. The caller must have checked that a whole head is readable.
SFlvPendingHead ReadFlvPendingHead(const uint8_t* pBlock)
{
    SFlvPendingHead Head;
    Head.m_uiTime = ReadUInt64LE(pBlock);
    Head.m_uiEntrySize = ReadUInt32LE(pBlock + 8);
    Head.m_uiFlags = ReadUInt32LE(pBlock + 20);
    return Head;
}

} // namespace

// Answers iSize or 0, never a part. A frame dropped for its content also counts as taken, because
// WriteFrame returns true for it.
int CFLVFileFormatWriter::Write(const void* pData, int iSize)
{
    if (pData == nullptr || iSize < 0 || !IsOpen())
    {
        return 0;
    }
    return WriteFrame(static_cast<const uint8_t*>(pData), iSize) ? iSize : 0;
}

bool CFLVFileFormatWriter::WriteFileHeader()
{
    // Nine bytes of file header, then the four zero bytes that stand for the size of the tag
    // before the first one.
    uint8_t abHeader[13] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9, 0, 0, 0, 0};
    // Video alone gives 1, audio alone 4, both 5.
    abHeader[4] = uint8_t((m_bHasVideo ? 0x01 : 0) | (m_bHasAudio ? 0x04 : 0));
    // A new file may give its one-time warnings again.
    m_bLoggedAudioCodec = false;
    m_bLoggedPcmRate = false;
    m_bLoggedHevc = false;
    return WriteMediaFile(abHeader, int32_t(sizeof(abHeader))) == int32_t(sizeof(abHeader));
}

void CFLVFileFormatWriter::LogOncePerFile(bool& bLogged, const char* szText)
{
    if (!bLogged)
    {
        bLogged = true;
        LogFormatted(GetProcessLogger(), ellWarning, "%s: %ls", szText, m_wsBasePath.c_str());
    }
}

// The pointer leads into m_Body, which the next call may overwrite; WriteTag copies the body, so
// one buffer serves all frames. Null means a size of zero or less, one too large for the 24-bit
// field, or a failed allocation.
uint8_t* CFLVFileFormatWriter::BodyScratch(int32_t iBodySize)
{
    return iBodySize > 0 && iBodySize <= FLV_MAXIMUM_BODY_SIZE ? m_Body.EnsureSize(iBodySize) : nullptr;
}

bool CFLVFileFormatWriter::WriteFrame(const uint8_t* pData, int32_t iSize)
{
    TVX_STATE_SCOPE("FLVFFW::W2FLV");
    // The headers wait for the first frame. If they fail, the flag stays false and the next frame
    // tries again. The first frame's time becomes the zero point of the file's timestamps.
    if (!m_bFormatHeadersWritten)
    {
        if (!WriteFLVCodecHeaders())
        {
            return false;
        }
        m_bFormatHeadersWritten = true;
        m_uiStartTime = m_uiCurrentTime;
    }
    // WriteTag subtracts the start time from an unsigned value, so an earlier time would wrap to a
    // huge timestamp. Once an element has been written such a frame is dropped and reported as
    // success; before that the start moves back to it.
    if (m_uiCurrentTime < m_uiStartTime)
    {
        if (m_iElementsWritten != 0)
        {
            return true;
        }
        m_uiStartTime = m_uiCurrentTime;
    }
    if (m_iCurrentType == erptVideo)
    {
        return WriteVideoFrame(pData, iSize);
    }
    if (m_iCurrentType == erptAudio)
    {
        return WriteAudioFrame(pData, iSize);
    }
    return true;
}

bool CFLVFileFormatWriter::WriteVideoFrame(const uint8_t* pData, int32_t iSize)
{
    // Counted before parsing, so dropped frames are included; m_iVideoWritten counts only tags
    // that WriteTag accepted, queued ones among them.
    ++m_iVideoSeen;
    const bool bHevc = m_VideoDescriptor.m_iCompressionAlgorithm == CODEC_HEVC;
    if (!m_Frame.Parse(pData, iSize, bHevc))
    {
        LogFormatted(GetProcessLogger(), ellWarning,
                     "Recorded video frame of %d bytes holds no NAL unit; dropped", iSize);
        return true;
    }
    if (bHevc)
    {
        LogOncePerFile(m_bLoggedHevc, "HEVC video in FLV is read by this engine's playback only, not by "
                                      "outside players");
    }
    bool bParameterSets = true;
    // Parameter sets in a frame without the switch-point flag stay in its body.
    if ((m_iCurrentFlags & RECORDING_FLAG_SWITCH_POINT) != 0 && m_Frame.BeginsWithSequenceParameterSet())
    {
        // The parameter sets live in the sequence header: only the rest of the frame is written.
        bParameterSets = false;
        const int32_t iSetsSize = m_Frame.CopyParameterSets(m_ParameterSets);
        // The sizes are compared first, so memcmp never reads past the shorter copy. A stored size
        // of 0 means no sets have been seen yet.
        const bool bKnown =
            m_iLastParameterSetsSize > 0 && iSetsSize == m_iLastParameterSetsSize &&
            memcmp(m_ParameterSets.GetData(), m_LastParameterSets.GetData(), size_t(iSetsSize)) == 0;
        if (!bKnown && iSetsSize > 0)
        {
            // Must be read before the stored size is updated below: the first sets are just
            // remembered, only later different ones count as a change.
            const bool bChanged = m_iLastParameterSetsSize > 0;
            if (m_LastParameterSets.Assign(m_ParameterSets.GetData(), iSetsSize))
            {
                m_iLastParameterSetsSize = iSetsSize;
            }
            if (bChanged)
            {
                LogFormatted(GetProcessLogger(), ellWarning, "H.264 video SPS changed. Closing file %ls",
                             m_wsBasePath.c_str());
                // The sequence header at the start of the file describes the old sets, so frames
                // with new ones cannot follow it. This frame is not written.
                CloseFile();
                return true;
            }
        }
    }
    const int32_t iUnitsSize = m_Frame.GetLengthPrefixedSize(bParameterSets);
    // A frame that held nothing but parameter sets leaves no bytes once they are taken out; that
    // is no error.
    if (iUnitsSize == 0)
    {
        return true;
    }
    // A negative size ends in the same warning as a body too large for a tag.
    uint8_t* pBody = iUnitsSize > 0 ? BodyScratch(FLV_VIDEO_HEADER_SIZE + iUnitsSize) : nullptr;
    if (pBody == nullptr)
    {
        LogFormatted(GetProcessLogger(), ellWarning,
                     "Recorded video frame of %d bytes does not fit an FLV tag", iSize);
        return true;
    }
    const bool bKey = (m_iCurrentFlags & RECORDING_FLAG_KEY_FRAME) != 0;
    // The high half is 1 for a key frame and 2 for other frames; the low half, 7, is the AVC codec
    // number and is used for HEVC too.
    pBody[0] = bKey ? 0x17 : 0x27;
    // 1 marks frame data, where WriteFLVCodecHeaders puts 0 for the sequence header. The three
    // zero bytes after it are the composition time offset.
    pBody[1] = 0x01;
    pBody[2] = pBody[3] = pBody[4] = 0;
    // bParameterSets must be the value given to GetLengthPrefixedSize, since the body was sized by
    // that answer.
    m_Frame.WriteLengthPrefixed(pBody + FLV_VIDEO_HEADER_SIZE, bParameterSets);
    if (!WriteTag(9, FLV_VIDEO_HEADER_SIZE, pBody, FLV_VIDEO_HEADER_SIZE + iUnitsSize))
    {
        return false;
    }
    ++m_iVideoWritten;
    return true;
}

bool CFLVFileFormatWriter::WriteAudioFrame(const uint8_t* pData, int32_t iSize)
{
    const int32_t iCodec = m_AudioDescriptor.m_iCompressionAlgorithm;
    if (iCodec == CODEC_AAC)
    {
        ++m_iAudioSeen;
        bool bWritten = true;
        // One buffer may hold several ADTS frames; each one with a payload becomes a tag of its
        // own.
        while (iSize > 0)
        {
            // The 13-bit length, header included, is spread over three bytes: 0x80, 0x2E, 0x7F
            // give 0 + 368 + 3 = 371. A rest too short for a header gives 0 and fails the next
            // check.
            const int32_t iLength =
                iSize >= ADTS_HEADER_SIZE ? ((pData[3] & 3) << 11) | (pData[4] << 3) | (pData[5] >> 5) : 0;
            // The length test comes first, so the sync bytes are not read from a rest that is too
            // short. Frames already written from this buffer stay written.
            if (iLength < ADTS_HEADER_SIZE || iLength > iSize || pData[0] != 0xFF ||
                (pData[1] & 0xF0) != 0xF0)
            {
                LogFormatted(GetProcessLogger(), ellWarning,
                             "Malformed ADTS frame in recorded audio: %d bytes dropped (frame length %d)",
                             iSize, iLength);
                break;
            }
            // A header with its CRC is 9 bytes long.
            const int32_t iHeaderSize = (pData[1] & 1) != 0 ? ADTS_HEADER_SIZE : ADTS_HEADER_SIZE + 2;
            if (iLength > iHeaderSize)
            {
                // The ADTS header is left out because the sequence header carries the
                // configuration. A 371-byte frame with a 7-byte header gives 364 payload bytes and
                // a body of 366.
                uint8_t* pBody = BodyScratch(2 + iLength - iHeaderSize);
                if (pBody == nullptr)
                {
                    return false;
                }
                pBody[0] = 0xAF;
                pBody[1] = 0x01;
                memcpy(pBody + 2, pData + iHeaderSize, size_t(iLength - iHeaderSize));
                if (WriteTag(8, 2, pBody, 2 + iLength - iHeaderSize))
                {
                    ++m_iAudioWritten;
                }
                else
                {
                    // The loop goes on after a failure: later frames are still tried, but the
                    // result stays false.
                    bWritten = false;
                }
            }
            // Gives the next frame its own timestamp: at a duration of 21333 microseconds, frames
            // from 0 on are stamped 0, 21 and 42 ms. The member keeps the advanced time after the
            // loop.
            m_uiCurrentTime += uint64_t(int64_t(m_iAudioFrameDuration));
            pData += iLength;
            iSize -= iLength;
        }
        return bWritten;
    }
    uint8_t uchFormatByte = 0;
    const int32_t iChannels = m_AudioDescriptor.m_iNumberOfChannels >= 2 ? 1 : 0;
    if (iCodec == CODEC_PCM)
    {
        int32_t iFormat = 3;
        int32_t iRate = 0;
        switch (m_AudioDescriptor.m_iSampleRate)
        {
            case 11025:
                iRate = 1;
                break;
            case 22050:
                iRate = 2;
                break;
            case 44100:
                iRate = 3;
                break;
            default:
                // Rates FLV cannot state keep the codes this engine's playback reads.
                iFormat = m_AudioDescriptor.m_iSampleRate == 8000    ? 5
                          : m_AudioDescriptor.m_iSampleRate == 16000 ? 4
                                                                     : 3;
                LogOncePerFile(m_bLoggedPcmRate,
                               "PCM audio at a rate FLV cannot state is read by this engine's "
                               "playback only, not by outside players");
                break;
        }
        const int32_t iSampleSize = m_AudioDescriptor.m_iChannelSampleSize >= 2 ? 1 : 0;
        // 44100 Hz stereo with a sample size of 2 gives 48 + 12 + 2 + 1 = 0x3F; 8000 Hz mono of
        // that size gives 0x52.
        uchFormatByte = uint8_t((iFormat << 4) | (iRate << 2) | (iSampleSize << 1) | iChannels);
    }
    else if (iCodec == CODEC_PCMA || iCodec == CODEC_PCMU)
    {
        // G.711 at 8 kHz has codes of its own; the rate field stays 0.
        uchFormatByte = uint8_t(((iCodec == CODEC_PCMA ? 7 : 8) << 4) | (1 << 1) | iChannels);
    }
    else
    {
        const wchar_t* wszName = GetCodecName(iCodec);
        if (!m_bLoggedAudioCodec)
        {
            m_bLoggedAudioCodec = true;
            LogFormatted(GetProcessLogger(), ellWarning,
                         "FLV cannot carry %ls audio; it is not recorded in %ls",
                         wszName != nullptr ? wszName : L"unknown", m_wsBasePath.c_str());
        }
        // Unlike an oversized payload, an unsupported codec is a failure for each frame, though it
        // is logged once per file.
        return false;
    }
    if (iSize == 0)
    {
        return true;
    }
    uint8_t* pBody = BodyScratch(1 + iSize);
    if (pBody == nullptr)
    {
        LogFormatted(GetProcessLogger(), ellWarning,
                     "Recorded audio payload of %d bytes does not fit an FLV tag", iSize);
        return true;
    }
    pBody[0] = uchFormatByte;
    memcpy(pBody + 1, pData, size_t(iSize));
    if (!WriteTag(8, 1, pBody, 1 + iSize))
    {
        return false;
    }
    ++m_iAudioWritten;
    return true;
}

bool CFLVFileFormatWriter::WriteTagNow(int32_t iType, int32_t iFlags, uint64_t uiTime, const uint8_t* pTag,
                                       int32_t iTagSize)
{
    bool bIndexed = false;
    const bool bWritten = WriteIndexedElement(pTag, iTagSize, iType, iFlags, uiTime, &bIndexed) == iTagSize;
    // Counted even when the write failed; from then on WriteFrame no longer moves the start time
    // back.
    ++m_iElementsWritten;
    return bWritten && bIndexed;
}

// The caller must have seen a whole entry head in the buffer; the block is used here without a
// null test.
bool CFLVFileFormatWriter::ReleasePendingTag(const char* szDirection)
{
    int iReadable = 0;
    const uint8_t* pBlock = m_pPendingBuffer->PeekBlockToRead(&iReadable);
    const SFlvPendingHead Head = ReadFlvPendingHead(pBlock);
    if (Head.m_uiEntrySize > uint32_t(iReadable - FLV_PENDING_ENTRY_HEAD_SIZE))
    {
        LogFormatted(GetProcessLogger(), ellError,
                     "Invalid data size in FLV Recorder pending buffer (%s): %d > %d", szDirection,
                     int32_t(Head.m_uiEntrySize), iReadable - FLV_PENDING_ENTRY_HEAD_SIZE);
        // With a wrong size the start of the next entry cannot be found, so everything pending is
        // given up.
        m_pPendingBuffer->Reset();
        return false;
    }
    // Time and flags come from the entry and the type from m_iPendingType, because the m_iCurrent
    // members may already describe a frame of the other stream.
    WriteTagNow(m_iPendingType, int32_t(Head.m_uiFlags), Head.m_uiTime, pBlock + FLV_PENDING_ENTRY_HEAD_SIZE,
                int32_t(Head.m_uiEntrySize));
    // Only now, since the tag was written straight from the buffer's memory.
    m_pPendingBuffer->CommitReadBlock(pBlock, FLV_PENDING_ENTRY_HEAD_SIZE + int32_t(Head.m_uiEntrySize));
    return true;
}

bool CFLVFileFormatWriter::WriteTag(uint8_t uchType, int32_t iHeaderLength, const uint8_t* pBody,
                                    int32_t iBodySize)
{
    TVX_STATE_SCOPE("FLVFFW::W2FLV");
    const int32_t iTagSize = iBodySize + FLV_TAG_HEADER_SIZE + 4;
    bool bQueue = false;
    if (m_bInterleave && m_pPendingBuffer != nullptr)
    {
        auto PeekHeadTime = [this](uint64_t& uiHeadTime)
        {
            int iReadable = 0;
            const uint8_t* pBlock = m_pPendingBuffer->PeekBlockToRead(&iReadable);
            if (pBlock == nullptr || iReadable < FLV_PENDING_ENTRY_HEAD_SIZE)
            {
                return false;
            }
            uiHeadTime = ReadUInt64LE(pBlock);
            return true;
        };
        uint64_t uiHeadTime = 0;
        bool bHead = PeekHeadTime(uiHeadTime);
        bQueue = true;
        // The buffer holds tags of one stream at a time. With audio pending at 0, 20 and 40 ms,
        // video at 30 ms first releases 0 and 20 and is then written directly, as 40 is later. Had
        // the buffer run empty, the video tag would be queued and video would become the pending
        // stream.
        if (m_iPendingType != m_iCurrentType && bHead)
        {
            while (bHead && m_uiCurrentTime >= uiHeadTime)
            {
                if (!ReleasePendingTag("write"))
                {
                    bHead = false;
                    break;
                }
                bHead = PeekHeadTime(uiHeadTime);
            }
            if (!bHead)
            {
                m_iPendingType = 0;
            }
            else
            {
                // Older than every pending tag of the other stream: written at once.
                bQueue = false;
            }
        }
    }
    uint8_t* pTag = nullptr;
    uint8_t* pEntry = nullptr;
    if (bQueue)
    {
        const int32_t iEntrySize = FLV_PENDING_ENTRY_HEAD_SIZE + iTagSize;
        // The buffer may grow up to its limit; an entry that finds no room is lost and the call
        // fails.
        pEntry = iEntrySize <= RECORDING_PENDING_BUFFER_SIZE
                     ? m_pPendingBuffer->AllocateBlockGrowing(iEntrySize, RECORDING_PENDING_BUFFER_SIZE)
                     : nullptr;
        if (pEntry == nullptr)
        {
            const wchar_t* wszType = GetMediaTypeName(m_iCurrentType);
            LogFormatted(GetProcessLogger(), ellWarning,
                         "Recorder failed to allocate %d bytes for pending packet of channel %ls", iEntrySize,
                         wszType != nullptr ? wszType : L"");
            return false;
        }
        // This head must stay in step with ReadFlvPendingHead.
        WriteUInt64LE(pEntry, m_uiCurrentTime);
        WriteUInt32LE(pEntry + 8, uint32_t(iTagSize));
        WriteUInt32LE(pEntry + 12, uint32_t(iHeaderLength + FLV_TAG_HEADER_SIZE));
        WriteUInt32LE(pEntry + 16, uint32_t(iBodySize - iHeaderLength));
        WriteUInt32LE(pEntry + 20, uint32_t(m_iCurrentFlags));
        pTag = pEntry + FLV_PENDING_ENTRY_HEAD_SIZE;
    }
    else
    {
        pTag = m_Tag.EnsureSize(iTagSize);
        if (pTag == nullptr)
        {
            return false;
        }
    }
    // Microseconds become milliseconds. FLV stores the low 24 bits first and the top 8 after them:
    // 0x01020304 is written as 02 03 04 01.
    const uint32_t uiTimestamp = uint32_t((m_uiCurrentTime - m_uiStartTime) / 1000);
    pTag[0] = uchType;
    WriteUInt24BE(pTag + 1, uint32_t(iBodySize));
    WriteUInt24BE(pTag + 4, uiTimestamp & 0xFFFFFF);
    pTag[7] = uint8_t(uiTimestamp >> 24);
    pTag[8] = pTag[9] = pTag[10] = 0;
    memcpy(pTag + FLV_TAG_HEADER_SIZE, pBody, size_t(iBodySize));
    // The closing size leaves out its own four bytes: a 100-byte body gives 111 in a tag of 115
    // bytes.
    WriteUInt32BE(pTag + FLV_TAG_HEADER_SIZE + iBodySize, uint32_t(iBodySize + FLV_TAG_HEADER_SIZE));
    if (bQueue)
    {
        // The entry is committed only when complete. True then means queued; the tag reaches the
        // file through a later WriteTag or FlushDelayedPackets.
        m_pPendingBuffer->CommitWholeBlock(pEntry, FLV_PENDING_ENTRY_HEAD_SIZE + iTagSize);
        m_iPendingType = m_iCurrentType;
        return true;
    }
    return WriteTagNow(m_iCurrentType, m_iCurrentFlags, m_uiCurrentTime, pTag, iTagSize);
}

bool CFLVFileFormatWriter::WriteFLVCodecHeaders()
{
    TVX_STATE_SCOPE("FLVFFW::WFLVCH");
    // Without the stream headers nothing is written, and WriteFrame asks again with the next
    // frame.
    if (!ValidateMP4HeadersAvailability(true))
    {
        return false;
    }
    // The sequence headers are written at once and get no index records.
    auto WriteHeaderTag = [this](uint8_t uchType, const uint8_t* pPrefix, int32_t iPrefixSize,
                                 const CMemBlockPtr& Header, int32_t iHeaderSize)
    {
        const int32_t iBodySize = iPrefixSize + iHeaderSize;
        uint8_t* pTag = iBodySize <= FLV_MAXIMUM_BODY_SIZE
                            ? m_Tag.EnsureSize(iBodySize + FLV_TAG_HEADER_SIZE + 4)
                            : nullptr;
        if (pTag == nullptr)
        {
            return false;
        }
        // Leaves the timestamp and stream ID at zero, so the sequence headers stand at the start
        // of the timeline.
        memset(pTag, 0, FLV_TAG_HEADER_SIZE);
        pTag[0] = uchType;
        WriteUInt24BE(pTag + 1, uint32_t(iBodySize));
        memcpy(pTag + FLV_TAG_HEADER_SIZE, pPrefix, size_t(iPrefixSize));
        if (iHeaderSize > 0)
        {
            memcpy(pTag + FLV_TAG_HEADER_SIZE + iPrefixSize, Header.GetData(), size_t(iHeaderSize));
        }
        WriteUInt32BE(pTag + FLV_TAG_HEADER_SIZE + iBodySize, uint32_t(iBodySize + FLV_TAG_HEADER_SIZE));
        const int32_t iTagSize = iBodySize + FLV_TAG_HEADER_SIZE + 4;
        return WriteMediaFile(pTag, iTagSize) == iTagSize;
    };
    bool bWritten = true;
    if (m_bHasAudio && m_AudioDescriptor.m_iCompressionAlgorithm == CODEC_AAC)
    {
        const uint8_t abPrefix[] = {0xAF, 0x00};
        // The call stands before && so that a failed audio header does not keep the video header
        // from being tried. Audio other than AAC gets no header tag.
        bWritten = WriteHeaderTag(8, abPrefix, 2, m_AudioStreamHeader, m_iAudioHeaderSize) && bWritten;
    }
    if (m_bHasVideo)
    {
        const uint8_t abPrefix[] = {0x17, 0x00, 0x00, 0x00, 0x00};
        bWritten = WriteHeaderTag(9, abPrefix, 5, m_VideoStreamHeader, m_iVideoHeaderSize) && bWritten;
    }
    return bWritten;
}

void CFLVFileFormatWriter::FlushDelayedPackets()
{
    TVX_STATE_SCOPE("FLVFFW::FDP");
    if (!m_bInterleave || m_iPendingType == 0 || m_pPendingBuffer == nullptr)
    {
        return;
    }
    for (;;)
    {
        int iReadable = 0;
        const uint8_t* pBlock = m_pPendingBuffer->PeekBlockToRead(&iReadable);
        // Ends when no whole head is left, or when ReleasePendingTag has met a bad entry and
        // emptied the buffer.
        if (pBlock == nullptr || iReadable < FLV_PENDING_ENTRY_HEAD_SIZE || !ReleasePendingTag("flush"))
        {
            break;
        }
    }
    m_iPendingType = 0;
}

void CFLVFileFormatWriter::CloseFile()
{
    if (IsOpen())
    {
        // Must come before the base class closes the file, because the held tags are still to be
        // written to it. WriteVideoFrame relies on this too when it ends a file early.
        FlushDelayedPackets();
    }
    CFileFormatStreamWriter::CloseFile();
}

} // namespace tvx
