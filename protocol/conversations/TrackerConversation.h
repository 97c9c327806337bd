// CTrackerConversation: the GPS tracker side of a connection context (TCP) and the parse of tracker
// datagrams (UDP). Each "*...#" text on TCP, and each datagram, is parsed as a tracker message and
// handed to the front end as a location update; "*HQ," trackers get their acknowledgement (on TCP
// once per connection, for the first message).
//
// Contract: texts longer than TRACKER_TEXT_LIMIT without "#" are dropped and the search for the
// next "*" starts again; bytes before a "*" are skipped. ReadTracker returns true.
//
// Threads: the polling thread serving the context or the datagram socket.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class INetworkConnectionsProvider;
class IPacketsReceiver;
class IWebConversationHost;
class IWebFrontEndHandlers;

constexpr int32_t TRACKER_TEXT_LIMIT = 4096;

enum ETrackerReadState : int32_t
{
    etrsNone = 0,
    etrsSeekHeader = 1,
    etrsReadText = 5,
};

class CTrackerConversation
{
public:
    explicit CTrackerConversation(IWebConversationHost& Host);
    CTrackerConversation(const CTrackerConversation&) = delete;
    CTrackerConversation& operator=(const CTrackerConversation&) = delete;

    // Read state 1: the first byte "*" was seen.
    void StartTrackerConversation() { m_etvxReadState = etrsSeekHeader; }
    bool ReadTracker();
    int32_t GetReadState() const { return m_etvxReadState; }
    // EWebTimeout: a text begun, or the time between messages.
    int32_t GetWebTimeout() const;

    // One datagram that is no binary packet: true when it was a tracker message (handed to the
    // front end); Reply is then the acknowledgement to send back, empty when none is due.
    static bool HandleTrackerDatagram(IWebFrontEndHandlers& Handlers, IPacketsReceiver* pListener,
                                      INetworkConnectionsProvider* pProvider, const std::string& PeerAddress,
                                      int iPeerPort, const uint8_t* pbyData, int32_t iLength,
                                      std::string& Reply);

private:
    IWebConversationHost& m_Host;
    int32_t m_etvxReadState = etrsNone;
    std::string m_Text;
    bool m_bAcknowledged = false;
};

} // namespace tvx
