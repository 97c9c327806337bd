// CWindowsNetworkInterfaces: the interface list filled from the system (getifaddrs for the
// interfaces that are up and running, the link category from /sys/class/net). The name is the
// engine's own for its system-backed list; on this platform it reads the POSIX sources.
//
// Contract: the constructor fills the list at once (one CheckForChanges). Update re-reads the
// system; a failing query leaves the list unchanged and reports no change. The anycast text of an
// entry is the interface's broadcast address, the address the name resolver broadcasts to. The
// system keeps one list of DNS servers for all interfaces, so every matching interface has it.
//
// Threads: any thread; see CNetworkInterfacesVector.
#pragma once

#include <string>
#include <vector>

#include "transport/NetworkInterfacesVector.h"

namespace tvx
{

class CWindowsNetworkInterfaces : public CNetworkInterfacesVector
{
public:
    explicit CWindowsNetworkInterfaces(INetworkConnectionsProvider* pProvider);
    ~CWindowsNetworkInterfaces() override;

    bool Update() override;

    // The DNS server addresses for an interface name and a local address (either empty for any):
    // the system's resolver configuration when some interface that is up matches, else none.
    // Returns the number appended.
    static int GetDnsServerAddresses(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                     std::vector<std::string>* pAddresses);
};

} // namespace tvx
