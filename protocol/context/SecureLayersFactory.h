// ISecureConnectionLayer and ISecureLayersFactory: the two secure layers a connection context can
// put on top of its transport (the product's own secure session and the TLS 1.0 / SSL 3.0
// session), as the context sees them, and the factory that makes them.
//
// Contract: a layer is an IInternetConnection that runs over an inner connection, reading the
// inner bytes through the given reader (bytes already buffered there belong to the secure
// stream). The factory returns new layers with a count of 0 (the caller takes the first
// reference) or null when it cannot make one.
//
// Threads: a layer is set up by the thread that inserts it, under the context's connection lock;
// afterwards it follows IInternetConnection's rules.
#pragma once

#include <cstdint>
#include <string>

#include "transport/InternetConnection.h"

namespace tvx
{

class CBufferedConnectionReader;
class ILogger;

class ISecureConnectionLayer : public IInternetConnection
{
public:
    virtual void SetConnection(IConnection* pInner, CBufferedConnectionReader* pReader) = 0;
    virtual void SetLogger(ILogger* pLogger) = 0;
    // TLS: the role (server for accepted connections) and the manager's option byte; the product's
    // own session ignores both.
    virtual void SetServerRole(bool bServer) = 0;
    virtual void SetOption(uint8_t byOption) = 0;
    // TLS client role: the host name (or address) the server's certificate must name, given by a
    // context that connected the transport itself before the first Send.
    virtual void SetTargetHost(const char* szHost) = 0;
    // TLS client role: true when the context reconnects the connection itself after a fatal
    // error, so that the session does not reconnect it behind the context's back.
    virtual void SetOwnerReconnects(bool bOwner) = 0;
    // Back to the state before the handshake.
    virtual void ResetSession() = 0;
    // Shown as the context's security name.
    virtual void GetDescription(std::string& Description) = 0;

protected:
    ~ISecureConnectionLayer() override = default;
};

class ISecureLayersFactory
{
public:
    // The product's own secure session ("Random XOR").
    virtual ISecureConnectionLayer* CreateSecureInternetConnection() = 0;
    // A TLS 1.0 / SSL 3.0 session.
    virtual ISecureConnectionLayer* CreateStdSecureSession() = 0;

protected:
    virtual ~ISecureLayersFactory() = default;
};

} // namespace tvx
