/*
 * Answers the RTSP requests of a player and takes its guest from creation to its end. DESCRIBE
 * creates the guest and stores its ID on the conversation as the session number; SETUP, PLAY and
 * the parameter requests find the guest again through that number, so DESCRIBE has to come first.
 * DESCRIBE sends no success answer here: it leaves its URL and CSeq with the guest and starts
 * streaming. The text answers built here go out through one function that places them behind
 * queued media. A request handler returns false, without answering, when the host carries no HTTP
 * conversation.
 */
#include "web/RtspServer.h"

#include <charconv>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "foundation/TextUtilities.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "manager/GuestMonitorTermination.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "manager/streams/MediaStream.h"
#include "manager/streams/MediaStreamsMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "records/CaptureDeviceStatus.h"
#include "transport/NetworkConnectionsProvider.h"
#include "transport/PacketsSender.h"
#include "web/GuestMediaDistribution.h"
#include "web/GuestMonitorAdmission.h"
#include "web/GuestSdp.h"
#include "web/RtpPacketizer.h"
#include "web/RtspTransport.h"

namespace tvx
{

namespace
{

constexpr int32_t SERVING_RTSP = 4;
// The guest's play states: DESCRIBE sets READY before streaming begins, and PLAY moves the guest
// to PLAYING.
constexpr int32_t PLAYING = 2;
constexpr int32_t READY = 1;

// The pointers may be used only after GetRequest has returned true; until then either may be null.
struct SRequest
{
    CMessagingConnectionContext* m_pContext = nullptr;
    CHttpConversation* m_pHttp = nullptr;
    int32_t m_iCSeq = 0;
};

// The request's conversation and CSeq; counts the request (the conversation's first announces the
// node).
bool GetRequest(CMessagingProtocolManagement& Manager, IWebConversationHost* pHost, SRequest& Request)
{
    Request.m_pContext = dynamic_cast<CMessagingConnectionContext*>(pHost);
    Request.m_pHttp = Request.m_pContext != nullptr ? Request.m_pContext->GetHttpConversation() : nullptr;
    if (Request.m_pHttp == nullptr)
    {
        return false;
    }
    Request.m_iCSeq = Request.m_pHttp->GetCSeq();
    Manager.CountWebConversationRequest(Request.m_pContext);
    return true;
}

// Gives two finished lines, such as "RTSP/1.0 454 Session Not Found" and "CSeq: 3". The empty line
// that closes the header is left to the caller, which may append more headers first.
std::string StatusLine(int32_t iCode, const char* szReason, int32_t iCSeq)
{
    return "RTSP/1.0 " + std::to_string(iCode) + " " + szReason + "\r\nCSeq: " + std::to_string(iCSeq) +
           "\r\n";
}

// The request's URL from "rtsp://" to the end of its path, without a user and password a player
// may have put in it (the URL goes back into the SDP and RTP-Info).
std::string GetRequestUrl(CHttpConversation* pHttp)
{
    std::string Url = pHttp->GetRtspAbsoluteUrl();
    // The query is cut first, so a '/' or '@' inside it cannot be taken for part of the host or
    // path.
    Url = Url.substr(0, Url.find('?'));
    const size_t uHost = Url.find("://");
    if (uHost != std::string::npos)
    {
        const size_t uPath = Url.find('/', uHost + 3);
        const size_t uAt = Url.rfind('@', uPath == std::string::npos ? std::string::npos : uPath);
        if (uAt != std::string::npos && uAt > uHost)
        {
            Url.erase(uHost + 3, uAt + 1 - (uHost + 3));
        }
    }
    return Url;
}

// Looks the guest up by the number HandleDescribe stored on the conversation; 0 counts as no
// guest. Callers keep Holder for as long as they use the returned pointer.
CGuestMonitorChannel* FindGuest(CMessagingProtocolManagement& Manager, const SRequest& Request,
                                CStickyPtr<CGuestMonitorChannel>& Holder)
{
    const int32_t iGuestID = Request.m_pHttp->GetRtspSessionNumber();
    CGuestMonitorChannelsManager* pGuests = Manager.GetGuestMonitorChannels();
    return iGuestID != 0 && pGuests != nullptr ? pGuests->FindChannel(iGuestID, Holder) : nullptr;
}

// pGuest may be null for a request without a guest. Text must already end with the empty line that
// closes the header.
bool Reply(CGuestMonitorChannel* pGuest, const SRequest& Request, const std::string& Text)
{
    return CGuestMediaDistribution::SendBehindMedia(pGuest, Request.m_pContext, Text);
}

// The guest's ID is the session identifier, so guest 17 gives "Session: 17". Without a guest the
// result is empty, and callers can append it unconditionally.
std::string SessionLine(CGuestMonitorChannel* pGuest)
{
    return pGuest != nullptr ? "Session: " + std::to_string(pGuest->GetGuestID()) + "\r\n" : std::string();
}

// An error reply; it names the session when there is a guest.
bool ReplyStatus(CGuestMonitorChannel* pGuest, const SRequest& Request, int32_t iCode, const char* szReason)
{
    return Reply(pGuest, Request,
                 StatusLine(iCode, szReason, Request.m_iCSeq) + SessionLine(pGuest) +
                     "Content-Length: 0\r\n\r\n");
}

void LogWarning(CMessagingProtocolManagement& Manager, const wchar_t* wszText, const std::string& Detail = {},
                const wchar_t* wszDetail = nullptr)
{
    LogRecordIfEnabled(Manager.GetLogger(), ellWarning, wszText,
                       [&](SLogRecord& Record)
                       {
                           if (wszDetail != nullptr)
                           {
                               std::wstring Wide;
                               Utf8ToWide(Detail.data(), Detail.size(), Wide);
                               Record.AddTextParameter(wszDetail, Wide.c_str());
                           }
                       });
}

} // namespace

// Works before DESCRIBE too: the lookup's result is not tested, and a missing guest just means
// that the reply is sent with a null one.
bool CRtspServer::HandleOptions(IWebConversationHost* pHost)
{
    TVX_STATE_SCOPE("MPM::HRTSPOQ");
    SRequest Request;
    if (!GetRequest(m_Manager, pHost, Request))
    {
        return false;
    }
    CStickyPtr<CGuestMonitorChannel> Guest;
    FindGuest(m_Manager, Request, Guest);
    return Reply(
        Guest.Get(), Request,
        StatusLine(200, "OK", Request.m_iCSeq) +
            "Public: DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER, SET_PARAMETER, OPTIONS\r\n\r\n");
}

// The order matters: identify the user, end the earlier guest, split the path, admit the new
// guest, check its channels, then start streaming. True at the end means that streaming was
// requested, not that an answer has gone out.
bool CRtspServer::HandleDescribe(IWebConversationHost* pHost, const std::string& Url)
{
    TVX_STATE_SCOPE("MPM::HRTSPDQ");
    SRequest Request;
    if (!GetRequest(m_Manager, pHost, Request))
    {
        return false;
    }
    const size_t uQuery = Url.find('?');
    CURLParametersMap Parameters;
    if (uQuery != std::string::npos)
    {
        Parameters.FromBuffer(Url.data() + uQuery + 1, Url.size() - uQuery - 1);
    }
    std::string Path;
    // The prefix and extension are thus matched in any case, and the stream name is passed on in
    // lower case. The query is left out, so parameter values keep their case.
    AssignLowerCase(Url.data(), uQuery == std::string::npos ? Url.size() : uQuery, Path);
    if (m_Manager.HasWebLogins())
    {
        m_Manager.CheckForUserInAuthorizationHeader(Request.m_pContext, "DESCRIBE");
        m_Manager.CheckForUserInQueryParameters(Request.m_pContext, Parameters);
    }
    // A second DESCRIBE on the conversation replaces its guest.
    CGuestMonitorTermination::End(m_Manager, Request.m_pContext);

    constexpr size_t NAME_START = 8; // after "/stream/"
    // The name ends at the first '/' or '.' after the prefix. "/stream/cam1.sdp" gives uEnd 12,
    // hence the name "cam1" and the extension ".sdp"; "/stream/cam1" has no end mark and is
    // answered 404.
    const size_t uEnd = Path.compare(0, NAME_START, "/stream/") == 0 ? Path.find_first_of("/.", NAME_START)
                                                                     : std::string::npos;
    if (uEnd == std::string::npos)
    {
        return ReplyStatus(nullptr, Request, 404, "Not Found");
    }
    const std::string Name = Path.substr(NAME_START, uEnd - NAME_START);
    std::string Extension = Path.substr(uEnd);
    // One trailing slash is tolerated, so ".sdp/" counts as ".sdp". For "/stream/cam1/x.sdp" the
    // remainder is "/x.sdp", which fails the test below.
    if (!Extension.empty() && Extension.back() == '/')
    {
        Extension.pop_back();
    }
    if (Extension != ".sdp")
    {
        LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning,
                           L"Invalid URL format for RTSP describe command.",
                           [&](SLogRecord& Record)
                           {
                               std::wstring Wide;
                               Utf8ToWide(Path.data(), Path.size(), Wide);
                               Record.AddTextParameter(L"Query", Wide.c_str());
                               Utf8ToWide(Extension.data(), Extension.size(), Wide);
                               Record.AddTextParameter(L"Extension", Wide.c_str());
                           });
        return ReplyStatus(nullptr, Request, 404, "Not Found");
    }
    CStickyPtr<CGuestMonitorChannel> Guest;
    const int32_t iResult = CGuestMonitorAdmission::Add(m_Manager, Request.m_pContext, Name, Guest);
    if (iResult == CGuestMonitorAdmission::ACCESS_DENIED)
    {
        return m_Manager.RequestContextAuthentication(Request.m_pContext);
    }
    if (iResult != CGuestMonitorAdmission::ADDED)
    {
        return ReplyStatus(nullptr, Request, 404, "Not Found");
    }
    Request.m_pHttp->SetRtspSessionNumber(Guest->GetGuestID());
    Guest->SetServingMode(SERVING_RTSP);
    // The success answer is written later, so the guest keeps what it needs: the URL without
    // credentials and this request's CSeq.
    Guest->SetDescribeRequest(GetRequestUrl(Request.m_pHttp), Request.m_iCSeq);
    CCaptureDeviceStatus Status;
    // A negative index stands for a medium the guest lacks. It passes because the sizes are
    // compared as signed numbers; an unsigned comparison would reject it. With two video channels,
    // index 1 passes and index 2 is answered 404.
    if (!m_Manager.GetLastDeviceStatus(Guest->GetDeviceID(), Status) ||
        static_cast<int32_t>(Status.m_VideoChannels.size()) <= Guest->GetVideoChannelIndex() ||
        static_cast<int32_t>(Status.m_AudioChannels.size()) <= Guest->GetAudioChannelIndex())
    {
        // The guest is already admitted and tied to the conversation, so it has to be ended before
        // the 404.
        CGuestMonitorTermination::End(m_Manager, Request.m_pContext);
        return ReplyStatus(nullptr, Request, 404, "Not Found");
    }
    Guest->SetPlayState(READY);
    CGuestMonitorAdmission::SetStreaming(m_Manager, Request.m_pContext, Guest.Get(), true);
    return true;
}

// Returns 200, 461 when the transport cannot be used, or 500 when no sender can be created or
// aimed. Reply starts as the client's own text and is extended or replaced on the way; the caller
// sends it only with 200.
int32_t CRtspServer::SetupChannel(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest,
                                  int32_t iTrack, const std::string& Transport, std::string& Reply)
{
    TVX_STATE_SCOPE("MPM::SRTSPC");
    Reply = Transport;
    const SRtspTransport Parsed = SRtspTransport::Parse(Transport, true);
    // Multicast goes only to the configured group, and only for a name that allows it.
    const bool bMulticast = Parsed.m_bMulticast;
    if (bMulticast && (Parsed.m_bInterleaved || !pGuest->IsMulticastAllowed() || !m_Multicast.IsOn()))
    {
        return 461;
    }
    const std::string Peer = pContext->GetPeerAddressText();
    const std::string Target = bMulticast ? m_Multicast.GetGroup() : Peer;
    if (!Parsed.m_Destination.empty() && Parsed.m_Destination != Target)
    {
        LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, L"RTSP destination ignored",
                           [&](SLogRecord& Record)
                           {
                               std::wstring Wide;
                               Utf8ToWide(Parsed.m_Destination.data(), Parsed.m_Destination.size(), Wide);
                               Record.AddTextParameter(L"Destination", Wide.c_str());
                               pContext->AddConnectionInfoToLog(Record);
                           });
    }
    // Media types and track numbers run opposite ways: the guest's calls take 1 for video and 2
    // for audio, while HandlePlay writes trackID=2 for video and trackID=1 for audio.
    const int32_t iMediaType = iTrack == CGuestSdp::AUDIO_TRACK ? 2 : 1;
    if (Parsed.m_bInterleaved)
    {
        pGuest->SetPackaging(1);
        int32_t iChannel = Parsed.m_iInterleavedChannel;
        // When the client names no channel, video gets 0-1 and audio 2-3, so the tracks do not
        // collide on the connection, and the choice is added to the answer. A channel the client
        // named is already in the echoed text.
        if (iChannel < 0)
        {
            iChannel = iTrack == CGuestSdp::AUDIO_TRACK ? 2 : 0;
            Reply += ";interleaved=" + std::to_string(iChannel) + "-" + std::to_string(iChannel + 1);
        }
        if (iMediaType == 2)
        {
            pGuest->SetAudioInterleavedChannel(iChannel);
        }
        else
        {
            pGuest->SetVideoInterleavedChannel(iChannel);
        }
        return 200;
    }
    // A unicast request without a client port gives 0 here and is answered 461, as is a multicast
    // one when TakePortPair returns no positive port.
    const int32_t iPort = bMulticast ? m_Multicast.TakePortPair() : Parsed.m_iClientPort;
    if (iPort <= 0)
    {
        return 461;
    }
    pGuest->SetPackaging(2);
    CStickyPtr<IPacketsSender> Sender;
    // A repeated SETUP of a track keeps its sender and only aims it anew; one is created when the
    // track has none.
    if (pGuest->GetPacketsSender(iMediaType, Sender) == nullptr)
    {
        INetworkConnectionsProvider* pProvider = pContext->GetConnectionsProvider();
        IPacketsSender* pNew = pProvider != nullptr ? pProvider->CreateDatagramSender() : nullptr;
        if (pNew == nullptr)
        {
            return 500;
        }
        if (iMediaType == 2)
        {
            pGuest->SetAudioPacketsSender(pNew);
        }
        else
        {
            pGuest->SetVideoPacketsSender(pNew);
        }
    }
    const bool bAimed = iMediaType == 2 ? pGuest->SetAudioDestination(Target.c_str(), iPort, bMulticast)
                                        : pGuest->SetVideoDestination(Target.c_str(), iPort, bMulticast);
    if (!bAimed)
    {
        return 500;
    }
    if (bMulticast)
    {
        // The group and ports are the server's choice (RFC 2326 12.39): the answer names them.
        Reply = Transport.substr(0, Transport.find(';')) + ";multicast;destination=" + Target +
                ";port=" + std::to_string(iPort) + "-" + std::to_string(iPort + 1);
        return 200;
    }
    // Tells the player where the media comes from: server port 6970 adds ";server_port=6970-6971".
    // The port is read once the sender exists and has been aimed.
    const int32_t iServerPort = pGuest->GetServerPort(iTrack);
    Reply += ";server_port=" + std::to_string(iServerPort) + "-" + std::to_string(iServerPort + 1);
    return 200;
}

// Settles the track and checks the transport text before SetupChannel runs, so a request refused
// for either leaves the guest's transport as it was.
bool CRtspServer::HandleSetup(IWebConversationHost* pHost, const std::string& Url,
                              const std::string& Transport)
{
    TVX_STATE_SCOPE("MPM::HRTSPSQ");
    SRequest Request;
    if (!GetRequest(m_Manager, pHost, Request))
    {
        return false;
    }
    CStickyPtr<CGuestMonitorChannel> Guest;
    if (FindGuest(m_Manager, Request, Guest) == nullptr)
    {
        LogWarning(m_Manager, L"No guest monitor for RTSP setup");
        return ReplyStatus(nullptr, Request, 454, "Session Not Found");
    }
    // The track is sought from the most explicit source down: a trackID, the words audio or video
    // in the URL, then the guest's only medium. An unreadable trackID does not fall through to the
    // later sources. Zero means undecided, which a guest with both media and no hint keeps, and it
    // ends in 404.
    int32_t iTrack = 0;
    const size_t uTrack = Url.find("trackID=");
    if (uTrack != std::string::npos)
    {
        // Digits only, within range: a number that overflows names no track.
        const char* pDigits = Url.c_str() + uTrack + 8;
        const auto [pEnd, Error] = std::from_chars(pDigits, Url.c_str() + Url.size(), iTrack);
        if (Error != std::errc() || pEnd == pDigits)
        {
            iTrack = 0;
        }
    }
    else if (Url.find("audio") != std::string::npos)
    {
        iTrack = CGuestSdp::AUDIO_TRACK;
    }
    else if (Url.find("video") != std::string::npos)
    {
        iTrack = CGuestSdp::VIDEO_TRACK;
    }
    else if (Guest->GetVideoChannelIndex() < 0 || Guest->GetAudioChannelIndex() < 0)
    {
        iTrack = Guest->GetVideoChannelIndex() >= 0 ? CGuestSdp::VIDEO_TRACK : CGuestSdp::AUDIO_TRACK;
    }
    const bool bHasTrack = (iTrack == CGuestSdp::AUDIO_TRACK && Guest->GetAudioChannelIndex() >= 0) ||
                           (iTrack == CGuestSdp::VIDEO_TRACK && Guest->GetVideoChannelIndex() >= 0);
    if (!bHasTrack)
    {
        LogWarning(m_Manager, L"RTSP cannot decide which track to setup", Url, L"URL");
        return ReplyStatus(Guest.Get(), Request, 404, "Not Found");
    }
    // SetupChannel echoes this text into the answer's header, so it is checked before anything is
    // set up.
    if (!CGuestSdp::IsSafeText(Transport))
    {
        return ReplyStatus(Guest.Get(), Request, 400, "Bad Request");
    }
    std::string TransportReply;
    const int32_t iCode = SetupChannel(Request.m_pContext, Guest.Get(), iTrack, Transport, TransportReply);
    if (iCode != 200)
    {
        return ReplyStatus(Guest.Get(), Request, iCode,
                           iCode == 461 ? "Unsupported Transport" : "Internal Server Error");
    }
    // The session line is written out here because SETUP adds the timeout to it, which RTSP counts
    // in seconds.
    return Reply(Guest.Get(), Request,
                 StatusLine(200, "OK", Request.m_iCSeq) + "Session: " + std::to_string(Guest->GetGuestID()) +
                     ";timeout=60\r\nTransport: " + TransportReply + "\r\n\r\n");
}

// Pairs the sequence number of the track's next packet with the stream's reference time in the
// track's clock, which lets a player line up audio and video. Without a clock rate, stream or
// reference time the result is empty, and the caller's URL entry stands alone.
std::string CRtspServer::GetRtpInfoValues(CGuestMonitorChannel* pGuest, int32_t iMediaType)
{
    const int32_t iIndex = iMediaType == 1 ? pGuest->GetVideoChannelIndex() : pGuest->GetAudioChannelIndex();
    uint64_t ui64Reference = 0;
    const int32_t iClock = CGuestMediaDistribution::GetClockRate(pGuest, iMediaType);
    CMediaStreamsMap* pStreams = m_Manager.GetMediaStreams();
    CStickyPtr<CMediaStream> Stream;
    if (iClock <= 0 || pStreams == nullptr ||
        pStreams->GetMediaStream({pGuest->GetDeviceID(), iMediaType, iIndex}, Stream) == nullptr ||
        !Stream->GetReferenceTimestamp(&ui64Reference))
    {
        return {};
    }
    return ";seq=" + std::to_string(pGuest->GetNextSequenceNumber(iMediaType)) +
           ";rtptime=" + std::to_string(CRtpPacketizer::ToRtpTime(ui64Reference, iClock));
}

bool CRtspServer::HandlePlay(IWebConversationHost* pHost)
{
    TVX_STATE_SCOPE("MPM::HRTSPPQ");
    SRequest Request;
    if (!GetRequest(m_Manager, pHost, Request))
    {
        return false;
    }
    CStickyPtr<CGuestMonitorChannel> Guest;
    if (FindGuest(m_Manager, Request, Guest) == nullptr)
    {
        LogWarning(m_Manager, L"No guest monitor for RTSP play");
        return ReplyStatus(nullptr, Request, 454, "Session Not Found");
    }
    const std::string Url = GetRequestUrl(Request.m_pHttp);
    std::string Extra;
    // RTP-Info is built on the URL the guest holds, not on this request's. If that is empty or
    // fails the text check, the header is left out and PLAY still succeeds.
    const std::string Base = Guest->GetRequestUrl();
    if (!Base.empty() && CGuestSdp::IsSafeText(Base))
    {
        std::string Tracks;
        if (Guest->GetVideoChannelIndex() >= 0)
        {
            Tracks = "url=" + Base + "/trackID=2" + GetRtpInfoValues(Guest.Get(), 1);
        }
        if (Guest->GetAudioChannelIndex() >= 0)
        {
            // The comma separates this entry from the video entry and is left out when audio comes
            // first.
            Tracks +=
                (Tracks.empty() ? "url=" : ",url=") + Base + "/trackID=1" + GetRtpInfoValues(Guest.Get(), 2);
        }
        Extra = "RTP-Info: " + Tracks + "\r\n";
    }
    Guest->SetPlayState(PLAYING);
    return Reply(Guest.Get(), Request,
                 StatusLine(200, "OK", Request.m_iCSeq) + SessionLine(Guest.Get()) + Extra + "\r\n");
}

bool CRtspServer::HandleTeardown(IWebConversationHost* pHost)
{
    TVX_STATE_SCOPE("MPM::HRTSPTDQ");
    SRequest Request;
    if (!GetRequest(m_Manager, pHost, Request))
    {
        return false;
    }
    const int32_t iGuestID = Request.m_pHttp->GetRtspSessionNumber();
    LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, L"Received RTSP Tear Down",
                       [&](SLogRecord& Record) { Record.AddIntParameter(L"Monitor ID", iGuestID); });
    CGuestMonitorTermination::End(m_Manager, Request.m_pContext);
    // Answered with a null guest because it has just been ended.
    return Reply(nullptr, Request, StatusLine(200, "OK", Request.m_iCSeq) + "\r\n");
}

// Deals with a reply instead of a request, so nothing is counted or answered here; the values go
// on to the stream push. False also results when the host or the distribution is missing or of
// another type.
bool CRtspServer::HandleServerReply(IWebConversationHost* pHost, int32_t iStatusCode,
                                    const std::string& Transport, const std::string& Session)
{
    auto* pDistribution = dynamic_cast<CGuestMediaDistribution*>(m_Manager.GetGuestMediaDistribution());
    auto* pContext = dynamic_cast<CMessagingConnectionContext*>(pHost);
    return pDistribution != nullptr && pContext != nullptr &&
           pDistribution->GetStreamPush().HandleRtspServerReply(pContext, iStatusCode, Transport, Session);
}

// Reports no parameters, whatever was asked. Players commonly use this request to keep a session
// alive; it gets 200 even without a guest, then without a session line.
bool CRtspServer::HandleGetParameter(IWebConversationHost* pHost)
{
    TVX_STATE_SCOPE("MPM::HRTSPGPQ");
    SRequest Request;
    if (!GetRequest(m_Manager, pHost, Request))
    {
        return false;
    }
    CStickyPtr<CGuestMonitorChannel> Guest;
    FindGuest(m_Manager, Request, Guest);
    return Reply(Guest.Get(), Request,
                 StatusLine(200, "OK", Request.m_iCSeq) + SessionLine(Guest.Get()) +
                     "Content-Type: text/parameters\r\nContent-Length: 0\r\n\r\n");
}

// Acknowledges the request with 200, with or without a guest; no parameter is applied here.
bool CRtspServer::HandleSetParameter(IWebConversationHost* pHost)
{
    TVX_STATE_SCOPE("MPM::HRTSPSPQ");
    SRequest Request;
    if (!GetRequest(m_Manager, pHost, Request))
    {
        return false;
    }
    CStickyPtr<CGuestMonitorChannel> Guest;
    FindGuest(m_Manager, Request, Guest);
    return Reply(Guest.Get(), Request,
                 StatusLine(200, "OK", Request.m_iCSeq) + SessionLine(Guest.Get()) + "\r\n");
}

} // namespace tvx
