/*
 * Pushes a stream to another server over RTSP or RTMP by driving a guest monitor through the
 * client side of the protocol. Start parses the target, creates the guest and its connection, and
 * puts the guest's ID on the connection, through which later handlers find the guest again. RTSP
 * then runs ANNOUNCE, SETUP for audio, SETUP for video and RECORD, each sent when the previous
 * reply arrives; the guest's push state says which reply is awaited. RTMP runs connect,
 * createStream and publish, told apart by transaction number. Shared between calls are the guest's
 * own state and the session map, which is guarded by m_Lock.
 */
#include "web/StreamPush.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Base64.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/TextUtilities.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/AMF0Value.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/RtmpConversation.h"
#include "protocol/conversations/RtmpPacket.h"
#include "records/MonitorIdentification.h"
#include "transport/InternetConnection.h"
#include "transport/NetworkConnectionsProvider.h"
#include "transport/PacketsSender.h"
#include "web/GuestFlvPackager.h"
#include "web/GuestMonitorAdmission.h"
#include "web/GuestSdp.h"
#include "web/RtspTransport.h"
#include "web/StreamSourceIdentifier.h"

namespace tvx
{

namespace
{

constexpr int32_t SERVING_RTSP = 4;
// The server's consent moves a guest between these two: the connect handlers set READY, and an
// accepted RECORD or a started publish sets PLAYING.
constexpr int32_t READY = 1;
constexpr int32_t PLAYING = 2;
// The packaging decides what SETUP asks for: channels inside the RTSP connection, or a UDP port
// pair bound for each track.
constexpr int32_t PACKAGING_INTERLEAVED = 1;
constexpr int32_t PACKAGING_UDP = 2;
constexpr int32_t TRANSPORT_UDP = 2;
constexpr uint32_t RTMP_AMF0_COMMAND = 20;
// Pairs of the allocator tried for a UDP sender before the setup gives up.
constexpr int32_t PORT_PAIR_TRIES = 16;

// The prefix must be given in lower case, because only the text is lowered. The length is capped
// at the text's own, so a text shorter than the prefix compares unequal instead of being read past
// its end.
bool StartsWithNoCase(const std::string& Text, const char* szPrefix)
{
    std::string Start;
    AssignLowerCase(Text.data(), std::min(Text.size(), strlen(szPrefix)), Start);
    return Start == szPrefix;
}

CHttpConversation* GetHttp(CMessagingConnectionContext* pContext)
{
    return pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
}

} // namespace

// Splits the target into scheme, credentials, host, port and path, and builds a name from it
// without the credentials. On false, Parsed may be partly filled and must not be used.
bool SStreamPushUrl::Parse(const std::string& Url, SStreamPushUrl& Parsed)
{
    Parsed = SStreamPushUrl();
    for (const char c : Url)
    {
        // The name ends up inside RTSP request lines, so a space or line break in it would change
        // the request. The cast matters where char is signed: bytes from 0x80 up would be negative
        // there and be refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
        {
            return false;
        }
    }
    if (StartsWithNoCase(Url, "rtmp://"))
    {
        Parsed.m_bRtmp = true;
    }
    else if (!StartsWithNoCase(Url, "rtsp://"))
    {
        return false;
    }
    // Both accepted schemes are seven characters long with their slashes, so the authority starts
    // at the same offset for either.
    constexpr size_t AUTHORITY = 7;
    const size_t uPath = Url.find('/', AUTHORITY);
    const std::string Authority =
        Url.substr(AUTHORITY, uPath == std::string::npos ? std::string::npos : uPath - AUTHORITY);
    Parsed.m_Path = uPath == std::string::npos ? std::string() : Url.substr(uPath);
    // The last "@" ends the user information, so a password may contain a plain "@". A "/" in it
    // has to be percent-encoded, as the first "/" already ended the authority.
    const size_t uAt = Authority.rfind('@');
    std::string HostPort = Authority;
    if (uAt != std::string::npos)
    {
        const std::string UserInfo = Authority.substr(0, uAt);
        HostPort = Authority.substr(uAt + 1);
        // The split comes before the decoding, so an encoded colon stays part of its field:
        // "a%3Ab:p%40s" gives the user "a:b" and the password "p@s". Without a colon the whole
        // text is the user and the password is empty.
        const size_t uColon = UserInfo.find(':');
        Parsed.m_User = UserInfo.substr(0, uColon);
        Parsed.m_Password = uColon == std::string::npos ? std::string() : UserInfo.substr(uColon + 1);
        UrlDecode(Parsed.m_User);
        UrlDecode(Parsed.m_Password);
    }
    const size_t uColon = HostPort.find(':');
    Parsed.m_Host = HostPort.substr(0, uColon);
    Parsed.m_iPort = Parsed.m_bRtmp ? CStreamPush::DEFAULT_RTMP_PORT : CStreamPush::DEFAULT_RTSP_PORT;
    if (uColon != std::string::npos)
    {
        const std::string Port = HostPort.substr(uColon + 1);
        // At most five digits reach atoi, so the number cannot overflow; 99999 passes here and
        // fails the range check below. A colon with nothing after it is refused rather than taken
        // as the default port.
        if (Port.empty() || Port.size() > 5 || Port.find_first_not_of("0123456789") != std::string::npos)
        {
            return false;
        }
        Parsed.m_iPort = atoi(Port.c_str());
    }
    // Bracketed IPv6 hosts are refused, since the first colon was taken as the start of the port.
    if (Parsed.m_Host.empty() || Parsed.m_Host.find_first_of("[]") != std::string::npos ||
        Parsed.m_iPort < 1 || Parsed.m_iPort > 65535)
    {
        return false;
    }
    // The name keeps the port only if the URL had one, and leaves out the user and password
    // because it is logged and sent as the request's URL.
    Parsed.m_Name = Url.substr(0, AUTHORITY) + HostPort + Parsed.m_Path;
    return true;
}

CStreamPush::CStreamPush(CMessagingProtocolManagement& Manager)
    : m_Manager(Manager)
{
}

// Returns the guest's ID, or 0 when the push could not be set up. A non-zero result means only
// that the connection was started; the server's answers arrive later through the handlers below.
int32_t CStreamPush::Start(INetworkConnectionsProvider* pProvider, const std::string& StreamName,
                           const std::string& Url)
{
    TVX_STATE_SCOPE("MPM::SSP");
    SStreamPushUrl Target;
    SStreamSourceIdentifier Identifier;
    CConnectionsSet* pConnections = m_Manager.GetConnectionsSet();
    // Everything that can be checked without side effects is checked first, so a refusal here
    // leaves no guest to remove.
    if (pProvider == nullptr || pConnections == nullptr || m_Manager.IsStopping() ||
        !SStreamPushUrl::Parse(Url, Target) || !CGuestMonitorAdmission::Parse(StreamName, Identifier))
    {
        LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, L"Stream push refused",
                           [&](SLogRecord& Record) { Record.AddUtf8StringParameter(L"Stream", StreamName); });
        return 0;
    }
    CStickyPtr<CGuestMonitorChannel> Guest;
    if (CGuestMonitorAdmission::Make(m_Manager, Identifier, Guest) != CGuestMonitorAdmission::ADDED)
    {
        LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, L"No device stream to push",
                           [&](SLogRecord& Record) { Record.AddUtf8StringParameter(L"Stream", StreamName); });
        return 0;
    }
    const int32_t iGuestID = Guest->GetGuestID();
    Guest->SetName(Target.m_Name);
    // The target's name is also what the later requests are built from: the RTSP methods use it as
    // their URL, and the RTMP ones parse it again for application and stream.
    Guest->SetDescribeRequest(Target.m_Name, 0);
    if (Target.m_bRtmp)
    {
        Guest->SetServingMode(CGuestFlvPackager::SERVING_RTMP);
        // RTMP media goes only to a playing guest; it waits for the publish's start.
        Guest->SetPlayState(PLAYING);
    }
    else
    {
        Guest->SetServingMode(SERVING_RTSP);
        Guest->SetPackaging(Identifier.m_iTransport == TRANSPORT_UDP ? PACKAGING_UDP : PACKAGING_INTERLEAVED);
    }

    CStickyPtr<CMessagingConnectionContext> Context(
        new (std::nothrow) AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    CStickyPtr<IInternetConnection> Connection(pProvider->CreateReliableConnection());
    CGuestMonitorChannelsManager* pGuests = m_Manager.GetGuestMonitorChannels();
    // The guest already exists by now, so this failure has to delete it; otherwise it would stay
    // with the manager without a connection.
    if (!Context || !Connection)
    {
        pGuests->DeleteChannel(iGuestID);
        return 0;
    }
    Context->SetTransportProtocol(etpTCP);
    Context->StartTcpClientProtocol(&m_Manager, Connection.Get(), false, Target.m_Host.c_str(), "",
                                    Target.m_iPort, false, m_Manager.GetLogger(), pProvider,
                                    Target.m_bRtmp ? ecfRtmp : ecfRtsp, false);
    // The session number carries the guest's ID for RTMP as well as RTSP. FindGuest reads it back,
    // and without it each handler would give up with its "no guest monitor ID" warning.
    Context->GetHttpConversation()->SetRtspSessionNumber(iGuestID);
    Context->SetStreamBuffer(Guest->GetOutputBuffer());
    // One connection to one server: merging would save it few sends and delay what the server's
    // own viewers see, so its media go as they come.
    Guest->SetMergeDelay(0);
    // The credentials travel with the context as wide text; SendAnnounce turns them back into
    // UTF-8 for its Authorization header.
    if (!Target.m_User.empty())
    {
        CMonitorIdentification Identification;
        Utf8ToWide(Target.m_User.data(), Target.m_User.size(), Identification.m_wsUserName);
        Utf8ToWide(Target.m_Password.data(), Target.m_Password.size(), Identification.m_wsPassword);
        Context->SetMonitorIdentification(&Identification);
    }
    Guest->SetConnectionContext(Context.Get());
    LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, L"Pushing stream",
                       [&](SLogRecord& Record)
                       {
                           Record.AddUtf8StringParameter(L"Stream", StreamName);
                           Record.AddUtf8StringParameter(L"Server", Target.m_Name);
                           Record.AddIntParameter(L"Monitor ID", iGuestID);
                       });
    if (Target.m_bRtmp)
    {
        CGuestMonitorAdmission::SetStreaming(m_Manager, Context.Get(), Guest.Get(), true);
    }
    // The guest, its ID and the credentials are attached before the context joins the set and
    // starts processing, because the connect handlers rely on all of them.
    pConnections->AddContext(Context.Get());
    Context->ProcessConnection();
    return iGuestID;
}

// Finds the guest whose ID the connection carries; 0 stands for none. Holder keeps the guest for
// the caller, so the returned pointer is to be used only while Holder lives. The two texts let
// each caller log its own reason for a failure.
CGuestMonitorChannel* CStreamPush::FindGuest(CMessagingConnectionContext* pContext, const wchar_t* wszNoId,
                                             const wchar_t* wszNoGuest,
                                             CStickyPtr<CGuestMonitorChannel>& Holder)
{
    CHttpConversation* pHttp = GetHttp(pContext);
    const int32_t iGuestID = pHttp != nullptr ? pHttp->GetRtspSessionNumber() : 0;
    if (iGuestID == 0)
    {
        LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, wszNoId, [](SLogRecord&) {});
        return nullptr;
    }
    CGuestMonitorChannelsManager* pGuests = m_Manager.GetGuestMonitorChannels();
    if (pGuests == nullptr || pGuests->FindChannel(iGuestID, Holder) == nullptr)
    {
        LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, wszNoGuest,
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Monitor ID", iGuestID); });
        return nullptr;
    }
    return Holder.Get();
}

// Prepares the guest for a fresh exchange on this connection. A guest bound to a different
// connection is left untouched and gives false; an unbound one, or one already bound to this
// connection, is taken.
bool CStreamPush::Restart(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest)
{
    CStickyPtr<CMessagingConnectionContext> Bound;
    if (pGuest->GetConnectionContext(Bound) != nullptr && Bound.Get() != pContext)
    {
        return false;
    }
    LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, L"Reset client session parameters",
                       [](SLogRecord&) {});
    pGuest->SetConnectionContext(pContext);
    {
        // The output lock is held just for the reset, so that whoever else takes it does not see
        // the output half cleared. The inner block releases it before m_Lock is taken, so the two
        // are not nested here.
        CMutualExclusionLock OutputLock(pGuest->GetOutputLock(), INFINITE_TIMEOUT);
        pGuest->Reset();
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // An identifier from an earlier connection must not go out with the new one's first SETUP.
    m_Sessions.erase(pGuest->GetGuestID());
    return true;
}

// False means that no guest was found. A guest bound to another connection still gives true, but
// is neither made ready nor set streaming.
bool CStreamPush::HandleRtspClientConnect(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::HRTSPCC");
    CStickyPtr<CGuestMonitorChannel> Guest;
    if (FindGuest(pContext, L"No guest monitor ID for RTSP client connect",
                  L"No guest monitor for RTSP client connect", Guest) == nullptr)
    {
        return false;
    }
    LogRecordIfEnabled(m_Manager.GetLogger(), ellInformation, L"RTSP Client Connect",
                       [&](SLogRecord& Record) { pContext->AddConnectionInfoToLog(Record); });
    if (Restart(pContext, Guest.Get()))
    {
        // Media waits for the server's answer to RECORD.
        Guest->SetPlayState(READY);
        CGuestMonitorAdmission::SetStreaming(m_Manager, pContext, Guest.Get(), true);
    }
    return true;
}

// Unlike its RTSP counterpart, this also fails when the guest belongs to another connection,
// because no handshake may then start for it. The guest is made READY before the handshake, so the
// later PLAYING from the publish status is not overwritten.
bool CStreamPush::HandleRtmpClientConnect(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::HRTMPCC");
    CStickyPtr<CGuestMonitorChannel> Guest;
    if (FindGuest(pContext, L"No guest monitor ID for RTMP client connect",
                  L"No guest monitor for RTMP client connect", Guest) == nullptr)
    {
        return false;
    }
    LogRecordIfEnabled(m_Manager.GetLogger(), ellInformation, L"RTMP Client Connect",
                       [&](SLogRecord& Record) { pContext->AddConnectionInfoToLog(Record); });
    CRtmpConversation* pRtmp = pContext->GetRtmpConversation();
    if (!Restart(pContext, Guest.Get()) || pRtmp == nullptr)
    {
        return false;
    }
    // Media waits for the server's word that the publish started.
    Guest->SetPlayState(READY);
    return pRtmp->StartRtmpClientHandshake();
}

namespace
{

// The application (the path up to its last "/") and the stream (after it) of a pushed guest's URL.
bool SplitRtmpPath(const std::string& Name, SStreamPushUrl& Url, std::string& Application,
                   std::string& Stream)
{
    if (!SStreamPushUrl::Parse(Name, Url) || !Url.m_bRtmp)
    {
        return false;
    }
    // The query is cut off before the split: "/live/cam/one?x=1" gives the application "live/cam"
    // and the stream "one". Both parts are required, so "/one" and "/live/" are refused.
    const std::string Path = Url.m_Path.substr(0, Url.m_Path.find('?'));
    const size_t uLast = Path.rfind('/');
    if (uLast == std::string::npos || uLast == 0 || uLast + 1 >= Path.size())
    {
        return false;
    }
    Application = Path.substr(1, uLast - 1);
    Stream = Path.substr(uLast + 1);
    return true;
}

AMF0Value TextValue(const std::string& Text)
{
    AMF0Value Value;
    Value.SetStringFromString(Text);
    return Value;
}

AMF0Value NumberValue(double dValue)
{
    AMF0Value Value;
    Value.SetNumber(dValue);
    return Value;
}

AMF0Value NullValue()
{
    AMF0Value Value;
    Value.SetNull();
    return Value;
}

// Replies carry the number of the command they answer, and HandleRtmpPacket tells the two
// "_result" messages apart by it. The numbers therefore have to differ from each other and from 0,
// which stands for a missing number there.
constexpr double CONNECT_TRANSACTION = 1;
constexpr double CREATE_STREAM_TRANSACTION = 2;
constexpr int COMMAND_ROOM = 2048;

} // namespace

// Opens the RTMP command exchange once the handshake is over. The URL is parsed again from the
// guest's name, so a target without both application and stream fails here, not in Start.
bool CStreamPush::HandleRtmpClientHandshakeDone(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::SRTMPC");
    CStickyPtr<CGuestMonitorChannel> Guest;
    CRtmpConversation* pRtmp = pContext->GetRtmpConversation();
    SStreamPushUrl Url;
    std::string Application;
    std::string Stream;
    if (pRtmp == nullptr ||
        FindGuest(pContext, L"No guest monitor ID for RTMP connect", L"No guest monitor for RTMP connect",
                  Guest) == nullptr ||
        !SplitRtmpPath(Guest->GetName(), Url, Application, Stream))
    {
        return false;
    }
    AMF0Object Properties;
    Properties.AddProperty("app", TextValue(Application));
    Properties.AddProperty("type", TextValue("nonprivate"));
    Properties.AddProperty("flashVer", TextValue("FMLE/3.0 (compatible; TVX)"));
    // The port is always written out, even when it is the default, and the stream is left out
    // because it is named only in the publish.
    Properties.AddProperty(
        "tcUrl", TextValue("rtmp://" + Url.m_Host + ":" + std::to_string(Url.m_iPort) + "/" + Application));
    AMF0Value Object;
    Object.SetObject(std::move(Properties));
    AMF0ValueList Values;
    Values.Add(TextValue("connect"));
    Values.Add(NumberValue(CONNECT_TRANSACTION));
    Values.Add(std::move(Object));
    // The chunk size is announced before the first command, and if that fails the command is not
    // sent.
    return pRtmp->SendRtmpSetChunkSize(PUBLISH_CHUNK_SIZE) && pRtmp->SendCommandList(Values, COMMAND_ROOM, 0);
}

// Takes the server's commands and sends the next one: the reply to connect leads to createStream,
// and the reply to createStream leads to publish. False reports a message that cannot be used or a
// publish that did not start.
bool CStreamPush::HandleRtmpPacket(CMessagingConnectionContext* pContext, SRtmpPacket& Packet)
{
    TVX_STATE_SCOPE("MPM::HRTMPPR");
    CRtmpConversation* pRtmp = pContext->GetRtmpConversation();
    if (Packet.m_uiTypeId != RTMP_AMF0_COMMAND || pRtmp == nullptr || Packet.m_pPayload == nullptr ||
        Packet.m_uiLength == 0 || Packet.m_uiLength > MAX_RTMP_MESSAGE_LENGTH)
    {
        // Messages of other types are none of this exchange's business and count as handled; a
        // command with no payload or an excessive length is a failure.
        return Packet.m_uiTypeId != RTMP_AMF0_COMMAND;
    }
    AMF0ValueList Values;
    Values.Decode(Packet.m_pPayload, 0, static_cast<int>(Packet.m_uiLength));
    const std::string* pCommand = Values.GetCount() > 0 ? Values[0].GetString() : nullptr;
    CStickyPtr<CGuestMonitorChannel> Guest;
    if (pCommand == nullptr || FindGuest(pContext, L"No guest monitor ID for RTMP reply",
                                         L"No guest monitor for RTMP reply", Guest) == nullptr)
    {
        return false;
    }
    // A missing or non-numeric transaction becomes 0, which matches neither command sent, so such
    // a "_result" is passed over.
    const double dTransaction =
        Values.GetCount() > 1 && Values[1].GetType() == eamfNumber ? Values[1].GetNumber() : 0.0;
    if (*pCommand == "_result" && dTransaction == CONNECT_TRANSACTION)
    {
        AMF0ValueList Create;
        Create.Add(TextValue("createStream"));
        Create.Add(NumberValue(CREATE_STREAM_TRANSACTION));
        Create.Add(NullValue());
        return pRtmp->SendCommandList(Create, COMMAND_ROOM, 0);
    }
    if (*pCommand == "_result" && dTransaction == CREATE_STREAM_TRANSACTION)
    {
        SStreamPushUrl Url;
        std::string Application;
        std::string Stream;
        // The values of this reply are the command name, the transaction, a command object and
        // then the new stream's number, hence index 3.
        const double dStream =
            Values.GetCount() > 3 && Values[3].GetType() == eamfNumber ? Values[3].GetNumber() : 0.0;
        // Written as a negated range so that NaN, for which every comparison is false, is refused
        // too. The upper bound keeps the conversion to a 32-bit integer defined.
        if (!(dStream >= 1 && dStream <= INT32_MAX) ||
            !SplitRtmpPath(Guest->GetName(), Url, Application, Stream))
        {
            LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, L"RTMP server created no stream",
                               [](SLogRecord&) {});
            return false;
        }
        Guest->SetRtmpStreamID(static_cast<int32_t>(dStream));
        return pRtmp->SendRtmpPublish(Stream.c_str(), "live", static_cast<uint32_t>(dStream));
    }
    if (*pCommand == "onStatus")
    {
        // The status details sit in the fourth value. If the object or its "code" is missing, the
        // code stays empty and counts as not started.
        const AMF0Object* pInfo = Values.GetCount() > 3 ? Values[3].GetObject() : nullptr;
        const AMF0Value* pCode = pInfo != nullptr ? pInfo->Find("code") : nullptr;
        const std::string Code =
            pCode != nullptr && pCode->GetString() != nullptr ? *pCode->GetString() : std::string();
        const bool bStarted = Code == "NetStream.Publish.Start";
        LogRecordIfEnabled(m_Manager.GetLogger(), bStarted ? ellInformation : ellWarning,
                           L"RTMP publish status",
                           [&](SLogRecord& Record)
                           {
                               Record.AddUtf8StringParameter(L"Code", Code);
                               Record.AddIntParameter(L"Monitor ID", Guest->GetGuestID());
                           });
        if (bStarted)
        {
            // This is where an RTMP guest's media is let through; until then it has been waiting
            // in READY.
            Guest->SetPlayState(PLAYING);
        }
        return bStarted;
    }
    if (*pCommand == "_error")
    {
        LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, L"RTMP server refused a command",
                           [&](SLogRecord& Record)
                           { Record.AddIntParameter(L"Transaction", static_cast<int32_t>(dTransaction)); });
    }
    // A refused command is only logged, and unknown commands are passed over; both count as
    // handled.
    return true;
}

// Starts the RTSP exchange with the stream's description. The reply comes to
// HandleRtspServerReply, which goes on to the track setups.
bool CStreamPush::SendAnnounce(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext,
                               const std::string& Sdp)
{
    TVX_STATE_SCOPE("MPM::SRTSPA");
    CHttpConversation* pHttp = GetHttp(pContext);
    if (pHttp == nullptr)
    {
        return false;
    }
    std::string FirstLine = "ANNOUNCE " + pGuest->GetName() + " RTSP/1.0";
    const CMonitorIdentification* pIdentification = pContext->GetMonitorIdentification();
    if (pIdentification != nullptr && !pIdentification->m_wsUserName.empty())
    {
        const std::string Credentials =
            WideToUtf8(pIdentification->m_wsUserName) + ":" + WideToUtf8(pIdentification->m_wsPassword);
        std::string Encoded;
        Base64EncodeToString(Credentials.data(), Credentials.size(), Encoded);
        // The header is appended to the request line after a line break, so it goes out as the
        // first header. For user "bob" and password "pw" the encoded text is "Ym9iOnB3".
        FirstLine += "\r\nAuthorization: Basic " + Encoded;
    }
    LogRecordIfEnabled(m_Manager.GetLogger(), ellInformation, L"Sending RTSP Announce",
                       [&](SLogRecord& Record)
                       { Record.AddIntParameter(L"Monitor ID", pGuest->GetGuestID()); });
    // The stage is set before sending, so a reply handled before the send returns already finds
    // it; the setup and RECORD steps keep the same order.
    pGuest->SetPushState(erpsAnnounceSent);
    const bool bSent = pHttp->SendRtspContent(FirstLine.c_str(), "application/sdp",
                                              reinterpret_cast<const uint8_t*>(Sdp.data()),
                                              static_cast<int32_t>(Sdp.size()));
    pGuest->SetDescribed(true);
    return bSent;
}

// Gives a complete header line with its line break, ready to be put before other headers, or
// nothing while the server has named no session, as before the first SETUP's reply.
std::string CStreamPush::GetSessionLine(int32_t iGuestID)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const auto Found = m_Sessions.find(iGuestID);
    return Found != m_Sessions.end() ? "Session: " + Found->second + "\r\n" : std::string();
}

// Returns the local port of the track's sender, creating the sender if needed, or 0 if none could
// be bound. A sender that already has a port is reused, so a repeated setup keeps the port.
int32_t CStreamPush::BindUdpSender(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest,
                                   int32_t iTrack, CGuestMonitorChannelsManager* pGuests)
{
    const int32_t iMediaType = iTrack == CGuestSdp::AUDIO_TRACK ? 2 : 1;
    CStickyPtr<IPacketsSender> Sender;
    if (pGuest->GetPacketsSender(iMediaType, Sender) != nullptr && Sender->GetPort() > 0)
    {
        return Sender->GetPort();
    }
    INetworkConnectionsProvider* pProvider = pContext->GetConnectionsProvider();
    for (int32_t iTry = 0; pProvider != nullptr && pGuests != nullptr && iTry < PORT_PAIR_TRIES; ++iTry)
    {
        const int32_t iPort = pGuests->AllocatePortPair();
        IPacketsSender* pNew = pProvider->CreateDatagramSenderAt(iPort);
        // The allocated port may be in use by something else, so the next pair is tried, up to
        // PORT_PAIR_TRIES times.
        if (pNew == nullptr)
        {
            continue;
        }
        if (iMediaType == 2)
        {
            pGuest->SetAudioPacketsSender(pNew);
        }
        else
        {
            pGuest->SetVideoPacketsSender(pNew);
        }
        return iPort;
    }
    return 0;
}

bool CStreamPush::SendSetup(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest,
                            int32_t iTrack)
{
    TVX_STATE_SCOPE("MPM::SRTSPPS");
    CHttpConversation* pHttp = GetHttp(pContext);
    if (pHttp == nullptr)
    {
        return false;
    }
    std::string Transport;
    if (pGuest->GetPackaging() == PACKAGING_UDP)
    {
        const int32_t iPort = BindUdpSender(pContext, pGuest, iTrack, m_Manager.GetGuestMonitorChannels());
        if (iPort == 0)
        {
            LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, L"No UDP port for RTSP push",
                               [&](SLogRecord& Record)
                               { Record.AddIntParameter(L"Monitor ID", pGuest->GetGuestID()); });
            return false;
        }
        // Only the first port is bound here, while the request names the pair: 6000 is announced
        // as "6000-6001".
        Transport = "RTP/AVP/UDP;client_port=" + std::to_string(iPort) + "-" + std::to_string(iPort + 1);
    }
    else
    {
        // Each track asks for two neighbouring channels, so tracks cannot overlap: track 0 gets
        // "0-1" and track 1 gets "2-3".
        Transport =
            "RTP/AVP/TCP;interleaved=" + std::to_string(2 * iTrack) + "-" + std::to_string(2 * iTrack + 1);
    }
    return pHttp->SendRtspRequest(
        "SETUP " + pGuest->GetName() + "/trackID=" + std::to_string(iTrack) + " RTSP/1.0",
        GetSessionLine(pGuest->GetGuestID()) + "Transport: " + Transport + ";mode=record\r\n");
}

bool CStreamPush::SendRecord(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest)
{
    TVX_STATE_SCOPE("MPM::SRTSPPR");
    CHttpConversation* pHttp = GetHttp(pContext);
    pGuest->SetPushState(erpsRecordSent);
    return pHttp != nullptr && pHttp->SendRtspRequest("RECORD " + pGuest->GetName() + " RTSP/1.0",
                                                      GetSessionLine(pGuest->GetGuestID()));
}

// A negative channel index means the guest has no such media, so its SETUP is skipped and the
// exchange moves straight on.
bool CStreamPush::ContinueAfterAnnounce(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest)
{
    if (pGuest->GetAudioChannelIndex() < 0)
    {
        return ContinueAfterAudio(pContext, pGuest);
    }
    // This presets the first channel that SendSetup is about to ask for. It stays in force if the
    // server's reply names none.
    pGuest->SetAudioInterleavedChannel(2 * CGuestSdp::AUDIO_TRACK);
    pGuest->SetPushState(erpsAudioSetupSent);
    return SendSetup(pContext, pGuest, CGuestSdp::AUDIO_TRACK);
}

// Reached after the audio reply, accepted or not, and directly when there is no audio. Without
// video the next request is already RECORD.
bool CStreamPush::ContinueAfterAudio(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest)
{
    if (pGuest->GetVideoChannelIndex() < 0)
    {
        return SendRecord(pContext, pGuest);
    }
    pGuest->SetVideoInterleavedChannel(2 * CGuestSdp::VIDEO_TRACK);
    pGuest->SetPushState(erpsVideoSetupSent);
    return SendSetup(pContext, pGuest, CGuestSdp::VIDEO_TRACK);
}

// Applies the Transport header of an accepted SETUP to the track: the channel to write on when
// interleaved, or the peer's address and port for UDP.
void CStreamPush::SetupChannel(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest,
                               int32_t iTrack, const std::string& Transport)
{
    const SRtspTransport Parsed = SRtspTransport::Parse(Transport, false);
    const bool bAudio = iTrack == CGuestSdp::AUDIO_TRACK;
    if (pGuest->GetPackaging() == PACKAGING_INTERLEAVED)
    {
        // The server may assign other channels than those requested, and its choice wins. A reply
        // without a channel leaves the preset one.
        if (Parsed.m_bInterleaved && Parsed.m_iInterleavedChannel >= 0)
        {
            if (bAudio)
            {
                pGuest->SetAudioInterleavedChannel(Parsed.m_iInterleavedChannel);
            }
            else
            {
                pGuest->SetVideoInterleavedChannel(Parsed.m_iInterleavedChannel);
            }
        }
        return;
    }
    const std::string Peer = pContext->GetPeerAddressText();
    const bool bAimed = Parsed.m_iClientPort > 0 &&
                        (bAudio ? pGuest->SetAudioDestination(Peer.c_str(), Parsed.m_iClientPort, false)
                                : pGuest->SetVideoDestination(Peer.c_str(), Parsed.m_iClientPort, false));
    // A track without a destination is only logged; the exchange continues, so the other track can
    // still be set up and recorded.
    if (!bAimed)
    {
        LogRecordIfEnabled(m_Manager.GetLogger(), ellWarning, L"No server port for RTSP push track",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Monitor ID", pGuest->GetGuestID());
                               Record.AddIntParameter(L"Track", iTrack);
                           });
    }
}

// Advances the RTSP exchange by one step according to the stage awaited. The result is that of the
// next request sent, or false when the server refused ANNOUNCE or RECORD.
bool CStreamPush::HandleRtspServerReply(CMessagingConnectionContext* pContext, int32_t iStatusCode,
                                        const std::string& Transport, const std::string& Session)
{
    TVX_STATE_SCOPE("MPM::HRTSPSR");
    CStickyPtr<CGuestMonitorChannel> Guest;
    if (FindGuest(pContext, L"No guest monitor ID for RTSP server reply",
                  L"No guest monitor for RTSP server reply", Guest) == nullptr)
    {
        return false;
    }
    CGuestMonitorChannel* pGuest = Guest.Get();
    // Read once at the start, because the steps below change the guest's push state.
    const int32_t iStage = pGuest->GetPushState();
    LogRecordIfEnabled(m_Manager.GetLogger(), iStatusCode == 200 ? ellInformation : ellError,
                       L"RTSP Server Reply",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"Code", iStatusCode);
                           Record.AddIntParameter(L"Client Stage", iStage);
                       });
    // The session the server named: its identifier, without parameters such as ";timeout=".
    const std::string Id = Session.substr(0, Session.find(';'));
    if (!Id.empty() && CGuestSdp::IsSafeText(Id) && Id.find(' ') == std::string::npos)
    {
        // Stored before the switch, so the request sent from there already carries it. The block
        // releases the lock first, because GetSessionLine takes the same one.
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        m_Sessions[pGuest->GetGuestID()] = Id;
    }
    const bool bAccepted = iStatusCode == 200;
    switch (iStage)
    {
        case erpsAnnounceSent:
            if (bAccepted)
            {
                return ContinueAfterAnnounce(pContext, pGuest);
            }
            pGuest->SetPushState(erpsAnnounceRefused);
            return false;
        case erpsAudioSetupSent:
            if (bAccepted)
            {
                SetupChannel(pContext, pGuest, CGuestSdp::AUDIO_TRACK, Transport);
            }
            else
            {
                // A refused track does not end the push. Its index is set to -1, the mark for
                // absent media, and the exchange goes on with the next track.
                pGuest->SetAudioChannelIndex(-1);
            }
            return ContinueAfterAudio(pContext, pGuest);
        case erpsVideoSetupSent:
            if (bAccepted)
            {
                SetupChannel(pContext, pGuest, CGuestSdp::VIDEO_TRACK, Transport);
            }
            else
            {
                pGuest->SetVideoChannelIndex(-1);
            }
            return SendRecord(pContext, pGuest);
        case erpsRecordSent:
            if (bAccepted)
            {
                // The server is now recording, so media held back since the connect may flow.
                pGuest->SetPlayState(PLAYING);
                pGuest->SetPushState(erpsRecording);
                return true;
            }
            pGuest->SetPushState(erpsRecordRefused);
            return false;
        // A reply in any other stage, such as one arriving after recording began, answers no
        // request of this exchange and gives false.
        default:
            return false;
    }
}

} // namespace tvx
