// SSocialNetwork1Parameters: what a "Web Req 1" connection asks the social network's web service
// for when it comes up (a broadcast for a channel), held by that connection's context. The texts
// become the query parameters of the start-broadcast request; the transport protocol is the one
// the local capture device is told to send its first media output stream with.
//
// Contract: plain values; the context keeps its own copy for its whole life.
//
// Threads: set before the connection starts, read on the polling thread that serves it.
#pragma once

#include <string>

#include "records/DeviceEnumerations.h"

namespace tvx
{

struct SSocialNetwork1Parameters
{
    // "toRecord": "1" when set.
    bool m_bRecord = false;
    ETransportProtocol m_etpTransportProtocol = etpAny;
    // The Host header of the request.
    std::wstring m_wsHost;
    // "channelID", always sent.
    std::wstring m_wsChannelId;
    // "broadcastName", "broadcastDescription", "broadcastCategory", "uchgId": each when not empty.
    std::wstring m_wsBroadcastName;
    std::wstring m_wsBroadcastDescription;
    std::wstring m_wsBroadcastCategory;
    // "currentGPSLocation" when the local device has no valid position.
    std::wstring m_wsLocationText;
    std::wstring m_wsUchgId;
};

} // namespace tvx
