/*
 * Collects shared packets with the monitors each goes to, then sends them as one fan-out. Join
 * sets the packet's bit in that monitor's mask; Flush hands each mask to the fan-out, or sends
 * packet by packet where it declines, then empties the round. A thread-local pointer names the
 * open round, so it must end on the thread that opened it.
 */
#include "manager/monitors/MonitorMessageRound.h"

#include <utility>

#include "foundation/MutualExclusionLock.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsVector.h"
#include "manager/monitors/MonitorMediaFanOut.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "transport/PacketsSender.h"

namespace tvx
{

static thread_local CMonitorMessageRound* t_pCurrent = nullptr;

CMonitorMessageRound::CMonitorMessageRound()
{
    if (t_pCurrent == nullptr)
    {
        t_pCurrent = this;
        m_bOpen = true;
    }
}

CMonitorMessageRound::~CMonitorMessageRound()
{
    Flush();
    // A nested round never set the pointer, so its end leaves the outer round Current.
    if (m_bOpen)
    {
        t_pCurrent = nullptr;
    }
}

CMonitorMessageRound* CMonitorMessageRound::Current()
{
    return t_pCurrent;
}

bool CMonitorMessageRound::HoldsFor(const CMonitorChannel* pChannel) const
{
    return m_Index.count(pChannel) > 0;
}

bool CMonitorMessageRound::Join(SBinaryPacketFields* pShared, CMonitorChannel* pChannel, uint32_t uiSendFlags)
{
    if (!m_bOpen || pShared == nullptr || pChannel == nullptr)
    {
        return false;
    }
    // Only the last held packet is compared: A joined for many monitors in a row takes one piece,
    // while A, B, A takes three.
    const bool bNewPacket = m_Packets.empty() || m_Packets.back() != pShared;
    // Has to come before the lookup, since Flush empties m_Index and m_Monitors.
    if (bNewPacket && m_Packets.size() >= CMonitorMediaFanOut::MAX_PIECES)
    {
        Flush();
    }
    auto Found = m_Index.find(pChannel);
    SMonitor* pMonitor = nullptr;
    if (Found != m_Index.end())
    {
        pMonitor = &m_Monitors[Found->second];
        // Another message route: the caller sends it the usual way, after what the round holds.
        if (pMonitor->m_uiSendFlags != uiSendFlags)
        {
            return false;
        }
    }
    else
    {
        SMonitor Monitor;
        Monitor.m_uiSendFlags = uiSendFlags;
        if (!CMonitorChannelsVector::FindMessageRoute(pChannel, uiSendFlags, Monitor.m_Route))
        {
            return false;
        }
        m_Index.emplace(pChannel, m_Monitors.size());
        m_Monitors.push_back(std::move(Monitor));
        pMonitor = &m_Monitors.back();
    }
    // Reached only once the monitor is accepted, so a refused Join adds no pending send.
    if (bNewPacket)
    {
        // The round's own pending send, completed once its batches left.
        {
            CMutualExclusionLock Lock(pShared->GetLock(), INFINITE_TIMEOUT);
            ++pShared->m_iPendingSends;
            pShared->m_bInTransit = true;
        }
        m_Packets.push_back(pShared);
    }
    // With three packets held the shift is 2, setting bit 2 (value 4); flushing at MAX_PIECES
    // keeps it below 64.
    pMonitor->m_uiPieces |= uint64_t{1} << (m_Packets.size() - 1);
    return true;
}

void CMonitorMessageRound::Flush()
{
    if (m_Packets.empty())
    {
        return;
    }
    {
        // The inner scope ends the fan-out before m_Monitors, whose routes it uses, is cleared.
        CMonitorMediaFanOut FanOut(m_Packets.data(), m_Packets.size(),
                                   &CMonitorChannelsVector::SendSharedAlone);
        for (const SMonitor& Monitor : m_Monitors)
        {
            if (FanOut.AddPieces(Monitor.m_Route, Monitor.m_uiPieces))
            {
                continue;
            }
            // No room or no datagram route now: the usual way, in order.
            for (size_t u = 0; u < m_Packets.size(); ++u)
            {
                if (((Monitor.m_uiPieces >> u) & 1) == 0)
                {
                    continue;
                }
                CMonitorChannelsVector::SendSharedAlone(Monitor.m_Route.m_Channel.Get(), m_Packets[u]);
            }
        }
        FanOut.Flush();
    }
    std::vector<SBinaryPacketFields*> Packets;
    // Swapped out so that the round is already empty while the packets complete.
    Packets.swap(m_Packets);
    m_Monitors.clear();
    m_Index.clear();
    for (SBinaryPacketFields* pPacket : Packets)
    {
        pPacket->HandleDataTransports(nullptr, 0, 0, 1);
    }
}

} // namespace tvx
