// The manager's side of remote monitors: their login (the "tvx:MonitorIdentification" message and
// the web front end's calls), the monitor channel each logged-in conversation carries and the sends
// through it, the "Device User" maintenance message, and the monitor side of a conversation's end.
#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "manager/GuestMonitorTermination.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/streams/MediaStreamsMap.h"
#include "platform/os/Clock.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/ReceivedMessageBuffer.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"

namespace tvx
{

namespace
{

// Goes with both kinds of message sent from here: the number given to a newly accepted monitor and
// the texts for a device's monitors.
constexpr uint32_t URGENT_SEND_FLAGS = 4;
// The conversation value that counts its failed logins (the web extensions use keys from 1 up, the
// remote monitor identifier -1).
constexpr int32_t FAILED_LOGINS_KEY = -2;
// How much of a name a peer gave the log keeps.
constexpr size_t LOGGED_NAME_LENGTH = 64;

} // namespace

// ---- Login ----

bool CMessagingProtocolManagement::HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext,
                                                                      SReceivedMessageBuffer* pBuffer)
{
    // Reads the login out of the message's XML and hands it on with a reply asked for. With a null
    // argument nothing is read and no login is tried.
    TVX_STATE_SCOPE("MPM::HMIM");
    if (pContext == nullptr || pBuffer == nullptr)
    {
        return true;
    }
    CMonitorIdentification Identification;
    Identification.FromXML(pContext->GetMessageElement(pBuffer));
    // The result is dropped on purpose of the signature: the method returns true for an accepted
    // and for a rejected login alike, so its caller can't tell the outcome from it.
    HandleMonitorIdentification(pContext, Identification, true);
    return true;
}

// Checks a login and, if it passes, gives the conversation its monitor channel. For a conversation
// that isn't in binary format and wants a reply, the result is that of sending the page, for a
// rejection as well as an acceptance, so true alone doesn't mean that the user is logged in.
bool CMessagingProtocolManagement::HandleMonitorIdentification(CMessagingConnectionContext* pContext,
                                                               const CMonitorIdentification& Identification,
                                                               bool bReply)
{
    TVX_STATE_SCOPE("MPM::HMI");
    if (pContext == nullptr)
    {
        return false;
    }
    // Conversations in binary format get no HTML page; for them the return value is the whole
    // answer.
    const bool bProductFraming = pContext->IsBinaryFormat();
    // A conversation this engine opened leads to the server it chose: nothing to check there.
    if (pContext->IsServerSide())
    {
        // The logout name and password are tested before the throttle and the rights table, so a
        // logout is neither held up by earlier failures nor counted as one.
        if (Identification.m_wsUserName == LOGOUT_USER_NAME && Identification.m_wsPassword == LOGOUT_PASSWORD)
        {
            CStickyPtr<CMonitorChannel> Channel;
            if (CMonitorChannel::FromContext(pContext, Channel) == nullptr)
            {
                return false;
            }
            // Logout takes two requests. The first finds the channel logged in, logs it out and
            // returns true; the next one with the same name and password finds the mark, clears it
            // and returns false, after which a further one would log out again.
            if (!Channel->IsLoggedOut())
            {
                Channel->Logout();
                // Has to follow Logout, because it asks for each device whether the conversation
                // may still see it.
                LeaveStreamsNoLongerVisible(pContext);
                return true;
            }
            Channel->ClearLoggedOut();
            return false;
        }
        // Comes before the password check: while the wait lasts even a correct password is
        // refused, and the attempt isn't counted as a further failure.
        if (!MayCheckLogin(pContext))
        {
            return false;
        }
        // Without a rights table no login from outside passes.
        if (m_pAccessRights == nullptr ||
            !m_pAccessRights->VerifyUserPassword(Identification.m_wsUserName, Identification.m_wsPassword))
        {
            RejectUserLogin(pContext, L"User Rejection (internal permissions)", Identification.m_wsUserName);
            CHttpConversation* pHttp = pContext->GetHttpConversation();
            if (!bReply || bProductFraming || pHttp == nullptr)
            {
                return false;
            }
            return pHttp->SendHtmlErrorPage("Invalid user name or password", true);
        }
    }
    // Reached after a verified password, or without any check on a conversation this engine
    // opened.
    AcceptRemoteMonitor(pContext, Identification);
    CHttpConversation* pHttp = pContext->GetHttpConversation();
    if (bReply && !bProductFraming && pHttp != nullptr)
    {
        return pHttp->SendHtmlRedirectPage(0, "user_menu", true);
    }
    return true;
}

// Tells whether a password may be tested now. Two limits apply: the failures of this conversation
// and the wait imposed on its remote address. Null and outgoing conversations pass. With bEnd a
// refused conversation is also disconnected; otherwise it stays open.
bool CMessagingProtocolManagement::MayCheckLogin(CMessagingConnectionContext* pContext, bool bEnd)
{
    if (pContext == nullptr || !pContext->IsServerSide())
    {
        return true;
    }
    const int32_t* piFailures = pContext->SetContextValue(FAILED_LOGINS_KEY, false);
    const CLoginThrottle::SSettings Settings = m_LoginThrottle.GetSettings();
    // No stored value means no failure so far. With a limit of 3, a count of 2 still lets a login
    // through and a count of 3 doesn't.
    if ((piFailures != nullptr && *piFailures >= Settings.m_iConversationFailures) ||
        m_LoginThrottle.GetWait(pContext->GetRemoteAddressText(), GetMonotonicMicroseconds()) > 0)
    {
        if (bEnd)
        {
            pContext->Disconnect();
        }
        return false;
    }
    return true;
}

// Counts a failure twice: in the manager's throttle under the remote address, which outlasts the
// conversation, and in a value of the conversation itself. Connecting again therefore resets only
// the second count.
void CMessagingProtocolManagement::CountFailedLogin(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr || !pContext->IsServerSide())
    {
        return;
    }
    const std::string Address = pContext->GetRemoteAddressText();
    uint64_t uiDelay = 0;
    // The record is written only when the throttle reports a delay for the address, not for each
    // failure.
    if (m_LoginThrottle.CountFailure(Address, GetMonotonicMicroseconds(), &uiDelay))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Logins from an address delayed after failures",
                           [&](SLogRecord& Record)
                           {
                               Record.AddUtf8StringParameter(L"Remote Address", Address);
                               // Microseconds to whole seconds, the rest dropped: 2500000 is
                               // logged as 2.
                               Record.AddIntParameter(L"Seconds", static_cast<int32_t>(uiDelay / 1000000));
                           });
    }
    int32_t* piFailures = pContext->SetContextValue(FAILED_LOGINS_KEY, true);
    // Incremented before the comparison, so the failure that reaches the limit ends the
    // conversation: with a limit of 3, the third one. MayCheckLogin uses the same limit and
    // refuses whatever login still arrives on it.
    if (piFailures != nullptr && ++*piFailures >= m_LoginThrottle.GetSettings().m_iConversationFailures)
    {
        pContext->Disconnect();
    }
}

// Counts the failure first, then logs it as part of an episode shared by all conversations;
// AcceptRemoteMonitor closes that episode. A null conversation is logged without connection
// details.
void CMessagingProtocolManagement::RejectUserLogin(CMessagingConnectionContext* pContext,
                                                   const wchar_t* wszText, const std::wstring& UserName)
{
    CountFailedLogin(pContext);
    LogEpisodeFailure(m_pLogger, ellWarning, wszText, m_UserRejectionEpisode,
                      [&](SLogRecord& Record)
                      {
                          Record.AddStringParameter(L"User Name", UserName.substr(0, LOGGED_NAME_LENGTH));
                          if (pContext != nullptr)
                          {
                              pContext->AddConnectionInfoToLog(Record);
                          }
                      });
}

// Marks the conversation as logged in and attaches a monitor channel to it. It checks no password
// itself, so callers must have settled that before.
void CMessagingProtocolManagement::AcceptRemoteMonitor(CMessagingConnectionContext* pContext,
                                                       const CMonitorIdentification& Identification)
{
    TVX_STATE_SCOPE("MPM::AMUFC");
    if (pContext == nullptr)
    {
        return;
    }
    // One accepted login ends the rejection episode, whichever conversation the rejections came
    // from.
    LogEpisodeEnd(m_pLogger, ellWarning, L"User Rejection", m_UserRejectionEpisode);
    pContext->MarkLoggedIn();
    CStickyPtr<CMonitorChannel> Channel;
    CMonitorChannel::FromContext(pContext, Channel);
    pContext->SetPeerName(Identification.m_wsUserName);
    // A repeated login on the same conversation keeps its channel and monitor number; only the
    // identification is added, and no new number is sent.
    if (Channel)
    {
        Channel->AddIdentification(Identification);
        return;
    }
    Channel = new (std::nothrow) AutoDeleteThreadObjectImpl<CMonitorChannel>();
    if (!Channel)
    {
        return;
    }
    Channel->SetConnectionContext(pContext);
    Channel->AddIdentification(Identification);
    // Only binary conversations are registered and told a monitor number. Others still get a
    // channel, attached below.
    if (pContext->IsBinaryFormat() && m_pMonitorChannels != nullptr)
    {
        const int32_t iMonitorId = m_pMonitorChannels->AddChannel(Channel.Get());
        // 0 means that no number was assigned, so there is nothing to tell the peer.
        if (iMonitorId != 0)
        {
            SMonitorMessage Message;
            Message.m_emmtType = emmtSetMonitorID;
            Message.m_iMonitorID = iMonitorId;
            pContext->SendXmlMessage(Message, URGENT_SEND_FLAGS);
            LogRecordIfEnabled(m_pLogger, ellInformation, L"Remote monitor accepted locally",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Remote ID", iMonitorId);
                                   pContext->AddConnectionInfoToLog(Record);
                               });
        }
    }
    pContext->SetDeviceChannel(Channel.Get());
}

// ---- The end of a monitor's conversation ----

void CMessagingProtocolManagement::HandleMonitorConnectionTermination(CMessagingConnectionContext* pContext)
{
    // Undoes what AcceptRemoteMonitor set up: registration, stream targets, then the links between
    // conversation and channel. Unlike the login methods it needs a non-null conversation.
    TVX_STATE_SCOPE("MPM::HMsCT");
    // A guest viewer's conversation takes its guest along; the outgoing conversation of a pushed
    // stream only when it ends for good (after a lost connection it connects again and the guest
    // starts over).
    if (pContext->IsServerSide() || !pContext->IsActive())
    {
        CGuestMonitorTermination::End(*this, pContext);
    }
    CStickyPtr<CMonitorChannel> Channel;
    if (CMonitorChannel::FromContext(pContext, Channel) == nullptr)
    {
        return;
    }
    const int32_t iMonitorId = Channel->GetMonitorId();
    // A channel without a number was never registered under one, so only the links remain to be
    // cut.
    if (iMonitorId != 0)
    {
        if (m_pMonitorChannels != nullptr)
        {
            m_pMonitorChannels->RemoveMonitorChannel(this, iMonitorId);
        }
        if (m_pMediaStreams != nullptr)
        {
            SMediaStreamKeyList Removed;
            // The target is the pair of kind and number, so monitor 7 isn't confused with a target
            // of another kind numbered 7. The keys handed back in Removed are those whose
            // streaming is then stopped.
            m_pMediaStreams->RemoveTargetFromStreams({emstkMonitor, iMonitorId}, Removed);
            for (const SMediaStreamKey& Key : Removed)
            {
                StopStreamingForTarget(Key);
            }
        }
    }
    // The conversation and its channel hold each other: both let go here.
    Channel->SetConnectionContext(nullptr);
    pContext->SetDeviceChannel(nullptr);
}

// Takes a monitor out of the streams of devices it may no longer see, while its conversation and
// channel stay. With streams from devices 3 and 5 and only 3 still visible, it leaves those of 5
// and keeps those of 3.
void CMessagingProtocolManagement::LeaveStreamsNoLongerVisible(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::LSNLV");
    CStickyPtr<CMonitorChannel> Channel;
    if (m_pMediaStreams == nullptr || CMonitorChannel::FromContext(pContext, Channel) == nullptr)
    {
        return;
    }
    const int32_t iMonitorId = Channel->GetMonitorId();
    if (iMonitorId == 0)
    {
        return;
    }
    std::vector<int32_t> Devices;
    // The device numbers are gathered into a list of their own first, since the loop changes the
    // streams as it goes.
    m_pMediaStreams->CollectDeviceIDs(Devices);
    for (const int32_t iDeviceID : Devices)
    {
        if (MayConversation(pContext, iDeviceID, edoSeeDevice))
        {
            continue;
        }
        SMediaStreamKeyList Removed;
        m_pMediaStreams->RemoveTargetFromDeviceStreams({emstkMonitor, iMonitorId}, iDeviceID, Removed);
        for (const SMediaStreamKey& Key : Removed)
        {
            StopStreamingForTarget(Key);
        }
    }
}

// Builds the stop command from a stream's key. The command names device, media type and channel
// but no monitor, so it belongs only to keys that a removal has handed back.
void CMessagingProtocolManagement::StopStreamingForTarget(const SMediaStreamKey& Key)
{
    SCaptureDeviceCommand Stop;
    Stop.m_ectType = ectStopStreaming;
    Stop.m_iDeviceID = Key.m_iDeviceID;
    Stop.m_emtMediaType = static_cast<EMediaType>(Key.m_iMediaType);
    Stop.m_iIndex = Key.m_iChannelIndex;
    SendCommandToDevice(Stop, nullptr, true);
}

// ---- The user of a device's own conversation ----

void CMessagingProtocolManagement::HandleDeviceUserMessage(CMessagingConnectionContext* pContext,
                                                           const SMaintenanceMessage& Message)
{
    CStickyPtr<CCaptureDeviceChannel> Device;
    const wchar_t* wszFailure = nullptr;
    // The name is accepted only from the conversation that the device's own channel uses; another
    // conversation can't rename the user of a device by giving its number. A missing channels
    // manager counts as the device being off-line.
    if (m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(Message.m_iDeviceID, Device) == nullptr)
    {
        wszFailure = L"No on-line device for device user message";
    }
    else if (!Device->HasConnectionContext(pContext))
    {
        wszFailure = L"Invalid context for device user message";
    }
    if (wszFailure == nullptr)
    {
        Device->SetDeviceUserName(Message.m_wsName);
        return;
    }
    LogRecordIfEnabled(m_pLogger, ellWarning, wszFailure,
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"Device ID", Message.m_iDeviceID);
                           Record.AddStringParameter(L"User name", Message.m_wsName);
                       });
}

// ---- Sends to monitor channels ----

bool CMessagingProtocolManagement::PreparePacketForMonitorSend(SBinaryPacketFields* pPacket,
                                                               bool* pbReturnPacket)
{
    // On failure the packet's send state and *pbReturnPacket are left untouched, so the caller's
    // own initial value stands.
    if (!pPacket->CreatePacketFromInfo())
    {
        return false;
    }
    {
        // The three fields change together under the packet's lock, which is released before the
        // out value is written.
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        // Set, not added to: the packet must have no other send pending when it comes here.
        pPacket->m_iPendingSends = 1;
        pPacket->m_ppsPoolStatus = eppsSendOnce;
        pPacket->m_bInTransit = true;
    }
    if (pbReturnPacket != nullptr)
    {
        *pbReturnPacket = false;
    }
    return true;
}

// A failed send is both reported to the device handlers and returned to the caller. The channel
// must not be null.
bool CMessagingProtocolManagement::SendDevicePacketToMonitor(CMonitorChannel* pChannel,
                                                             SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("MPM::SDPTM2");
    const bool bSent = pChannel->SendDataPacket(pPacket);
    if (!bSent && m_pCaptureDeviceHandlers != nullptr)
    {
        m_pCaptureDeviceHandlers->HandlePacketSendFailure();
    }
    return bSent;
}

// Sends a text to the monitors of a device. A null channel is allowed: the device number is then 0
// and no held media is sent. Empty text sends nothing at all, held media included.
void CMessagingProtocolManagement::SendMessageToDeviceMonitors(CCaptureDeviceChannel* pChannel,
                                                               const std::string& Text)
{
    if (m_pMonitorChannels == nullptr || Text.empty())
    {
        return;
    }
    if (pChannel != nullptr)
    {
        // Media held back for the device goes out before the text, so that the message doesn't
        // overtake it.
        SendHeldMediaFirst(pChannel->GetDeviceID());
    }
    // The length is the count of bytes without a closing zero, and it has to fit into 32 signed
    // bits.
    m_pMonitorChannels->SendMessageToDeviceMonitors(
        reinterpret_cast<const uint8_t*>(Text.data()), static_cast<int32_t>(Text.size()), pChannel,
        pChannel != nullptr ? pChannel->GetDeviceID() : 0, URGENT_SEND_FLAGS);
}

} // namespace tvx
