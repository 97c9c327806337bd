// Stand-ins for the web surface tests: a host that plays the connection context's part (a
// buffered reader over any connection, raw sends, the format and a first-byte choice of reader)
// and front-end handlers that record what the readers hand them and answer the way the web front
// end would.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/BufferedConnectionReader.h"
#include "foundation/LogRecord.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/AMF0Value.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/HttpRequest.h"
#include "protocol/conversations/RtmpConversation.h"
#include "protocol/conversations/TrackerConversation.h"
#include "protocol/conversations/TrackerMessage.h"
#include "protocol/conversations/WebConversationHost.h"
#include "protocol/conversations/WebFrontEndHandlers.h"
#include "protocol/conversations/WebSocketConversation.h"

namespace tvx::test
{

// Lets the protocol readers run in a test without a real server around them, and keeps what they
// did for the test to look at. The host peeks at the first byte, picks a conversation and lets it
// read; the conversation calls the handlers, which first record the call and then answer through
// the same host. The host's format is the state they share: when it changes during a read, the
// pass goes on with the reader of the new format. The recorded lists sit behind one mutex and are
// handed out as copies. After the host's Disconnect there is neither a connection nor a reader, so
// later passes and sends return false.
struct SWebCall
{
    std::string m_Name;
    // Depends on the call: the URL for HTTP and RTSP requests, the status code as text for
    // "REPLY", the command name for "RTMP 20".
    std::string m_Url;
    // The body for POST, the Transport text for SETUP and REPLY, and the application or stream
    // name for RTMP commands.
    std::string m_Body;
    // For GET records this is bSendBody, so a HEAD request shows as false.
    bool m_bFlag = false;
    // Both range numbers are filled only by the GET handler; read them together with m_bRange,
    // which holds the result of that lookup.
    int64_t m_iFirst = 0;
    int64_t m_iLength = 0;
    bool m_bRange = false;
    std::string m_Cookie;
    // Set for RTSP records alone; 0 elsewhere.
    int32_t m_iCSeq = 0;
};

// Range, cookie and CSeq keep their defaults here; a handler that has them sets them on the result
// before recording it.
inline SWebCall MakeCall(const std::string& Name, const std::string& Url = "", const std::string& Body = "",
                         bool bFlag = false)
{
    SWebCall Call;
    Call.m_Name = Name;
    Call.m_Url = Url;
    Call.m_Body = Body;
    Call.m_bFlag = bFlag;
    return Call;
}

// No handler holds m_Mutex while it answers or runs a callback, so code reached from there can
// call the accessors without locking the mutex twice.
class CStandInWebHandlers : public IWebFrontEndHandlers
{
public:
    // The copy is made before the guard goes out of scope, so the caller's list stays as it is
    // while more calls are recorded.
    std::vector<SWebCall> Calls()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Calls;
    }
    std::vector<STrackerMessage> Trackers()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Trackers;
    }
    // Holds a URL only once its upgrade has succeeded, whereas Calls() lists each GET, including
    // one whose upgrade failed.
    std::vector<std::string> UpgradedUrls()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_UpgradedUrls;
    }
    std::vector<std::string> Cookies()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_CookieValues;
    }

    // GET: "/ws" upgrades; anything else gets "Hello <url>" as text/plain, HEAD without body.
    bool HandleHttpGet(IWebConversationHost* pContext, const std::string& Url, bool bSendBody) override
    {
        CHttpConversation* pHttp = pContext->GetHttpConversation();
        SWebCall Call = MakeCall("GET", Url, "", bSendBody);
        // Recorded ahead of every branch below, so the requested range is visible whatever the
        // answer turns out to be.
        Call.m_bRange = pHttp->GetHttpRange(Call.m_iFirst, Call.m_iLength);
        // Without a parsed request the cookie is recorded as empty.
        Call.m_Cookie = pHttp->GetRequest() != nullptr ? pHttp->GetRequest()->m_Cookie : "";
        Record(Call);
        if (Url == "/ws")
        {
            // After a failed upgrade the connection is still answered as plain HTTP, and the
            // result is that of sending the 400.
            if (!pContext->GetWebSocketConversation()->UpgradeToWebSocket())
                return pHttp->SendHttpTextResponse(400, "Bad Request");
            // The URL is still the handler's to use after the upgrade.
            std::lock_guard<std::mutex> Guard(m_Mutex);
            // Record has released the mutex by now, and the upgrade ran outside it, so taking it
            // here cannot lock it twice.
            m_UpgradedUrls.push_back(Url);
            return true;
        }
        if (Url == "/big3m")
        {
            // More than the send queue holds at once.
            std::string Content(3 * 1024 * 1024, 'b');
            // Each 4096-byte block starts with its number modulo 10, so a lost or swapped block
            // shows up. The 3 MiB make 768 blocks: offset 0 holds '0', offset 4096 holds '1',
            // offset 40960 holds '0' again.
            for (size_t i = 0; i < Content.size(); i += 4096)
                Content[i] = static_cast<char>('0' + (i / 4096) % 10);
            return pHttp->SendHttpContent("application/octet-stream", true,
                                          reinterpret_cast<const uint8_t*>(Content.data()),
                                          static_cast<int64_t>(Content.size()), bSendBody);
        }
        if (Url == "/file1k")
        {
            // 1000 bytes, served whole or as the requested range.
            std::string Content;
            // The letter gives away the offset: byte 100 is 'w' (100 % 26 = 22) and byte 999 is
            // 'l' (999 % 26 = 11).
            for (int i = 0; i < 1000; ++i)
                Content += static_cast<char>('a' + i % 26);
            int64_t iFirst = 0;
            int64_t iLength = 0;
            // The status picks one of three answers; the two numbers are outputs that only the 206
            // branch uses.
            int iStatus = pHttp->ResolveHttpRange(1000, iFirst, iLength);
            if (iStatus == 416)
                return pHttp->SendHttpRangeNotSatisfiable(1000);
            // The data pointer is moved to the range's start while the total stays 1000: first 100
            // and length 50 send Content[100] to Content[149].
            if (iStatus == 206)
                return pHttp->SendHttpPartialContent(
                    "text/plain", reinterpret_cast<const uint8_t*>(Content.data()) + iFirst, iFirst, iLength,
                    1000, bSendBody);
            return pHttp->SendHttpContent("text/plain", true,
                                          reinterpret_cast<const uint8_t*>(Content.data()), 1000, bSendBody);
        }
        // "/a" gives "Hello /a", 8 bytes. The full length is passed for HEAD too; bSendBody alone
        // says that the body stays out.
        std::string Body = "Hello " + Url;
        return pHttp->SendHttpContent("text/plain", false, reinterpret_cast<const uint8_t*>(Body.data()),
                                      static_cast<int64_t>(Body.size()), bSendBody);
    }
    bool HandleHttpPost(IWebConversationHost* pContext, const std::string& Url, const uint8_t* pbyBody,
                        int32_t iLength) override
    {
        // A null body is recorded as an empty string, since a std::string must not be built from a
        // null pointer and a length.
        Record(
            MakeCall("POST", Url,
                     pbyBody != nullptr ? std::string(reinterpret_cast<const char*>(pbyBody), iLength) : ""));
        return pContext->GetHttpConversation()->SendHttpTextResponse(200, "OK");
    }
    bool HandleWebServerExtensionRequest(IWebConversationHost*, const std::string& Url, int32_t) override
    {
        // Recorded whether or not m_bExtensionTakes then claims the request.
        Record(MakeCall("EXTENSION", Url));
        return m_bExtensionTakes;
    }
    bool HandleSocialNetwork1WebReply(IWebConversationHost*, const uint8_t* pbyBody, int32_t iLength,
                                      uintptr_t) override
    {
        Record(
            MakeCall("SN1", "",
                     pbyBody != nullptr ? std::string(reinterpret_cast<const char*>(pbyBody), iLength) : ""));
        return true;
    }
    bool HandleCookieMonitorIdentification(IWebConversationHost*, const std::string& Cookie) override
    {
        // Stored before the comparison, so refused cookies appear in Cookies() as well. These go
        // to their own list, not to Calls().
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_CookieValues.push_back(Cookie);
        return Cookie == m_ValidCookie;
    }
    bool GetMonitorUserName(IWebConversationHost*, std::wstring& UserName) override
    {
        UserName = L"operator";
        return true;
    }
    void SendAllDevicesConfigurationToConnection(IWebConversationHost* pContext) override
    {
        // Record has let go of the mutex before the callback starts, so the callback may read
        // Calls() or send through the host.
        Record(MakeCall("CONFIGURATION"));
        if (m_OnConfiguration)
            m_OnConfiguration(pContext);
    }
    void GetApplicationName(std::wstring& Name) override { Name = m_ApplicationName; }
    // A constant, so text made from the running time is the same in each run: 75 seconds are 1
    // minute 15 seconds.
    int64_t GetRunningSeconds() override { return 75; }

    bool HandleRtspOptionsRequest(IWebConversationHost* pContext, const std::string& Url) override
    {
        RecordRtsp("OPTIONS", pContext, Url);
        // The extra header text brings its own line end, as the DESCRIBE answer's does.
        return pContext->GetHttpConversation()->SendRtspReply(
            "Public: DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER\r\n");
    }
    bool HandleRtspDescribe(IWebConversationHost* pContext, const std::string& Url) override
    {
        RecordRtsp("DESCRIBE", pContext, Url);
        static const char SDP[] = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=TVX\r\nt=0 0\r\n";
        // The size of the array counts the terminating zero, which must not be announced or sent:
        // 46 - 1 gives a Content-Length of 45.
        std::string Extra =
            "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sizeof(SDP) - 1) + "\r\n";
        // The header goes out first and the SDP follows as a separate raw send, so the order of
        // these two calls is the order on the wire. Only the second result is returned.
        pContext->GetHttpConversation()->SendRtspReply(Extra.c_str());
        return pContext->SendRawMessage(reinterpret_cast<const uint8_t*>(SDP), sizeof(SDP) - 1, nullptr);
    }
    bool HandleRtspSetupRequest(IWebConversationHost* pContext, const std::string& Url,
                                const std::string& Transport) override
    {
        // SETUP is only recorded here; the handler itself writes no reply, and neither do those
        // for PLAY, TEARDOWN and the two parameter requests.
        RecordRtsp("SETUP", pContext, Url, Transport);
        return true;
    }
    bool HandleRtspPlayRequest(IWebConversationHost* pContext, const std::string& Url) override
    {
        RecordRtsp("PLAY", pContext, Url);
        return true;
    }
    bool HandleRtspTeardown(IWebConversationHost* pContext, const std::string& Url) override
    {
        RecordRtsp("TEARDOWN", pContext, Url);
        return true;
    }
    bool HandleRtspGetParameterRequest(IWebConversationHost* pContext, const std::string& Url) override
    {
        RecordRtsp("GET_PARAMETER", pContext, Url);
        return true;
    }
    bool HandleRtspSetParameterRequest(IWebConversationHost* pContext, const std::string& Url) override
    {
        RecordRtsp("SET_PARAMETER", pContext, Url);
        return true;
    }
    bool HandleRtspServerReply(IWebConversationHost* pContext, int32_t iStatusCode,
                               const std::string& Transport, const std::string&) override
    {
        // A reply has no URL, so the status takes that place: 200 is recorded as "200". The last
        // argument is dropped.
        RecordRtsp("REPLY", pContext, std::to_string(iStatusCode), Transport);
        return true;
    }

    // connect gets the replies a player needs to go on; the command name and its first property
    // values are recorded.
    bool HandleRtmpPacket(IWebConversationHost* pContext, SRtmpPacket& Packet) override
    {
        SWebCall Call = MakeCall("RTMP " + std::to_string(Packet.m_uiTypeId));
        // Type 20 is RTMP's AMF0 command message; the payload of other types is not decoded, and
        // only the type number is kept in the name.
        if (Packet.m_uiTypeId != 20)
        {
            Record(Call);
            // Acknowledgement, user control and window size messages are accepted; any other type,
            // such as 8, returns false.
            return Packet.m_uiTypeId == 3 || Packet.m_uiTypeId == 4 || Packet.m_uiTypeId == 5;
        }
        AMF0ValueList Values;
        // A command decodes to its name, its transaction number, its command object and then its
        // arguments, which is why the indexes 0 to 3 are used below.
        Values.Decode(Packet.m_pPayload, 0, static_cast<int>(Packet.m_uiLength));
        // The count is tested before the index and the pointer before its use, so a short command
        // or a value of another type leaves the field empty.
        if (Values.GetCount() > 0 && Values[0].GetString() != nullptr)
            Call.m_Url = *Values[0].GetString();
        // For "connect", 1, {app: "live"} the record gets the URL "connect" and the body "live".
        if (Values.GetCount() > 2 && Values[2].GetObject() != nullptr)
        {
            const AMF0Value* pApp = Values[2].GetObject()->Find("app");
            if (pApp != nullptr && pApp->GetString() != nullptr)
                Call.m_Body = *pApp->GetString();
        }
        // play names its stream after the null command object.
        if (Call.m_Url == "play" && Values.GetCount() > 3 && Values[3].GetString() != nullptr)
            Call.m_Body = *Values[3].GetString();
        // Recorded before any answer is sent, so a test that has seen the answer will also find
        // the command.
        Record(Call);
        CRtmpConversation* pRtmp = pContext->GetRtmpConversation();
        if (Call.m_Url == "connect")
        {
            pRtmp->SendRtmpWindowAckSize();
            pRtmp->SendRtmpSetPeerBandwidth();
            // In RTMP a new chunk size applies to the chunks sent after it, so it has to go out
            // ahead of the connect result.
            pRtmp->SendRtmpSetChunkSize(4096);
            return pRtmp->SendRtmpConnectResult(0);
        }
        // The client matches the reply by the transaction number, so the command's own number is
        // sent back. The 1 is also what the play answers below use.
        if (Call.m_Url == "createStream" && Values.GetCount() > 1)
            return pRtmp->SendRtmpCreateStreamResult(Values[1].GetNumber(), 1, 0);
        if (Call.m_Url == "play")
        {
            // The answers a player waits for before media.
            pRtmp->SendRtmpStreamBegin(1);
            pRtmp->SendRtmpPlayReset("stream", 1);
            pRtmp->SendRtmpPlayStart(0, 1);
            pRtmp->SendRtmpSampleAccess(1);
            return pRtmp->SendRtmpDataStart(1);
        }
        // Other commands are recorded and accepted without an answer.
        return true;
    }

    void HandleTrackerPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const std::string&, int,
                             IWebConversationHost*, const STrackerMessage& Message) override
    {
        // Only the message is kept; the receiver, provider, address and host are ignored.
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Trackers.push_back(Message);
    }

    // This and the settings below are read without the mutex, so set them before input is handled
    // on another thread.
    bool m_bExtensionTakes = false;
    // Runs after a WebSocket login was welcomed.
    std::function<void(IWebConversationHost*)> m_OnConfiguration;
    std::string m_ValidCookie = "session-1";
    std::wstring m_ApplicationName = L"TVX ActiveX Control";

private:
    // Must not be called with m_Mutex held: std::mutex is not recursive.
    void Record(const SWebCall& Call)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Calls.push_back(Call);
    }
    // RTSP requests come through the HTTP conversation, so the sequence number is taken from there
    // while the request is still the current one.
    void RecordRtsp(const char* szName, IWebConversationHost* pContext, const std::string& Url,
                    const std::string& Extra = "")
    {
        SWebCall Call = MakeCall(szName, Url, Extra);
        Call.m_iCSeq = pContext->GetHttpConversation()->GetCSeq();
        Record(Call);
    }

    // Guards the four lists below, and nothing else.
    std::mutex m_Mutex;
    std::vector<SWebCall> m_Calls;
    std::vector<STrackerMessage> m_Trackers;
    std::vector<std::string> m_CookieValues;
    std::vector<std::string> m_UpgradedUrls;
};

// Plays the connection context: a reader over the connection, the first byte choosing the reader
// (0x03 RTMP, '*' tracker text, anything else HTTP), and the readers run while input is there.
class CTestWebHost : public IWebConversationHost
{
public:
    // The conversations receive the host before it is complete: GetWebReader() still returns null
    // while they are constructed, as the reader is made last.
    CTestWebHost(IConnection* pConnection, IWebFrontEndHandlers* pHandlers)
        : m_pConnection(pConnection)
        , m_pHandlers(pHandlers)
        , m_Http(*this)
        , m_WebSocket(*this)
        , m_Rtmp(*this)
        , m_Tracker(*this)
    {
        m_pReader = new CBufferedConnectionReader(pConnection, CONTEXT_READER_BUFFER_SIZE);
    }
    // Frees the reader only; the connection belongs to the caller and is left as it is. After
    // Disconnect the pointer is null and the delete does nothing.
    ~CTestWebHost() override { delete m_pReader; }
    // A copy would delete the same reader a second time.
    CTestWebHost(const CTestWebHost&) = delete;
    CTestWebHost& operator=(const CTestWebHost&) = delete;

    // One conversation pass; false when the reader reported failure.
    bool Conversation()
    {
        // Disconnect has run, so nothing can be read any more.
        if (m_pReader == nullptr)
            return false;
        // Runs until a format is known; a test that sets m_iFormat beforehand skips the choice.
        if (m_iFormat == ecfUnknown)
        {
            uint8_t byFirst = 0;
            // The byte is only looked at, so the chosen reader still finds it as its first one. No
            // input yet is no failure: the format stays unknown and the next pass looks again.
            if (m_pReader->ReadWithoutAdvancing(&byFirst, 1) < 1)
                return true;
            if (byFirst == 0x03)
            {
                m_iFormat = ecfRtmp;
                if (!m_Rtmp.StartRtmpHandshake())
                    return false;
            }
            else if (byFirst == '*')
            {
                m_iFormat = ecfTrackerTcp;
                m_Tracker.StartTrackerConversation();
            }
            else
            {
                // WebSocket is never chosen here: such a connection starts as HTTP and changes its
                // format on the upgrade.
                m_iFormat = ecfHttp;
            }
        }
        // A reader may switch the format (an upgrade); the next one reads what is left.
        for (int i = 0; i < 4; ++i)
        {
            // Remembered so that a change made by the reader can be noticed. For GET /ws the first
            // turn runs ReadHttp, the upgrade changes the format, and the second turn lets
            // ReadWebSocket take the bytes already buffered.
            int32_t iFormat = m_iFormat;
            bool bResult = true;
            switch (iFormat)
            {
                case ecfRtmp:
                    bResult = m_Rtmp.ReadRtmp();
                    break;
                case ecfTrackerTcp:
                    bResult = m_Tracker.ReadTracker();
                    break;
                case ecfWebSocket:
                    bResult = m_WebSocket.ReadWebSocket();
                    break;
                default:
                    bResult = m_Http.ReadHttp();
                    break;
            }
            // Only a successful read that changed the format goes round again. The reader is
            // tested because a handler may have called Disconnect, which deletes it.
            if (!bResult || m_iFormat == iFormat || m_pReader == nullptr)
                return bResult;
        }
        // After four format changes in a row the pass stops without failure; what is left waits
        // for the next call.
        return true;
    }

    CBufferedConnectionReader* GetWebReader() override { return m_pReader; }
    // Like the context: input waits while a held response goes out; ReadOnAfterResponse reads on.
    bool IsResponding() override { return m_Http.HasPendingSend(); }
    // Besides answering, this notes that input was left waiting; ReadOnAfterResponse does nothing
    // without that note.
    bool HoldInputWhileResponding() override
    {
        m_bInputHeld = IsResponding();
        return m_bInputHeld;
    }
    bool ReadOnAfterResponse()
    {
        // False has two meanings for the caller: nothing to resume yet, or a resumed pass that
        // failed.
        if (!m_bInputHeld || IsResponding())
            return false;
        // Cleared before the pass, because the pass may hold input again and clearing afterwards
        // would wipe out that new note.
        m_bInputHeld = false;
        return Conversation();
    }
    bool m_bInputHeld = false;
    bool SendRawMessage(const uint8_t* pbyData, int32_t iLength, IDataTransportHandler* pCompletion) override
    {
        if (m_pConnection == nullptr || iLength < 0)
            return false;
        // Counts attempts, so a send that the connection refuses is included, while one stopped by
        // the check above is not.
        ++m_iRawSends;
        // A partial send is a failure: 600 of 1000 bytes accepted gives false.
        return m_pConnection->Send(pbyData, iLength, pCompletion) == iLength;
    }
    // Adds 40 on each call on top of the bytes: two calls with 100 bytes make 280.
    void CountHttpBytesReceived(int64_t iBytes) override { m_iCounted += iBytes + 40; }
    // Raw messages handed to the connection, each one send.
    int m_iRawSends = 0;
    void LeaveNearDisconnectionTcp() override { ++m_iLeftNearDisconnection; }
    bool ReportConnectionStatus(bool bConnected) override
    {
        // True only for a change: starting unconnected, the reports true, true, false return true,
        // false, true.
        bool bChanged = bConnected != m_bConnected;
        m_bConnected = bConnected;
        return bChanged;
    }
    int32_t GetConnectionFormat() override { return m_iFormat; }
    void SetConnectionFormat(int32_t iFormat) override { m_iFormat = iFormat; }
    int GetCommandContextId() override { return m_iContextId; }
    bool IsServerSide() override { return m_bServerSide; }
    ILogger* GetWebLogger() override { return m_pLogger; }
    void AddConnectionInfoToLog(SLogRecord& Record) override
    {
        Record.AddUtf8TextParameter(L"Remote Address", m_PeerAddress.c_str());
    }
    std::string GetPeerAddressText() override { return m_PeerAddress; }
    int GetPeerPort() override { return 4000; }
    std::string GetTargetHostName() override { return m_TargetHost; }
    uintptr_t GetWebRequestParameter() override { return 77; }
    INetworkConnectionsProvider* GetConnectionsProvider() override { return nullptr; }
    void Disconnect() override
    {
        m_bDisconnected = true;
        // The member is cleared before the connection is told, so a call that comes back into the
        // host during the disconnect finds no connection, and a second Disconnect does nothing to
        // it.
        IConnection* pConnection = m_pConnection;
        m_pConnection = nullptr;
        if (pConnection != nullptr)
            pConnection->Disconnect();
        delete m_pReader;
        // Null is what Conversation checks, both on entry and after each read.
        m_pReader = nullptr;
    }
    void EndAfterSending() override
    {
        // The flag stays set, so if data is still queued now, a later FinishEndAfterSending
        // completes the end.
        m_bEndAfterSending = true;
        FinishEndAfterSending();
    }
    // Ends the connection once its send queue is empty; the server calls it on writable events.
    void FinishEndAfterSending()
    {
        // A held response gets to go on first. Ending on an empty queue alone could cut off
        // content that has not entered the queue yet.
        if (!m_Http.ContinueSending())
            return;
        // Without an end request this call has only moved the response along, and the connection
        // stays open.
        if (m_bEndAfterSending && m_pConnection != nullptr &&
            m_pConnection->GetCurrentWriteQueueLength() == 0)
            Disconnect();
    }
    IWebFrontEndHandlers* GetWebHandlers() override { return m_pHandlers; }
    CHttpConversation* GetHttpConversation() override { return &m_Http; }
    CWebSocketConversation* GetWebSocketConversation() override { return &m_WebSocket; }
    CRtmpConversation* GetRtmpConversation() override { return &m_Rtmp; }
    CTrackerConversation* GetTrackerConversation() { return &m_Tracker; }

    int32_t m_iFormat = ecfUnknown;
    int m_iContextId = 5;
    bool m_bServerSide = true;
    bool m_bConnected = false;
    bool m_bDisconnected = false;
    bool m_bEndAfterSending = false;
    int64_t m_iCounted = 0;
    int m_iLeftNearDisconnection = 0;
    ILogger* m_pLogger = nullptr;
    std::string m_PeerAddress = "127.0.0.1";
    std::string m_TargetHost = "example.test";

private:
    // Borrowed from the caller; null once Disconnect has run.
    IConnection* m_pConnection;
    IWebFrontEndHandlers* m_pHandlers;
    // Owned by the host.
    CBufferedConnectionReader* m_pReader = nullptr;
    CHttpConversation m_Http;
    CWebSocketConversation m_WebSocket;
    CRtmpConversation m_Rtmp;
    CTrackerConversation m_Tracker;
};

} // namespace tvx::test
