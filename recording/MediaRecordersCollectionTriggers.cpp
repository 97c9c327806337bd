// The recording triggers of CMediaRecordersCollection: device status (channels to open, motion,
// input ports), device events, dynamic input ports, geofences and locations.
#include <algorithm>
#include <set>
#include <vector>

#include "foundation/StateScope.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "recording/MediaRecordersCollection.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/CommandTypeTable.h"
#include "records/EventTypeTable.h"
#include "records/GeofenceList.h"

namespace tvx
{

namespace
{

// The flag of a location record after which the device's fences are looked at again.
constexpr uint32_t LOCATION_FLAG_FENCES = 0x100;

bool Contains(const std::vector<int32_t>& Channels, int32_t iChannel)
{
    return std::find(Channels.begin(), Channels.end(), iChannel) != Channels.end();
}

} // namespace

// Common start path of the motion, input port and geofence triggers. A recorder that was found
// gets the reason added; without one, a recording is requested for the given device and channels.
// The three ID arguments therefore matter just when pRecorder is null, and a channel of -1 there
// means no channel of that kind.
void CMediaRecordersCollection::HoldRecorder(CMediaRecorder* pRecorder, int32_t iDeviceID,
                                             int32_t iVideoChannel, int32_t iAudioChannel, uint32_t uiReason)
{
    if (pRecorder != nullptr)
    {
        pRecorder->AddReasons(uiReason);
        // A stop scheduled for this reason when the trigger last went quiet may still be pending.
        // It has to be cancelled, or it would end a recording whose trigger is active again.
        CancelRecordingStop(pRecorder->GetRecorderID(), uiReason);
        return;
    }
    SCaptureDeviceCommand Command;
    Command.m_iDeviceID = iDeviceID;
    Command.m_iVideoChannel = iVideoChannel;
    Command.m_iAudioChannel = iAudioChannel;
    SetRecording(Command, uiReason);
}

// Works from the host's last stored status and does nothing if there is none. Channels are opened
// whatever the settings say; motion and input ports are looked at just when the settings record on
// them.
void CMediaRecordersCollection::OnDeviceStatus(int32_t iDeviceID)
{
    TVX_STATE_SCOPE("MRC::TTHNDS");
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    CCaptureDeviceStatus Status;
    if (pHost.Get() == nullptr || !pHost->GetLastDeviceStatus(iDeviceID, Status))
    {
        return;
    }
    OpenChannels(Status);
    const auto pSettings = GetSettings();
    if (pSettings->m_bRecordIfMotionDetected)
    {
        RecordOnMotionDetection(Status);
    }
    if (pSettings->m_bRecordVideoOnAlarm || pSettings->m_bRecordAudioOnAlarm)
    {
        UpdateAllInputPortRecordings(Status);
    }
}

// Gathers the device's recorders and the channels still to be requested under m_Mutex, then
// notifies the recorders and sends the commands after the lock is released. The sets merge
// duplicates: recorders on video 0 and video 2 that share audio 1 lead to one video command for 0
// and 2 and one audio command for 1.
void CMediaRecordersCollection::OpenChannels(const CCaptureDeviceStatus& Status)
{
    TVX_STATE_SCOPE("MRC::OpCh");
    std::set<int32_t> Video;
    std::set<int32_t> Audio;
    std::vector<RecorderPtr> DeviceRecorders;
    {
        std::lock_guard Lock(m_Mutex);
        for (const auto& [iID, pRecorder] : m_Recorders)
        {
            if (pRecorder->GetDeviceID() != Status.m_iDeviceID)
            {
                continue;
            }
            if (!pRecorder->IsStreamingRequested())
            {
                const int32_t iAudio = pRecorder->GetAudioChannel();
                const int32_t iVideo = pRecorder->GetVideoChannel();
                if (iAudio >= 0 && Status.IsAudioChannelEnabled(iAudio))
                {
                    Audio.insert(iAudio);
                }
                if (iVideo >= 0 && Status.IsVideoChannelEnabled(iVideo))
                {
                    Video.insert(iVideo);
                }
            }
            // Tested and set within one hold of the lock, so two status updates handled at the
            // same time cannot both request the channels of one recorder.
            pRecorder->SetStreamingRequested(true);
            DeviceRecorders.push_back(pRecorder);
        }
    }
    // The recorders get every status, also those whose streaming was requested earlier. This runs
    // on the copied list because the handlers are called without m_Mutex held.
    for (const RecorderPtr& pRecorder : DeviceRecorders)
    {
        pRecorder->HandleDeviceStatusUpdate(Status.m_iDeviceID, Status);
    }
    for (const auto& [iMediaType, Channels] : {std::pair{emtVideo, &Video}, std::pair{emtAudio, &Audio}})
    {
        if (Channels->empty())
        {
            continue;
        }
        SCaptureDeviceCommand Command;
        Command.m_ectType = ectStartStreamingMultipleChannels;
        Command.m_iDeviceID = Status.m_iDeviceID;
        Command.m_emtMediaType = iMediaType;
        Command.m_Indices.assign(Channels->begin(), Channels->end());
        SendCaptureDeviceCommand(Command, false);
    }
}

// Brings the motion reason of each video channel in line with the status. A channel with detection
// switched off is treated like one without motion, so a recording held by motion does not outlive
// the detection.
void CMediaRecordersCollection::RecordOnMotionDetection(const CCaptureDeviceStatus& Status)
{
    TVX_STATE_SCOPE("MRC::ROMD");
    if (!IsEligible(Status.m_iDeviceID))
    {
        return;
    }
    for (int32_t i = 0; i < static_cast<int32_t>(Status.m_VideoChannels.size()); ++i)
    {
        if (Status.IsMotionDetectionOn(i) && Status.IsMotionDetected(i))
        {
            StartMotionRecording(Status.m_iDeviceID, i);
        }
        else
        {
            StopMotionRecording(Status.m_iDeviceID, i);
        }
    }
}

void CMediaRecordersCollection::StartMotionRecording(int32_t iDeviceID, int32_t iVideoChannel)
{
    TVX_STATE_SCOPE("MRC::StaMoR");
    RecorderPtr pRecorder = FindVideoRecorder(iDeviceID, iVideoChannel);
    // The audio channel of -1 takes effect just when no recorder was found. A running recorder
    // keeps its channels and gains the motion reason.
    HoldRecorder(pRecorder.Get(), iDeviceID, iVideoChannel, -1, errMotion);
}

void CMediaRecordersCollection::StopMotionRecording(int32_t iDeviceID, int32_t iVideoChannel)
{
    TVX_STATE_SCOPE("MRC::StoMoR");
    RecorderPtr pRecorder = FindVideoRecorder(iDeviceID, iVideoChannel);
    // Without the motion reason there is nothing to stop, so repeated quiet statuses leave
    // recorders alone that run for other reasons.
    if (pRecorder.Get() != nullptr && (pRecorder->GetReasons() & errMotion) != 0)
    {
        ScheduleRecordingStop(pRecorder.Get(), errMotion);
    }
}

void CMediaRecordersCollection::OnDeviceEvent(const SCaptureDeviceEvent& Event)
{
    TVX_STATE_SCOPE("MRC::TTHDE");
    if (!IsEligible(Event.m_iDeviceID))
    {
        return;
    }
    const bool bSet = Event.m_llValue != 0;
    switch (Event.m_eetType)
    {
        case eetAudioChannelEnabled:
            // Disabling a channel schedules a stop for all reasons at once, since no trigger can
            // be served without it. Enabling one starts nothing here. The video case below works
            // the same way.
            if (!bSet)
            {
                RecorderPtr pRecorder = FindAudioRecorder(Event.m_iDeviceID, Event.m_iIndex);
                ScheduleRecordingStop(pRecorder.Get(), ALL_REASONS);
            }
            break;
        case eetVideoChannelEnabled:
            if (!bSet)
            {
                RecorderPtr pRecorder = FindVideoRecorder(Event.m_iDeviceID, Event.m_iIndex);
                ScheduleRecordingStop(pRecorder.Get(), ALL_REASONS);
            }
            break;
        case eetInputPortValueSet:
            // The event's value is not passed on: the decision is made from the host's last
            // status, so that status has to hold the new port value by the time this runs.
            UpdateInputPortRecording(Event.m_iDeviceID, Event.m_iIndex);
            break;
        case eetVisualMotionDetected:
            if (GetSettings()->m_bRecordIfMotionDetected)
            {
                if (bSet)
                {
                    StartMotionRecording(Event.m_iDeviceID, Event.m_iIndex);
                }
                else
                {
                    StopMotionRecording(Event.m_iDeviceID, Event.m_iIndex);
                }
            }
            break;
        case eetVisualMotionDetectionEnabled:
            if (GetSettings()->m_bRecordIfMotionDetected && !bSet)
            {
                StopMotionRecording(Event.m_iDeviceID, Event.m_iIndex);
            }
            break;
        // Entry and exit are handled alike, because the alarm state of the host's last fence list
        // decides, not the direction of the crossing.
        case eetZoneEntry:
        case eetZoneExit:
            UpdateGeofenceRecordingFromLastFences(Event.m_iDeviceID, true);
            break;
        default:
            break;
    }
}

void CMediaRecordersCollection::UpdateAllInputPortRecordings(const CCaptureDeviceStatus& Status)
{
    // Starts at -1, the index that stands for the device's default channels. With two ports the
    // calls are -1, 0 and 1. Status supplies the device and the port count; each call reads the
    // port values from the host again.
    for (int32_t iPort = -1; iPort < static_cast<int32_t>(Status.m_InputPorts.size()); ++iPort)
    {
        UpdateInputPortRecording(Status.m_iDeviceID, iPort);
    }
}

// Chooses the channels to look at from the index: the default channels for a negative one, else
// the channels wired to that port. Each chosen channel is then judged by all ports, not just this
// one. If a channel is wired to ports 0 and 2 and port 0 returns to its default while port 2 is
// still away, the recording goes on.
void CMediaRecordersCollection::UpdateInputPortRecording(int32_t iDeviceID, int32_t iPortIndex)
{
    TVX_STATE_SCOPE("TVX::SSIPR");
    const auto pSettings = GetSettings();
    const bool bVideoOnAlarm = pSettings->m_bRecordVideoOnAlarm;
    const bool bAudioOnAlarm = pSettings->m_bRecordAudioOnAlarm;
    if (!bVideoOnAlarm && !bAudioOnAlarm)
    {
        return;
    }
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    CCaptureDeviceConfiguration Configuration;
    CCaptureDeviceStatus Status;
    if (pHost.Get() == nullptr || !pHost->GetLastDeviceConfiguration(iDeviceID, Configuration) ||
        !pHost->GetLastDeviceStatus(iDeviceID, Status))
    {
        return;
    }
    CCaptureDeviceStatusExtension Extension;
    const bool bExtensionKnown = pHost->GetLastDeviceStatusExtension(iDeviceID, Extension);

    std::vector<int32_t> VideoSet;
    std::vector<int32_t> AudioSet;
    if (iPortIndex < 0)
    {
        if (bVideoOnAlarm && Status.m_iDefaultChannel >= 0)
        {
            VideoSet.push_back(Status.m_iDefaultChannel);
        }
        if (bAudioOnAlarm && Status.m_iDefaultAudioChannel >= 0)
        {
            AudioSet.push_back(Status.m_iDefaultAudioChannel);
        }
        // The state of the dynamic ports is unknown here, so the recordings of the default
        // channels are left as they are instead of being stopped on incomplete data.
        if (!bExtensionKnown)
        {
            return;
        }
    }
    else
    {
        int32_t iDefault = 0;
        // The value itself is not used; the call leaves out ports for which the configuration
        // gives no default.
        if (!Configuration.GetInputPortDefaultValue(iPortIndex, iDefault))
        {
            return;
        }
        if (bVideoOnAlarm)
        {
            Configuration.GetInputPortVideoChannels(iPortIndex, VideoSet);
        }
        if (bAudioOnAlarm)
        {
            Configuration.GetInputPortAudioChannels(iPortIndex, AudioSet);
        }
    }

    // Whether a port away from its default is wired to the channel (or, for the default channel,
    // the device woke on a port or a dynamic port is away from its default).
    const auto IsAlarm = [&](int32_t iChannel, bool bVideo)
    {
        for (int32_t i = 0; i < static_cast<int32_t>(Status.m_InputPorts.size()); ++i)
        {
            int32_t iDefault = 0;
            std::vector<int32_t> Channels;
            // Active means different from the configured default, not nonzero: with a default of
            // 1, a value of 1 is quiet and 0 is an alarm.
            if (!Configuration.GetInputPortDefaultValue(i, iDefault) ||
                Status.m_InputPorts[size_t(i)].m_iValue == iDefault)
            {
                continue;
            }
            if (bVideo ? Configuration.GetInputPortVideoChannels(i, Channels)
                       : Configuration.GetInputPortAudioChannels(i, Channels))
            {
                if (Contains(Channels, iChannel))
                {
                    return true;
                }
            }
        }
        const int32_t iDefaultChannel = bVideo ? Status.m_iDefaultChannel : Status.m_iDefaultAudioChannel;
        // Port wakeup and dynamic ports are tied to no particular channel, so they count for the
        // default channel alone. An unknown extension counts as no active dynamic port.
        return iChannel == iDefaultChannel &&
               (Status.m_bPortWakeup || (bExtensionKnown && Extension.CountActiveDynamicInputPorts() > 0));
    };

    for (const int32_t iVideo : VideoSet)
    {
        // The recorder is looked up, and if need be started, as the pair of the video channel and
        // its attached audio.
        const int32_t iAudio = Status.GetVideoChannelAttachedAudio(iVideo);
        RecorderPtr pRecorder = FindRecorder(iDeviceID, iVideo, iAudio);
        if (IsAlarm(iVideo, true))
        {
            HoldRecorder(pRecorder.Get(), iDeviceID, iVideo, iAudio, errInputPort);
        }
        else if (pRecorder.Get() != nullptr && (pRecorder->GetReasons() & errInputPort) != 0)
        {
            ScheduleRecordingStop(pRecorder.Get(), errInputPort);
        }
    }
    // Audio channels are handled as recordings of their own, with -1 for the video channel.
    for (const int32_t iAudio : AudioSet)
    {
        RecorderPtr pRecorder = FindRecorder(iDeviceID, -1, iAudio);
        if (IsAlarm(iAudio, false))
        {
            HoldRecorder(pRecorder.Get(), iDeviceID, -1, iAudio, errInputPort);
        }
        else if (pRecorder.Get() != nullptr && (pRecorder->GetReasons() & errInputPort) != 0)
        {
            ScheduleRecordingStop(pRecorder.Get(), errInputPort);
        }
    }
}

void CMediaRecordersCollection::HandleDeviceInputsChange(int32_t iDeviceID, const std::wstring&, int32_t,
                                                         int32_t)
{
    // The reported change is not used. The pass for the default channels counts the active dynamic
    // ports in the host's last status extension.
    UpdateInputPortRecording(iDeviceID, -1);
}

void CMediaRecordersCollection::HandleDeviceInputsState(int32_t iDeviceID, const std::wstring&)
{
    UpdateInputPortRecording(iDeviceID, -1);
}

void CMediaRecordersCollection::UpdateGeofenceRecordingFromLastFences(int32_t iDeviceID,
                                                                      bool bLocationRequired)
{
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    SGeofenceList Fences;
    if (pHost.Get() != nullptr && pHost->GetLastDeviceFences(iDeviceID, Fences))
    {
        UpdateGeofenceRecording(iDeviceID, Fences, bLocationRequired);
    }
}

// Holds or releases the recording of the default channels by the alarm state of the given fences.
// bLocationRequired makes the update depend on the host knowing a location for the device; its
// content is not looked at.
void CMediaRecordersCollection::UpdateGeofenceRecording(int32_t iDeviceID, const SGeofenceList& Fences,
                                                        bool bLocationRequired)
{
    TVX_STATE_SCOPE("MRC::LFGFA");
    CStickyPtr<IRecordersCollectionHost> pHost = GetHost();
    if (pHost.Get() == nullptr)
    {
        return;
    }
    SLocationInfo Location;
    if (bLocationRequired && !pHost->GetDeviceLocation(iDeviceID, Location))
    {
        return;
    }
    const auto pSettings = GetSettings();
    const bool bVideoOnAlarm = pSettings->m_bRecordVideoOnAlarm;
    const bool bAudioOnAlarm = pSettings->m_bRecordAudioOnAlarm;
    if (!bVideoOnAlarm && !bAudioOnAlarm)
    {
        return;
    }
    const bool bAlarm = Fences.IsAlarmActive();
    CCaptureDeviceStatus Status;
    if (!pHost->GetLastDeviceStatus(iDeviceID, Status))
    {
        return;
    }
    const int32_t iVideo = bVideoOnAlarm ? Status.m_iDefaultChannel : -1;
    int32_t iAudio = bAudioOnAlarm ? Status.m_iDefaultAudioChannel : -1;
    if (iVideo < 0 && iAudio < 0)
    {
        return;
    }
    // With audio recording off, the audio attached to the video channel completes the pair. iVideo
    // cannot be negative here, since iAudio is -1 in this case and the check above has returned if
    // both are. For default video 0 with attached audio 3 the pair is 0 and 3.
    if (bVideoOnAlarm && !bAudioOnAlarm)
    {
        iAudio = Status.GetVideoChannelAttachedAudio(iVideo);
    }
    RecorderPtr pRecorder = FindRecorder(iDeviceID, iVideo, iAudio);
    if (bAlarm)
    {
        HoldRecorder(pRecorder.Get(), iDeviceID, iVideo, iAudio, errGeofenceAlarm);
    }
    else if (pRecorder.Get() != nullptr && (pRecorder->GetReasons() & errGeofenceAlarm) != 0)
    {
        ScheduleRecordingStop(pRecorder.Get(), errGeofenceAlarm);
    }
}

void CMediaRecordersCollection::HandleDeviceGeofence(int32_t iDeviceID, const SGeofenceList& Fences)
{
    UpdateGeofenceRecording(iDeviceID, Fences, true);
}

void CMediaRecordersCollection::HandleLocationUpdate(const SLocationInfo& Location)
{
    // Device IDs above INT32_MAX are dropped, as the cast below would not keep their value. The
    // fences are then checked without asking the host for a location, because this record already
    // is one.
    if ((Location.m_uiFlags & LOCATION_FLAG_FENCES) != 0 && Location.m_uiDeviceId <= uint32_t(INT32_MAX))
    {
        UpdateGeofenceRecordingFromLastFences(static_cast<int32_t>(Location.m_uiDeviceId), false);
    }
}

} // namespace tvx
