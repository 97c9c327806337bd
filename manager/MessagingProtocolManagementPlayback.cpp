// The protocol manager's delivery of played-back recordings: playback packets and locations along
// their monitors chains, and who may play a device's recordings.
#include <algorithm>
#include <vector>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/DeviceEnumerations.h"

namespace tvx
{

// Sends recorded packets and locations hop by hop along a list of identifiers. Both send methods
// take the first identifier as the next hop and build the rest into the packet: the last one left
// names a handler on this node, an earlier one a monitor channel. ForwardPlaybackPacket reads a
// received packet, copies its chain and passes a fresh packet to one of them. bStillMine tells the
// caller whether it must still return that packet to the pool. MayRequesterPlayDevice reads the
// same kind of chain to decide whose permission counts.
bool CMessagingProtocolManagement::SendPlaybackPacket(const SPlaybackPacketDescriptor& Descriptor,
                                                      SBinaryPacketFields* pPacket, bool& bStillMine,
                                                      bool bCopyPayload)
{
    TVX_STATE_SCOPE("MPM::SPP");
    bStillMine = true;
    if (pPacket == nullptr || Descriptor.m_uiIdentifierCount == 0 || Descriptor.m_puiIdentifiers == nullptr)
    {
        return false;
    }
    const int32_t iFirst = static_cast<int32_t>(Descriptor.m_puiIdentifiers[0]);
    // Only the count and the start move; the identifiers stay in the caller's array, which must
    // outlive the call. With {7, 3} the hop is 7 and the packet carries {3}; with {3} it carries
    // an empty list.
    SPlaybackPacketDescriptor Onward = Descriptor;
    Onward.m_uiIdentifierCount = Descriptor.m_uiIdentifierCount - 1;
    Onward.m_puiIdentifiers = Descriptor.m_puiIdentifiers + 1;
    if (Descriptor.m_uiIdentifierCount == 1)
    {
        // A local requester reads the packet's fields while it is called.
        pPacket->m_bPayloadInline = false;
        // bStillMine stays true here even on success, so the caller takes the packet back after
        // the handler has been called.
        return m_pMonitorHandlers != nullptr && pPacket->CreateIdListMediaPacket(Onward) &&
               m_pMonitorHandlers->SendPlaybackPacket(pPacket, iFirst);
    }
    CStickyPtr<CMonitorChannel> Channel;
    CStickyPtr<CMessagingConnectionContext> Context;
    if (m_pMonitorChannels == nullptr || m_pMonitorChannels->FindMonitorChannel(iFirst, Channel) == nullptr ||
        Channel->GetConnectionContext(Context) == nullptr)
    {
        return false;
    }
    // Settled before the packet is built below. A true bCopyPayload forces the payload inline
    // whatever the connection's feature flag says.
    pPacket->m_bPayloadInline = bCopyPayload || Context->IsFeatureFlagClear();
    if (!pPacket->CreateIdListMediaPacket(Onward) || !PreparePacketForMonitorSend(pPacket, nullptr))
    {
        return false;
    }
    // Ownership passes only once nothing more can fail, and pPacket must not be touched after the
    // send. The true result means handed over, not delivered.
    bStillMine = false;
    SendDevicePacketToMonitor(Channel.Get(), pPacket);
    return true;
}

// Walks the chain as SendPlaybackPacket does, but has no payload to place and so needs no
// connection context.
bool CMessagingProtocolManagement::SendPlaybackLocation(const SPlaybackLocationInfo& Location,
                                                        SBinaryPacketFields* pPacket, bool& bStillMine)
{
    TVX_STATE_SCOPE("MPM::SPL");
    bStillMine = true;
    if (pPacket == nullptr || Location.m_uiIdentifierCount == 0 || Location.m_puiIdentifiers == nullptr)
    {
        return false;
    }
    const int32_t iFirst = static_cast<int32_t>(Location.m_puiIdentifiers[0]);
    SPlaybackLocationInfo Onward = Location;
    Onward.m_uiIdentifierCount = Location.m_uiIdentifierCount - 1;
    Onward.m_puiIdentifiers = Location.m_puiIdentifiers + 1;
    if (Location.m_uiIdentifierCount == 1)
    {
        return m_pMonitorHandlers != nullptr && pPacket->CreateLocationPacketWithIdList(Onward) &&
               m_pMonitorHandlers->SendPlaybackLocation(pPacket, iFirst);
    }
    CStickyPtr<CMonitorChannel> Channel;
    if (m_pMonitorChannels == nullptr || m_pMonitorChannels->FindMonitorChannel(iFirst, Channel) == nullptr ||
        !pPacket->CreateLocationPacketWithIdList(Onward) || !PreparePacketForMonitorSend(pPacket, nullptr))
    {
        return false;
    }
    bStillMine = false;
    SendDevicePacketToMonitor(Channel.Get(), pPacket);
    return true;
}

void CMessagingProtocolManagement::ForwardPlaybackPacket(const SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("MPM::FPP");
    SPlaybackPacketDescriptor Descriptor;
    SPlaybackLocationInfo Location;
    const bool bLocation = pPacket->m_bptPacketType == ebptPlaybackLocation;
    // The packet type picks the parser, and only the record it fills is used further down. pPacket
    // must not be null.
    if (bLocation ? !pPacket->GetLocationWithIdList(Location) : !pPacket->GetIdListMediaInfo(Descriptor))
    {
        return;
    }
    // The received packet's own list and payload are not built into the packet that goes on.
    const std::vector<uint32_t> Chain = pPacket->m_IdentifierList;
    SBinaryPacketFields* pOnward = AllocateBinaryPacket(pPacket->m_bptPacketType);
    // An empty chain can meet a packet already allocated, which then has to go back to the pool.
    if (pOnward == nullptr || Chain.empty())
    {
        if (pOnward != nullptr)
        {
            pOnward->ReturnToPool();
        }
        return;
    }
    bool bStillMine = true;
    if (bLocation)
    {
        // The record is pointed at the local copy of the chain, which lives until this method
        // returns and so covers the whole send.
        Location.m_puiIdentifiers = Chain.data();
        SendPlaybackLocation(Location, pOnward, bStillMine);
    }
    else
    {
        Descriptor.m_puiIdentifiers = Chain.data();
        SendPlaybackPacket(Descriptor, pOnward, bStillMine, true);
    }
    // Covers failed sends and local delivery alike. After a handover to a channel the flag is
    // false, and returning the packet here would release it a second time.
    if (bStillMine)
    {
        pOnward->ReturnToPool();
    }
}

// A chain of one, such as {5}, is a requester on this node and passes without a permission check
// here. For {7, 3} the connection of channel 7 must hold playback permission for the device; 3 is
// not examined.
bool CMessagingProtocolManagement::MayRequesterPlayDevice(const std::vector<uint32_t>& Chain,
                                                          int32_t iDeviceID)
{
    TVX_STATE_SCOPE("MPM::MRPD");
    if (Chain.empty())
    {
        return false;
    }
    if (Chain.size() == 1)
    {
        return true;
    }
    CStickyPtr<CMonitorChannel> Channel;
    CStickyPtr<CMessagingConnectionContext> Context;
    if (m_pMonitorChannels == nullptr ||
        m_pMonitorChannels->FindMonitorChannel(static_cast<int32_t>(Chain.front()), Channel) == nullptr ||
        Channel->GetConnectionContext(Context) == nullptr)
    {
        return false;
    }
    return VerifyFileCommandPermission(iDeviceID, edfPlayback, Context.Get());
}

} // namespace tvx
