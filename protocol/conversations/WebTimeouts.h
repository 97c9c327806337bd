// SWebTimeouts: how long a web, streaming or tracker conversation in the server role may wait on
// its peer, by what it waits for, in seconds of the context's once-a-second upkeep; EWebTimeout
// names each wait. The defaults follow common web-server practice (a whole request header in 60
// s, 60 s between pieces of a body, 75 s idle between requests).
//
// Contract: a time-out of 0 or less never ends a conversation. GetWebTimeoutName gives the
// name that the time-out log uses.
//
// Threads: plain values, set before the conversation starts or on its polling thread.
#pragma once

#include <cstdint>

namespace tvx
{

enum EWebTimeout : int32_t
{
    ewtNone = 0,
    // A request header from its first byte (or from the connection's start) to its empty line.
    ewtHeader = 1,
    // Between two pieces of a request body.
    ewtBody = 2,
    // An idle connection between requests.
    ewtKeepAlive = 3,
    // A closing answer still to leave.
    ewtSend = 4,
    // The RTMP handshake from the connection's start.
    ewtRtmpHandshake = 5,
    // RTMP or WebSocket with nothing received and nothing sent.
    ewtStreamIdle = 6,
    // A tracker text from its "*" to its "#".
    ewtTrackerText = 7,
    // A tracker connection between messages.
    ewtTrackerIdle = 8,
};

struct SWebTimeouts
{
    int32_t Get(int32_t iKind) const
    {
        switch (iKind)
        {
            case ewtHeader:
                return m_iHeaderSeconds;
            case ewtBody:
                return m_iBodySeconds;
            case ewtKeepAlive:
                return m_iKeepAliveSeconds;
            case ewtSend:
                return m_iSendSeconds;
            case ewtRtmpHandshake:
                return m_iRtmpHandshakeSeconds;
            case ewtStreamIdle:
                return m_iStreamIdleSeconds;
            case ewtTrackerText:
                return m_iTrackerTextSeconds;
            case ewtTrackerIdle:
                return m_iTrackerIdleSeconds;
            default:
                return 0;
        }
    }

    int32_t m_iHeaderSeconds = 60;
    int32_t m_iBodySeconds = 60;
    int32_t m_iKeepAliveSeconds = 75;
    int32_t m_iSendSeconds = 60;
    int32_t m_iRtmpHandshakeSeconds = 30;
    int32_t m_iStreamIdleSeconds = 180;
    int32_t m_iTrackerTextSeconds = 60;
    int32_t m_iTrackerIdleSeconds = 900;
};

inline const char* GetWebTimeoutName(int32_t iKind)
{
    static const char* const NAMES[] = {"none",        "request header", "request body",
                                        "keep-alive",  "send",           "RTMP handshake",
                                        "stream idle", "tracker text",   "tracker idle"};
    return iKind >= 0 && iKind <= ewtTrackerIdle ? NAMES[iKind] : "none";
}

} // namespace tvx
