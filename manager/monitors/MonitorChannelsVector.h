// CMonitorChannelsVector: a snapshot of the monitor channels one distribution chose, each with a
// reference of its own, used after the registry's lock is released, so that no send runs under it.
//
// Contract: Insert takes a reference (false, and none taken, when memory for a larger list cannot
// be had); ReleaseAll and the destructor release every one. SendDataPacket adds one pending
// completion to the packet before each send it starts, so a packet shared by several monitors
// returns to its pool after the last of them.
//
// Threads: a snapshot belongs to the thread and block that made it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "manager/StickyVector.h"

namespace tvx
{

class CMonitorChannel;
struct SBinaryPacketFields;
struct SMonitorRoute;

class CMonitorChannelsVector
{
public:
    CMonitorChannelsVector() = default;
    ~CMonitorChannelsVector();
    CMonitorChannelsVector(const CMonitorChannelsVector&) = delete;
    CMonitorChannelsVector& operator=(const CMonitorChannelsVector&) = delete;

    bool Insert(CMonitorChannel* pChannel);
    size_t GetCount() const { return m_Channels.GetCount(); }
    CMonitorChannel* operator[](size_t i) const { return m_Channels[i]; }

    // The prepared message through every channel; answers how many took it. Where the channels'
    // conversations would each send it as the same raw-message packet in one plain datagram, the
    // packet is made once and leaves for them in batched system calls (CMonitorMediaFanOut), each
    // counted as taken when it joins a batch; the others take it the usual way, in turn. While a
    // CMonitorMessageRound is open on the thread, the batched monitors' sends are held by the round
    // and leave at its end, beside the round's other messages to the same monitors.
    int32_t SendMonitorTextMessage(const uint8_t* pbyData, int32_t iLength, uint32_t uiSendFlags);
    // The channel's route for a message made once for many monitors: its conversation and that
    // conversation's message route for the send flags (GetMessageBatchSender); false without either.
    static bool FindMessageRoute(CMonitorChannel* pChannel, uint32_t uiSendFlags, SMonitorRoute& Route);
    // Sends such a message's packet to one channel the usual way, as its conversation sends a packet
    // it made itself (or completes it as a failed send without a conversation).
    static void SendSharedAlone(CMonitorChannel* pChannel, SBinaryPacketFields* pPacket);
    // The packet through every channel; answers how many sends started.
    int32_t SendDataPacket(SBinaryPacketFields* pPacket);
    void ReleaseAll();

private:
    CStickyVector<CMonitorChannel> m_Channels;
};

} // namespace tvx
