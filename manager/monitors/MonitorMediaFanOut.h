// CMonitorMediaFanOut: sends one media packet to many monitors in as few system calls as it can.
// Monitors whose conversations send plain datagrams (the packet session over UDP) usually share
// the server's listening socket: their datagrams leave together through one sendmmsg, each to its
// own monitor, instead of one sendto each, which costs most of the fan-out.
//
// Contract: Add takes the send to one monitor when its conversation can take data now and would
// send the packet as one plain datagram (CMessagingConnectionContext::GetBatchSender); otherwise
// it returns false and the caller sends the usual way. Every taken send completes the packet
// exactly once by Flush (also run at destruction): a datagram that left is counted on its
// conversation and completes the packet as the conversation's own send would; one that did not
// leave is handed to SendAlone, which sends it the usual way (so a failure is logged, counted and
// reported as for any send; without SendAlone it completes the packet as a failed send), and the
// datagrams after it are batched again. The packet's bytes must stay
// until Flush returns, which the packet's pending sends guarantee.
//
// Threads: one object on the stack of one thread; the conversations and senders it holds are
// used as their own sends would use them.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>

#include "foundation/StickyPtr.h"
#include "transport/net/DatagramSocket.h"
#include "transport/net/Socket.h"

namespace tvx
{

class CMessagingConnectionContext;
class CMonitorChannel;
class IPacketsSender;
struct SBinaryPacketFields;

class CMonitorMediaFanOut
{
public:
    using FSendAlone = std::function<void(CMonitorChannel* pChannel, SBinaryPacketFields* pPacket)>;

    CMonitorMediaFanOut(SBinaryPacketFields* pPacket, FSendAlone SendAlone);
    ~CMonitorMediaFanOut();
    CMonitorMediaFanOut(const CMonitorMediaFanOut&) = delete;
    CMonitorMediaFanOut& operator=(const CMonitorMediaFanOut&) = delete;

    bool Add(CMonitorChannel* pChannel);
    void Flush();

private:
    struct SEntry
    {
        CStickyPtr<CMonitorChannel> m_Channel;
        CStickyPtr<CMessagingConnectionContext> m_Context;
        CStickyPtr<IPacketsSender> m_Sender;
        SocketHandle m_Socket = INVALID_SOCKET_HANDLE;
        sockaddr_in m_Target{};
    };
    // The packet's datagram: its bytes and any payload kept outside it.
    static constexpr int MAX_VECTORS = 5;

    // Hands the send that did not leave to SendAlone (or completes it as a failed send).
    void SendAlone(SEntry& Entry);

    SBinaryPacketFields* m_pPacket;
    FSendAlone m_SendAlone;
    iovec m_aVectors[MAX_VECTORS] = {};
    int m_iVectors = 0;
    int m_iBytes = 0;
    bool m_bGathered = false;
    std::array<SEntry, MAX_DATAGRAM_BATCH> m_Entries;
    int m_iCount = 0;
};

} // namespace tvx
