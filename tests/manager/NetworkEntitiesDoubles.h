// Test doubles of the network entities' tests: an interface list the test edits, a provider
// whose datagram listeners are plain objects (and can be told to fail for an address), and a
// listener that records what it is told and may unregister itself while being told.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "manager/network/NetworkAddressesVector.h"
#include "transport/NetworkAddressChangesListener.h"
#include "transport/NetworkConnectionsProvider.h"
#include "transport/NetworkInterfaces.h"
#include "transport/PacketsReceiver.h"
#include "transport/PacketsSender.h"

namespace tvx::test
{

// Gives tests a network whose parts can be edited and counted. A test edits the interface list,
// the provider reads addresses from it by index, and each datagram listener the provider creates
// adds itself to the provider's log and takes itself off again when it closes. The listeners hold
// a reference to that log, so the provider must outlive them. Senders come from an open listener
// and only pretend to send. The recorder stands at the other end and keeps, in order, the address
// changes it is told of.
class CEditableInterfaces : public INetworkInterfaces
{
public:
    struct SInterface
    {
        std::wstring m_Name;
        std::string m_Address;
        int m_iKind = enikEthernet;
        int m_iOrder = enioEthernet;
    };
    // The order follows from the kind: loopback gets enioLoopback, and any other kind gets
    // enioEthernet. Both texts are copied into strings, so neither may be null.
    void Add(const wchar_t* wszName, const char* szAddress, int iKind = enikEthernet)
    {
        m_Interfaces.push_back(
            {wszName, szAddress, iKind, iKind == enikLoopback ? enioLoopback : enioEthernet});
        m_bChanged = true;
    }
    // Removes the first entry with this address, so an address added twice needs two calls. Later
    // entries move down one index. An unknown address leaves the change flag as it was.
    void Remove(const char* szAddress)
    {
        for (size_t i = 0; i < m_Interfaces.size(); ++i)
        {
            if (m_Interfaces[i].m_Address == szAddress)
            {
                m_Interfaces.erase(m_Interfaces.begin() + static_cast<long>(i));
                m_bChanged = true;
                return;
            }
        }
    }
    int GetCount() override { return static_cast<int>(m_Interfaces.size()); }
    // The pointer leads into the stored entry, so it is good only until the list is next edited.
    const wchar_t* GetName(int i) override { return InRange(i) ? m_Interfaces[i].m_Name.c_str() : nullptr; }
    const char* GetAddress(int i) override
    {
        return InRange(i) ? m_Interfaces[i].m_Address.c_str() : nullptr;
    }
    const char* GetSecondAddress(int) override { return nullptr; }
    const char* GetAnycastAddress(int) override { return nullptr; }
    int GetKind(int i) override { return InRange(i) ? m_Interfaces[i].m_iKind : -1; }
    int GetOrder(int i) override { return InRange(i) ? m_Interfaces[i].m_iOrder : 0; }
    void SetChangesHandler(INetworkAddressChangesListener*) override {}
    // Reading the change flag clears it, so several edits between two checks are reported as one
    // change.
    bool CheckForChanges() override
    {
        ++m_iChecks;
        const bool bChanged = m_bChanged;
        m_bChanged = false;
        return bChanged;
    }
    bool EnableChangesCheck(bool) override { return true; }
    // Uses up the same flag and counts as a check too: after one edit, Update answers true and a
    // CheckForChanges right after it answers false.
    bool Update() override { return CheckForChanges(); }

    std::vector<SInterface> m_Interfaces;
    bool m_bChanged = false;
    int m_iChecks = 0;

private:
    bool InRange(int i) const { return i >= 0 && i < static_cast<int>(m_Interfaces.size()); }
};

// What the provider's listeners and senders saw.
struct SListenerLog
{
    // Never goes down, unlike m_iLive; the provider also derives its automatic port numbers from
    // it.
    int m_iCreated = 0;
    int m_iLive = 0;
    int m_iSenders = 0;
    // Counts attempts, including those the provider was told to fail.
    std::map<std::string, int> m_StartsByAddress;
    // An address whose listeners have all closed keeps its entry, with the value 0.
    std::map<std::string, int> m_LiveByAddress;
};

class CFakeSender : public IPacketsSender
{
public:
    void Disconnect() override {}
    bool SetTarget(const char*, bool, bool, int) override { return true; }
    int Send(const void*, int iLength, IDataTransportHandler*, const SDatagramParts*) override
    {
        return iLength;
    }
    const char* GetTargetAddress() override { return ""; }
    int GetPort() override { return 0; }
    bool IsValid() override { return true; }
};

class CFakeReceiver : public IPacketsReceiver
{
public:
    CFakeReceiver(SListenerLog& Log, const char* szAddress, int iPort)
        : m_Log(Log)
        , m_Address(szAddress != nullptr ? szAddress : "")
        , m_iPort(iPort)
    {
        ++m_Log.m_iCreated;
        ++m_Log.m_iLive;
        ++m_Log.m_LiveByAddress[m_Address];
    }
    ~CFakeReceiver() override { Disconnect(); }
    // The destructor calls this as well, so m_bOpen makes sure that an explicit Disconnect
    // followed by destruction lowers the counts once.
    void Disconnect() override
    {
        if (m_bOpen)
        {
            m_bOpen = false;
            --m_Log.m_iLive;
            --m_Log.m_LiveByAddress[m_Address];
        }
    }
    IPacketsSender* CreateSender() override
    {
        // Counted before the open check, so a request made to a closed receiver is counted
        // although it gets null.
        ++m_Log.m_iSenders;
        return m_bOpen ? new AutoDeleteThreadObjectImpl<CFakeSender>() : nullptr;
    }
    int GetPort() override { return m_bOpen ? m_iPort : -1; }
    const char* GetLocalAddress() override { return m_Address.c_str(); }
    const wchar_t* GetInterfaceName() override { return L""; }

private:
    SListenerLog& m_Log;
    std::string m_Address;
    int m_iPort;
    bool m_bOpen = true;
};

class CFakeProvider : public INetworkConnectionsProvider
{
public:
    explicit CFakeProvider(INetworkInterfaces* pInterfaces)
        : m_pInterfaces(pInterfaces)
    {
    }
    IInternetConnection* CreateReliableConnection() override { return nullptr; }
    IConnectionsListener* CreateConnectionsServer(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* CreateDatagramsListener(const wchar_t*, const char* szLocalAddress, int* piPort, int,
                                              IPacketParser*) override
    {
        const std::string Address = szLocalAddress != nullptr ? szLocalAddress : "";
        // Counted before the failure check, so a test can see repeated tries for an address in
        // m_Failing.
        ++m_Log.m_StartsByAddress[Address];
        if (m_Failing.count(Address) != 0)
            return nullptr;
        // A nonzero port asked for is kept. Otherwise the port is 40000 plus the listeners created
        // so far: the first gets 40000, and the next 40001, because the receiver's constructor
        // raises m_iCreated. The choice is written back through piPort.
        const int iPort = piPort != nullptr && *piPort != 0 ? *piPort : 40000 + m_Log.m_iCreated;
        if (piPort != nullptr)
            *piPort = iPort;
        return new AutoDeleteThreadObjectImpl<CFakeReceiver>(m_Log, szLocalAddress, iPort);
    }
    IPacketsSender* CreateDatagramSender() override { return nullptr; }
    void SetReservedValue(uint32_t) override {}
    int GetReservedKind() override { return 0; }
    bool IsReservedFeatureOn() override { return false; }
    int GetSendCopyOptions() override { return 0; }
    int RefreshLocalAddresses() override { return ++m_iRefreshes; }
    bool IsLocalAddress(const char*) override { return true; }
    bool GetLocalAddress(int iIndex, char* szDestination) override
    {
        if (m_pInterfaces == nullptr || iIndex < 0 || iIndex >= m_pInterfaces->GetCount())
            return false;
        // The destination must have room for 16 bytes: the longest dotted IPv4 address has 15
        // characters, plus the terminator.
        snprintf(szDestination, 16, "%s", m_pInterfaces->GetAddress(iIndex));
        return true;
    }
    INetworkInterfaces* GetNetworkInterfaces() override { return m_pInterfaces; }
    int GetDnsServerAddresses(const wchar_t*, const char*, std::vector<std::string>*) override { return 0; }
    int GetDefaultInterfaceOrder() override { return 0; }

    INetworkInterfaces* m_pInterfaces;
    SListenerLog m_Log;
    // A null local address is looked up here as the empty string.
    std::set<std::string> m_Failing;
    int m_iRefreshes = 0;
};

class CChangesRecorder : public INetworkAddressChangesListener
{
public:
    void Disconnect() override { ++m_iDisconnects; }
    void HandleNewNetworkAddress(INetworkConnectionsProvider*, const wchar_t*, int32_t, int32_t,
                                 const char* szAddress) override
    {
        m_Events.push_back(std::string("new ") + szAddress);
        // Runs inside the notification, after the event is recorded, so the list must bear losing
        // a listener while it is telling its listeners. The pointer is not cleared, so a further
        // new address would ask for removal again.
        if (m_pRemoveFrom != nullptr)
            m_pRemoveFrom->RemoveAddressChangesListener(this);
    }
    void HandleLocalAddressList(INetworkConnectionsProvider*, const wchar_t*, int32_t, int32_t,
                                const char* szAddress) override
    {
        m_Events.push_back(std::string("lost ") + szAddress);
    }

    std::vector<std::string> m_Events;
    int m_iDisconnects = 0;
    // Unregisters itself from this list when told of a new address.
    CNetworkAddressesVector* m_pRemoveFrom = nullptr;
};

using CChangesRecorderObject = AutoDeleteThreadObjectImpl<CChangesRecorder>;

} // namespace tvx::test
