/*
 * Builds an AVI file front to back while recording and patches in what is known only later. Nested
 * sizes run through one stack: a list's size is written as zero and its position pushed, and
 * closing the list pops that position and fills the size in. WriteFileHeader leaves the RIFF and
 * "hdrl" lists open, the first packet with usable codec headers closes "hdrl" and opens "movi",
 * and CloseFile closes the rest, so pushes and pops must stay paired. Chunk offsets wait in the
 * index file on disk until "idx1" is built from them.
 */
#include "recording/AVIFileFormatWriter.h"

#include <cstring>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/CodecTable.h"
#include "foundation/FileAccess.h"
#include "foundation/Logger.h"
#include "foundation/MediaIndexEntry.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"

namespace tvx
{

namespace
{

constexpr int32_t CODEC_PCMA = 1;
constexpr int32_t CODEC_PCMU = 2;
constexpr int32_t CODEC_PCM = 4;
constexpr int32_t CODEC_AAC = 5;
// An absolute file offset, fixed by what WriteFileHeader and WriteAVIHeader put in front: 12 bytes
// of RIFF head, 12 of LIST head and the 8-byte "avih" head, so the chunk's data starts at 12 + 12
// + 8 = 32. Anything inserted before it moves this offset and the next.
constexpr uint64_t AVIH_MICROSECONDS_PER_FRAME_OFFSET = 32;
// The "avih" data start, 32, plus 16.
constexpr uint64_t AVIH_TOTAL_FRAMES_OFFSET = 48;
// Counted from the "strh" id, not from the start of the file: 8 bytes of chunk head plus 32 into
// the stream header.
constexpr uint64_t STRH_LENGTH_OFFSET = 40;
constexpr int32_t INDEX_READ_CHUNK = 25 * 40960;

// The first four characters of the codec's name, blank-padded.
void GetCodecFourCC(int32_t iCodec, char* pCode)
{
    // Blanks go in first, so a null name gives four blanks and a three-letter name ends in one.
    memset(pCode, ' ', 4);
    const wchar_t* wszName = GetCodecName(iCodec);
    for (int i = 0; wszName != nullptr && i < 4 && wszName[i] != 0; ++i)
    {
        pCode[i] = char(wszName[i] & 0x7F);
    }
}

// Descriptor values are signed; cast as it stands, -1 would become 4,294,967,295 in a header
// field.
uint32_t NonNegative(int32_t iValue)
{
    return iValue > 0 ? uint32_t(iValue) : 0;
}

} // namespace

// Hands the data to WriteInterleavedPacket and answers iSize whatever became of it, so a positive
// result does not prove that the bytes reached the file.
int CAVIFileFormatWriter::Write(const void* pData, int iSize)
{
    if (pData == nullptr || iSize < 0 || !IsOpen())
    {
        return 0;
    }
    WriteInterleavedPacket(pData, iSize);
    return iSize;
}

bool CAVIFileFormatWriter::WriteU32(uint32_t uiValue)
{
    uint8_t abValue[4];
    WriteUInt32LE(abValue, uiValue);
    return WriteBytes(abValue, 4);
}

// Leaves the file right behind the size field, where the list's contents follow. The position is
// pushed even when the write fails, which keeps the later pop matched to this push.
bool CAVIFileFormatWriter::PushListPosition()
{
    TVX_STATE_SCOPE("AVIFFW::PuLPS");
    m_ListPositions.push_back(GetPosition());
    return WriteU32(0);
}

// Closes the innermost open list: the size is everything behind the size field up to the current
// position. With the field at 16 and the file at 300, it writes 300 - 16 - 4 = 280 at 16 and
// returns to 300.
bool CAVIFileFormatWriter::PopListPosition()
{
    TVX_STATE_SCOPE("AVIFFW::PpLPS");
    if (m_ListPositions.empty())
    {
        return false;
    }
    const uint64_t uiStart = m_ListPositions.back();
    m_ListPositions.pop_back();
    const uint64_t uiEnd = GetPosition();
    // A size beyond 32 bits leaves the zero placeholder in place. The entry is off the stack by
    // then, so a failure does not shift the pairing of the outer lists.
    if (uiEnd < uiStart + 4 || uiEnd - uiStart - 4 > 0xFFFFFFFFull || !SetPosition(uiStart))
    {
        return false;
    }
    const bool bWritten = WriteU32(uint32_t(uiEnd - uiStart - 4));
    return SetPosition(uiEnd) && bWritten;
}

bool CAVIFileFormatWriter::WriteFileHeader()
{
    TVX_STATE_SCOPE("AVIFFW::WFH");
    ResetMembers();
    // Here and in the header writers the call stands to the left of "&& bWritten", so a piece is
    // attempted even after an earlier one failed. The other way round, a skipped push would make a
    // later pop close the wrong list.
    bool bWritten = WriteFourCC("RIFF");
    bWritten = PushListPosition() && bWritten;
    bWritten = WriteFourCC("AVI ") && bWritten;
    return WriteAVIHeader() && bWritten;
}

bool CAVIFileFormatWriter::WriteAVIHeader()
{
    TVX_STATE_SCOPE("AVIFFW::WAVIH");
    bool bWritten = WriteFourCC("LIST");
    bWritten = PushListPosition() && bWritten;
    bWritten = WriteFourCC("hdrl") && bWritten;
    // One zeroed block of 8 + 56 bytes. Fields not set below stay zero, among them the frame
    // duration and the frame count that UpdateAVIHeaders fills in.
    uint8_t abChunk[64] = {'a', 'v', 'i', 'h'};
    WriteUInt32LE(abChunk + 4, 56);
    uint8_t* pData = abChunk + 8;
    uint32_t uiBytesPerSecond = 0;
    if (m_bHasVideo)
    {
        // Bitrates count bits, the header field bytes: 64,000 adds 8,000.
        uiBytesPerSecond += NonNegative(m_VideoDescriptor.m_iBitrate) / 8;
    }
    if (m_bHasAudio)
    {
        uiBytesPerSecond += NonNegative(m_AudioDescriptor.m_iBitrate) / 8;
    }
    WriteUInt32LE(pData + 4, uiBytesPerSecond);
    WriteUInt32LE(pData + 8, 2);
    WriteUInt32LE(pData + 24, uint32_t((m_bHasVideo ? 1 : 0) + (m_bHasAudio ? 1 : 0)));
    WriteUInt32LE(pData + 32, m_bHasVideo ? NonNegative(m_VideoDescriptor.m_iWidth) : 0);
    WriteUInt32LE(pData + 36, m_bHasVideo ? NonNegative(m_VideoDescriptor.m_iHeight) : 0);
    return WriteBytes(abChunk, int32_t(sizeof(abChunk))) && bWritten;
}

// The tag also decides whether WriteAVIAudioHeader appends the codec's own header, which it does
// for 0x00FF alone.
uint16_t CAVIFileFormatWriter::GetAudioFormatTag() const
{
    switch (m_AudioDescriptor.m_iCompressionAlgorithm)
    {
        case CODEC_PCM:
            return 1;
        case CODEC_PCMA:
            return 6;
        case CODEC_PCMU:
            return 7;
        case CODEC_AAC:
            return 0x00FF;
        default:
            return 0;
    }
}

// Zero doubles as the sign for audio timed by frame: WriteAVIAudioHeader and UpdateAVIHeaders both
// branch on it, so an alignment added here changes a codec's scale, byte rate and stream length
// together. PCM stereo with 2-byte samples gives 2 * 2 = 4; missing channel or sample values count
// as 1 and 2.
uint32_t CAVIFileFormatWriter::GetAudioBlockAlignment() const
{
    const int32_t iCodec = m_AudioDescriptor.m_iCompressionAlgorithm;
    const uint32_t uiChannels =
        m_AudioDescriptor.m_iNumberOfChannels > 0 ? uint32_t(m_AudioDescriptor.m_iNumberOfChannels) : 1;
    if (iCodec == CODEC_PCMA || iCodec == CODEC_PCMU)
    {
        return uiChannels;
    }
    if (iCodec == CODEC_PCM)
    {
        const uint32_t uiBytes =
            m_AudioDescriptor.m_iChannelSampleSize > 0 ? uint32_t(m_AudioDescriptor.m_iChannelSampleSize) : 2;
        return uiChannels * uiBytes;
    }
    return 0;
}

// An empty name writes no chunk and counts as success. The name "ab" is stored as 4 bytes, two
// letters, terminator and pad, under a size of 3.
bool CAVIFileFormatWriter::WriteNameChunk(const std::wstring& wsName)
{
    if (wsName.empty())
    {
        return true;
    }
    std::string sName = WideToUtf8(wsName);
    sName.push_back('\0');
    if (sName.size() % 2 != 0)
    {
        sName.push_back('\0');
    }
    // The chunk size counts the terminator, not the pad byte.
    const uint32_t uiSize = uint32_t(WideToUtf8(wsName).size() + 1);
    return WriteFourCC("strn") && WriteU32(uiSize) && WriteBytes(sName.data(), int32_t(sName.size()));
}

bool CAVIFileFormatWriter::WriteAVIAudioHeader()
{
    TVX_STATE_SCOPE("AVIFFW::WAVIAH");
    bool bWritten = WriteFourCC("LIST");
    bWritten = PushListPosition() && bWritten;
    bWritten = WriteFourCC("strl") && bWritten;
    // Stream numbers follow the order in which the "strl" lists are written, and the chunk ids and
    // "idx1" entries are made from them.
    m_iAudioStreamIndex = m_iStreamCount++;
    // Kept so that UpdateAVIHeaders can come back and fill in the stream's length.
    m_uiAudioStreamHeaderPosition = GetPosition();

    const uint16_t uiFormatTag = GetAudioFormatTag();
    const uint32_t uiBlockAlignment = GetAudioBlockAlignment();
    const uint32_t uiRate = NonNegative(m_AudioDescriptor.m_iSampleRate);
    uint8_t abHeader[64] = {'s', 't', 'r', 'h'};
    WriteUInt32LE(abHeader + 4, 56);
    uint8_t* pData = abHeader + 8;
    memcpy(pData, "auds", 4);
    GetCodecFourCC(m_AudioDescriptor.m_iCompressionAlgorithm, reinterpret_cast<char*>(pData + 4));
    // Uncompressed audio is timed per sample (block); AAC per frame of 1,024 samples.
    WriteUInt32LE(pData + 20, uiBlockAlignment > 0 ? 1 : 1024);
    // Rate over scale gives units per second: 8000 / 1 for A-law at 8 kHz, 48000 / 1024 = 46.875
    // for AAC at 48 kHz.
    WriteUInt32LE(pData + 24, uiRate);
    WriteUInt32LE(pData + 40, 0xFFFFFFFF);
    WriteUInt32LE(pData + 44, uiBlockAlignment);
    bWritten = WriteBytes(abHeader, int32_t(sizeof(abHeader))) && bWritten;

    const int32_t iExtra = uiFormatTag == 0x00FF ? m_iAudioHeaderSize : 0;
    // Chunk head, 18 bytes of format, the codec header and a pad byte when the data is odd. A
    // 5-byte codec header gives a size field of 23 and a buffer of 8 + 23 + 1 = 32.
    std::vector<uint8_t> Format(size_t(8 + 18 + iExtra + ((18 + iExtra) & 1)), 0);
    memcpy(Format.data(), "strf", 4);
    WriteUInt32LE(Format.data() + 4, uint32_t(18 + iExtra));
    uint8_t* pFormat = Format.data() + 8;
    WriteUInt16LE(pFormat, uiFormatTag);
    WriteUInt16LE(pFormat + 2, uint16_t(NonNegative(m_AudioDescriptor.m_iNumberOfChannels)));
    WriteUInt32LE(pFormat + 4, uiRate);
    // Block-aligned audio has an exact byte rate, such as 8000 * 2 = 16,000 for 16-bit mono at 8
    // kHz; other audio has to rely on the descriptor's bitrate.
    WriteUInt32LE(pFormat + 8, uiBlockAlignment > 0 ? uiRate * uiBlockAlignment
                                                    : NonNegative(m_AudioDescriptor.m_iBitrate) / 8);
    WriteUInt16LE(pFormat + 12, uint16_t(uiBlockAlignment));
    const int32_t iCodec = m_AudioDescriptor.m_iCompressionAlgorithm;
    uint16_t uiBits = 16;
    if (iCodec == CODEC_PCMA || iCodec == CODEC_PCMU)
    {
        uiBits = 8;
    }
    else if (iCodec == CODEC_PCM && m_AudioDescriptor.m_iChannelSampleSize > 0)
    {
        uiBits = uint16_t(m_AudioDescriptor.m_iChannelSampleSize * 8);
    }
    WriteUInt16LE(pFormat + 14, uiBits);
    WriteUInt16LE(pFormat + 16, uint16_t(iExtra));
    if (iExtra > 0)
    {
        memcpy(pFormat + 18, m_AudioStreamHeader.GetData(), size_t(iExtra));
    }
    bWritten = WriteBytes(Format.data(), int32_t(Format.size())) && bWritten;
    bWritten = WriteNameChunk(m_AudioDescriptor.m_wsName) && bWritten;
    return PopListPosition() && bWritten;
}

bool CAVIFileFormatWriter::WriteAVIVideoHeader()
{
    TVX_STATE_SCOPE("AVIFFW::WAVIVH");
    bool bWritten = WriteFourCC("LIST");
    bWritten = PushListPosition() && bWritten;
    bWritten = WriteFourCC("strl") && bWritten;
    m_iVideoStreamIndex = m_iStreamCount++;
    m_uiVideoStreamHeaderPosition = GetPosition();

    char acHandler[4];
    GetCodecFourCC(m_VideoDescriptor.m_iCompressionAlgorithm, acHandler);
    uint8_t abHeader[64] = {'s', 't', 'r', 'h'};
    WriteUInt32LE(abHeader + 4, 56);
    uint8_t* pData = abHeader + 8;
    memcpy(pData, "vids", 4);
    memcpy(pData + 4, acHandler, 4);
    // With a scale of 1 the rate is the frame rate itself, so it is a whole number of frames per
    // second.
    WriteUInt32LE(pData + 20, 1);
    WriteUInt32LE(pData + 24, NonNegative(m_VideoDescriptor.m_iFrameRate));
    WriteUInt32LE(pData + 40, 0xFFFFFFFF);
    bWritten = WriteBytes(abHeader, int32_t(sizeof(abHeader))) && bWritten;

    uint8_t abFormat[48] = {'s', 't', 'r', 'f'};
    WriteUInt32LE(abFormat + 4, 40);
    uint8_t* pFormat = abFormat + 8;
    // The 40 is needed twice: above as the chunk's size and here as the bitmap header's own first
    // field.
    WriteUInt32LE(pFormat, 40);
    WriteUInt32LE(pFormat + 4, NonNegative(m_VideoDescriptor.m_iWidth));
    WriteUInt32LE(pFormat + 8, NonNegative(m_VideoDescriptor.m_iHeight));
    WriteUInt16LE(pFormat + 12, 1);
    WriteUInt16LE(pFormat + 14, 24);
    memcpy(pFormat + 16, acHandler, 4);
    bWritten = WriteBytes(abFormat, int32_t(sizeof(abFormat))) && bWritten;
    if (m_iVideoHeaderSize > 0)
    {
        // An odd header gets its zero byte inside the chunk rather than as the pad behind it:
        // ffmpeg skips an H.264 "strd" by its size alone, and a pad byte left unread there would
        // send it into the frames when a "strn" follows.
        const int32_t iChunkSize = m_iVideoHeaderSize + (m_iVideoHeaderSize & 1);
        bWritten = WriteFourCC("strd") && WriteU32(uint32_t(iChunkSize)) &&
                   WriteBytes(m_VideoStreamHeader.GetData(), m_iVideoHeaderSize) && bWritten;
        if (iChunkSize != m_iVideoHeaderSize)
        {
            const uint8_t uchZero = 0;
            bWritten = WriteBytes(&uchZero, 1) && bWritten;
        }
    }
    bWritten = WriteNameChunk(m_VideoDescriptor.m_wsName) && bWritten;
    return PopListPosition() && bWritten;
}

// While the codec headers are not available it returns before writing anything, so "hdrl" stays
// open and the next packet can try again. The last pop closes the list that WriteAVIHeader pushed.
bool CAVIFileFormatWriter::WriteAVICodecHeaders()
{
    TVX_STATE_SCOPE("AVIFFW::WAVICH");
    if (!ValidateMP4HeadersAvailability(true))
    {
        return false;
    }
    bool bWritten = true;
    // Audio has to come first, because the order of these two calls decides the stream numbers.
    if (m_bHasAudio)
    {
        bWritten = WriteAVIAudioHeader() && bWritten;
    }
    if (m_bHasVideo)
    {
        bWritten = WriteAVIVideoHeader() && bWritten;
    }
    return PopListPosition() && bWritten;
}

// The first packet that finds the codec headers writes them and opens "movi"; packets that come
// before are dropped, not kept.
void CAVIFileFormatWriter::WriteDataPacket(const void* pData, int32_t iSize, int32_t iType, uint64_t uiTime,
                                           int32_t iFlags)
{
    TVX_STATE_SCOPE("AVIFFW::W2AVI");
    if (!IsOpen() || pData == nullptr || iSize < 0)
    {
        return;
    }
    if (!m_bFormatHeadersWritten)
    {
        if (!WriteAVICodecHeaders())
        {
            return;
        }
        WriteFourCC("LIST");
        PushListPosition();
        // Taken at the "movi" id itself, since the "idx1" offsets count from there: the first
        // chunk gets offset 4.
        m_uiMoviPosition = GetPosition();
        WriteFourCC("movi");
        m_uiStartTime = uiTime;
        m_bFormatHeadersWritten = true;
    }
    // Interleaved streams may start slightly out of order. Until a chunk has been attempted an
    // earlier packet moves the start back; after that it is dropped, as its time would lie before
    // the start.
    if (uiTime < m_uiStartTime)
    {
        if (m_iElementsWritten != 0)
        {
            return;
        }
        m_uiStartTime = uiTime;
    }
    m_uiLastPacketTime = uiTime;
    char acID[5] = {'0', '0', '0', '0', 0};
    if (iType == erptVideo)
    {
        // The seen counters count packets offered, the written ones those stored and indexed; only
        // the latter go into the stream lengths.
        ++m_iVideoSeen;
        acID[1] = char('0' + m_iVideoStreamIndex);
        memcpy(acID + 2, "dc", 2);
        if (WriteAVIStreamChunk(iType, iFlags, acID, pData, iSize, uiTime))
        {
            ++m_iVideoWritten;
        }
    }
    else if (iType == erptAudio)
    {
        ++m_iAudioSeen;
        acID[1] = char('0' + m_iAudioStreamIndex);
        memcpy(acID + 2, "wb", 2);
        if (WriteAVIStreamChunk(iType, iFlags, acID, pData, iSize, uiTime))
        {
            ++m_iAudioWritten;
            m_uiAudioBytesWritten += uint64_t(iSize);
        }
    }
}

bool CAVIFileFormatWriter::WriteAVIStreamChunk(int32_t iType, int32_t iFlags, const char* szID,
                                               const void* pData, int32_t iSize, uint64_t uiTime)
{
    TVX_STATE_SCOPE("AVIFFW::WAVISC");
    // Leaves room for the 8-byte head and the pad byte, so the sum passed to the index cannot
    // overflow int32.
    if (iSize > INT32_MAX - 16)
    {
        return false;
    }
    // Has to be read before the head goes out, because afterwards the position is no longer that
    // of the chunk id.
    const uint64_t uiOffset = GetPosition();
    uint8_t abHead[8];
    memcpy(abHead, szID, 4);
    WriteUInt32LE(abHead + 4, uint32_t(iSize));
    const uint8_t uchPad = 0;
    // The chunk is indexed once its head, data and padding are all in the file.
    const bool bWritten = WriteBytes(abHead, 8) && (iSize == 0 || WriteBytes(pData, iSize)) &&
                          ((iSize & 1) == 0 || WriteBytes(&uchPad, 1));
    ++m_iElementsWritten;
    // For 101 bytes of data the head says 101, one pad byte follows and the index gets 101 + 1 + 8
    // = 110.
    return bWritten && WriteIndexRecord(iType, iFlags, uiOffset, uiTime, uint32_t(iSize + (iSize & 1) + 8));
}

bool CAVIFileFormatWriter::WriteAVIOldIndex()
{
    TVX_STATE_SCOPE("AVIFFW::WAVIOI");
    // The index is read back from disk below, so records still held in memory would be absent from
    // "idx1".
    FlushIndexRecords();
    bool bWritten = WriteFourCC("idx1");
    // "idx1" is a plain chunk, not a list, but its size field follows the id in the same way, so
    // the list stack serves it too.
    bWritten = PushListPosition() && bWritten;
    CFileAccess Index;
    uint8_t abHeader[MEDIA_INDEX_FILE_HEADER_SIZE];
    // Reading the file header also moves on to the first record. If the index cannot be opened or
    // is too short, "idx1" stays empty with a size of 0, which by itself does not make the result
    // false.
    if (Index.Open(m_wsIndexPath.c_str(), efomRead, true) &&
        Index.Read(abHeader, int32_t(sizeof(abHeader))) == int32_t(sizeof(abHeader)))
    {
        std::vector<uint8_t> Chunk(static_cast<size_t>(INDEX_READ_CHUNK));
        std::vector<uint8_t> Entries;
        size_t nHeld = 0;
        for (;;)
        {
            // New bytes go behind those left from the last round, since a read may end in the
            // middle of a record.
            const int32_t iRead = Index.Read(Chunk.data() + nHeld, int32_t(Chunk.size() - nHeld));
            if (iRead <= 0)
            {
                break;
            }
            nHeld += size_t(iRead);
            size_t nPosition = 0;
            Entries.clear();
            for (; nHeld - nPosition >= MEDIA_INDEX_RECORD_SIZE_KIND2;
                 nPosition += MEDIA_INDEX_RECORD_SIZE_KIND2)
            {
                const uint8_t* pRecord = Chunk.data() + nPosition;
                const uint8_t uchType = pRecord[24];
                // Other record types describe no audio or video chunk; the loop header still steps
                // over them.
                if (uchType != erptVideo && uchType != erptAudio)
                {
                    continue;
                }
                uint8_t abEntry[16] = {'0', 0, 0, 0};
                const int32_t iStream = uchType == erptVideo ? m_iVideoStreamIndex : m_iAudioStreamIndex;
                abEntry[1] = uint8_t('0' + (iStream >= 0 ? iStream : 0));
                memcpy(abEntry + 2, uchType == erptVideo ? "dc" : "wb", 2);
                // Bit 0 of the record's flags becomes 16, the key frame flag of "idx1".
                WriteUInt32LE(abEntry + 4, (ReadUInt32LE(pRecord + 20) & 1) != 0 ? 16 : 0);
                WriteUInt32LE(abEntry + 8, uint32_t(ReadUInt64LE(pRecord + 8) - m_uiMoviPosition));
                // The recorded size includes the 8-byte chunk head, which "idx1" leaves out: 108
                // becomes 100.
                WriteUInt32LE(abEntry + 12, ReadUInt32LE(pRecord + 16) - 8);
                Entries.insert(Entries.end(), abEntry, abEntry + 16);
            }
            if (!Entries.empty())
            {
                bWritten = WriteBytes(Entries.data(), int32_t(Entries.size())) && bWritten;
            }
            // Moves the incomplete record at the end to the front, where the next read completes
            // it.
            memmove(Chunk.data(), Chunk.data() + nPosition, nHeld - nPosition);
            nHeld -= nPosition;
        }
    }
    return PopListPosition() && bWritten;
}

void CAVIFileFormatWriter::UpdateAVIHeaders()
{
    TVX_STATE_SCOPE("AVIFFW::UAVIH");
    // Both guards give 0: a last packet not later than the start would wrap the unsigned
    // difference, and a file without chunks would divide by zero.
    const uint64_t uiSpan = m_uiLastPacketTime > m_uiStartTime ? m_uiLastPacketTime - m_uiStartTime : 0;
    const uint64_t uiPerFrame = m_iElementsWritten > 0 ? uiSpan / uint64_t(m_iElementsWritten) : 0;
    if (SetPosition(AVIH_MICROSECONDS_PER_FRAME_OFFSET))
    {
        WriteU32(uiPerFrame > 0xFFFFFFFFull ? 0xFFFFFFFF : uint32_t(uiPerFrame));
    }
    if (SetPosition(AVIH_TOTAL_FRAMES_OFFSET))
    {
        WriteU32(uint32_t(m_iElementsWritten));
    }
    // Position 0 means that no stream header was written, as the file itself begins with the RIFF
    // id.
    if (m_uiAudioStreamHeaderPosition != 0 && m_iAudioWritten > 0 &&
        SetPosition(m_uiAudioStreamHeaderPosition + STRH_LENGTH_OFFSET))
    {
        // Uncompressed audio counts its samples, AAC its frames.
        const uint32_t uiBlock = GetAudioBlockAlignment();
        // 16,000 bytes with a block of 2 are 8,000 samples, one second at a rate of 8000.
        WriteU32(uiBlock > 0 ? uint32_t(m_uiAudioBytesWritten / uiBlock) : uint32_t(m_iAudioWritten));
    }
    if (m_uiVideoStreamHeaderPosition != 0 && m_iVideoWritten > 0 &&
        SetPosition(m_uiVideoStreamHeaderPosition + STRH_LENGTH_OFFSET))
    {
        WriteU32(uint32_t(m_iVideoWritten));
    }
}

// The order matters: delayed packets may still add chunks, so they go first; "movi" is closed
// before "idx1" starts behind it; and the RIFF size is set last so that it covers the index.
void CAVIFileFormatWriter::CloseFile()
{
    if (IsOpen())
    {
        FlushDelayedPackets();
        m_uiMoviEnd = GetPosition();
        PopListPosition();
        WriteAVIOldIndex();
        // Closes what is still open, normally the RIFF list alone, until the empty stack answers
        // false.
        while (PopListPosition())
        {
        }
        UpdateAVIHeaders();
        // The end record marks the end of the chunks, where an index reader needs it.
        SetPosition(m_uiMoviEnd);
    }
    CFileFormatStreamWriter::CloseFile();
    // Comes last because UpdateAVIHeaders needs the stream header positions and m_uiMoviEnd is
    // used just before.
    ResetMembers();
}

// Runs at open and at close, so positions of one recording cannot be patched into the next.
void CAVIFileFormatWriter::ResetMembers()
{
    m_ListPositions.clear();
    m_uiVideoStreamHeaderPosition = 0;
    m_uiAudioStreamHeaderPosition = 0;
    m_uiMoviPosition = 0;
    m_uiMoviEnd = 0;
    m_iStreamCount = 0;
    m_iAudioStreamIndex = -1;
    m_iVideoStreamIndex = -1;
    m_uiLastPacketTime = 0;
    m_uiAudioBytesWritten = 0;
}

} // namespace tvx
