// IInternetConnection, the network end of the connection family, and IConnectionProtocolManagement,
// the call-back through which a TCP connection reports what happens on it.
//
// Contract: Connect returns true when the connection is open or on its way; the outcome arrives
// as event 1 (opened) or 4 (closed) on a polling thread. Events: 1 opened, 2 readable with bytes
// waiting, 3 writable with an empty send queue, 4 closed by the peer or an error. Event 3 follows
// every send unless the owner asked for it only after sends that had to wait for the socket.
//
// Threads: IInternetConnection operations from any thread; ManageConnectionProtocol is called on
// a polling thread (or the thread that calls Connect/Attach) without the connection's lock.
#pragma once

#include <cstdint>

#include "foundation/Connection.h"

namespace tvx
{

class CSocketConnectionsProvider;
class IConnectionProtocolManagement;

// Events of IConnectionProtocolManagement::ManageConnectionProtocol.
enum EConnectionEvent : int
{
    eceOpened = 1,
    eceReadable = 2,
    eceWritable = 3,
    eceClosed = 4,
};

class IInternetConnection : public IConnection
{
public:
    virtual const char* GetLocalAddress() = 0;
    virtual int GetLocalPort() = 0;
    virtual void SetLocalAddress(const char* szAddress) = 0;
    virtual void SetInterfaceName(const wchar_t* wszName) = 0;
    virtual bool Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                         IConnectionProtocolManagement* pProtocolManager) = 0;
    // True when at least iMicroseconds passed without a readable event; true for 0 or less.
    virtual bool HasReceiveTimeoutElapsed(int64_t iMicroseconds) = 0;
    // False: a send that leaves at once is followed by no event 3, so an owner that never waits
    // for it spares the poll loop a pass (and two changes of the watched events) per send. Sends
    // that had to wait still end with event 3. A connection that cannot tell keeps reporting.
    virtual void SetWritableAfterEverySend(bool bEvery) { static_cast<void>(bEvery); }
    // True: no input is watched; the peer's bytes wait in the system's buffers, whose window then
    // stops the peer, so an owner that cannot take more yet neither reads nor is told again and
    // again that it could. False: input is watched again and event 3 follows once (also when
    // nothing was held), so the owner hears on its polling thread that it may read on. A layer
    // passes it to the connection beneath it; a connection that cannot hold keeps reporting.
    virtual void HoldInput(bool bHold) { static_cast<void>(bHold); }

protected:
    ~IInternetConnection() override = default;
};

class IConnectionProtocolManagement
{
public:
    virtual void ManageConnectionProtocol(bool bAcceptedByServer, const char* szHost,
                                          const char* szRemoteAddress, int iRemotePort,
                                          const char* szLocalAddress, int iLocalPort,
                                          IInternetConnection* pConnection, int iEvent,
                                          CSocketConnectionsProvider* pProvider) = 0;

protected:
    virtual ~IConnectionProtocolManagement() = default;
};

} // namespace tvx
