/*
 * Keeps a list of local address entries in step with what the network interfaces report. A rebuild
 * clears the seen flags, finds or adds an entry for each reported interface, and sweeps out the
 * entries that stayed unseen. New and lost addresses are announced to the registered listeners,
 * and a lost one also ends the connections bound to it. One lock guards the entries, the listening
 * settings and the retry flag; a second one keeps rebuilds apart. The listening settings act on
 * entries added later, while the start and stop methods act on those already in the list.
 */
#include "manager/network/NetworkAddressesVector.h"

#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/network/ConnectionsSet.h"
#include "transport/NetworkInterfaces.h"

namespace tvx
{

CNetworkAddressesVector::~CNetworkAddressesVector()
{
    // Entries hold a plain logger pointer and may log while stopping their listener on
    // destruction, so they go before the logger is let go.
    m_Entries.Clear();
    m_pLogger = nullptr;
}

void CNetworkAddressesVector::SetLogger(ILogger* pLogger)
{
    CMutualExclusionLock Lock(m_Lock);
    m_pLogger = pLogger;
}

// With entries A and B and interfaces reporting B and C, B is marked again, C is added and
// announced, and A is swept out as lost. Without an interface list the entries stay as they are.
void CNetworkAddressesVector::Rebuild()
{
    TVX_STATE_SCOPE("NAV::Reb");
    if (m_pNetworkInterfaces == nullptr)
    {
        return;
    }
    // One rebuild at a time: another's clearing of the seen flags would make this one drop
    // entries it has just found.
    CMutualExclusionLock RebuildLock(m_RebuildLock);
    ClearSeenFlags();
    {
        CMutualExclusionLock Lock(m_Lock);
        // Cleared before the pass, so that afterwards the flag tells only whether this pass failed
        // to get an entry for some index.
        m_bRetry = false;
    }
    const int iCount = m_pNetworkInterfaces->GetCount();
    for (int i = 0; i < iCount; ++i)
    {
        CStickyPtr<SNetworkAddressEntry> Entry;
        if (GetOrAddEntry(i, Entry) != nullptr)
        {
            CMutualExclusionLock Lock(m_Lock);
            Entry->m_bSeen = true;
        }
        else
        {
            CMutualExclusionLock Lock(m_Lock);
            m_bRetry = true;
        }
    }
    RemoveUnseen();
}

// Answers null, leaving the caller to ask for a retry, when the index has gone stale, memory runs
// out or a wanted listener does not start. A new entry is returned with its seen flag still false;
// Rebuild sets it.
SNetworkAddressEntry* CNetworkAddressesVector::GetOrAddEntry(int iIndex,
                                                             CStickyPtr<SNetworkAddressEntry>& Holder)
{
    TVX_STATE_SCOPE("NAV::GOA");
    const char* szAddress = m_pNetworkInterfaces->GetAddress(iIndex);
    const wchar_t* wszName = m_pNetworkInterfaces->GetName(iIndex);
    if (szAddress == nullptr)
    {
        // The list changed under us; the index no longer names an interface.
        return nullptr;
    }
    CStickyPtr<SNetworkAddressEntry> Entry;
    bool bListening = false;
    int iPort = 0;
    IPacketParser* pParser = nullptr;
    {
        // Search and insertion share one hold of the lock, so two callers cannot both add the same
        // address and name.
        CMutualExclusionLock Lock(m_Lock);
        for (size_t i = 0; i < m_Entries.GetCount(); ++i)
        {
            if (m_Entries[i]->HasAddressAndName(szAddress, wszName))
            {
                Holder = m_Entries[i];
                return m_Entries[i];
            }
        }
        Entry = new (std::nothrow) AutoDeleteThreadObjectImpl<SNetworkAddressEntry>();
        if (!Entry)
        {
            return nullptr;
        }
        Entry->m_pProvider = m_pProvider;
        Entry->m_pLogger = m_pLogger.Get();
        Entry->SetAddressAndName(szAddress, wszName);
        Entry->m_iKind = m_pNetworkInterfaces->GetKind(iIndex);
        Entry->m_iOrder = m_pNetworkInterfaces->GetOrder(iIndex);
        if (!m_Entries.Add(Entry.Get()))
        {
            return nullptr;
        }
        // The settings are copied here so that the listener can be started after the lock is
        // released.
        bListening = m_bListening;
        iPort = m_iListeningPort;
        pParser = m_pListeningParser;
    }
    if (bListening)
    {
        // The bound port is written into the local copy only, so the stored wanted port stays the
        // same for the next new entry.
        const bool bStarted = Entry->StartDatagramsListener(&iPort, pParser);
        LogRecordIfEnabled(m_pLogger.Get(), bStarted ? ellWarning : ellError,
                           L"Listening to packets (automatically)",
                           [&](SLogRecord& Record)
                           {
                               Record.AddTextParameter(L"Interface", Entry->m_wszInterfaceName);
                               Record.AddUtf8TextParameter(L"Address", Entry->m_szAddress);
                               Record.AddIntParameter(L"Port", iPort);
                               Record.AddBoolParameter(L"Started", bStarted);
                           });
        if (!bStarted)
        {
            // Tried again at the next rebuild, which the retry flag brings about.
            RemoveEntry(Entry.Get());
            Holder = nullptr;
            return nullptr;
        }
    }
    // Announced only once the entry is listed and any wanted listener runs, so an address whose
    // listener failed is not reported as new. The calls are made without the list's lock.
    CAutomaticConnectionsVector Listeners;
    m_AddressChangesListeners.CopyTo(Listeners);
    for (size_t i = 0; i < Listeners.GetCount(); ++i)
    {
        Listeners[i]->HandleNewNetworkAddress(m_pProvider, Entry->m_wszInterfaceName, Entry->m_iOrder,
                                              Entry->m_iKind, Entry->m_szAddress);
    }
    Holder = Entry;
    return Entry.Get();
}

void CNetworkAddressesVector::RemoveEntry(SNetworkAddressEntry* pEntry)
{
    // Declared before the lock because locals are destroyed in reverse order: the lock is released
    // first, then this reference.
    CStickyPtr<SNetworkAddressEntry> Removed;
    CMutualExclusionLock Lock(m_Lock);
    // A position equal to the count means the entry is not in the list, and nothing happens.
    const size_t iPlace = m_Entries.Find(pEntry);
    if (iPlace < m_Entries.GetCount())
    {
        // The list's reference moves into Removed, released after the lock.
        Removed = m_Entries[iPlace];
        m_Entries.RemoveAt(iPlace);
    }
}

void CNetworkAddressesVector::ClearSeenFlags()
{
    TVX_STATE_SCOPE("NAV::UnM");
    CMutualExclusionLock Lock(m_Lock);
    for (size_t i = 0; i < m_Entries.GetCount(); ++i)
    {
        m_Entries[i]->m_bSeen = false;
    }
}

// Collects under the lock and handles the losses after it, since those stop listeners and call out
// to other objects. Returns how many entries were removed.
int CNetworkAddressesVector::RemoveUnseen()
{
    TVX_STATE_SCOPE("NAV::RemUnM");
    CStickyVector<SNetworkAddressEntry> Removed;
    {
        CMutualExclusionLock Lock(m_Lock);
        size_t i = 0;
        while (i < m_Entries.GetCount())
        {
            // An entry leaves the list only once Removed has taken it; if that fails it stays, to
            // be swept by a later rebuild.
            if (m_Entries[i]->m_bSeen || !Removed.Add(m_Entries[i]))
            {
                ++i;
                continue;
            }
            // The index stays put because the next entry moves into this place. With A seen and B
            // and C unseen, B goes at index 1, then C at index 1, and the loop ends with a count
            // of 1.
            m_Entries.RemoveAt(i);
        }
    }
    for (size_t i = 0; i < Removed.GetCount(); ++i)
    {
        HandleLostLocalAddress(Removed[i]);
    }
    return static_cast<int>(Removed.GetCount());
}

// Expects an entry already taken out of the list and still held by the caller, since the address
// text used throughout is the entry's own field. The datagram listener stops first, then the
// change listeners hear of the loss, and last the bound connections are ended.
void CNetworkAddressesVector::HandleLostLocalAddress(SNetworkAddressEntry* pEntry)
{
    TVX_STATE_SCOPE("NAV::HLAL");
    const char* szLocalAddress = pEntry->m_szAddress;
    TVX_STATE_VARIABLE(szLocalAddress, esvtText);
    LogRecordIfEnabled(m_pLogger.Get(), ellWarning, L"Lost local address",
                       [&](SLogRecord& Record) { Record.AddUtf8TextParameter(L"Address", szLocalAddress); });
    pEntry->StopDatagramsListener();
    CAutomaticConnectionsVector Listeners;
    m_AddressChangesListeners.CopyTo(Listeners);
    for (size_t i = 0; i < Listeners.GetCount(); ++i)
    {
        Listeners[i]->HandleLocalAddressList(m_pProvider, pEntry->m_wszInterfaceName, pEntry->m_iOrder,
                                             pEntry->m_iKind, szLocalAddress);
    }
    if (m_pConnectionsSet == nullptr)
    {
        return;
    }
    // The match is by provider and address; the interface name plays no part.
    const int iCount = m_pConnectionsSet->DisconnectByLocalAddress(m_pProvider, szLocalAddress);
    LogRecordIfEnabled(m_pLogger.Get(), ellWarning, L"Connection contexts disconnected",
                       [&](SLogRecord& Record) { Record.AddIntParameter(L"Number of contexts", iCount); });
}

SNetworkAddressEntry* CNetworkAddressesVector::FindEntry(const char* szAddress,
                                                         const wchar_t* wszInterfaceName,
                                                         CStickyPtr<SNetworkAddressEntry>& Holder)
{
    if (szAddress == nullptr)
    {
        return nullptr;
    }
    CMutualExclusionLock Lock(m_Lock);
    for (size_t i = 0; i < m_Entries.GetCount(); ++i)
    {
        SNetworkAddressEntry* pEntry = m_Entries[i];
        // A null or empty name means any interface: the entry's own name is then compared with
        // itself, so the address alone decides and the first match in list order wins. For
        // example, one address on two interfaces yields the entry added earlier.
        const bool bMatches = wszInterfaceName != nullptr && *wszInterfaceName != 0
                                  ? pEntry->HasAddressAndName(szAddress, wszInterfaceName)
                                  : pEntry->HasAddressAndName(szAddress, pEntry->m_wszInterfaceName);
        if (bMatches)
        {
            Holder = pEntry;
            return pEntry;
        }
    }
    return nullptr;
}

// Carries over the logger, provider, interface list and entries, but not the change listeners,
// listening settings or retry flag. The source's lock is taken before the copy's, an order that
// other code holding both must keep.
void CNetworkAddressesVector::CopyTo(CNetworkAddressesVector& Copy)
{
    TVX_STATE_SCOPE("NAV::CopyTo");
    CMutualExclusionLock Lock(m_Lock);
    Copy.SetLogger(m_pLogger.Get());
    Copy.m_pProvider = m_pProvider;
    Copy.m_pNetworkInterfaces = m_pNetworkInterfaces;
    CMutualExclusionLock CopyLock(Copy.m_Lock);
    Copy.m_Entries.CopyFrom(m_Entries);
}

// Leaves the listening settings alone; SetListening is what makes later entries listen. An entry
// whose listener does not start remains in the list, and the retry flag is not touched.
void CNetworkAddressesVector::StartDatagramsListeners(int iPort, IPacketParser* pParser)
{
    TVX_STATE_SCOPE("NAV::StaDLs");
    CMutualExclusionLock Lock(m_Lock);
    for (size_t i = 0; i < m_Entries.GetCount(); ++i)
    {
        // Every entry starts from the same wanted port.
        int iEntryPort = iPort;
        m_Entries[i]->StartDatagramsListener(&iEntryPort, pParser);
    }
}

void CNetworkAddressesVector::StopDatagramsListeners()
{
    TVX_STATE_SCOPE("NAV::SDLs");
    CMutualExclusionLock Lock(m_Lock);
    for (size_t i = 0; i < m_Entries.GetCount(); ++i)
    {
        m_Entries[i]->StopDatagramsListener();
    }
}

// Replays the current addresses to one listener as if each were new. The calls run under the
// list's lock, so the listener must not wait for another thread that needs this list.
void CNetworkAddressesVector::ReportLocalAddresses(INetworkAddressChangesListener* pListener)
{
    TVX_STATE_SCOPE("NAV::CULA");
    if (pListener == nullptr)
    {
        return;
    }
    CMutualExclusionLock Lock(m_Lock);
    for (size_t i = 0; i < m_Entries.GetCount(); ++i)
    {
        SNetworkAddressEntry* pEntry = m_Entries[i];
        pListener->HandleNewNetworkAddress(m_pProvider, pEntry->m_wszInterfaceName, pEntry->m_iOrder,
                                           pEntry->m_iKind, pEntry->m_szAddress);
    }
}

// The three values change under one hold of the lock, so GetOrAddEntry cannot pair a new port with
// an old parser.
void CNetworkAddressesVector::SetListening(int iPort, IPacketParser* pParser)
{
    CMutualExclusionLock Lock(m_Lock);
    m_bListening = true;
    m_iListeningPort = iPort;
    m_pListeningParser = pParser;
}

// Running listeners go on; StopDatagramsListeners ends those.
void CNetworkAddressesVector::ClearListening()
{
    CMutualExclusionLock Lock(m_Lock);
    m_bListening = false;
    m_iListeningPort = 0;
    m_pListeningParser = nullptr;
}

bool CNetworkAddressesVector::IsListening()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_bListening;
}

// During a rebuild this can still be false although a later index is about to fail.
bool CNetworkAddressesVector::IsRetryPending()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_bRetry;
}

size_t CNetworkAddressesVector::GetCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_Entries.GetCount();
}

// Addresses already in the list are not announced here; ReportLocalAddresses does that.
bool CNetworkAddressesVector::AddAddressChangesListener(INetworkAddressChangesListener* pListener)
{
    return m_AddressChangesListeners.Add(pListener);
}

bool CNetworkAddressesVector::RemoveAddressChangesListener(INetworkAddressChangesListener* pListener)
{
    return m_AddressChangesListeners.Remove(pListener);
}

bool CNetworkAddressesVector::HasAddressChangesListener(INetworkAddressChangesListener* pListener)
{
    return m_AddressChangesListeners.Contains(pListener);
}

void CNetworkAddressesVector::ReleaseAllAutomaticConnections()
{
    TVX_STATE_SCOPE("NAV::RAACO");
    m_AddressChangesListeners.ReleaseAll();
}

} // namespace tvx
