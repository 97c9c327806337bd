/*
 * Writes the chunk headers of outgoing RTMP messages and reassembles incoming chunks into whole
 * messages. The reader is a resumable state machine: state 0 collects the basic header, state 1
 * the message header, state 2 the payload. Its progress lives in the packet and in the per-stream
 * records of SRtmpChunkStreams, so the same pair has to be passed again after a pending return.
 * StartChunk merges each header into its stream's record; FinishMessage hands the completed
 * payload to the packet and applies protocol control messages before the next chunk is read.
 */
#include "protocol/conversations/RtmpPacket.h"

#include <algorithm>

#include "foundation/BufferedConnectionReader.h"
#include "foundation/ByteOrder.h"
#include "foundation/StateScope.h"

namespace tvx
{

namespace
{

// Whole header sizes by format, counting a one-byte basic header.
const uint8_t HEADER_SIZES[4] = {12, 8, 4, 1};

// Tells a read that brought nothing because the connection ended from one whose bytes have not
// arrived yet.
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
    , m_uiChunkStreamId(byChunkStreamId)
{
}

// Format 1 carries no message stream id, so the receiver keeps the one from an earlier format-0
// header on the same chunk stream. The timestamp here is a delta to the previous message.
void SRtmpPacket::InitRelativeHeader(uint8_t byChunkStreamId, uint32_t uiTimestampDelta, uint32_t uiLength,
                                     uint32_t uiTypeId)
{
    m_uiChunkStreamId = byChunkStreamId;
    m_uiTimestamp = uiTimestampDelta;
    m_uiLength = uiLength;
    m_uiTypeId = uiTypeId;
    m_byFmt = 1;
    m_byHeaderSize = 8;
}

// Returns the bytes written, up to 12, for which pOutput needs room. Format 1 on chunk stream 4
// gives the first byte 0x44.
int SRtmpPacket::WriteChunkHeader(uint8_t* pOutput) const
{
    pOutput[0] = static_cast<uint8_t>((m_byFmt << 6) | (m_uiChunkStreamId & 0x3F));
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
        // The message stream id is the one little-endian field of the RTMP header.
        WriteUInt32LE(pOutput + 8, m_uiMessageStreamId);
    }
    return m_byHeaderSize;
}

namespace
{

// Message header bytes after the basic header, by format.
const uint8_t MESSAGE_HEADER_SIZES[4] = {11, 7, 3, 0};
// This value in the 24-bit timestamp field means that the real timestamp follows the message
// header as four more bytes.
constexpr uint32_t EXTENDED_TIMESTAMP = 0xFFFFFF;

} // namespace

// Returns ercrMessage with the packet filled, ercrPending when input ran out and the call is to be
// repeated, or an error code.
int SRtmpPacket::RtmpChunkReader(CBufferedConnectionReader& Reader, SRtmpChunkStreams& Streams)
{
    TVX_STATE_SCOPE("RTMP::CR");
    TVX_STATE_VARIABLE(m_iReadState, tvx::esvtInt32);
    while (true)
    {
        if (m_iReadState == 0)
        {
            // The basic header: one byte, or two or three for chunk stream ids from 64 on.
            uint32_t uiWanted = 1;
            if (m_byBasicFill >= 1)
            {
                uint8_t byId = m_abyBasic[0] & 0x3F;
                uiWanted = byId == 0 ? 2 : (byId == 1 ? 3 : 1);
            }
            if (m_byBasicFill < uiWanted)
            {
                // Read byte by byte, because only the first byte tells whether the basic header
                // has more; a longer read could take bytes of the message header.
                int iRead = Reader.Read(m_abyBasic + m_byBasicFill, 1, false);
                if (iRead < 1)
                {
                    return IsClosed(Reader) ? ercrReadError : ercrPending;
                }
                ++m_byBasicFill;
                continue;
            }
            m_byChunkFmt = static_cast<uint8_t>(m_abyBasic[0] >> 6);
            uint8_t byId = m_abyBasic[0] & 0x3F;
            // The low six bits 0 and 1 are escapes for longer ids: the bytes 0x01, 0x05, 0x02 give
            // 64 + 5 + 512 = 581.
            m_uiChunkStream = byId == 0 ? 64u + m_abyBasic[1]
                                        : (byId == 1 ? 64u + m_abyBasic[1] + 256u * m_abyBasic[2] : byId);
            m_byBasicFill = 0;
            m_byHeaderFill = 0;
            m_iReadState = 1;
            continue;
        }
        if (m_iReadState == 1)
        {
            auto Found = Streams.m_Streams.find(m_uiChunkStream);
            if (Found == Streams.m_Streams.end())
            {
                // Bounds the records a peer can create by naming ever new chunk stream ids.
                if (Streams.m_Streams.size() >= MAX_RTMP_CHUNK_STREAMS)
                {
                    return ercrProtocolError;
                }
                Found = Streams.m_Streams.emplace(m_uiChunkStream, SRtmpChunkStreamHeader()).first;
            }
            SRtmpChunkStreamHeader& Stream = Found->second;
            uint32_t uiWanted = MESSAGE_HEADER_SIZES[m_byChunkFmt];
            if (m_byChunkFmt == 3)
            {
                // A format-3 chunk repeats the extended timestamp if the stream's last header had
                // one. The four bytes are consumed here but not used by StartChunk; left unread,
                // they would be taken for payload.
                uiWanted = Stream.m_bExtendedTimestamp ? 4 : 0;
            }
            else if (m_byHeaderFill >= 3 && ReadUInt24BE(m_abyHeader) == EXTENDED_TIMESTAMP)
            {
                uiWanted += 4;
            }
            if (m_byHeaderFill < uiWanted)
            {
                // The first read stops after the timestamp field, then the wanted size is computed
                // anew: format 0 reads 3 bytes, then 8, or 12 with an extended timestamp.
                int iRead = Reader.Read(
                    m_abyHeader + m_byHeaderFill,
                    static_cast<int32_t>((m_byHeaderFill < 3 && m_byChunkFmt != 3 ? 3 : uiWanted) -
                                         m_byHeaderFill),
                    true);
                if (iRead <= 0)
                {
                    return IsClosed(Reader) ? ercrReadError : ercrPending;
                }
                m_byHeaderFill = static_cast<uint8_t>(m_byHeaderFill + iRead);
                continue;
            }
            // Here ercrPending means that payload follows, not that input is missing; ercrMessage
            // means an empty message, complete without payload.
            int iResult = StartChunk(Streams, Stream);
            if (iResult != ercrPending)
            {
                m_iReadState = 0;
                return iResult == ercrMessage ? FinishMessage(Streams, Stream) : iResult;
            }
            m_iReadState = 2;
            continue;
        }
        // The payload of the chunk, into its stream's message.
        SRtmpChunkStreamHeader& Stream = Streams.m_Streams[m_uiChunkStream];
        // The sum stays the same across short reads, since what m_uiReceived gains m_uiChunkLeft
        // loses.
        uint32_t uiEnd = Stream.m_uiReceived + m_uiChunkLeft;
        if (Stream.m_Partial.GetSize() < static_cast<int32_t>(uiEnd))
        {
            // Grown as the chunks arrive, so an announced length reserves nothing in advance.
            int64_t iOld = Stream.m_Partial.GetSize();
            // Doubling capped at the message length: 1000 bytes in chunks of 128 grow the block to
            // 128, 256, 512 and then 1000.
            int64_t iNew = std::min<int64_t>(Stream.m_uiLength, std::max<int64_t>(uiEnd, iOld * 2));
            // The limit covers the partial messages of all chunk streams together; the growth is
            // counted only once Resize succeeded.
            if (Streams.m_iPendingBytes + iNew - iOld > MAX_RTMP_PENDING_BYTES ||
                Stream.m_Partial.Resize(static_cast<int32_t>(iNew)) == nullptr)
            {
                return ercrAllocationFailed;
            }
            Streams.m_iPendingBytes += iNew - iOld;
        }
        int iRead = Reader.Read(Stream.m_Partial.GetData() + Stream.m_uiReceived,
                                static_cast<int32_t>(m_uiChunkLeft), true);
        if (iRead <= 0)
        {
            return IsClosed(Reader) ? ercrReadError : ercrPending;
        }
        Stream.m_uiReceived += static_cast<uint32_t>(iRead);
        m_uiChunkLeft -= static_cast<uint32_t>(iRead);
        if (m_uiChunkLeft > 0)
        {
            continue;
        }
        // Back to a basic header even when the message is unfinished, since chunks of other
        // streams may come in between.
        m_iReadState = 0;
        if (Stream.m_uiReceived == Stream.m_uiLength)
        {
            return FinishMessage(Streams, Stream);
        }
    }
}

int SRtmpPacket::StartChunk(SRtmpChunkStreams& Streams, SRtmpChunkStreamHeader& Stream)
{
    // Format 3 continues a partly received message, or starts a new one when nothing of it has
    // been received.
    bool bNewMessage = m_byChunkFmt != 3 || Stream.m_uiReceived == 0;
    if (m_byChunkFmt != 3)
    {
        uint32_t uiField = ReadUInt24BE(m_abyHeader);
        Stream.m_bExtendedTimestamp = uiField == EXTENDED_TIMESTAMP;
        if (Stream.m_bExtendedTimestamp)
        {
            // The extended timestamp sits right behind the message header, at offset 11, 7 or 3 by
            // format.
            uiField = ReadUInt32BE(m_abyHeader + MESSAGE_HEADER_SIZES[m_byChunkFmt]);
        }
        Stream.m_uiTimestampField = uiField;
        if (m_byChunkFmt == 0)
        {
            Stream.m_uiTimestamp = uiField;
            Stream.m_uiTimestampDelta = 0;
            Stream.m_uiMessageStreamId = ReadUInt32LE(m_abyHeader + 7);
        }
        else
        {
            Stream.m_uiTimestampDelta = uiField;
            // Deltas add up: after time 1000, a format-1 delta of 20 gives 1020, and a format-3
            // message after it 1040.
            Stream.m_uiTimestamp += uiField;
        }
        if (m_byChunkFmt <= 1)
        {
            Stream.m_uiLength = ReadUInt24BE(m_abyHeader + 3);
            Stream.m_uiTypeId = m_abyHeader[6];
            Stream.m_bHeaderSeen = true;
        }
        else if (!Stream.m_bHeaderSeen)
        {
            // A format-2 header takes its length from an earlier header that never came.
            return ercrProtocolError;
        }
        Stream.m_byFirstFmt = m_byChunkFmt;
        if (Stream.m_uiReceived > 0)
        {
            // A new header in the middle of a message: the partial message is given up.
            Streams.m_iPendingBytes -= Stream.m_Partial.GetSize();
            Stream.m_Partial.Free();
            Stream.m_uiReceived = 0;
        }
    }
    else if (bNewMessage)
    {
        // A format-3 chunk that starts a message repeats the stream's last header.
        if (!Stream.m_bHeaderSeen)
        {
            return ercrProtocolError;
        }
        Stream.m_uiTimestamp += Stream.m_uiTimestampDelta;
        Stream.m_byFirstFmt = 3;
    }
    if (bNewMessage)
    {
        if (Stream.m_uiLength > MAX_RTMP_MESSAGE_LENGTH)
        {
            return ercrAllocationFailed;
        }
        if (Stream.m_uiLength == 0)
        {
            return ercrMessage;
        }
    }
    // Cannot underflow: a completed message resets m_uiReceived, so it is below the length here. A
    // 300-byte message at chunk size 128 arrives as 128, 128 and 44.
    m_uiChunkLeft = std::min(Streams.m_uiChunkSize, Stream.m_uiLength - Stream.m_uiReceived);
    return ercrPending;
}

int SRtmpPacket::FinishMessage(SRtmpChunkStreams& Streams, SRtmpChunkStreamHeader& Stream)
{
    // The packet gets both times: the raw field of the last header, a delta unless that was format
    // 0, and in m_uiTimestampCopy the accumulated time.
    m_uiTimestamp = Stream.m_uiTimestampField;
    m_uiTimestampCopy = Stream.m_uiTimestamp;
    m_uiTypeId = Stream.m_uiTypeId;
    m_uiMessageStreamId = Stream.m_uiMessageStreamId;
    m_uiLength = Stream.m_uiLength;
    m_byFmt = Stream.m_byFirstFmt;
    m_byHeaderSize = HEADER_SIZES[m_byFmt];
    m_uiChunkStreamId = m_uiChunkStream;
    if (m_byFmt == 0)
    {
        m_bAbsoluteTimestamp = true;
    }
    // An empty message leaves the previous block in place, so m_uiLength and not m_pPayload tells
    // whether there is a payload.
    if (m_uiLength > 0)
    {
        // The stream's block becomes the packet's (the packet's previous block is freed).
        Streams.m_iPendingBytes -= Stream.m_Partial.GetSize();
        m_PayloadBlock = std::move(Stream.m_Partial);
    }
    // Makes the next format-3 chunk on this stream start a new message.
    Stream.m_uiReceived = 0;
    m_pPayload = m_PayloadBlock.GetData();
    return ApplyControlMessage(Streams) ? ercrMessage : ercrProtocolError;
}

// False only for a chunk size out of range. Other messages, control messages included, still reach
// the caller as ercrMessage.
bool SRtmpPacket::ApplyControlMessage(SRtmpChunkStreams& Streams)
{
    // Protocol control messages act on the chunk layer itself.
    if (m_uiMessageStreamId != 0 || m_uiLength < 4 || m_pPayload == nullptr)
    {
        return true;
    }
    uint32_t uiValue = ReadUInt32BE(m_pPayload);
    if (m_uiTypeId == 1)
    {
        uiValue &= 0x7FFFFFFF;
        if (uiValue == 0 || uiValue > MAX_RTMP_CHUNK_SIZE)
        {
            return false;
        }
        // Takes effect with the next chunk on any stream, even in the middle of a message, because
        // StartChunk reads it for each chunk.
        Streams.m_uiChunkSize = uiValue;
    }
    else if (m_uiTypeId == 2)
    {
        // Abort: drops the partial message of the named chunk stream but keeps its header fields,
        // on which later format 1 to 3 chunks build. An unknown id is ignored.
        auto Found = Streams.m_Streams.find(uiValue);
        if (Found != Streams.m_Streams.end())
        {
            Streams.m_iPendingBytes -= Found->second.m_Partial.GetSize();
            Found->second.m_Partial.Free();
            Found->second.m_uiReceived = 0;
        }
    }
    return true;
}

} // namespace tvx
