// CStdSecureSessionLayer: the engine's TLS 1.0 / SSL 3.0 session (CStdSecureSession) as the secure
// layer a connection context puts on a conversation whose first byte is 0x16 (server role) or on a
// client conversation it is told to secure. It passes every call to the session it holds; the
// manager's option byte is the handshake trace flag (non-zero: every handshake message is logged,
// never a secret). The reader given with the transport stays the context's: the session reads
// through it but never deletes it.
//
// Threads: as CStdSecureSession.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/StickyPtr.h"
#include "protocol/context/SecureLayersFactory.h"

namespace tvx
{

class CStdSecureSession;

class CStdSecureSessionLayer : public ISecureConnectionLayer
{
public:
    CStdSecureSessionLayer();
    ~CStdSecureSessionLayer() override;
    CStdSecureSessionLayer(const CStdSecureSessionLayer&) = delete;
    CStdSecureSessionLayer& operator=(const CStdSecureSessionLayer&) = delete;

    // ISecureConnectionLayer
    void SetConnection(IConnection* pInner, CBufferedConnectionReader* pReader) override;
    void SetLogger(ILogger* pLogger) override;
    void SetServerRole(bool bServer) override;
    void SetOption(uint8_t byOption) override;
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
    CStickyPtr<CStdSecureSession> m_Connection;
};

} // namespace tvx
