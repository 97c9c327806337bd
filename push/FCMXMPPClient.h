// CFCMXMPPClient: the engine's XMPP stream, for one FCM application, to the FCM connection server.
// Over a TCP connection secured by a client-role CStdSecureSession (the server's certificate checked
// for the connection server's host name) it opens a stream to the service domain, authenticates
// with SASL PLAIN as "<sender id>@<domain>" with the application's server key, binds a resource and
// then sends downstream data messages to device tokens, acknowledges the devices' upstream messages
// and counts acknowledgements, receipts and control messages. Upstream data and unreachable tokens
// go to the manager through IFCMAppCallback.
//
// Contract: the owner sets the server, the application (name, sender id, server key), the callback
// and the logger before Connect. EnqueueDeviceMessage sends at once on a bound stream (state 7) and
// otherwise queues up to FCM_MAX_QUEUED_MESSAGES messages, which leave in order right after the
// stream is bound; a full queue refuses. On a bound stream whose connection is still sending, the
// next stanzas gather (up to FCM_MAX_GATHERED_TEXT bytes, then it refuses) and leave together once it
// has sent what it had, so that a burst goes out in full-size TLS records. The stream is read tag by tag: a
// stanza's text may not pass FCM_MAX_STANZA_TEXT bytes nor its elements nest deeper than FCM_MAX_TAG_DEPTH;
// those faults, a missing "<" and an end tag that does not match end reading, and the stream is closed with
// "</stream:stream>". Only a nack with DEVICE_UNREGISTERED or BAD_REGISTRATION reports the token
// unreachable (any other error is the server's or the message's, and is only logged). A server that
// closes a bound or draining stream is connected again; the message counter, and so the message ids
// after the fixed prefix, restart at 1. The server key is never logged (nor the SASL element).
//
// Threads: HandleConnectionEvent runs on the polling thread that serves the connection's events;
// the other operations come from the manager's threads. One mutex (recursive) guards the state, the
// queue, the stream text and the replacement of the session and its reader; the callbacks are made
// after it is released, so a callback may hand the connection a message at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/JsonObjectPtr.h"
#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "transport/InternetConnection.h"

namespace tvx
{

class CBufferedConnectionReader;
class CStdSecureSession;
class CTlsCertificateCheck;
class IFCMAppCallback;
class ILogger;
class INetworkConnectionsProvider;

constexpr size_t FCM_MAX_QUEUED_MESSAGES = 20;
constexpr int32_t FCM_MAX_STANZA_TEXT = 1048576;
constexpr size_t FCM_MAX_TAG_DEPTH = 32;
constexpr uint32_t FCM_READER_BUFFER_SIZE = 0x20000;
// Stanzas that wait for the connection to send the ones before them, at most this many bytes.
constexpr size_t FCM_MAX_GATHERED_TEXT = 0x10000;

// The client's states.
enum EFCMClientState : int
{
    efcsNotConnected = 0,
    efcsConnecting = 1,
    efcsStreamOpened = 2,
    efcsAuthenticating = 3,
    efcsAuthenticationFailed = 4,
    efcsAuthenticated = 5,
    efcsBinding = 6,
    efcsReady = 7,
    efcsDraining = 8,
    efcsDisconnected = 9,
    efcsReconnectFailed = 10,
};

struct SFCMClientCounters
{
    int m_iSent = 0; // data messages sent since the stream (re)connected; the message id counter
    int m_iAcks = 0;
    int m_iNacks = 0;
    int m_iReceipts = 0;
    int m_iUpstream = 0;
    int m_iReconnections = 0;
    int m_iControl = 0;
};

class CFCMXMPPClient
{
public:
    CFCMXMPPClient();
    ~CFCMXMPPClient();
    CFCMXMPPClient(const CFCMXMPPClient&) = delete;
    CFCMXMPPClient& operator=(const CFCMXMPPClient&) = delete;

    // ---- The owner's setup, before Connect
    void SetServer(const std::string& Host, int iPort, const std::string& Domain);
    void SetApplication(const std::string& ApplicationName, int64_t i64SenderID,
                        const std::string& ServerKey);
    void SetCallback(IFCMAppCallback* pCallback) { m_pCallback = pCallback; }
    void SetLogger(ILogger* pLogger);
    // The check of the server's certificate (by default the process-wide one).
    void SetCertificateCheck(CTlsCertificateCheck* pCheck) { m_pCertificateCheck = pCheck; }
    const std::string& GetApplicationName() const { return m_ApplicationName; }

    // True when the connection attempt started.
    bool Connect(INetworkConnectionsProvider* pProvider);
    // State 9 and the stream closed.
    void Disconnect();
    // Sent at once when the stream is bound (the answer: whether the session took it whole), else
    // queued (false when the queue is full). Either object may be empty.
    bool EnqueueDeviceMessage(const std::string& DeviceToken, const CJSONObjectPtr& Notification,
                              const CJSONObjectPtr& Data);

    int GetState();
    SFCMClientCounters GetCounters();
    size_t GetQueueLength();
    // "0x" and 16 upper-case hex digits of the construction time, then "_".
    const std::string& GetMessageIdPrefix() const { return m_MessageIdPrefix; }

    // What an event leaves for the manager: made after the event's handling, without the client.
    struct SPendingReport
    {
        bool m_bUnreachable = false;
        std::string m_DeviceToken;
        CJSONObjectPtr m_Data;
    };
    struct SReports
    {
        IFCMAppCallback* m_pCallback = nullptr;
        std::string m_ApplicationName;
        std::vector<SPendingReport> m_Reports;
    };
    // An event of the TCP connection (1 opened, 2 readable, 3 writable, 4 closed), through
    // CFCMConnectionEvents (3 writable: what gathered leaves); events of a connection the client has let
    // go of are stale.
    void HandleConnectionEvent(IInternetConnection* pConnection, int iEvent, SReports& Reports);
    static void DeliverReports(SReports& Reports);

    // ---- For tests and fuzzing: the stream over a plain connection
    // Ends any stream and reads the server's side from pSource as from a secure session that has
    // just opened in iState (efcsStreamOpened, or efcsReady to start bound); what the client sends
    // goes to pSource. ReadPlainSource reads what pSource holds, as a readable event does.
    void AttachPlainSource(IInternetConnection* pSource, int iState);
    void ReadPlainSource(SReports& Reports);

private:
    struct SQueuedMessage
    {
        std::string m_DeviceToken;
        CJSONObjectPtr m_Notification;
        CJSONObjectPtr m_Data;
    };

    bool SendText(const std::string& Text);
    // A data message or an ack: sent, or gathered while the connection is busy (false when the
    // gathered text is full).
    bool SendStanza(const std::string& Text);
    void FlushGathered();
    // The secure session, or the plain source (null when neither is there).
    IConnection* GetOutput();
    void TakeReports(SReports& Reports);
    void SendStreamHeader();
    void CloseStream();
    void ReadStream();
    // The tag closed by the ">" at the end of the text, which starts at nOpen.
    void HandleTag(size_t nOpen);
    void EvaluateDepth();
    void HandleStreamHeader();
    void HandleStreamTail();
    void HandleStanza();
    void SendAuthentication();
    bool SendDataMessage(const std::string& DeviceToken, const CJSONObjectPtr& Notification,
                         const CJSONObjectPtr& Data);
    bool SendAck(const std::string& DeviceToken, const std::string& MessageId);
    void HandleMessage(const std::string& JsonText);
    int SendQueuedMessages();
    void ClearText();
    void StopReading() { m_bReading = false; }
    void LogWithMessage(int iLevel, const wchar_t* wszText, const std::string& Message);

    CMutualExclusion m_Mutex;
    int m_iState = efcsNotConnected;
    CBufferedConnectionReader* m_pReader = nullptr;
    CStickyPtr<CStdSecureSession> m_Session;
    // Instead of the session, while attached (the reader holds the reference).
    IInternetConnection* m_pPlainSource = nullptr;
    // The TCP connection under the session, tied to this client in CFCMConnectionEvents.
    IInternetConnection* m_pTcp = nullptr;
    CStickyPtr<ILogger> m_Logger;
    IFCMAppCallback* m_pCallback = nullptr;
    CTlsCertificateCheck* m_pCertificateCheck = nullptr;
    std::vector<SQueuedMessage> m_Queue;
    std::vector<SPendingReport> m_Reports;
    std::string m_Text;
    std::string m_Outgoing;
    // The text up to here has been looked at for tags.
    size_t m_nScanned = 0;
    std::vector<std::string> m_TagStack;
    bool m_bReading = false;
    std::string m_Host;
    int m_iPort = 0;
    std::string m_Domain;
    std::string m_ApplicationName;
    int64_t m_i64SenderID = 0;
    std::string m_ServerKey;
    std::string m_MessageIdPrefix;
    SFCMClientCounters m_Counters;
};

} // namespace tvx
