/*
 * Keeps the inherited interface list in step with the system and finds the DNS servers for an
 * interface. Update works by mark and sweep: it clears the seen marks, sets each address just
 * read, then removes the entries that were not seen again. The DNS query is static and reads the
 * system afresh, without using the list or its lock.
 */
#include "transport/WindowsNetworkInterfaces.h"

#include <vector>

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"
#include "transport/net/InterfaceAddresses.h"
#include "transport/net/NameServiceFiles.h"

namespace tvx
{

CWindowsNetworkInterfaces::CWindowsNetworkInterfaces(INetworkConnectionsProvider* pProvider)
    : CNetworkInterfacesVector(pProvider)
{
    // Called here and not in the base constructor, where a virtual Update would not yet reach this
    // class's version.
    CheckForChanges();
}

CWindowsNetworkInterfaces::~CWindowsNetworkInterfaces() = default;

bool CWindowsNetworkInterfaces::Update()
{
    TVX_STATE_SCOPE("WNI::Upd");
    // Declared outside the loop so that the text wszName points to outlives each round.
    std::wstring wsName;
    const wchar_t* wszName = nullptr;
    TVX_STATE_VARIABLE(wszName, esvtWideText);
    // The system is read before the lock is taken: the lock guards only the list.
    std::vector<SInterfaceAddress> Addresses;
    if (!ReadInterfaceAddresses(Addresses))
        return false;
    CMutualExclusionLock Lock(m_Lock);
    ClearSeenMarks();
    bool bChanged = false;
    for (const SInterfaceAddress& Address : Addresses)
    {
        wsName = Utf8ToWide(Address.m_Name);
        wszName = wsName.c_str();
        // The flag is only ever raised, so a later unchanged entry cannot hide an earlier change.
        if (Set(wszName, Address.m_Address.c_str(), "", Address.m_Broadcast.c_str(), Address.m_iCategory))
            bChanged = true;
    }
    wszName = nullptr;
    if (RemoveUnseen() > 0)
        bChanged = true;
    return bChanged;
}

int CWindowsNetworkInterfaces::GetDnsServerAddresses(const wchar_t* wszInterfaceName,
                                                     const char* szLocalAddress,
                                                     std::vector<std::string>* pAddresses)
{
    TVX_STATE_SCOPE("HAR::GWDNSA");
    if (!pAddresses)
        return 0;
    const std::string Name = wszInterfaceName ? WideToUtf8(std::wstring(wszInterfaceName)) : std::string();
    const std::string Local = szLocalAddress ? szLocalAddress : "";
    // With both filters empty no lookup is needed, and the servers are returned even when no
    // interface is up.
    bool bFoundLocalAddress = Name.empty() && Local.empty();
    TVX_STATE_VARIABLE(bFoundLocalAddress, esvtBoolean);
    if (!bFoundLocalAddress)
    {
        std::vector<SInterfaceAddress> Addresses;
        if (!ReadInterfaceAddresses(Addresses))
            return 0;
        // Both filters must match the same entry: an interface with two addresses matches through
        // either, but its name paired with another interface's address gives 0.
        for (const SInterfaceAddress& Address : Addresses)
            if ((Name.empty() || Name == Address.m_Name) && (Local.empty() || Local == Address.m_Address))
                bFoundLocalAddress = true;
    }
    if (!bFoundLocalAddress)
        return 0;
    int iNumDNSAddresses = ReadDnsServerAddresses(*pAddresses);
    TVX_STATE_VARIABLE(iNumDNSAddresses, esvtInt32);
    return iNumDNSAddresses;
}

} // namespace tvx
