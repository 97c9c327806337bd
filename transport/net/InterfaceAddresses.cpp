/*
 * Lists the IPv4 addresses of running interfaces on Linux and judges what kind of link each
 * belongs to. ReadInterfaceAddresses walks the getifaddrs list twice, first for interface indexes
 * and then for addresses, and gets categories through a cache keyed by name and index; a miss
 * reads the class folder. One mutex guards both the folder path and the cache, and it is not held
 * while files are read.
 */
#include "transport/net/InterfaceAddresses.h"

#include <algorithm>
#include <utility>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

namespace tvx
{

namespace
{

// Link types of the class folder's "type" file.
constexpr long LINK_TYPE_ETHER = 1;
constexpr long LINK_TYPE_PPP = 512;
constexpr long LINK_TYPE_RAWIP = 519;
constexpr long LINK_TYPE_LOOPBACK = 772;
constexpr long LINK_TYPE_NONE = 65534;

// Not recursive: code that holds it must not call GetNetworkClassFolder or anything that does.
std::mutex g_FolderLock;
std::string g_ClassFolder = "/sys/class/net";

bool PathExists(const std::string& Path)
{
    struct stat Status;
    return stat(Path.c_str(), &Status) == 0;
}

bool ReadLinkType(const std::string& Path, long* plType)
{
    // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit it.
    FILE* pFile = fopen(Path.c_str(), "re");
    if (!pFile)
        return false;
    char szLine[32] = {};
    bool bRead = fgets(szLine, sizeof(szLine), pFile) != nullptr;
    fclose(pFile);
    if (!bRead)
        return false;
    char* pEnd = nullptr;
    long lType = strtol(szLine, &pEnd, 10);
    // No digits at all leaves pEnd at the start, which tells unreadable text from a real 0.
    if (pEnd == szLine)
        return false;
    *plType = lType;
    return true;
}

bool FormatAddress(const sockaddr* pAddress, std::string& Text)
{
    // Interfaces can lack an address, so null is an ordinary case here.
    if (!pAddress || pAddress->sa_family != AF_INET)
        return false;
    char szText[INET_ADDRSTRLEN] = {};
    const auto* pIPv4 = reinterpret_cast<const sockaddr_in*>(pAddress);
    if (!inet_ntop(AF_INET, &pIPv4->sin_addr, szText, sizeof(szText)))
        return false;
    Text = szText;
    return true;
}

// Link categories already read, by interface name and index: an interface keeps its link type
// for its life, and a new interface of the same name has a new index. Emptied when the class
// folder changes; bounded, so interfaces that come and go cannot make it grow without end.
struct SKnownCategory
{
    std::string m_Name;
    int m_iIndex;
    int m_iCategory;
};
constexpr size_t MAX_KNOWN_CATEGORIES = 64;
std::vector<SKnownCategory> g_KnownCategories;

} // namespace

int ReadKnownInterfaceCategory(const std::string& Name, int iIndex)
{
    {
        std::lock_guard<std::mutex> Lock(g_FolderLock);
        for (const SKnownCategory& Known : g_KnownCategories)
        {
            if (Known.m_iIndex == iIndex && Known.m_Name == Name)
                return Known.m_iCategory;
        }
    }
    // Read with the lock released, because ReadInterfaceCategory takes the same mutex through
    // GetNetworkClassFolder and would deadlock. Two threads that miss together may both add the
    // interface; the lookup then takes the first entry.
    const int iCategory = ReadInterfaceCategory(Name);
    std::lock_guard<std::mutex> Lock(g_FolderLock);
    // Dropping everything at 64 entries costs only fresh reads of the folder.
    if (g_KnownCategories.size() >= MAX_KNOWN_CATEGORIES)
        g_KnownCategories.clear();
    // eicUnknown is remembered like any other result, so a link type that could not be read is not
    // tried again while the entry lasts.
    g_KnownCategories.push_back({Name, iIndex, iCategory});
    return iCategory;
}

void SetNetworkClassFolder(const std::string& Folder)
{
    std::lock_guard<std::mutex> Lock(g_FolderLock);
    g_ClassFolder = Folder;
    // Cleared under the same lock as the path, or categories from the old folder would answer for
    // the new one.
    g_KnownCategories.clear();
}

std::string GetNetworkClassFolder()
{
    std::lock_guard<std::mutex> Lock(g_FolderLock);
    // The copy is made under the lock; a reference would let the caller read the string while
    // another thread replaces it.
    return g_ClassFolder;
}

int ReadInterfaceCategory(const std::string& Name)
{
    // A name is one path component; anything else could reach outside the folder.
    if (Name.empty() || Name.size() >= 64 || Name == "." || Name == ".." ||
        Name.find('/') != std::string::npos)
        return eicUnknown;
    const std::string Folder = GetNetworkClassFolder() + "/" + Name;
    long lType = 0;
    if (!ReadLinkType(Folder + "/type", &lType))
        return eicUnknown;
    switch (lType)
    {
        case LINK_TYPE_LOOPBACK:
            return eicLoopback;
        case LINK_TYPE_PPP:
        case LINK_TYPE_RAWIP:
            return eicCellular;
        // TUN devices carry no link header and report this type; TAP devices report Ethernet and
        // are caught by tun_flags below.
        case LINK_TYPE_NONE:
            return eicTunnel;
        case LINK_TYPE_ETHER:
            // Wireless links and bridges report the Ethernet type as well, so extra entries in the
            // folder tell them apart. Wireless is tested first and wins if both kinds are present.
            if (PathExists(Folder + "/wireless") || PathExists(Folder + "/phy80211"))
                return eicWireless;
            if (PathExists(Folder + "/bridge") || PathExists(Folder + "/tun_flags"))
                return eicTunnel;
            return eicEthernet;
        default:
            return eicUnknown;
    }
}

bool ReadInterfaceAddresses(std::vector<SInterfaceAddress>& Addresses)
{
    Addresses.clear();
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0)
        return false;
    // The interface index of each name, from the link entries of the same list.
    std::vector<std::pair<std::string, int>> Indexes;
    // A pass of its own, so the address pass does not depend on link entries coming first.
    for (const ifaddrs* pEntry = pList; pEntry; pEntry = pEntry->ifa_next)
    {
        if (pEntry->ifa_name && pEntry->ifa_addr && pEntry->ifa_addr->sa_family == AF_PACKET)
            Indexes.emplace_back(pEntry->ifa_name,
                                 reinterpret_cast<const sockaddr_ll*>(pEntry->ifa_addr)->sll_ifindex);
    }
    for (const ifaddrs* pEntry = pList; pEntry; pEntry = pEntry->ifa_next)
    {
        if (!pEntry->ifa_name || !pEntry->ifa_addr || pEntry->ifa_addr->sa_family != AF_INET)
            continue;
        // IFF_UP is the administrative setting and IFF_RUNNING the working link: an unplugged
        // cable can leave the first set without the second.
        if ((pEntry->ifa_flags & IFF_UP) == 0 || (pEntry->ifa_flags & IFF_RUNNING) == 0)
            continue;
        SInterfaceAddress Address;
        if (!FormatAddress(pEntry->ifa_addr, Address.m_Address) || Address.m_Address == "0.0.0.0" ||
            Address.m_Address == "255.255.255.255")
            continue;
        Address.m_Name = pEntry->ifa_name;
        std::string Broadcast;
        // The flag is tested first because ifa_broadaddr shares its storage with the peer address
        // of a point-to-point link, which must not pass for a broadcast address.
        if ((pEntry->ifa_flags & IFF_BROADCAST) && FormatAddress(pEntry->ifa_broadaddr, Broadcast) &&
            Broadcast != "0.0.0.0" && Broadcast != "255.255.255.255")
            Address.m_Broadcast = Broadcast;
        auto Index = std::find_if(Indexes.begin(), Indexes.end(),
                                  [&](const auto& Entry) { return Entry.first == Address.m_Name; });
        // Without an index a reused name could not be told from the old interface, so the cache is
        // bypassed.
        Address.m_iCategory = Index != Indexes.end()
                                  ? ReadKnownInterfaceCategory(Address.m_Name, Index->second)
                                  : ReadInterfaceCategory(Address.m_Name);
        Addresses.push_back(std::move(Address));
    }
    // Freed only after both passes, as names and addresses point into the list; Addresses holds
    // its own copies.
    freeifaddrs(pList);
    return true;
}

} // namespace tvx
