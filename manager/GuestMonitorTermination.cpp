/*
 * Takes a guest off its connection in a fixed order: session number, registry channel, stream
 * buffer, then stream targets. The session number read from the HTTP conversation serves as the
 * guest identifier throughout. Each key the streams map puts in the removal list becomes one stop
 * command for that key's device.
 */
#include "manager/GuestMonitorTermination.h"

#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "manager/streams/MediaStreamsMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "records/CaptureDeviceCommand.h"

namespace tvx
{

bool CGuestMonitorTermination::End(CMessagingProtocolManagement& Manager,
                                   CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::EGM");
    CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    const int32_t iGuestID = pHttp != nullptr ? pHttp->GetRtspSessionNumber() : 0;
    if (iGuestID == 0)
    {
        return false;
    }
    // Cleared before the rest, so a second End on the same conversation reads 0 and returns false
    // without touching anything.
    pHttp->SetRtspSessionNumber(0);
    CGuestMonitorChannelsManager* pGuests = Manager.GetGuestMonitorChannels();
    CStickyPtr<CGuestMonitorChannel> Guest;
    // A guest missing from the registry does not end the work: the buffer and the stream targets
    // are still cleared below.
    if (pGuests != nullptr && pGuests->FindChannel(iGuestID, Guest) != nullptr)
    {
        Guest->SetPlayState(1);
        Guest->DetachConnectionContext(pContext);
        pGuests->DeleteChannel(iGuestID);
    }
    pContext->SetStreamBuffer(nullptr);
    CMediaStreamsMap* pStreams = Manager.GetMediaStreams();
    if (pStreams == nullptr)
    {
        return true;
    }
    SMediaStreamKeyList Removed;
    pStreams->RemoveTargetFromStreams({emstkGuest, iGuestID}, Removed);
    for (const SMediaStreamKey& Key : Removed)
    {
        SCaptureDeviceCommand Stop;
        Stop.m_ectType = ectStopStreaming;
        Stop.m_iDeviceID = Key.m_iDeviceID;
        Stop.m_emtMediaType = static_cast<EMediaType>(Key.m_iMediaType);
        Stop.m_iIndex = Key.m_iChannelIndex;
        Manager.SendCommandToDevice(Stop, nullptr, true);
    }
    return true;
}

} // namespace tvx
