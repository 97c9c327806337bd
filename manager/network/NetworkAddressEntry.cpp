/*
 * Keeps the text of one local address and the datagram listener bound to it. Starting a listener
 * first stops the current one, creates the new one through the provider and then swaps it in;
 * stopping takes the listener out of the entry and disconnects it. The listener pointer is the
 * state shared between threads, so it is read and changed under the entry's lock, while creating
 * and disconnecting happen outside it.
 */
#include "manager/network/NetworkAddressEntry.h"

#include <cstring>
#include <cwchar>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "transport/NetworkConnectionsProvider.h"

namespace tvx
{

namespace
{

// Null texts count as empty. The length is bounded before copying, so the terminator fits: a
// 25-character address leaves 19 characters and a zero at index 19.
void CutToField(const char* szAddress, char (&szField)[SNetworkAddressEntry::ADDRESS_FIELD_SIZE],
                const wchar_t* wszName, wchar_t (&wszField)[SNetworkAddressEntry::NAME_FIELD_SIZE])
{
    const char* szSource = szAddress != nullptr ? szAddress : "";
    const size_t iAddressLength = strnlen(szSource, SNetworkAddressEntry::ADDRESS_FIELD_SIZE - 1);
    std::memcpy(szField, szSource, iAddressLength);
    szField[iAddressLength] = 0;
    const wchar_t* wszSource = wszName != nullptr ? wszName : L"";
    const size_t iNameLength = wcsnlen(wszSource, SNetworkAddressEntry::NAME_FIELD_SIZE - 1);
    wmemcpy(wszField, wszSource, iNameLength);
    wszField[iNameLength] = 0;
}

} // namespace

SNetworkAddressEntry::~SNetworkAddressEntry()
{
    StopDatagramsListener();
}

void SNetworkAddressEntry::SetAddressAndName(const char* szAddress, const wchar_t* wszInterfaceName)
{
    CutToField(szAddress, m_szAddress, wszInterfaceName, m_wszInterfaceName);
}

bool SNetworkAddressEntry::HasAddressAndName(const char* szAddress, const wchar_t* wszInterfaceName) const
{
    // Compared as the fields hold them, so a text cut to its field still finds its entry.
    char szCutAddress[ADDRESS_FIELD_SIZE];
    wchar_t wszCutName[NAME_FIELD_SIZE];
    CutToField(szAddress, szCutAddress, wszInterfaceName, wszCutName);
    return std::strcmp(m_szAddress, szCutAddress) == 0 && std::wcscmp(m_wszInterfaceName, wszCutName) == 0;
}

bool SNetworkAddressEntry::StartDatagramsListener(int* piPort, IPacketParser* pParser)
{
    TVX_STATE_SCOPE("NAE::SatDL");
    StopDatagramsListener();
    if (m_pProvider == nullptr)
    {
        return false;
    }
    // The failed case leaves the entry without a listener, because the old one was stopped above.
    IPacketsReceiver* pListener =
        m_pProvider->CreateDatagramsListener(m_wszInterfaceName, m_szAddress, piPort, 0, pParser);
    if (pListener == nullptr)
    {
        return false;
    }
    CStickyPtr<IPacketsReceiver> Listener(pListener);
    CStickyPtr<IPacketsReceiver> Replaced;
    {
        // Two threads can both pass the stop above before either stores its listener, so the
        // second one here finds the first one's and disconnects it after the lock.
        CMutualExclusionLock Lock(m_ListenerLock);
        Replaced = m_pDatagramsListener;
        m_pDatagramsListener = Listener;
    }
    // Another thread started one meanwhile: the newer one stays.
    if (Replaced)
    {
        Replaced->Disconnect();
    }
    return true;
}

void SNetworkAddressEntry::StopDatagramsListener()
{
    CStickyPtr<IPacketsReceiver> Listener;
    {
        CMutualExclusionLock Lock(m_ListenerLock);
        // Moving the pointer out under the lock means that of two concurrent stops one disconnects
        // and the other finds nothing.
        Listener = std::move(m_pDatagramsListener);
    }
    if (!Listener)
    {
        return;
    }
    LogRecordIfEnabled(m_pLogger, ellWarning, L"Disconnecting packets receiver",
                       [&](SLogRecord& Record)
                       {
                           Record.AddTextParameter(L"Interface", m_wszInterfaceName);
                           Record.AddUtf8TextParameter(L"Address", m_szAddress);
                       });
    Listener->Disconnect();
}

IPacketsReceiver* SNetworkAddressEntry::GetDatagramsListener(CStickyPtr<IPacketsReceiver>& Holder)
{
    CMutualExclusionLock Lock(m_ListenerLock);
    if (m_pDatagramsListener)
    {
        // Holder is filled under the lock, so a concurrent stop cannot release the listener before
        // the caller has its own hold. Without a listener, Holder keeps its value.
        Holder = m_pDatagramsListener;
    }
    return m_pDatagramsListener.Get();
}

bool SNetworkAddressEntry::HasDatagramsListener()
{
    CMutualExclusionLock Lock(m_ListenerLock);
    return static_cast<bool>(m_pDatagramsListener);
}

} // namespace tvx
