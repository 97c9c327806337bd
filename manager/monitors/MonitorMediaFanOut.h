// CMonitorMediaFanOut: sends the pieces of one media frame (one or more packets, in order) to many
// monitors in as few system calls as it can. Monitors whose conversations send plain datagrams
// (the packet session over UDP) usually share the server's listening socket: their messages leave
// together through one sendmmsg, each to its own monitor, instead of one sendto each. Every monitor
// gets the same bytes, so the frame's pieces are gathered once; where the system takes segmented
// sends (UDP GSO), a monitor's pieces of equal size leave as one message that the system cuts into
// the same datagrams, crossing the stack once per monitor and frame instead of once per piece.
//
// Contract: Add takes the sends to one monitor (its route, CMonitorRoutes) when its conversation can
// take data now and would send each piece as one plain datagram (the route has a sender,
// CMessagingConnectionContext::GetBatchSender); otherwise it returns false and the caller sends the
// pieces the usual way. The routes and the objects they name must stay until Flush returns. Every taken send
// completes its packet exactly once by Flush (also run at destruction): a datagram that left is counted on
// its conversation and completes its packet as the conversation's own send would; a message that did not
// leave has each of its pieces handed to SendAlone in order, which sends it the usual way (so a failure is
// logged, counted and reported as for any send; without SendAlone it completes the packet as a failed send),
// and the messages after it are batched again. A monitor's pieces leave in the frame's order. When the system
// refuses a segmented send on a monitor's route, that monitor's sender notes it
// (IPacketsSender::NoteSegmentRefusal) and gets every later frame's pieces one datagram each; the other
// monitors still get theirs segmented. The packets' bytes must stay until Flush returns, which their pending
// sends guarantee.
// A message made once for many monitors (a raw-message packet) leaves the same way when the caller
// gives routes whose sender is the conversation's message route
// (CMessagingConnectionContext::GetMessageBatchSender) rather than its media route; several such
// messages, each to its own set of monitors, leave as the pieces of one frame that each monitor
// takes a part of (AddPieces), a monitor's messages side by side in a batch.
//
// Threads: one object on the stack of one thread; the conversations and senders it holds are
// used as their own sends would use them.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "transport/net/DatagramSocket.h"
#include "transport/net/Socket.h"

namespace tvx
{

class CMessagingConnectionContext;
class CMonitorChannel;
class IPacketsSender;
struct SBinaryPacketFields;
struct SMonitorRoute;

class CMonitorMediaFanOut
{
public:
    using FSendAlone = std::function<void(CMonitorChannel* pChannel, SBinaryPacketFields* pPacket)>;
    // Most pieces of a frame sent together.
    static constexpr size_t MAX_PIECES = MAX_SEGMENTS_PER_SEND;
    static_assert(MAX_PIECES <= 64, "a frame's pieces are chosen by the bits of a 64-bit mask");
    static constexpr uint64_t ALL_PIECES = ~uint64_t{0};

    // The frame's packets in order; a frame of more than MAX_PIECES goes the usual way.
    CMonitorMediaFanOut(SBinaryPacketFields* const* ppPackets, size_t uPackets, FSendAlone SendAlone);
    ~CMonitorMediaFanOut();
    CMonitorMediaFanOut(const CMonitorMediaFanOut&) = delete;
    CMonitorMediaFanOut& operator=(const CMonitorMediaFanOut&) = delete;

    bool Add(const SMonitorRoute& Route);
    // As Add, for the pieces whose bits are set in uiPieces only (bit i: piece i), each its own
    // datagram, in the frame's order; a monitor given every piece is taken as Add takes it.
    bool AddPieces(const SMonitorRoute& Route, uint64_t uiPieces);
    void Flush();

private:
    struct SMonitor
    {
        // Held by the monitor's route.
        CMonitorChannel* m_pChannel = nullptr;
        CMessagingConnectionContext* m_pContext = nullptr;
        IPacketsSender* m_pSender = nullptr;
        SocketHandle m_Socket = INVALID_SOCKET_HANDLE;
        sockaddr_in m_Target{};
    };
    // Pieces that leave in one message: one datagram, or a segmented run.
    struct SRun
    {
        int m_iFirstPiece = 0;
        int m_iPieces = 0;
        int m_iFirstVector = 0;
        int m_iVectors = 0;
        uint16_t m_uiSegmentSize = 0;
    };
    struct SEntry
    {
        int m_iMonitor = 0;
        int m_iRun = 0;
    };
    // One piece's datagram: its bytes and any payload kept outside it.
    static constexpr int MAX_VECTORS_PER_PIECE = 5;

    // Gathers the pieces' bytes and cuts them into runs, segmented and plain; false when one cannot
    // form a datagram.
    bool Gather();
    // Appends the runs of the pieces, segmented or one piece each.
    void MakeRuns(bool bSegment);
    // Hands the run's pieces that did not leave to SendAlone (or completes them as failed sends).
    void SendAlone(const SEntry& Entry);

    std::vector<SBinaryPacketFields*> m_Packets;
    FSendAlone m_SendAlone;
    std::vector<iovec> m_Vectors;
    std::vector<int> m_PieceBytes;
    std::vector<int> m_PieceVectors;
    // The segmented runs, then (where any of them holds several pieces) one run per piece for
    // monitors whose route refuses segmented sends, from m_iFirstPlainRun on.
    std::vector<SRun> m_Runs;
    int m_iSegmentedRuns = 0;
    int m_iFirstPlainRun = 0;
    bool m_bGathered = false;
    bool m_bUsable = false;
    std::array<SMonitor, MAX_DATAGRAM_BATCH> m_Monitors;
    int m_iMonitors = 0;
    std::array<SEntry, MAX_DATAGRAM_BATCH> m_Entries;
    int m_iEntries = 0;
    // Sends of each piece that left in the batch, completed together at its end.
    std::vector<int32_t> m_Completed;
};

} // namespace tvx
