/*
 * Dispatches each RTMP message by its type number and AMF0 commands further by the name in their
 * first value. The conversation's guest is remembered as a number in its HTTP conversation: the
 * first admitted play or FCSubscribe stores it, and later lookups go through it. Commands then
 * change the guest's play state and progress flags and switch streaming through
 * CGuestMonitorAdmission. Messages on a connection that is not server-side bypass all this and go
 * to the stream push.
 */
#include "web/RtmpServer.h"

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/AMF0Value.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/RtmpConversation.h"
#include "protocol/conversations/RtmpPacket.h"
#include "web/GuestFlvPackager.h"
#include "web/GuestMediaDistribution.h"
#include "web/GuestMonitorAdmission.h"

namespace tvx
{

namespace
{

// Message type numbers of the RTMP specification; HandlePacket answers false for a type that has
// no entry here.
constexpr uint32_t RTMP_ACKNOWLEDGEMENT = 3;
constexpr uint32_t RTMP_USER_CONTROL = 4;
constexpr uint32_t RTMP_WINDOW_ACKNOWLEDGEMENT_SIZE = 5;
constexpr uint32_t RTMP_AMF0_COMMAND = 20;
// Play states kept in the guest. Play and pause move them; deleteStream and closeStream end the
// streaming but leave the state as it was.
constexpr int32_t READY = 1;
constexpr int32_t PLAYING = 2;

// Gives null for an index past the end as well as for a value without a string, so callers need a
// single test.
const std::string* StringAt(const AMF0ValueList& Values, size_t uIndex)
{
    return uIndex < Values.GetCount() ? Values[uIndex].GetString() : nullptr;
}

} // namespace

CRtmpServer::CRtmpServer(CMessagingProtocolManagement& Manager)
    : m_Manager(Manager)
{
}

void CRtmpServer::SplitStreamName(const std::string& Text, std::string& Name, std::string& Query)
{
    // Only the first "?" splits: "cam1?a=1?b" gives "cam1" and "a=1?b". Without one, npos makes
    // substr take the whole text. Text must not be the same object as Name, which is written
    // before Query is cut out of Text.
    const size_t uQuery = Text.find('?');
    Name = Text.substr(0, uQuery);
    Query = uQuery == std::string::npos ? std::string() : Text.substr(uQuery + 1);
}

bool CRtmpServer::HandlePacket(IWebConversationHost* pHost, SRtmpPacket& Packet)
{
    TVX_STATE_SCOPE("MPM::HRTMPP");
    auto* pContext = dynamic_cast<CMessagingConnectionContext*>(pHost);
    CRtmpConversation* pRtmp = pContext != nullptr ? pContext->GetRtmpConversation() : nullptr;
    // dynamic_cast gives null for a null host too, so this test covers no host, a host of another
    // class and a connection without an RTMP conversation.
    if (pRtmp == nullptr)
    {
        return false;
    }
    // Needed for outgoing connections only; players are still answered when there is no
    // distribution.
    auto* pDistribution = dynamic_cast<CGuestMediaDistribution*>(m_Manager.GetGuestMediaDistribution());
    if (!pContext->IsServerSide())
    {
        // The server of a stream that the engine publishes answers.
        return pDistribution != nullptr && pDistribution->GetStreamPush().HandleRtmpPacket(pContext, Packet);
    }
    switch (Packet.m_uiTypeId)
    {
        // Accepted without an answer; true only says that the message was usable.
        case RTMP_ACKNOWLEDGEMENT:
        case RTMP_USER_CONTROL:
            return true;
        // The announced size is not read; the message serves as the cue for onBWDone, sent on the
        // stream it arrived on.
        case RTMP_WINDOW_ACKNOWLEDGEMENT_SIZE:
            SendWaitingMedia(pContext);
            pRtmp->SendRtmpOnBWDone(Packet.m_uiMessageStreamId);
            return true;
        case RTMP_AMF0_COMMAND:
            LogRecordIfEnabled(m_Manager.GetLogger(), ellDebug, L"RTMP Invoke", [](SLogRecord&) {});
            SendWaitingMedia(pContext);
            return HandleInvoke(pContext, Packet);
        default:
            return false;
    }
}

bool CRtmpServer::HandleClientHandshakeDone(IWebConversationHost* pHost)
{
    auto* pContext = dynamic_cast<CMessagingConnectionContext*>(pHost);
    auto* pDistribution = dynamic_cast<CGuestMediaDistribution*>(m_Manager.GetGuestMediaDistribution());
    return pContext != nullptr && pDistribution != nullptr &&
           pDistribution->GetStreamPush().HandleRtmpClientHandshakeDone(pContext);
}

void CRtmpServer::SendWaitingMedia(CMessagingConnectionContext* pContext)
{
    // Nothing happens before the conversation has a guest or after that guest has gone.
    CStickyPtr<CGuestMonitorChannel> Guest;
    if (FindGuest(pContext, Guest) != nullptr)
    {
        Guest->FlushSendBuffer();
    }
}

CGuestMonitorChannel* CRtmpServer::FindGuest(CMessagingConnectionContext* pContext,
                                             CStickyPtr<CGuestMonitorChannel>& Guest)
{
    CHttpConversation* pHttp = pContext->GetHttpConversation();
    // RTMP shares the session number field with RTSP; 0 stands for no guest, so the manager is
    // asked only for other numbers.
    const int32_t iGuestID = pHttp != nullptr ? pHttp->GetRtspSessionNumber() : 0;
    CGuestMonitorChannelsManager* pGuests = m_Manager.GetGuestMonitorChannels();
    return iGuestID != 0 && pGuests != nullptr ? pGuests->FindChannel(iGuestID, Guest) : nullptr;
}

void CRtmpServer::Identify(CMessagingConnectionContext* pContext, const std::string& Query)
{
    // Gives no answer to the caller: a user who may not watch shows up later, as ACCESS_DENIED
    // from the admission.
    if (Query.empty() || !m_Manager.HasWebLogins())
    {
        return;
    }
    CURLParametersMap Parameters;
    Parameters.FromBuffer(Query.data(), Query.size());
    m_Manager.CheckForUserInQueryParameters(pContext, Parameters);
}

int32_t CRtmpServer::GetOrAddGuest(CMessagingConnectionContext* pContext, const std::string& StreamText,
                                   CStickyPtr<CGuestMonitorChannel>& Guest)
{
    CHttpConversation* pHttp = pContext->GetHttpConversation();
    if (pHttp == nullptr)
    {
        return CGuestMonitorAdmission::REFUSED;
    }
    // StreamText is ignored from here on when a number is stored: a second play with another name
    // gets the guest of the first.
    if (pHttp->GetRtspSessionNumber() != 0)
    {
        // The conversation's one guest; a guest that has gone is not made again.
        return FindGuest(pContext, Guest) != nullptr ? CGuestMonitorAdmission::ADDED
                                                     : CGuestMonitorAdmission::REFUSED;
    }
    std::string Name;
    std::string Query;
    SplitStreamName(StreamText, Name, Query);
    // Must come before Add, which receives no query, only pContext: a user named in the query has
    // to be identified on that context first.
    Identify(pContext, Query);
    const int32_t iResult = CGuestMonitorAdmission::Add(m_Manager, pContext, Name, Guest);
    if (iResult != CGuestMonitorAdmission::ADDED)
    {
        return iResult;
    }
    // Stored only after ADDED, so a refused or denied attempt leaves the number at 0 and a later
    // play can try again.
    pHttp->SetRtspSessionNumber(Guest->GetGuestID());
    Guest->SetServingMode(CGuestFlvPackager::SERVING_RTMP);
    return iResult;
}

bool CRtmpServer::Play(CMessagingConnectionContext* pContext, const AMF0ValueList& Values,
                       uint32_t uiMessageStreamId)
{
    CRtmpConversation* pRtmp = pContext->GetRtmpConversation();
    pRtmp->SendRtmpSetChunkSize(PLAY_CHUNK_SIZE);
    // The command name, the transaction number and the command object come first, which makes the
    // stream name value 3.
    const std::string* pStream = StringAt(Values, 3);
    if (pStream == nullptr)
    {
        return false;
    }
    CStickyPtr<CGuestMonitorChannel> Guest;
    const int32_t iResult = GetOrAddGuest(pContext, *pStream, Guest);
    if (iResult == CGuestMonitorAdmission::ACCESS_DENIED)
    {
        // Split again because GetOrAddGuest keeps its parts to itself; the status carries the bare
        // name, without the query.
        std::string Name;
        std::string Query;
        SplitStreamName(*pStream, Name, Query);
        pRtmp->SendRtmpOnStatus(Name.c_str(), "NetStream.Play.Failed", "Access denied.", uiMessageStreamId);
        pContext->EndAfterSending();
        return false;
    }
    if (iResult != CGuestMonitorAdmission::ADDED)
    {
        return false;
    }
    Guest->SetRtmpStreamID(static_cast<int32_t>(uiMessageStreamId));
    // Names stream 1, the number createStream hands out, while the reset goes to the stream the
    // play arrived on.
    pRtmp->SendRtmpStreamBegin(1);
    const std::string Name = Guest->GetName();
    pRtmp->SendRtmpPlayReset(Name.c_str(), uiMessageStreamId);
    {
        // A new play starts over: its own play messages, metadata and headers, video at an IDR.
        CMutualExclusionLock Lock(Guest->GetOutputLock(), INFINITE_TIMEOUT);
        // A repeated play on an existing guest passes here too. All flags change under one hold of
        // the output lock, so no other holder finds some reset and others not.
        CGuestMonitorChannel::SFlvProgress& Progress = Guest->GetFlvProgress();
        Progress.m_bPlayStartSent = false;
        Progress.m_bMetaDataSent = false;
        Progress.m_bVideoHeaderSent = false;
        Progress.m_bAudioHeaderSent = false;
        Guest->SetVideoStarted(false);
    }
    // Comes after the reset, so that this play does not enter PLAYING with the flags of an earlier
    // one.
    Guest->SetPlayState(PLAYING);
    CGuestMonitorAdmission::SetStreaming(m_Manager, pContext, Guest.Get(), true);
    return true;
}

bool CRtmpServer::HandleInvoke(CMessagingConnectionContext* pContext, SRtmpPacket& Packet)
{
    TVX_STATE_SCOPE("MPM::HRTMPI");
    AMF0ValueList Values;
    // A packet without payload or above the limit leaves Values empty and so fails at the command
    // name below.
    if (Packet.m_pPayload != nullptr && Packet.m_uiLength > 0 && Packet.m_uiLength <= MAX_RTMP_MESSAGE_LENGTH)
    {
        Values.Decode(Packet.m_pPayload, 0, static_cast<int>(Packet.m_uiLength));
    }
    const std::string* pCommand = StringAt(Values, 0);
    if (pCommand == nullptr)
    {
        return false;
    }
    // Falls back to 0 when the player sent no number. Only createStream and the unknown-command
    // answer use it.
    const double dTransaction =
        Values.GetCount() > 1 && Values[1].GetType() == eamfNumber ? Values[1].GetNumber() : 0.0;
    const uint32_t uiStream = Packet.m_uiMessageStreamId;
    CRtmpConversation* pRtmp = pContext->GetRtmpConversation();
    const std::string& Command = *pCommand;
    const auto Log = [this](const wchar_t* wszText)
    { LogRecordIfEnabled(m_Manager.GetLogger(), ellInformation, wszText, [](SLogRecord&) {}); };
    if (Command == "connect")
    {
        Log(L"RTMP connect");
        // A player page puts the user behind the application's address too.
        const AMF0Object* pObject = Values.GetCount() > 2 ? Values[2].GetObject() : nullptr;
        // The address sits in the command object, value 2. When any step to it is missing, the
        // connect goes on without identifying a user.
        const AMF0Value* pUrl = pObject != nullptr ? pObject->Find("tcUrl") : nullptr;
        if (pUrl != nullptr && pUrl->GetString() != nullptr)
        {
            std::string Path;
            std::string Query;
            SplitStreamName(*pUrl->GetString(), Path, Query);
            Identify(pContext, Query);
        }
        // The control messages precede the connect result, as in the specification's message flow;
        // stream 0 is the connection's own control stream.
        pRtmp->SendRtmpWindowAckSize();
        pRtmp->SendRtmpSetPeerBandwidth();
        pRtmp->SendRtmpStreamBegin(0);
        pRtmp->SendRtmpConnectResult(uiStream);
        return true;
    }
    if (Command == "createStream")
    {
        Log(L"RTMP create stream");
        // Each createStream gets the same number 1, in line with the one guest per conversation.
        pRtmp->SendRtmpCreateStreamResult(dTransaction, 1, uiStream);
        return true;
    }
    if (Command == "FCSubscribe")
    {
        Log(L"RTMP FC subscribe");
        const std::string* pStream = StringAt(Values, 3);
        CStickyPtr<CGuestMonitorChannel> Guest;
        // Makes the guest ahead of the play, which then finds the stored number and reuses it. A
        // denied user gets just false here, without the status that Play sends.
        if (pStream == nullptr || GetOrAddGuest(pContext, *pStream, Guest) != CGuestMonitorAdmission::ADDED)
        {
            return false;
        }
        std::string Name;
        std::string Query;
        SplitStreamName(*pStream, Name, Query);
        pRtmp->SendRtmpOnFCSubscribe(Name.c_str(), uiStream);
        return true;
    }
    if (Command == "play")
    {
        Log(L"RTMP play");
        return Play(pContext, Values, uiStream);
    }
    const bool bPause = Command == "pause";
    const bool bDelete = Command == "deleteStream";
    const bool bClose = Command == "closeStream";
    if (bPause || bDelete || bClose)
    {
        Log(bPause ? L"RTMP pause" : bDelete ? L"RTMP delete stream" : L"RTMP close stream");
        CStickyPtr<CGuestMonitorChannel> Guest;
        if (FindGuest(pContext, Guest) == nullptr)
        {
            return false;
        }
        // Pause is a toggle decided by the guest's own state: PLAYING goes to READY and stops, any
        // other state goes to PLAYING and starts. For deleteStream and closeStream bStart is
        // false, so they always stop.
        const bool bStart = bPause && Guest->GetPlayState() != PLAYING;
        if (bStart)
        {
            // The frames missed meanwhile leave nothing to decode from but the next IDR.
            CMutualExclusionLock Lock(Guest->GetOutputLock(), INFINITE_TIMEOUT);
            Guest->SetVideoStarted(false);
        }
        if (bPause)
        {
            Guest->SetPlayState(bStart ? PLAYING : READY);
        }
        // The conversation keeps its guest number even after a stop, so a later play or pause
        // returns to the same guest while it exists.
        CGuestMonitorAdmission::SetStreaming(m_Manager, pContext, Guest.Get(), bStart);
        return true;
    }
    // Taken without an answer; lacking this branch, the command would end in the warning and the
    // null result below.
    if (Command == "getStreamLength")
    {
        Log(L"RTMP get stream length");
        return true;
    }
    LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, L"RTMP unknown command",
                       [&](SLogRecord& Record)
                       {
                           std::wstring Wide;
                           Utf8ToWide(Command.data(), Command.size(), Wide);
                           Record.AddStringParameter(L"Command", Wide);
                       });
    // Carries the player's transaction number, by which it matches a result to its command.
    pRtmp->SendRtmpResultNull(dTransaction, uiStream);
    return true;
}

} // namespace tvx
