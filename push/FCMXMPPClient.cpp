/*
 * Keeps one XMPP stream to the FCM connection server, sending messages down to devices and
 * collecting what comes back. Connect builds the TCP connection, the secure session and the
 * reader; after that, connection events drive the work. A readable event runs ReadStream, which
 * cuts the text into tags, tracks nesting in m_TagStack and hands a finished stanza to
 * HandleStanza. That method steps m_iState through authentication and binding to ready, sends what
 * was queued, and then passes messages to HandleMessage. Stanzas leave through SendStanza, which
 * gathers them while the connection is busy until a writable event flushes them. Reports pile up
 * under m_Mutex and are swapped out by TakeReports, so that DeliverReports can run without the
 * client.
 */
#include "push/FCMXMPPClient.h"

#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Base64.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/DateTime.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/TextFormat.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlValueTree.h"
#include "manager/seams/FCMAppCallback.h"
#include "push/FCMConnectionEvents.h"
#include "security/StdSecureSession.h"
#include "transport/NetworkConnectionsProvider.h"

namespace tvx
{

namespace
{

constexpr char STREAM_END[] = "</stream:stream>";
// XMPP servers refuse an iq without an id.
constexpr char BIND_REQUEST[] =
    "<iq type=\"set\" id=\"bind_1\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"></bind></iq>";
constexpr wchar_t SASL_NAMESPACE[] = L"urn:ietf:params:xml:ns:xmpp-sasl";
constexpr wchar_t BIND_NAMESPACE[] = L"urn:ietf:params:xml:ns:xmpp-bind";
constexpr wchar_t GCM_NAMESPACE[] = L"google:mobile:data";

// The nack errors after which the token will never be delivered to again.
bool IsTokenGone(const std::string& Error)
{
    return Error == "DEVICE_UNREGISTERED" || Error == "BAD_REGISTRATION";
}

// The message envelope around a JSON object, followed by one space.
std::string MessageEnvelope(const std::string& Json)
{
    // The JSON travels as element text, so it is escaped on a copy: a "<" inside a JSON string
    // would otherwise open a tag.
    std::string Escaped = Json;
    EscapeXmlTextUtf8(Escaped);
    return "<message id=\"\"><gcm xmlns=\"google:mobile:data\">" + Escaped + "</gcm></message> ";
}

} // namespace

CFCMXMPPClient::CFCMXMPPClient()
{
    // The time is zero-padded to 16 digits, so the prefix has a fixed length. With a time of 5 the
    // prefix is "0x0000000000000005_" and the first message id is "0x0000000000000005_1".
    m_MessageIdPrefix =
        FormatText("0x%016llX_", static_cast<unsigned long long>(GetSystemTimeMicroseconds()));
}

CFCMXMPPClient::~CFCMXMPPClient()
{
    // Called before the mutex is taken, because an event handler already running for this client
    // needs that mutex to finish.
    CFCMConnectionEvents::GetInstance().ForgetClient(this);
    // The lock is local to the body, so it is released before the members, m_Mutex among them, are
    // destroyed.
    CMutualExclusionLock Lock(m_Mutex);
    CloseStream();
    // Wipes the key's bytes before the memory goes back.
    m_ServerKey.assign(m_ServerKey.size(), '\0');
}

// Host is the address Connect dials; Domain goes into the stream header and the SASL identity. The
// two may differ. No lock is taken here, so this must not run alongside a live stream.
void CFCMXMPPClient::SetServer(const std::string& Host, int iPort, const std::string& Domain)
{
    m_Host = Host;
    m_iPort = iPort;
    m_Domain = Domain;
}

void CFCMXMPPClient::SetApplication(const std::string& ApplicationName, int64_t i64SenderID,
                                    const std::string& ServerKey)
{
    m_ApplicationName = ApplicationName;
    m_i64SenderID = i64SenderID;
    m_ServerKey = ServerKey;
}

void CFCMXMPPClient::SetLogger(ILogger* pLogger)
{
    m_Logger = pLogger;
}

int CFCMXMPPClient::GetState()
{
    CMutualExclusionLock Lock(m_Mutex);
    return m_iState;
}

// Returns a copy made under the mutex, so the numbers belong together even while the polling
// thread counts.
SFCMClientCounters CFCMXMPPClient::GetCounters()
{
    CMutualExclusionLock Lock(m_Mutex);
    return m_Counters;
}

size_t CFCMXMPPClient::GetQueueLength()
{
    CMutualExclusionLock Lock(m_Mutex);
    return m_Queue.size();
}

bool CFCMXMPPClient::Connect(INetworkConnectionsProvider* pProvider)
{
    TVX_STATE_SCOPE("FCMXMPPC::Con");
    if (pProvider == nullptr)
    {
        return false;
    }
    CStickyPtr<IInternetConnection> Tcp(pProvider->CreateReliableConnection());
    if (!Tcp)
    {
        return false;
    }
    CMutualExclusionLock Lock(m_Mutex);
    // The reader goes before the session it reads from, and the plain source pointer goes with the
    // reader, which holds its reference. Unlike CloseStream, this path sends no closing tag on the
    // old stream.
    delete m_pReader;
    m_pReader = nullptr;
    m_pPlainSource = nullptr;
    if (m_Session)
    {
        m_Session->Disconnect();
        m_Session = nullptr;
    }
    if (m_pTcp != nullptr)
    {
        CFCMConnectionEvents::GetInstance().Unregister(m_pTcp);
    }
    m_pTcp = Tcp.Get();
    // Registered before the session starts to connect, so that the opened event can already find
    // this client.
    CFCMConnectionEvents::GetInstance().Register(m_pTcp, this);
    CStickyPtr<CStdSecureSession> Session(new (std::nothrow) AutoDeleteThreadObjectImpl<CStdSecureSession>());
    if (!Session)
    {
        m_iState = efcsNotConnected;
        return false;
    }
    Session->SetLogger(m_Logger.Get());
    Session->SetServerRole(false);
    if (m_pCertificateCheck != nullptr)
    {
        Session->SetCertificateCheck(m_pCertificateCheck);
    }
    // There are two layers of buffering: this reader feeds the session from TCP, while m_pReader
    // below holds the text that comes out of the session.
    Session->SetConnection(Tcp.Get(), new CBufferedConnectionReader(Tcp.Get(), FCM_READER_BUFFER_SIZE));
    m_Session = Session;
    m_pReader = new CBufferedConnectionReader(Session.Get(), FCM_READER_BUFFER_SIZE);
    m_pReader->SetDisconnectOnDestroy(true);
    // Set before the attempt starts, because HandleConnectionEvent acts on an opened event only in
    // this state.
    m_iState = efcsConnecting;
    ClearText();
    m_TagStack.clear();
    if (!Session->Connect(m_Host.c_str(), true, m_iPort, &CFCMConnectionEvents::GetInstance()))
    {
        m_iState = efcsNotConnected;
        return false;
    }
    return true;
}

void CFCMXMPPClient::Disconnect()
{
    CMutualExclusionLock Lock(m_Mutex);
    // Messages in m_Queue survive this: they leave if the client is connected and bound again.
    m_iState = efcsDisconnected;
    CloseStream();
}

bool CFCMXMPPClient::EnqueueDeviceMessage(const std::string& DeviceToken, const CJSONObjectPtr& Notification,
                                          const CJSONObjectPtr& Data)
{
    TVX_STATE_SCOPE("FCMXMPPC::EDM");
    CMutualExclusionLock Lock(m_Mutex);
    // While the stream is draining, messages take the queue path too, and leave after the
    // reconnection has bound a new stream.
    if (m_iState == efcsReady)
    {
        return SendDataMessage(DeviceToken, Notification, Data);
    }
    // Checked before adding, so with a limit of 20 the 20th message is accepted and the 21st
    // refused.
    if (m_Queue.size() >= FCM_MAX_QUEUED_MESSAGES)
    {
        return false;
    }
    m_Queue.push_back({DeviceToken, Notification, Data});
    return true;
}

void CFCMXMPPClient::HandleConnectionEvent(IInternetConnection* pConnection, int iEvent, SReports& Reports)
{
    CMutualExclusionLock Lock(m_Mutex);
    // A stale event leaves Reports as the caller passed it; with its default null callback,
    // DeliverReports then does nothing.
    if (!m_Session || pConnection == nullptr || pConnection != m_pTcp)
    {
        return;
    }
    switch (iEvent)
    {
        case eceOpened:
            // An opened event in a later state must not restart the handshake, so it is ignored.
            if (m_iState == efcsConnecting)
            {
                m_iState = efcsStreamOpened;
                m_bReading = true;
                ClearText();
                m_TagStack.clear();
                LogMessageTextIfEnabled(m_Logger.Get(), ellWarning, L"Connected to FCM XMPP server.");
                SendStreamHeader();
            }
            break;
        case eceReadable:
            ReadStream();
            break;
        case eceWritable:
            FlushGathered();
            break;
        case eceClosed:
            LogMessageTextIfEnabled(m_Logger.Get(), ellWarning, L"Disconnected from FCM XMPP server.");
            // A draining stream is replaced as a ready one is: the server closes it when it wants.
            if (m_iState == efcsReady || m_iState == efcsDraining)
            {
                const int iReconnections = m_Counters.m_iReconnections + 1;
                // Clearing the counters restarts the message ids at 1; the number of reconnections
                // is the one value carried over.
                m_Counters = SFCMClientCounters();
                m_Counters.m_iReconnections = iReconnections;
                // Set before Reconnect, so that the next opened event is accepted and starts the
                // handshake from the stream header.
                m_iState = efcsConnecting;
                ClearText();
                m_TagStack.clear();
                // Gathered stanzas belong to the old stream. Left here, a writable event would
                // send them into the new one before it is authenticated and bound. m_Queue is
                // kept, as it waits for the bind.
                m_Outgoing.clear();
                if (m_pReader != nullptr)
                {
                    m_pReader->Reset();
                }
                if (m_Session->Reconnect() != errConnecting)
                {
                    m_iState = efcsReconnectFailed;
                }
            }
            break;
        default:
            break;
    }
    TakeReports(Reports);
}

void CFCMXMPPClient::TakeReports(SReports& Reports)
{
    // A swap, so whatever Reports held comes back into m_Reports: the caller must pass a fresh
    // SReports, or old reports are delivered again. The callback and name are copied along, so
    // delivery needs nothing from the client.
    Reports.m_Reports.swap(m_Reports);
    Reports.m_pCallback = m_pCallback;
    Reports.m_ApplicationName = m_ApplicationName;
}

void CFCMXMPPClient::AttachPlainSource(IInternetConnection* pSource, int iState)
{
    CMutualExclusionLock Lock(m_Mutex);
    // Runs first because it clears the source, the reader and m_bReading, which are set for the
    // new source below.
    CloseStream();
    m_pReader = new CBufferedConnectionReader(pSource, FCM_READER_BUFFER_SIZE);
    m_pPlainSource = pSource;
    m_iState = iState;
    m_bReading = true;
    ClearText();
    m_TagStack.clear();
}

void CFCMXMPPClient::ReadPlainSource(SReports& Reports)
{
    CMutualExclusionLock Lock(m_Mutex);
    if (m_pPlainSource != nullptr)
    {
        ReadStream();
    }
    TakeReports(Reports);
}

void CFCMXMPPClient::DeliverReports(SReports& Reports)
{
    // Without a callback the reports are dropped, since they have already left the client.
    if (Reports.m_pCallback == nullptr)
    {
        return;
    }
    for (SPendingReport& Report : Reports.m_Reports)
    {
        if (Report.m_bUnreachable)
        {
            Reports.m_pCallback->HandleFCMDeviceUnreachable(Reports.m_ApplicationName, Report.m_DeviceToken);
        }
        else
        {
            Reports.m_pCallback->HandleFCMMessageFromDevice(Reports.m_ApplicationName, Report.m_DeviceToken,
                                                            Report.m_Data);
        }
    }
}

IConnection* CFCMXMPPClient::GetOutput()
{
    // The session wins when there is one; the plain source serves only while no session exists.
    return m_Session ? static_cast<IConnection*>(m_Session.Get()) : m_pPlainSource;
}

bool CFCMXMPPClient::SendText(const std::string& Text)
{
    const int iLength = static_cast<int>(Text.size());
    IConnection* pOutput = GetOutput();
    // A partly accepted text counts as a failure. Handshake text comes straight here, past the
    // gathering in SendStanza.
    return pOutput != nullptr && pOutput->Send(Text.data(), iLength, nullptr) == iLength;
}

bool CFCMXMPPClient::SendStanza(const std::string& Text)
{
    // While the connection still sends earlier stanzas, the next ones gather and leave together
    // when it has sent them, in records as large as TLS allows.
    if (!m_Outgoing.empty() || (m_Session && m_Session->GetCurrentWriteQueueLength() > 0))
    {
        // The limit covers the gathered text and the new stanza together. With 65000 bytes
        // waiting, a stanza of 600 makes 65600, above 65536, so it is refused and what waits
        // stays. A stanza sent directly is not held to this limit.
        if (m_Outgoing.size() + Text.size() > FCM_MAX_GATHERED_TEXT)
        {
            return false;
        }
        m_Outgoing += Text;
        return true;
    }
    return SendText(Text);
}

void CFCMXMPPClient::FlushGathered()
{
    // The text is cleared only when the output took all of it.
    if (!m_Outgoing.empty() && SendText(m_Outgoing))
    {
        m_Outgoing.clear();
    }
}

void CFCMXMPPClient::SendStreamHeader()
{
    std::string Domain = m_Domain;
    EscapeXmlTextUtf8(Domain);
    // The element is left open on purpose: it wraps the whole conversation, which is why a stanza
    // sits at depth 1. It is sent once when the connection opens and again after authentication
    // succeeds.
    SendText("<stream:stream to=\"" + Domain +
             "\" version=\"1.0\" xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\">");
}

void CFCMXMPPClient::CloseStream()
{
    // Gathered stanzas must go out ahead of the closing tag. A repeated call finds no output,
    // connection or reader and does nothing more; m_iState is left to the callers.
    if (GetOutput() != nullptr)
    {
        FlushGathered();
    }
    m_Outgoing.clear();
    if (m_pTcp != nullptr)
    {
        CFCMConnectionEvents::GetInstance().Unregister(m_pTcp);
        // With m_pTcp null, HandleConnectionEvent treats later events of this connection as stale,
        // including a close caused by the disconnect below.
        m_pTcp = nullptr;
    }
    if (GetOutput() != nullptr)
    {
        SendText(STREAM_END);
    }
    if (m_Session)
    {
        m_Session->Disconnect();
        m_Session = nullptr;
    }
    m_pPlainSource = nullptr;
    // Deleted after the closing tag is sent: the reader holds the reference to a plain source, so
    // an earlier delete could leave GetOutput with a dangling pointer.
    delete m_pReader;
    m_pReader = nullptr;
    m_bReading = false;
}

void CFCMXMPPClient::ClearText()
{
    m_Text.clear();
    m_nScanned = 0;
}

void CFCMXMPPClient::LogWithMessage(int iLevel, const wchar_t* wszText, const std::string& Message)
{
    LogRecordIfEnabled(m_Logger.Get(), iLevel, wszText,
                       [&](SLogRecord& Record) { Record.AddUtf8StringParameter(L"Message", Message); });
}

void CFCMXMPPClient::ReadStream()
{
    TVX_STATE_SCOPE("FCMXMPPC::Rd");
    while (m_bReading && m_pReader != nullptr)
    {
        const int iResult = m_pReader->ReadStringEndingWith(m_Text, ">", true, FCM_MAX_STANZA_TEXT);
        // An unfinished tag stays in m_Text, and the next readable event carries on from there.
        if (iResult == etrNoMoreData)
        {
            return;
        }
        if (iResult != etrFound)
        {
            LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Read string from FCM XMPP error",
                               [&](SLogRecord& Record) { Record.AddIntParameter(L"Error", iResult); });
            StopReading();
            break;
        }
        // The ">" closes the tag that opened at the last "<" read since the previous tag; without one
        // it is character data, which only a stanza's elements hold.
        const size_t nOpen = m_Text.rfind('<');
        // For example, after "<a>" m_nScanned is 3; reading "x>" makes the text "<a>x>", whose
        // last "<" is at 0, before 3, so this ">" closes no tag.
        if (nOpen == std::string::npos || nOpen < m_nScanned)
        {
            // Two names on the stack mean the stream and a stanza inside it. At depth 0 or 1 a
            // loose ">" is a fault.
            if (m_TagStack.size() >= 2)
            {
                m_nScanned = m_Text.size();
                continue;
            }
            LogMessageTextIfEnabled(m_Logger.Get(), ellWarning, L"Missing start of tag in FCM XMPP");
            StopReading();
            break;
        }
        m_nScanned = m_Text.size();
        HandleTag(nOpen);
    }
    // Handlers only clear the flag through StopReading, and the stream is closed here, once the
    // loop is over. Closing inside a handler would delete the reader while this loop is still
    // using it.
    if (!m_bReading)
    {
        CloseStream();
    }
}

void CFCMXMPPClient::HandleTag(size_t nOpen)
{
    const size_t nClose = m_Text.size() - 1;
    // For "<>" there is no character between the brackets, so '>' stands in and the tag is refused
    // below.
    const char chFirst = nOpen + 1 < nClose ? m_Text[nOpen + 1] : '>';
    if (chFirst == '?')
    {
        // The XML declaration (or another processing instruction) is no element: it leaves the text.
        if (nClose < nOpen + 3 || m_Text[nClose - 1] != '?')
        {
            LogMessageTextIfEnabled(m_Logger.Get(), ellWarning,
                                    L"Invalid processing instruction in FCM XMPP");
            StopReading();
            return;
        }
        m_Text.erase(nOpen);
        m_nScanned = m_Text.size();
        return;
    }
    if (chFirst == '!' || chFirst == '>')
    {
        LogMessageTextIfEnabled(m_Logger.Get(), ellWarning, L"Unsupported markup in FCM XMPP");
        StopReading();
        return;
    }
    if (chFirst == '/')
    {
        size_t nEnd = nClose;
        // Allows white space before the ">": for "</a >" with nOpen 0, nEnd moves from 4 to 3 and
        // the name is "a". The bound keeps nEnd from passing the start of the name.
        while (nEnd > nOpen + 2 && (m_Text[nEnd - 1] == ' ' || m_Text[nEnd - 1] == '\t' ||
                                    m_Text[nEnd - 1] == '\r' || m_Text[nEnd - 1] == '\n'))
        {
            --nEnd;
        }
        const std::string Name = m_Text.substr(nOpen + 2, nEnd - nOpen - 2);
        if (m_TagStack.empty())
        {
            LogRecordIfEnabled(m_Logger.Get(), ellWarning,
                               L"Invalid end of XML tag with empty stack in FCM XMPP",
                               [&](SLogRecord& Record) { Record.AddUtf8StringParameter(L"Tag", Name); });
            StopReading();
            return;
        }
        if (Name != m_TagStack.back())
        {
            LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Invalid end of XML tag in FCM XMPP",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddUtf8StringParameter(L"Tag", Name);
                                   Record.AddUtf8StringParameter(L"Last", m_TagStack.back());
                               });
            StopReading();
            return;
        }
        m_TagStack.pop_back();
        EvaluateDepth();
        return;
    }
    // The search cannot fail, since the text ends with ">". For "<a/>" it stops at the slash,
    // giving "a".
    const size_t nNameEnd = m_Text.find_first_of(" \t\r\n/>", nOpen + 1);
    const std::string Name = m_Text.substr(nOpen + 1, nNameEnd - nOpen - 1);
    // Must be read before HandleStreamHeader, which empties m_Text and makes nOpen and nClose
    // meaningless.
    const bool bEmptyElement = m_Text[nClose - 1] == '/';
    // Tested before the push, so the stack holds at most 32 names, the stream's own included.
    if (m_TagStack.size() >= FCM_MAX_TAG_DEPTH)
    {
        LogMessageTextIfEnabled(m_Logger.Get(), ellWarning, L"FCM XMPP elements nested too deep");
        StopReading();
        return;
    }
    if (m_TagStack.empty() && Name == "stream:stream")
    {
        HandleStreamHeader();
    }
    m_TagStack.push_back(Name);
    // An empty element opens and closes in one tag. Pushing and popping it lets a childless stanza
    // directly under the stream reach HandleStanza like any other.
    if (bEmptyElement)
    {
        m_TagStack.pop_back();
        EvaluateDepth();
    }
}

// Called after an element has closed, when the depth tells what ended: 0 is the stream itself, 1
// is a complete stanza. Deeper, the text keeps growing until its stanza is whole.
void CFCMXMPPClient::EvaluateDepth()
{
    if (m_TagStack.empty())
    {
        HandleStreamTail();
    }
    else if (m_TagStack.size() == 1)
    {
        HandleStanza();
    }
}

void CFCMXMPPClient::HandleStreamHeader()
{
    TVX_STATE_SCOPE("FCMXMPPC::HXMLH");
    LogWithMessage(ellWarning, L"FCM XMPP XML Header", m_Text);
    // The header leaves the text at once, so that the first stanza's text does not start with an
    // unclosed stream tag that would spoil its parse.
    ClearText();
}

void CFCMXMPPClient::HandleStreamTail()
{
    TVX_STATE_SCOPE("FCMXMPPC::HXMLT");
    LogWithMessage(ellWarning, L"FCM XMPP XML Tail", m_Text);
    ClearText();
}

void CFCMXMPPClient::HandleStanza()
{
    TVX_STATE_SCOPE("FCMXMPPC::HIXML");
    LogWithMessage(m_iState == efcsReady ? ellInformation : ellWarning, L"FCM XMPP XML Message", m_Text);
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(m_Text.data(), m_Text.size());
    const std::string_view Name = Root.GetNameView();
    switch (m_iState)
    {
        case efcsStreamOpened:
            // Features that offer no SASL mechanisms are passed over, and the state waits for
            // another stanza.
            if (Name == "stream:features" &&
                Root.FindChildByNamespace(L"mechanisms", SASL_NAMESPACE).IsValid())
            {
                m_iState = efcsAuthenticating;
                SendAuthentication();
            }
            break;
        case efcsAuthenticating:
            if (!Root.IsValid())
            {
                break;
            }
            if (Name == "success")
            {
                LogMessageTextIfEnabled(m_Logger.Get(), ellWarning, L"FCM XMPP Authentication Success!");
                m_iState = efcsAuthenticated;
                // The server answers the new header with a new stream element. The old one is
                // never closed, so without this the new header would be taken for a nested element
                // and later stanzas would sit one level too deep.
                m_TagStack.clear();
                SendStreamHeader();
            }
            else
            {
                LogMessageTextIfEnabled(m_Logger.Get(), ellWarning, L"FCM XMPP Authentication Failure!");
                m_iState = efcsAuthenticationFailed;
            }
            break;
        case efcsAuthenticated:
            if (Name == "stream:features" && Root.FindChildByNamespace(L"bind", BIND_NAMESPACE).IsValid())
            {
                LogMessageTextIfEnabled(m_Logger.Get(), ellWarning, L"FCM XMPP Binding.");
                m_iState = efcsBinding;
                SendText(BIND_REQUEST);
            }
            break;
        case efcsBinding:
            if (Name == "iq" && Root.FindChildByNamespace(L"bind", BIND_NAMESPACE).IsValid())
            {
                // An error that names the bind is no binding: what is queued stays queued.
                std::string Type;
                Root.GetAttributeUtf8(L"type", Type);
                if (Type != "result")
                {
                    LogMessageTextIfEnabled(m_Logger.Get(), ellWarning, L"FCM XMPP Binding Failure!");
                    // The state stays at binding, so new messages go on queueing; ReadStream
                    // closes the stream once this returns.
                    StopReading();
                    break;
                }
                LogMessageTextIfEnabled(m_Logger.Get(), ellWarning, L"FCM XMPP Bound.");
                m_iState = efcsReady;
                SendQueuedMessages();
            }
            break;
        case efcsReady:
            if (Name == "message")
            {
                std::string Json;
                Root.FindChildByNamespace(L"gcm", GCM_NAMESPACE).GetTextUtf8(Json);
                HandleMessage(Json);
            }
            break;
        default:
            break;
    }
    // Cleared last, after the document built from this text has been used, so that the next stanza
    // starts on empty text.
    ClearText();
}

void CFCMXMPPClient::SendAuthentication()
{
    TVX_STATE_SCOPE("FCMXMPPC::SdAuRe");
    std::string Plain;
    Plain.push_back('\0');
    Plain += std::to_string(m_i64SenderID) + "@" + m_Domain;
    Plain.push_back('\0');
    Plain += m_ServerKey;
    std::string Encoded;
    Base64EncodeToString(Plain.data(), Plain.size(), Encoded);
    std::string Element =
        "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">" + Encoded + "</auth>";
    const int iLength = static_cast<int>(Element.size());
    IConnection* pOutput = GetOutput();
    // Sent directly instead of through SendText, so that the number of bytes taken can be logged;
    // it is 0 without an output.
    const int iTaken = pOutput != nullptr ? pOutput->Send(Element.data(), iLength, nullptr) : 0;
    // The element and its encoding hold the key: wiped, never logged.
    Plain.assign(Plain.size(), '\0');
    Encoded.assign(Encoded.size(), '\0');
    Element.assign(Element.size(), '\0');
    LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Sending authentication reply",
                       [&](SLogRecord& Record) { Record.AddIntParameter(L"Result", iTaken); });
}

bool CFCMXMPPClient::SendDataMessage(const std::string& DeviceToken, const CJSONObjectPtr& Notification,
                                     const CJSONObjectPtr& Data)
{
    TVX_STATE_SCOPE("FCMXMPPC::SdDaMe");
    // Counted before the message is built or sent, so a message that fails still uses up its
    // number and no id repeats within one stream.
    ++m_Counters.m_iSent;
    CJSONObjectPtr Message = CJSONObjectPtr::Create();
    Message.SetMemberUtf8(L"to", DeviceToken);
    Message.SetMemberUtf8(L"message_id", m_MessageIdPrefix + std::to_string(m_Counters.m_iSent));
    if (!Notification.IsEmpty())
    {
        Message.SetMember(L"notification", Notification);
    }
    if (!Data.IsEmpty())
    {
        Message.SetMember(L"data", Data);
    }
    std::string Json;
    // Text that cannot be produced from the JSON is never sent. True means the stanza was sent or
    // gathered, not that the server has accepted it.
    return Message.ToUtf8Text(Json) && SendStanza(MessageEnvelope(Json));
}

bool CFCMXMPPClient::SendAck(const std::string& DeviceToken, const std::string& MessageId)
{
    TVX_STATE_SCOPE("FCMXMPPC::AckDaMe");
    CJSONObjectPtr Ack = CJSONObjectPtr::Create();
    Ack.SetMemberUtf8(L"to", DeviceToken);
    Ack.SetMemberUtf8(L"message_id", MessageId);
    Ack.SetMemberUtf8(L"message_type", "ack");
    std::string Json;
    return Ack.ToUtf8Text(Json) && SendStanza(MessageEnvelope(Json));
}

int CFCMXMPPClient::SendQueuedMessages()
{
    TVX_STATE_SCOPE("FCMXMPPC::EOMQ");
    int iSent = 0;
    // The caller holds the mutex throughout, so a message enqueued meanwhile on another thread
    // cannot slip in ahead of these.
    for (const SQueuedMessage& Message : m_Queue)
    {
        iSent += SendDataMessage(Message.m_DeviceToken, Message.m_Notification, Message.m_Data) ? 1 : 0;
    }
    // The queue is emptied whatever the results were: a message that failed is not tried again,
    // and shows only as a lower returned count.
    m_Queue.clear();
    return iSent;
}

void CFCMXMPPClient::HandleMessage(const std::string& JsonText)
{
    TVX_STATE_SCOPE("FCMXMPPC::HaMe");
    CJSONObjectPtr Message;
    if (!Message.FromUtf8Text(JsonText.data(), JsonText.size()))
    {
        LogWithMessage(ellWarning, L"FCM XMPP JSON message text parse failure", JsonText);
        return;
    }
    std::string From;
    // A message without a sender is dropped before it is counted, whatever its type.
    if (!Message.GetMemberUtf8(L"from", From))
    {
        return;
    }
    std::string Type;
    Message.GetMemberUtf8(L"message_type", Type);
    if (Type == "ack")
    {
        ++m_Counters.m_iAcks;
    }
    else if (Type == "receipt")
    {
        ++m_Counters.m_iReceipts;
    }
    else if (Type == "control")
    {
        ++m_Counters.m_iControl;
        std::string Control;
        if (Message.GetMemberUtf8(L"control_type", Control) && Control == "CONNECTION_DRAINING")
        {
            // From here EnqueueDeviceMessage queues instead of sending, and the server's closing
            // of the connection leads to a reconnect.
            m_iState = efcsDraining;
        }
    }
    else if (Type == "nack")
    {
        ++m_Counters.m_iNacks;
        std::string Error;
        std::string Description;
        Message.GetMemberUtf8(L"error", Error);
        Message.GetMemberUtf8(L"error_description", Description);
        LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"FCM XMPP message send failure",
                           [&](SLogRecord& Record)
                           {
                               Record.AddUtf8StringParameter(L"Device_Token", From);
                               Record.AddUtf8StringParameter(L"Error", Error);
                               Record.AddUtf8StringParameter(L"Error_Description", Description);
                           });
        // A busy server or a bad message says nothing about the device: only a token that FCM will
        // never deliver to again makes the device unreachable.
        if (IsTokenGone(Error))
        {
            SPendingReport Report;
            Report.m_bUnreachable = true;
            Report.m_DeviceToken = From;
            m_Reports.push_back(std::move(Report));
        }
    }
    else if (!Message.GetMember(L"category").IsEmpty())
    {
        ++m_Counters.m_iUpstream;
        SPendingReport Report;
        Report.m_DeviceToken = From;
        Report.m_Data = Message.GetMember(L"data");
        // A message without data still reaches the callback with an empty object, not an empty
        // pointer.
        if (Report.m_Data.IsEmpty())
        {
            Report.m_Data = CJSONObjectPtr::Create();
        }
        m_Reports.push_back(std::move(Report));
        std::string MessageId;
        Message.GetMemberUtf8(L"message_id", MessageId);
        // The ack is sent or gathered now, before the manager sees the report, which waits in
        // m_Reports until the event's handling is over.
        SendAck(From, MessageId);
    }
}

} // namespace tvx
