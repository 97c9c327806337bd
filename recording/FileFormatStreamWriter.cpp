/*
 * Carries packets from the recorder into a media file and its index, holding three in-memory
 * stages in step: pending packets ordered by time, gathered media bytes and gathered index
 * records. A packet goes through the interleaving to WriteDataPacket, where a format writes its
 * elements with WriteIndexedElement, which appends the bytes and then the record that lists them.
 * Position, key phase and running digest are members that follow each media write, so media bytes
 * must not bypass WriteMediaFile. A failed write pulls position, key phase and records back to
 * what the file really holds. Closing runs in a fixed order: media bytes, index, signature, media
 * file, then the reset of the per-file state.
 */
#include "recording/FileFormatStreamWriter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/ByteOrder.h"
#include "foundation/CodecTable.h"
#include "foundation/Logger.h"
#include "foundation/MediaIndexEntry.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"
#include "manager/seams/RecordingStreamSource.h"
#include "manager/streams/MediaStreamKey.h"
#include "records/MediaEnumerations.h"
#include "security/MediaFileSignature.h"

namespace tvx
{

namespace
{

constexpr int32_t AAC_CODEC = 5;
// Serves twice: as the least number of bytes needed before the frame length can be read, and as
// the smallest frame length accepted.
constexpr int32_t ADTS_HEADER_SIZE = 7;
constexpr int32_t REHASH_CHUNK_SIZE = 65536;
// Index records are kept in memory until this many bytes or this much media time has gathered: a
// reader of a file being recorded sees its index at most that far behind.
constexpr size_t INDEX_BUFFER_LIMIT = 4096;
constexpr uint64_t INDEX_BUFFER_SPAN_MICROSECONDS = 1000000;
// Media bytes are gathered up to this many and reach the file before the index records that list
// them: many streams of small frames then cost a few large writes instead of one per frame.
constexpr size_t MEDIA_GATHER_LIMIT = 65536;

// The 16 bytes in front of each waiting packet: time at 0, payload size at 8, flags at 12. The
// packet type is not stored, because the pending buffer holds one type at a time and
// m_iPendingType names it.
struct SPendingEntryHead
{
    uint64_t m_uiTime;
    uint32_t m_uiSize;
    uint32_t m_uiFlags;
};

// The caller must have seen at least 16 readable bytes at pBlock; nothing is checked here. The
// offsets must match the writes in DelayChannelPacketByTime.
SPendingEntryHead ReadEntryHead(const uint8_t* pBlock)
{
    SPendingEntryHead Head;
    Head.m_uiTime = ReadUInt64LE(pBlock);
    Head.m_uiSize = ReadUInt32LE(pBlock + 8);
    Head.m_uiFlags = ReadUInt32LE(pBlock + 12);
    return Head;
}

} // namespace

CFileFormatStreamWriter::CFileFormatStreamWriter() = default;

CFileFormatStreamWriter::~CFileFormatStreamWriter()
{
    // A file left open keeps what was gathered for it (the end record is only written by a close).
    if (m_MediaFile.IsOpen())
    {
        // This writes the gathered media bytes too, since the index flush starts with them.
        FlushIndexRecords();
    }
    DiscardMediaSignatureContext(m_pSignatureContext);
    if (m_pPendingBuffer != nullptr)
    {
        m_pPendingBuffer->Release();
    }
    if (m_pManager != nullptr)
    {
        m_pManager->Release();
    }
}

// CloseFile is virtual, so the end of the stream runs the close of the concrete format.
void CFileFormatStreamWriter::SignalEndOfStream()
{
    CloseFile();
}

void CFileFormatStreamWriter::WriteDataPacket(const void*, int32_t, int32_t, uint64_t, int32_t) {}

bool CFileFormatStreamWriter::Create(const std::wstring& wsBasePath, const std::wstring& wsMediaExtension,
                                     const std::wstring& wsIndexExtension)
{
    TVX_STATE_SCOPE("FFSW::Cr");
    m_wsBasePath = wsBasePath;
    if (!m_MediaFile.Open((wsBasePath + wsMediaExtension).c_str(), efomCreateAlways, true))
    {
        return false;
    }
    m_wsIndexPath = wsBasePath + wsIndexExtension;
    // Without its index a media file is no recording: neither stays open.
    if (!m_IndexFile.Open(m_wsIndexPath.c_str(), efomCreateAlways, true))
    {
        m_MediaFile.Close();
        return false;
    }
    SMediaIndexEntry Header;
    Header.Clear();
    // The header announces the same record kind that WriteIndexRecord uses for every entry, so the
    // two have to change together.
    Header.m_iKind = emikTimedWithFlags;
    // Both files were just created empty, so position, gathered bytes, records and signed length
    // all start from nothing. Leftovers of an earlier file would shift every offset in the new
    // index.
    m_uiMediaPosition = 0;
    m_nMediaGathered = 0;
    m_IndexBuffer.clear();
    m_IndexRecordEnds.clear();
    m_uiSignedLength = 0;
    m_bSignedInOrder = true;
    return Header.WriteIndexHeader(&m_IndexFile);
}

void CFileFormatStreamWriter::SetManager(IRecordingStreamSource* pManager)
{
    if (pManager != nullptr)
    {
        // The new reference is taken before the old one is given up, so setting the same manager
        // again cannot drop its last reference in between.
        pManager->AddRef();
    }
    if (m_pManager != nullptr)
    {
        m_pManager->Release();
    }
    m_pManager = pManager;
}

// A negative channel index means that the file has no such channel. Only a file with both audio
// and video needs ordering by time, so only then is the pending buffer created; it is kept for
// later files and released by the destructor.
void CFileFormatStreamWriter::SetStream(int32_t iDeviceID, int32_t iAudioChannelIndex,
                                        int32_t iVideoChannelIndex)
{
    m_iDeviceID = iDeviceID;
    m_iAudioChannelIndex = iAudioChannelIndex;
    m_iVideoChannelIndex = iVideoChannelIndex;
    m_bHasAudio = iAudioChannelIndex >= 0;
    m_bHasVideo = iVideoChannelIndex >= 0;
    m_bInterleave = m_bHasAudio && m_bHasVideo;
    if (m_bInterleave && m_pPendingBuffer == nullptr)
    {
        CSafeStreamBuffer* pBuffer = new (std::nothrow) AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
        if (pBuffer != nullptr)
        {
            pBuffer->AddRef();
            if (!pBuffer->Resize(RECORDING_PENDING_BUFFER_SIZE))
            {
                pBuffer->Release();
                pBuffer = nullptr;
            }
        }
        // This stays null when the allocation or the resize failed, and DelayChannelPacketByTime
        // then writes packets in the order they arrive.
        m_pPendingBuffer = pBuffer;
    }
}

void CFileFormatStreamWriter::SetEncryption(bool bEnable, const std::wstring& wsKey)
{
    if (bEnable && !wsKey.empty())
    {
        m_sXorKey = WideToUtf8(wsKey);
        m_iKeyLength = int32_t(m_sXorKey.size());
        m_bEncrypt = m_iKeyLength > 0;
        m_sXorKeyRun.clear();
        // Whole keys are appended until 4096 bytes are reached: a 6-byte key is repeated 683 times
        // to 4098 bytes. Because the run ends on a key boundary, going from its end back to its
        // start keeps the key in phase.
        while (m_sXorKeyRun.size() < 4096)
        {
            m_sXorKeyRun += m_sXorKey;
        }
    }
    else
    {
        m_sXorKey.clear();
        m_sXorKeyRun.clear();
        m_iKeyLength = 0;
        m_bEncrypt = false;
    }
}

// Needs the stream selection and the channel descriptors, and has to run before the first media
// write so that the digest starts with the file's first byte.
void CFileFormatStreamWriter::Prepare()
{
    TVX_STATE_SCOPE("FFSW::Pr");
    if (m_bHasAudio && m_AudioDescriptor.m_iSampleRate > 0)
    {
        // One AAC frame holds 1024 samples, so this is its length in microseconds, rounded down:
        // 48000 Hz gives 21333 and 44100 Hz gives 23219.
        m_iAudioFrameDuration = int32_t(1024000000LL / m_AudioDescriptor.m_iSampleRate);
    }
    if (m_bHasVideo && m_VideoDescriptor.m_iFrameRate > 0)
    {
        // Also microseconds, rounded down: 25 frames per second give 40000, 30 give 33333.
        m_iVideoFrameDuration = 1000000 / m_VideoDescriptor.m_iFrameRate;
    }
    DiscardMediaSignatureContext(m_pSignatureContext);
    m_pSignatureContext = nullptr;
    if (m_bSign)
    {
        if (m_sSigningKeyText.empty())
        {
            LogText(GetProcessLogger(), ellWarning, "Recording files are not signed: no signing key is set");
        }
        else
        {
            m_pSignatureContext = CreateMediaSignatureContext();
        }
    }
}

uint64_t CFileFormatStreamWriter::GetPosition()
{
    // Every move of the media file's position goes through this class, which follows it: no
    // system call per packet. The position counts the gathered bytes, which the file is about to hold.
    return m_MediaFile.IsOpen() ? m_uiMediaPosition : 0;
}

// Asks the file itself, which is needed when a write or a move failed and the followed value can
// no longer be relied on. A failed query counts as position 0.
void CFileFormatStreamWriter::ReadMediaFilePosition()
{
    const int64_t iPosition = m_MediaFile.GetPosition();
    m_uiMediaPosition = iPosition < 0 ? 0 : uint64_t(iPosition);
}

// The result counts bytes accepted, not bytes on disk: a gathered element reports its full size at
// once, and a flush that fails later shows in m_iWriteFailures instead.
int32_t CFileFormatStreamWriter::WriteMediaFile(const void* pData, int32_t iSize)
{
    TVX_STATE_SCOPE("FFSW::WMF");
    if (iSize <= 0)
    {
        return 0;
    }
    if (!m_MediaFile.IsOpen())
    {
        ++m_iWriteFailures;
        return 0;
    }
    // Bytes that fit are gathered (obfuscated on the way in); an element larger than the room goes
    // to the file at once, after what was gathered before it. When the gathered bytes cannot be
    // written, nothing of the element is.
    if (m_pMediaGather == nullptr)
    {
        m_pMediaGather.reset(new (std::nothrow) uint8_t[MEDIA_GATHER_LIMIT]);
    }
    const bool bGather = m_pMediaGather != nullptr && size_t(iSize) <= MEDIA_GATHER_LIMIT;
    // The flush keeps file order in both cases. With 60000 bytes gathered, an element of 10000
    // would make 70000, over the limit of 65536, so the 60000 are written first and the element
    // starts an empty buffer. An element written directly must also come after everything gathered
    // before it.
    if ((!bGather || m_nMediaGathered + size_t(iSize) > MEDIA_GATHER_LIMIT) && !FlushMediaBytes())
    {
        return 0;
    }
    // Taken before the position moves on, because the digest check below compares the start of
    // this write with the length hashed so far.
    const uint64_t uiStart = GetPosition();
    const uint8_t* pPlain = static_cast<const uint8_t*>(pData);
    const uint8_t* pStored = pPlain;
    uint8_t* pDestination = nullptr;
    if (bGather)
    {
        pDestination = m_pMediaGather.get() + m_nMediaGathered;
        m_nMediaGathered += size_t(iSize);
    }
    else if (m_bEncrypt && m_iKeyLength > 0)
    {
        // The caller's data is const, so a direct write with a key goes through a scratch copy.
        // Without a key the caller's bytes are written without copying.
        pDestination = m_XorScratch.EnsureSize(iSize);
        if (pDestination == nullptr)
        {
            ++m_iWriteFailures;
            return 0;
        }
    }
    if (pDestination != nullptr)
    {
        // The key length is tested beside the flag because Reset sets the length to 0 but leaves
        // m_bEncrypt as it was; the XOR then stays off until SetEncryption runs again.
        if (m_bEncrypt && m_iKeyLength > 0)
        {
            ObfuscateInto(pDestination, pPlain, iSize);
        }
        else
        {
            std::memcpy(pDestination, pPlain, size_t(iSize));
        }
        pStored = pDestination;
    }
    int32_t iWritten = iSize;
    if (!bGather)
    {
        // A negative result is an error and counts as no bytes written, so the unsigned position
        // never receives a negative amount.
        iWritten = std::max<int32_t>(m_MediaFile.Write(pStored, iSize), 0);
    }
    m_uiMediaPosition += uint64_t(iWritten);
    if (iWritten != iSize)
    {
        MediaWriteFailed();
    }
    if (m_pSignatureContext != nullptr)
    {
        // The digest follows the bytes handed over in file order; a flush that fails later leaves
        // the file shorter than the digest, and the close hashes the file again.
        if (m_bSignedInOrder && uiStart == m_uiSignedLength)
        {
            // The plain bytes are hashed, not the stored ones. RehashMediaFileForSignature reads
            // through ReadMediaFile, which undoes the XOR, so both ways give the same digest.
            UpdateMediaSignature(m_pSignatureContext, pData, size_t(iWritten));
            m_uiSignedLength += uint64_t(iWritten);
        }
        else
        {
            // A digest cannot go back over bytes already hashed. A header rewritten at offset 0
            // after 5000 hashed bytes lands here, and from then on only a full read at close can
            // give the digest.
            m_bSignedInOrder = false;
        }
    }
    return iWritten;
}

// On entry m_iKeyPosition must equal the file position modulo the key length; it is left that way
// for the next write. With a 6-byte key, a run of 4098, key position 4 and 5000 bytes, the first
// span is 4094 bytes and the second 906. The run position 906 then gives key position 0, just as
// (4 + 5000) mod 6 does.
void CFileFormatStreamWriter::ObfuscateInto(uint8_t* pDestination, const uint8_t* pPlain, int32_t iSize)
{
    // The key repeated to a run of whole keys, so that the XOR runs over long plain spans.
    const size_t nRun = m_sXorKeyRun.size();
    const uint8_t* pRun = reinterpret_cast<const uint8_t*>(m_sXorKeyRun.data());
    size_t nRunPosition = size_t(m_iKeyPosition);
    for (int32_t i = 0; i < iSize;)
    {
        const size_t nSpan = std::min(size_t(iSize - i), nRun - nRunPosition);
        for (size_t j = 0; j < nSpan; ++j)
        {
            pDestination[size_t(i) + j] = uint8_t(pPlain[size_t(i) + j] ^ pRun[nRunPosition + j]);
        }
        i += int32_t(nSpan);
        nRunPosition += nSpan;
        if (nRunPosition == nRun)
        {
            nRunPosition = 0;
        }
    }
    m_iKeyPosition = int32_t(nRunPosition % size_t(m_iKeyLength));
}

bool CFileFormatStreamWriter::FlushMediaBytes()
{
    // Nothing gathered counts as success, so callers can flush before any step that needs the file
    // up to date.
    if (m_nMediaGathered == 0)
    {
        return true;
    }
    const int32_t iSize = int32_t(m_nMediaGathered);
    const bool bWritten = m_MediaFile.IsOpen() && m_MediaFile.Write(m_pMediaGather.get(), iSize) == iSize;
    // The buffer is emptied whether or not the write succeeded; bytes that failed are not tried
    // again.
    m_nMediaGathered = 0;
    if (!bWritten)
    {
        MediaWriteFailed();
    }
    return bWritten;
}

void CFileFormatStreamWriter::MediaWriteFailed()
{
    ++m_iWriteFailures;
    // What really reached the file: the position, the key and the index records follow it.
    m_nMediaGathered = 0;
    // Kept before the real position replaces it. It is where the file would have ended up had
    // every byte arrived, gathered ones included.
    const uint64_t uiIntendedEnd = m_uiMediaPosition;
    ReadMediaFilePosition();
    if (m_iKeyLength > 0)
    {
        m_iKeyPosition = int32_t(GetPosition() % uint64_t(m_iKeyLength));
    }
    // Records of elements whose bytes did not all arrive (their end lies in the span that failed)
    // are dropped: the index never points past the media's end.
    size_t nKept = 0;
    // With records ending at 1000, 2000 and 3000, an intended end of 3000 and a file that stopped
    // at 1500, the first record stays and the other two go.
    for (size_t i = 0; i < m_IndexRecordEnds.size(); ++i)
    {
        // A record ending beyond the intended end belongs to an element written earlier, before
        // the position was moved back. If a 100-byte rewrite at offset 0 fails, a record ending at
        // 5000 is not affected and stays.
        if (m_IndexRecordEnds[i] <= m_uiMediaPosition || m_IndexRecordEnds[i] > uiIntendedEnd)
        {
            if (nKept != i)
            {
                // Records have a fixed size, and entry i of m_IndexRecordEnds describes the record
                // in slot i. Kept records slide down over dropped ones, and both containers shrink
                // to the same count.
                std::memmove(m_IndexBuffer.data() + nKept * MEDIA_INDEX_RECORD_SIZE_KIND2,
                             m_IndexBuffer.data() + i * MEDIA_INDEX_RECORD_SIZE_KIND2,
                             MEDIA_INDEX_RECORD_SIZE_KIND2);
                m_IndexRecordEnds[nKept] = m_IndexRecordEnds[i];
            }
            ++nKept;
        }
    }
    m_IndexRecordEnds.resize(nKept);
    m_IndexBuffer.resize(nKept * MEDIA_INDEX_RECORD_SIZE_KIND2);
}

int32_t CFileFormatStreamWriter::ReadMediaFile(void* pBuffer, int32_t iSize)
{
    // Gathered bytes lie before the current position, so the file's own position lags behind until
    // they are written; reading without this would start too early.
    FlushMediaBytes();
    const int32_t iRead = m_MediaFile.Read(pBuffer, iSize);
    if (iRead > 0)
    {
        m_uiMediaPosition += uint64_t(iRead);
    }
    if (iRead > 0 && m_bEncrypt && m_iKeyLength > 0)
    {
        uint8_t* pBytes = static_cast<uint8_t*>(pBuffer);
        const uint8_t* pKey = reinterpret_cast<const uint8_t*>(m_sXorKey.data());
        for (int32_t i = 0; i < iRead; ++i)
        {
            // Reading moves the key along with the file position, so a write that follows a read
            // carries on in phase.
            pBytes[i] ^= pKey[m_iKeyPosition];
            if (++m_iKeyPosition == m_iKeyLength)
            {
                m_iKeyPosition = 0;
            }
        }
    }
    return iRead;
}

// Moves the file and the key together. On failure the position is read back from the file and the
// result is false.
bool CFileFormatStreamWriter::SetPosition(uint64_t uiPosition)
{
    // The gathered bytes belong at the old position and must be written before the file moves.
    FlushMediaBytes();
    if (uiPosition > uint64_t(INT64_MAX) || !m_MediaFile.SetPosition(int64_t(uiPosition)))
    {
        ReadMediaFilePosition();
        return false;
    }
    m_uiMediaPosition = uiPosition;
    if (m_iKeyLength > 0)
    {
        // With a 6-byte key, position 100 resumes at key byte 4.
        m_iKeyPosition = int32_t(uiPosition % uint64_t(m_iKeyLength));
    }
    return true;
}

int32_t CFileFormatStreamWriter::WriteIndexedElement(const void* pData, int32_t iSize, int32_t iType,
                                                     int32_t iPacketFlags, uint64_t uiTime, bool* pbIndexed)
{
    // The offset has to be taken before the write, which advances the position.
    const uint64_t uiOffset = GetPosition();
    const int32_t iWritten = WriteMediaFile(pData, iSize);
    // An incomplete write skips the record altogether. An element of size 0 writes nothing yet
    // still gets its record.
    const bool bIndexed =
        iWritten == iSize && WriteIndexRecord(iType, iPacketFlags, uiOffset, uiTime, uint32_t(iSize));
    if (pbIndexed != nullptr)
    {
        *pbIndexed = bIndexed;
    }
    return iWritten;
}

bool CFileFormatStreamWriter::WriteIndexRecord(int32_t iType, int32_t iPacketFlags, uint64_t uiOffset,
                                               uint64_t uiTime, uint32_t uiSize)
{
    TVX_STATE_SCOPE("FFSW::WIR");
    SMediaIndexEntry Entry;
    Entry.Clear();
    Entry.m_iKind = emikTimedWithFlags;
    Entry.m_iType = iType;
    Entry.m_uiFlags = ((iPacketFlags & RECORDING_FLAG_SWITCH_POINT) != 0 ? 2u : 0u) |
                      ((iPacketFlags & RECORDING_FLAG_KEY_FRAME) != 0 ? 1u : 0u);
    Entry.m_uiFileOffset = uiOffset;
    // Stored relative to the file's start, so m_uiStartTime has to be set before the first record:
    // a start of 5000000 and a time of 5040000 store 40000.
    Entry.m_uiTime = uiTime - m_uiStartTime;
    Entry.m_uiSize = uiSize;
    if (m_IndexBuffer.empty())
    {
        m_uiIndexBufferStartTime = uiTime;
    }
    // The record is put straight into the gathered bytes, with the end of its element beside it.
    const size_t uGathered = m_IndexBuffer.size();
    // Room for a full record is added, the entry is encoded in place, and the buffer is cut to the
    // size Encode reports. If that is 0, the buffer is as before and no end is added, which keeps
    // records and ends paired.
    m_IndexBuffer.resize(uGathered + MEDIA_INDEX_RECORD_SIZE_KIND2);
    m_IndexBuffer.resize(uGathered + Entry.Encode(m_IndexBuffer.data() + uGathered));
    if (m_IndexBuffer.size() != uGathered)
    {
        m_IndexRecordEnds.push_back(uiOffset + uiSize);
    }
    // The first comparison guards the unsigned subtraction: a packet earlier than the first
    // buffered one would otherwise wrap to a huge span and force a flush.
    const bool bSpan = uiTime >= m_uiIndexBufferStartTime &&
                       uiTime - m_uiIndexBufferStartTime >= INDEX_BUFFER_SPAN_MICROSECONDS;
    // A record that is merely kept counts as success; false means that a flush was due and failed.
    // With 25-byte records the 164th one brings the buffer to 4100 bytes and triggers the write.
    return (m_IndexBuffer.size() < INDEX_BUFFER_LIMIT && !bSpan) || FlushIndexRecords();
}

bool CFileFormatStreamWriter::FlushIndexRecords()
{
    // The media bytes first: a record whose element did not reach the file is dropped.
    FlushMediaBytes();
    // Tested after the media flush, because a failed flush can drop every record that was waiting.
    if (m_IndexBuffer.empty())
    {
        return true;
    }
    const int32_t iSize = int32_t(m_IndexBuffer.size());
    const bool bWritten = m_IndexFile.IsOpen() && m_IndexFile.Write(m_IndexBuffer.data(), iSize) == iSize;
    m_IndexBuffer.clear();
    m_IndexRecordEnds.clear();
    return bWritten;
}

void CFileFormatStreamWriter::CloseIndexFile()
{
    TVX_STATE_SCOPE("FFSW::CIF");
    // The end record carries the end of the media bytes that reached the file.
    FlushMediaBytes();
    if (m_IndexFile.IsOpen())
    {
        // The media bytes had to be flushed before this position is taken, since a failed flush
        // moves it back. The time is that of the last packet, and the size is 0 because the record
        // stands for no element.
        WriteIndexRecord(erptEndOfFile, 0, GetPosition(), m_uiCurrentTime, 0);
        FlushIndexRecords();
        m_IndexFile.Close();
    }
}

// Can be called again until it answers true. A header size other than 0 marks a header already
// fetched, so when audio succeeded and video did not, the next call asks for video alone. Reset
// clears both sizes, and the next file fetches its headers anew.
bool CFileFormatStreamWriter::ValidateMP4HeadersAvailability(bool bAudioHeaderOnlyForAac)
{
    TVX_STATE_SCOPE("FFSW::VMP4HA");
    if (m_pManager == nullptr)
    {
        return false;
    }
    const bool bAudioNeedsHeader =
        !bAudioHeaderOnlyForAac || m_AudioDescriptor.m_iCompressionAlgorithm == AAC_CODEC;
    if (m_bHasAudio && bAudioNeedsHeader && m_iAudioHeaderSize == 0)
    {
        SMediaStreamKey Key;
        Key.m_iDeviceID = m_iDeviceID;
        Key.m_iMediaType = erptAudio;
        Key.m_iChannelIndex = m_iAudioChannelIndex;
        const int32_t iDestination = m_pManager->IsLocalDeviceStream(Key) ? 1 : 0;
        const int32_t iSize =
            m_pManager->GetStreamHeader(Key, iDestination, m_AudioStreamHeader, &m_bAudioHeaderPresent);
        if (iSize < 1)
        {
            return false;
        }
        m_iAudioHeaderSize = iSize;
    }
    if (m_bHasVideo && m_iVideoHeaderSize == 0)
    {
        SMediaStreamKey Key;
        Key.m_iDeviceID = m_iDeviceID;
        Key.m_iMediaType = erptVideo;
        Key.m_iChannelIndex = m_iVideoChannelIndex;
        const int32_t iDestination = m_pManager->IsLocalDeviceStream(Key) ? 1 : 0;
        const int32_t iSize =
            m_pManager->GetStreamHeader(Key, iDestination, m_VideoStreamHeader, &m_bVideoHeaderPresent);
        if (iSize < 1)
        {
            return false;
        }
        m_iVideoHeaderSize = iSize;
    }
    return true;
}

// The caller must have checked that a whole entry head is readable, as the block is read here
// without a further test.
bool CFileFormatStreamWriter::ReleaseHeadEntry(const char* szDirection)
{
    int iReadable = 0;
    uint8_t* pBlock = m_pPendingBuffer->PeekBlockToRead(&iReadable);
    const SPendingEntryHead Head = ReadEntryHead(pBlock);
    // With 116 readable bytes, 100 remain after the head, so a size of 101 is refused. Without a
    // valid size the start of the next entry is unknown, which is why the whole buffer is emptied.
    if (Head.m_uiSize > uint32_t(iReadable - RECORDING_PENDING_ENTRY_HEAD_SIZE))
    {
        LogFormatted(GetProcessLogger(), ellError,
                     "Invalid data size in format recorder pending buffer (%s): %d > %d", szDirection,
                     int32_t(Head.m_uiSize), iReadable - RECORDING_PENDING_ENTRY_HEAD_SIZE);
        m_pPendingBuffer->Reset();
        return false;
    }
    WriteDataPacket(pBlock + RECORDING_PENDING_ENTRY_HEAD_SIZE, int32_t(Head.m_uiSize), m_iPendingType,
                    Head.m_uiTime, int32_t(Head.m_uiFlags));
    // The payload was handed over in place inside the buffer, so the block is given back only
    // after WriteDataPacket has returned.
    m_pPendingBuffer->CommitReadBlock(pBlock, RECORDING_PENDING_ENTRY_HEAD_SIZE + int32_t(Head.m_uiSize));
    return true;
}

// Merges two streams while holding back packets of just one type. Say video waits at 100, 140 and
// 180. Audio at 150 releases 100 and 140 and is then written itself, since 180 is later. Audio at
// 200 releases all three and becomes the waiting type. The order holds as long as the times within
// each type do not go backwards.
void CFileFormatStreamWriter::DelayChannelPacketByTime(const void* pData, int32_t iSize)
{
    TVX_STATE_SCOPE("FFSW::DCPBT");
    if (!m_bInterleave || m_pPendingBuffer == nullptr)
    {
        WriteDataPacket(pData, iSize, m_iCurrentType, m_uiCurrentTime, m_iCurrentFlags);
        return;
    }
    // The head of the pending buffer, when a whole entry head is readable.
    auto PeekHeadTime = [this](uint64_t& uiHeadTime)
    {
        int iReadable = 0;
        const uint8_t* pBlock = m_pPendingBuffer->PeekBlockToRead(&iReadable);
        if (pBlock == nullptr || iReadable < RECORDING_PENDING_ENTRY_HEAD_SIZE)
        {
            return false;
        }
        uiHeadTime = ReadUInt64LE(pBlock);
        return true;
    };
    uint64_t uiHeadTime = 0;
    bool bHead = PeekHeadTime(uiHeadTime);
    // A packet of the waiting type skips this and joins the end of the queue.
    if (m_iPendingType != m_iCurrentType && bHead)
    {
        // A packet of the other type releases every waiting packet not later than itself.
        while (bHead && m_uiCurrentTime >= uiHeadTime)
        {
            if (!ReleaseHeadEntry("delay"))
            {
                // The failed release has emptied the buffer, so the current packet is queued as if
                // nothing had been waiting.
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
            // Older than everything still pending: written at once.
            WriteDataPacket(pData, iSize, m_iCurrentType, m_uiCurrentTime, m_iCurrentFlags);
            return;
        }
    }
    const int32_t iBlockSize = iSize + RECORDING_PENDING_ENTRY_HEAD_SIZE;
    // The largest payload accepted is 1048560 bytes, the buffer limit less the head. A packet that
    // finds no room is dropped with a warning, and those already waiting stay.
    uint8_t* pBlock = iSize >= 0 && iSize <= RECORDING_PENDING_BUFFER_SIZE - RECORDING_PENDING_ENTRY_HEAD_SIZE
                          ? m_pPendingBuffer->AllocateBlockGrowing(iBlockSize, RECORDING_PENDING_BUFFER_SIZE)
                          : nullptr;
    if (pBlock == nullptr)
    {
        const wchar_t* wszType = GetMediaTypeName(m_iCurrentType);
        LogFormatted(GetProcessLogger(), ellWarning,
                     "Recorder failed to allocate %d bytes for pending packet of channel %ls", iBlockSize,
                     wszType != nullptr ? wszType : L"");
        return;
    }
    WriteUInt64LE(pBlock, m_uiCurrentTime);
    WriteUInt32LE(pBlock + 8, uint32_t(iSize));
    WriteUInt32LE(pBlock + 12, uint32_t(m_iCurrentFlags));
    if (iSize > 0)
    {
        memcpy(pBlock + RECORDING_PENDING_ENTRY_HEAD_SIZE, pData, size_t(iSize));
    }
    m_pPendingBuffer->CommitWholeBlock(pBlock, iBlockSize);
    // Set only once the entry is in the buffer, as this type is what ReleaseHeadEntry later passes
    // on for it.
    m_iPendingType = m_iCurrentType;
}

// Writes everything still waiting, in queue order. Reset empties the pending buffer without
// writing it, so this has to run before the file is closed.
void CFileFormatStreamWriter::FlushDelayedPackets()
{
    TVX_STATE_SCOPE("FFSW::FDP");
    if (!m_bInterleave || m_iPendingType == 0 || m_pPendingBuffer == nullptr)
    {
        return;
    }
    for (;;)
    {
        int iReadable = 0;
        const uint8_t* pBlock = m_pPendingBuffer->PeekBlockToRead(&iReadable);
        if (pBlock == nullptr || iReadable < RECORDING_PENDING_ENTRY_HEAD_SIZE || !ReleaseHeadEntry("flush"))
        {
            break;
        }
    }
    m_iPendingType = 0;
}

// Video and non-AAC audio pass on as one packet. AAC is cut into its frames, each queued with its
// own time, so that video can fall between frames that arrived together. Packets of other types
// are ignored.
void CFileFormatStreamWriter::WriteInterleavedPacket(const void* pData, int32_t iSize)
{
    if (m_iCurrentType == erptVideo)
    {
        DelayChannelPacketByTime(pData, iSize);
        return;
    }
    if (m_iCurrentType != erptAudio)
    {
        return;
    }
    // Only AAC arrives as ADTS frames; other audio (PCM, G.711 whose silence is FF bytes) goes whole.
    if (m_AudioDescriptor.m_iCompressionAlgorithm != AAC_CODEC)
    {
        DelayChannelPacketByTime(pData, iSize);
        return;
    }
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    while (iSize > 0)
    {
        // Without the ADTS sync pattern (FF, then a high nibble of F) the rest is passed on as a
        // single packet. This also covers a tail of fewer than 4 bytes.
        if (iSize < 4 || pBytes[0] != 0xFF || (pBytes[1] & 0xF0) != 0xF0)
        {
            DelayChannelPacketByTime(pBytes, iSize);
            return;
        }
        int32_t iFrameLength = 0;
        if (iSize >= ADTS_HEADER_SIZE)
        {
            // The 13-bit frame length is spread over three bytes and includes the header. Bytes
            // 80, 2E, 7F (hex) give 0 + 368 + 3 = 371.
            iFrameLength = ((pBytes[3] & 3) << 11) | (pBytes[4] << 3) | (pBytes[5] >> 5);
        }
        // A length of 0 would keep the loop from advancing. It also arises when a sync pattern is
        // followed by too few bytes for a whole header, and the remaining data is then dropped.
        if (iFrameLength < ADTS_HEADER_SIZE || iFrameLength > iSize)
        {
            LogFormatted(GetProcessLogger(), ellWarning,
                         "Malformed ADTS frame in recorded audio: %d bytes dropped (frame length %d)", iSize,
                         iFrameLength);
            return;
        }
        DelayChannelPacketByTime(pBytes, iFrameLength);
        // At 48 kHz a packet timed 1000000 with three frames yields 1000000, 1021333 and 1042666.
        // The member is left beyond the last frame, so the current time must be set again for each
        // packet.
        m_uiCurrentTime += uint64_t(int64_t(m_iAudioFrameDuration));
        pBytes += iFrameLength;
        iSize -= iFrameLength;
    }
}

bool CFileFormatStreamWriter::RehashMediaFileForSignature()
{
    // The file's size does not include gathered bytes; CloseFile has flushed them before the
    // signature is finished.
    const int64_t iSize = m_MediaFile.GetSize();
    if (iSize < 0 || !SetPosition(0))
    {
        return false;
    }
    // The running digest no longer matches the file's bytes, so hashing starts over with an empty
    // context.
    DiscardMediaSignatureContext(m_pSignatureContext);
    m_pSignatureContext = CreateMediaSignatureContext();
    if (m_pSignatureContext == nullptr)
    {
        return false;
    }
    CMemBlockPtr Chunk;
    uint8_t* pChunk = Chunk.EnsureSize(REHASH_CHUNK_SIZE);
    if (pChunk == nullptr)
    {
        return false;
    }
    uint64_t uiLeft = uint64_t(iSize);
    while (uiLeft > 0)
    {
        // A file of 150000 bytes is read as 65536, 65536 and 18928.
        const int32_t iWant = uiLeft < uint64_t(REHASH_CHUNK_SIZE) ? int32_t(uiLeft) : REHASH_CHUNK_SIZE;
        const int32_t iRead = ReadMediaFile(pChunk, iWant);
        // A read that ends before the measured size fails the whole pass; a digest over part of
        // the file would not match it.
        if (iRead <= 0)
        {
            return false;
        }
        UpdateMediaSignature(m_pSignatureContext, pChunk, size_t(iRead));
        uiLeft -= uint64_t(iRead);
    }
    return true;
}

void CFileFormatStreamWriter::FinishSignature()
{
    if (m_pSignatureContext == nullptr)
    {
        return;
    }
    bool bReady = true;
    if (m_MediaFile.IsOpen())
    {
        const int64_t iSize = m_MediaFile.GetSize();
        // The length check catches a flush that failed after its bytes were hashed: 5000 bytes
        // hashed against 4200 in the file leads to a new pass.
        if (!m_bSignedInOrder || iSize < 0 || uint64_t(iSize) != m_uiSignedLength)
        {
            bReady = RehashMediaFileForSignature();
        }
    }
    else
    {
        // Closed behind the writer's back: the bytes hashed may not be the file's.
        bReady = m_bSignedInOrder;
    }
    std::string sSignature;
    // Taken only now, because the rehash may have replaced the context. Clearing the member keeps
    // Prepare and the destructor from discarding the same context a second time.
    SMediaSignatureContext* pContext = m_pSignatureContext;
    m_pSignatureContext = nullptr;
    if (!bReady)
    {
        DiscardMediaSignatureContext(pContext);
        LogText(GetProcessLogger(), ellError,
                "The recording could not be read back for its signature; no signature file");
        return;
    }
    if (!FinishMediaSignature(pContext, m_sSigningKeyText, sSignature))
    {
        return;
    }
    CFileAccess SignatureFile;
    if (SignatureFile.Open((m_wsBasePath + L".sig").c_str(), efomCreateAlways, false))
    {
        SignatureFile.Write(sSignature.data(), int32_t(sSignature.size()));
        SignatureFile.Close();
    }
}

void CFileFormatStreamWriter::CloseFile()
{
    TVX_STATE_SCOPE("FFSW::Cl");
    m_iCurrentType = erptEndOfFile;
    FlushMediaBytes();
    CloseIndexFile();
    // Comes before the media file is closed and before the reset: a rehash needs the open file and
    // the key length, and the signature's path needs the base path.
    FinishSignature();
    m_MediaFile.Close();
    Reset();
}

// Clears what belongs to one file. The manager, stream selection, descriptors, signing key text
// and the pending buffer's memory remain for the next one.
void CFileFormatStreamWriter::Reset()
{
    m_iCurrentType = 0;
    m_iPendingType = 0;
    m_bFormatHeadersWritten = false;
    m_uiCurrentTime = 0;
    m_uiStartTime = 0;
    m_iCurrentFlags = 0;
    m_iElementsWritten = 0;
    m_iAudioFrameDuration = 0;
    m_iVideoFrameDuration = 0;
    m_iVideoSeen = 0;
    m_iVideoWritten = 0;
    m_iAudioSeen = 0;
    m_iAudioWritten = 0;
    // A length of 0 switches the XOR off, so SetEncryption has to be called again for each file
    // that wants it.
    m_iKeyLength = 0;
    m_iKeyPosition = 0;
    m_iAudioHeaderSize = 0;
    m_iVideoHeaderSize = 0;
    m_iWriteFailures = 0;
    m_wsBasePath.clear();
    m_wsIndexPath.clear();
    m_uiSignedLength = 0;
    m_bSignedInOrder = true;
    if (m_pPendingBuffer != nullptr)
    {
        m_pPendingBuffer->Reset();
    }
}

} // namespace tvx
