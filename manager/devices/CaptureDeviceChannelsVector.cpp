/*
 * Does two jobs over a snapshot of capture-device channels, both through the protocol manager
 * passed in. The periodic one copies a channel's status, passes it to the manager's video resend
 * statistics and then distributes a routing statistics message if the channel could fill one. The
 * other applies every channel's device status to the streams again.
 */
#include "manager/devices/CaptureDeviceChannelsVector.h"

#include <cstdint>

#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/monitors/MonitorMessageRound.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MonitorMessage.h"

namespace tvx
{

void CCaptureDeviceChannelsVector::HandleOneSecondPeriod(CMessagingProtocolManagement* pManager) const
{
    TVX_STATE_SCOPE("CDCV::HOSP");
    if (pManager == nullptr)
    {
        return;
    }
    // The devices' statistics, each to its own monitors, leave together at the round's end: each
    // monitor's side by side in the batches.
    CMonitorMessageRound Round;
    for (const CStickyPtr<CCaptureDeviceChannel>& Channel : *this)
    {
        CCaptureDeviceStatus Status;
        Channel->CopyStatus(Status);
        uint32_t uiStored = 0;
        uint32_t uiResent = 0;
        uint32_t uiUnserved = 0;
        pManager->GetVideoResendStatistics(Status, &uiStored, &uiResent, &uiUnserved, true);
        // A fresh message for each channel, so nothing filled in for one carries over to the next;
        // a channel that fills none distributes nothing.
        SMonitorMessage Message;
        if (Channel->FillRouteStatisticsMessage(Message))
        {
            pManager->DistributeRoutingStatistics(Message);
        }
    }
}

void CCaptureDeviceChannelsVector::RequestStreams(CMessagingProtocolManagement* pManager) const
{
    TVX_STATE_SCOPE("CDCV::ReqStr");
    if (pManager == nullptr)
    {
        return;
    }
    for (const CStickyPtr<CCaptureDeviceChannel>& Channel : *this)
    {
        pManager->ApplyDeviceStatusToStreams(Channel.Get(), true);
    }
}

} // namespace tvx
