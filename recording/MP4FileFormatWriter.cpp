/*
 * Writes an MP4 recording as an "ftyp" box, one "mdat" box that grows with the samples, and a
 * "moov" box built at close. WriteFileHeader resets the state and opens "mdat"; WriteDataPacket
 * turns video frames into length-prefixed NAL units, strips the ADTS header from AAC frames and
 * passes the result to WriteIndexedElement. CloseFile ends the index, patches the "mdat" size and
 * then has WriteMovie read the index file back, since the sample tables are not collected in
 * memory while recording. Sample times are microseconds throughout and become track ticks only in
 * the movie box.
 */
#include "recording/MP4FileFormatWriter.h"

#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/CodecTable.h"
#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/Logger.h"
#include "foundation/MediaIndexEntry.h"
#include "foundation/StateScope.h"

namespace tvx
{

namespace
{

constexpr int32_t CODEC_AAC = 5;
constexpr int32_t CODEC_H264 = 7;
constexpr int32_t CODEC_HEVC = 10;
// MP4 times count from 1904, Unix time from 1970; the gap is 24107 days of 86400 seconds.
constexpr uint64_t SECONDS_1904_TO_1970 = 2082844800;
// Durations from this value on are written in the version 1 layout, which has 64-bit times.
constexpr uint64_t VERSION1_LIMIT = uint64_t(1) << 31;
constexpr int32_t INDEX_READ_CHUNK = 25 * 40960;
constexpr uint32_t AAC_SAMPLES_PER_FRAME = 1024;

// Bytes of an MPEG-4 descriptor size: 7 bits a byte, as few bytes as the size needs.
int32_t DescriptorSizeBytes(uint32_t uiSize)
{
    int32_t iBytes = 1;
    // 127 still fits in one byte; 128 shifts down to 1 and takes a second.
    while (uiSize >= 0x80)
    {
        uiSize >>= 7;
        ++iBytes;
    }
    return iBytes;
}

// Writes the tag and then the size, highest 7 bits first, with the top bit set on all bytes but
// the last. A size of 200 becomes 0x81 0x48.
void PutDescriptorHead(CMP4BoxBuilder& Box, uint8_t uchTag, uint32_t uiSize)
{
    Box.PutU8(uchTag);
    for (int32_t i = DescriptorSizeBytes(uiSize) - 1; i >= 0; --i)
    {
        Box.PutU8(((uiSize >> (7 * i)) & 0x7F) | (i > 0 ? 0x80 : 0));
    }
}

// Header bytes of an ADTS frame: 7, or 9 with its CRC.
int32_t AdtsHeaderSize(const uint8_t* pFrame)
{
    // A set bit means that the CRC is absent. Byte 1 is read here, so the caller must hold at
    // least two bytes.
    return (pFrame[1] & 1) != 0 ? 7 : 9;
}

} // namespace

// A result of iSize means that the packet was handed on, not that it reached the disk; 0 refuses
// null data, a negative size or a closed file.
int CMP4FileFormatWriter::Write(const void* pData, int iSize)
{
    if (pData == nullptr || iSize < 0 || !IsOpen())
    {
        return 0;
    }
    WriteInterleavedPacket(pData, iSize);
    return iSize;
}

// Writes a box header with size 0 straight to the file and remembers its position for PopAtom.
// With bWithFree an 8-byte "free" box goes in front, as room for a 64-bit size should the box
// outgrow 32 bits.
bool CMP4FileFormatWriter::PushAtom(const char* szType, bool bWithFree)
{
    TVX_STATE_SCOPE("MP4FFW::PuA");
    bool bWritten = true;
    if (bWithFree)
    {
        const uint8_t abFree[8] = {0, 0, 0, 8, 'f', 'r', 'e', 'e'};
        bWritten = WriteMediaFile(abFree, 8) == 8;
    }
    // Taken after the "free" box, so it is the start of the box itself. It is stored even when a
    // write fails, which keeps PushAtom and PopAtom paired.
    m_BoxPositions.push_back(GetPosition());
    uint8_t abHead[8] = {0, 0, 0, 0};
    memcpy(abHead + 4, szType, 4);
    return WriteMediaFile(abHead, 8) == 8 && bWritten;
}

// Measures the innermost open box from its start to the current position, patches the size in
// place and returns to the end, so that the next write appends. False when no box is open or the
// file access fails.
bool CMP4FileFormatWriter::PopAtom()
{
    TVX_STATE_SCOPE("MP4FFW::PoA");
    if (m_BoxPositions.empty())
    {
        return false;
    }
    const uint64_t uiStart = m_BoxPositions.back();
    m_BoxPositions.pop_back();
    const uint64_t uiEnd = GetPosition();
    const uint64_t uiLength = uiEnd - uiStart;
    if (uiLength < m_uiLargeThreshold && uiLength <= 0xFFFFFFFFull)
    {
        uint8_t abSize[4];
        WriteUInt32BE(abSize, uint32_t(uiLength));
        return SetPosition(uiStart) && WriteMediaFile(abSize, 4) == 4 && SetPosition(uiEnd);
    }
    // The wide header starts 8 bytes before the box, so those bytes must exist. Their content is
    // not checked: a box that may grow this large has to be opened with bWithFree, or the bytes
    // before it are overwritten.
    if (uiStart <= 7)
    {
        return false;
    }
    // The "free" box in front and the old header become one 16-byte header with a 64-bit size.
    uint8_t abHeader[16] = {0, 0, 0, 1};
    // Only the position was remembered, so the type is read back from the old header.
    if (!SetPosition(uiStart + 4) || ReadMediaFile(abHeader + 4, 4) != 4)
    {
        SetPosition(uiEnd);
        return false;
    }
    // The box now starts at the former "free" box and is 8 bytes longer: with "mdat" at 36 and the
    // end at 5000000036, the header goes to 28 and says 5000000008. The payload stays at 44, so
    // the sample offsets in the index remain valid.
    WriteUInt64BE(abHeader + 8, uiLength + 8);
    return SetPosition(uiStart - 8) && WriteMediaFile(abHeader, 16) == 16 && SetPosition(uiEnd);
}

// Clears what an earlier recording left, writes "ftyp" and leaves "mdat" open for the samples;
// CloseFile closes it.
bool CMP4FileFormatWriter::WriteFileHeader()
{
    TVX_STATE_SCOPE("MP4FFW::WFH");
    ResetMembers();
    // The later audio decisions hang on this flag: without it audio packets are dropped, their
    // index records skipped and no audio track is written.
    m_bAacAudio = m_bHasAudio && m_AudioDescriptor.m_iCompressionAlgorithm == CODEC_AAC;
    if (m_bHasAudio && !m_bAacAudio)
    {
        const wchar_t* wszName = GetCodecName(m_AudioDescriptor.m_iCompressionAlgorithm);
        LogFormatted(GetProcessLogger(), ellWarning,
                     "MP4 recordings carry AAC audio only; %ls audio is left out of %ls",
                     wszName != nullptr ? wszName : L"unknown", m_wsBasePath.c_str());
    }
    m_Box.Clear();
    m_Box.Push("ftyp");
    // The registered brands are upper case; readers that check the brand refuse "m4v " and "m4a ".
    m_Box.PutType(m_bHasVideo ? "M4V " : "M4A ");
    m_Box.PutU32(512);
    m_Box.PutType("isom");
    m_Box.PutType("iso2");
    if (m_bHasVideo && m_VideoDescriptor.m_iCompressionAlgorithm == CODEC_H264)
    {
        m_Box.PutType("avc1");
    }
    m_Box.Pop();
    const int32_t iSize = int32_t(m_Box.GetSize());
    const bool bWritten = WriteMediaFile(m_Box.GetData(), iSize) == iSize;
    // PushAtom stands first so that it runs even after a failed "ftyp" write; otherwise PopAtom
    // would find no open box.
    return PushAtom("mdat", true) && bWritten;
}

// Turns one recorded frame into one MP4 sample. Frames that cannot be stored are dropped before
// any time or count changes, so they leave no trace in the duration.
void CMP4FileFormatWriter::WriteDataPacket(const void* pData, int32_t iSize, int32_t iType, uint64_t uiTime,
                                           int32_t iFlags)
{
    TVX_STATE_SCOPE("MP4FFW::WDP");
    if (!IsOpen() || pData == nullptr || iSize < 0)
    {
        return;
    }
    if (m_bStreamHeadersPending)
    {
        // Asked again on each packet until the headers are there; CloseFile asks a last time.
        m_bStreamHeadersPending = !ValidateMP4HeadersAvailability(true);
    }
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    int32_t iDuration = 0;
    int32_t iSampleSize = 0;
    const uint8_t* pPayload = nullptr;
    if (iType == erptVideo)
    {
        if (!m_Frame.Parse(pBytes, iSize, m_VideoDescriptor.m_iCompressionAlgorithm == CODEC_HEVC))
        {
            LogFormatted(GetProcessLogger(), ellWarning,
                         "Recorded video frame of %d bytes holds no NAL unit; dropped", iSize);
            return;
        }
        // Decoding cannot start at a frame that depends on earlier ones, so video before the first
        // key frame is dropped. The frame is parsed first, so an unreadable key frame does not end
        // the wait.
        if (m_bWaitingForKeyFrame)
        {
            if ((iFlags & RECORDING_FLAG_KEY_FRAME) == 0)
            {
                return;
            }
            m_bWaitingForKeyFrame = false;
        }
        // Parameter sets of a flagged frame are in the sample description already.
        const bool bParameterSets = (iFlags & RECORDING_FLAG_SWITCH_POINT) == 0;
        iSampleSize = m_Frame.GetLengthPrefixedSize(bParameterSets);
        if (iSampleSize <= 0)
        {
            return;
        }
        uint8_t* pSample = m_Sample.EnsureSize(iSampleSize);
        if (pSample == nullptr)
        {
            return;
        }
        // The buffer was sized for this same bParameterSets value; both calls must get the same
        // one.
        m_Frame.WriteLengthPrefixed(pSample, bParameterSets);
        pPayload = pSample;
        iDuration = m_iVideoFrameDuration;
    }
    else if (iType == erptAudio)
    {
        // In a file with video, sound is held off until the first key frame has come; an
        // audio-only file starts at once.
        if (!m_bAacAudio || (m_bWaitingForKeyFrame && m_bHasVideo))
        {
            return;
        }
        // A frame under two bytes has no byte 1 to look at; it takes the 7 and fails the size
        // check below.
        const int32_t iHeaderSize = iSize >= 2 ? AdtsHeaderSize(pBytes) : 7;
        // A frame must start with the twelve set bits of the ADTS sync word and hold at least one
        // byte after its header.
        if (iSize <= iHeaderSize || pBytes[0] != 0xFF || (pBytes[1] & 0xF0) != 0xF0)
        {
            LogFormatted(GetProcessLogger(), ellWarning,
                         "Recorded AAC frame of %d bytes is not a whole ADTS frame; dropped", iSize);
            return;
        }
        // MP4 stores bare AAC frames, as the decoder settings are in "esds". A 207-byte frame
        // without CRC becomes a 200-byte sample.
        pPayload = pBytes + iHeaderSize;
        iSampleSize = iSize - iHeaderSize;
        iDuration = m_iAudioFrameDuration;
    }
    else
    {
        return;
    }
    // Overwritten by each stored sample, so the last one, video or audio, sets the end of the
    // movie.
    m_uiEndTime = uiTime + uint64_t(int64_t(iDuration));
    // The first stored sample, not the opening of the file, fixes the start and creation times.
    if (!m_bFirstSampleWritten)
    {
        m_uiStartTime = uiTime;
        m_uiCreationTime = uint64_t(GetUnixTime()) + SECONDS_1904_TO_1970;
        m_bFirstSampleWritten = true;
    }
    WriteIndexedElement(pPayload, iSampleSize, iType, iFlags, uiTime);
    ++m_iElementsWritten;
}

// Splits the index records into the two tracks in file order, skipping a track that the movie does
// not carry. False when the index cannot be opened or is not of the timed kind with flags; an
// incomplete record at the end is ignored.
bool CMP4FileFormatWriter::ReadSamples(std::vector<SSample>& Video, std::vector<SSample>& Audio)
{
    CFileAccess Index;
    if (!Index.Open(m_wsIndexPath.c_str(), efomRead, false))
    {
        return false;
    }
    std::vector<uint8_t> Chunk(size_t(INDEX_READ_CHUNK) + MEDIA_INDEX_FILE_HEADER_SIZE);
    uint8_t abHeader[MEDIA_INDEX_FILE_HEADER_SIZE];
    if (Index.Read(abHeader, int32_t(sizeof(abHeader))) != int32_t(sizeof(abHeader)) ||
        ReadUInt32LE(abHeader) != uint32_t(emikTimedWithFlags))
    {
        return false;
    }
    size_t nHeld = 0;
    for (;;)
    {
        const int32_t iRead = Index.Read(Chunk.data() + nHeld, int32_t(Chunk.size() - nHeld));
        if (iRead <= 0)
        {
            break;
        }
        nHeld += size_t(iRead);
        size_t nPosition = 0;
        for (; nHeld - nPosition >= MEDIA_INDEX_RECORD_SIZE_KIND2; nPosition += MEDIA_INDEX_RECORD_SIZE_KIND2)
        {
            // Little-endian record: time at 0, offset at 8, size at 16, flags at 20 with bit 0 for
            // a sync sample, packet type at 24.
            const uint8_t* pRecord = Chunk.data() + nPosition;
            SSample Sample;
            Sample.m_uiTime = ReadUInt64LE(pRecord);
            Sample.m_uiOffset = ReadUInt64LE(pRecord + 8);
            Sample.m_uiSize = ReadUInt32LE(pRecord + 16);
            Sample.m_bSync = (ReadUInt32LE(pRecord + 20) & 1) != 0;
            if (pRecord[24] == erptVideo && m_bHasVideo)
            {
                Video.push_back(Sample);
            }
            else if (pRecord[24] == erptAudio && m_bAacAudio)
            {
                Audio.push_back(Sample);
            }
        }
        // A record cut by the end of the read moves to the front, and the next read appends its
        // missing bytes. The two ranges may overlap, hence memmove.
        memmove(Chunk.data(), Chunk.data() + nPosition, nHeld - nPosition);
        nHeld -= nPosition;
    }
    return true;
}

// Video stays in microseconds and audio becomes ticks of its sample rate, the same choice as the
// time scale in WriteTrack; the two must change together. Fractions are cut: 21333 microseconds at
// 48000 Hz give 1023. The 128-bit product keeps long times from overflowing.
uint64_t CMP4FileFormatWriter::ToMediaTime(bool bVideo, uint64_t uiMicroseconds) const
{
    if (bVideo || m_AudioDescriptor.m_iSampleRate <= 0)
    {
        return uiMicroseconds;
    }
    return uint64_t((unsigned __int128)uiMicroseconds * uint32_t(m_AudioDescriptor.m_iSampleRate) / 1000000u);
}

// Needs the index file closed and "mdat" popped, since it reads the one and appends after the
// other. The box is built in memory and written in one piece.
void CMP4FileFormatWriter::WriteMovie()
{
    TVX_STATE_SCOPE("MP4FFW::WMOOV");
    std::vector<SSample> Video;
    std::vector<SSample> Audio;
    // Without a readable index the movie box is still written, with empty sample tables; a partly
    // filled list is not used.
    if (!ReadSamples(Video, Audio))
    {
        Video.clear();
        Audio.clear();
    }
    const uint64_t uiDataEnd = GetPosition();
    // The samples lie before this position, so one comparison picks the offset width for both
    // tracks.
    bool bLargeOffsets = uiDataEnd > m_uiLargeThreshold;
    if (m_bHasVideo)
    {
        // IDs count from 1 in the order of the tracks: video 1 and audio 2, or audio 1 when there
        // is no video.
        m_uiVideoTrackID = uint32_t(++m_iTrackCount);
    }
    if (m_bAacAudio)
    {
        m_uiAudioTrackID = uint32_t(++m_iTrackCount);
    }
    // The start time is set only by a first sample, so an empty recording gets 0.
    const uint64_t uiDuration = m_bFirstSampleWritten ? m_uiEndTime - m_uiStartTime : 0;
    m_Box.Clear();
    m_Box.Push("moov");
    WriteMovieHeader(m_Box, uiDuration);
    if (m_bHasVideo)
    {
        WriteTrack(m_Box, true, Video, bLargeOffsets);
    }
    if (m_bAacAudio)
    {
        WriteTrack(m_Box, false, Audio, bLargeOffsets);
    }
    m_Box.Pop();
    // The size is passed on as an int32_t; a larger box is not written at all.
    if (m_Box.GetSize() > size_t(INT32_MAX))
    {
        LogFormatted(GetProcessLogger(), ellError, "MP4 movie box too large for %ls", m_wsBasePath.c_str());
        return;
    }
    WriteMediaFile(m_Box.GetData(), int32_t(m_Box.GetSize()));
}

void CMP4FileFormatWriter::WriteMovieHeader(CMP4BoxBuilder& Box, uint64_t uiDuration)
{
    TVX_STATE_SCOPE("MP4FFW::WMVHD");
    const uint64_t uiMilliseconds = uiDuration / 1000;
    // The movie header counts milliseconds, so this takes a recording of about 24.8 days.
    const bool bVersion1 = uiMilliseconds >= VERSION1_LIMIT;
    Box.Push("mvhd");
    Box.PutVersionAndFlags(bVersion1 ? 1 : 0, 0);
    if (bVersion1)
    {
        Box.PutU64(m_uiCreationTime);
        Box.PutU64(m_uiCreationTime);
        Box.PutU32(1000);
        Box.PutU64(uiMilliseconds);
    }
    else
    {
        Box.PutU32(uint32_t(m_uiCreationTime));
        Box.PutU32(uint32_t(m_uiCreationTime));
        Box.PutU32(1000);
        Box.PutU32(uint32_t(uiMilliseconds));
    }
    Box.PutU32(0x00010000);
    Box.PutU16(0x0100);
    Box.PutU16(0);
    Box.PutU32(0);
    Box.PutU32(0);
    for (uint32_t uiValue : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
    {
        Box.PutU32(uiValue);
    }
    Box.PutZeros(24);
    // The next free track ID, which must be above those in use: 3 after two tracks.
    Box.PutU32(uint32_t(m_iTrackCount + 1));
    Box.Pop();
}

// Builds one "trak" box with its nested boxes; each Push needs its Pop at the same depth, or the
// sizes of the outer boxes come out wrong. Each sample is a chunk of its own, which keeps the
// chunk tables simple although video and audio lie mixed in "mdat".
void CMP4FileFormatWriter::WriteTrack(CMP4BoxBuilder& Box, bool bVideo, const std::vector<SSample>& Samples,
                                      bool bLargeOffsets)
{
    TVX_STATE_SCOPE("MP4FFW::WTRAK");
    const uint64_t uiDuration = m_bFirstSampleWritten ? m_uiEndTime - m_uiStartTime : 0;
    const uint32_t uiTrackID = bVideo ? m_uiVideoTrackID : m_uiAudioTrackID;
    Box.Push("trak");

    // Track header.
    {
        TVX_STATE_SCOPE("MP4FFW::WTKHD");
        const uint64_t uiMilliseconds = uiDuration / 1000;
        const bool bVersion1 = uiMilliseconds >= VERSION1_LIMIT;
        Box.Push("tkhd");
        Box.PutVersionAndFlags(bVersion1 ? 1 : 0, 0x00000F);
        if (bVersion1)
        {
            Box.PutU64(m_uiCreationTime);
            Box.PutU64(m_uiCreationTime);
            Box.PutU32(uiTrackID);
            Box.PutU32(0);
            Box.PutU64(uiMilliseconds);
        }
        else
        {
            Box.PutU32(uint32_t(m_uiCreationTime));
            Box.PutU32(uint32_t(m_uiCreationTime));
            Box.PutU32(uiTrackID);
            Box.PutU32(0);
            Box.PutU32(uint32_t(uiMilliseconds));
        }
        Box.PutU32(0);
        Box.PutU32(0);
        Box.PutU16(0);
        Box.PutU16(0);
        Box.PutU16(bVideo ? 0 : 0x0100);
        Box.PutU16(0);
        for (uint32_t uiValue : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
        {
            Box.PutU32(uiValue);
        }
        uint32_t uiWidth = 0;
        uint32_t uiHeight = 0;
        // The check for zero also protects the loops below: doubling a height of 0 would not end.
        if (bVideo && m_VideoDescriptor.m_iWidth > 0 && m_VideoDescriptor.m_iHeight > 0)
        {
            // Pixels kept to an aspect between 1:2 and 2:1, as the recorded players expect.
            uint64_t uiW = uint64_t(m_VideoDescriptor.m_iWidth);
            uint64_t uiH = uint64_t(m_VideoDescriptor.m_iHeight);
            // A 704x240 picture is wider than 2:1, so its height doubles to 480 and the track
            // shows as 704x480. Only the display size changes; the sample description keeps the
            // coded size.
            while (uiW > 2 * uiH)
            {
                uiH *= 2;
            }
            while (2 * uiW < uiH)
            {
                uiW *= 2;
            }
            uiWidth = uiW > 0xFFFF ? 0xFFFF : uint32_t(uiW);
            uiHeight = uiH > 0xFFFF ? 0xFFFF : uint32_t(uiH);
        }
        // Width and height are 16.16 fixed point, hence the limit of 0xFFFF above.
        Box.PutU32(uiWidth << 16);
        Box.PutU32(uiHeight << 16);
        Box.Pop();
    }

    Box.Push("mdia");
    // The unit of the track's durations; it must agree with ToMediaTime, which tests the same
    // sample rate condition.
    const uint32_t uiTimeScale =
        bVideo || m_AudioDescriptor.m_iSampleRate <= 0 ? 1000000u : uint32_t(m_AudioDescriptor.m_iSampleRate);
    {
        TVX_STATE_SCOPE("MP4FFW::WMDHD");
        uint64_t uiMediaDuration = uiDuration;
        if (!bVideo && m_AudioDescriptor.m_iSampleRate > 0)
        {
            // Microseconds divided by the length of one tick: 10 seconds at 8000 Hz are 10000000 /
            // 125 = 80000.
            uiMediaDuration =
                uint64_t(static_cast<long double>(uiDuration) /
                         (1000000.0L / static_cast<long double>(m_AudioDescriptor.m_iSampleRate)));
        }
        // Tested on the track's own ticks. Video counts microseconds and passes the limit after
        // about 36 minutes, so "mdhd" can be version 1 while "mvhd" and "tkhd" are still version
        // 0.
        const bool bVersion1 = uiMediaDuration >= VERSION1_LIMIT;
        Box.Push("mdhd");
        Box.PutVersionAndFlags(bVersion1 ? 1 : 0, 0);
        if (bVersion1)
        {
            Box.PutU64(m_uiCreationTime);
            Box.PutU64(m_uiCreationTime);
            Box.PutU32(uiTimeScale);
            Box.PutU64(uiMediaDuration);
        }
        else
        {
            Box.PutU32(uint32_t(m_uiCreationTime));
            Box.PutU32(uint32_t(m_uiCreationTime));
            Box.PutU32(uiTimeScale);
            Box.PutU32(uint32_t(uiMediaDuration));
        }
        Box.PutU16(0x55C4);
        Box.PutU16(0);
        Box.Pop();
    }
    {
        TVX_STATE_SCOPE("MP4FFW::WHDLR");
        Box.Push("hdlr");
        Box.PutVersionAndFlags(0, 0);
        Box.PutType("mhlr");
        Box.PutType(bVideo ? "vide" : "soun");
        Box.PutZeros(12);
        const char* szName = bVideo ? "VideoHandler" : "SoundHandler";
        // The terminating zero belongs to the name field.
        Box.PutBytes(szName, strlen(szName) + 1);
        Box.Pop();
    }
    {
        TVX_STATE_SCOPE("MP4FFW::WMINF");
        Box.Push("minf");
        if (bVideo)
        {
            Box.Push("vmhd");
            Box.PutVersionAndFlags(0, 1);
            Box.PutZeros(8);
            Box.Pop();
        }
        else
        {
            Box.Push("smhd");
            Box.PutVersionAndFlags(0, 0);
            Box.PutU16(0);
            Box.PutU16(0);
            Box.Pop();
        }
        Box.Push("dinf");
        Box.Push("dref");
        Box.PutVersionAndFlags(0, 0);
        Box.PutU32(1);
        Box.Push("url ");
        // The flag says that the media is in this same file, so the box carries no address.
        Box.PutVersionAndFlags(0, 1);
        Box.Pop();
        Box.Pop();
        Box.Pop();

        Box.Push("stbl");
        WriteSampleDescription(Box, bVideo);
        WriteTimeToSample(Box, bVideo, Samples);
        if (bVideo)
        {
            // Lists the samples at which playback can start, which players use for seeking. The
            // count precedes the list, so the samples are gone through twice.
            Box.Push("stss");
            Box.PutVersionAndFlags(0, 0);
            uint32_t uiSync = 0;
            for (const SSample& Sample : Samples)
            {
                uiSync += Sample.m_bSync ? 1 : 0;
            }
            Box.PutU32(uiSync);
            for (size_t i = 0; i < Samples.size(); ++i)
            {
                if (Samples[i].m_bSync)
                {
                    // Sample numbers start at 1: a key frame at index 30 is written as 31.
                    Box.PutU32(uint32_t(i + 1));
                }
            }
            Box.Pop();

            Box.Push("ctts");
            Box.PutVersionAndFlags(0, 0);
            // One run with offset 0 covers the whole track: samples are shown in the order in
            // which they are stored. With no samples the run is left out, as it would have a
            // length of 0.
            Box.PutU32(Samples.empty() ? 0 : 1);
            if (!Samples.empty())
            {
                Box.PutU32(uint32_t(Samples.size()));
                Box.PutU32(0);
            }
            Box.Pop();
        }
        {
            TVX_STATE_SCOPE("MP4FFW::WSTSC");
            Box.Push("stsc");
            Box.PutVersionAndFlags(0, 0);
            // A single entry, from chunk 1 on one sample per chunk, holds for all later chunks
            // too. It is why the offset table below has a row for each sample.
            Box.PutU32(1);
            Box.PutU32(1);
            Box.PutU32(1);
            Box.PutU32(1);
            Box.Pop();
        }
        {
            TVX_STATE_SCOPE("MP4FFW::WSTSZ");
            Box.Push("stsz");
            Box.PutVersionAndFlags(0, 0);
            // A common size of 0 announces that the sizes follow one by one.
            Box.PutU32(0);
            Box.PutU32(uint32_t(Samples.size()));
            for (const SSample& Sample : Samples)
            {
                Box.PutU32(Sample.m_uiSize);
            }
            Box.Pop();
        }
        {
            TVX_STATE_SCOPE("MP4FFW::WSTCO");
            // The box type tells readers the width of the offsets, so it must follow the same flag
            // as the loop below.
            Box.Push(bLargeOffsets ? "co64" : "stco");
            Box.PutVersionAndFlags(0, 0);
            Box.PutU32(uint32_t(Samples.size()));
            for (const SSample& Sample : Samples)
            {
                if (bLargeOffsets)
                {
                    Box.PutU64(Sample.m_uiOffset);
                }
                else
                {
                    Box.PutU32(uint32_t(Sample.m_uiOffset));
                }
            }
            Box.Pop();
        }
        Box.Pop(); // stbl
        Box.Pop(); // minf
    }
    Box.Pop(); // mdia
    Box.Pop(); // trak
}

// Writes the one sample entry that all samples of the track refer to, with the decoder
// configuration inside it.
void CMP4FileFormatWriter::WriteSampleDescription(CMP4BoxBuilder& Box, bool bVideo)
{
    TVX_STATE_SCOPE("MP4FFW::WSTSD");
    Box.Push("stsd");
    Box.PutVersionAndFlags(0, 0);
    Box.PutU32(1);
    if (bVideo)
    {
        TVX_STATE_SCOPE("MP4FFW::WVD");
        const int32_t iCodec = m_VideoDescriptor.m_iCompressionAlgorithm;
        Box.Push(iCodec == CODEC_H264 ? "avc1" : iCodec == CODEC_HEVC ? "hvc1" : "mp4v");
        Box.PutZeros(6);
        Box.PutU16(1);
        Box.PutU16(0);
        Box.PutU16(0);
        Box.PutZeros(12);
        auto Clamp16 = [](int32_t iValue) {
            // The fields have 16 bits; a plain cast would turn 70000 into 4464, this gives 65535.
            return iValue < 0 ? 0u : iValue > 0xFFFF ? 0xFFFFu : uint32_t(iValue);
        };
        Box.PutU16(Clamp16(m_VideoDescriptor.m_iWidth));
        Box.PutU16(Clamp16(m_VideoDescriptor.m_iHeight));
        Box.PutU32(0x00480000);
        Box.PutU32(0x00480000);
        Box.PutU32(0);
        Box.PutU16(1);
        Box.PutZeros(32);
        Box.PutU16(0x0018);
        Box.PutU16(0xFFFF);
        if (iCodec == CODEC_H264 || iCodec == CODEC_HEVC)
        {
            Box.Push(iCodec == CODEC_H264 ? "avcC" : "hvcC");
            // The stored header goes in unchanged, so it must already have the form of the box
            // content. When it has not arrived the box stays empty, and CloseFile reports missing
            // headers.
            if (m_iVideoHeaderSize > 0)
            {
                Box.PutBytes(m_VideoStreamHeader.GetData(), size_t(m_iVideoHeaderSize));
            }
            Box.Pop();
        }
        Box.Pop();
    }
    else
    {
        TVX_STATE_SCOPE("MP4FFW::WAD");
        Box.Push("mp4a");
        Box.PutZeros(6);
        Box.PutU16(1);
        Box.PutZeros(8);
        Box.PutU16(2);
        Box.PutU16(16);
        Box.PutU16(0);
        Box.PutU16(0);
        const int32_t iRate = m_AudioDescriptor.m_iSampleRate;
        // The rate sits in the upper 16 bits, so 48000 fits but 96000 does not and is written as
        // 0; the time scale in "mdhd" still holds the real rate.
        Box.PutU32(iRate > 0 && iRate <= 0xFFFF ? uint32_t(iRate) << 16 : 0);
        WriteESDescriptor(Box);
        Box.Pop();
    }
    Box.Pop();
}

// Descriptors put their size in front of their content and are not patched like boxes, so the
// sizes are worked out from the inside outwards first. A 2-byte audio header gives uiSpecific 4,
// uiConfig 17 and uiES 3 + 19 + 3 = 25.
void CMP4FileFormatWriter::WriteESDescriptor(CMP4BoxBuilder& Box)
{
    TVX_STATE_SCOPE("MP4FFW::WESDS");
    const uint32_t uiHeaderSize = m_iAudioHeaderSize > 0 ? uint32_t(m_iAudioHeaderSize) : 0;
    const uint32_t uiSpecific =
        uiHeaderSize > 0 ? 1 + uint32_t(DescriptorSizeBytes(uiHeaderSize)) + uiHeaderSize : 0;
    // The 13 are the fixed fields written after tag 4: 1 + 1 + 3 + 4 + 4 bytes. A field added
    // there must be added here.
    const uint32_t uiConfig = 13 + uiSpecific;
    // The first 3 are the track ID and the byte after it, the last 3 the closing descriptor with
    // tag 6.
    const uint32_t uiES = 3 + (1 + uint32_t(DescriptorSizeBytes(uiConfig)) + uiConfig) + 3;
    const uint32_t uiBitRate = m_AudioDescriptor.m_iBitrate > 0 ? uint32_t(m_AudioDescriptor.m_iBitrate) : 0;
    Box.Push("esds");
    Box.PutVersionAndFlags(0, 0);
    PutDescriptorHead(Box, 3, uiES);
    Box.PutU16(m_uiAudioTrackID);
    Box.PutU8(0);
    PutDescriptorHead(Box, 4, uiConfig);
    Box.PutU8(0x40);
    Box.PutU8(0x15);
    // One second of data in bytes, held to the 24 bits of the field: 128000 bit/s give 16000.
    Box.PutU24(uiBitRate / 8 > 0xFFFFFF ? 0xFFFFFF : uiBitRate / 8);
    Box.PutU32(uiBitRate);
    Box.PutU32(0);
    // Must match the condition of uiSpecific, or the sizes already written would be wrong.
    if (uiHeaderSize > 0)
    {
        PutDescriptorHead(Box, 5, uiHeaderSize);
        Box.PutBytes(m_AudioStreamHeader.GetData(), uiHeaderSize);
    }
    PutDescriptorHead(Box, 6, 1);
    Box.PutU8(2);
    Box.Pop();
}

// Stores sample durations as runs of equal values. Video at 0, 40000 and 80000 with a nominal
// 40000 gives the single run (3, 40000); with the last sample at 81000 the durations are 40000,
// 41000, 40000 and make three runs.
void CMP4FileFormatWriter::WriteTimeToSample(CMP4BoxBuilder& Box, bool bVideo,
                                             const std::vector<SSample>& Samples)
{
    TVX_STATE_SCOPE("MP4FFW::WSTTS");
    // A sample lasts until the next one of its track starts; the last one its nominal duration.
    uint64_t uiNominal = 0;
    if (bVideo)
    {
        uiNominal = uint64_t(m_iVideoFrameDuration > 0 ? m_iVideoFrameDuration : 0);
    }
    else
    {
        // Audio ticks are samples, so a frame lasts 1024 whatever the rate. Without a rate the
        // track counts microseconds and takes the frame duration instead.
        uiNominal = m_AudioDescriptor.m_iSampleRate > 0
                        ? AAC_SAMPLES_PER_FRAME
                        : uint64_t(m_iAudioFrameDuration > 0 ? m_iAudioFrameDuration : 0);
    }
    // Times are relative to the first sample; one earlier than it counts as 0.
    auto MediaTime = [this, bVideo](const SSample& Sample)
    { return ToMediaTime(bVideo, int64_t(Sample.m_uiTime) < 0 ? 0 : Sample.m_uiTime); };
    std::vector<std::pair<uint32_t, uint32_t>> Entries;
    // A lone sample without a nominal duration lasts one tick and not zero.
    uint64_t uiPrevious = 1;
    for (size_t i = 0; i < Samples.size(); ++i)
    {
        uint64_t uiDelta = 0;
        if (i + 1 < Samples.size())
        {
            // Positions are converted before subtracting, so rounding does not add up: 0, 21333
            // and 42666 microseconds at 48000 Hz become 0, 1023 and 2047, and the durations 1023
            // and 1024.
            const uint64_t uiThis = MediaTime(Samples[i]);
            const uint64_t uiNext = MediaTime(Samples[i + 1]);
            // Equal or backward times count as one tick; the unsigned difference would otherwise
            // be 0 or wrap to a huge value.
            uiDelta = uiNext > uiThis ? uiNext - uiThis : 1;
        }
        else
        {
            uiDelta = uiNominal > 0 ? uiNominal : uiPrevious;
        }
        // The field has 32 bits; in video ticks that is a gap of about 71 minutes, and a longer
        // one is cut to it.
        if (uiDelta > 0xFFFFFFFFull)
        {
            uiDelta = 0xFFFFFFFFull;
        }
        uiPrevious = uiDelta;
        // Only neighbours are joined, because the runs must keep the order of the samples.
        if (!Entries.empty() && Entries.back().second == uint32_t(uiDelta))
        {
            ++Entries.back().first;
        }
        else
        {
            Entries.emplace_back(1, uint32_t(uiDelta));
        }
    }
    Box.Push("stts");
    Box.PutVersionAndFlags(0, 0);
    Box.PutU32(uint32_t(Entries.size()));
    for (const auto& Entry : Entries)
    {
        Box.PutU32(Entry.first);
        Box.PutU32(Entry.second);
    }
    Box.Pop();
}

// The order matters: delayed packets go out while index and "mdat" are open, the index is closed
// before WriteMovie reads it, and "mdat" gets its size before "moov" is appended, or it would
// swallow the movie box. The base class closes last.
void CMP4FileFormatWriter::CloseFile()
{
    if (IsOpen())
    {
        FlushDelayedPackets();
        CloseIndexFile();
        PopAtom();
        // A header that came after the last sample still makes the file playable.
        if (m_bStreamHeadersPending)
        {
            m_bStreamHeadersPending = !ValidateMP4HeadersAvailability(true);
        }
        WriteMovie();
        if (m_bStreamHeadersPending)
        {
            LogFormatted(GetProcessLogger(), ellError,
                         "MP4 recording closed without its stream headers; players cannot play %ls",
                         m_wsBasePath.c_str());
        }
    }
    CFileFormatStreamWriter::CloseFile();
    ResetMembers();
}

// Runs before and after a recording. The start time is left alone, as it is read only once
// m_bFirstSampleWritten is set, and m_bAacAudio is set anew by WriteFileHeader right after this
// call.
void CMP4FileFormatWriter::ResetMembers()
{
    m_BoxPositions.clear();
    m_bFirstSampleWritten = false;
    m_bStreamHeadersPending = true;
    m_bWaitingForKeyFrame = true;
    m_uiCreationTime = 0;
    m_uiEndTime = 0;
    m_uiVideoTrackID = 0;
    m_uiAudioTrackID = 0;
    m_iTrackCount = 0;
}

} // namespace tvx
