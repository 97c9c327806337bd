// CRtmpServer: the answers to an RTMP player's messages: window acknowledgement sizes and the AMF0
// commands ("connect", "createStream", "FCSubscribe", "play", "pause", "deleteStream",
// "closeStream", "getStreamLength"; any other gets a "_result" with nulls). A "play" (or
// "FCSubscribe") makes the conversation's one guest from the stream name (serving mode 1) and
// starts the device's channels; the play start messages, the metadata, the sequence headers and the
// media follow through the guest distribution (CGuestFlvPackager).
//
// Contract: HandlePacket answers false for a message it cannot use (no leading command name, a
// stream name that is no string, a guest that cannot be made or has gone). Every command value is
// type-checked before use. A user is identified from the "up" parameter of the query behind the
// play (or FCSubscribe) name, or of the connect's "tcUrl", before the guest is made; a player whose
// user may not watch the device gets "NetStream.Play.Failed" and the connection ends. A play of a
// name that names no device channel sends nothing after the chunk size.
//
// The media waiting in the guest's output buffer goes out before any answer, which the
// conversation sends straight to the connection; an answer that finds bytes still waiting there (a
// message the connection has taken only part of) queues behind them instead of cutting into it.
//
// Threads: the polling thread serving the conversation.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/StickyPtr.h"

namespace tvx
{

class AMF0ValueList;
class CGuestMonitorChannel;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class IWebConversationHost;
struct SRtmpPacket;

class CRtmpServer
{
public:
    // The chunk size announced at play: a frame mostly travels in one chunk.
    static constexpr uint32_t PLAY_CHUNK_SIZE = 1048576;

    explicit CRtmpServer(CMessagingProtocolManagement& Manager);
    CRtmpServer(const CRtmpServer&) = delete;
    CRtmpServer& operator=(const CRtmpServer&) = delete;

    // On an outgoing conversation (a stream the engine publishes) the messages go to CStreamPush.
    bool HandlePacket(IWebConversationHost* pHost, SRtmpPacket& Packet);
    bool HandleClientHandshakeDone(IWebConversationHost* pHost);
    // The stream name before "?" and the query after it (empty without one).
    static void SplitStreamName(const std::string& Text, std::string& Name, std::string& Query);

private:
    bool HandleInvoke(CMessagingConnectionContext* pContext, SRtmpPacket& Packet);
    // The conversation's guest, made from the name when it has none; 0 made or found, else the
    // admission's answer (CGuestMonitorAdmission).
    int32_t GetOrAddGuest(CMessagingConnectionContext* pContext, const std::string& StreamText,
                          CStickyPtr<CGuestMonitorChannel>& Guest);
    CGuestMonitorChannel* FindGuest(CMessagingConnectionContext* pContext,
                                    CStickyPtr<CGuestMonitorChannel>& Guest);
    // Sends what waits in the conversation's guest output, so that an answer follows it.
    void SendWaitingMedia(CMessagingConnectionContext* pContext);
    void Identify(CMessagingConnectionContext* pContext, const std::string& Query);
    bool Play(CMessagingConnectionContext* pContext, const AMF0ValueList& Values, uint32_t uiMessageStreamId);

    CMessagingProtocolManagement& m_Manager;
};

} // namespace tvx
