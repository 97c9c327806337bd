// SRtmpPacket: one RTMP message with the chunk header it came with or goes out with, its chunk
// reader (which rebuilds messages from the chunks of the input stream, resuming across calls)
// and its chunk header writer; SRtmpChunkStreamHeader: the state of one incoming chunk stream (its
// last header and the message it is in the middle of); SRtmpChunkStreams: every chunk stream of a
// conversation and the incoming chunk size.
//
// Contract: RtmpChunkReader returns 1 when a whole message is in the packet, 2 when more input is
// needed, 3 when a message cannot be held (over MAX_RTMP_MESSAGE_LENGTH, the pending bytes of all
// chunk streams over MAX_RTMP_PENDING_BYTES, or an allocation failure), 4 on a reader error, 5 on
// a protocol violation (a chunk that continues nothing, too many chunk streams, a bad chunk size).
// After 3, 4 or 5 the conversation cannot be read on. Each chunk stream keeps its own header
// fields and its own partial message: chunks of several streams may interleave, and a format-3
// chunk continues (or repeats) the message of its own stream. Basic headers of one, two and three
// bytes and extended timestamps are read; a Set Chunk Size from the peer applies to the chunks
// after it, an Abort drops the partial message it names. Memory for a message is reserved as its
// chunks arrive. The payload stays valid until the next message is read.
//
// Threads: none; the packet belongs to the polling thread serving its conversation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "foundation/MemBlockPtr.h"

namespace tvx
{

class CBufferedConnectionReader;

struct SRtmpChunkStreamHeader
{
    // The timestamp of the stream's last message (absolute) and the delta that a format-3 chunk
    // starting a new message adds to it.
    uint32_t m_uiTimestamp = 0;
    uint32_t m_uiTimestampDelta = 0;
    // The timestamp field of the last header as read (a delta for formats 1 and 2).
    uint32_t m_uiTimestampField = 0;
    uint32_t m_uiTypeId = 0;
    uint32_t m_uiMessageStreamId = 0;
    uint32_t m_uiLength = 0;
    uint8_t m_byFirstFmt = 0;
    // Whether the last header carried an extended timestamp (format-3 chunks then carry it too).
    bool m_bExtendedTimestamp = false;
    // Whether a header with a length was seen on the stream.
    bool m_bHeaderSeen = false;
    // The message in progress: bytes received and the block they are in.
    uint32_t m_uiReceived = 0;
    CMemBlockPtr m_Partial;
};

constexpr uint32_t RTMP_INPUT_CHUNK_SIZE = 128;
// The largest message accepted from a peer. The length field allows 16 MiB; commands and the
// media a player sends back stay far below this.
constexpr uint32_t MAX_RTMP_MESSAGE_LENGTH = 4 * 1024 * 1024;
// What the partial messages of all chunk streams of one conversation may hold together.
constexpr int64_t MAX_RTMP_PENDING_BYTES = 8 * 1024 * 1024;
// The most chunk streams one conversation may use; players use a handful.
constexpr size_t MAX_RTMP_CHUNK_STREAMS = 256;
// The largest chunk size a peer may set (the field's own limit).
constexpr uint32_t MAX_RTMP_CHUNK_SIZE = 0xFFFFFF;

struct SRtmpChunkStreams
{
    void Clear()
    {
        m_Streams.clear();
        m_uiChunkSize = RTMP_INPUT_CHUNK_SIZE;
        m_iPendingBytes = 0;
    }

    std::map<uint32_t, SRtmpChunkStreamHeader> m_Streams;
    uint32_t m_uiChunkSize = RTMP_INPUT_CHUNK_SIZE;
    // Bytes reserved by partial messages.
    int64_t m_iPendingBytes = 0;
};

enum ERtmpChunkResult : int
{
    ercrMessage = 1,
    ercrPending = 2,
    ercrAllocationFailed = 3,
    ercrReadError = 4,
    ercrProtocolError = 5,
};

struct SRtmpPacket
{
    SRtmpPacket() = default;
    // A fmt-0 packet (12-byte header).
    SRtmpPacket(uint8_t byChunkStreamId, uint32_t uiTimestamp, uint32_t uiLength, uint32_t uiTypeId,
                uint32_t uiMessageStreamId);
    SRtmpPacket(const SRtmpPacket&) = delete;
    SRtmpPacket& operator=(const SRtmpPacket&) = delete;

    // A fmt-1 header (8 bytes): the message stream id is the previous one of the chunk stream.
    void InitRelativeHeader(uint8_t byChunkStreamId, uint32_t uiTimestampDelta, uint32_t uiLength,
                            uint32_t uiTypeId);
    // Writes m_byHeaderSize bytes (a one-byte basic header: ids 2 to 63); returns that size.
    int WriteChunkHeader(uint8_t* pOutput) const;
    // Forgets a chunk half read (a new conversation).
    void ResetReader()
    {
        m_iReadState = 0;
        m_byBasicFill = 0;
        m_byHeaderFill = 0;
    }
    // ERtmpChunkResult.
    int RtmpChunkReader(CBufferedConnectionReader& Reader, SRtmpChunkStreams& Streams);

    // Of a message read: the timestamp field of its first chunk header (a delta for formats 1 and
    // 2); m_uiTimestampCopy is the stream's absolute timestamp of the message.
    uint32_t m_uiTimestamp = 0;
    uint32_t m_uiTypeId = 0;
    uint32_t m_uiMessageStreamId = 0;
    uint32_t m_uiLength = 0;
    uint8_t m_byFmt = 0;
    uint8_t m_byHeaderSize = 0;
    uint32_t m_uiChunkStreamId = 0;
    uint8_t* m_pPayload = nullptr;
    bool m_bAbsoluteTimestamp = false;
    uint32_t m_uiTimestampCopy = 0;
    CMemBlockPtr m_PayloadBlock;

private:
    // Applies the header of a chunk to its stream: ercrPending when payload follows, ercrMessage
    // for an empty message, or a failure.
    int StartChunk(SRtmpChunkStreams& Streams, SRtmpChunkStreamHeader& Stream);
    // Moves the stream's complete message into the packet.
    int FinishMessage(SRtmpChunkStreams& Streams, SRtmpChunkStreamHeader& Stream);
    // Set Chunk Size and Abort; false for a chunk size that cannot be right.
    bool ApplyControlMessage(SRtmpChunkStreams& Streams);

    int32_t m_iReadState = 0;
    uint8_t m_abyBasic[3] = {};
    uint8_t m_byBasicFill = 0;
    // Message header and extended timestamp of the chunk being read.
    uint8_t m_abyHeader[15] = {};
    uint8_t m_byHeaderFill = 0;
    uint8_t m_byChunkFmt = 0;
    uint32_t m_uiChunkStream = 0;
    // Payload bytes still due in the current chunk.
    uint32_t m_uiChunkLeft = 0;
};

} // namespace tvx
