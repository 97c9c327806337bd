// CRtspServer: the RTSP/1.0 server side (RFC 2326) of guest viewing: OPTIONS, DESCRIBE, SETUP,
// PLAY, TEARDOWN, GET_PARAMETER and SET_PARAMETER on a conversation the engine accepted. DESCRIBE
// makes the conversation's guest from the "/stream/<name>.sdp" path and starts the device's
// channels; the SDP answer follows from the media distribution with the first media once both
// codec headers are known. SETUP chooses interleaved TCP or UDP per track, PLAY starts the media,
// TEARDOWN ends the guest.
//
// Contract: every reply carries the request's CSeq and leaves behind the media already queued for
// the conversation. RTP goes only to the requesting client's own address: a "destination=" naming
// another host is ignored (logged). Multicast is answered 461 "Unsupported Transport" unless a
// group is configured (CRtspMulticast) and the stream name allows it; the track then goes to that
// group on a port pair of the configured range, which the answer names. A second
// DESCRIBE on one conversation ends the first guest. Requests that name no guest (SETUP, PLAY
// without one) are answered 454 "Session Not Found"; a path that is no stream, an extension other
// than ".sdp", an unknown device or channel, and a device whose status lists too few channels are
// answered 404 "Not Found"; a user without the passive level on the device gets the delayed 401.
//
// Threads: the polling thread serving the conversation.
#pragma once

#include <cstdint>
#include <string>

#include "web/RtspMulticast.h"

namespace tvx
{

class CGuestMonitorChannel;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class IWebConversationHost;

class CRtspServer
{
public:
    explicit CRtspServer(CMessagingProtocolManagement& Manager)
        : m_Manager(Manager)
    {
    }
    CRtspServer(const CRtspServer&) = delete;
    CRtspServer& operator=(const CRtspServer&) = delete;

    bool HandleOptions(IWebConversationHost* pHost);
    bool HandleDescribe(IWebConversationHost* pHost, const std::string& Url);
    bool HandleSetup(IWebConversationHost* pHost, const std::string& Url, const std::string& Transport);
    bool HandlePlay(IWebConversationHost* pHost);
    bool HandleTeardown(IWebConversationHost* pHost);
    bool HandleGetParameter(IWebConversationHost* pHost);
    bool HandleSetParameter(IWebConversationHost* pHost);
    // A reply to the requests of a stream pushed over the conversation (CStreamPush).
    bool HandleServerReply(IWebConversationHost* pHost, int32_t iStatusCode, const std::string& Transport,
                           const std::string& Session);
    // The multicast group guests may be served on; configured before the conversations are served.
    CRtspMulticast& GetMulticast() { return m_Multicast; }

private:
    // The RTP-Info values of a track: ";seq=...;rtptime=..." or nothing.
    std::string GetRtpInfoValues(CGuestMonitorChannel* pGuest, int32_t iMediaType);
    // Sets the track up; the status code, with the Transport value to answer in Reply.
    int32_t SetupChannel(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest, int32_t iTrack,
                         const std::string& Transport, std::string& Reply);

    CMessagingProtocolManagement& m_Manager;
    CRtspMulticast m_Multicast;
};

} // namespace tvx
