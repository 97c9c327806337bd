// INetworkInterfaces: the machine's IPv4 interface addresses, one entry per address, each with
// its interface name, a kind (preference, lower is better) and an order (the group: loopback 1,
// Ethernet 2, WLAN 3, cellular 4, tunnel 5, other 0); and SNetworkInterfaceEntry, one entry.
//
// Contract: an index is out of range when negative or not below GetCount; the getters then answer
// null, -1 (kind) or 0 (order). Texts point into the list and stay valid until the next Update
// changes it. Update re-reads the system and reports every new and lost address once to the
// changes handler; CheckForChanges runs it only while checking is enabled.
//
// Threads: any thread; the list guards itself, and reports are made with its lock held.
#pragma once

#include <cstdint>

namespace tvx
{

class INetworkAddressChangesListener;

enum ENetworkInterfaceKind : int32_t
{
    enikLoopback = 0,
    enikEthernet = 1,
    enikWireless = 2,
    enikOther = 5,
    enikTunnel = 6,
    enikCellular = 7,
};

enum ENetworkInterfaceOrder : int32_t
{
    enioOther = 0,
    enioLoopback = 1,
    enioEthernet = 2,
    enioWireless = 3,
    enioCellular = 4,
    enioTunnel = 5,
};

struct SNetworkInterfaceEntry
{
    static constexpr int NAME_CHARACTERS = 256;
    static constexpr int ADDRESS_CHARACTERS = 20;

    wchar_t m_wszName[NAME_CHARACTERS + 1];
    char m_szAddress[ADDRESS_CHARACTERS + 1];
    char m_szSecondAddress[ADDRESS_CHARACTERS + 1];
    char m_szAnycastAddress[ADDRESS_CHARACTERS + 1];
    int32_t m_iKind;
    int32_t m_iOrder;
    bool m_bSeen;
};

class INetworkInterfaces
{
public:
    virtual int GetCount() = 0;
    virtual const wchar_t* GetName(int iIndex) = 0;
    virtual const char* GetAddress(int iIndex) = 0;
    virtual const char* GetSecondAddress(int iIndex) = 0;
    virtual const char* GetAnycastAddress(int iIndex) = 0;
    virtual int GetKind(int iIndex) = 0;
    virtual int GetOrder(int iIndex) = 0;
    // The listener (not counted) that receives the reports; null for none.
    virtual void SetChangesHandler(INetworkAddressChangesListener* pHandler) = 0;
    virtual bool CheckForChanges() = 0;
    // Returns the previous setting.
    virtual bool EnableChangesCheck(bool bEnable) = 0;
    virtual bool Update() = 0;

protected:
    virtual ~INetworkInterfaces() = default;
};

} // namespace tvx
