// What the manager's tests over real sockets share: the bounded wait (Eventually), a connections
// provider without an interface list (so that connecting to a server opens one conversation, not
// one from each local address), the logged texts that hold a given text, a datagram socket on
// loopback aimed at the engine's listener, a socket of the system's choosing on loopback, an engine's
// only conversation once it is ready, and the fixture of a test against one engine on loopback
// (CLoopbackEngineTest).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MutualExclusionLock.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/manager/ManagerTestSupport.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{

// A UDP socket on loopback that plays a peer of the engine's datagram listener.
class CLoopbackDatagramSocket
{
public:
    explicit CLoopbackDatagramSocket(int iEnginePort)
    {
        m_iSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in Local{};
        Local.sin_family = AF_INET;
        Local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_iSocket, reinterpret_cast<sockaddr*>(&Local), sizeof(Local));
        m_Engine.sin_family = AF_INET;
        m_Engine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Engine.sin_port = htons(static_cast<uint16_t>(iEnginePort));
    }
    ~CLoopbackDatagramSocket() { close(m_iSocket); }
    CLoopbackDatagramSocket(const CLoopbackDatagramSocket&) = delete;
    CLoopbackDatagramSocket& operator=(const CLoopbackDatagramSocket&) = delete;

    void Send(const void* pData, size_t uiLength)
    {
        sendto(m_iSocket, pData, uiLength, 0, reinterpret_cast<const sockaddr*>(&m_Engine), sizeof(m_Engine));
    }
    // The next datagram's length (at most uiSize bytes kept), or -1 when none comes within the bound.
    ssize_t Receive(void* pBuffer, size_t uiSize)
    {
        pollfd Poll{m_iSocket, POLLIN, 0};
        if (poll(&Poll, 1, 30000) != 1)
            return -1;
        return recv(m_iSocket, pBuffer, uiSize, 0);
    }

private:
    int m_iSocket = -1;
    sockaddr_in m_Engine{};
};

// A socket of the type (SOCK_STREAM: listening, SOCK_DGRAM) bound on loopback to a port of the
// system's choosing, which iPort gets; -1 when any step fails.
inline int OpenLoopbackSocket(int iType, int& iPort)
{
    const int iSocket = socket(AF_INET, iType, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uiLength = sizeof(Address);
    if (iSocket < 0 || bind(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
        (iType == SOCK_STREAM && listen(iSocket, 4) != 0) ||
        getsockname(iSocket, reinterpret_cast<sockaddr*>(&Address), &uiLength) != 0)
    {
        if (iSocket >= 0)
            close(iSocket);
        return -1;
    }
    iPort = ntohs(Address.sin_port);
    return iSocket;
}

// A provider without an interface list: conversations to a server go from one address (loopback),
// not one per local address.
class CSingleAddressProvider : public CSocketConnectionsProvider
{
public:
    INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
};

inline std::vector<std::string> LoggedWith(CRecordingLogger& Logger, const char* szText)
{
    std::vector<std::string> Found;
    for (const auto& Message : Logger.Messages())
        if (Message.m_sText.find(szText) != std::string::npos)
            Found.push_back(Message.m_sText);
    return Found;
}

// The engine's only conversation once the peer's "Ready" came on it (bounded); null otherwise.
inline CStickyPtr<CMessagingConnectionContext> ReadyConversation(CMessagingProtocolManagement& Manager)
{
    CStickyPtr<CMessagingConnectionContext> Context;
    const bool bReady = Eventually(
        [&]
        {
            CConnectionsSet* pSet = Manager.GetConnectionsSet();
            if (pSet->GetCount() != 1 || !pSet->FindContextById(pSet->GetLastNumber(), Context))
                return false;
            CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
            return Context->IsReadyReceived();
        });
    return bReady ? Context : CStickyPtr<CMessagingConnectionContext>();
}

// One engine on loopback sockets: a manager on the real clock with a packet pool of the size given,
// a recording logger and one polling thread over the fixture's own traffic listener. At the end it
// lets go of the connection to a server it opened (m_Link) and releases the manager, whose pool
// must then hold every packet again.
class CLoopbackEngineTest : public ::testing::Test
{
protected:
    // bManualClock: the manager's jobs (the upkeep among them) run only when the test runs them.
    explicit CLoopbackEngineTest(int32_t iPoolSize, bool bManualClock = false)
        : m_iPoolSize(iPoolSize)
        , m_bManualClock(bManualClock)
    {
    }
    // pFactory: the manager's subsystems when the test needs its own (null: the stand-ins);
    // bPolling false leaves the polling thread to StartPolling.
    void StartEngine(IManagerSubsystemsFactory* pFactory = nullptr, bool bPolling = true)
    {
        m_Provider.SetTrafficListener(&m_Listener);
        m_Manager = MakeTestManager(m_bManualClock);
        m_Manager->SetPacketPoolSize(m_iPoolSize);
        if (pFactory != nullptr)
            m_Manager->SetSubsystemsFactory(pFactory);
        m_Manager->Start();
        m_Manager->SetLogger(m_Logger.Get());
        if (bPolling)
            StartPolling();
    }
    void StartPolling() { ASSERT_EQ(1, m_Manager->StartPollingThreads(&m_Listener, 1)); }
    void TearDown() override
    {
        if (!m_Manager)
            return;
        if (m_Link)
            m_Link->Disconnect();
        m_Link = nullptr;
        m_Manager->ReleaseAllResources();
        EXPECT_EQ(m_iPoolSize, m_Manager->GetFreeBinaryPackets());
        m_Manager->SetLogger(nullptr);
        m_Provider.SetTrafficListener(nullptr);
    }

    const int32_t m_iPoolSize;
    const bool m_bManualClock;
    CSocketTrafficListener m_Listener;
    CSingleAddressProvider m_Provider;
    CStickyPtr<CRecordingLogger> m_Logger{new CRecordingLoggerObject(0)};
    CManagerHolder m_Manager;
    CStickyPtr<IDisconnectable> m_Link;
};

} // namespace tvx::test
