// SNetworkAddressEntry: one local IPv4 address of a connections provider as the network entities
// follow it: the address text, its interface's name, kind and order, and the entry's own datagram
// listener, which answers the peers that write to this address.
//
// Contract: always made as AutoDeleteThreadObjectImpl<SNetworkAddressEntry> (count 0). The address
// field holds at most 19 characters and the interface name at most 31; longer texts are cut (the
// interface list never reports longer ones). StartDatagramsListener replaces a running listener;
// the entry and its destructor stop the listener they hold. The provider and the logger are not
// referenced: the network entities that own the entries outlive them both.
//
// Threads: any thread; the entry's own lock guards its listener, and no lock is held while a
// listener is created or disconnected.
#pragma once

#include <cstdint>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/StickyPtr.h"
#include "transport/PacketsReceiver.h"

namespace tvx
{

class ILogger;
class INetworkConnectionsProvider;
class IPacketParser;

struct SNetworkAddressEntry : public virtual ISticky
{
    static constexpr size_t ADDRESS_FIELD_SIZE = 20;
    static constexpr size_t NAME_FIELD_SIZE = 32;

    SNetworkAddressEntry() = default;
    ~SNetworkAddressEntry() override;
    SNetworkAddressEntry(const SNetworkAddressEntry&) = delete;
    SNetworkAddressEntry& operator=(const SNetworkAddressEntry&) = delete;

    // The address and name, cut to their fields.
    void SetAddressAndName(const char* szAddress, const wchar_t* wszInterfaceName);
    bool HasAddressAndName(const char* szAddress, const wchar_t* wszInterfaceName) const;

    // Starts a new listener on the entry's address with the wanted port (0: any); the bound port
    // is written back. True when a listener now runs.
    bool StartDatagramsListener(int* piPort, IPacketParser* pParser);
    void StopDatagramsListener();
    // The running listener, also held in Holder; null when none runs.
    IPacketsReceiver* GetDatagramsListener(CStickyPtr<IPacketsReceiver>& Holder);
    bool HasDatagramsListener();

    char m_szAddress[ADDRESS_FIELD_SIZE] = {};
    wchar_t m_wszInterfaceName[NAME_FIELD_SIZE] = {};
    int32_t m_iKind = -1;
    int32_t m_iOrder = 0;
    bool m_bSeen = false;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    ILogger* m_pLogger = nullptr;

private:
    CMutualExclusion m_ListenerLock;
    CStickyPtr<IPacketsReceiver> m_pDatagramsListener;
};

} // namespace tvx
