// A TCP server on 127.0.0.1 whose accepted connections each get a web test host (HTTP, RTSP,
// WebSocket, RTMP or tracker text by the first byte), and a datagram listener whose datagrams go
// through the tracker parse with the acknowledgement sent back; one polling thread drives both.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/SimpleThread.h"
#include "protocol/conversations/TrackerConversation.h"
#include "tests/protocol/ContextLoopbackServer.h"
#include "tests/protocol/WebTestDoubles.h"
#include "transport/ConnectionsListener.h"
#include "transport/InternetConnection.h"
#include "transport/PacketParser.h"
#include "transport/PacketsReceiver.h"
#include "transport/PacketsSender.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{

// Drives one web test host per accepted TCP connection and answers tracker datagrams. Start opens
// the TCP listener, then the datagram listener, then the polling thread. Connection events arrive
// in ManageConnectionProtocol, which creates, drives and retires hosts under a mutex, while
// ParsePacket turns a datagram into a reply without touching the hosts. Stop works in the opposite
// direction: thread first, then hosts, then listeners. The stopped flag is never cleared, so an
// object serves for one start and one stop.
class CWebLoopbackServer : public IConnectionProtocolManagement, public IPacketParser
{
public:
    explicit CWebLoopbackServer(IWebFrontEndHandlers* pHandlers)
        : m_pHandlers(pHandlers)
        , m_Thread(m_Listener)
    {
        m_Provider.SetTrafficListener(&m_Listener);
    }
    ~CWebLoopbackServer() override { Stop(); }
    CWebLoopbackServer(const CWebLoopbackServer&) = delete;
    CWebLoopbackServer& operator=(const CWebLoopbackServer&) = delete;

    // The TCP port, 0 on failure; the datagram port is GetDatagramPort.
    int Start()
    {
        int iPort = 0;
        // The port goes in as 0 and is filled in through the pointer; Start returns that value.
        m_pServer = m_Provider.CreateConnectionsServer("127.0.0.1", &iPort, this);
        if (m_pServer == nullptr)
            return 0;
        // This reference is given back by the Release in Stop.
        m_pServer->AddRef();
        m_pDatagrams = m_Provider.CreateDatagramsListener(L"lo", "127.0.0.1", &m_iDatagramPort, 0, this);
        // A missing datagram listener does not make Start fail; the TCP side still runs.
        if (m_pDatagrams != nullptr)
            m_pDatagrams->AddRef();
        // The thread starts last, so both listeners exist before polling begins. If it cannot
        // start, the result is 0 and Stop still releases the listeners.
        return m_Thread.StartThread("TVX Polling", 0) ? iPort : 0;
    }
    int GetDatagramPort() const { return m_iDatagramPort; }
    int GetAcceptedCount() const { return m_iAccepted; }
    void Stop()
    {
        // Only the first call does the work, so the destructor can follow an explicit Stop.
        if (m_bStopped.exchange(true))
            return;
        // The flag is cleared before the wait so that the loop can end. The thread goes first
        // because its events use the hosts and listeners taken down below.
        m_Thread.m_bRun = false;
        m_Thread.WaitForExit(10000);
        {
            std::lock_guard<std::recursive_mutex> Guard(m_Mutex);
            for (auto& Entry : m_Hosts)
                Entry.second->Disconnect();
            m_Hosts.clear();
            m_Ended.clear();
        }
        if (m_pDatagrams != nullptr)
        {
            m_pDatagrams->Disconnect();
            m_pDatagrams->Release();
            m_pDatagrams = nullptr;
        }
        if (m_pServer != nullptr)
        {
            m_pServer->Disconnect();
            m_pServer->Release();
            m_pServer = nullptr;
        }
    }

    void ManageConnectionProtocol(bool bAccepted, const char*, const char*, int, const char*, int,
                                  IInternetConnection* pConnection, int iEvent,
                                  CSocketConnectionsProvider*) override
    {
        std::lock_guard<std::recursive_mutex> Guard(m_Mutex);
        if (iEvent == eceOpened && bAccepted)
        {
            ++m_iAccepted;
            // The connection pointer is the key. Assigning replaces a host still stored under the
            // same pointer, should an address be used again.
            m_Hosts[pConnection] = std::make_unique<CTestWebHost>(pConnection, m_pHandlers);
            return;
        }
        auto Found = m_Hosts.find(pConnection);
        // Events for connections without a host, including an opening that was not accepted, end
        // here.
        if (Found == m_Hosts.end())
            return;
        if (iEvent == eceReadable)
            Found->second->Conversation();
        else if (iEvent == eceWritable)
            Found->second->FinishEndAfterSending();
        else if (iEvent == eceClosed)
        {
            // The host moves out before the entry is erased, so erasing destroys only an empty
            // pointer and a Conversation still on the stack keeps its object.
            m_Ended.push_back(std::move(Found->second));
            m_Hosts.erase(Found);
        }
    }

    void ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                     const char* szSenderAddress, int iSenderPort, uint8_t* pData, int iLength,
                     IReturnablePacket*) override
    {
        std::string Reply;
        // A std::string cannot be built from a null pointer, so a missing sender address becomes
        // empty text.
        std::string Address = szSenderAddress != nullptr ? szSenderAddress : "";
        // Reply is filled by the parse; a refused datagram or an empty reply sends nothing back.
        if (!CTrackerConversation::HandleTrackerDatagram(*m_pHandlers, pReceiver, pProvider, Address,
                                                         iSenderPort, pData, iLength, Reply) ||
            Reply.empty())
            return;
        IPacketsSender* pSender = pReceiver->CreateSender();
        if (pSender == nullptr)
            return;
        // The reference is held for this one reply and released below, whether or not the target
        // could be set.
        pSender->AddRef();
        if (pSender->SetTarget(Address.c_str(), false, false, iSenderPort))
            pSender->Send(Reply.data(), static_cast<int>(Reply.size()), nullptr, 0);
        pSender->Disconnect();
        pSender->Release();
    }
    // No buffers are supplied here, and ParsePacket ignores its packet argument to match.
    IReturnablePacket* AllocatePacketBuffer(uint8_t**, int*) override { return nullptr; }

private:
    IWebFrontEndHandlers* m_pHandlers;
    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    IConnectionsListener* m_pServer = nullptr;
    IPacketsReceiver* m_pDatagrams = nullptr;
    int m_iDatagramPort = 0;
    // Atomic because the polling thread counts while a test thread may read.
    std::atomic<int> m_iAccepted{0};
    // Declared after m_Listener, which it is constructed with, so the listener is built first and
    // destroyed later.
    CListenerPollingThread m_Thread;
    std::atomic<bool> m_bStopped{false};
    // Recursive, so an event raised on the same thread while a host is being driven can enter
    // ManageConnectionProtocol again without deadlock.
    std::recursive_mutex m_Mutex;
    // Ended hosts stay until Stop: a host may end its own connection inside its conversation.
    std::vector<std::unique_ptr<CTestWebHost>> m_Ended;
    std::map<IInternetConnection*, std::unique_ptr<CTestWebHost>> m_Hosts;
};

} // namespace tvx::test
