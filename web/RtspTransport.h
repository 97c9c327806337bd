// SRtspTransport: what an RTSP SETUP's Transport header asks for (RFC 2326 12.39): interleaved TCP
// or UDP, multicast, a destination, the client's RTP port and the interleave channel.
//
// Contract: the value is read as it stands, every number checked: a port outside 1..65535 or an
// interleave channel outside 0..255 counts as absent. A destination is kept only as text; whether
// media may go there is the caller's decision.
//
// Threads: no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

struct SRtspTransport
{
    bool m_bInterleaved = false;
    bool m_bMulticast = false;
    std::string m_Destination;
    // 0 when absent.
    int32_t m_iClientPort = 0;
    // -1 when absent.
    int32_t m_iInterleavedChannel = -1;

    // bAccepted: a connection this engine accepted reads "client_port=", an outgoing one
    // "server_port="; either falls back to "port=".
    static SRtspTransport Parse(const std::string& Value, bool bAccepted);
};

} // namespace tvx
