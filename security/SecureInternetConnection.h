// CSecureInternetConnection: turns a connection that carries secure session packets into an
// ordinary IInternetConnection of plain bytes. Writes go through its SecureSession, which encrypts
// them (or stores them until the handshake is done); reads cut the raw byte stream into whole
// packets by their length field, let the session decode them and hand out the decoded bytes. A
// read decodes as many whole packets as fit the caller's buffer straight into it; a packet too big
// for what is left is decoded into the session's buffer and read out in pieces by the next reads.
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
// stored for the handshake, -1 when the inner connection did not take a whole packet. While the
// decoded bytes of a packet are held whole, the available read length adds the payloads of the
// whole data packets behind it in the reader's buffer (one of them that fails its checksum is then
// dropped, and the read gives fewer bytes).
//
// Threads: the lock serialises Send and the decoding of received packets, so the session is never
// entered by two threads at once; the reading side (packet assembly, decoded bytes) belongs to the
// thread that reads the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
    // Shown as the conversation's security name.
    void GetDescription(std::string& Description) const { Description = "Random XOR"; }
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
    void HoldInput(bool bHold) override;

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
    // The payload bytes of the whole data packets in the reader's buffer, once the handshake is done.
    int32_t BufferedDataBytes();
    // Decodes whole packets straight into pOut while their payloads fit iCapacity and no decoded
    // bytes are held; answers the bytes written there.
    int32_t ReceiveDirect(uint8_t* pOut, int32_t iCapacity);
    // Copies up to iCapacity of the held decoded bytes; answers the bytes copied.
    int32_t ReadHeld(uint8_t* pOut, int32_t iCapacity);

    CBufferedConnectionReader* m_pReader = nullptr;
    // The decoded bytes not yet read: the session's, valid until it is handed the next packet.
    const uint8_t* m_pbyPlain = nullptr;
    std::unique_ptr<uint8_t[]> m_pbyPacket;
    // The caller's memory a packet is being decoded into (under the lock), and the bytes put there.
    uint8_t* m_pbyTarget = nullptr;
    int32_t m_iTargetDelivered = 0;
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
