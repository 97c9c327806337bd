/*
 * Runs the datagram listening of one connections provider in one of two ways. In per-address mode
 * the entries of the address list carry the listeners; otherwise a single default receiver does.
 * Starting, finding a sender and asking for a port try the entry of the given address first and
 * then turn to the default receiver or the whole list, depending on the mode. A periodic test
 * refreshes the provider and rebuilds the list when interfaces changed or a start must be retried.
 * Disconnecting undoes both ways and may be repeated.
 */
#include "manager/network/NetworkRelatedEntities.h"

#include <utility>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "transport/NetworkConnectionsProvider.h"
#include "transport/NetworkInterfaces.h"
#include "transport/PacketsSender.h"

namespace tvx
{

namespace
{

// Null and empty text both mean that the caller names no address.
bool IsGiven(const char* szText)
{
    return szText != nullptr && *szText != 0;
}

void AddInterfaceAndAddress(SLogRecord& Record, const wchar_t* wszInterfaceName, const char* szAddress)
{
    Record.AddTextParameter(L"Interface", wszInterfaceName != nullptr ? wszInterfaceName : L"Null");
    Record.AddUtf8TextParameter(L"Address", szAddress != nullptr ? szAddress : "Null");
}

} // namespace

// The interface list is fetched once, and with the flag it fixes the mode for the entity's life: a
// provider without a list uses the default receiver even when bPerAddressMode is true.
CNetworkRelatedEntities::CNetworkRelatedEntities(INetworkConnectionsProvider* pProvider, ILogger* pLogger,
                                                 bool bPerAddressMode, CConnectionsSet* pConnectionsSet)
    : m_pProvider(pProvider)
    , m_pNetworkInterfaces(pProvider != nullptr ? pProvider->GetNetworkInterfaces() : nullptr)
    , m_pLogger(pLogger)
    , m_bPerAddressMode(bPerAddressMode)
{
    m_AddressList.SetProvider(pProvider);
    m_AddressList.SetNetworkInterfaces(m_pNetworkInterfaces);
    m_AddressList.SetLogger(pLogger);
    m_AddressList.SetConnectionsSet(pConnectionsSet);
}

CNetworkRelatedEntities::~CNetworkRelatedEntities()
{
    // Runs while the address list and the logger are still there. After an earlier
    // DisconnectEntities it merely finds nothing left to stop, unless listening was started again.
    DisconnectEntities();
    m_pLogger = nullptr;
}

void CNetworkRelatedEntities::SetLogger(ILogger* pLogger)
{
    {
        CMutualExclusionLock Lock(m_Lock);
        m_pLogger = pLogger;
    }
    // Called after the entity's lock is released, so that lock is not held while the list takes
    // its own.
    m_AddressList.SetLogger(pLogger);
}

bool CNetworkRelatedEntities::HasDefaultPacketsReceiver()
{
    CMutualExclusionLock Lock(m_Lock);
    return static_cast<bool>(m_pDefaultPacketsReceiver);
}

// Each caller disconnects exactly the receiver it took out under the lock, so two threads
// replacing at once never disconnect the same one through this method. Null just clears the
// default.
void CNetworkRelatedEntities::ReplaceDefaultPacketsReceiver(IPacketsReceiver* pReceiver)
{
    CStickyPtr<IPacketsReceiver> Replaced;
    {
        CMutualExclusionLock Lock(m_Lock);
        Replaced = std::move(m_pDefaultPacketsReceiver);
        m_pDefaultPacketsReceiver = pReceiver;
    }
    // Disconnected outside the lock.
    if (Replaced)
    {
        Replaced->Disconnect();
    }
}

IPacketsReceiver* CNetworkRelatedEntities::FindEntryListener(const wchar_t* wszInterfaceName,
                                                             const char* szLocalAddress,
                                                             CStickyPtr<IPacketsReceiver>& Holder)
{
    if (!IsGiven(szLocalAddress))
    {
        return nullptr;
    }
    CStickyPtr<SNetworkAddressEntry> Entry;
    if (m_AddressList.FindEntry(szLocalAddress, wszInterfaceName, Entry) == nullptr)
    {
        return nullptr;
    }
    // The entry's reference ends with this function; Holder is what keeps the listener alive for
    // the caller.
    return Entry->GetDatagramsListener(Holder);
}

// A known address starts the listener of its entry alone. Without an address, per-address mode
// starts all current entries and turns listening on for later ones. Outside that mode, an address
// with no entry, or none at all, leads to the default receiver.
bool CNetworkRelatedEntities::StartDatagramsListener(const wchar_t* wszIFaceName, const char* szListenAddress,
                                                     int* piPort, IPacketParser* pParser)
{
    TVX_STATE_SCOPE("NRE::SDL");
    TVX_STATE_VARIABLE(wszIFaceName, esvtWideText);
    TVX_STATE_VARIABLE(szListenAddress, esvtText);
    if (IsGiven(szListenAddress))
    {
        CStickyPtr<SNetworkAddressEntry> Entry;
        if (m_AddressList.FindEntry(szListenAddress, wszIFaceName, Entry) != nullptr)
        {
            // The list's listening settings stay untouched here, so starting one address does not
            // make later addresses listen.
            return Entry->StartDatagramsListener(piPort, pParser);
        }
        // An unknown address is refused in this mode, since falling through would start listeners
        // on all the other addresses instead.
        if (IsPerAddressMode())
        {
            LogRecordIfEnabled(m_pLogger.Get(), ellWarning, L"Missing listen address",
                               [&](SLogRecord& Record)
                               { AddInterfaceAndAddress(Record, wszIFaceName, szListenAddress); });
            return false;
        }
    }
    // Kept aside because creating the listener may overwrite *piPort, while the failure record
    // below reports the port that was asked for.
    const int iWantedPort = piPort != nullptr ? *piPort : 0;
    if (IsPerAddressMode())
    {
        CNetworkAddressesVector Copy;
        m_AddressList.CopyTo(Copy);
        // Started on a copy, so the list's lock is not held meanwhile; the copy shares the
        // entries, so the listeners belong to the list's entries as well.
        Copy.StartDatagramsListeners(iWantedPort, pParser);
        m_AddressList.SetListening(iWantedPort, pParser);
        return true;
    }
    // The old receiver goes before the new one is created, so a failed start leaves no default
    // receiver at all.
    ReplaceDefaultPacketsReceiver(nullptr);
    IPacketsReceiver* pReceiver =
        m_pProvider != nullptr
            ? m_pProvider->CreateDatagramsListener(wszIFaceName, szListenAddress, piPort, 0, pParser)
            : nullptr;
    if (pReceiver == nullptr)
    {
        LogRecordIfEnabled(m_pLogger.Get(), ellWarning, L"Failed to start listening",
                           [&](SLogRecord& Record)
                           {
                               AddInterfaceAndAddress(Record, wszIFaceName, szListenAddress);
                               Record.AddIntParameter(L"Port", iWantedPort);
                           });
        return false;
    }
    // Should another thread have started one meanwhile, the newer one stays.
    ReplaceDefaultPacketsReceiver(pReceiver);
    return true;
}

bool CNetworkRelatedEntities::FindOrAddPacketsReceiver(const wchar_t* wszInterfaceName,
                                                       const char* szLocalAddress, IPacketParser* pParser)
{
    TVX_STATE_SCOPE("NRE::FOAPR");
    CStickyPtr<IPacketsReceiver> Listener;
    if (FindEntryListener(wszInterfaceName, szLocalAddress, Listener) != nullptr)
    {
        return true;
    }
    // Once listening is on in either form, the answer is true without a new start, even if this
    // very address has no listener. An address still missing from the list is left to a later
    // rebuild, which uses the stored listening settings.
    if (!HasDefaultPacketsReceiver() && !m_AddressList.IsListening())
    {
        // Port 0 asks for any port. The bound one is not returned here; GetDatagramsListenerPort
        // tells it.
        int iPort = 0;
        return StartDatagramsListener(wszInterfaceName, szLocalAddress, &iPort, pParser);
    }
    return true;
}

IPacketsSender* CNetworkRelatedEntities::GetPacketsSender(const wchar_t* wszInterfaceName,
                                                          const char* szLocalAddress)
{
    if (IsPerAddressMode() && IsGiven(szLocalAddress))
    {
        CStickyPtr<SNetworkAddressEntry> Entry;
        m_AddressList.FindEntry(szLocalAddress, wszInterfaceName, Entry);
        CStickyPtr<IPacketsReceiver> Listener;
        if (Entry && Entry->GetDatagramsListener(Listener) != nullptr)
        {
            return Listener->CreateSender();
        }
        if (Entry)
        {
            LogRecordIfEnabled(m_pLogger.Get(), ellWarning, L"Missing packets receiver to create sender",
                               [&](SLogRecord& Record)
                               { AddInterfaceAndAddress(Record, wszInterfaceName, szLocalAddress); });
        }
        LogRecordIfEnabled(m_pLogger.Get(), ellWarning, L"Missing listen address to create sender",
                           [&](SLogRecord& Record)
                           { AddInterfaceAndAddress(Record, wszInterfaceName, szLocalAddress); });
    }
    // Reached without an address, outside per-address mode, or after a miss above. In per-address
    // mode no default receiver is ever set, so a miss there ends in null. The reference is copied
    // under the lock so that CreateSender can run outside it.
    CStickyPtr<IPacketsReceiver> Default;
    {
        CMutualExclusionLock Lock(m_Lock);
        Default = m_pDefaultPacketsReceiver;
    }
    if (Default)
    {
        return Default->CreateSender();
    }
    LogMessageTextIfEnabled(m_pLogger.Get(), ellWarning, L"Missing default packets receiver");
    return nullptr;
}

int CNetworkRelatedEntities::GetDatagramsListenerPort(const wchar_t* wszInterfaceName,
                                                      const char* szLocalAddress)
{
    TVX_STATE_SCOPE("NRE::GDLPFA");
    CStickyPtr<IPacketsReceiver> Listener;
    if (FindEntryListener(wszInterfaceName, szLocalAddress, Listener) == nullptr)
    {
        // The lock ends with this block, before GetPort is called. With neither an entry's
        // listener nor a default receiver the port is 0.
        CMutualExclusionLock Lock(m_Lock);
        Listener = m_pDefaultPacketsReceiver;
    }
    return Listener ? Listener->GetPort() : 0;
}

bool CNetworkRelatedEntities::TestNetworkChanges()
{
    TVX_STATE_SCOPE("NRE::TNC");
    if (m_pNetworkInterfaces == nullptr)
    {
        return false;
    }
    // Both are asked: the interface list's check also brings it up to date.
    const bool bChanged = m_pNetworkInterfaces->CheckForChanges();
    // A pending retry forces a rebuild even with unchanged interfaces; without it, an address
    // whose listener failed to start would wait for the next real change. Such a retry also
    // returns true.
    if (!bChanged && !m_AddressList.IsRetryPending())
    {
        return false;
    }
    if (m_pProvider != nullptr)
    {
        // The provider is refreshed before the rebuild, because the rebuild may start listeners
        // and tell the registered objects about new addresses.
        m_pProvider->RefreshLocalAddresses();
    }
    m_AddressList.Rebuild();
    return true;
}

void CNetworkRelatedEntities::DisconnectPacketsReceivers()
{
    TVX_STATE_SCOPE("NRE::DPR");
    ReplaceDefaultPacketsReceiver(nullptr);
    // Listening is cleared before the copy is taken. The other way round, an entry added in
    // between could start a listener that the copy does not contain and so would not stop.
    m_AddressList.ClearListening();
    CNetworkAddressesVector Copy;
    m_AddressList.CopyTo(Copy);
    Copy.StopDatagramsListeners();
}

void CNetworkRelatedEntities::DisconnectEntities()
{
    TVX_STATE_SCOPE("NRE::DE");
    // Receivers stop first, then the address-change listeners are let go. Nothing marks the entity
    // as closed, so StartDatagramsListener can bring it back into use.
    DisconnectPacketsReceivers();
    m_AddressList.ReleaseAllAutomaticConnections();
}

void CNetworkRelatedEntities::ReportLocalAddresses(INetworkAddressChangesListener* pListener)
{
    // The listener is told from a copy, so it may call back into the list; an address that comes
    // or goes during the report is not reflected in it.
    CNetworkAddressesVector Copy;
    m_AddressList.CopyTo(Copy);
    Copy.ReportLocalAddresses(pListener);
}

} // namespace tvx
