// CFCMConnectionEvents: the one receiver of the TCP connection events of every FCM XMPP client. A
// connection may report an event it had begun to report before its client let go of it (the
// transport copies its receiver and calls it without its lock), so the receiver the transport holds
// must outlive every client: this process-wide object finds the client of the connection and hands
// the event on, and a client that goes away first waits here until no event of its own is still
// being handled. The client's reports to the manager are made after that, from what the event left.
//
// Contract: Register ties a connection to a client (replacing any earlier tie of that connection);
// Unregister unties it; ForgetClient unties every connection of the client and returns once none of
// its events is being handled (never call it from within the client's own event handling).
//
// Threads: any; one mutex guards the ties and the counts of events in flight.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "transport/InternetConnection.h"

namespace tvx
{

class CFCMXMPPClient;

class CFCMConnectionEvents : public IConnectionProtocolManagement
{
public:
    static CFCMConnectionEvents& GetInstance();

    void Register(IInternetConnection* pConnection, CFCMXMPPClient* pClient);
    void Unregister(IInternetConnection* pConnection);
    void ForgetClient(CFCMXMPPClient* pClient);

    void ManageConnectionProtocol(bool bAcceptedByServer, const char* szHost, const char* szRemoteAddress,
                                  int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                  IInternetConnection* pConnection, int iEvent,
                                  CSocketConnectionsProvider* pProvider) override;

private:
    CFCMConnectionEvents() = default;

    std::mutex m_Mutex;
    std::condition_variable m_Idle;
    std::map<IInternetConnection*, CFCMXMPPClient*> m_Clients;
    std::map<CFCMXMPPClient*, int> m_InFlight;
};

} // namespace tvx
