// CMonitorMessageRound: holds, on the thread that opened it, the messages that
// CMonitorChannelsVector::SendMonitorTextMessage would send at once in batched system calls (a
// message made once as a raw-message packet for many monitors, CMonitorMediaFanOut), and sends them
// together at the round's end: each monitor's messages side by side in the batches, in the order
// they were given, its message route found once for the round. Several messages to the same monitors
// in a row (each device's routing statistics, every second) then cost one route and one free-room
// check per monitor, and reach each monitor's socket one after the other.
//
// Contract: a round opens with its construction on the calling thread and is then Current there; one
// constructed while another is open on the thread stays closed (the outer round takes the messages).
// Join takes a monitor's send of a shared packet: the round holds one pending send of the packet
// until its batches left, and the monitor's send completes the packet as a fan-out's send does
// (batched, or the usual way, CMonitorChannelsVector::SendSharedAlone, when its datagram did not leave
// or the route refused the batch at the round's end: no room, no datagram route). Join answers false, and
// takes nothing, when the monitor's conversation would not send the packet as one plain datagram for these
// send flags; the caller then sends the message the usual way, after Flush when HoldsFor says the round holds
// messages for that monitor, so that each monitor's messages keep their order. At most
// CMonitorMediaFanOut::MAX_PIECES packets are held: the round sends what it holds before it takes
// one more. Flush (and the destructor) send everything held.
//
// The round also keeps the monitors that its messages choose among (Candidates: each registered
// channel with the conversation it had), taken by the round's first choice of monitors
// (CMonitorChannelsManager::ChooseMessageMonitors) and walked by every later one, so that each
// device's choice in the round takes no registry lock, channel reference or conversation lookup per
// monitor. A monitor registered during the round is chosen from the next round on. Flush keeps them;
// the round lets them go at its end.
//
// Threads: the thread that opened it, only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "manager/monitors/MonitorRoutes.h"

namespace tvx
{

class CMonitorChannel;
struct SBinaryPacketFields;

class CMonitorMessageRound
{
public:
    CMonitorMessageRound();
    ~CMonitorMessageRound();
    CMonitorMessageRound(const CMonitorMessageRound&) = delete;
    CMonitorMessageRound& operator=(const CMonitorMessageRound&) = delete;

    // The round open on the calling thread, or null.
    static CMonitorMessageRound* Current();

    bool Join(SBinaryPacketFields* pShared, CMonitorChannel* pChannel, uint32_t uiSendFlags);
    bool HoldsFor(const CMonitorChannel* pChannel) const;
    void Flush();

    // Empty until the round's first choice of monitors takes them.
    std::optional<std::vector<SMonitorRoute>>& Candidates() { return m_Candidates; }

    // Packets held now (for tests).
    size_t GetHeldCount() const { return m_Packets.size(); }

private:
    struct SMonitor
    {
        SMonitorRoute m_Route;
        uint32_t m_uiSendFlags = 0;
        uint64_t m_uiPieces = 0;
    };

    bool m_bOpen = false;
    std::vector<SBinaryPacketFields*> m_Packets;
    // In the order they joined; m_Index finds a channel's.
    std::vector<SMonitor> m_Monitors;
    std::unordered_map<const CMonitorChannel*, size_t> m_Index;
    // Each a channel and its conversation (null without one); no sender.
    std::optional<std::vector<SMonitorRoute>> m_Candidates;
};

} // namespace tvx
