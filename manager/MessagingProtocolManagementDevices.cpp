// The manager's handling of what capture devices say about themselves: configurations that
// register a device's channel (after admission on conversations this engine accepted), statuses,
// status extensions and rules kept in the channel and reported to the monitor handlers and the
// monitors, the lookups that copy the kept records, device events given to the streams, the
// history and the handlers, the device clock's latency, and the maintenance messages that set a
// device's access level and allowed features.
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceHandler.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "manager/seams/EventsHistory.h"
#include "manager/seams/FCMDevicesMap.h"
#include "manager/seams/LocationsHistory.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "manager/streams/MediaStreamsMap.h"
#include "platform/statereport/StateReport.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/ReceivedMessageBuffer.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeofenceList.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"
#include "transport/EarthTime.h"

namespace tvx
{

namespace
{

// Passed with the restart and stop commands and with the refusal message below, so that these
// control messages go out with the same send options.
constexpr uint32_t URGENT_SEND_FLAGS = 4;
// A streaming application on a mobile device.
constexpr int32_t MOBILE_STREAMER_APPLICATION = 15;

// Rules as monitors receive them: without the outside streams' user names and passwords.
class CRulesForMonitor final : public CXMLAbleRecord
{
public:
    // Keeps a reference, not a copy: the rules given here must outlive this adapter, which is why
    // the caller declares both as locals with the rules first.
    explicit CRulesForMonitor(CCaptureDeviceRules& Rules)
        : m_Rules(Rules)
    {
    }
    // Puts the reduced form behind the ordinary record interface, so that CreateXMLMessageString
    // can write it like another record without knowing that it is reduced.
    bool ToXML(const XmlElement& Parent) override { return m_Rules.ToXMLForMonitor(Parent); }
    // Write-only: the reduced form lacks data that the full rules hold, so reading is refused and
    // the referenced rules are never overwritten from it.
    bool FromXML(const XmlElement&) override { return false; }
    int32_t GetRecordType() const override { return ertCaptureDeviceRules; }

private:
    CCaptureDeviceRules& m_Rules;
};

} // namespace

// ---- Channels and their wiring ----

CCaptureDeviceChannel* CMessagingProtocolManagement::CreateCaptureDeviceChannel()
{
    // With std::nothrow, failed memory allocation gives a null pointer instead of an exception;
    // the configuration handler tests for it before touching the channel.
    return new (std::nothrow) AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
}

IManagerSubsystemsFactory& CMessagingProtocolManagement::GetSubsystemsFactory()
{
    return m_pSubsystemsFactory != nullptr ? *m_pSubsystemsFactory : CStandInSubsystemsFactory::GetInstance();
}

// Applies the status already kept in the channel, for callers that have no status message at hand.
// It works on a copy, so the streams are not handed a reference into the channel.
void CMessagingProtocolManagement::ApplyDeviceStatusToStreams(CCaptureDeviceChannel* pChannel, bool bRestart)
{
    if (pChannel == nullptr)
    {
        return;
    }
    CCaptureDeviceStatus Status;
    pChannel->CopyStatus(Status);
    ApplyStatusToStreams(pChannel, Status, bRestart);
}

// Lets the streams take in the status and collects in Restarts the commands they want sent back to
// the device. With no stream map or no commands it ends early, so the channel's default
// conversation is looked up only when there is something to send.
void CMessagingProtocolManagement::ApplyStatusToStreams(CCaptureDeviceChannel* pChannel,
                                                        const CCaptureDeviceStatus& Status, bool bRestart)
{
    if (m_pMediaStreams == nullptr)
    {
        return;
    }
    std::vector<SCaptureDeviceCommand> Restarts;
    m_pMediaStreams->ApplyCaptureDeviceStatus(Status, bRestart, Restarts);
    if (Restarts.empty())
    {
        return;
    }
    // Commands go to one conversation, the channel's default. If it has none, they are dropped
    // here and not queued; the sticky pointer keeps the conversation referenced through the
    // sending loop.
    CStickyPtr<CMessagingConnectionContext> Default;
    if (pChannel->GetDefaultContext(Default) == nullptr)
    {
        return;
    }
    for (SCaptureDeviceCommand& Command : Restarts)
    {
        Default->SendXmlMessage(Command, URGENT_SEND_FLAGS);
    }
}

void CMessagingProtocolManagement::DistributeRoutingStatistics(const SMonitorMessage& Message)
{
    // An empty route: every local handler, then each monitor that may see the device.
    SMonitorMessage Copy = Message;
    DistributeMonitorMessage(Copy, 0);
}

// ---- Admission ----

bool CMessagingProtocolManagement::AdmitDevice(CMessagingConnectionContext* pContext,
                                               CCaptureDeviceChannel* pChannel, bool& bPasswordsCleared)
{
    // Read once and used for both the password check and the log entry. The caller has already
    // rejected identifiers of zero or below.
    const int32_t iDeviceID = pChannel->GetDeviceID();
    // No outside rules provider is installed in this engine: the access-rights table decides.
    if (m_pAccessRights == nullptr ||
        !m_pAccessRights->VerifyDevicePassword(iDeviceID, pChannel->GetConfigurationPassword()))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Device Rejection (internal permissions)",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Device ID", iDeviceID);
                               pContext->AddConnectionInfoToLog(Record);
                           });
        return false;
    }
    // Must follow the check above, which reads the password from this same configuration. The
    // result tells the caller that the received text still carries passwords the channel no longer
    // has, so monitors need a rebuilt text.
    bPasswordsCleared = pChannel->ClearConfigurationPasswords();
    return true;
}

// Counts a channel at most once: the flag on the channel makes a second call return true without
// raising the count. The flag and the count are set together, so a change to one must keep the
// other in step.
bool CMessagingProtocolManagement::AcceptMobileStreamer(CCaptureDeviceChannel* pChannel,
                                                        CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::AMS");
    if (pChannel == nullptr)
    {
        return false;
    }
    if (pChannel->IsCountedAsMobileStreamer())
    {
        return true;
    }
    // A negative limit means no limit, and zero refuses every streamer not yet counted. With a
    // limit of 2 and a count of 2, the test 2 >= 2 refuses; with a count of 1 the streamer is
    // accepted and the count becomes 2.
    const int32_t iLimit = m_iMobileStreamersLimit.load();
    if (iLimit >= 0 && m_iMobileStreamersCount.load() >= iLimit)
    {
        const int32_t iDeviceID = pChannel->GetDeviceID();
        LogRecordIfEnabled(m_pLogger, ellWarning,
                           L"Capture Device Rejection (mobile streamers limit reached)",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"ID", iDeviceID); });
        // The conversation is optional: without one the refusal is only logged. The message is
        // sent before returning, while the caller still has the conversation at hand.
        if (pContext != nullptr)
        {
            SMaintenanceMessage Refusal;
            Refusal.m_emntType = emntError;
            Refusal.m_wsError = L"Device not allowed";
            pContext->SendXmlMessage(Refusal, URGENT_SEND_FLAGS);
        }
        return false;
    }
    pChannel->SetCountedAsMobileStreamer(true);
    ++m_iMobileStreamersCount;
    return true;
}

// Takes several streamers off the count at once, but only when the count covers them. With a count
// of 3, a reduction of 5 is ignored as a whole and the count stays 3; zero and negative amounts
// are ignored too, so this can't be used to raise it.
void CMessagingProtocolManagement::ReduceMobileStreamersCount(int32_t iCount)
{
    if (iCount > 0 && m_iMobileStreamersCount.load() >= iCount)
    {
        m_iMobileStreamersCount -= iCount;
    }
}

// ---- XML handlers ----

bool CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext,
                                                                    SReceivedMessageBuffer* pBuffer)
{
    // Builds a fresh channel from the message, checks it, and only then offers it to the registry,
    // so a refused device leaves nothing registered. The received message is read again at the
    // end, for the monitors, so the buffer must stay valid throughout.
    TVX_STATE_SCOPE("MPM::HCDCM");
    if (pContext == nullptr || pBuffer == nullptr || !pContext->AreMediaMessagesEnabled() ||
        m_pCaptureDeviceChannels == nullptr)
    {
        return false;
    }
    CStickyPtr<CCaptureDeviceChannel> Channel(CreateCaptureDeviceChannel());
    if (!Channel)
    {
        return false;
    }
    // From here on the channel refers to the conversation. The rejections below therefore call
    // ReleaseAllContexts before returning, and a new early exit must do the same.
    Channel->AddConnectionContext(pContext);
    Channel->UpdateConfiguration(pContext->GetMessageElement(pBuffer));
    Channel->SetLogger(m_pLogger);
    Channel->SetEarthTime(m_pEarthTime);
    // Valid only after UpdateConfiguration, since the identifier comes from the message. Zero and
    // negative values are refused before they can reach the registry as a key.
    const int32_t iDeviceID = Channel->GetDeviceID();
    if (iDeviceID <= 0)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Invalid device identifier", [](SLogRecord&) {});
        Channel->ReleaseAllContexts();
        return false;
    }
    // A local device is looked up through its handler and not through a registered channel;
    // ValidateChannelForDevice refuses such identifiers as well. A remote configuration must not
    // register a channel under one.
    if (IsLocalDevice(iDeviceID))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Handling config for a local device",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Device ID", iDeviceID); });
        Channel->ReleaseAllContexts();
        return false;
    }
    // Decides two things: passwords are checked only on conversations this engine accepted, and
    // those also use the configured device limit. On conversations it opened itself, the device is
    // taken without AdmitDevice.
    const bool bAccepted = pContext->IsServerSide();
    bool bPasswordsCleared = false;
    if (bAccepted && !AdmitDevice(pContext, Channel.Get(), bPasswordsCleared))
    {
        Channel->ReleaseAllContexts();
        return false;
    }
    // Remembers that this call raised the streamer count, so that the correction after
    // registration undoes only its own increase.
    bool bCountedHere = false;
    if (pContext->GetPeerCapabilities().m_iApplicationType == MOBILE_STREAMER_APPLICATION)
    {
        if (!AcceptMobileStreamer(Channel.Get(), pContext))
        {
            Channel->ReleaseAllContexts();
            return false;
        }
        bCountedHere = true;
    }
    bool bNewContext = false;
    int32_t iPrevState = 0;
    // The registry decides whether the device is new. iPrevState reports what it knew before: 0
    // leads to a connected event below, 2 to the sending of queued commands, and any value but 0
    // means the device was already registered.
    const bool bAdded = m_pCaptureDeviceChannels->AddNewCaptureDeviceChannel(
        bAccepted ? m_iDeviceLimit : DEFAULT_DEVICE_LIMIT, Channel.Get(), pContext, bNewContext, iPrevState);
    // Takes back the increase when registration failed or the device was already known. For
    // example, a count of 4 rises to 5 in AcceptMobileStreamer; if the device reconnects with a
    // previous state of 1, it returns to 4, so one device is not counted twice.
    if (bCountedHere && (!bAdded || iPrevState != 0) && m_iMobileStreamersCount.load() > 0)
    {
        // The registered channel already stands for the device.
        --m_iMobileStreamersCount;
    }
    // The registry may have kept an earlier channel for this device instead of the fresh one, so
    // the registered channel is fetched again. It is the one used for sending to monitors below.
    CStickyPtr<CCaptureDeviceChannel> Registered;
    if (!bAdded || m_pCaptureDeviceChannels->FindDevice(iDeviceID, Registered) == nullptr)
    {
        Channel->ReleaseAllContexts();
        return false;
    }
    // Set only now, after the admission checks and once the registry has been seen to hold the
    // device; a refused conversation is never marked here.
    pContext->MarkLoggedIn();
    if (Registered.Get() != Channel.Get())
    {
        // The fresh channel is dropped; its conversation reference goes with it.
        Channel->ReleaseAllContexts();
    }
    LogRecordIfEnabled(m_pLogger, ellInformation, L"Found Capture Device",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"ID", iDeviceID);
                           pContext->AddConnectionInfoToLog(Record);
                           Record.AddIntParameter(L"Prev-State", iPrevState);
                       });
    // Only a device that the registry did not know raises the event, so a reconnection or a
    // repeated configuration does not show up as a new connection in the streams, the history and
    // the handlers.
    if (iPrevState == 0)
    {
        SCaptureDeviceEvent Connected;
        Connected.m_eetType = eetDeviceConnected;
        Connected.m_iDeviceID = iDeviceID;
        AddCaptureDeviceEvent(Connected);
    }
    else if (iPrevState == 2 && m_pFCMDevices != nullptr)
    {
        // The device slept behind its push registration: what was queued for it goes out now.
        m_pFCMDevices->SendPendingDeviceCommands(iDeviceID, pContext);
    }
    // Copied from the fresh channel, not the registered one, so it holds exactly what this message
    // said, less the passwords if AdmitDevice cleared them. The channel is still alive here
    // through its sticky pointer, even after its contexts were released.
    CCaptureDeviceConfiguration Configuration;
    Channel->CopyConfiguration(Configuration);
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastDeviceInformation(Configuration);
    }
    // Configurations from conversations this engine opened are passed on only when
    // m_bForwardFromOutgoing is set. The local handlers above are told in either case.
    if (bAccepted || m_bForwardFromOutgoing)
    {
        // The received text would give the monitors the passwords, so it is replaced by one
        // written from the cleaned copy. If that can't be written, nothing is sent, and the
        // original text is not used in its place.
        if (bPasswordsCleared)
        {
            std::string Text;
            if (CreateXMLMessageString(Configuration, Text))
            {
                SendMessageToDeviceMonitors(Registered.Get(), Text);
            }
        }
        else
        {
            SendMessageToDeviceMonitors(Registered.Get(), pContext->GetMessageText(pBuffer));
        }
    }
    return true;
}

// Stores the status through the registry, then works from a copy: streams first, then local
// handlers, then a stop to the conversation used before, and finally the monitors. A status that
// the registry refuses has none of these effects.
bool CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext,
                                                                    SReceivedMessageBuffer* pBuffer)
{
    TVX_STATE_SCOPE("MPM::HCDSM");
    if (pContext == nullptr || pBuffer == nullptr || !pContext->AreMediaMessagesEnabled() ||
        m_pCaptureDeviceChannels == nullptr)
    {
        return false;
    }
    CStickyPtr<CCaptureDeviceChannel> Channel;
    // Filled by the registry when another conversation served the device before. The raw pointer
    // is used until the stop command is sent, so the holder has to stay in scope as long.
    CMessagingConnectionContext* pPrevious = nullptr;
    CStickyPtr<CMessagingConnectionContext> PreviousHolder;
    if (!m_pCaptureDeviceChannels->AddCaptureDeviceStatus(pContext, pContext->GetMessageElement(pBuffer),
                                                          Channel, pPrevious, PreviousHolder))
    {
        return false;
    }
    int32_t iDeviceID = Channel->GetDeviceID();
    TVX_STATE_VARIABLE(iDeviceID, esvtInt32);
    // A copy: the handlers may look devices up, which takes the registry's lock before a channel's,
    // so no channel lock may be held while they run.
    CCaptureDeviceStatus Status;
    Channel->CopyStatus(Status);
    // A previous conversation means the streams have to be asked for again, hence the restart
    // flag. A status arriving on the same conversation as before passes false.
    ApplyStatusToStreams(Channel.Get(), Status, pPrevious != nullptr);
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastDeviceStatus(Status);
    }
    // Tells the former conversation to stop, since the restart commands went to the channel's
    // default one; otherwise the device could go on sending the same streams over both.
    if (pPrevious != nullptr)
    {
        SCaptureDeviceCommand Stop;
        Stop.m_ectType = ectStopAllStreams;
        Stop.m_iDeviceID = iDeviceID;
        pPrevious->SendXmlMessage(Stop, URGENT_SEND_FLAGS);
    }
    if (pContext->IsServerSide() || m_bForwardFromOutgoing)
    {
        SendMessageToDeviceMonitors(Channel.Get(), pContext->GetMessageText(pBuffer));
    }
    return true;
}

// Needs the registry to accept the extension for this conversation first; Channel is filled by
// that call and is not usable if it fails.
bool CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(
    CMessagingConnectionContext* pContext, SReceivedMessageBuffer* pBuffer)
{
    TVX_STATE_SCOPE("MPM::HCDSEM");
    if (pContext == nullptr || pBuffer == nullptr || !pContext->AreMediaMessagesEnabled() ||
        m_pCaptureDeviceChannels == nullptr)
    {
        return false;
    }
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (!m_pCaptureDeviceChannels->AddCaptureDeviceStatusExtension(
            pContext, pContext->GetMessageElement(pBuffer), Channel))
    {
        return false;
    }
    // The copy is made only for the local handlers; the monitors get the received text, so without
    // handlers there is no need for a record.
    if (m_pMonitorHandlers != nullptr)
    {
        CCaptureDeviceStatusExtension Extension;
        Channel->CopyStatusExtension(Extension);
        m_pMonitorHandlers->BroadcastDeviceStatusExtension(Extension);
    }
    SendMessageToDeviceMonitors(Channel.Get(), pContext->GetMessageText(pBuffer));
    return true;
}

// Differs from the other handlers in its last step: local handlers get the full rules, while
// monitors never get the received text. Keep that split when changing what is forwarded.
bool CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext,
                                                                   SReceivedMessageBuffer* pBuffer)
{
    TVX_STATE_SCOPE("MPM::HCDRM");
    if (pContext == nullptr || pBuffer == nullptr || !pContext->AreMediaMessagesEnabled() ||
        m_pCaptureDeviceChannels == nullptr)
    {
        return false;
    }
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (!m_pCaptureDeviceChannels->AddCaptureDeviceRules(pContext, pContext->GetMessageElement(pBuffer),
                                                         Channel))
    {
        return false;
    }
    CCaptureDeviceRules Rules;
    Channel->CopyRules(Rules);
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastDeviceRules(Rules);
    }
    // The received text carries the outside streams' user names and passwords: monitors get the
    // rules rebuilt in their own form.
    CRulesForMonitor ForMonitor(Rules);
    // If the reduced form can't be written, the monitors get nothing. The result is still true,
    // because the rules were stored and the handlers told.
    std::string Text;
    if (CreateXMLMessageString(ForMonitor, Text))
    {
        SendMessageToDeviceMonitors(Channel.Get(), Text);
    }
    return true;
}

// ---- Channel validation and lookups ----

CCaptureDeviceChannel* CMessagingProtocolManagement::ValidateChannelForDevice(
    int32_t iDeviceID, CMessagingConnectionContext* pContext, CStickyPtr<CCaptureDeviceChannel>& Holder)
{
    // Answers whether this conversation may speak for the device: the device must not be local,
    // must be registered, and its channel must include the conversation. Knowing a device's
    // identifier is not enough.
    TVX_STATE_SCOPE("MPM::VCFD1");
    if (IsLocalDevice(iDeviceID) || m_pCaptureDeviceChannels == nullptr)
    {
        return nullptr;
    }
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (m_pCaptureDeviceChannels->FindDevice(iDeviceID, Channel) == nullptr ||
        !Channel->HasConnectionContext(pContext))
    {
        return nullptr;
    }
    // The channel is moved out only after the checks pass, so on failure the caller's holder keeps
    // what it had. The returned pointer is the one in Holder and must not be used beyond it.
    Holder = std::move(Channel);
    return Holder.Get();
}

bool CMessagingProtocolManagement::IsValidChannelForDevice(int32_t iDeviceID,
                                                           CMessagingConnectionContext* pContext)
{
    // For callers that need only the answer: the holder is local, so the channel reference is
    // given up on return and no pointer leaves the method.
    TVX_STATE_SCOPE("MPM::VCFD2");
    CStickyPtr<CCaptureDeviceChannel> Holder;
    return ValidateChannelForDevice(iDeviceID, pContext, Holder) != nullptr;
}

bool CMessagingProtocolManagement::HasDeviceConnections(int32_t iDeviceID)
{
    // A registered device may have no conversation at the moment, so finding the channel is not
    // enough. The order of the tests matters, as Channel is set only once FindDevice succeeds.
    TVX_STATE_SCOPE("MPM::GNDC");
    CStickyPtr<CCaptureDeviceChannel> Channel;
    return m_pCaptureDeviceChannels != nullptr &&
           m_pCaptureDeviceChannels->FindDevice(iDeviceID, Channel) != nullptr &&
           Channel->HasConnectionContexts();
}

// Shared path of the lookups below: a local handler wins over a registered channel, and its answer
// is final. If CopyLocal returns false, the registry is not tried. Both callbacks return whether
// they delivered something, and that becomes the lookup's result.
template <class FCopyLocal, class FCopyChannel>
bool CMessagingProtocolManagement::LookUpDevice(int32_t iDeviceID, FCopyLocal&& CopyLocal,
                                                FCopyChannel&& CopyChannel)
{
    if (m_pCaptureDeviceHandlers != nullptr)
    {
        CStickyPtr<ICaptureDeviceHandler> Handler;
        if (m_pCaptureDeviceHandlers->FindDevice(iDeviceID, Handler) != nullptr)
        {
            return CopyLocal(static_cast<IHasCaptureDeviceInformation&>(*Handler.Get()));
        }
    }
    // The copy is made under the registry's lock, whose reference keeps the channel: no reference
    // of the lookup's own is taken and dropped.
    return m_pCaptureDeviceChannels != nullptr &&
           m_pCaptureDeviceChannels->VisitDevice(iDeviceID, CopyChannel);
}

// True means that the device is known, locally or in the registry. If it is not, Configuration is
// left as the caller passed it, because neither callback runs.
bool CMessagingProtocolManagement::GetLastDeviceConfiguration(int32_t iDeviceID,
                                                              CCaptureDeviceConfiguration& Configuration)
{
    return LookUpDevice(
        iDeviceID,
        [&](IHasCaptureDeviceInformation& Local)
        {
            Configuration = Local.GetConfiguration();
            return true;
        },
        [&](CCaptureDeviceChannel& Channel)
        {
            Channel.CopyConfiguration(Configuration);
            return true;
        });
}

// Copies the whole list; GetDeviceFenceName is the cheaper way to get a single name, as it asks
// the channel directly.
bool CMessagingProtocolManagement::GetLastDeviceFences(int32_t iDeviceID, SGeofenceList& Fences)
{
    return LookUpDevice(
        iDeviceID,
        [&](IHasCaptureDeviceInformation& Local)
        {
            Fences = Local.GetFences();
            return true;
        },
        [&](CCaptureDeviceChannel& Channel)
        {
            Channel.CopyFences(Fences);
            return true;
        });
}

// The name comes from the status, not from the configuration. True says only that the device was
// found; the text is not checked for being empty.
bool CMessagingProtocolManagement::GetDeviceName(int32_t iDeviceID, std::wstring& Name)
{
    return LookUpDevice(
        iDeviceID,
        [&](IHasCaptureDeviceInformation& Local)
        {
            Name = Local.GetStatus().m_wsName;
            return true;
        },
        [&](CCaptureDeviceChannel& Channel)
        {
            Name = Channel.GetStatusName();
            return true;
        });
}

// Has no block to give for any device. The outputs are still cleared, so a caller that reuses its
// variables doesn't take an earlier result for this one.
bool CMessagingProtocolManagement::GetLastDeviceMemoryBlock(int32_t, CMemBlockPtr& Block, std::wstring& Text,
                                                            std::string& Text2)
{
    Block.Free();
    Text.clear();
    Text2.clear();
    return false;
}

// The record is copied before it is judged, so Status may be overwritten even when the result is
// false. For device 7, a copy whose identifier is 0 gives false, although the device itself was
// found.
bool CMessagingProtocolManagement::GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status)
{
    // A status has been received when the copy names the device.
    return LookUpDevice(
        iDeviceID,
        [&](IHasCaptureDeviceInformation& Local)
        {
            Status = Local.GetStatus();
            return Status.m_iDeviceID == iDeviceID;
        },
        [&](CCaptureDeviceChannel& Channel)
        {
            Channel.CopyStatus(Status);
            return Status.m_iDeviceID == iDeviceID;
        });
}

// Passes on the result of the fence search itself, so false can mean an unknown device as well as
// an index without a name.
bool CMessagingProtocolManagement::GetDeviceFenceName(int32_t iDeviceID, int32_t iIndex, std::wstring& Name)
{
    return LookUpDevice(
        iDeviceID,
        [&](IHasCaptureDeviceInformation& Local) { return Local.GetFences().GetFenceName(iIndex, Name); },
        [&](CCaptureDeviceChannel& Channel) { return Channel.GetFenceName(iIndex, Name); });
}

// Gives the rules as kept, not the reduced form that CRulesForMonitor writes. Code that sends them
// on to a monitor has to go through that form.
bool CMessagingProtocolManagement::GetLastDeviceRules(int32_t iDeviceID, CCaptureDeviceRules& Rules)
{
    return LookUpDevice(
        iDeviceID,
        [&](IHasCaptureDeviceInformation& Local)
        {
            Rules = Local.GetRules();
            return true;
        },
        [&](CCaptureDeviceChannel& Channel)
        {
            Channel.CopyRules(Rules);
            return true;
        });
}

// Unlike GetLastDeviceStatus, this does not test whether an extension was ever received: true
// means only that the device was found.
bool CMessagingProtocolManagement::GetLastDeviceStatusExtension(int32_t iDeviceID,
                                                                CCaptureDeviceStatusExtension& Extension)
{
    return LookUpDevice(
        iDeviceID,
        [&](IHasCaptureDeviceInformation& Local)
        {
            Extension = Local.GetStatusExtension();
            return true;
        },
        [&](CCaptureDeviceChannel& Channel)
        {
            Channel.CopyStatusExtension(Extension);
            return true;
        });
}

// ---- Events and histories ----

void CMessagingProtocolManagement::AddCaptureDeviceEvent(const SCaptureDeviceEvent& Event)
{
    // Offers the event to three independent receivers in turn: streams, history, local handlers.
    // Each is optional, and the absence of one does not keep the event from the others.
    TVX_STATE_SCOPE("MPM::ACDE");
    if (m_pMediaStreams != nullptr)
    {
        m_pMediaStreams->ApplyCaptureDeviceEvent(Event);
    }
    CMediaRecorderConfiguration* pSettings = GetRecordersStorageSettings();
    if (pSettings != nullptr && pSettings->m_bRecordEvents)
    {
        // With separate folders the history belongs to the device's channel, so this holder must
        // live until the event is written. With the shared history it stays empty.
        CStickyPtr<CCaptureDeviceChannel> Holder;
        IEventsHistory* pHistory = GetEventsHistory(Event.m_iDeviceID, Holder);
        if (pHistory != nullptr)
        {
            // Deferred history writes are never switched on in this engine: write at once.
            pHistory->LogEvent(Event, true, nullptr);
        }
    }
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastDeviceEvent(Event);
    }
}

// Picks the history for a device: none without storage settings, the shared one by default, or the
// channel's own with separate folders. In that last case an unregistered device has no history.
// The caller must keep Holder as long as it uses the result.
IEventsHistory* CMessagingProtocolManagement::GetEventsHistory(int32_t iDeviceID,
                                                               CStickyPtr<CCaptureDeviceChannel>& Holder)
{
    TVX_STATE_SCOPE("MPM::GREH");
    CMediaRecorderConfiguration* pSettings = GetRecordersStorageSettings();
    if (pSettings == nullptr)
    {
        return nullptr;
    }
    if (!pSettings->m_bSeparateDeviceFolders)
    {
        return m_pEventsHistory;
    }
    if (m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(iDeviceID, Holder) == nullptr)
    {
        return nullptr;
    }
    bool bCreated = false;
    IEventsHistory* pHistory = Holder->GetEventsHistory(GetSubsystemsFactory(), bCreated);
    // Set up only when the channel has just made its history; later calls return the same object
    // as it is. The settings must be in place before the caller's first write, which opens the
    // file.
    if (bCreated)
    {
        pHistory->SetDeviceID(iDeviceID);
        pHistory->SetStorageSettings(pSettings);
        pHistory->SetDeviceInformationSource(this);
        // A device's history opens its file on the first write and follows the days as the shared one.
        pHistory->SetOneFilePerDay(true);
    }
    return pHistory;
}

// Follows the same choice as GetEventsHistory, with the same duty to keep Holder alive, but for
// locations. The setup differs in one point: no device information source is given.
ILocationsHistory*
CMessagingProtocolManagement::GetLocationsHistory(int32_t iDeviceID,
                                                  CStickyPtr<CCaptureDeviceChannel>& Holder)
{
    TVX_STATE_SCOPE("MPM::GRLH");
    CMediaRecorderConfiguration* pSettings = GetRecordersStorageSettings();
    if (pSettings == nullptr)
    {
        return nullptr;
    }
    if (!pSettings->m_bSeparateDeviceFolders)
    {
        return m_pLocationsHistory;
    }
    if (m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(iDeviceID, Holder) == nullptr)
    {
        return nullptr;
    }
    bool bCreated = false;
    ILocationsHistory* pHistory = Holder->GetLocationsHistory(GetSubsystemsFactory(), bCreated);
    if (bCreated)
    {
        pHistory->SetDeviceID(iDeviceID);
        pHistory->SetStorageSettings(pSettings);
        pHistory->SetOneFilePerDay(true);
    }
    return pHistory;
}

// ---- Device clock ----

bool CMessagingProtocolManagement::ReadEarthTimeReference(uint64_t& uiNtpTime, uint64_t& uiLocalTime)
{
    // Without a synchronised clock the outputs stay untouched and the caller must not use them;
    // CalculateLatency then gives up for remote devices.
    if (m_pEarthTime == nullptr || !m_pEarthTime->IsSynchronised())
    {
        return false;
    }
    uiNtpTime = m_pEarthTime->GetServerTime();
    uiLocalTime = m_pEarthTime->GetLocalTime();
    return true;
}

// Local devices share this engine's clock, so a plain difference will do: media time 1200 and
// current time 1500 give 300. For others the device's channel does the calculation, and only after
// the clock reference has been checked. iLatency is meaningful only when the result is true.
bool CMessagingProtocolManagement::CalculateLatency(int32_t iDeviceID, int64_t iMediaTime,
                                                    int64_t iCurrentTime, int64_t& iLatency)
{
    TVX_STATE_SCOPE("MPM::CaLat");
    if (IsLocalDevice(iDeviceID))
    {
        if (iCurrentTime < iMediaTime)
        {
            return false;
        }
        // Subtracted as unsigned values because signed overflow is undefined in C++, and two
        // 64-bit times of opposite sign can lie too far apart for a signed difference.
        iLatency =
            static_cast<int64_t>(static_cast<uint64_t>(iCurrentTime) - static_cast<uint64_t>(iMediaTime));
        return true;
    }
    uint64_t uiNtpTime = 0;
    uint64_t uiLocalTime = 0;
    if (!ReadEarthTimeReference(uiNtpTime, uiLocalTime))
    {
        return false;
    }
    // The current time must not lie before the local time of the reference. The sign is tested
    // first, because the cast would turn -1 into the largest unsigned value, which would pass the
    // comparison.
    if (iCurrentTime < 0 || static_cast<uint64_t>(iCurrentTime) < uiLocalTime)
    {
        // Logs this warning once, as the check may fail for packet after packet. The level is
        // tested before the exchange, so a time when warnings are switched off doesn't use up that
        // one entry.
        if (IsLogLevelEnabled(m_pLogger, ellWarning) && !m_bNtpComparisonLogged.exchange(true))
        {
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Bad current timestamp comparison with NTP timestamp",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddInt64Parameter(L"Current", iCurrentTime);
                                   Record.AddInt64Parameter(L"NTP", static_cast<int64_t>(uiLocalTime));
                               });
        }
        return false;
    }
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(iDeviceID, Channel) == nullptr)
    {
        return false;
    }
    return Channel->CalculateLatency(iMediaTime, iCurrentTime, iLatency);
}

// ---- Maintenance messages about a device ----

bool CMessagingProtocolManagement::HandleSetDeviceAccessLevel(CMessagingConnectionContext* pContext,
                                                              const SMaintenanceMessage& Message)
{
    // Only a conversation of the device itself may say which level the server gave it.
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (ValidateChannelForDevice(Message.m_iDeviceID, pContext, Channel) == nullptr)
    {
        return false;
    }
    // Kept in the channel first, then announced, so a handler that looks at the channel during the
    // broadcast finds the new level.
    Channel->SetDeviceAccessLevel(Message.m_edalDeviceAccessLevel);
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->BroadcastDeviceAccessLevel(Message.m_iDeviceID, Message.m_edalDeviceAccessLevel);
    }
    return true;
}

bool CMessagingProtocolManagement::HandleDeviceAllowedFeatures(CMessagingConnectionContext* pContext,
                                                               const SMaintenanceMessage& Message)
{
    // Bound by the same rule as the access level: the message must come over a conversation of the
    // device it names, or nothing is changed.
    CStickyPtr<CCaptureDeviceChannel> Channel;
    if (ValidateChannelForDevice(Message.m_iDeviceID, pContext, Channel) == nullptr)
    {
        return false;
    }
    // Features are added one by one and none is taken away here, so a later message with a shorter
    // list doesn't withdraw earlier ones. An empty list changes nothing and still counts as
    // handled.
    for (EDeviceFeature edfFeature : Message.m_DeviceFeatures)
    {
        Channel->AddAllowedFeature(edfFeature);
    }
    return true;
}

} // namespace tvx
