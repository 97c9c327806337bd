// What the manager's tests over real sockets share: the bounded wait (Eventually), a connections
// provider without an interface list (so that connecting to a server opens one conversation, not
// one from each local address), the logged texts that hold a given text, a datagram socket on
// loopback aimed at the engine's listener, and an engine's only conversation once it is ready.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MutualExclusionLock.h"
#include "manager/ConnectionsSet.h"
#include "manager/MessagingProtocolManagement.h"
#include "protocol/MessagingConnectionContext.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/RecordingLogger.h"
#include "transport/SocketConnectionsProvider.h"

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

} // namespace tvx::test
