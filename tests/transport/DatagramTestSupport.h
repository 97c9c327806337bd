// Helpers of the datagram, resolver and SNTP tests: a provider over a real poll loop, a packet
// parser that records what it is given (and can lend buffers), plain UDP sockets on loopback and
// temporary files.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "foundation/ReturnablePacket.h"
#include "transport/PacketParser.h"
#include "transport/PacketsReceiver.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "transport/net/DatagramSocket.h"

namespace tvx::test
{

// A provider wired to its own poll loop, as the control sets them up.
struct SPolledProvider
{
    SPolledProvider() { m_Provider.SetTrafficListener(&m_Listener); }
    ~SPolledProvider() { m_Provider.SetTrafficListener(nullptr); }

    // Runs poll passes until the condition holds or the time is up (bounded).
    bool PollUntil(const std::function<bool()>& Condition, int iMilliseconds = 3000)
    {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
        while (!Condition())
        {
            if (std::chrono::steady_clock::now() >= Deadline)
                return false;
            if (m_Listener.Wait(20) != eswrServed)
                usleep(1000);
        }
        return true;
    }

    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
};

// A lent buffer that counts its returns.
class CTestPacket : public IReturnablePacket
{
public:
    explicit CTestPacket(size_t uiSize)
        : m_Buffer(uiSize)
    {
    }
    void ReturnToPool() override { ++m_iReturns; }

    std::vector<uint8_t> m_Buffer;
    int m_iReturns = 0;
};

struct SReceivedDatagram
{
    std::string m_Sender;
    int m_iPort;
    std::string m_Bytes;
    IReturnablePacket* m_pPacket;
    IPacketsReceiver* m_pReceiver;
};

// Records every datagram; lends m_Packets in turn when asked to.
class CRecordingParser : public IPacketParser
{
public:
    void ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider*, const char* szSender,
                     int iPort, uint8_t* pData, int iLength, IReturnablePacket* pPacket) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Datagrams.push_back({szSender, iPort,
                               std::string(reinterpret_cast<char*>(pData), static_cast<size_t>(iLength)),
                               pPacket, pReceiver});
        if (pPacket)
            pPacket->ReturnToPool();
    }
    IReturnablePacket* AllocatePacketBuffer(uint8_t** ppData, int* piSize) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        if (m_Packets.empty())
            return nullptr;
        CTestPacket* pPacket = m_Packets[m_uiNext++ % m_Packets.size()];
        *ppData = pPacket->m_Buffer.data();
        *piSize = static_cast<int>(pPacket->m_Buffer.size());
        return pPacket;
    }
    std::vector<SReceivedDatagram> Datagrams()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Datagrams;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Datagrams.size();
    }

    std::vector<CTestPacket*> m_Packets;

private:
    std::mutex m_Mutex;
    std::vector<SReceivedDatagram> m_Datagrams;
    size_t m_uiNext = 0;
};

// A plain UDP socket bound to 127.0.0.1 on a port of the system's choice.
class CUdpPeer
{
public:
    CUdpPeer()
    {
        m_iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(m_iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)));
        socklen_t uiLength = sizeof(Address);
        getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&Address), &uiLength);
        m_iPort = ntohs(Address.sin_port);
    }
    ~CUdpPeer() { close(m_iSocket); }
    CUdpPeer(const CUdpPeer&) = delete;
    CUdpPeer& operator=(const CUdpPeer&) = delete;

    bool SendTo(int iPort, const std::string& Bytes, const char* szAddress = "127.0.0.1")
    {
        sockaddr_in Target{};
        Target.sin_family = AF_INET;
        Target.sin_port = htons(static_cast<uint16_t>(iPort));
        inet_pton(AF_INET, szAddress, &Target.sin_addr);
        return sendto(m_iSocket, Bytes.data(), Bytes.size(), 0, reinterpret_cast<sockaddr*>(&Target),
                      sizeof(Target)) == static_cast<ssize_t>(Bytes.size());
    }
    // One datagram within the time, with the sender's port; false when none came.
    bool Receive(std::string* pBytes, int* piSenderPort = nullptr, int iMilliseconds = 3000)
    {
        pollfd Entry{m_iSocket, POLLIN, 0};
        if (poll(&Entry, 1, iMilliseconds) != 1)
            return false;
        char Buffer[70000];
        sockaddr_in Sender{};
        socklen_t uiLength = sizeof(Sender);
        ssize_t iRead =
            recvfrom(m_iSocket, Buffer, sizeof(Buffer), 0, reinterpret_cast<sockaddr*>(&Sender), &uiLength);
        if (iRead < 0)
            return false;
        pBytes->assign(Buffer, static_cast<size_t>(iRead));
        if (piSenderPort)
            *piSenderPort = ntohs(Sender.sin_port);
        return true;
    }
    // The datagrams in order in one batched send to 127.0.0.1, runs of one length segmented as the
    // engine's senders send them; how many left.
    int SendSegmented(int iPort, const std::vector<std::string>& Datagrams)
    {
        sockaddr_in Target{};
        Target.sin_family = AF_INET;
        Target.sin_port = htons(static_cast<uint16_t>(iPort));
        Target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<const void*> Data;
        std::vector<size_t> Lengths;
        for (const std::string& Datagram : Datagrams)
        {
            Data.push_back(Datagram.data());
            Lengths.push_back(Datagram.size());
        }
        int iSent = 0;
        while (iSent < static_cast<int>(Datagrams.size()))
        {
            const int iNow = SendDatagramsIPv4(m_iSocket, Target, Data.data() + iSent, Lengths.data() + iSent,
                                               static_cast<int>(Datagrams.size()) - iSent, true);
            if (iNow <= 0)
                break;
            iSent += iNow;
        }
        return iSent;
    }
    int GetPort() const { return m_iPort; }

private:
    int m_iSocket;
    int m_iPort = 0;
};

// A temporary folder removed with its files at the end.
class CTemporaryFolder
{
public:
    CTemporaryFolder()
    {
        char szTemplate[] = "/tmp/tvx-udp-XXXXXX";
        m_Path = mkdtemp(szTemplate) ? szTemplate : "";
    }
    ~CTemporaryFolder()
    {
        if (!m_Path.empty())
            std::system(("rm -rf '" + m_Path + "'").c_str());
    }
    CTemporaryFolder(const CTemporaryFolder&) = delete;
    CTemporaryFolder& operator=(const CTemporaryFolder&) = delete;

    std::string Write(const std::string& Name, const std::string& Content)
    {
        const std::string Path = m_Path + "/" + Name;
        std::ofstream(Path, std::ios::binary) << Content;
        return Path;
    }
    const std::string& GetPath() const { return m_Path; }

private:
    std::string m_Path;
};

} // namespace tvx::test

#include "foundation/StreamInterfaces.h"
#include "transport/InternetConnection.h"
#include "transport/net/NameServiceFiles.h"

namespace tvx::test
{

// Points the resolver's hosts file and resolver configuration at test files for its lifetime.
class CNameServiceFilesScope
{
public:
    CNameServiceFilesScope(const std::string& HostsPath, const std::string& ResolverPath)
        : m_OldHosts(GetHostsFilePath())
        , m_OldResolver(GetResolverConfigurationPath())
    {
        SetHostsFilePath(HostsPath);
        SetResolverConfigurationPath(ResolverPath);
    }
    ~CNameServiceFilesScope()
    {
        SetHostsFilePath(m_OldHosts);
        SetResolverConfigurationPath(m_OldResolver);
    }
    CNameServiceFilesScope(const CNameServiceFilesScope&) = delete;
    CNameServiceFilesScope& operator=(const CNameServiceFilesScope&) = delete;

private:
    std::string m_OldHosts;
    std::string m_OldResolver;
};

// Records the opened and closed reports of TCP connections.
class COpenedRecorder : public IConnectionProtocolManagement
{
public:
    void ManageConnectionProtocol(bool, const char*, const char* szRemote, int, const char*, int,
                                  IInternetConnection*, int iEvent, CSocketConnectionsProvider*) override
    {
        if (iEvent == eceOpened)
        {
            ++m_iOpened;
            m_Remote = szRemote;
        }
        if (iEvent == eceClosed)
            ++m_iClosed;
    }
    int m_iOpened = 0;
    int m_iClosed = 0;
    std::string m_Remote;
};

// A listening TCP socket on 127.0.0.1 for connections to arrive at.
class CTcpTestServer
{
public:
    CTcpTestServer()
    {
        m_iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t uiLength = sizeof(Address);
        if (bind(m_iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 &&
            listen(m_iSocket, 4) == 0 &&
            getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&Address), &uiLength) == 0)
            m_iPort = ntohs(Address.sin_port);
    }
    ~CTcpTestServer() { close(m_iSocket); }
    CTcpTestServer(const CTcpTestServer&) = delete;
    CTcpTestServer& operator=(const CTcpTestServer&) = delete;
    int GetPort() const { return m_iPort; }
    // Whether a client is waiting to be accepted within the time.
    bool HasWaitingClient(int iMilliseconds = 0)
    {
        pollfd Entry{m_iSocket, POLLIN, 0};
        return poll(&Entry, 1, iMilliseconds) == 1;
    }

private:
    int m_iSocket;
    int m_iPort = 0;
};

struct STransportReport
{
    const void* m_pBlock;
    int m_iLength;
    int m_iResult;
};

class CRecordingTransportHandler : public IDataTransportHandler
{
public:
    bool HandleDataTransport(const void* pBlock, int iLength, int iResult) override
    {
        m_Reports.push_back({pBlock, iLength, iResult});
        return true;
    }
    std::vector<STransportReport> m_Reports;
};

} // namespace tvx::test
