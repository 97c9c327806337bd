// A TCP server on 127.0.0.1 whose accepted connections each get a connection context, driven by a
// polling thread the way the manager drives them: input runs Conversation under the context's
// processing lock, the end of a connection disconnects its context.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/SimpleThread.h"
#include "foundation/StickyPtr.h"
#include "protocol/MessagingConnectionContext.h"
#include "protocol/MessagingProtocolManagement.h"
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
        , m_Thread(m_Listener)
    {
        m_Provider.SetTrafficListener(&m_Listener);
    }
    ~CContextLoopbackServer() override { Stop(); }
    CContextLoopbackServer(const CContextLoopbackServer&) = delete;
    CContextLoopbackServer& operator=(const CContextLoopbackServer&) = delete;

    // The port listened on, 0 on failure.
    int Start()
    {
        int iPort = 0;
        m_pServer = m_Provider.CreateConnectionsServer("127.0.0.1", &iPort, this);
        if (m_pServer == nullptr)
            return 0;
        m_pServer->AddRef();
        return m_Thread.StartThread("TVX Polling", 0) ? iPort : 0;
    }
    void Stop()
    {
        if (m_bStopped.exchange(true))
            return;
        m_Thread.m_bRun = false;
        m_Thread.WaitForExit(10000);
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
    }
    // Every context made so far, ended ones included.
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
            Context->StartTcpClientProtocol(m_pManager, pConnection, true, nullptr, nullptr, 0, false,
                                            m_pLogger, pProvider, ecfUnknown, false);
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
        else if (iEvent == eceClosed)
        {
            Context->Disconnect();
        }
    }

private:
    IMessagingProtocolManagement* m_pManager;
    ILogger* m_pLogger;
    CSocketTrafficListener m_Listener;
    CSocketConnectionsProvider m_Provider;
    IConnectionsListener* m_pServer = nullptr;
    CListenerPollingThread m_Thread;
    std::atomic<bool> m_bStopped{false};
    std::mutex m_Mutex;
    std::map<IInternetConnection*, CStickyPtr<CContextObject>> m_Contexts;
    std::vector<CStickyPtr<CContextObject>> m_All;
};

} // namespace tvx::test
