/*
 * Keeps the machine's interface addresses in a vector and tells a changes handler which ones
 * appeared or went away. A refresh works as mark and sweep over the seen flag of each entry:
 * ClearSeenMarks resets the flags, Set is called for each address found and marks or adds its
 * entry, and RemoveUnseen then drops what was not found again. The getters and the handler setter
 * take the lock themselves, while the refresh steps and the two report helpers take none and rely
 * on their caller. Kind and order are worked out once, when an entry is added, from the category
 * or else from the interface name.
 */
#include "transport/NetworkInterfacesVector.h"

#include <cstring>
#include <cwchar>

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "transport/NetworkAddressChangesListener.h"
#include "transport/net/InterfaceAddresses.h"

namespace tvx
{

namespace
{

void CopyText(char* szDestination, const char* szSource)
{
    // Dotted IPv4 texts are at most 15 characters; anything longer is no address and is dropped
    // rather than cut into a different one.
    const size_t uiLength = szSource ? strlen(szSource) : 0;
    if (uiLength > SNetworkInterfaceEntry::ADDRESS_CHARACTERS)
    {
        szDestination[0] = '\0';
        return;
    }
    // The empty literal stands in for a null source because memcpy needs a valid pointer even for
    // zero bytes.
    memcpy(szDestination, szSource ? szSource : "", uiLength);
    szDestination[uiLength] = '\0';
}

// Unlike an address, an over-long name is cut to 256 characters, so names that differ only after
// that point compare as equal in Set. Null becomes an empty name.
void CopyName(wchar_t* wszDestination, const wchar_t* wszSource)
{
    size_t uiLength = wszSource ? wcslen(wszSource) : 0;
    if (uiLength > SNetworkInterfaceEntry::NAME_CHARACTERS)
        uiLength = SNetworkInterfaceEntry::NAME_CHARACTERS;
    if (uiLength)
        wmemcpy(wszDestination, wszSource, uiLength);
    wszDestination[uiLength] = L'\0';
}

bool StartsWith(const wchar_t* wszText, const wchar_t* wszPrefix)
{
    return wcsncmp(wszText, wszPrefix, wcslen(wszPrefix)) == 0;
}

bool Contains(const wchar_t* wszText, const wchar_t* wszPart)
{
    return wcsstr(wszText, wszPart) != nullptr;
}

} // namespace

CNetworkInterfacesVector::CNetworkInterfacesVector(INetworkConnectionsProvider* pProvider)
    : m_pProvider(pProvider)
{
}

CNetworkInterfacesVector::~CNetworkInterfacesVector() = default;

// Takes no lock, so the answer holds only while the caller keeps m_Lock. The sign is tested first
// because a negative index cast to size_t would become a huge value.
bool CNetworkInterfacesVector::IsInRange(int iIndex) const
{
    return iIndex >= 0 && static_cast<size_t>(iIndex) < m_Entries.size();
}

int CNetworkInterfacesVector::GetCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return static_cast<int>(m_Entries.size());
}

const wchar_t* CNetworkInterfacesVector::GetName(int iIndex)
{
    CMutualExclusionLock Lock(m_Lock);
    return IsInRange(iIndex) ? m_Entries[static_cast<size_t>(iIndex)].m_wszName : nullptr;
}

const char* CNetworkInterfacesVector::GetAddress(int iIndex)
{
    CMutualExclusionLock Lock(m_Lock);
    return IsInRange(iIndex) ? m_Entries[static_cast<size_t>(iIndex)].m_szAddress : nullptr;
}

const char* CNetworkInterfacesVector::GetSecondAddress(int iIndex)
{
    CMutualExclusionLock Lock(m_Lock);
    return IsInRange(iIndex) ? m_Entries[static_cast<size_t>(iIndex)].m_szSecondAddress : nullptr;
}

const char* CNetworkInterfacesVector::GetAnycastAddress(int iIndex)
{
    CMutualExclusionLock Lock(m_Lock);
    return IsInRange(iIndex) ? m_Entries[static_cast<size_t>(iIndex)].m_szAnycastAddress : nullptr;
}

int CNetworkInterfacesVector::GetKind(int iIndex)
{
    CMutualExclusionLock Lock(m_Lock);
    // Out of range gives -1 because 0 is already a real kind, loopback.
    return IsInRange(iIndex) ? m_Entries[static_cast<size_t>(iIndex)].m_iKind : -1;
}

int CNetworkInterfacesVector::GetOrder(int iIndex)
{
    CMutualExclusionLock Lock(m_Lock);
    // The 0 for a bad index equals enioOther, so order alone cannot tell the two apart.
    return IsInRange(iIndex) ? m_Entries[static_cast<size_t>(iIndex)].m_iOrder : 0;
}

void CNetworkInterfacesVector::SetChangesHandler(INetworkAddressChangesListener* pHandler)
{
    CMutualExclusionLock Lock(m_Lock);
    m_pChangesHandler = pHandler;
}

bool CNetworkInterfacesVector::CheckForChanges()
{
    bool bEnabled;
    {
        CMutualExclusionLock Lock(m_Lock);
        bEnabled = m_bChangesCheckEnabled;
    }
    // The flag was copied inside the inner scope, so this call no longer holds the lock when
    // Update starts.
    return bEnabled ? Update() : false;
}

bool CNetworkInterfacesVector::EnableChangesCheck(bool bEnable)
{
    CMutualExclusionLock Lock(m_Lock);
    bool bPrevious = m_bChangesCheckEnabled;
    m_bChangesCheckEnabled = bEnable;
    return bPrevious;
}

// The first matching test wins and case matters: "Local Area Connection" does not start with "lo",
// so it passes the loopback test and becomes Ethernet (kind 1, order 2), while "en0" becomes
// wireless (kind 2, order 3). A null or unmatched name gives kind 5, order 0.
void CNetworkInterfacesVector::KindAndOrderFromName(const wchar_t* wszName, int32_t* piKind, int32_t* piOrder)
{
    const wchar_t* wszText = wszName ? wszName : L"";
    int32_t iKind = enikOther;
    int32_t iOrder = enioOther;
    if (StartsWith(wszText, L"lo") || Contains(wszText, L"Loopback"))
        iKind = enikLoopback, iOrder = enioLoopback;
    else if (StartsWith(wszText, L"eth") || Contains(wszText, L"Local"))
        iKind = enikEthernet, iOrder = enioEthernet;
    else if (StartsWith(wszText, L"wlan") || StartsWith(wszText, L"ra") || StartsWith(wszText, L"en"))
        iKind = enikWireless, iOrder = enioWireless;
    else if (StartsWith(wszText, L"tun") || StartsWith(wszText, L"tap") || StartsWith(wszText, L"br"))
        iKind = enikTunnel, iOrder = enioTunnel;
    else if (StartsWith(wszText, L"ppp") || StartsWith(wszText, L"pdp_ip") || StartsWith(wszText, L"usb") ||
             StartsWith(wszText, L"rmnet"))
        iKind = enikCellular, iOrder = enioCellular;
    *piKind = iKind;
    *piOrder = iOrder;
}

// On false both outputs are left unwritten, and Set then falls back to the name.
bool CNetworkInterfacesVector::KindAndOrderFromCategory(int iCategory, int32_t* piKind, int32_t* piOrder)
{
    switch (iCategory)
    {
        case eicLoopback:
            *piKind = enikLoopback, *piOrder = enioLoopback;
            return true;
        case eicEthernet:
            *piKind = enikEthernet, *piOrder = enioEthernet;
            return true;
        case eicWireless:
            *piKind = enikWireless, *piOrder = enioWireless;
            return true;
        case eicCellular:
            *piKind = enikCellular, *piOrder = enioCellular;
            return true;
        case eicTunnel:
            *piKind = enikTunnel, *piOrder = enioTunnel;
            return true;
        default:
            return false;
    }
}

void CNetworkInterfacesVector::ReportNew(const SNetworkInterfaceEntry& Entry)
{
    if (m_pChangesHandler)
        m_pChangesHandler->HandleNewNetworkAddress(m_pProvider, Entry.m_wszName, Entry.m_iOrder,
                                                   Entry.m_iKind, Entry.m_szAddress);
}

void CNetworkInterfacesVector::ReportLost(const SNetworkInterfaceEntry& Entry)
{
    if (m_pChangesHandler)
        m_pChangesHandler->HandleLocalAddressList(m_pProvider, Entry.m_wszName, Entry.m_iOrder, Entry.m_iKind,
                                                  Entry.m_szAddress);
}

void CNetworkInterfacesVector::ClearSeenMarks()
{
    for (SNetworkInterfaceEntry& Entry : m_Entries)
        Entry.m_bSeen = false;
}

// Returns true when the list changed and a report was due, false when the address was already
// known.
bool CNetworkInterfacesVector::Set(const wchar_t* wszName, const char* szAddress, const char* szSecondAddress,
                                   const char* szAnycastAddress, int iCategory)
{
    TVX_STATE_SCOPE("NIV::Set");
    SNetworkInterfaceEntry Probe;
    // Comparing through the probe puts the input in its stored form; a name that was cut on
    // storing would otherwise never match its own entry.
    CopyName(Probe.m_wszName, wszName);
    CopyText(Probe.m_szAddress, szAddress);
    CopyText(Probe.m_szSecondAddress, szSecondAddress);
    CopyText(Probe.m_szAnycastAddress, szAnycastAddress);
    SNetworkInterfaceEntry* pSameName = nullptr;
    for (SNetworkInterfaceEntry& Entry : m_Entries)
    {
        // Entries already seen in this pass are skipped, so a second address of one interface gets
        // an entry of its own instead of overwriting the first.
        if (Entry.m_bSeen || wcscmp(Entry.m_wszName, Probe.m_wszName) != 0)
            continue;
        if (strcmp(Entry.m_szAddress, Probe.m_szAddress) == 0)
        {
            Entry.m_bSeen = true;
            // The broadcast address may follow a new netmask without the address changing.
            memcpy(Entry.m_szAnycastAddress, Probe.m_szAnycastAddress, sizeof(Entry.m_szAnycastAddress));
            return false;
        }
        pSameName = &Entry;
    }
    if (pSameName)
    {
        pSameName->m_bSeen = true;
        // Must come before the copies below, because the report hands out the entry's own text,
        // which still holds the old address here. Kind and order stay as they are, as the name is
        // the same.
        ReportLost(*pSameName);
        memcpy(pSameName->m_szAddress, Probe.m_szAddress, sizeof(Probe.m_szAddress));
        memcpy(pSameName->m_szSecondAddress, Probe.m_szSecondAddress, sizeof(Probe.m_szSecondAddress));
        memcpy(pSameName->m_szAnycastAddress, Probe.m_szAnycastAddress, sizeof(Probe.m_szAnycastAddress));
        ReportNew(*pSameName);
        return true;
    }
    // Without the mark, RemoveUnseen would drop the new entry at the end of the same pass.
    Probe.m_bSeen = true;
    if (!KindAndOrderFromCategory(iCategory, &Probe.m_iKind, &Probe.m_iOrder))
        KindAndOrderFromName(Probe.m_wszName, &Probe.m_iKind, &Probe.m_iOrder);
    m_Entries.push_back(Probe);
    ReportNew(m_Entries.back());
    return true;
}

int CNetworkInterfacesVector::RemoveUnseen()
{
    int iRemoved = 0;
    for (size_t i = 0; i < m_Entries.size();)
    {
        if (m_Entries[i].m_bSeen)
        {
            ++i;
            continue;
        }
        // Reported before the erase, while the entry's texts still exist.
        ReportLost(m_Entries[i]);
        // The index stays put because the next entry moves into this slot: with the middle one of
        // three unseen, the third is examined at index 1 and the result is 1.
        m_Entries.erase(m_Entries.begin() + static_cast<ptrdiff_t>(i));
        ++iRemoved;
    }
    return iRemoved;
}

} // namespace tvx
