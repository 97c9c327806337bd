// CSecureInternetConnection: turns a connection that carries secure session packets into an
// ordinary IInternetConnection of plain bytes. Writes go through its SecureSession, which encrypts
// them (or stores them until the handshake is done); reads cut the raw byte stream into whole
// packets by their length field, let the session decode them and hand out the decoded bytes.
//
// The scheme is not confidential (see SecureSession.h): a conversation over it is as open as a
// plain one, and its owner must not treat it as a secure link.
//
// Contract: SetConnection gives the inner connection and the reader of its bytes (bytes already
// buffered there, the leading 0xCE among them, belong to the packet stream). The connection keeps
// a reference on the inner connection, so that the inner one lives as long as the layer above it
// (its owner may hand its own reference over); the reader stays the caller's and must outlive its
// use here. A packet length above 0x20000, a length below the
// 8 bytes already read (the stream's framing is lost), an oversized send and a handshake number out
// of bounds fail the connection: from then on Send answers -1, GetReadQueueState 2 and the queue
// lengths 0, until ResetSession (also run by Disconnect, Reconnect and Connect). A packet of 8 to
// 16 bytes is read and dropped undecoded. Send answers the length when the data went out or was
// stored for the handshake, -1 when the inner connection did not take a whole packet.
//
// Threads: the lock serialises Send and the decoding of received packets, so the session is never
// entered by two threads at once; the reading side (packet assembly, decoded bytes) belongs to the
// thread that reads the connection.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "security/SecureSessionHandler.h"
#include "transport/InternetConnection.h"

namespace tvx
{

class CBufferedConnectionReader;
class ILogger;
class SecureSession;

class CSecureInternetConnection : public IInternetConnection, public ISecureSessionHandler
{
public:
    CSecureInternetConnection();
    ~CSecureInternetConnection() override;
    CSecureInternetConnection(const CSecureInternetConnection&) = delete;
    CSecureInternetConnection& operator=(const CSecureInternetConnection&) = delete;

    void SetConnection(IConnection* pInner, CBufferedConnectionReader* pReader);
    void SetLogger(ILogger* pLogger);
    // Back to the state before the handshake: nothing decoded or assembled, not failed.
    void ResetSession();
    bool IsFailed() const { return m_bFailed; }

    // IDisconnectable, ILink, IConnection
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
    // IInternetConnection
    const char* GetLocalAddress() override;
    int GetLocalPort() override;
    void SetLocalAddress(const char* szAddress) override;
    void SetInterfaceName(const wchar_t* wszName) override;
    bool Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                 IConnectionProtocolManagement* pProtocolManager) override;
    bool HasReceiveTimeoutElapsed(int64_t iMicroseconds) override;

    // ISecureSessionHandler
    int SendSessionData(const uint8_t* pData, int32_t iLength, bool bHandshake) override;
    void DeliverData(const uint8_t* pData, int32_t iLength) override;
    void LogInformation(const char* szText) override;
    void ReportError(const char* szText) override;

private:
    // True when a whole packet is in the packet buffer (a short one is consumed and dropped).
    bool FetchPacket();
    // Decodes whole packets until decoded bytes are held or no whole packet is there.
    void ProcessIncoming();
    // The length of a packet that lies whole in the reader's buffer, else 0.
    uint32_t BufferedPacketLength();

    CBufferedConnectionReader* m_pReader = nullptr;
    // The decoded bytes not yet read: the session's, valid until it is handed the next packet.
    const uint8_t* m_pbyPlain = nullptr;
    std::unique_ptr<uint8_t[]> m_pbyPacket;
    int32_t m_iPlainLength = 0;
    int32_t m_iPlainPosition = 0;
    int32_t m_iPacketFetched = 0;
    int32_t m_iPacketWanted = 8;
    int m_iLastSendResult = 0;
    CStickyPtr<IConnection> m_Inner;
    IConnection* m_pInner = nullptr;
    // The inner connection as an internet connection, when it is one.
    IInternetConnection* m_pInnerInternet = nullptr;
    std::unique_ptr<SecureSession> m_pSession;
    bool m_bFailed = false;
    ILogger* m_pLogger = nullptr;
    CMutualExclusion m_Lock;
};

} // namespace tvx
