#include "web/GuestFlvPackager.h"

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
constexpr int32_t VIDEO = 1;
constexpr int32_t AUDIO = 2;
constexpr uint8_t FLV_AUDIO_TAG = 8;
constexpr uint8_t FLV_VIDEO_TAG = 9;
constexpr uint8_t RTMP_DATA_MESSAGE = 18;
constexpr uint32_t MEDIA_MESSAGE_STREAM = 1;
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

std::string CGuestFlvPackager::BuildFlvFileHeader(bool bVideo, bool bAudio)
{
    const char acHeader[FLV_FILE_HEADER_SIZE] = {
        'F', 'L', 'V', 1, static_cast<char>((bVideo ? 0x01 : 0) | (bAudio ? 0x04 : 0)), 0, 0, 0, 9,
        0,   0,   0,   0};
    return std::string(acHeader, sizeof(acHeader));
}

bool CGuestFlvPackager::BuildRtmpMessage(uint8_t byChunkStream, uint32_t uiTimestamp, uint8_t byTypeId,
                                         uint32_t uiMessageStreamId, const uint8_t* pBody, int32_t iBodySize,
                                         uint32_t uiChunkSize, std::string& Message)
{
    Message.clear();
    if (iBodySize < 0 || iBodySize > LARGEST_RTMP_BODY || (iBodySize > 0 && pBody == nullptr) ||
        uiChunkSize == 0 || byChunkStream < 2 || byChunkStream > 63)
    {
        return false;
    }
    const bool bExtended = uiTimestamp >= EXTENDED_TIMESTAMP;
    const size_t uChunks =
        iBodySize == 0 ? 1 : (static_cast<size_t>(iBodySize) + uiChunkSize - 1) / uiChunkSize;
    const size_t uExtension = bExtended ? 4 : 0;
    Message.reserve(12 + uExtension + (uChunks - 1) * (1 + uExtension) + static_cast<size_t>(iBodySize));
    uint8_t abyHeader[16];
    abyHeader[0] = byChunkStream;
    WriteUInt24BE(abyHeader + 1, bExtended ? EXTENDED_TIMESTAMP : uiTimestamp);
    WriteUInt24BE(abyHeader + 4, static_cast<uint32_t>(iBodySize));
    abyHeader[7] = byTypeId;
    WriteUInt32LE(abyHeader + 8, uiMessageStreamId);
    WriteUInt32BE(abyHeader + 12, uiTimestamp);
    Message.append(reinterpret_cast<const char*>(abyHeader), 12 + uExtension);
    // Every further chunk: a format-3 basic header, and the extended timestamp again when the
    // first chunk had one.
    uint8_t abyContinuation[5];
    abyContinuation[0] = static_cast<uint8_t>(0xC0 | byChunkStream);
    WriteUInt32BE(abyContinuation + 1, uiTimestamp);
    for (size_t uDone = 0; uDone < static_cast<size_t>(iBodySize);)
    {
        if (uDone > 0)
        {
            Message.append(reinterpret_cast<const char*>(abyContinuation), 1 + uExtension);
        }
        const size_t uPiece = std::min<size_t>(uiChunkSize, static_cast<size_t>(iBodySize) - uDone);
        Message.append(reinterpret_cast<const char*>(pBody) + uDone, uPiece);
        uDone += uPiece;
    }
    return true;
}

bool CGuestFlvPackager::BuildFlvChunk(uint8_t byTagType, uint32_t uiTimestamp, const uint8_t* pBody,
                                      int32_t iBodySize, std::string& Chunk)
{
    Chunk.clear();
    if (iBodySize < 0 || iBodySize > LARGEST_RTMP_BODY || (iBodySize > 0 && pBody == nullptr))
    {
        return false;
    }
    char szLine[16];
    snprintf(szLine, sizeof(szLine), "\r\n%X\r\n",
             static_cast<unsigned>(iBodySize + FLV_TAG_HEADER_SIZE + 4));
    uint8_t abyHeader[FLV_TAG_HEADER_SIZE];
    abyHeader[0] = byTagType;
    WriteUInt24BE(abyHeader + 1, static_cast<uint32_t>(iBodySize));
    WriteUInt24BE(abyHeader + 4, uiTimestamp & 0xFFFFFF);
    abyHeader[7] = static_cast<uint8_t>(uiTimestamp >> 24);
    abyHeader[8] = abyHeader[9] = abyHeader[10] = 0;
    uint8_t abyPrevious[4];
    WriteUInt32BE(abyPrevious, static_cast<uint32_t>(iBodySize + FLV_TAG_HEADER_SIZE));
    Chunk.reserve(strlen(szLine) + FLV_TAG_HEADER_SIZE + static_cast<size_t>(iBodySize) + 4);
    Chunk.append(szLine);
    Chunk.append(reinterpret_cast<const char*>(abyHeader), FLV_TAG_HEADER_SIZE);
    Chunk.append(reinterpret_cast<const char*>(pBody), static_cast<size_t>(iBodySize));
    Chunk.append(reinterpret_cast<const char*>(abyPrevious), 4);
    return true;
}

bool CGuestFlvPackager::HoldsIdr(const uint8_t* pFrame, int32_t iSize)
{
    CAnnexBFrame Frame;
    if (!Frame.Parse(pFrame, iSize, false))
    {
        return false;
    }
    for (const CAnnexBFrame::SNalUnit& Unit : Frame.GetUnits())
    {
        if (Unit.m_iSize > 0 && (Unit.m_pData[0] & 0x1F) == 5)
        {
            return true;
        }
    }
    return false;
}

bool CGuestFlvPackager::BuildVideoBody(const uint8_t* pFrame, int32_t iSize, bool bKeyFrame,
                                       std::string& Body)
{
    Body.clear();
    CAnnexBFrame Frame;
    if (!Frame.Parse(pFrame, iSize, false))
    {
        return false;
    }
    const int32_t iUnits = Frame.GetLengthPrefixedSize(true);
    if (iUnits <= 0 || iUnits > LARGEST_RTMP_BODY - 5)
    {
        return false;
    }
    // Frame type and codec, AVC NALU, composition time 0, then the units.
    Body.resize(5 + static_cast<size_t>(iUnits));
    uint8_t* pBody = reinterpret_cast<uint8_t*>(Body.data());
    pBody[0] = bKeyFrame ? 0x17 : 0x27;
    pBody[1] = 0x01;
    pBody[2] = pBody[3] = pBody[4] = 0;
    return Frame.WriteLengthPrefixed(pBody + 5, true) == iUnits;
}

bool CGuestFlvPackager::BuildAudioBody(const uint8_t* pFrame, int32_t iSize, std::string& Body)
{
    Body.clear();
    if (pFrame == nullptr || iSize < 7 || pFrame[0] != 0xFF || (pFrame[1] & 0xF0) != 0xF0)
    {
        return false;
    }
    // Without protection the ADTS header is 7 bytes, with its CRC 9.
    const int32_t iHeader = (pFrame[1] & 0x01) != 0 ? 7 : 9;
    const int32_t iLength = ((pFrame[3] & 0x03) << 11) | (pFrame[4] << 3) | (pFrame[5] >> 5);
    if (iLength <= iHeader || iLength > iSize)
    {
        return false;
    }
    Body.reserve(2 + static_cast<size_t>(iLength - iHeader));
    Body.push_back(static_cast<char>(0xAF));
    Body.push_back(0x01);
    Body.append(reinterpret_cast<const char*>(pFrame) + iHeader, static_cast<size_t>(iLength - iHeader));
    return true;
}

bool CGuestFlvPackager::WriteWhole(CGuestMonitorChannel* pGuest, const uint8_t* pData, int32_t iSize,
                                   const wchar_t* wszWhat)
{
    CSafeStreamBuffer* pBuffer = pGuest->GetOutputBuffer();
    if (pBuffer == nullptr || iSize <= 0)
    {
        return false;
    }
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
    memcpy(pBlock, pData, static_cast<size_t>(iSize));
    pBuffer->CommitWholeBlock(pBlock, iSize);
    pGuest->ClearOutputFailures();
    return true;
}

bool CGuestFlvPackager::ReleasePending(CGuestMonitorChannel* pGuest, int32_t iType, uint32_t uiTime)
{
    TVX_STATE_SCOPE("pending");
    bool bVideoLost = false;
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
        if (static_cast<int32_t>(uiType) == iType)
        {
            return true;
        }
        if (uiPendingTime > uiTime)
        {
            return false;
        }
        const bool bVideo = uiType == VIDEO;
        // Video behind a lost video message cannot be decoded: it goes with it.
        if (!(bVideo && bVideoLost) &&
            !WriteWhole(pGuest, pPending, iSize, L"Cannot move pending block to send buffer") && bVideo)
        {
            bVideoLost = true;
        }
        pGuest->ConsumeSendBlock(pPending, iSize);
    }
    if (bVideoLost)
    {
        pGuest->SetVideoStarted(false);
    }
    return true;
}

bool CGuestFlvPackager::QueuePending(CGuestMonitorChannel* pGuest, int32_t iType, uint32_t uiTime,
                                     const std::string& Message)
{
    const int32_t iSize = static_cast<int32_t>(Message.size());
    const int32_t iBefore = pGuest->GetQueuedBlocks();
    uint8_t* pPending =
        pGuest->PrepareToWritePacketPayload(nullptr, static_cast<uint32_t>(iType), uiTime, iSize);
    // A pending buffer that emptied itself to make room lost the video before this message too.
    if (pPending == nullptr || (iBefore > 0 && pGuest->GetQueuedBlocks() == 0))
    {
        pGuest->SetVideoStarted(false);
        if (pPending == nullptr || iType == VIDEO)
        {
            return false;
        }
    }
    memcpy(pPending, Message.data(), Message.size());
    return pGuest->CommitSendBlock(pPending, iSize);
}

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
    std::string Message;
    const uint8_t* pBody = reinterpret_cast<const uint8_t*>(Body.data());
    const int32_t iBody = static_cast<int32_t>(Body.size());
    const uint8_t byType = bVideo ? FLV_VIDEO_TAG : FLV_AUDIO_TAG;
    bool bBuilt = false;
    if (pGuest->GetServingMode() == SERVING_RTMP)
    {
        CStickyPtr<CMessagingConnectionContext> Context;
        CMessagingConnectionContext* pContext = pGuest->GetConnectionContext(Context);
        CRtmpConversation* pRtmp = pContext != nullptr ? pContext->GetRtmpConversation() : nullptr;
        bBuilt = pRtmp != nullptr && BuildRtmpMessage(bVideo ? VIDEO_CHUNK_STREAM : AUDIO_CHUNK_STREAM, 0,
                                                      byType, GetMediaMessageStream(pGuest, pContext), pBody,
                                                      iBody, pRtmp->GetOutputChunkSize(), Message);
    }
    else
    {
        bBuilt = BuildFlvChunk(byType, 0, pBody, iBody, Message);
    }
    if (!bBuilt || !WriteWhole(pGuest, reinterpret_cast<const uint8_t*>(Message.data()),
                               static_cast<int32_t>(Message.size()), L"Cannot write sequence header"))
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
    Source.m_iVideoIndex = Progress.m_bVideoLeftOutLogged ? -1 : pGuest->GetVideoChannelIndex();
    Source.m_iAudioIndex = Progress.m_bAudioLeftOutLogged ? -1 : pGuest->GetAudioChannelIndex();
    Source.m_iAudioSampleRate = pGuest->GetAudioSampleRate();
    Source.m_iGuestID = pGuest->GetGuestID();
    Source.m_LocalAddress = pContext->GetLocalAddressText();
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
    uint8_t abyBody[META_DATA_ROOM];
    const int iBody = Values.Encode(abyBody, 0, META_DATA_ROOM);
    std::string Message;
    return iBody > 0 &&
           BuildRtmpMessage(Source.m_iVideoIndex >= 0 ? VIDEO_CHUNK_STREAM : AUDIO_CHUNK_STREAM, 0,
                            RTMP_DATA_MESSAGE, static_cast<uint32_t>(pGuest->GetRtmpStreamID()), abyBody,
                            iBody, pRtmp->GetOutputChunkSize(), Message) &&
           WriteWhole(pGuest, reinterpret_cast<const uint8_t*>(Message.data()),
                      static_cast<int32_t>(Message.size()), L"Cannot write RTMP metadata");
}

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
    if (pGuest->GetPlayState() != PLAYING ||
        (bVideo ? pGuest->GetVideoChannelIndex() : pGuest->GetAudioChannelIndex()) < 0 ||
        !TakesCodec(pGuest, bVideo, iCodec) || !SendHeaders(pGuest, pContext))
    {
        return 0;
    }
    if (Shared.m_iKeyFrame < 0)
    {
        Shared.m_iKeyFrame = bVideo && HoldsIdr(pFrame, iSize) ? 1 : 0;
    }
    const bool bKeyFrame = Shared.m_iKeyFrame == 1;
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
    const uint32_t uiTime = static_cast<uint32_t>((ui64Timestamp - Progress.m_ui64Start) / 1000);
    if (Shared.m_iBody < 0)
    {
        Shared.m_iBody = (bVideo ? BuildVideoBody(pFrame, iSize, bKeyFrame, Shared.m_Body)
                                 : BuildAudioBody(pFrame, iSize, Shared.m_Body))
                             ? 1
                             : 0;
    }
    if (Shared.m_iBody == 0)
    {
        return 0;
    }
    const uint8_t* pBody = reinterpret_cast<const uint8_t*>(Shared.m_Body.data());
    const int32_t iBody = static_cast<int32_t>(Shared.m_Body.size());
    const uint8_t byType = bVideo ? FLV_VIDEO_TAG : FLV_AUDIO_TAG;
    std::string Message;
    if (pGuest->GetServingMode() == SERVING_RTMP)
    {
        TVX_STATE_SCOPE("RTMP raw");
        CRtmpConversation* pRtmp = pContext->GetRtmpConversation();
        if (pRtmp == nullptr || !BuildRtmpMessage(bVideo ? VIDEO_CHUNK_STREAM : AUDIO_CHUNK_STREAM, uiTime,
                                                  byType, GetMediaMessageStream(pGuest, pContext), pBody,
                                                  iBody, pRtmp->GetOutputChunkSize(), Message))
        {
            return 0;
        }
    }
    else if (!BuildFlvChunk(byType, uiTime, pBody, iBody, Message))
    {
        return 0;
    }
    const bool bBoth = pGuest->GetVideoChannelIndex() >= 0 && !Progress.m_bVideoLeftOutLogged &&
                       pGuest->GetAudioChannelIndex() >= 0 && !Progress.m_bAudioLeftOutLogged;
    bool bSent = false;
    if (bBoth && ReleasePending(pGuest, iType, uiTime))
    {
        bSent = QueuePending(pGuest, iType, uiTime, Message);
    }
    else
    {
        bSent = WriteWhole(pGuest, reinterpret_cast<const uint8_t*>(Message.data()),
                           static_cast<int32_t>(Message.size()),
                           pGuest->GetServingMode() == SERVING_RTMP ? L"Failed to send RTMP packet."
                                                                    : L"Cannot write FLV tag");
    }
    if (!bSent && bVideo)
    {
        // The frames after a lost one cannot be decoded: video resumes at the next IDR.
        pGuest->SetVideoStarted(false);
    }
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
    {
        CMutualExclusionLock Lock(pGuest->GetOutputLock(), INFINITE_TIMEOUT);
        iSent = Package(pGuest, pContext, iMediaType, iCodec, pFrame, iSize, ui64Timestamp, Shared);
    }
    pGuest->FlushMergedSendBuffer(GetMonotonicMicroseconds());
    if (iSent > 0)
    {
        pGuest->CountSentPacket(iSent);
    }
}

} // namespace tvx
