/*
 * Turns H.264 and AAC frames into RTMP messages or HTTP-FLV chunks and places them in a guest's
 * output buffer. SendFrame takes the guest's output lock and calls Package, which first sends
 * outstanding headers, then has the tag body built once into the shared frame, wraps a per-guest
 * SMessage around it, and writes it out or queues it until the other track catches up. SMessage
 * knows its exact size before a byte is written, so one block can be reserved and filled. The
 * state between frames lives in the guest: header flags, start time, and whether video has
 * started.
 */
#include "web/GuestFlvPackager.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "foundation/ByteOrder.h"
#include "foundation/CodecTable.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "platform/os/Clock.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/AMF0Value.h"
#include "protocol/conversations/RtmpConversation.h"
#include "recording/AnnexBFrame.h"
#include "records/CaptureDeviceStatus.h"
#include "web/GuestMediaDistribution.h"
#include "web/RtmpMetaData.h"

namespace tvx
{

namespace
{

constexpr int32_t PLAYING = 2;
// These two values also tag the blocks in the pending queue and select the track in the stream key
// given to the distribution, so media types 1 and 3 both become VIDEO there.
constexpr int32_t VIDEO = 1;
constexpr int32_t AUDIO = 2;
// FLV tag types and RTMP message type ids share the values 8 and 9, which is why one constant
// serves both SetFlv and SetRtmp.
constexpr uint8_t FLV_AUDIO_TAG = 8;
constexpr uint8_t FLV_VIDEO_TAG = 9;
constexpr uint8_t RTMP_DATA_MESSAGE = 18;
constexpr uint32_t MEDIA_MESSAGE_STREAM = 1;
// Both a threshold and a marker: from this time on the 24-bit field holds 0xFFFFFF itself and the
// real time follows in four extra bytes.
constexpr uint32_t EXTENDED_TIMESTAMP = 0xFFFFFF;
// The largest message body an RTMP length field carries.
constexpr int32_t LARGEST_RTMP_BODY = 0xFFFFFF;
// Room for the "onMetaData" message; the values are encoded within it.
constexpr int META_DATA_ROOM = 4096;

// A player's media go on the fixed stream 1; a publisher's on the stream its server created.
uint32_t GetMediaMessageStream(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext)
{
    return pContext->IsServerSide() ? MEDIA_MESSAGE_STREAM : static_cast<uint32_t>(pGuest->GetRtmpStreamID());
}

// Any other value counts as audio in Package; there is no separate test for the audio types.
bool IsVideoType(int32_t iType)
{
    return iType == 1 || iType == 3;
}

void LogWarning(CGuestMonitorChannel* pGuest, const wchar_t* wszText, int32_t iSize)
{
    CStickyPtr<ILogger> Logger;
    LogRecordIfEnabled(pGuest->GetLogger(Logger), ellWarning, wszText,
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"Monitor ID", pGuest->GetGuestID());
                           Record.AddIntParameter(L"Packet size", iSize);
                       });
}

} // namespace

CGuestFlvPackager::CGuestFlvPackager(CMessagingProtocolManagement& Manager,
                                     CGuestMediaDistribution& Distribution)
    : m_Manager(Manager)
    , m_Distribution(Distribution)
{
}

// A view, not a copy: m_pBody points at the caller's bytes, which must stay in place until WriteTo
// has run. A Set method fixes the sizes first, the caller then provides exactly m_iSize bytes, and
// WriteTo fills them. After a Set method has answered false the message must not be written.
struct CGuestFlvPackager::SMessage
{
    // The bytes ahead of the body, and behind it.
    uint8_t m_abyHead[32] = {};
    int32_t m_iHead = 0;
    uint8_t m_abyTail[4] = {};
    int32_t m_iTail = 0;
    const uint8_t* m_pBody = nullptr;
    int32_t m_iBody = 0;
    // An RTMP body is cut into chunks of this size (0: never), each after the first behind the
    // continuation bytes.
    uint32_t m_uiChunkSize = 0;
    // One basic header byte, plus four for the extended timestamp when there is one.
    uint8_t m_abyContinuation[5] = {};
    int32_t m_iContinuation = 0;
    // Everything WriteTo puts out, continuation bytes included. It stays 0 until a Set method
    // succeeds, and WriteWhole refuses a size of 0.
    int32_t m_iSize = 0;

    // For bytes that were already framed before they went into the pending queue: no head, tail or
    // chunk size is set, so WriteTo copies them unchanged.
    bool SetRaw(const uint8_t* pData, int32_t iSize)
    {
        *this = SMessage();
        if (iSize <= 0 || pData == nullptr)
        {
            return false;
        }
        m_pBody = pData;
        m_iBody = m_iSize = iSize;
        return true;
    }

    bool SetRtmp(uint8_t byChunkStream, uint32_t uiTimestamp, uint8_t byTypeId, uint32_t uiMessageStreamId,
                 const uint8_t* pBody, int32_t iBodySize, uint32_t uiChunkSize)
    {
        *this = SMessage();
        // Chunk streams 2 to 63 are those that fit the one-byte basic header; 0 and 1 in that
        // field announce longer forms. A chunk size of 0 is refused because the chunk count below
        // divides by it. An empty body is allowed and needs no pointer.
        if (iBodySize < 0 || iBodySize > LARGEST_RTMP_BODY || (iBodySize > 0 && pBody == nullptr) ||
            uiChunkSize == 0 || byChunkStream < 2 || byChunkStream > 63)
        {
            return false;
        }
        const bool bExtended = uiTimestamp >= EXTENDED_TIMESTAMP;
        const int32_t iExtension = bExtended ? 4 : 0;
        // The top two bits of the basic header are the format, so the bare chunk stream number
        // already means format 0, a full header.
        m_abyHead[0] = byChunkStream;
        WriteUInt24BE(m_abyHead + 1, bExtended ? EXTENDED_TIMESTAMP : uiTimestamp);
        WriteUInt24BE(m_abyHead + 4, static_cast<uint32_t>(iBodySize));
        m_abyHead[7] = byTypeId;
        // The message stream id is the one little-endian field of the RTMP header; the others here
        // are big-endian.
        WriteUInt32LE(m_abyHead + 8, uiMessageStreamId);
        // Written in every case, but counted in m_iHead only when the time is extended, so
        // otherwise these four bytes never leave the array.
        WriteUInt32BE(m_abyHead + 12, uiTimestamp);
        m_iHead = 12 + iExtension;
        // Every further chunk: a format-3 basic header, and the extended timestamp again when the
        // first chunk had one.
        m_abyContinuation[0] = static_cast<uint8_t>(0xC0 | byChunkStream);
        WriteUInt32BE(m_abyContinuation + 1, uiTimestamp);
        m_iContinuation = 1 + iExtension;
        m_uiChunkSize = uiChunkSize;
        m_pBody = pBody;
        m_iBody = iBodySize;
        // Rounds up to whole chunks. A body of 300 bytes with chunk size 128 gives (300 + 127) /
        // 128 = 3 chunks; with a 12-byte head and two 1-byte continuations the message takes 12 +
        // 2 + 300 = 314 bytes. An empty body still counts as one chunk, so that the subtraction of
        // 1 below cannot wrap.
        const uint64_t ui64Chunks =
            iBodySize == 0 ? 1 : (static_cast<uint64_t>(iBodySize) + uiChunkSize - 1) / uiChunkSize;
        const uint64_t ui64Size = static_cast<uint64_t>(m_iHead) + (ui64Chunks - 1) * m_iContinuation +
                                  static_cast<uint64_t>(iBodySize);
        if (ui64Size > static_cast<uint64_t>(INT32_MAX))
        {
            return false;
        }
        m_iSize = static_cast<int32_t>(ui64Size);
        return true;
    }

    // Leaves m_uiChunkSize at 0, so WriteTo copies the body in one piece. With a body of 100 bytes
    // the chunk size is 100 + 11 + 4 = 115, the line is "\r\n73\r\n" (6 bytes), the head is 17
    // bytes and the whole message 17 + 100 + 4 = 121.
    bool SetFlv(uint8_t byTagType, uint32_t uiTimestamp, const uint8_t* pBody, int32_t iBodySize)
    {
        *this = SMessage();
        if (iBodySize < 0 || iBodySize > LARGEST_RTMP_BODY || (iBodySize > 0 && pBody == nullptr))
        {
            return false;
        }
        char szLine[16];
        // The leading line break ends the HTTP chunk before this one, and this chunk's own closing
        // break comes with the next. The size counts the tag header, the body and the 4-byte
        // previous-tag size, but not the line itself. For the largest body the line has 11
        // characters, which with the tag header makes 22 of the 32 head bytes.
        const int iLine = snprintf(szLine, sizeof(szLine), "\r\n%X\r\n",
                                   static_cast<unsigned>(iBodySize + FLV_TAG_HEADER_SIZE + 4));
        if (iLine <= 0 || iLine >= static_cast<int>(sizeof(szLine)))
        {
            return false;
        }
        memcpy(m_abyHead, szLine, static_cast<size_t>(iLine));
        uint8_t* pHeader = m_abyHead + iLine;
        pHeader[0] = byTagType;
        WriteUInt24BE(pHeader + 1, static_cast<uint32_t>(iBodySize));
        // FLV splits the time: the low 24 bits come first and the top 8 bits follow in a byte of
        // their own. 0x01020304 is stored as 02 03 04 01.
        WriteUInt24BE(pHeader + 4, uiTimestamp & 0xFFFFFF);
        pHeader[7] = static_cast<uint8_t>(uiTimestamp >> 24);
        pHeader[8] = pHeader[9] = pHeader[10] = 0;
        m_iHead = iLine + FLV_TAG_HEADER_SIZE;
        // The previous-tag size covers the tag header and body but not these four bytes, so it is
        // 4 less than the size in the chunk line.
        WriteUInt32BE(m_abyTail, static_cast<uint32_t>(iBodySize + FLV_TAG_HEADER_SIZE));
        m_iTail = 4;
        m_pBody = pBody;
        m_iBody = iBodySize;
        m_iSize = m_iHead + iBodySize + m_iTail;
        return true;
    }

    // Writes the m_iSize bytes of the message at pOut.
    void WriteTo(uint8_t* pOut) const
    {
        memcpy(pOut, m_abyHead, static_cast<size_t>(m_iHead));
        pOut += m_iHead;
        const size_t uBody = static_cast<size_t>(m_iBody);
        // With no chunk size the whole body is one piece. An empty body makes this 0 as well, but
        // then the loop is not entered.
        const size_t uChunk = m_uiChunkSize == 0 ? uBody : m_uiChunkSize;
        for (size_t uDone = 0; uDone < uBody;)
        {
            // The first piece follows the head directly; the continuation bytes go only between
            // pieces. This must match the count of chunks minus one in SetRtmp, or the copy would
            // not fill exactly m_iSize bytes.
            if (uDone > 0)
            {
                memcpy(pOut, m_abyContinuation, static_cast<size_t>(m_iContinuation));
                pOut += m_iContinuation;
            }
            const size_t uPiece = std::min(uChunk, uBody - uDone);
            memcpy(pOut, m_pBody + uDone, uPiece);
            pOut += uPiece;
            uDone += uPiece;
        }
        memcpy(pOut, m_abyTail, static_cast<size_t>(m_iTail));
    }

    bool WriteTo(std::string& Out) const
    {
        Out.resize(static_cast<size_t>(m_iSize));
        WriteTo(reinterpret_cast<uint8_t*>(Out.data()));
        return true;
    }
};

std::string CGuestFlvPackager::BuildFlvFileHeader(bool bVideo, bool bAudio)
{
    // With both tracks the flags byte is 0x01 | 0x04 = 0x05. The 9 is the header's own size, and
    // the last four zeros are the previous-tag size ahead of the first tag. The string is built
    // with an explicit length because the data contains zero bytes.
    const char acHeader[FLV_FILE_HEADER_SIZE] = {
        'F', 'L', 'V', 1, static_cast<char>((bVideo ? 0x01 : 0) | (bAudio ? 0x04 : 0)), 0, 0, 0, 9,
        0,   0,   0,   0};
    return std::string(acHeader, sizeof(acHeader));
}

bool CGuestFlvPackager::BuildRtmpMessage(uint8_t byChunkStream, uint32_t uiTimestamp, uint8_t byTypeId,
                                         uint32_t uiMessageStreamId, const uint8_t* pBody, int32_t iBodySize,
                                         uint32_t uiChunkSize, std::string& Message)
{
    // Cleared first, so that a refused message leaves the caller an empty string rather than an
    // earlier message.
    Message.clear();
    SMessage Shape;
    return Shape.SetRtmp(byChunkStream, uiTimestamp, byTypeId, uiMessageStreamId, pBody, iBodySize,
                         uiChunkSize) &&
           Shape.WriteTo(Message);
}

bool CGuestFlvPackager::BuildFlvChunk(uint8_t byTagType, uint32_t uiTimestamp, const uint8_t* pBody,
                                      int32_t iBodySize, std::string& Chunk)
{
    Chunk.clear();
    SMessage Shape;
    return Shape.SetFlv(byTagType, uiTimestamp, pBody, iBodySize) && Shape.WriteTo(Chunk);
}

namespace
{

bool HoldsIdrUnit(const CAnnexBFrame& Frame)
{
    for (const CAnnexBFrame::SNalUnit& Unit : Frame.GetUnits())
    {
        // The low five bits of a NAL unit's first byte are its type, and 5 is a slice of an IDR
        // picture: 0x65 & 0x1F = 5 matches, 0x41 & 0x1F = 1 does not. Empty units are passed over
        // because they have no first byte to read.
        if (Unit.m_iSize > 0 && (Unit.m_pData[0] & 0x1F) == 5)
        {
            return true;
        }
    }
    return false;
}

bool WriteVideoBody(const CAnnexBFrame& Frame, bool bKeyFrame, std::string& Body)
{
    Body.clear();
    const int32_t iUnits = Frame.GetLengthPrefixedSize(true);
    // The 5 bytes in front count towards the 24-bit RTMP length too, so the units may take at most
    // 0xFFFFFF - 5.
    if (iUnits <= 0 || iUnits > LARGEST_RTMP_BODY - 5)
    {
        return false;
    }
    // Frame type and codec, AVC NALU, composition time 0, then the units.
    Body.resize(5 + static_cast<size_t>(iUnits));
    uint8_t* pBody = reinterpret_cast<uint8_t*>(Body.data());
    // The high four bits are the frame type (1 key frame, 2 inter frame), the low four the codec
    // (7 for AVC).
    pBody[0] = bKeyFrame ? 0x17 : 0x27;
    pBody[1] = 0x01;
    pBody[2] = pBody[3] = pBody[4] = 0;
    // The flag must be the same as in the size query above, since the string was sized from that
    // answer. A differing count is reported as failure, and Body must then not be used although it
    // is not empty.
    return Frame.WriteLengthPrefixed(pBody + 5, true) == iUnits;
}

} // namespace

bool CGuestFlvPackager::HoldsIdr(const uint8_t* pFrame, int32_t iSize)
{
    CAnnexBFrame Frame;
    return Frame.Parse(pFrame, iSize, false) && HoldsIdrUnit(Frame);
}

bool CGuestFlvPackager::BuildVideoBody(const uint8_t* pFrame, int32_t iSize, bool bKeyFrame,
                                       std::string& Body)
{
    Body.clear();
    CAnnexBFrame Frame;
    return Frame.Parse(pFrame, iSize, false) && WriteVideoBody(Frame, bKeyFrame, Body);
}

bool CGuestFlvPackager::BuildAudioBody(const uint8_t* pFrame, int32_t iSize, std::string& Body)
{
    Body.clear();
    // The first 12 bits must be the ADTS sync word. Seven bytes are enough to read every header
    // field used below.
    if (pFrame == nullptr || iSize < 7 || pFrame[0] != 0xFF || (pFrame[1] & 0xF0) != 0xF0)
    {
        return false;
    }
    // Without protection the ADTS header is 7 bytes, with its CRC 9.
    const int32_t iHeader = (pFrame[1] & 0x01) != 0 ? 7 : 9;
    // The 13-bit frame length lies across three bytes and includes the header. Bytes 3 to 5 of
    // 0x80, 0x20, 0x1F give 0 | 256 | 0 = 256, so without a CRC 249 bytes of raw AAC remain and
    // the body is 251 bytes long.
    const int32_t iLength = ((pFrame[3] & 0x03) << 11) | (pFrame[4] << 3) | (pFrame[5] >> 5);
    // Also covers a 9-byte header in a shorter input: the length has to exceed the header and
    // still fit in iSize. Bytes behind the first ADTS frame are ignored.
    if (iLength <= iHeader || iLength > iSize)
    {
        return false;
    }
    Body.reserve(2 + static_cast<size_t>(iLength - iHeader));
    // FLV uses 0xAF for AAC whatever the real rate and channels are, since the decoder takes those
    // from the sequence header. The 0x01 marks raw data, as opposed to the 0x00 in
    // SendSequenceHeader.
    Body.push_back(static_cast<char>(0xAF));
    Body.push_back(0x01);
    Body.append(reinterpret_cast<const char*>(pFrame) + iHeader, static_cast<size_t>(iLength - iHeader));
    return true;
}

bool CGuestFlvPackager::WriteWhole(CGuestMonitorChannel* pGuest, const SMessage& Message,
                                   const wchar_t* wszWhat)
{
    CSafeStreamBuffer* pBuffer = pGuest->GetOutputBuffer();
    const int32_t iSize = Message.m_iSize;
    if (pBuffer == nullptr || iSize <= 0)
    {
        return false;
    }
    // The whole message is reserved at once, so either all of it enters the buffer or nothing
    // does. One flush and a second attempt are made before the message is given up.
    uint8_t* pBlock = pBuffer->AllocateBlock(iSize);
    if (pBlock == nullptr)
    {
        pGuest->FlushSendBuffer();
        pBlock = pBuffer->AllocateBlock(iSize);
    }
    if (pBlock == nullptr)
    {
        // The buffer is never emptied here: a message half gone to the connection would be cut.
        pGuest->CountOutputFailure();
        LogWarning(pGuest, wszWhat, iSize);
        return false;
    }
    Message.WriteTo(pBlock);
    pBuffer->CommitWholeBlock(pBlock, iSize);
    // Failures count only while consecutive, so each success starts the count again.
    pGuest->ClearOutputFailures();
    return true;
}

// Keeps the output in time order across the tracks. With audio pending at 40 and 60, a video
// message at 50 releases the audio at 40, meets the one at 60 and gets false, so the caller writes
// the video directly and the order stays 40, 50, 60. With only audio at 40 pending, the video is
// queued until audio of time 50 or later arrives.
bool CGuestFlvPackager::ReleasePending(CGuestMonitorChannel* pGuest, int32_t iType, uint32_t uiTime)
{
    TVX_STATE_SCOPE("pending");
    bool bVideoLost = false;
    // The count is taken once at the start because consuming a block shrinks the queue.
    for (int32_t iLeft = pGuest->GetQueuedBlocks(); iLeft > 0; --iLeft)
    {
        const void* pSource = nullptr;
        uint32_t uiType = 0;
        uint32_t uiPendingTime = 0;
        int32_t iSize = 0;
        uint8_t* pPending = pGuest->PeekSendBlock(&pSource, &uiType, &uiPendingTime, &iSize);
        if (pPending == nullptr)
        {
            return true;
        }
        // The oldest block is of the same track, so this message lines up behind it and nothing is
        // released.
        if (static_cast<int32_t>(uiType) == iType)
        {
            return true;
        }
        // The oldest block of the other track is later than this message, which therefore goes out
        // ahead of it without being queued.
        if (uiPendingTime > uiTime)
        {
            return false;
        }
        const bool bVideo = uiType == VIDEO;
        SMessage Message;
        // Video behind a lost video message cannot be decoded: it goes with it.
        if (!(bVideo && bVideoLost) &&
            !(Message.SetRaw(pPending, iSize) &&
              WriteWhole(pGuest, Message, L"Cannot move pending block to send buffer")) &&
            bVideo)
        {
            bVideoLost = true;
        }
        // Consumed whether it was written, failed or was skipped, so the loop moves on to the next
        // block. It has to come after WriteWhole, as Message points into this block.
        pGuest->ConsumeSendBlock(pPending, iSize);
    }
    // The guest lost video in this release, so Package drops further video until a frame with an
    // IDR unit comes.
    if (bVideoLost)
    {
        pGuest->SetVideoStarted(false);
    }
    return true;
}

bool CGuestFlvPackager::IsVideoPending(CGuestMonitorChannel* pGuest)
{
    if (pGuest->GetQueuedBlocks() <= 0)
    {
        return false;
    }
    const void* pSource = nullptr;
    uint32_t uiType = 0;
    uint32_t uiTime = 0;
    int32_t iSize = 0;
    return pGuest->PeekSendBlock(&pSource, &uiType, &uiTime, &iSize) != nullptr && uiType == VIDEO;
}

bool CGuestFlvPackager::QueuePending(CGuestMonitorChannel* pGuest, int32_t iType, uint32_t uiTime,
                                     const SMessage& Message)
{
    const int32_t iSize = Message.m_iSize;
    // Remembered to notice a reset: blocks were waiting before the reservation and none are
    // afterwards.
    const int32_t iBefore = pGuest->GetQueuedBlocks();
    uint8_t* pPending =
        pGuest->PrepareToWritePacketPayload(nullptr, static_cast<uint32_t>(iType), uiTime, iSize);
    // A pending buffer that emptied itself to make room lost the video before this message too.
    if (pPending == nullptr || (iBefore > 0 && pGuest->GetQueuedBlocks() == 0))
    {
        pGuest->SetVideoStarted(false);
        // Audio frames do not depend on earlier video, so an audio message still uses the block it
        // got. A video message is given up without committing its block, since frames it may refer
        // to are gone.
        if (pPending == nullptr || iType == VIDEO)
        {
            return false;
        }
    }
    Message.WriteTo(pPending);
    return pGuest->CommitSendBlock(pPending, iSize);
}

// Beyond finding a header, this checks that it belongs to the one codec supported for the track. A
// false answer holds back SendHeaders, so the guest's packets are skipped until the header is
// available.
bool CGuestFlvPackager::GetHeader(CGuestMonitorChannel* pGuest, bool bVideo, std::string& Header)
{
    int32_t iCodec = 0;
    const int32_t iIndex = bVideo ? pGuest->GetVideoChannelIndex() : pGuest->GetAudioChannelIndex();
    return m_Distribution.GetStreamHeader({pGuest->GetDeviceID(), bVideo ? VIDEO : AUDIO, iIndex}, iCodec,
                                          Header) &&
           iCodec == (bVideo ? CODEC_H264 : CODEC_AAC) && !Header.empty();
}

bool CGuestFlvPackager::TakesCodec(CGuestMonitorChannel* pGuest, bool bVideo, int32_t iCodec)
{
    if (iCodec == (bVideo ? CODEC_H264 : CODEC_AAC))
    {
        return true;
    }
    CGuestMonitorChannel::SFlvProgress& Progress = pGuest->GetFlvProgress();
    // More than a log guard: SendMetaData, SendHeaders and Package read the same flag as "this
    // track is left out". Until a packet of an unsupported track has set it, the headers of that
    // track are still required and packets of the other track are skipped.
    bool& bLogged = bVideo ? Progress.m_bVideoLeftOutLogged : Progress.m_bAudioLeftOutLogged;
    if (!bLogged)
    {
        bLogged = true;
        CStickyPtr<ILogger> Logger;
        LogRecordIfEnabled(pGuest->GetLogger(Logger), ellWarning,
                           bVideo ? L"Video codec left out of RTMP and FLV guests"
                                  : L"Audio codec left out of RTMP and FLV guests",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Monitor ID", pGuest->GetGuestID());
                               Record.AddIntParameter(L"Codec", iCodec);
                           });
    }
    return false;
}

bool CGuestFlvPackager::SendSequenceHeader(CGuestMonitorChannel* pGuest, bool bVideo)
{
    std::string Header;
    if (!GetHeader(pGuest, bVideo, Header))
    {
        return false;
    }
    std::string Body;
    if (bVideo)
    {
        // Key frame and codec, AVC sequence header, composition time 0, the record.
        Body.assign("\x17\x00\x00\x00\x00", 5);
    }
    else
    {
        // AAC sequence header, the AudioSpecificConfig.
        Body.assign("\xAF\x00", 2);
    }
    Body += Header;
    SMessage Message;
    const uint8_t* pBody = reinterpret_cast<const uint8_t*>(Body.data());
    const int32_t iBody = static_cast<int32_t>(Body.size());
    const uint8_t byType = bVideo ? FLV_VIDEO_TAG : FLV_AUDIO_TAG;
    bool bBuilt = false;
    if (pGuest->GetServingMode() == SERVING_RTMP)
    {
        // The sticky pointer stays in this scope while pRtmp, obtained from the context, is in
        // use.
        CStickyPtr<CMessagingConnectionContext> Context;
        CMessagingConnectionContext* pContext = pGuest->GetConnectionContext(Context);
        CRtmpConversation* pRtmp = pContext != nullptr ? pContext->GetRtmpConversation() : nullptr;
        bBuilt = pRtmp != nullptr && Message.SetRtmp(bVideo ? VIDEO_CHUNK_STREAM : AUDIO_CHUNK_STREAM, 0,
                                                     byType, GetMediaMessageStream(pGuest, pContext), pBody,
                                                     iBody, pRtmp->GetOutputChunkSize());
    }
    else
    {
        bBuilt = Message.SetFlv(byType, 0, pBody, iBody);
    }
    // Goes straight to the output buffer, not through the pending queue, so the header is ahead of
    // any media of its track.
    if (!bBuilt || !WriteWhole(pGuest, Message, L"Cannot write sequence header"))
    {
        return false;
    }
    pGuest->CountSentPacket(iBody);
    return true;
}

bool CGuestFlvPackager::SendMetaData(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::SRTMPCMD");
    CCaptureDeviceStatus Status;
    if (!m_Manager.GetLastDeviceStatus(pGuest->GetDeviceID(), Status))
    {
        return false;
    }
    const CGuestMonitorChannel::SFlvProgress& Progress = pGuest->GetFlvProgress();
    SRtmpMetaDataSource Source;
    // An index of -1 describes the track as absent, so a guest whose video is left out gets
    // metadata for audio alone, and no video header is demanded below.
    Source.m_iVideoIndex = Progress.m_bVideoLeftOutLogged ? -1 : pGuest->GetVideoChannelIndex();
    Source.m_iAudioIndex = Progress.m_bAudioLeftOutLogged ? -1 : pGuest->GetAudioChannelIndex();
    Source.m_iAudioSampleRate = pGuest->GetAudioSampleRate();
    Source.m_iGuestID = pGuest->GetGuestID();
    Source.m_LocalAddress = pContext->GetLocalAddressText();
    // Metadata waits for the headers of all tracks in use. As SendHeaders sets its flag only on
    // success, the next packet tries again.
    if ((Source.m_iVideoIndex >= 0 && !GetHeader(pGuest, true, Source.m_VideoHeader)) ||
        (Source.m_iAudioIndex >= 0 && !GetHeader(pGuest, false, Source.m_AudioHeader)))
    {
        return false;
    }
    AMF0ValueList Values;
    CRtmpConversation* pRtmp = pContext->GetRtmpConversation();
    if (pRtmp == nullptr || (Source.m_iVideoIndex < 0 && Source.m_iAudioIndex < 0) ||
        !CRtmpMetaData::Build(Status, Source, Values))
    {
        return false;
    }
    // The message refers to this array on the stack, which is sufficient because WriteWhole copies
    // it before the method returns.
    uint8_t abyBody[META_DATA_ROOM];
    const int iBody = Values.Encode(abyBody, 0, META_DATA_ROOM);
    SMessage Message;
    return iBody > 0 &&
           Message.SetRtmp(Source.m_iVideoIndex >= 0 ? VIDEO_CHUNK_STREAM : AUDIO_CHUNK_STREAM, 0,
                           RTMP_DATA_MESSAGE, static_cast<uint32_t>(pGuest->GetRtmpStreamID()), abyBody,
                           iBody, pRtmp->GetOutputChunkSize()) &&
           WriteWhole(pGuest, Message, L"Cannot write RTMP metadata");
}

// The order is play start, metadata, audio header, video header. Each written step has its own
// flag, set once it succeeded, so after a failure the next packet resumes at the missing step
// without repeating finished ones. HTTP-FLV guests need only the two sequence headers.
bool CGuestFlvPackager::SendHeaders(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext)
{
    CGuestMonitorChannel::SFlvProgress& Progress = pGuest->GetFlvProgress();
    if (pGuest->GetServingMode() == SERVING_RTMP)
    {
        TVX_STATE_SCOPE("RTMP header");
        CRtmpConversation* pRtmp = pContext->GetRtmpConversation();
        if (pRtmp == nullptr)
        {
            return false;
        }
        // A publisher (our own outgoing conversation) starts no play.
        if (!Progress.m_bPlayStartSent && !pContext->IsServerSide())
        {
            Progress.m_bPlayStartSent = true;
        }
        if (!Progress.m_bPlayStartSent)
        {
            // These go straight to the connection: nothing of an earlier play may wait before them.
            pGuest->FlushSendBuffer();
            // Data left after the flush would be overtaken by the messages sent directly below, so
            // the packet is skipped and the next one tries again.
            if (pGuest->GetOutputBuffer()->GetDataSize() > 0)
            {
                return false;
            }
            const uint32_t uiStream = static_cast<uint32_t>(pGuest->GetRtmpStreamID());
            if (!pRtmp->SendRtmpPlayStart(0, uiStream) || !pRtmp->SendRtmpSampleAccess(uiStream) ||
                !pRtmp->SendRtmpDataStart(uiStream) || !pRtmp->SendRtmpBufferReady(MEDIA_MESSAGE_STREAM))
            {
                return false;
            }
            Progress.m_bPlayStartSent = true;
        }
        if (!Progress.m_bMetaDataSent)
        {
            if (!SendMetaData(pGuest, pContext))
            {
                return false;
            }
            Progress.m_bMetaDataSent = true;
        }
    }
    if (pGuest->GetAudioChannelIndex() >= 0 && !Progress.m_bAudioLeftOutLogged &&
        !Progress.m_bAudioHeaderSent)
    {
        TVX_STATE_SCOPE("send audio header");
        if (!SendSequenceHeader(pGuest, false))
        {
            return false;
        }
        Progress.m_bAudioHeaderSent = true;
    }
    if (pGuest->GetVideoChannelIndex() >= 0 && !Progress.m_bVideoLeftOutLogged &&
        !Progress.m_bVideoHeaderSent)
    {
        TVX_STATE_SCOPE("send video header");
        if (!SendSequenceHeader(pGuest, true))
        {
            return false;
        }
        Progress.m_bVideoHeaderSent = true;
    }
    return true;
}

int32_t CGuestFlvPackager::Package(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext,
                                   int32_t iMediaType, int32_t iCodec, const uint8_t* pFrame, int32_t iSize,
                                   uint64_t ui64Timestamp, SSharedFrame& Shared)
{
    const bool bVideo = IsVideoType(iMediaType);
    const int32_t iType = bVideo ? VIDEO : AUDIO;
    CGuestMonitorChannel::SFlvProgress& Progress = pGuest->GetFlvProgress();
    // The order matters: TakesCodec runs before SendHeaders, so a track found unsupported is
    // already marked when the headers are decided.
    if (pGuest->GetPlayState() != PLAYING ||
        (bVideo ? pGuest->GetVideoChannelIndex() : pGuest->GetAudioChannelIndex()) < 0 ||
        !TakesCodec(pGuest, bVideo, iCodec) || !SendHeaders(pGuest, pContext))
    {
        return 0;
    }
    // The first guest to get this far does the parsing and later guests reuse the result. Nothing
    // specific to one guest may go into Shared; times, stream ids and chunk sizes belong in each
    // guest's SMessage.
    if (Shared.m_iKeyFrame < 0)
    {
        // Audio is marked as known too, so this block runs once per frame whatever its type.
        Shared.m_iKeyFrame = 0;
        if (bVideo)
        {
            // One parse gives both whether the frame starts video and its body.
            CAnnexBFrame Frame;
            const bool bParsed = Frame.Parse(pFrame, iSize, false);
            Shared.m_iKeyFrame = bParsed && HoldsIdrUnit(Frame) ? 1 : 0;
            // A failed video parse is stored as 0, not -1, so the audio builder below is never
            // tried on a video frame.
            Shared.m_iBody = bParsed && WriteVideoBody(Frame, Shared.m_iKeyFrame == 1, Shared.m_Body) ? 1 : 0;
        }
    }
    const bool bKeyFrame = Shared.m_iKeyFrame == 1;
    // Decoding can begin only at an IDR picture, so earlier frames are dropped. They return before
    // the start time is set and therefore do not move the guest's time zero.
    if (bVideo && !pGuest->IsVideoStarted())
    {
        if (!bKeyFrame)
        {
            return 0;
        }
        pGuest->SetVideoStarted(true);
    }
    if (!Progress.m_bStartSet)
    {
        Progress.m_bStartSet = true;
        Progress.m_ui64Start = ui64Timestamp;
    }
    // Checked before the subtraction below, whose unsigned result would wrap to a huge time.
    if (ui64Timestamp < Progress.m_ui64Start)
    {
        CStickyPtr<ILogger> Logger;
        LogRecordIfEnabled(pGuest->GetLogger(Logger), ellWarning,
                           L"Packet timestamp before reference timestamp",
                           [&](SLogRecord& Record)
                           {
                               wchar_t wszText[24];
                               swprintf(wszText, std::size(wszText), L"%016llX",
                                        static_cast<unsigned long long>(Progress.m_ui64Start));
                               Record.AddTextParameter(L"Reference timestamp", wszText);
                               swprintf(wszText, std::size(wszText), L"%016llX",
                                        static_cast<unsigned long long>(ui64Timestamp));
                               Record.AddTextParameter(L"Packet timestamp", wszText);
                               Record.AddTextParameter(L"Channel Type", bVideo ? L"Video" : L"Audio");
                           });
        return 0;
    }
    // Source times are in microseconds: a start of 5000000 and a packet at 5040000 give 40 ms.
    const uint32_t uiTime = static_cast<uint32_t>((ui64Timestamp - Progress.m_ui64Start) / 1000);
    // A video frame's body came with its key-frame test.
    if (Shared.m_iBody < 0)
    {
        Shared.m_iBody = BuildAudioBody(pFrame, iSize, Shared.m_Body) ? 1 : 0;
    }
    if (Shared.m_iBody == 0)
    {
        return 0;
    }
    const uint8_t* pBody = reinterpret_cast<const uint8_t*>(Shared.m_Body.data());
    const int32_t iBody = static_cast<int32_t>(Shared.m_Body.size());
    const uint8_t byType = bVideo ? FLV_VIDEO_TAG : FLV_AUDIO_TAG;
    SMessage Message;
    if (pGuest->GetServingMode() == SERVING_RTMP)
    {
        TVX_STATE_SCOPE("RTMP raw");
        CRtmpConversation* pRtmp = pContext->GetRtmpConversation();
        if (pRtmp == nullptr || !Message.SetRtmp(bVideo ? VIDEO_CHUNK_STREAM : AUDIO_CHUNK_STREAM, uiTime,
                                                 byType, GetMediaMessageStream(pGuest, pContext), pBody,
                                                 iBody, pRtmp->GetOutputChunkSize()))
        {
            return 0;
        }
    }
    else if (!Message.SetFlv(byType, uiTime, pBody, iBody))
    {
        return 0;
    }
    // With a single usable track there is nothing to interleave, and queued messages would wait
    // for a partner that never comes, so they are written directly.
    const bool bBoth = pGuest->GetVideoChannelIndex() >= 0 && !Progress.m_bVideoLeftOutLogged &&
                       pGuest->GetAudioChannelIndex() >= 0 && !Progress.m_bAudioLeftOutLogged;
    bool bSent = false;
    if (bBoth && ReleasePending(pGuest, iType, uiTime))
    {
        bSent = QueuePending(pGuest, iType, uiTime, Message);
    }
    else
    {
        bSent = WriteWhole(pGuest, Message,
                           pGuest->GetServingMode() == SERVING_RTMP ? L"Failed to send RTMP packet."
                                                                    : L"Cannot write FLV tag");
    }
    if (!bSent && bVideo)
    {
        // The frames after a lost one cannot be decoded: video resumes at the next IDR.
        pGuest->SetVideoStarted(false);
    }
    // A message that was only queued counts as sent here as well. The size is that of the tag
    // body, without RTMP or FLV framing.
    return bSent ? iBody : 0;
}

void CGuestFlvPackager::SendFrame(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext,
                                  int32_t iMediaType, int32_t iCodec, const uint8_t* pFrame, int32_t iSize,
                                  uint64_t ui64Timestamp, SSharedFrame& Shared)
{
    TVX_STATE_SCOPE("RTMP and HTTP FLV");
    if (pGuest == nullptr || pContext == nullptr || pFrame == nullptr || iSize <= 0)
    {
        return;
    }
    int32_t iSent = 0;
    bool bVideoPending = false;
    {
        CMutualExclusionLock Lock(pGuest->GetOutputLock(), INFINITE_TIMEOUT);
        iSent = Package(pGuest, pContext, iMediaType, iCodec, pFrame, iSize, ui64Timestamp, Shared);
        bVideoPending = IsVideoPending(pGuest);
    }
    // Audio that a video frame released while that frame waits for the next audio goes out with
    // the frame: one send per video frame rather than two.
    if (!bVideoPending)
    {
        // Runs even when this frame was not sent, since Package may still have written headers or
        // released messages of the other track.
        pGuest->FlushMergedSendBuffer(GetMonotonicMicroseconds());
    }
    if (iSent > 0)
    {
        pGuest->CountSentPacket(iSent);
    }
}

} // namespace tvx
