// CRtmpConversation: the RTMP side of a connection context: the server handshake (C0/C1/C2
// answered with S0/S1/S2) and the client handshake of a publisher (C0/C1, then C2 after S1), the reading of
// chunked messages that go to the front end's RTMP handler, the protocol control messages, and the fixed AMF0
// command and data messages with which the front end answers players and publishes to outside servers.
//
// Contract: StartRtmpHandshake is called once, when the first byte 0x03 is seen; ReadRtmp returns
// false when the conversation failed (a read error, a refused handshake send, a chunk reader
// failure), and a chunk stream that cannot be read on also ends the connection. The input packet
// is reused for every message: a handler takes what it needs before the next message is read.
// Every message leaves in one send, all its chunks together, so a refused send leaves nothing of
// it on the wire. Senders return false and send nothing when their values do not fit their buffer.
//
// Threads: the reader runs on the polling thread serving the context; the senders may be called by
// any engine thread holding the context (the send lock keeps the chunk size and the messages
// chunked with it in order). The object lives as long as its context: a new conversation on the
// same connection calls Reset, so a sender on another thread never holds a freed conversation.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/MutualExclusion.h"
#include "protocol/conversations/RtmpPacket.h"

namespace tvx
{

class AMF0ValueList;
class IWebConversationHost;

constexpr int32_t RTMP_HANDSHAKE_SIZE = 1536;
// The chunk size of our output until we send a Set Chunk Size.
constexpr uint32_t RTMP_OUTPUT_CHUNK_SIZE = 128;

enum ERtmpReadState : int32_t
{
    errsNone = 0,
    errsWaitC1 = 1,
    errsWaitC2 = 2,
    errsChunks = 3,
    // The client role: the server's S0, S1 and S2 awaited.
    errsWaitS0 = 4,
    errsWaitS1 = 5,
    errsWaitS2 = 6,
};

class CRtmpConversation
{
public:
    explicit CRtmpConversation(IWebConversationHost& Host);
    CRtmpConversation(const CRtmpConversation&) = delete;
    CRtmpConversation& operator=(const CRtmpConversation&) = delete;

    // Back to the state of a connection that has said nothing yet (a new conversation on it).
    void Reset();
    bool StartRtmpHandshake();
    // The client role (a publisher): sends C0 and C1; C2 follows S1, and once S2 came the front
    // end's HandleRtmpClientHandshakeDone is called.
    bool StartRtmpClientHandshake();
    bool ReadRtmp();

    bool SendRtmpSetChunkSize(uint32_t uiSize);
    bool SendRtmpStreamBegin(uint32_t uiMessageStreamId);
    bool SendRtmpBufferReady(uint32_t uiMessageStreamId);
    bool SendRtmpWindowAckSize();
    bool SendRtmpSetPeerBandwidth();
    bool SendRtmpMessageChunked(const uint8_t* pbyData, int32_t iLength, uint8_t byBasicHeader,
                                int32_t iUsed);
    bool SendRtmpCommand(const uint8_t* pbyPayload, int32_t iLength, uint32_t uiMessageStreamId);

    bool SendRtmpConnectResult(uint32_t uiMessageStreamId);
    bool SendRtmpResultNull(double dTransactionId, uint32_t uiMessageStreamId);
    bool SendRtmpCreateStreamResult(double dTransactionId, uint32_t uiNewStreamId,
                                    uint32_t uiMessageStreamId);
    bool SendRtmpOnBWDone(uint32_t uiMessageStreamId);
    bool SendRtmpPublish(const char* szStreamName, const char* szPublishingType, uint32_t uiMessageStreamId);
    bool SendRtmpOnFCSubscribe(const char* szDescription, uint32_t uiMessageStreamId);
    bool SendRtmpOnStatus(const char* szDetails, const char* szCode, const char* szDescription,
                          uint32_t uiMessageStreamId);
    bool SendRtmpPlayReset(const char* szDetails, uint32_t uiMessageStreamId);
    bool SendRtmpPlayStart(uint64_t uiTimecodeOffset, uint32_t uiMessageStreamId);
    bool SendRtmpSampleAccess(uint32_t uiMessageStreamId);
    bool SendRtmpDataStart(uint32_t uiMessageStreamId);
    // Any AMF0 command; false when it does not fit iBufferSize bytes.
    bool SendCommandList(const AMF0ValueList& Values, int iBufferSize, uint32_t uiMessageStreamId);

    int32_t GetReadState() const { return m_iReadState; }
    // EWebTimeout: the handshake, then the stream's idle time.
    int32_t GetWebTimeout() const;
    uint32_t GetOutputChunkSize() const { return m_uiOutputChunkSize.load(); }
    bool IsStartConnectionSent() const { return m_bStartConnectionSent; }
    const uint8_t* GetS1() const { return m_abyS1; }

private:
    bool SendControl(uint32_t uiTypeId, const uint8_t* pbyBody, int32_t iLength);
    // A message header and its payload in chunks of the output chunk size, as one send; the caller
    // holds the send lock.
    bool SendChunkedMessage(const uint8_t* pbyHeader, int32_t iHeaderLength, const uint8_t* pbyData,
                            int32_t iLength, uint8_t byBasicHeader, int32_t iUsed);
    bool SendDataList(const AMF0ValueList& Values, int iBufferSize, uint32_t uiMessageStreamId);
    // Reads toward RTMP_HANDSHAKE_SIZE bytes: -1 on a read error, 0 while incomplete, 1 when
    // complete (the completing read counted as traffic).
    int ReadHandshake(uint8_t* pbyDestination);
    void LogText(int iLevel, const wchar_t* wszText);

    IWebConversationHost& m_Host;
    int32_t m_iReadState = errsNone;
    int32_t m_iHandshakeCount = 0;
    uint8_t m_abyC1[RTMP_HANDSHAKE_SIZE] = {};
    uint8_t m_abyS1[RTMP_HANDSHAKE_SIZE] = {};
    SRtmpPacket m_InputPacket;
    SRtmpChunkStreams m_ChunkStreams;
    CMutualExclusion m_SendLock;
    // Written under the send lock; read without it by packagers that chunk their own messages.
    std::atomic<uint32_t> m_uiOutputChunkSize{RTMP_OUTPUT_CHUNK_SIZE};
    bool m_bStartConnectionSent = false;
};

} // namespace tvx
