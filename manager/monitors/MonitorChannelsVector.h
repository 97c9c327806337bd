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
    // counted as taken when it joins a batch; the others take it the usual way, in turn.
    int32_t SendMonitorTextMessage(const uint8_t* pbyData, int32_t iLength, uint32_t uiSendFlags);
    // The packet through every channel; answers how many sends started.
    int32_t SendDataPacket(SBinaryPacketFields* pPacket);
    void ReleaseAll();

private:
    CStickyVector<CMonitorChannel> m_Channels;
};

} // namespace tvx
