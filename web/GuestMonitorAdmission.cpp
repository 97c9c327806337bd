/*
 * Admits a guest viewer to a device's audio and video and starts or stops those streams for it.
 * Add checks the requested name and the connection's access, has Make build and register the
 * guest, and then ties guest and connection together. SetStreaming is a separate step on an
 * admitted guest: it sends the device one command per track and, on a start, hands the stream's
 * codec header to CGuestMediaDistribution so that the guest can be described.
 */
#include "web/GuestMonitorAdmission.h"

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "web/GuestMediaDistribution.h"
#include "web/StreamSourceIdentifier.h"

namespace tvx
{

// Holder is cleared first and filled only by a successful Make, so it holds a guest only when the
// result is ADDED. Access is checked before Make, and a connection that is denied leaves no guest
// in the registry.
int32_t CGuestMonitorAdmission::Add(CMessagingProtocolManagement& Manager,
                                    CMessagingConnectionContext* pContext, const std::string& Name,
                                    CStickyPtr<CGuestMonitorChannel>& Holder)
{
    TVX_STATE_SCOPE("MPM::AGM");
    Holder = nullptr;
    SStreamSourceIdentifier Identifier;
    if (pContext == nullptr || !Parse(Name, Identifier))
    {
        return REFUSED;
    }
    if (!pContext->HasDeviceAccess(static_cast<uint32_t>(Identifier.m_iDeviceID), GUEST_ACCESS_LEVEL))
    {
        return ACCESS_DENIED;
    }
    if (Make(Manager, Identifier, Holder) != ADDED)
    {
        return REFUSED;
    }
    Holder->SetName(Name);
    // The guest is already registered at this point. A delivery that finds it before this call
    // sees no connection and skips it.
    Holder->SetConnectionContext(pContext);
    // The connection gets the guest's own output buffer, so that its RTSP replies and the
    // interleaved media share one ordered queue.
    pContext->SetStreamBuffer(Holder->GetOutputBuffer());
    return ADDED;
}

// A negative index stands for a track that was not asked for. Video 0 with audio -1 is accepted,
// but both at -1 or a device ID of 0 is refused.
bool CGuestMonitorAdmission::Parse(const std::string& Name, SStreamSourceIdentifier& Identifier)
{
    return SStreamSourceIdentifier::Parse(Name.data(), Name.size(), Identifier) &&
           Identifier.m_iDeviceID > 0 &&
           (Identifier.m_iVideoChannelIndex >= 0 || Identifier.m_iAudioChannelIndex >= 0);
}

int32_t CGuestMonitorAdmission::Make(CMessagingProtocolManagement& Manager,
                                     const SStreamSourceIdentifier& Identifier,
                                     CStickyPtr<CGuestMonitorChannel>& Holder)
{
    Holder = nullptr;
    CCaptureDeviceConfiguration Configuration;
    CGuestMonitorChannelsManager* pGuests = Manager.GetGuestMonitorChannels();
    // Indices count from 0: a device with two video channels takes 0 and 1 and refuses 2. An
    // unrequested track at -1 passes, being below any count.
    if (pGuests == nullptr || !Manager.IsKnownDevice(Identifier.m_iDeviceID) ||
        !Manager.GetLastDeviceConfiguration(Identifier.m_iDeviceID, Configuration) ||
        Identifier.m_iVideoChannelIndex >= Configuration.m_iNumVideoChannels ||
        Identifier.m_iAudioChannelIndex >= Configuration.m_iNumAudioChannels)
    {
        return REFUSED;
    }
    CStickyPtr<CGuestMonitorChannel> Guest(new (std::nothrow)
                                               AutoDeleteThreadObjectImpl<CGuestMonitorChannel>());
    // Add and the distribution use the output buffer without testing it for null, so a guest
    // without one must not get past here.
    if (!Guest || Guest->GetOutputBuffer() == nullptr)
    {
        return REFUSED;
    }
    Guest->SetDeviceID(Identifier.m_iDeviceID);
    Guest->SetVideoChannelIndex(Identifier.m_iVideoChannelIndex);
    Guest->SetAudioChannelIndex(Identifier.m_iAudioChannelIndex);
    Guest->SetMulticastAllowed(Identifier.m_bMulticastAllowed);
    Guest->SetPackaging(Identifier.m_iTransport);
    Guest->SetLogger(Manager.GetLogger());
    // The distribution sends RTP only in state 2, so in state 1 the guest can be described but
    // gets no RTP yet.
    Guest->SetPlayState(1);
    ILogger* pLogger = Manager.GetLogger();
    CCaptureDeviceStatus Status;
    // A missing status is logged but does not refuse the guest; it merely starts without rates.
    if (!Manager.GetLastDeviceStatus(Identifier.m_iDeviceID, Status))
    {
        LogRecordIfEnabled(pLogger, ellWarning, L"No device status when adding guest monitor channel",
                           [&](SLogRecord& Record)
                           { Record.AddIntParameter(L"Device ID", Identifier.m_iDeviceID); });
    }
    else
    {
        if (Identifier.m_iVideoChannelIndex >= 0)
        {
            const int32_t iRate = Status.GetVideoChannelFrameRate(Identifier.m_iVideoChannelIndex, 0);
            Guest->SetVideoFrameRate(iRate);
            if (iRate < 1)
            {
                LogRecordIfEnabled(pLogger, ellWarning,
                                   L"Invalid video frame rate when adding guest monitor channel",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddIntParameter(L"Device ID", Identifier.m_iDeviceID);
                                       Record.AddIntParameter(L"Frame rate", iRate);
                                   });
            }
        }
        if (Identifier.m_iAudioChannelIndex >= 0)
        {
            const int32_t iRate = Status.GetAudioChannelSampleRate(Identifier.m_iAudioChannelIndex);
            // An audio rate below 1 is not stored, unlike the video rate above, since it would
            // serve as the RTP clock. SendDescription sets the rate from the stream's own header
            // later.
            if (iRate >= 1)
            {
                Guest->SetAudioSampleRate(iRate);
            }
            else
            {
                LogRecordIfEnabled(pLogger, ellWarning,
                                   L"Invalid audio sample rate when adding guest monitor channel",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddIntParameter(L"Device ID", Identifier.m_iDeviceID);
                                       Record.AddIntParameter(L"Sample rate", iRate);
                                   });
            }
        }
    }
    // Registration comes last because other threads can find the guest from then on, and by now
    // its device, channels and packaging are set. A result of 0 means it was not taken, and Holder
    // stays empty.
    if (pGuests->AddChannel(Guest.Get()) == 0)
    {
        return REFUSED;
    }
    Holder = Guest;
    return ADDED;
}

void CGuestMonitorAdmission::SetStreaming(CMessagingProtocolManagement& Manager,
                                          CMessagingConnectionContext* pContext, CGuestMonitorChannel* pGuest,
                                          bool bStart)
{
    TVX_STATE_SCOPE("MPM::SGS");
    if (pGuest == nullptr)
    {
        return;
    }
    // Each row pairs a media type with the guest's channel index for it; a negative index means
    // the guest has no such track and gets no command.
    const int32_t aiTracks[2][2] = {{emtVideo, pGuest->GetVideoChannelIndex()},
                                    {emtAudio, pGuest->GetAudioChannelIndex()}};
    for (const auto& aiTrack : aiTracks)
    {
        if (aiTrack[1] < 0)
        {
            continue;
        }
        SCaptureDeviceCommand Command;
        Command.m_ectType = bStart ? ectStartStreaming : ectStopStreaming;
        Command.m_iDeviceID = pGuest->GetDeviceID();
        // The chain is just the guest's ID as text, so guest 57 gives "57".
        Command.m_wsMonitorsChain = std::to_wstring(pGuest->GetGuestID());
        Command.m_emtMediaType = static_cast<EMediaType>(aiTrack[0]);
        Command.m_iIndex = aiTrack[1];
        Manager.SendCommandToDevice(Command, pContext, true);
        // A stream that already runs passed its parameter sets before this guest came.
        auto* pDistribution = dynamic_cast<CGuestMediaDistribution*>(Manager.GetGuestMediaDistribution());
        // The cast gives null when there is no distribution or it is another implementation, and
        // seeding is then skipped. The media types in the key must match the 1 and 2 that
        // SendDescription looks up, or the seeded header would not be found.
        if (bStart && pDistribution != nullptr)
        {
            pDistribution->SeedStreamHeader({pGuest->GetDeviceID(), aiTrack[0], aiTrack[1]});
        }
    }
}

} // namespace tvx
