/*
 * Speaks RTMP over a connection context in either role: first a handshake of fixed-size blocks,
 * then chunked messages. One of the two start methods sets the read state, and ReadRtmp moves it
 * forward as bytes arrive, until complete messages reach the front end's handlers. The senders
 * build AMF0 value lists, encode them and pass them through one chunking routine to the host's raw
 * send. Commands and data messages are chunked under m_SendLock, because the output chunk size
 * they are cut by can change between messages. After Reset a handshake must be started again
 * before ReadRtmp can succeed.
 */
#include "protocol/conversations/RtmpConversation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/BufferedConnectionReader.h"
#include "foundation/ByteOrder.h"
#include "foundation/DateTime.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/Randomizer.h"
#include "foundation/StateScope.h"
#include "protocol/conversations/AMF0Value.h"
#include "protocol/conversations/WebConversationHost.h"
#include "protocol/conversations/WebFrontEndHandlers.h"
#include "protocol/conversations/WebTimeouts.h"

namespace tvx
{

namespace
{

// In bytes. The window size message and the peer bandwidth message both announce this value, so a
// change here alters both.
constexpr uint32_t RTMP_WINDOW_SIZE = 1250000;

uint32_t CurrentMilliseconds()
{
    return static_cast<uint32_t>(GetSystemTimeMicroseconds() / 1000);
}

AMF0Value Number(double dValue)
{
    AMF0Value Value;
    Value.SetNumber(dValue);
    return Value;
}

AMF0Value Text(const char* szText)
{
    AMF0Value Value;
    Value.SetString(szText);
    return Value;
}

AMF0Value Null()
{
    AMF0Value Value;
    Value.SetNull();
    return Value;
}

AMF0Value Boolean(bool bValue)
{
    AMF0Value Value;
    Value.SetBoolean(bValue ? 1 : 0);
    return Value;
}

AMF0Value ObjectValue(AMF0Object&& Object)
{
    AMF0Value Value;
    Value.SetObject(std::move(Object));
    return Value;
}

// The name, transaction id and null command object that most commands begin with.
AMF0ValueList CommandHead(const char* szName, double dTransactionId)
{
    AMF0ValueList Values;
    Values.Add(Text(szName));
    Values.Add(Number(dTransactionId));
    Values.Add(Null());
    return Values;
}

} // namespace

CRtmpConversation::CRtmpConversation(IWebConversationHost& Host)
    : m_Host(Host)
{
}

// Takes the send lock because the chunking senders read m_uiOutputChunkSize under it. A size
// announced to one peer must not carry over to the next, which was never told of it.
void CRtmpConversation::Reset()
{
    CMutualExclusionLock Lock(m_SendLock);
    m_iReadState = errsNone;
    m_iHandshakeCount = 0;
    m_InputPacket.ResetReader();
    m_ChunkStreams.Clear();
    m_uiOutputChunkSize = RTMP_OUTPUT_CHUNK_SIZE;
    m_bStartConnectionSent = false;
}

void CRtmpConversation::LogText(int iLevel, const wchar_t* wszText)
{
    LogMessageTextIfEnabled(m_Host.GetWebLogger(), iLevel, wszText);
}

// Server role. Builds S1 (time, four zero bytes, filler) and answers the client's version byte
// with the same byte as S0. S1 is not sent here: ReadRtmp sends it once the whole of C1 has
// arrived. The version byte must already be readable, since a short read returns false instead of
// waiting.
bool CRtmpConversation::StartRtmpHandshake()
{
    CBufferedConnectionReader* pReader = m_Host.GetWebReader();
    if (pReader == nullptr)
    {
        return false;
    }
    WriteUInt32BE(m_abyS1, CurrentMilliseconds());
    memset(m_abyS1 + 4, 0, 4);
    CRandomizer* pRandomizer = CRandomizer::GetInstance();
    for (int i = 8; i < RTMP_HANDSHAKE_SIZE; ++i)
    {
        // Without a randomizer the filler is the low byte of the index: position 8 holds 8,
        // position 256 holds 0.
        m_abyS1[i] = static_cast<uint8_t>(pRandomizer != nullptr ? pRandomizer->Random() : i);
    }
    uint8_t byVersion = 0;
    if (pReader->Read(&byVersion, 1, false) < 1 || !m_Host.SendRawMessage(&byVersion, 1, nullptr))
    {
        return false;
    }
    // A chunk header may leave out fields and rely on the previous chunk of its stream, so streams
    // remembered from an earlier exchange would give the first messages wrong lengths and types.
    m_InputPacket.ResetReader();
    m_ChunkStreams.Clear();
    m_iReadState = errsWaitC1;
    m_iHandshakeCount = 0;
    return true;
}

bool CRtmpConversation::StartRtmpClientHandshake()
{
    // C1 (our time, zeros, random bytes) is kept in the S1 buffer: the server's S2 echoes it.
    WriteUInt32BE(m_abyS1, CurrentMilliseconds());
    memset(m_abyS1 + 4, 0, 4);
    CRandomizer* pRandomizer = CRandomizer::GetInstance();
    for (int i = 8; i < RTMP_HANDSHAKE_SIZE; ++i)
    {
        m_abyS1[i] = static_cast<uint8_t>(pRandomizer != nullptr ? pRandomizer->Random() : i);
    }
    // C0 (the version) and C1 leave in one send, hence the extra byte in front of the handshake
    // block.
    uint8_t abyStart[1 + RTMP_HANDSHAKE_SIZE];
    abyStart[0] = 0x03;
    memcpy(abyStart + 1, m_abyS1, RTMP_HANDSHAKE_SIZE);
    m_InputPacket.ResetReader();
    m_ChunkStreams.Clear();
    m_uiOutputChunkSize = RTMP_OUTPUT_CHUNK_SIZE;
    // Set before the send, so that a quick reply already finds the state that reads S0.
    m_iReadState = errsWaitS0;
    m_iHandshakeCount = 0;
    return m_Host.SendRawMessage(abyStart, sizeof(abyStart), nullptr);
}

// Collects one handshake block over as many calls as it takes, with m_iHandshakeCount as the fill
// level. Returns 1 when the block is complete, 0 when more bytes are needed, and -1 without a
// reader or when its queue is closed. If 1000 bytes came first, the next call writes at offset
// 1000 and asks only for the rest. A finished block leaves the count at the full size, so the
// caller must set it to 0 before the next block.
int CRtmpConversation::ReadHandshake(uint8_t* pbyDestination)
{
    CBufferedConnectionReader* pReader = m_Host.GetWebReader();
    if (pReader == nullptr)
    {
        return -1;
    }
    int32_t iRead =
        pReader->Read(pbyDestination + m_iHandshakeCount, RTMP_HANDSHAKE_SIZE - m_iHandshakeCount, true);
    if (iRead <= 0)
    {
        return pReader->GetReadQueueState() == erqsClosed ? -1 : 0;
    }
    m_iHandshakeCount += iRead;
    if (m_iHandshakeCount < RTMP_HANDSHAKE_SIZE)
    {
        return 0;
    }
    m_Host.CountHttpBytesReceived(iRead);
    return 1;
}

// Every state but errsChunks gets the handshake limit, in both roles; the idle limit applies once
// chunks are being read.
int32_t CRtmpConversation::GetWebTimeout() const
{
    return m_iReadState == errsChunks ? ewtStreamIdle : ewtRtmpHandshake;
}

// Runs the state machine until the input is used up: a finished step leaves the switch and the
// loop tries the next state at once, since its bytes may already be buffered. True means wait for
// more input, false that reading cannot go on.
bool CRtmpConversation::ReadRtmp()
{
    TVX_STATE_SCOPE("MCC::RRTMP");
    TVX_STATE_VARIABLE(m_iReadState, tvx::esvtInt32);
    while (true)
    {
        switch (m_iReadState)
        {
            case errsWaitC1:
            {
                int iPart = ReadHandshake(m_abyC1);
                if (iPart <= 0)
                {
                    // An incomplete block (0) gives true, so that the next call continues it; a
                    // closed or missing reader (-1) gives false. The other block states do the
                    // same.
                    return iPart == 0;
                }
                // S1 has to leave before S2, as the client tells the two blocks apart only by
                // their order.
                if (!m_Host.SendRawMessage(m_abyS1, RTMP_HANDSHAKE_SIZE, nullptr))
                {
                    return false;
                }
                // S2 is C1 sent back with bytes 4 to 7 replaced by the time it was read; the
                // client's own time in bytes 0 to 3 and its filler stay as they came.
                WriteUInt32BE(m_abyC1 + 4, CurrentMilliseconds());
                if (!m_Host.SendRawMessage(m_abyC1, RTMP_HANDSHAKE_SIZE, nullptr))
                {
                    return false;
                }
                LogText(ellDebug, L"RTMP HS 1 Complete");
                m_bStartConnectionSent = true;
                m_iReadState = errsWaitC2;
                m_iHandshakeCount = 0;
                break;
            }
            case errsWaitC2:
            {
                // C2 is read into the C1 buffer, which is no longer needed; its contents are not
                // examined.
                int iPart = ReadHandshake(m_abyC1);
                if (iPart <= 0)
                {
                    return iPart == 0;
                }
                LogText(ellDebug, L"RTMP HS 2 Complete");
                m_iReadState = errsChunks;
                m_iHandshakeCount = 0;
                // The server role reports the connection only after C2, the client role only after
                // S2: in both cases when the last handshake block has been read.
                m_Host.ReportConnectionStatus(true);
                m_Host.LeaveNearDisconnectionTcp();
                break;
            }
            case errsWaitS0:
            {
                CBufferedConnectionReader* pReader = m_Host.GetWebReader();
                uint8_t byVersion = 0;
                if (pReader == nullptr || pReader->Read(&byVersion, 1, false) < 1)
                {
                    // A missing byte is no failure while the queue is open; the state stays and
                    // the next call tries again.
                    return pReader != nullptr && pReader->GetReadQueueState() != erqsClosed;
                }
                if (byVersion != 0x03)
                {
                    LogText(ellError, L"RTMP server version refused");
                    m_Host.Disconnect();
                    return false;
                }
                // m_iHandshakeCount needs no reset here: the version byte went into a local, so
                // the count is still 0 from StartRtmpClientHandshake.
                m_iReadState = errsWaitS1;
                break;
            }
            case errsWaitS1:
            {
                // In the client role this buffer receives the server's S1, while m_abyS1 holds the
                // C1 that was sent.
                int iPart = ReadHandshake(m_abyC1);
                if (iPart <= 0)
                {
                    return iPart == 0;
                }
                // C2 echoes S1 with the time it was read.
                WriteUInt32BE(m_abyC1 + 4, CurrentMilliseconds());
                if (!m_Host.SendRawMessage(m_abyC1, RTMP_HANDSHAKE_SIZE, nullptr))
                {
                    return false;
                }
                m_iReadState = errsWaitS2;
                m_iHandshakeCount = 0;
                break;
            }
            case errsWaitS2:
            {
                // S2's contents (our C1 echoed) are not examined.
                int iPart = ReadHandshake(m_abyC1);
                if (iPart <= 0)
                {
                    return iPart == 0;
                }
                LogText(ellDebug, L"RTMP client handshake complete");
                // Changed before the handler is told, so that whatever the handler calls already
                // sees the chunk phase.
                m_iReadState = errsChunks;
                m_iHandshakeCount = 0;
                m_Host.ReportConnectionStatus(true);
                m_Host.LeaveNearDisconnectionTcp();
                IWebFrontEndHandlers* pHandlers = m_Host.GetWebHandlers();
                if (pHandlers != nullptr)
                {
                    pHandlers->HandleRtmpClientHandshakeDone(&m_Host);
                }
                break;
            }
            case errsChunks:
            {
                CBufferedConnectionReader* pReader = m_Host.GetWebReader();
                if (pReader == nullptr)
                {
                    return false;
                }
                // The reader can consume bytes without completing a message, so traffic is counted
                // as the difference of the totals, whatever the result: from 5000 to 5300 counts
                // 300.
                uint64_t uiBefore = pReader->GetConsumedBytes();
                int iResult = m_InputPacket.RtmpChunkReader(*pReader, m_ChunkStreams);
                int64_t iConsumed = static_cast<int64_t>(pReader->GetConsumedBytes() - uiBefore);
                if (iConsumed > 0)
                {
                    m_Host.CountHttpBytesReceived(iConsumed);
                }
                if (iResult == ercrMessage)
                {
                    LogText(ellDebug, L"RTMP Packet");
                    m_Host.LeaveNearDisconnectionTcp();
                    IWebFrontEndHandlers* pHandlers = m_Host.GetWebHandlers();
                    if (pHandlers != nullptr)
                    {
                        pHandlers->HandleRtmpPacket(&m_Host, m_InputPacket);
                    }
                    // Leaves only the switch. The loop reads on, because one arrival can hold
                    // several messages, and the same m_InputPacket goes to the reader again.
                    break;
                }
                if (iResult == ercrPending)
                {
                    LogText(ellWarning, L"RTMP Pending");
                    return true;
                }
                LogText(ellError, L"RTMP Failure");
                // The chunk stream has lost its place: whatever follows would be read as garbage.
                m_Host.Disconnect();
                return false;
            }
            default:
                LogText(ellError, L"Invalid RTMP state");
                return false;
        }
    }
}

// Sends a protocol control message on chunk stream 2 and message stream 0. The buffer has room for
// a 12-byte header and a body of at most 8 bytes; the callers pass 4 to 6. No continuation bytes
// are written, so the body must fit in one chunk. The method does not take m_SendLock;
// SendRtmpSetChunkSize calls it with the lock held.
bool CRtmpConversation::SendControl(uint32_t uiTypeId, const uint8_t* pbyBody, int32_t iLength)
{
    SRtmpPacket Packet(2, 0, static_cast<uint32_t>(iLength), uiTypeId, 0);
    uint8_t abyMessage[12 + 8];
    int iHeader = Packet.WriteChunkHeader(abyMessage);
    memcpy(abyMessage + iHeader, pbyBody, static_cast<size_t>(iLength));
    return m_Host.SendRawMessage(abyMessage, iHeader + iLength, nullptr);
}

bool CRtmpConversation::SendRtmpSetChunkSize(uint32_t uiSize)
{
    // The protocol keeps the top bit of the size field zero, and a size of 0 would make the chunk
    // count in SendChunkedMessage divide by zero.
    if (uiSize == 0 || uiSize > 0x7FFFFFFF)
    {
        return false;
    }
    uint8_t abyBody[4];
    WriteUInt32BE(abyBody, uiSize);
    // The size changes together with its message: no message chunked with the old size may
    // follow it.
    CMutualExclusionLock Lock(m_SendLock);
    if (!SendControl(1, abyBody, 4))
    {
        return false;
    }
    // Only after a successful send: when the announcement failed, cutting by the old size keeps
    // both sides in step.
    m_uiOutputChunkSize = uiSize;
    return true;
}

// A user control message (type 4): a 2-byte event, here 0, followed by the 4-byte id of the stream
// it concerns. The id travels in the body, because the message itself goes out on message stream
// 0.
bool CRtmpConversation::SendRtmpStreamBegin(uint32_t uiMessageStreamId)
{
    uint8_t abyBody[6];
    WriteUInt16BE(abyBody, 0);
    WriteUInt32BE(abyBody + 2, uiMessageStreamId);
    return SendControl(4, abyBody, 6);
}

bool CRtmpConversation::SendRtmpBufferReady(uint32_t uiMessageStreamId)
{
    uint8_t abyBody[6];
    WriteUInt16BE(abyBody, 32);
    WriteUInt32BE(abyBody + 2, uiMessageStreamId);
    return SendControl(4, abyBody, 6);
}

bool CRtmpConversation::SendRtmpWindowAckSize()
{
    uint8_t abyBody[4];
    WriteUInt32BE(abyBody, RTMP_WINDOW_SIZE);
    return SendControl(5, abyBody, 4);
}

bool CRtmpConversation::SendRtmpSetPeerBandwidth()
{
    uint8_t abyBody[5];
    WriteUInt32BE(abyBody, RTMP_WINDOW_SIZE);
    // The limit type after the 4-byte size; 2 is "dynamic" in the RTMP specification.
    abyBody[4] = 2;
    return SendControl(6, abyBody, 5);
}

// Cuts a payload into chunks and sends header, data and continuation bytes as one raw message, so
// that no other message can land between its chunks. iUsed is how much of the first chunk is
// already taken. The caller holds m_SendLock, since the chunk size must not change between the
// calculation and the send. An empty payload sends the header alone.
bool CRtmpConversation::SendChunkedMessage(const uint8_t* pbyHeader, int32_t iHeaderLength,
                                           const uint8_t* pbyData, int32_t iLength, uint8_t byBasicHeader,
                                           int32_t iUsed)
{
    if (iLength < 0 || (iLength > 0 && pbyData == nullptr) || iUsed < 0 || iHeaderLength < 0)
    {
        return false;
    }
    int64_t iChunk = m_uiOutputChunkSize;
    int64_t iRoom = iChunk > iUsed ? iChunk - iUsed : 0;
    // One continuation byte per further chunk.
    int64_t iPieces = iLength <= iRoom ? 0 : (iLength - iRoom + iChunk - 1) / iChunk;
    int64_t iTotal = iHeaderLength + iLength + iPieces;
    // The raw send takes a 32-bit length; the sum is made in 64 bits so that it cannot overflow
    // before this test.
    if (iTotal > INT32_MAX)
    {
        return false;
    }
    std::vector<uint8_t> Message;
    Message.reserve(static_cast<size_t>(iTotal));
    Message.insert(Message.end(), pbyHeader, pbyHeader + iHeaderLength);
    // Sets the two format bits to 3 (no message header) and keeps the chunk stream id: 3 becomes
    // 0xC3, 4 becomes 0xC4. This works for one-byte basic headers.
    uint8_t byContinuation = static_cast<uint8_t>(byBasicHeader | 0xC0);
    int32_t iPosition = 0;
    while (iPosition < iLength)
    {
        // Each turn but the last fills its chunk, so a later turn always opens a new one. When
        // iUsed already filled the first chunk, the data itself starts with a continuation byte.
        if (iPosition > 0 || iRoom == 0)
        {
            Message.push_back(byContinuation);
            iRoom = iChunk;
        }
        int32_t iPiece = static_cast<int32_t>(std::min<int64_t>(iRoom, iLength - iPosition));
        Message.insert(Message.end(), pbyData + iPosition, pbyData + iPosition + iPiece);
        iPosition += iPiece;
    }
    return m_Host.SendRawMessage(Message.data(), static_cast<int32_t>(Message.size()), nullptr);
}

// Writes no chunk header of its own; byBasicHeader must be that of the message being continued, or
// the receiver would add the chunks to another stream.
bool CRtmpConversation::SendRtmpMessageChunked(const uint8_t* pbyData, int32_t iLength, uint8_t byBasicHeader,
                                               int32_t iUsed)
{
    CMutualExclusionLock Lock(m_SendLock);
    return SendChunkedMessage(nullptr, 0, pbyData, iLength, byBasicHeader, iUsed);
}

// Type 20 is an AMF0 command, sent on chunk stream 3. The 3 passed to SendChunkedMessage must
// match the stream in the header, as the continuation bytes are made from it.
bool CRtmpConversation::SendRtmpCommand(const uint8_t* pbyPayload, int32_t iLength,
                                        uint32_t uiMessageStreamId)
{
    SRtmpPacket Packet(3, 0, static_cast<uint32_t>(iLength), 20, uiMessageStreamId);
    uint8_t abyHeader[12];
    Packet.WriteChunkHeader(abyHeader);
    CMutualExclusionLock Lock(m_SendLock);
    return SendChunkedMessage(abyHeader, 12, pbyPayload, iLength, 3, 0);
}

// iBufferSize is the upper limit of the encoded command, not its length. When Encode returns a
// negative value nothing is sent and the result is false.
bool CRtmpConversation::SendCommandList(const AMF0ValueList& Values, int iBufferSize,
                                        uint32_t uiMessageStreamId)
{
    std::vector<uint8_t> Buffer(static_cast<size_t>(iBufferSize));
    int iLength = Values.Encode(Buffer.data(), 0, iBufferSize);
    if (iLength < 0)
    {
        return false;
    }
    return SendRtmpCommand(Buffer.data(), iLength, uiMessageStreamId);
}

// Type 18 is an AMF0 data message. It uses chunk stream 4, so its headers stay apart from those of
// the commands on stream 3.
bool CRtmpConversation::SendDataList(const AMF0ValueList& Values, int iBufferSize, uint32_t uiMessageStreamId)
{
    std::vector<uint8_t> Buffer(static_cast<size_t>(iBufferSize));
    int iLength = Values.Encode(Buffer.data(), 0, iBufferSize);
    if (iLength < 0)
    {
        return false;
    }
    SRtmpPacket Packet(4, 0, static_cast<uint32_t>(iLength), 18, uiMessageStreamId);
    uint8_t abyHeader[12];
    Packet.WriteChunkHeader(abyHeader);
    // Chunked like any message: a payload over the chunk size sent whole would be misread.
    CMutualExclusionLock Lock(m_SendLock);
    SendChunkedMessage(abyHeader, 12, Buffer.data(), iLength, 4, 0);
    return true;
}

// Answers "connect", whose transaction id is 1 by the protocol, so none is passed in. CommandHead
// does not fit here, because the server properties take the place of the null command object.
bool CRtmpConversation::SendRtmpConnectResult(uint32_t uiMessageStreamId)
{
    AMF0ValueList Values;
    Values.Add(Text("_result"));
    Values.Add(Number(1));
    AMF0Object Properties;
    Properties.AddProperty("fmsVer", Text("FMS/3,5,7,7009"));
    Properties.AddProperty("capabilities", Number(31));
    Properties.AddProperty("mode", Number(1));
    Values.Add(ObjectValue(std::move(Properties)));
    AMF0Object Information;
    Information.AddProperty("level", Text("status"));
    Information.AddProperty("code", Text("NetConnection.Connect.Success"));
    Information.AddProperty("description", Text("Connection succeeded"));
    Information.AddProperty("objectEncoding", Number(0));
    AMF0Object Data;
    Data.AddProperty("version", Text("3,5,7,7009"));
    AMF0Value DataValue;
    // Data is handed over by pointer; as a local of this method it lives until SendCommandList has
    // encoded the list.
    DataValue.SetEcmaArray(nullptr, &Data);
    Information.AddProperty("data", std::move(DataValue));
    Values.Add(ObjectValue(std::move(Information)));
    return SendCommandList(Values, 1000, uiMessageStreamId);
}

// Two nulls follow the transaction id: the command object from CommandHead and the result itself.
// The id must be the one from the request, since the client matches replies by it.
bool CRtmpConversation::SendRtmpResultNull(double dTransactionId, uint32_t uiMessageStreamId)
{
    AMF0ValueList Values = CommandHead("_result", dTransactionId);
    Values.Add(Null());
    return SendCommandList(Values, 200, uiMessageStreamId);
}

// The new stream id goes into the result value; uiMessageStreamId is only the stream that carries
// the reply.
bool CRtmpConversation::SendRtmpCreateStreamResult(double dTransactionId, uint32_t uiNewStreamId,
                                                   uint32_t uiMessageStreamId)
{
    AMF0ValueList Values = CommandHead("_result", dTransactionId);
    Values.Add(Number(uiNewStreamId));
    return SendCommandList(Values, 200, uiMessageStreamId);
}

// Transaction id 0 says that no reply is expected; the publish, onFCSubscribe and onStatus
// messages use it too.
bool CRtmpConversation::SendRtmpOnBWDone(uint32_t uiMessageStreamId)
{
    AMF0ValueList Values = CommandHead("onBWDone", 0);
    return SendCommandList(Values, 300, uiMessageStreamId);
}

// Both texts have to fit with the rest of the command into the 500-byte buffer given to the
// encoder.
bool CRtmpConversation::SendRtmpPublish(const char* szStreamName, const char* szPublishingType,
                                        uint32_t uiMessageStreamId)
{
    AMF0ValueList Values = CommandHead("publish", 0);
    Values.Add(Text(szStreamName));
    Values.Add(Text(szPublishingType));
    return SendCommandList(Values, 500, uiMessageStreamId);
}

bool CRtmpConversation::SendRtmpOnFCSubscribe(const char* szDescription, uint32_t uiMessageStreamId)
{
    AMF0ValueList Values = CommandHead("onFCSubscribe", 0);
    AMF0Object Information;
    Information.AddProperty("code", Text("NetStream.Play.Start"));
    Information.AddProperty("context", AMF0Value());
    Information.AddProperty("description", Text(szDescription));
    Values.Add(ObjectValue(std::move(Information)));
    return SendCommandList(Values, 500, uiMessageStreamId);
}

bool CRtmpConversation::SendRtmpOnStatus(const char* szDetails, const char* szCode, const char* szDescription,
                                         uint32_t uiMessageStreamId)
{
    AMF0ValueList Values = CommandHead("onStatus", 0);
    AMF0Object Information;
    Information.AddProperty("level", Text("status"));
    Information.AddProperty("code", Text(szCode));
    Information.AddProperty("description", Text(szDescription));
    Information.AddProperty("details", Text(szDetails));
    Information.AddProperty("clientid", Number(m_Host.GetCommandContextId()));
    Values.Add(ObjectValue(std::move(Information)));
    return SendCommandList(Values, 500, uiMessageStreamId);
}

bool CRtmpConversation::SendRtmpPlayReset(const char* szDetails, uint32_t uiMessageStreamId)
{
    return SendRtmpOnStatus(szDetails, "NetStream.Play.Reset", "Playing and resetting.", uiMessageStreamId);
}

// Builds its own list instead of calling SendRtmpOnStatus, because it adds isFastPlay and
// timecodeOffset and has no details.
bool CRtmpConversation::SendRtmpPlayStart(uint64_t uiTimecodeOffset, uint32_t uiMessageStreamId)
{
    AMF0ValueList Values = CommandHead("onStatus", 0);
    AMF0Object Information;
    Information.AddProperty("level", Text("status"));
    Information.AddProperty("code", Text("NetStream.Play.Start"));
    Information.AddProperty("description", Text("Starting to stream"));
    Information.AddProperty("clientid", Number(m_Host.GetCommandContextId()));
    Information.AddProperty("isFastPlay", Boolean(false));
    // AMF0 numbers are doubles, so an offset is exact up to 2^53 and rounded above that.
    Information.AddProperty("timecodeOffset", Number(static_cast<double>(uiTimecodeOffset)));
    Values.Add(ObjectValue(std::move(Information)));
    return SendCommandList(Values, 500, uiMessageStreamId);
}

// Data messages carry no transaction id and no command object, so the list starts with the name
// and its values follow directly.
bool CRtmpConversation::SendRtmpSampleAccess(uint32_t uiMessageStreamId)
{
    AMF0ValueList Values;
    Values.Add(Text("|RtmpSampleAccess"));
    Values.Add(Boolean(false));
    Values.Add(Boolean(false));
    return SendDataList(Values, 100, uiMessageStreamId);
}

// Uses the name "onStatus" like the status commands, but goes out as a data message, with the
// information object right after the name.
bool CRtmpConversation::SendRtmpDataStart(uint32_t uiMessageStreamId)
{
    AMF0ValueList Values;
    Values.Add(Text("onStatus"));
    AMF0Object Information;
    Information.AddProperty("code", Text("NetStream.Data.Start"));
    Values.Add(ObjectValue(std::move(Information)));
    return SendDataList(Values, 100, uiMessageStreamId);
}

} // namespace tvx
