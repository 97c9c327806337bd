// CRtspMulticast: the one multicast group on which RTSP guests may be served, off until configured.
// A guest whose SETUP asks for multicast gets its track sent to this group, on the next even port
// pair of the configured range, and never to an address or port the client named.
//
// Contract: Configure reads "<group>[:<first>-<last>]": the group an IPv4 multicast address
// (224.0.0.0 to 239.255.255.255) written as four decimal numbers, the range two port numbers with
// an even first one, 1024 <= first <= last <= 65534 (default 6970-6998). A text that is not of
// this form turns multicast off and gives false. TakePortPair hands out first, first + 2, ... up
// to last and starts over at first; 0 while multicast is off.
//
// Threads: Configure before the conversations are served; IsOn, GetGroup and TakePortPair from any
// polling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tvx
{

class CRtspMulticast
{
public:
    static constexpr int32_t DEFAULT_FIRST_PORT = 6970;
    static constexpr int32_t DEFAULT_LAST_PORT = 6998;

    bool Configure(const std::string& Setting);
    bool IsOn() const { return !m_Group.empty(); }
    const std::string& GetGroup() const { return m_Group; }
    int32_t TakePortPair();

private:
    std::string m_Group;
    int32_t m_iFirstPort = 0;
    int32_t m_iLastPort = 0;
    std::atomic<uint32_t> m_uiNextPair{0};
};

} // namespace tvx
