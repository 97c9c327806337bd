// The devices' status packets: checked against the device's conversations, given to the monitor
// handlers, then shared as one pooled packet with the monitors allowed to see them; and the
// packets monitors address to devices.
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/monitors/MonitorChannelsVector.h"
#include "manager/monitors/MonitorHandler.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/ChannelRatesPacket.h"

namespace tvx
{

namespace
{

// Battery flags of a type-28 packet.
constexpr uint32_t BATTERY_PARTIAL_POWER_PRESENT = 0x04;
constexpr uint32_t BATTERY_CHARGING = 0x08;
// Takes precedence over BATTERY_CHARGING when a packet has both flags set.
constexpr uint32_t BATTERY_FULL = 0x10;

// The packet goes back to its pool after its last completion; iPending completions are awaited.
// A monitor's request to a device needs this level on the device.
constexpr int32_t ACTIVE_LEVEL = 6;

// Has to be called before the send starts, since a completion may come at once and must find the
// count already set. The lock lets the count, the pool status and the transit mark change
// together. A count of 0 would mark the packet as not in transit.
void ExpectCompletions(SBinaryPacketFields* pPacket, int32_t iPending)
{
    CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
    pPacket->m_iPendingSends = iPending;
    pPacket->m_ppsPoolStatus = eppsSendOnce;
    pPacket->m_bInTransit = iPending > 0;
}

} // namespace

// The result tells whether the packet type is known, not whether the packet was delivered: a
// location from the wrong conversation still returns true. Whatever the type, a packet that is not
// null is used up by this call, so the caller must not touch it afterwards.
bool CMessagingProtocolManagement::HandleDevicePacket(CMessagingConnectionContext* pContext,
                                                      SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("MPM::HDP");
    if (pPacket == nullptr)
    {
        return false;
    }
    const int32_t iDeviceID = static_cast<int32_t>(pPacket->m_uiDeviceId);
    // True once a distributing or forwarding method has taken the packet over, whose completions
    // then give it back to the pool. While it is false the packet still belongs to this method.
    bool bKept = false;
    bool bHandled = true;
    switch (pPacket->m_bptPacketType)
    {
        case ebptLocation:
        case ebptLocationWithTime:
        case ebptLocationExtended:
            if (PassesDeviceChannelCheck(pContext, pPacket))
            {
                SLocationInfo Location;
                pPacket->GetLocationInfo(Location);
                bKept = DistributeDeviceLocation(Location, pPacket, true);
            }
            break;
        case ebptSignalQuality:
            // When the check fails, the distribution is skipped and bKept stays false, so the
            // packet goes back to the pool below. The other cases written this way work alike.
            bKept =
                PassesDeviceChannelCheck(pContext, pPacket) && DistributeSignalQualityPacket(pPacket, true);
            break;
        case ebptSatellitesCount:
            bKept = PassesDeviceChannelCheck(pContext, pPacket) &&
                    DistributeSatellitesCountPacket(
                        iDeviceID, static_cast<int32_t>(pPacket->m_uiSatellitesCount), pPacket, true);
            break;
        case ebptBatteryStatus:
        {
            SBatteryStatus Battery;
            // The status must also be readable from the packet; if it is not, neither the monitor
            // handlers nor the monitors hear of it.
            bKept = PassesDeviceChannelCheck(pContext, pPacket) && pPacket->GetBatteryStatus(Battery) &&
                    DistributeBatteryStatusPacket(Battery, pPacket, true);
            break;
        }
        case ebptDeviceValue:
            if (PassesDeviceChannelCheck(pContext, pPacket))
            {
                // The handlers are served before the distribution, because the packet may already
                // be back in its pool when that call returns.
                if (m_pMonitorHandlers != nullptr)
                {
                    m_pMonitorHandlers->BroadcastDevicePacketType31(iDeviceID,
                                                                    static_cast<int32_t>(pPacket->m_uiValue));
                }
                bKept = DistributeDevicePacketToRelatedMonitors(iDeviceID, pPacket, FEATURE_VIEW_TIME_ALIVE,
                                                                true);
            }
            break;
        case ebptChannelRates:
            // Does its own check of the conversation, so PassesDeviceChannelCheck is not needed
            // here. It also returns false when the channel's status update does, and then the
            // packet reaches no one.
            if (HandleChannelRatesPacket(pContext, pPacket))
            {
                if (m_pMonitorHandlers != nullptr)
                {
                    m_pMonitorHandlers->BroadcastDevicePacketForMonitor(pPacket);
                }
                bKept =
                    DistributeDevicePacketToRelatedMonitors(iDeviceID, pPacket, FEATURE_WATCH_VIDEO, true);
            }
            break;
        case ebptDeviceReport36:
        {
            SDevicePacketType36Info Info;
            bKept = PassesDeviceChannelCheck(pContext, pPacket) && pPacket->GetType36Info(Info) &&
                    DistributeDevicePacketType36(Info, pPacket, true);
            break;
        }
        case ebptDeviceReport43:
            bKept = PassesDeviceChannelCheck(pContext, pPacket) &&
                    DistributeDevicePacketType43(iDeviceID, pPacket, true);
            break;
        case ebptDeviceReport51:
        {
            SDevicePacketType51Info Info;
            bKept = PassesDeviceChannelCheck(pContext, pPacket) && pPacket->GetType51Info(Info) &&
                    DistributeDevicePacketType51(Info, pPacket, true);
            break;
        }
        case ebptRequest65:
        {
            // A monitor's request to a device carries the monitor's identifier first, so that the
            // device's answer finds its way back.
            CStickyPtr<CMonitorChannel> Monitor;
            // This packet travels from a monitor to a device, so the sender is checked for its
            // level on the device and for being a monitor, not for belonging to the device's
            // channel.
            if (IsDeviceAccessAllowed(iDeviceID, pContext, ACTIVE_LEVEL) &&
                CMonitorChannel::FromContext(pContext, Monitor) != nullptr)
            {
                // Put in front of the identifiers already there: a list of 7 sent on by monitor 12
                // becomes 12, 7.
                pPacket->m_IdentifierList.insert(pPacket->m_IdentifierList.begin(),
                                                 static_cast<uint32_t>(Monitor->GetMonitorId()));
                // The packet's bytes no longer match its fields. This makes ForwardPacketToDevice
                // build them again; otherwise the old bytes would go out without the new
                // identifier.
                pPacket->m_bValid = false;
                bKept = ForwardPacketToDevice(pPacket);
            }
            break;
        }
        default:
            bHandled = false;
            break;
    }
    // The one place where a packet that nobody took over is given back: after a failed check,
    // unreadable contents, a failed build or an unknown type. Giving back a kept packet here would
    // return it while its sends may still be running.
    if (!bKept)
    {
        pPacket->ReturnToPool();
    }
    return bHandled;
}

// The packet must not be null; HandleDevicePacket has made sure of that. A null conversation fails
// the check.
bool CMessagingProtocolManagement::PassesDeviceChannelCheck(CMessagingConnectionContext* pContext,
                                                            SBinaryPacketFields* pPacket)
{
    return pContext != nullptr &&
           IsValidChannelForDevice(static_cast<int32_t>(pPacket->m_uiDeviceId), pContext);
}

// Checks that the conversation belongs to the device's channel and stores the rates in the
// channel's status. An unknown device fails here, as there is no channel to update.
bool CMessagingProtocolManagement::HandleChannelRatesPacket(CMessagingConnectionContext* pContext,
                                                            SBinaryPacketFields* pPacket)
{
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (pContext == nullptr || m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(static_cast<int32_t>(pPacket->m_uiDeviceId), Channel) ==
            nullptr ||
        !Channel->HasConnectionContext(pContext))
    {
        return false;
    }
    // The first three values of the packet are, in this order, the parameter set, rate A and rate
    // B; the channel index has a field of its own.
    SChannelRatesPacket Rates;
    Rates.m_iPacketType = static_cast<int32_t>(pPacket->m_bptPacketType);
    Rates.m_uiVideoChannel = pPacket->m_uiChannelIndex;
    Rates.m_uiParameterSet = pPacket->m_auiValues[0];
    Rates.m_uiRateA = pPacket->m_auiValues[1];
    Rates.m_uiRateB = pPacket->m_auiValues[2];
    return Channel->UpdateStatusFromPacket(Rates);
}

// True means that the packet's completion has been or will be reported, even if the send failed;
// the caller must then leave it alone. False means that the packet was null or could not be built,
// and that a packet still belongs to the caller.
bool CMessagingProtocolManagement::ForwardPacketToDevice(SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("MPM::SPTD");
    if (pPacket == nullptr)
    {
        return false;
    }
    const int32_t iDeviceID = static_cast<int32_t>(pPacket->m_uiDeviceId);
    if (m_pCaptureDeviceHandlers != nullptr && m_pCaptureDeviceHandlers->HasDevice(iDeviceID))
    {
        // A device served inside this process takes no binary packets: the packet is done.
        ExpectCompletions(pPacket, 1);
        // Reports the whole length with code 0, as a finished send would, which settles the one
        // completion expected above.
        pPacket->HandleDataTransport(pPacket->m_pPacketStart, pPacket->m_iPacketLength, 0);
        return true;
    }
    // Done before any completion is expected, so that on failure the caller can still return the
    // packet to the pool itself.
    if (!pPacket->m_bValid && !pPacket->CreatePacketFromInfo())
    {
        return false;
    }
    ExpectCompletions(pPacket, 1);
    if (!SendOnLeastLoadedContext(iDeviceID, pPacket))
    {
        // No send was started, so nobody else will report the completion. Without this call the
        // packet would stay in transit and never return to its pool.
        pPacket->HandleDataTransport(nullptr, 0, -1);
    }
    return true;
}

// False means that no send was started and the caller has to complete the packet. True means that
// the conversation has it and will complete it, whatever the outcome.
bool CMessagingProtocolManagement::SendOnLeastLoadedContext(int32_t iDeviceID, SBinaryPacketFields* pPacket)
{
    CStickyPtr<CCaptureDeviceChannel> Channel;
    CStickyPtr<CMessagingConnectionContext> Context;
    if (m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(iDeviceID, Channel) == nullptr ||
        Channel->GetLeastLoadedContext(Context) == nullptr)
    {
        return false;
    }
    // The send completes the packet itself, also when the conversation refuses it (with the
    // refusal's code): completing it here as well would give back a packet already back in the
    // pool, perhaps lent again.
    Context->SendPacketWithHandler(pPacket, pPacket, false);
    return true;
}

// The common last step of the device packets: iFeature selects which monitors may get the packet,
// and the result is always true, since the packet completes itself from here on. Callers must read
// what they need from it before this call.
bool CMessagingProtocolManagement::DistributeDevicePacketToRelatedMonitors(int32_t iDeviceID,
                                                                           SBinaryPacketFields* pPacket,
                                                                           int32_t iFeature,
                                                                           bool bCopyPayload)
{
    TVX_STATE_SCOPE("MPM::DDPTRM");
    // There is nothing to send and nothing to give back, so this counts as done. Methods that do
    // not read the packet themselves can thus be called without one, to reach the monitor handlers
    // only.
    if (pPacket == nullptr)
    {
        return true;
    }
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (m_pCaptureDeviceChannels != nullptr)
    {
        m_pCaptureDeviceChannels->FindDevice(iDeviceID, Channel);
    }
    // Our own completion holds the packet while the monitors are chosen and their sends start:
    // counting the monitors first would let a monitor that came meanwhile complete the packet once
    // too often and return it to the pool while it is still being sent.
    ExpectCompletions(pPacket, 1);
    SendHeldMediaFirst(iDeviceID);
    SendPacketToDeviceMonitors(Channel.Get(), iDeviceID, pPacket, iFeature, bCopyPayload);
    // Gives up the hold taken above. If no monitor was chosen, this is the only completion
    // awaited, and the packet goes back to its pool here.
    pPacket->HandleDataTransport(nullptr, 0, 0);
    return true;
}

// Returns 0 when nothing was sent. It leaves the caller's own completion alone on every path, so
// the caller must report that one in any case.
int32_t CMessagingProtocolManagement::SendPacketToDeviceMonitors(CCaptureDeviceChannel* pChannel,
                                                                 int32_t iDeviceID,
                                                                 SBinaryPacketFields* pPacket,
                                                                 int32_t iFeature, bool bCopyPayload)
{
    if (m_pMonitorChannels == nullptr || m_pMonitorChannels->GetCount() == 0)
    {
        return 0;
    }
    CMonitorChannelsVector Chosen;
    // The monitors are chosen first, so that the payload is copied only when someone will receive
    // it. The start pointer is tested after the copy, and a packet that has no bytes is not sent.
    if (m_pMonitorChannels->ChooseDevicePacketMonitors(pChannel, iDeviceID, iFeature, Chosen) == 0 ||
        (bCopyPayload && !pPacket->EnsureOwnBuffer()) || pPacket->m_pPacketStart == nullptr)
    {
        return 0;
    }
    return Chosen.SendDataPacket(pPacket);
}

bool CMessagingProtocolManagement::DistributeSignalQualityPacket(SBinaryPacketFields* pPacket,
                                                                 bool bCopyPayload)
{
    TVX_STATE_SCOPE("MPM::DSQP");
    // Copied out of the packet, so that the device ID and the quality do not depend on it once its
    // sends begin. The packet must not be null here.
    SSignalQualityInfo Quality;
    Quality.m_iDeviceID = static_cast<int32_t>(pPacket->m_uiDeviceId);
    Quality.m_bySignalQuality = pPacket->m_bySignalQuality;
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastSignalQuality(Quality);
    }
    return DistributeDevicePacketToRelatedMonitors(Quality.m_iDeviceID, pPacket, FEATURE_VIEW_SIGNAL,
                                                   bCopyPayload);
}

// The count comes as a parameter and the packet is not read here, so a null packet still informs
// the monitor handlers.
bool CMessagingProtocolManagement::DistributeSatellitesCountPacket(int32_t iDeviceID, int32_t iCount,
                                                                   SBinaryPacketFields* pPacket,
                                                                   bool bCopyPayload)
{
    TVX_STATE_SCOPE("MPM::DSCP");
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastGPSSatellitesCount(iDeviceID, iCount);
    }
    return DistributeDevicePacketToRelatedMonitors(iDeviceID, pPacket, FEATURE_VIEW_LOCATION, bCopyPayload);
}

// Besides passing the packet on, this keeps the battery's state in the device's channel. A device
// without a channel skips only that step; handlers and monitors are still served.
bool CMessagingProtocolManagement::DistributeBatteryStatusPacket(const SBatteryStatus& Battery,
                                                                 SBinaryPacketFields* pPacket,
                                                                 bool bCopyPayload)
{
    TVX_STATE_SCOPE("MPM::DBSP");
    const int32_t iDeviceID = static_cast<int32_t>(Battery.m_uiDeviceId);
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastBatteryStatus(Battery);
    }
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (m_pCaptureDeviceChannels != nullptr &&
        m_pCaptureDeviceChannels->FindDevice(iDeviceID, Channel) != nullptr)
    {
        // Full is tested before charging: flags 0x18 give ecsFull, 0x0C gives ecsCharging, and
        // 0x04 alone gives ecsNotCharging.
        const EChargingState ecsState = (Battery.m_uiFlags & BATTERY_FULL)       ? ecsFull
                                        : (Battery.m_uiFlags & BATTERY_CHARGING) ? ecsCharging
                                                                                 : ecsNotCharging;
        // Read and written under the records lock, so that two packets never mix their values.
        CMutualExclusionLock Lock(Channel->GetRecordsLock(), INFINITE_TIMEOUT);
        // A packet without the charge flag must not wipe out the known charge. With flags 0x08 and
        // a kept value of 0.4, the state becomes charging and 0.4 is written again.
        const double dPartialPower = (Battery.m_uiFlags & BATTERY_PARTIAL_POWER_PRESENT)
                                         ? Battery.m_dChargePart
                                         : Channel->GetStatusExtension().GetPartialPower();
        Channel->UpdateBattery(dPartialPower, ecsState);
    }
    // Called after the block above has released the records lock, so that the lock is not held
    // while packets are sent.
    return DistributeDevicePacketToRelatedMonitors(iDeviceID, pPacket, FEATURE_VIEW_BATTERY_STATUS,
                                                   bCopyPayload);
}

// The device is taken from Info, not from the packet. Monitors need the same feature as for the
// signal quality.
bool CMessagingProtocolManagement::DistributeDevicePacketType36(const SDevicePacketType36Info& Info,
                                                                SBinaryPacketFields* pPacket,
                                                                bool bCopyPayload)
{
    TVX_STATE_SCOPE("MPM::DDPT36");
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastDevicePacketType36(Info);
    }
    return DistributeDevicePacketToRelatedMonitors(static_cast<int32_t>(Info.m_uiDeviceId), pPacket,
                                                   FEATURE_VIEW_SIGNAL, bCopyPayload);
}

// The handlers learn only which device reported, while the monitors get the whole packet, under
// the same feature as the satellites count.
bool CMessagingProtocolManagement::DistributeDevicePacketType43(int32_t iDeviceID,
                                                                SBinaryPacketFields* pPacket,
                                                                bool bCopyPayload)
{
    TVX_STATE_SCOPE("MPM::DDPT43");
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastDevicePacketType43(iDeviceID);
    }
    return DistributeDevicePacketToRelatedMonitors(iDeviceID, pPacket, FEATURE_VIEW_LOCATION, bCopyPayload);
}

// Follows the same order as the other reports, handlers first and then monitors, but the monitors
// are chosen by the motion sensing feature.
bool CMessagingProtocolManagement::DistributeDevicePacketType51(const SDevicePacketType51Info& Info,
                                                                SBinaryPacketFields* pPacket,
                                                                bool bCopyPayload)
{
    TVX_STATE_SCOPE("MPM::DDPT51");
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastDevicePacketType51(Info);
    }
    return DistributeDevicePacketToRelatedMonitors(static_cast<int32_t>(Info.m_uiDeviceId), pPacket,
                                                   FEATURE_VIEW_MOTION_SENSING, bCopyPayload);
}

} // namespace tvx
