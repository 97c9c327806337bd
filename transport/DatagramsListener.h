// CDatagramsListener: a bound UDP socket served by the poll loop. Each readable event receives what
// waits on the socket (up to PLAIN_SLOTS datagrams in one system call) into the listener's own
// batch buffers of 64 KiB, each of which holds any datagram (up to MAX_DATAGRAM_BYTES), reserved
// once and not touched, so that memory is used only where datagrams land, and hands each datagram
// with its sender to the packet parser, in order, copied into a buffer the parser lends for it when
// it lends one (one at a time, so its pool never looks emptier than it is), asked for the
// datagram's length (a parser may then lend a larger buffer than usual). The first datagram goes
// straight into a lent buffer that holds any datagram. Large datagrams are received straight into
// lent buffers instead of being copied: after a receive that brought N datagrams longer than the
// parser's usual buffer, the next asks the parser for 2N + 1 buffers that hold any datagram (at
// most PLAIN_SLOTS, those left empty go back at once), so a listener holds at most PLAIN_SLOTS
// such buffers during a receive besides its own batch buffers, and a stream of small datagrams
// lends none ahead. With coalesced receive on (the default;
// SetCoalescedReceive), the system may hand a run of datagrams of one sender in one buffer (UDP
// GRO, for the segmented sends of a packet stream); every receive then goes into the same batch
// buffers, which are cut into the datagrams. A receive asks for COALESCED_SLOTS buffers after one
// that brought runs (each holds up to 64 datagrams) and for PLAIN_SLOTS after one that did not, so
// plain datagrams still arrive as many per call as without coalescing.
// While a polling thread parses the batch such a listener wants no input (a coalesced run fits no
// single buffer), so other polling threads leave its socket alone instead of finding it readable
// pass after pass; the serving thread watches it again after.
//
// Contract: made by the connections provider, which starts it and registers it with the poll
// loop. Disconnect unregisters it, closes its share of the socket (senders made from it keep the
// socket open until they let go) and forgets the provider and the parser. After a socket error
// the listener starts again on the same address and port, keeps its provider and parser and is
// registered with the poll loop again. Empty datagrams are dropped (a lent packet goes back to its
// pool); a datagram larger than the buffer it was received into or is copied into is logged and
// dropped whole, never parsed cut.
//
// Threads: StartListening, Disconnect and the getters from any thread; the ISocketTrafficHandler
// slots on a polling thread. The parser is always called without the listener's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/EventObject.h"
#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "transport/PacketsReceiver.h"
#include "transport/ReceivedDatagramsPool.h"
#include "transport/SocketRef.h"
#include "transport/SocketTrafficHandler.h"
#include "transport/net/DatagramSocket.h"

namespace tvx
{

class CSocketConnectionsProvider;
class INetworkConnectionsProvider;
class IPacketParser;

class CDatagramsListener : public IPacketsReceiver, public ISocketTrafficHandler
{
public:
    // The listener's own buffer, for a datagram no lent buffer takes.
    static constexpr int RECEIVE_BUFFER_BYTES = 16384;
    // The largest datagram every receive takes whole: the largest IPv4 UDP payload (a packet
    // stream's Data packets on loopback come that large).
    static constexpr int MAX_DATAGRAM_BYTES = 65507;
    // The socket's receive buffer asked for (best effort, the system may cap it), so that what a
    // packet stream has in flight waits in the kernel instead of being dropped.
    static constexpr int SOCKET_RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;
    // Datagrams taken besides the first in one receive, and the size of each one's buffer.
    static constexpr int BATCH_SLOTS = 31;
    // Each batch buffer holds any datagram, or a coalesced run.
    static constexpr int BATCH_SLOT_BYTES = static_cast<int>(MAX_COALESCED_BYTES);
    // Coalesced receive: buffers of one receive after one that brought runs, and after one that
    // did not; the most datagrams one run holds, and the most taken from one receive.
    static constexpr int COALESCED_SLOTS = 4;
    static constexpr int PLAIN_SLOTS = 1 + BATCH_SLOTS;
    static constexpr int MAX_RUN_DATAGRAMS = 64;
    static constexpr int MAX_BATCH_DATAGRAMS = PLAIN_SLOTS * MAX_RUN_DATAGRAMS;

    CDatagramsListener();
    ~CDatagramsListener() override;
    CDatagramsListener(const CDatagramsListener&) = delete;
    CDatagramsListener& operator=(const CDatagramsListener&) = delete;

    // Keeps a query listener of a resolver or an SNTP worker usable: a closed one is dropped and a
    // new one is made on an ephemeral port for the parser. False when none could be made;
    // *pbRenewed (when given) tells whether a new one was made.
    static bool EnsureOpen(CStickyPtr<IPacketsReceiver>& Listener, INetworkConnectionsProvider* pProvider,
                           const wchar_t* wszInterfaceName, const char* szLocalAddress,
                           IPacketParser* pParser, bool* pbRenewed);

    void SetProvider(CSocketConnectionsProvider* pProvider);
    void SetParser(IPacketParser* pParser);
    bool StartListening(const wchar_t* wszInterfaceName, const char* szLocalAddress, int iPort,
                        bool bBlocking, bool bMulticast);
    int GetLastError();
    // The socket receive buffer asked for (best effort); applied at once and at every start.
    void SetReceiveBufferSize(int iBytes);
    int GetReceiveBufferSize();
    // Whether the system may coalesce datagrams for this listener (best effort, applied at once
    // and at every start); on unless set off. It takes no memory of its own: runs land in the
    // batch buffers as whole buffers (COALESCED_SLOTS of them while runs keep coming), where plain
    // datagrams take a page or a few each.
    void SetCoalescedReceive(bool bCoalesced);
    // Whether the socket takes coalesced datagrams now (set off, it takes none that arrive
    // later, though it receives into the large buffers until it starts again).
    bool IsReceivingCoalesced();
    CReceivedDatagramsPool& GetEntriesPool() { return m_Entries; }
    bool IsListening();

    // IPacketsReceiver
    void Disconnect() override;
    IPacketsSender* CreateSender() override;
    int GetPort() override;
    const char* GetLocalAddress() override;
    const wchar_t* GetInterfaceName() override;
    // ISocketTrafficHandler
    int GetWantedEvents() override;
    SocketHandle GetSocket() override;
    int HandleInput() override;
    void AfterInput(int iInputResult) override;
    void HandleOutput() override;
    void HandleError() override;

private:
    // With the lock held.
    bool StartListeningLocked(const wchar_t* wszInterfaceName, const char* szLocalAddress, int iPort,
                              bool bBlocking, bool bMulticast);
    void SafeCloseSocket();
    void JoinMulticastGroups(SocketHandle Socket, const wchar_t* wszInterfaceName, const char* szGroup);
    bool RestartListening();
    bool Fail(const char* szAction);
    void Parse(const sockaddr_in& Sender, uint8_t* pData, int iLength, IReturnablePacket* pPacket);
    // A sender's address as text, kept across the datagrams of a batch.
    struct SSenderText
    {
        bool m_bSet = false;
        uint32_t m_uiAddress = 0;
        uint16_t m_uiPort = 0;
        int m_iPort = 0;
        char m_szAddress[32] = {};
    };
    // Hands the datagram to the parser read before (the packet goes back when there is none).
    void ParseWith(IPacketParser* pParser, CSocketConnectionsProvider* pProvider, const sockaddr_in& Sender,
                   SSenderText& Text, uint8_t* pData, int iLength, IReturnablePacket* pPacket);
    // With the lock held: receives what waits into the batch (the first datagram straight into the
    // lent buffer when that holds any datagram), copies the first into pData and keeps the rest in
    // the batch for the entry (*pbBatch); the first one's full length, 0 when it stays in the batch
    // (longer than pData holds), or -1. With the batch taken, receives one datagram into pData.
    long ReceiveWithBatch(uint8_t* pData, int iSize, int iEntry, sockaddr_in* pSender, bool* pbBatch);
    // With the lock held, on a socket taking coalesced datagrams: receives into the batch, cuts
    // what came into datagrams, and hands the first as ReceiveWithBatch does.
    long ReceiveCoalesced(uint8_t* pData, int iSize, int iEntry, sockaddr_in* pSender, bool* pbBatch);
    // With the lock held: the batch's first datagram goes into pData when it fits (else it stays
    // first in the batch) and the rest wait for the entry; the length ReceiveWithBatch returns.
    long TakeFirstOfBatch(uint8_t* pData, int iSize, int iEntry, int iCount, sockaddr_in* pSender,
                          bool* pbBatch);
    // With the lock held: the socket takes coalesced datagrams when asked to and it can.
    void ApplyCoalescedReceive();
    // Parses the datagrams of the batch, which the caller has claimed, then frees the batch.
    void ParseBatch();

    // With the lock held: the first of iSlots slots from iFirst on get buffers the parser lends
    // ahead (twice as many as the last receive brought large datagrams, and one more), the others the
    // batch buffers of iCapacity bytes.
    void PrepareSlots(SDatagramSlot* pSlots, int iFirst, int iSlots, size_t uiCapacity);
    // With the lock held, after a receive into the slots: the lent buffers left empty go back, a
    // lent buffer holding a run of datagrams is held until the batch is parsed, and the large
    // datagrams received are counted for the next receive.
    void SettleLentSlots(const SDatagramSlot* pSlots, int iSlots, int iReceived);
    // Gives back the lent buffers held for runs (by the batch's owner, or with the lock held).
    void ReturnHeld();

    // One datagram of the batch: where it is, its full length, the bytes there are room for, its
    // sender, and the lent packet whose buffer it fills (null: a batch buffer's, or a run's).
    struct SBatchDatagram
    {
        uint8_t* m_pData = nullptr;
        long m_lLength = 0;
        long m_lCapacity = 0;
        uint32_t m_uiSenderAddress = 0;
        uint16_t m_uiSenderPort = 0;
        IReturnablePacket* m_pPacket = nullptr;
    };
    // Datagrams waiting behind the first of one receive; owned by one entry at a time. Made
    // without clearing its buffers, so that a listener takes memory only for those it fills.
    struct SBatch
    {
        uint8_t m_aBuffers[PLAIN_SLOTS][BATCH_SLOT_BYTES];
        SBatchDatagram m_aDatagrams[MAX_BATCH_DATAGRAMS];
        // The packets lent for the slots of the receive under way (null: the batch buffer).
        IReturnablePacket* m_apLent[PLAIN_SLOTS] = {};
        // Lent buffers that hold runs of datagrams, given back once the batch is parsed.
        IReturnablePacket* m_apHeld[PLAIN_SLOTS] = {};
        int m_iHeld = 0;
        // The datagrams to parse: from m_iFirst up to m_iCount.
        int m_iFirst = 0;
        int m_iCount = 0;
    };

    CMutualExclusion m_Lock;
    std::atomic<SocketHandle> m_Socket{INVALID_SOCKET_HANDLE};
    int m_iPort = -1;
    std::string m_LocalAddress;
    std::wstring m_InterfaceName;
    int m_iLastError = 0;
    CStickyPtr<CSocketRef> m_SocketRef;
    // Written under the lock; read without it by the parses of a batch.
    std::atomic<CSocketConnectionsProvider*> m_pProvider{nullptr};
    bool m_bListening = false;
    bool m_bBlocking = false;
    bool m_bMulticast = false;
    int m_iSocketReceiveBufferBytes = SOCKET_RECEIVE_BUFFER_BYTES;
    bool m_bCoalescedWanted = true;
    bool m_bCoalesced = false;
    // Buffers the next coalesced receive asks for.
    int m_iCoalescedSlots = PLAIN_SLOTS;
    // The smallest buffer the parser lent unasked (0: not known yet), and the buffers the next
    // receive asks it for ahead.
    int m_iUsualLendBytes = 0;
    int m_iLendAhead = 0;
    std::atomic<IPacketParser*> m_pParser{nullptr};
    CReceivedDatagramsPool m_Entries;
    uint8_t m_ReceiveBuffer[RECEIVE_BUFFER_BYTES];
    // Made on first use; guarded by the lock while it is free, and by its owner while it is not.
    std::unique_ptr<SBatch> m_pBatch;
    // The entry whose datagrams are in the batch (-1: none), and whether the batch is taken.
    int m_iBatchEntry = -1;
    bool m_bBatchTaken = false;
    // A coalesced batch is taken: no input is wanted until it is parsed. Read without the lock by
    // the poll loop.
    std::atomic<bool> m_bInputHeld{false};
    EventObject m_Event;
};

} // namespace tvx
