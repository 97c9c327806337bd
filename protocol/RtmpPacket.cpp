/*
 * Writes RTMP chunk headers and rebuilds whole messages from the chunks of a buffered connection.
 * The reader is a small state machine: state 0 takes the first byte of a chunk, state 1 the rest
 * of its header, state 2 a piece of payload. Its progress lives in the packet, so a call that runs
 * out of input returns and the next goes on at the same byte. The caller must therefore pass the
 * same packet and the same header table each time.
 */
#include "protocol/RtmpPacket.h"

#include "foundation/BufferedConnectionReader.h"
#include "foundation/ByteOrder.h"
#include "foundation/StateScope.h"

namespace tvx
{

namespace
{

// Indexed by fmt, the top two bits of a chunk's first byte; each size includes that byte.
const uint8_t HEADER_SIZES[4] = {12, 8, 4, 1};

bool IsClosed(CBufferedConnectionReader& Reader)
{
    return Reader.GetReadQueueState() == erqsClosed;
}

} // namespace

SRtmpPacket::SRtmpPacket(uint8_t byChunkStreamId, uint32_t uiTimestamp, uint32_t uiLength, uint32_t uiTypeId,
                         uint32_t uiMessageStreamId)
    : m_uiTimestamp(uiTimestamp)
    , m_uiTypeId(uiTypeId)
    , m_uiMessageStreamId(uiMessageStreamId)
    , m_uiLength(uiLength)
    , m_byFmt(0)
    , m_byHeaderSize(12)
    , m_byChunkStreamId(byChunkStreamId)
{
}

// m_uiMessageStreamId keeps its old value, and with a size of 8 WriteChunkHeader does not write
// it.
void SRtmpPacket::InitRelativeHeader(uint8_t byChunkStreamId, uint32_t uiTimestampDelta, uint32_t uiLength,
                                     uint32_t uiTypeId)
{
    m_byChunkStreamId = byChunkStreamId;
    m_uiTimestamp = uiTimestampDelta;
    m_uiLength = uiLength;
    m_uiTypeId = uiTypeId;
    m_byFmt = 1;
    m_byHeaderSize = 8;
}

int SRtmpPacket::WriteChunkHeader(uint8_t* pOutput) const
{
    // The format takes the top two bits and the chunk stream id the low six: fmt 1 on chunk stream
    // 3 gives 0x43.
    pOutput[0] = static_cast<uint8_t>((m_byFmt << 6) | (m_byChunkStreamId & 0x3F));
    if (m_byHeaderSize >= 4)
    {
        WriteUInt24BE(pOutput + 1, m_uiTimestamp & 0xFFFFFF);
    }
    if (m_byHeaderSize >= 8)
    {
        WriteUInt24BE(pOutput + 4, m_uiLength & 0xFFFFFF);
        pOutput[7] = static_cast<uint8_t>(m_uiTypeId);
    }
    if (m_byHeaderSize >= 12)
    {
        // This is the one little-endian field of the header; the length and timestamp are
        // big-endian.
        WriteUInt32LE(pOutput + 8, m_uiMessageStreamId);
    }
    return m_byHeaderSize;
}

int SRtmpPacket::RtmpChunkReader(CBufferedConnectionReader& Reader, SRtmpChunkStreamHeader* pHeaders)
{
    TVX_STATE_SCOPE("RTMP::CR");
    TVX_STATE_VARIABLE(m_iReadState, tvx::esvtInt32);
    while (true)
    {
        if (m_iReadState == 0)
        {
            uint8_t byBasic = 0;
            // Between chunks, missing input is reported as pending without asking whether the
            // reader is closed; only a cut header or payload gives ercrReadError.
            if (Reader.Read(&byBasic, 1, false) < 1)
            {
                return ercrPending;
            }
            m_byFmt = static_cast<uint8_t>(byBasic >> 6);
            m_byChunkStreamId = static_cast<uint8_t>(byBasic & 0x3F);
            m_byHeaderSize = HEADER_SIZES[m_byFmt];
            if (m_byFmt == 0)
            {
                m_bAbsoluteTimestamp = true;
            }
            if (m_byFmt == 3)
            {
                // A fmt-3 chunk has no more header bytes. It goes on with the unfinished message,
                // or, as m_uiBytesRead is 0 after a complete one, starts another of the same
                // length.
                m_iReadState = 2;
            }
            else
            {
                m_iReadState = 1;
                m_byHeaderFill = 0;
            }
            continue;
        }
        if (m_iReadState == 1)
        {
            // The first byte is already consumed, so fmt 0 waits for 11 bytes, which is all
            // m_abyHeader holds. Offsets below are thus one less than in WriteChunkHeader.
            int iWanted = m_byHeaderSize - 1;
            while (m_byHeaderFill < iWanted)
            {
                int iRead = Reader.Read(m_abyHeader + m_byHeaderFill, iWanted - m_byHeaderFill, true);
                if (iRead <= 0)
                {
                    return IsClosed(Reader) ? ercrReadError : ercrPending;
                }
                m_byHeaderFill = static_cast<uint8_t>(m_byHeaderFill + iRead);
            }
            SRtmpChunkStreamHeader& Entry = pHeaders[m_byChunkStreamId];
            if (m_byHeaderSize >= 4)
            {
                Entry.m_uiTimestamp = ReadUInt24BE(m_abyHeader);
            }
            m_uiTimestamp = Entry.m_uiTimestamp;
            if (m_byHeaderSize >= 8)
            {
                Entry.m_uiLength = ReadUInt24BE(m_abyHeader + 3);
                Entry.m_uiTypeId = m_abyHeader[6];
            }
            // Fields the header left out come from the table: a fmt-2 chunk brings only a
            // timestamp and takes length, type and message stream id from its entry.
            m_uiLength = Entry.m_uiLength;
            m_uiTypeId = Entry.m_uiTypeId;
            if (m_byHeaderSize == 12)
            {
                Entry.m_uiMessageStreamId = ReadUInt32LE(m_abyHeader + 7);
            }
            m_uiMessageStreamId = Entry.m_uiMessageStreamId;
            m_uiTimestampCopy = m_uiTimestamp;
            m_uiBytesRead = 0;
            if (m_uiLength == 0)
            {
                m_iReadState = 0;
                m_pPayload = m_PayloadBlock.GetData();
                return ercrMessage;
            }
            if (m_uiLength > MAX_RTMP_MESSAGE_LENGTH ||
                m_PayloadBlock.EnsureSize(static_cast<int32_t>(m_uiLength)) == nullptr)
            {
                m_iReadState = 0;
                return ercrAllocationFailed;
            }
            m_pPayload = m_PayloadBlock.GetData();
            m_iReadState = 2;
            continue;
        }
        if (m_iReadState == 2)
        {
            // A fmt-3 chunk without a message before it has nothing to continue.
            if (m_uiLength == 0 || m_pPayload == nullptr || m_uiBytesRead >= m_uiLength)
            {
                m_iReadState = 0;
                m_uiBytesRead = 0;
                if (m_uiLength == 0)
                {
                    return ercrMessage;
                }
                continue;
            }
            // Payload is read up to the next chunk boundary, where a new header follows. A
            // 300-byte message comes in pieces ending at 128, 256 and 300; after a short read that
            // stopped at 200, the end is again 256.
            uint32_t uiPieceEnd = (m_uiBytesRead / RTMP_INPUT_CHUNK_SIZE + 1) * RTMP_INPUT_CHUNK_SIZE;
            if (uiPieceEnd > m_uiLength)
            {
                uiPieceEnd = m_uiLength;
            }
            int iRead = Reader.Read(m_pPayload + m_uiBytesRead,
                                    static_cast<int32_t>(uiPieceEnd - m_uiBytesRead), true);
            if (iRead > 0)
            {
                m_uiBytesRead += static_cast<uint32_t>(iRead);
            }
            if (m_uiBytesRead < uiPieceEnd)
            {
                return IsClosed(Reader) ? ercrReadError : ercrPending;
            }
            m_iReadState = 0;
            if (m_uiBytesRead == m_uiLength)
            {
                m_uiBytesRead = 0;
                return ercrMessage;
            }
            continue;
        }
        m_iReadState = 0;
    }
}

} // namespace tvx
