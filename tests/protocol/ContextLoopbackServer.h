// A TCP server on 127.0.0.1 whose accepted connections each get a connection context, driven by a
// polling thread the way the manager drives them: input runs Conversation under the context's
// processing lock, the end of a connection disconnects its context. It may stop and start again on
// the same port. Start and Stop belong to the test's thread; Contexts may be read from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/SimpleThread.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/IMessagingProtocolManagement.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "transport/ConnectionsListener.h"
#include "transport/InternetConnection.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx::test
{

// The polling thread of a loopback server: waits on the traffic listener, which calls the
// server's handlers, until m_bRun is cleared.
class CListenerPollingThread : public CSimpleThread
{
public:
    explicit CListenerPollingThread(CSocketTrafficListener& Listener)
        : m_Listener(Listener)
    {
    }
    std::atomic<bool> m_bRun{true};

protected:
    int ThreadMain(int) override
    {
        while (m_bRun)
            m_Listener.Wait(20);
        return 0;
    }

private:
    CSocketTrafficListener& m_Listener;
};

class CContextLoopbackServer : public IConnectionProtocolManagement
{
public:
    using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;

    CContextLoopbackServer(IMessagingProtocolManagement* pManager, ILogger* pLogger)
        : m_pManager(pManager)
        , m_pLogger(pLogger)
    {
    }
    ~CContextLoopbackServer() override { Stop(); }
    CContextLoopbackServer(const CContextLoopbackServer&) = delete;
    CContextLoopbackServer& operator=(const CContextLoopbackServer&) = delete;

    // Listens on iPort (the system's choice for 0) with a provider and polling thread of its own,
    // so that after Stop the server can come back on the same port. The port listened on, 0 on
    // failure.
    int Start(int iPort = 0)
    {
        Stop();
        m_pProvider = std::make_unique<CSocketConnectionsProvider>();
        m_pListener = std::make_unique<CSocketTrafficListener>();
        m_pProvider->SetTrafficListener(m_pListener.get());
        m_pServer = m_pProvider->CreateConnectionsServer("127.0.0.1", &iPort, this);
        if (m_pServer == nullptr)
            return 0;
        m_pServer->AddRef();
        m_pThread = std::make_unique<CListenerPollingThread>(*m_pListener);
        return m_pThread->StartThread("TVX Polling", 0) ? iPort : 0;
    }
    // Stops polling, disconnects the live contexts and closes the listening socket.
    void Stop()
    {
        if (m_pThread)
        {
            m_pThread->m_bRun = false;
            m_pThread->WaitForExit(10000);
            m_pThread.reset();
        }
        std::map<IInternetConnection*, CStickyPtr<CContextObject>> Contexts;
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            Contexts.swap(m_Contexts);
        }
        for (auto& Entry : Contexts)
            Entry.second->Disconnect();
        if (m_pServer != nullptr)
        {
            m_pServer->Disconnect();
            m_pServer->Release();
            m_pServer = nullptr;
        }
        m_pListener.reset();
        m_pProvider.reset();
    }
    // Every context made so far, ended ones and those of earlier starts included.
    std::vector<CStickyPtr<CContextObject>> Contexts()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_All;
    }

    void ManageConnectionProtocol(bool bAccepted, const char*, const char* szRemoteAddress, int iRemotePort,
                                  const char*, int, IInternetConnection* pConnection, int iEvent,
                                  CSocketConnectionsProvider* pProvider) override
    {
        CStickyPtr<CContextObject> Context;
        if (iEvent == eceOpened && bAccepted)
        {
            Context = new CContextObject();
            Context->SetRemoteAddress(szRemoteAddress != nullptr ? szRemoteAddress : "", iRemotePort);
            Context->StartTcpClientProtocol(m_pManager, pConnection, true, nullptr, nullptr,
                                            m_bKeepRemotePort ? iRemotePort : 0, false, m_pLogger, pProvider,
                                            ecfUnknown, false);
            if (m_OnAccepted)
                m_OnAccepted(*Context);
            std::lock_guard<std::mutex> Guard(m_Mutex);
            m_Contexts[pConnection] = Context;
            m_All.push_back(Context);
            return;
        }
        {
            std::lock_guard<std::mutex> Guard(m_Mutex);
            auto Found = m_Contexts.find(pConnection);
            if (Found == m_Contexts.end())
                return;
            Context = Found->second;
            if (iEvent == eceClosed)
                m_Contexts.erase(Found);
        }
        if (iEvent == eceReadable)
        {
            CMutualExclusionLock Lock(Context->GetProcessingLock());
            Context->Conversation();
        }
        else if (iEvent == eceWritable)
        {
            // As the manager does: a response that closes the conversation waits for its last byte
            // to leave, and requests that waited for a response read on once it has gone.
            CMutualExclusionLock Lock(Context->GetProcessingLock());
            if (!Context->FinishEndAfterSending())
                Context->ReadOnAfterResponse();
        }
        else if (iEvent == eceClosed)
        {
            Context->Disconnect();
        }
    }

    // Set before Start. Accepted contexts take the peer's port as their TCP port, which their link
    // logs then name.
    bool m_bKeepRemotePort = false;
    // Set before Start: called on the polling thread for each accepted context once it has started.
    std::function<void(CContextObject& Context)> m_OnAccepted;

private:
    IMessagingProtocolManagement* m_pManager;
    ILogger* m_pLogger;
    std::unique_ptr<CSocketConnectionsProvider> m_pProvider;
    std::unique_ptr<CSocketTrafficListener> m_pListener;
    std::unique_ptr<CListenerPollingThread> m_pThread;
    IConnectionsListener* m_pServer = nullptr;
    std::mutex m_Mutex;
    std::map<IInternetConnection*, CStickyPtr<CContextObject>> m_Contexts;
    std::vector<CStickyPtr<CContextObject>> m_All;
};

} // namespace tvx::test
