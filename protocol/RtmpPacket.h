// SRtmpPacket: one RTMP message with the chunk header it came with or goes out with, its chunk
// reader (which rebuilds a message from the chunks of the input stream, resuming across calls)
// and its chunk header writer; SRtmpChunkStreamHeader: the last header seen per chunk stream.
//
// Contract: RtmpChunkReader returns 1 when a whole message is in the packet, 2 when more input is
// needed, 3 when the payload block cannot be grown, 4 on a reader error. Incoming chunks are 128
// bytes; a message longer than MAX_RTMP_MESSAGE_LENGTH is refused as an allocation failure before
// anything is allocated. The payload stays valid until the next message is read.
//
// Threads: none; the packet belongs to the polling thread serving its conversation.
#pragma once

#include <cstdint>

#include "foundation/MemBlockPtr.h"

namespace tvx
{

class CBufferedConnectionReader;

struct SRtmpChunkStreamHeader
{
    uint32_t m_uiTimestamp = 0;
    uint32_t m_uiTypeId = 0;
    uint32_t m_uiMessageStreamId = 0;
    uint32_t m_uiLength = 0;
};

constexpr int RTMP_CHUNK_STREAMS = 64;
constexpr uint32_t RTMP_INPUT_CHUNK_SIZE = 128;
// The largest message accepted from a peer. The length field allows 16 MiB; commands and the
// media a player sends back stay far below this.
constexpr uint32_t MAX_RTMP_MESSAGE_LENGTH = 4 * 1024 * 1024;

enum ERtmpChunkResult : int
{
    ercrMessage = 1,
    ercrPending = 2,
    ercrAllocationFailed = 3,
    ercrReadError = 4,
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
    // Writes m_byHeaderSize bytes; returns that size.
    int WriteChunkHeader(uint8_t* pOutput) const;
    // ERtmpChunkResult.
    int RtmpChunkReader(CBufferedConnectionReader& Reader, SRtmpChunkStreamHeader* pHeaders);

    uint32_t m_uiTimestamp = 0;
    uint32_t m_uiTypeId = 0;
    uint32_t m_uiMessageStreamId = 0;
    uint32_t m_uiLength = 0;
    uint8_t m_byFmt = 0;
    uint8_t m_byHeaderSize = 0;
    uint8_t m_byChunkStreamId = 0;
    uint32_t m_uiBytesRead = 0;
    uint8_t* m_pPayload = nullptr;
    bool m_bAbsoluteTimestamp = false;
    uint32_t m_uiTimestampCopy = 0;
    CMemBlockPtr m_PayloadBlock;
    int32_t m_iReadState = 0;
    uint8_t m_abyHeader[11] = {};
    uint8_t m_byHeaderFill = 0;
};

} // namespace tvx
