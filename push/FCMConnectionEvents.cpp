/*
 * Routes each connection event to the client tied to that connection and tracks how many events
 * each client is handling. The tie map and the counts share one mutex, which is released while the
 * client works, so ForgetClient can wait for the counts to drain.
 */
#include "push/FCMConnectionEvents.h"

#include "push/FCMXMPPClient.h"

namespace tvx
{

CFCMConnectionEvents& CFCMConnectionEvents::GetInstance()
{
    // Never destroyed: a connection may still report to it while the process ends.
    static CFCMConnectionEvents* s_pInstance = new CFCMConnectionEvents();
    return *s_pInstance;
}

void CFCMConnectionEvents::Register(IInternetConnection* pConnection, CFCMXMPPClient* pClient)
{
    std::lock_guard<std::mutex> Guard(m_Mutex);
    m_Clients[pConnection] = pClient;
}

void CFCMConnectionEvents::Unregister(IInternetConnection* pConnection)
{
    std::lock_guard<std::mutex> Guard(m_Mutex);
    m_Clients.erase(pConnection);
}

void CFCMConnectionEvents::ForgetClient(CFCMXMPPClient* pClient)
{
    std::unique_lock<std::mutex> Lock(m_Mutex);
    // Untying comes before waiting, so no new event can start for this client; the wait releases
    // the mutex, letting running events finish.
    for (auto Entry = m_Clients.begin(); Entry != m_Clients.end();)
    {
        Entry = Entry->second == pClient ? m_Clients.erase(Entry) : std::next(Entry);
    }
    m_Idle.wait(Lock, [&] { return m_InFlight.count(pClient) == 0; });
}

void CFCMConnectionEvents::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                                    IInternetConnection* pConnection, int iEvent,
                                                    CSocketConnectionsProvider*)
{
    CFCMXMPPClient* pClient;
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        auto Entry = m_Clients.find(pConnection);
        if (Entry == m_Clients.end())
        {
            return;
        }
        pClient = Entry->second;
        // Counted under the same lock as the lookup; otherwise ForgetClient could return between
        // the two and the client be destroyed before its event is handled.
        ++m_InFlight[pClient];
    }
    CFCMXMPPClient::SReports Reports;
    pClient->HandleConnectionEvent(pConnection, iEvent, Reports);
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        auto Count = m_InFlight.find(pClient);
        if (--Count->second == 0)
        {
            // ForgetClient tests for the key's absence, so a zero count must be erased: with two
            // events running, the first leaves 1, the second removes the entry.
            m_InFlight.erase(Count);
        }
    }
    m_Idle.notify_all();
    // The client may be gone from here on: the reports hold copies.
    CFCMXMPPClient::DeliverReports(Reports);
}

} // namespace tvx
