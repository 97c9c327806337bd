// CSecureConnectionLayer<TConnection>: a secure connection of the security layer (the product's own
// session, CSecureInternetConnection, or the TLS 1.0 / SSL 3.0 session, CStdSecureSession) as the
// secure layer a connection context puts on a conversation. It holds one connection of that class
// and passes every call of ISecureConnectionLayer to it. The calls only one kind has are passed when
// the wrapped class offers them and are dropped otherwise: the role and the host name the server's
// certificate must name (TLS), who reconnects after a fatal error (TLS), the option byte (TLS: the handshake
// trace flag; non-zero logs every handshake message, never a secret), and the giving up of the context's
// reader (a TLS session takes the reader it reads through; the context keeps it its own).
//
// Contract: TConnection is reference-counted through AutoDeleteThreadObjectImpl, offers
// SetConnection, SetLogger, GetDescription, Reset or ResetSession and IInternetConnection.
//
// Threads: as the wrapped connection.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/SecureLayersFactory.h"

namespace tvx
{

template <class TConnection>
class CSecureConnectionLayer : public ISecureConnectionLayer
{
public:
    CSecureConnectionLayer()
        : m_Connection(new AutoDeleteThreadObjectImpl<TConnection>())
    {
    }
    ~CSecureConnectionLayer() override { ReleaseContextReader(); }
    CSecureConnectionLayer(const CSecureConnectionLayer&) = delete;
    CSecureConnectionLayer& operator=(const CSecureConnectionLayer&) = delete;

    TConnection& GetConnection() { return *m_Connection; }

    // ISecureConnectionLayer
    void SetConnection(IConnection* pInner, CBufferedConnectionReader* pReader) override
    {
        ReleaseContextReader();
        m_Connection->SetConnection(pInner, pReader);
    }
    void SetLogger(ILogger* pLogger) override { m_Connection->SetLogger(pLogger); }
    void SetServerRole(bool bServer) override
    {
        if constexpr (requires(TConnection & Connection) { Connection.SetServerRole(bServer); })
        {
            m_Connection->SetServerRole(bServer);
        }
    }
    void SetOption(uint8_t byOption) override
    {
        if constexpr (requires(TConnection & Connection) { Connection.SetHandshakeTrace(true); })
        {
            m_Connection->SetHandshakeTrace(byOption != 0);
        }
    }
    void SetTargetHost(const char* szHost) override
    {
        if constexpr (requires(TConnection & Connection) { Connection.SetTargetHost(szHost); })
        {
            m_Connection->SetTargetHost(szHost);
        }
    }
    void SetOwnerReconnects(bool bOwner) override
    {
        if constexpr (requires(TConnection & Connection) { Connection.SetReconnectOnFatalError(bOwner); })
        {
            m_Connection->SetReconnectOnFatalError(!bOwner);
        }
    }
    void ResetSession() override
    {
        if constexpr (requires(TConnection & Connection) { Connection.ResetSession(); })
        {
            m_Connection->ResetSession();
        }
        else
        {
            m_Connection->Reset();
        }
    }
    void GetDescription(std::string& Description) override { m_Connection->GetDescription(Description); }

    // IDisconnectable, ILink, IConnection, IInternetConnection
    void Disconnect() override { m_Connection->Disconnect(); }
    int GetCurrentWriteQueueLength() override { return m_Connection->GetCurrentWriteQueueLength(); }
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override
    {
        return m_Connection->Send(pData, iLength, pHandler);
    }
    int Receive(void* pDestination, int iCapacity) override
    {
        return m_Connection->Receive(pDestination, iCapacity);
    }
    int GetConnectionState() override { return m_Connection->GetConnectionState(); }
    int Reconnect() override { return m_Connection->Reconnect(); }
    int GetReadQueueState() override { return m_Connection->GetReadQueueState(); }
    int GetAvailableReadQueueLength() override { return m_Connection->GetAvailableReadQueueLength(); }
    int GetAvailableWriteQueueLength() override { return m_Connection->GetAvailableWriteQueueLength(); }
    int GetMaximumWriteQueueLength() override { return m_Connection->GetMaximumWriteQueueLength(); }
    uint64_t GetOldestQueuedDataTime() override { return m_Connection->GetOldestQueuedDataTime(); }
    const char* GetLocalAddress() override { return m_Connection->GetLocalAddress(); }
    int GetLocalPort() override { return m_Connection->GetLocalPort(); }
    void SetLocalAddress(const char* szAddress) override { m_Connection->SetLocalAddress(szAddress); }
    void SetInterfaceName(const wchar_t* wszName) override { m_Connection->SetInterfaceName(wszName); }
    bool Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                 IConnectionProtocolManagement* pProtocolManager) override
    {
        return m_Connection->Connect(szHost, bNameResolutionAllowed, iPort, pProtocolManager);
    }
    bool HasReceiveTimeoutElapsed(int64_t iMicroseconds) override
    {
        return m_Connection->HasReceiveTimeoutElapsed(iMicroseconds);
    }
    void HoldInput(bool bHold) override { m_Connection->HoldInput(bHold); }

private:
    // The reader belongs to the context: a connection that took it gives it back undeleted.
    void ReleaseContextReader()
    {
        if constexpr (requires(TConnection & Connection) { Connection.ReleaseReader(); })
        {
            m_Connection->ReleaseReader();
        }
    }

    CStickyPtr<TConnection> m_Connection;
};

} // namespace tvx
