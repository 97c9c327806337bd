// CGuestFlvPackager: the per-frame path of live media to RTMP players and HTTP-FLV viewers. A whole
// frame becomes one FLV tag body (H.264 video: 0x17 or 0x27, AVC NALU, composition time 0, then
// each NAL unit after a 4-byte length of its own; AAC audio: 0xAF 0x01 and the raw frame without
// its ADTS header), sent as one RTMP message (chunk stream 4 video, 5 audio, message stream 1) or
// one FLV tag in one HTTP chunk. Ahead of the media go, once per play, the RTMP play start
// messages and the "onMetaData" message, and per track the codec sequence header.
//
// Contract: a message goes out whole or not at all: it is built first and written into the guest's
// output buffer as one block; a buffer without room is flushed and tried again, and from the third
// consecutive failure on it is emptied. A video message that does not get out makes the guest wait
// for the next frame holding an IDR unit, as video starts there. A guest with both tracks
// interleaves by time: messages wait in the pending buffer until one of the other track with an
// equal or later time arrives; what a video message released while it waits there itself is
// flushed with it, so that a frame costs one send. Video in codecs other than H.264 and audio other than AAC
// is left out (logged once per guest). RTMP messages carry absolute (format 0) headers, so a message left out
// for one guest never shifts the times of those after it. Times are milliseconds since the guest's first
// packet; a packet older than that is dropped with a warning.
//
// Threads: called by the media distribution on the thread delivering a stream; the work for one
// guest runs under the guest's output lock, the flush after it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/MemBlockPtr.h"

namespace tvx
{

class CGuestMediaDistribution;
class CGuestMonitorChannel;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;

class CGuestFlvPackager
{
public:
    static constexpr int32_t SERVING_RTMP = 1;
    static constexpr int32_t SERVING_HTTP_FLV = 3;
    static constexpr uint8_t VIDEO_CHUNK_STREAM = 4;
    static constexpr uint8_t AUDIO_CHUNK_STREAM = 5;
    static constexpr int32_t FLV_TAG_HEADER_SIZE = 11;
    static constexpr int32_t FLV_FILE_HEADER_SIZE = 13;

    // What every guest of one delivery shares of its frame: whether it holds an IDR unit and its
    // tag body, each worked out by the first guest that needs it.
    struct SSharedFrame
    {
        int8_t m_iKeyFrame = -1; // -1 not known yet
        int8_t m_iBody = -1;     // -1 not built yet, 0 nothing to send, 1 built
        std::string m_Body;
    };

    CGuestFlvPackager(CMessagingProtocolManagement& Manager, CGuestMediaDistribution& Distribution);
    CGuestFlvPackager(const CGuestFlvPackager&) = delete;
    CGuestFlvPackager& operator=(const CGuestFlvPackager&) = delete;

    // One whole frame (media type 1 or 3 video, 2 or 4 audio) for a guest served by RTMP or
    // HTTP-FLV; Shared is the same for every guest the frame goes to.
    void SendFrame(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext, int32_t iMediaType,
                   int32_t iCodec, const uint8_t* pFrame, int32_t iSize, uint64_t ui64Timestamp,
                   SSharedFrame& Shared);

    // The 13 bytes of an FLV file's start: signature, version, the track flags, the header size and
    // the first previous-tag size.
    static std::string BuildFlvFileHeader(bool bVideo, bool bAudio);
    // An RTMP message: a format-0 header on the chunk stream (with the extended timestamp from
    // 0xFFFFFF on), the body cut into chunks of the given size behind format-3 headers.
    static bool BuildRtmpMessage(uint8_t byChunkStream, uint32_t uiTimestamp, uint8_t byTypeId,
                                 uint32_t uiMessageStreamId, const uint8_t* pBody, int32_t iBodySize,
                                 uint32_t uiChunkSize, std::string& Message);
    // An FLV tag of the given type and time as one HTTP chunk ("\r\n", the size in upper-case
    // hexadecimal, "\r\n", the tag and its previous-tag size).
    static bool BuildFlvChunk(uint8_t byTagType, uint32_t uiTimestamp, const uint8_t* pBody,
                              int32_t iBodySize, std::string& Chunk);
    // The FLV tag body of a frame; false when the frame holds nothing to send (no NAL unit, an
    // ADTS header that is cut short or claims more than the frame holds).
    static bool BuildVideoBody(const uint8_t* pFrame, int32_t iSize, bool bKeyFrame, std::string& Body);
    static bool BuildAudioBody(const uint8_t* pFrame, int32_t iSize, std::string& Body);
    // Whether an H.264 frame holds an IDR unit.
    static bool HoldsIdr(const uint8_t* pFrame, int32_t iSize);

private:
    // A message as it will be written: raw bytes, an RTMP message or an HTTP-FLV chunk over a body;
    // written straight into a guest's buffer, so a guest's message is never built apart first.
    struct SMessage;
    // The work for one guest under its output lock; the body size sent, or 0.
    int32_t Package(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext, int32_t iMediaType,
                    int32_t iCodec, const uint8_t* pFrame, int32_t iSize, uint64_t ui64Timestamp,
                    SSharedFrame& Shared);
    // The messages ahead of the media; false while one cannot go yet (this packet is skipped).
    bool SendHeaders(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext);
    bool SendSequenceHeader(CGuestMonitorChannel* pGuest, bool bVideo);
    bool SendMetaData(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext);
    // Whether this guest takes the track's codec; logs a codec left out once.
    bool TakesCodec(CGuestMonitorChannel* pGuest, bool bVideo, int32_t iCodec);
    // Writes a whole message into the output buffer (caller holds the output lock).
    static bool WriteWhole(CGuestMonitorChannel* pGuest, const SMessage& Message, const wchar_t* wszWhat);
    // Moves the pending messages of the other track that are not later than uiTime; answers
    // whether this message must wait behind the pending ones.
    static bool ReleasePending(CGuestMonitorChannel* pGuest, int32_t iType, uint32_t uiTime);
    static bool QueuePending(CGuestMonitorChannel* pGuest, int32_t iType, uint32_t uiTime,
                             const SMessage& Message);
    // Whether the oldest pending message is video (caller holds the output lock).
    static bool IsVideoPending(CGuestMonitorChannel* pGuest);
    bool GetHeader(CGuestMonitorChannel* pGuest, bool bVideo, std::string& Header);

    CMessagingProtocolManagement& m_Manager;
    CGuestMediaDistribution& m_Distribution;
};

} // namespace tvx
