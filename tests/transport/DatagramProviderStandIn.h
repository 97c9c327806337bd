// Stand-ins for driving a datagram user (the resolver, the SNTP workers) without a socket: a
// connections provider whose datagram listeners and senders only record what is sent, so that a
// query's target, port and bytes can be read back and an answer handed straight to the user's
// parser; and a lent packet that holds exactly one datagram's bytes and frees them when it is
// returned, so that a read past the datagram, a read after the return, a second return or a
// packet never returned shows up under the sanitizers. No gtest: fuzz targets use them too.
//
// Threads: one thread (the test's or the fuzzer's).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/ReturnablePacket.h"
#include "foundation/StickyPtr.h"
#include "foundation/StreamInterfaces.h"
#include "transport/NetworkConnectionsProvider.h"
#include "transport/PacketsReceiver.h"
#include "transport/PacketsSender.h"

namespace tvx::test
{

struct SStandInSentDatagram
{
    std::string m_LocalAddress; // of the listener it left from
    int m_iLocalPort;
    std::string m_Target;
    int m_iPort;
    bool m_bBroadcast;
    std::string m_Bytes;
};

class CStandInDatagramProvider;

// Sends by appending to its provider's record; sends from a closed listener fail as a socket's would.
class CStandInDatagramSender : public IPacketsSender
{
public:
    CStandInDatagramSender(CStandInDatagramProvider* pProvider, IPacketsReceiver* pListener)
        : m_pProvider(pProvider)
        , m_Listener(pListener)
    {
    }
    bool SetTarget(const char* szHost, bool, bool bBroadcast, int iPort) override
    {
        m_Target = szHost != nullptr ? szHost : "";
        m_bBroadcast = bBroadcast;
        m_iPort = iPort;
        return !m_Target.empty();
    }
    inline int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
                    const SDatagramParts* pTrailing) override;
    const char* GetTargetAddress() override { return m_Target.c_str(); }
    int GetPort() override { return m_iPort; }
    bool IsValid() override { return !m_bDisconnected; }
    void Disconnect() override { m_bDisconnected = true; }

private:
    CStandInDatagramProvider* m_pProvider;
    CStickyPtr<IPacketsReceiver> m_Listener;
    std::string m_Target;
    int m_iPort = 0;
    bool m_bBroadcast = false;
    bool m_bDisconnected = false;
};

class CStandInDatagramsListener : public IPacketsReceiver
{
public:
    CStandInDatagramsListener(CStandInDatagramProvider* pProvider, const wchar_t* wszInterfaceName,
                              const char* szLocalAddress, int iPort, IPacketParser* pParser)
        : m_pProvider(pProvider)
        , m_InterfaceName(wszInterfaceName != nullptr ? wszInterfaceName : L"")
        , m_LocalAddress(szLocalAddress != nullptr ? szLocalAddress : "")
        , m_iPort(iPort)
        , m_pParser(pParser)
    {
    }
    IPacketsSender* CreateSender() override
    {
        if (m_bClosed)
            return nullptr;
        return new AutoDeleteThreadObjectImpl<CStandInDatagramSender>(m_pProvider, this);
    }
    int GetPort() override { return m_bClosed ? -1 : m_iPort; }
    const char* GetLocalAddress() override { return m_LocalAddress.c_str(); }
    const wchar_t* GetInterfaceName() override { return m_InterfaceName.c_str(); }
    void Disconnect() override { m_bClosed = true; }

    bool IsClosed() const { return m_bClosed; }
    // The parser the listener was opened for: where its datagrams would go.
    IPacketParser* GetParser() const { return m_pParser; }

private:
    CStandInDatagramProvider* m_pProvider;
    std::wstring m_InterfaceName;
    std::string m_LocalAddress;
    int m_iPort;
    IPacketParser* m_pParser;
    bool m_bClosed = false;
};

using CStandInDatagramsListenerObject = AutoDeleteThreadObjectImpl<CStandInDatagramsListener>;

// Opens only stand-in listeners (ports from 40000 up, never reused) and keeps every one it opened,
// in order; gives m_DnsServers as the DNS servers of any interface. Everything else is absent.
class CStandInDatagramProvider : public INetworkConnectionsProvider
{
public:
    static constexpr int FIRST_PORT = 40000;

    IInternetConnection* CreateReliableConnection() override { return nullptr; }
    IConnectionsListener* CreateConnectionsServer(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* CreateDatagramsListener(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                              int* piPort, int, IPacketParser* pParser) override
    {
        const int iPort = FIRST_PORT + static_cast<int>(m_Listeners.size());
        if (piPort != nullptr)
            *piPort = iPort;
        auto* pListener =
            new CStandInDatagramsListenerObject(this, wszInterfaceName, szLocalAddress, iPort, pParser);
        m_Listeners.emplace_back(pListener);
        return pListener;
    }
    IPacketsSender* CreateDatagramSender() override
    {
        return new AutoDeleteThreadObjectImpl<CStandInDatagramSender>(this, nullptr);
    }
    void SetReservedValue(uint32_t) override {}
    int GetReservedKind() override { return 0; }
    bool IsReservedFeatureOn() override { return false; }
    int GetSendCopyOptions() override { return 0; }
    int RefreshLocalAddresses() override { return 0; }
    bool IsLocalAddress(const char*) override { return false; }
    bool GetLocalAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
    int GetDnsServerAddresses(const wchar_t*, const char*, std::vector<std::string>* pAddresses) override
    {
        pAddresses->insert(pAddresses->end(), m_DnsServers.begin(), m_DnsServers.end());
        return static_cast<int>(m_DnsServers.size());
    }
    int GetDefaultInterfaceOrder() override { return 0; }

    // The newest listener opened for the local address, or null.
    CStandInDatagramsListener* FindNewestListener(const std::string& LocalAddress) const
    {
        for (auto Listener = m_Listeners.rbegin(); Listener != m_Listeners.rend(); ++Listener)
        {
            if (LocalAddress == (*Listener)->GetLocalAddress())
                return Listener->Get();
        }
        return nullptr;
    }

    std::vector<std::string> m_DnsServers;
    std::vector<SStandInSentDatagram> m_Sent;
    std::vector<CStickyPtr<CStandInDatagramsListenerObject>> m_Listeners;
};

int CStandInDatagramSender::Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
                                 const SDatagramParts* pTrailing)
{
    int iResult = 0;
    std::string Bytes;
    if (m_bDisconnected || (m_Listener && m_Listener->GetPort() < 0) || pData == nullptr || iLength < 0)
    {
        iResult = 9; // EBADF: the socket is gone
    }
    else
    {
        Bytes.assign(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        for (int i = 0; pTrailing != nullptr && i < pTrailing->m_iCount; ++i)
        {
            if (pTrailing->m_apData[i] != nullptr && pTrailing->m_aiLengths[i] > 0)
                Bytes.append(static_cast<const char*>(pTrailing->m_apData[i]),
                             static_cast<size_t>(pTrailing->m_aiLengths[i]));
        }
        m_pProvider->m_Sent.push_back(SStandInSentDatagram{m_Listener ? m_Listener->GetLocalAddress() : "",
                                                           m_Listener ? m_Listener->GetPort() : 0, m_Target,
                                                           m_iPort, m_bBroadcast, Bytes});
    }
    const int iSent = iResult == 0 ? static_cast<int>(Bytes.size()) : 0;
    if (pHandler != nullptr)
        pHandler->HandleDataTransport(pData, iSent, iResult);
    return iSent;
}

// Holds a copy of one datagram in a block of exactly its size, freed at the return.
class CExactDatagramPacket : public IReturnablePacket
{
public:
    CExactDatagramPacket(const uint8_t* pData, size_t uiLength)
        : m_pBytes(new uint8_t[uiLength])
    {
        if (uiLength > 0)
            memcpy(m_pBytes, pData, uiLength);
    }
    ~CExactDatagramPacket() override { delete[] m_pBytes; }
    CExactDatagramPacket(const CExactDatagramPacket&) = delete;
    CExactDatagramPacket& operator=(const CExactDatagramPacket&) = delete;

    void ReturnToPool() override
    {
        ++m_iReturns;
        delete[] m_pBytes;
        m_pBytes = nullptr;
    }
    uint8_t* GetData() const { return m_pBytes; }
    int GetReturns() const { return m_iReturns; }

private:
    uint8_t* m_pBytes;
    int m_iReturns = 0;
};

} // namespace tvx::test
