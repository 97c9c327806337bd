// CReliableConnection: the engine's TCP connection. One non-blocking socket, opened to an IPv4
// address (or handed over by the TCP server), with a bounded send queue of whole blocks drained in
// order when the poll loop reports the socket writable, and a receive side whose readable report
// reads the first bytes itself (up to 8 KiB) and whose receives serve those, then read straight
// from the socket. Opened, readable, writable-and-idle and closed are reported to the protocol
// manager (IConnectionProtocolManagement, events 1 to 4).
//
// Contract: Send queues a block whole or not at all (0 < length <= 262,104); each queued block's
// handler is told exactly once, in queue order: 0 when it left at once, 997 when it left later,
// the error number when the send failed, -787 when the connection closed first. Closing drops
// every queued block, so nothing queued survives into a later connect of the same object, and
// disconnects the resolver, so a late answer never aims the connection anywhere. A block sent
// while nothing is queued or being sent leaves at once (also while the writable report of an
// earlier send is due); a send that needs the writable event wakes the poll that holds the
// socket. The peer's end of its side (a half-close) closes the connection only once the replies
// already queued have left. A readable event means bytes are there: the peer's end alone gives
// none, a read error closes with that error. Bytes a report read ahead stay for the receives and
// count as readable until taken.
// GetWantedEvents and GetSocket take no lock (the poll loop calls them under its own lock).
//
// Threads: the ISocketTrafficHandler slots run on a polling thread, one at a time; the
// IInternetConnection operations may come from any thread. Every call on the socket runs under
// the connection's lock, and the socket is closed under it, so no call ever reaches a descriptor
// that was closed (and perhaps reused) meanwhile. The lock is taken once per operation and is
// free during every call to a completion handler or to the protocol manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Stopwatch.h"
#include "transport/AddressResolutionHandler.h"
#include "transport/InternetConnection.h"
#include "transport/SocketTrafficHandler.h"

namespace tvx
{

class CHostAddressResolution;
class CSafeStreamBuffer;
class CSocketConnectionsProvider;

// The header in front of every block of the send queue; always 40 bytes of queue space.
struct SQueuedBlockHeader
{
    const void* m_pSource; // the caller's data, reported back on completion
    int32_t m_iLength;     // data bytes behind the header
    int32_t m_iSent;       // bytes that have left through the socket
    int32_t m_iResult;     // completion code for the handler
    int32_t m_iReserved;
    uint64_t m_uiQueuedAt;             // raw time when queued
    IDataTransportHandler* m_pHandler; // not counted; may be null
};
static_assert(sizeof(SQueuedBlockHeader) == 40, "queued block headers take 40 bytes");

class CReliableConnection : public IInternetConnection,
                            public IAddressResolutionHandler,
                            public ISocketTrafficHandler
{
public:
    static constexpr int SEND_QUEUE_BYTES = 0x40000;
    static constexpr int BLOCK_HEADER_BYTES = 40;
    static constexpr int MAXIMUM_BLOCK_BYTES = SEND_QUEUE_BYTES - BLOCK_HEADER_BYTES;
    // Bytes a readable report reads ahead of the receives (a typical message or media frame).
    static constexpr int LOOKAHEAD_BYTES = 8192;
    // Completion codes beside 0 and system error numbers.
    static constexpr int RESULT_SENT_LATER = 997;
    static constexpr int RESULT_ABORTED = -787;

    enum EKind : int
    {
        ekNone = 0,
        ekConnected = 1,
        ekAccepted = 2,
    };

    CReliableConnection();
    ~CReliableConnection() override;
    CReliableConnection(const CReliableConnection&) = delete;
    CReliableConnection& operator=(const CReliableConnection&) = delete;

    void SetProvider(CSocketConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    // Adopts a socket accepted by a server, registers it and reports event 1.
    bool Attach(SocketHandle Socket, const char* szAddress, int iPort, bool bAccepted,
                IConnectionProtocolManagement* pProtocolManager);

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
    void SetWritableAfterEverySend(bool bEvery) override;
    void HoldInput(bool bHold) override;
    // IAddressResolutionHandler
    void HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress) override;
    // ISocketTrafficHandler
    int GetWantedEvents() override;
    SocketHandle GetSocket() override;
    int HandleInput() override;
    void AfterInput(int iInputResult) override;
    void HandleOutput() override;
    void HandleError() override;

private:
    enum ESendResult : int
    {
        esrNothing = 1,
        esrFailed = 2,
        esrPending = 3,
        esrComplete = 4,
    };

    using CBlockList = std::vector<SQueuedBlockHeader>;

    void SetSocketOptions(SocketHandle Socket);
    bool MakeNonBlocking(SocketHandle Socket);
    bool HasItemsToSend();
    // With the lock held once (those that complete blocks free it around the handlers).
    bool ConnectLocked(const char* szHost, bool bNameResolutionAllowed, int iPort,
                       IConnectionProtocolManagement* pProtocolManager, bool* pbOpened);
    bool ConnectToResolvedAddressLocked(bool* pbOpened);
    void OpenedLocked();
    void FillLocalConnectionParameters();
    int SendNextPacket();
    int SendCurrentRemainder();
    bool AcknowledgeCurrentPacket();
    // Closes the socket, disconnects the resolver and takes every queued block out, with result
    // -787, for NotifyAborted once the lock is free.
    void CloseLocked(CBlockList& Aborted);
    void TakeAbortedBlocks(CBlockList& Aborted);
    static void NotifyAborted(const CBlockList& Aborted);
    // Without the lock.
    void SendQueuedBlocks();
    // After the peer's end: closes (event 4) once nothing is left to send.
    void CloseEndedIfDrained();
    // Reports an error of the socket (or of the connect) and closes; event 4.
    void ReportErrorAndClose(bool bHaveError, int iError);
    // Events other than closed reach the manager only while the connection is open.
    void ReportEvent(int iEvent);
    void LogSocketFailure(const char* szAction, int iError);

    std::atomic<SocketHandle> m_Socket{INVALID_SOCKET_HANDLE};
    std::string m_LocalAddress;
    std::string m_Host;
    std::string m_RemoteAddress;
    std::wstring m_InterfaceName;
    int m_iLocalPort = 0;
    int m_iRemotePort = 0;
    std::atomic<bool> m_bReadable{false};
    // The first bytes of each readable report, read by the report itself (under the lock): one
    // read both tells bytes, the peer's end and an error apart and takes what arrived, so the
    // receives that follow serve from here without asking the socket. Made at the first report;
    // bytes are taken from m_iLookaheadStart up to m_iLookaheadEnd. A full look-ahead (its end at
    // LOOKAHEAD_BYTES) means the socket may hold more, which a receive then reads straight into
    // the caller's memory.
    std::unique_ptr<uint8_t[]> m_pLookahead;
    int m_iLookaheadStart = 0;
    int m_iLookaheadEnd = 0;
    std::atomic<bool> m_bWritableSeen{false};
    // Whether a send that left at once waits for the writable event (and event 3) all the same.
    std::atomic<bool> m_bWritableAfterEverySend{true};
    std::atomic<bool> m_bInputHeld{false};
    // The peer ended its side; the connection closes once the send queue is empty.
    std::atomic<bool> m_bPeerEnded{false};
    bool m_bNameResolutionAllowed = false;
    CMutualExclusion m_Lock;
    sockaddr_in m_PeerAddress{};
    CStopwatch m_ReceiveStopwatch;
    int m_iKind = ekNone;
    SQueuedBlockHeader m_CurrentBlock{};
    std::atomic<int> m_iState{ecsClosed};
    CSocketConnectionsProvider* m_pProvider = nullptr;
    IConnectionProtocolManagement* m_pProtocolManager = nullptr;
    bool m_bSending = false;
    uint8_t* m_pCurrentBlockPosition = nullptr;
    CSafeStreamBuffer* m_pSendQueue = nullptr;
    // Made at the first connect by name; a reference is held. Disconnected at every close and
    // kept, so that an answer already on its way finds it.
    CHostAddressResolution* m_pResolver = nullptr;
};

} // namespace tvx
