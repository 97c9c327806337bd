// CStreamPush: pushing a device's live stream to an outside media server. The stream is a guest
// viewer bound to an outgoing conversation instead of an accepted one: over RTSP the engine
// announces the stream (the guest's SDP), sets up its tracks in record mode (audio first, then
// video) and records, then sends RTP interleaved in the conversation or over UDP; over RTMP it
// publishes the stream (CRtmpPublisher) and sends FLV tags.
//
// Contract: Start makes the guest (serving mode 4 for an "rtsp://" URL, 1 for "rtmp://"), named by
// the URL without its user part, and the outgoing conversation; the user and password of the URL
// become the conversation's monitor identification and reach no log. An RTMP push connects to the
// application named by the URL's path before its last part, which names the stream published. An RTSP push
// goes over UDP when the stream name ends in "_udp", else interleaved. Each time the conversation comes up
// the guest starts over (a new ANNOUNCE or publish). The RTSP exchange follows the push stage: a refused
// ANNOUNCE (6) or RECORD (7) ends it, a refused SETUP drops its track. SETUP and RECORD carry the Session
// value of the server's last reply that had one (none before the first). UDP media leaves from an even port
// pair of the guest port allocator, announced as client_port. Its media are not merged (merge
// delay 0): they leave as they come.
//
// Threads: Start on any thread but the polling threads' while they serve the new conversation;
// the handlers on the polling thread serving the conversation; SendAnnounce on the thread that
// delivers the stream, under the guest's output lock. The Session values have their own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"

namespace tvx
{

class CGuestMonitorChannel;
class CGuestMonitorChannelsManager;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class INetworkConnectionsProvider;
struct SRtmpPacket;

enum ERtspPushStage : int32_t
{
    erpsNothingSent = 0,
    erpsAnnounceSent = 1,
    erpsVideoSetupSent = 2,
    erpsAudioSetupSent = 3,
    erpsRecordSent = 4,
    erpsRecording = 5,
    erpsAnnounceRefused = 6,
    erpsRecordRefused = 7,
};

// A push target: "rtsp://" or "rtmp://", an optional "user[:password]@", a host, an optional port
// and a path.
struct SStreamPushUrl
{
    bool m_bRtmp = false;
    std::string m_Host;
    int32_t m_iPort = 0;
    std::string m_Path;
    // Percent-decoded.
    std::string m_User;
    std::string m_Password;
    // The URL without its user part: the guest's name and the request URL.
    std::string m_Name;

    // False for anything else, for a text with a blank or a control character, a port outside
    // 1..65535 or an empty host.
    static bool Parse(const std::string& Url, SStreamPushUrl& Parsed);
};

class CStreamPush
{
public:
    static constexpr int32_t DEFAULT_RTSP_PORT = 554;
    static constexpr int32_t DEFAULT_RTMP_PORT = 1935;
    // The publisher's chunk size: a frame mostly travels in one chunk.
    static constexpr uint32_t PUBLISH_CHUNK_SIZE = 65536;

    explicit CStreamPush(CMessagingProtocolManagement& Manager);
    CStreamPush(const CStreamPush&) = delete;
    CStreamPush& operator=(const CStreamPush&) = delete;

    // The guest id, or 0 when the name, the URL or the device refused the push.
    int32_t Start(INetworkConnectionsProvider* pProvider, const std::string& StreamName,
                  const std::string& Url);
    bool HandleRtspClientConnect(CMessagingConnectionContext* pContext);
    bool HandleRtmpClientConnect(CMessagingConnectionContext* pContext);
    // The publisher's commands: "connect" once the handshake ended, "createStream" once it was
    // accepted, "publish" on the stream created; media flows once the server says the publish
    // started. The server's other messages are read and not answered.
    bool HandleRtmpClientHandshakeDone(CMessagingConnectionContext* pContext);
    bool HandleRtmpPacket(CMessagingConnectionContext* pContext, SRtmpPacket& Packet);
    bool HandleRtspServerReply(CMessagingConnectionContext* pContext, int32_t iStatusCode,
                               const std::string& Transport, const std::string& Session);
    // The ANNOUNCE with the SDP; the guest counts as described whatever the write answered.
    bool SendAnnounce(CGuestMonitorChannel* pGuest, CMessagingConnectionContext* pContext,
                      const std::string& Sdp);

private:
    // The context's guest after the checks common to the handlers (the texts name the handler).
    CGuestMonitorChannel* FindGuest(CMessagingConnectionContext* pContext, const wchar_t* wszNoId,
                                    const wchar_t* wszNoGuest, CStickyPtr<CGuestMonitorChannel>& Holder);
    // Binds the guest to the context and starts it over when it has no context or this one.
    bool Restart(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest);
    bool SendSetup(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest, int32_t iTrack);
    bool SendRecord(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest);
    bool ContinueAfterAnnounce(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest);
    bool ContinueAfterAudio(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest);
    // Takes the server's answer to a SETUP: its interleave channel, or its UDP port as the
    // track's destination.
    void SetupChannel(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest, int32_t iTrack,
                      const std::string& Transport);
    // The track's UDP sender, bound to the first port of a pair of the guest port allocator (kept
    // across reconnections); that port, or 0.
    static int32_t BindUdpSender(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest,
                                 int32_t iTrack, CGuestMonitorChannelsManager* pGuests);
    std::string GetSessionLine(int32_t iGuestID);

    CMessagingProtocolManagement& m_Manager;
    CMutualExclusion m_Lock;
    // Under m_Lock: the server's Session value per guest.
    std::map<int32_t, std::string> m_Sessions;
};

} // namespace tvx
