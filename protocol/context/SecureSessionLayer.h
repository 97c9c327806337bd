// CSecureSessionLayer: the product's own secure session (CSecureInternetConnection) as the secure
// layer a connection context puts on a conversation whose first byte is 0xCE. It passes every call
// to the connection it holds; the TLS settings (role, option byte) do not apply to it, and its
// description is "Random XOR".
//
// The session is not confidential (security/SecureSession.h): contexts never count it as a secure
// link.
//
// Threads: as CSecureInternetConnection.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/StickyPtr.h"
#include "protocol/context/SecureLayersFactory.h"

namespace tvx
{

class CSecureInternetConnection;

class CSecureSessionLayer : public ISecureConnectionLayer
{
public:
    CSecureSessionLayer();
    ~CSecureSessionLayer() override;
    CSecureSessionLayer(const CSecureSessionLayer&) = delete;
    CSecureSessionLayer& operator=(const CSecureSessionLayer&) = delete;

    // ISecureConnectionLayer
    void SetConnection(IConnection* pInner, CBufferedConnectionReader* pReader) override;
    void SetLogger(ILogger* pLogger) override;
    void SetServerRole(bool) override {}
    void SetOption(uint8_t) override {}
    void ResetSession() override;
    void GetDescription(std::string& Description) override;

    // IDisconnectable, ILink, IConnection, IInternetConnection
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
    int Receive(void* pDestination, int iCapacity) override;
    int GetConnectionState() override;
    int Reconnect() override;
    int GetReadQueueState() override;
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaximumWriteQueueLength() override;
    uint64_t GetOldestQueuedDataTime() override;
    const char* GetLocalAddress() override;
    int GetLocalPort() override;
    void SetLocalAddress(const char* szAddress) override;
    void SetInterfaceName(const wchar_t* wszName) override;
    bool Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                 IConnectionProtocolManagement* pProtocolManager) override;
    bool HasReceiveTimeoutElapsed(int64_t iMicroseconds) override;

private:
    CStickyPtr<CSecureInternetConnection> m_Connection;
};

} // namespace tvx
