// The system's IPv4 interface addresses, the stand-in for the adapter query: getifaddrs for the
// interfaces that are up and running, and /sys/class/net for what kind of link each one is.
//
// Contract: ReadInterfaceAddresses lists every IPv4 address of an up and running interface in the
// order the system gives, skipping 0.0.0.0 and 255.255.255.255; the broadcast text is the
// interface's broadcast address (empty when it has none). The category comes from the link type
// in the class folder (settable for tests); eicUnknown when the folder says nothing useful, and
// the caller then judges by the name. ReadInterfaceAddresses reads an interface's link type once
// for the interface's life (a new interface of the same name has a new index).
//
// Threads: any thread; the class-folder setting is guarded.
#pragma once

#include <string>
#include <vector>

namespace tvx
{

enum EInterfaceCategory : int
{
    eicUnknown = -1,
    eicLoopback = 0,
    eicEthernet = 1,
    eicWireless = 2,
    eicCellular = 3,
    eicTunnel = 4,
};

struct SInterfaceAddress
{
    std::string m_Name;      // the system's interface name
    std::string m_Address;   // dotted IPv4 address
    std::string m_Broadcast; // dotted broadcast address, or empty
    int m_iCategory = eicUnknown;
};

// False when the system query fails; the list is then left empty.
bool ReadInterfaceAddresses(std::vector<SInterfaceAddress>& Addresses);
// The category of the named interface from the class folder.
int ReadInterfaceCategory(const std::string& Name);
// The same, read once per interface (name and index) while the class folder stays the same.
int ReadKnownInterfaceCategory(const std::string& Name, int iIndex);

// The folder of per-interface link facts, "/sys/class/net" by default.
void SetNetworkClassFolder(const std::string& Folder);
std::string GetNetworkClassFolder();

} // namespace tvx
