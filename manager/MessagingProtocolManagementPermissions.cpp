// The manager's decisions about what a conversation's user may do with a device: the level of a
// conversation on a device, the permission of a device command that arrives from a conversation
// (refused commands are answered with "Device Command Rejected"), and the "Allow User Device Access"
// request by which the users of two devices grant each other access or withdraw it.
//
// No outside rules provider is installed in this engine, so the access-rights table decides, through
// CDeviceRightsPolicy (which also holds why a conversation this engine opened has level 8). An access
// request changes the table only once its source user has been found among the logins of the
// requesting conversation.
#include <string>
#include <vector>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceHandler.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannel.h"
#include "platform/statereport/StateReport.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/ReceivedMessageBuffer.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"

namespace tvx
{

namespace
{

// Turns a conversation into a rights query, lets the policy judge it, and acts on the verdict.
// DescribeConversation is the common source for both the yes-or-no check in MayConversation and
// the level lookups, so they classify a peer alike. An incoming command is read, checked, possibly
// trimmed, tagged with the sender's monitor and sent on, and a failure in the later steps is
// answered with a rejection. An access request first passes all its identity checks, then edits
// the shared access-rights table, and only afterwards tells the affected conversations their new
// levels, which are computed from that table.
constexpr uint32_t URGENT_SEND_FLAGS = 4;
constexpr char XML_DECLARATION[] = "<?xml version='1.0' encoding='UTF-8'?>";

// The three parameters every refusal of an access request is logged with.
void LogAccessRefusal(ILogger* pLogger, const wchar_t* wszText, const SCaptureDeviceCommand& Command)
{
    LogRecordIfEnabled(pLogger, ellWarning, wszText,
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"Source device ID", Command.m_iSourceDeviceID);
                           Record.AddStringParameter(L"Source user name", Command.m_wsName);
                           Record.AddIntParameter(L"Target device ID", Command.m_iDeviceID);
                       });
}

} // namespace

// ---- Levels and the rights policy ----

SDeviceRightsQuery CMessagingProtocolManagement::DescribeConversation(CMessagingConnectionContext* pContext,
                                                                      int32_t iDeviceID)
{
    // Fields not set below keep their initial values. The tests run from the most specific origin
    // to the least: no conversation, opened here, logged in, then anonymous.
    SDeviceRightsQuery Query;
    if (pContext == nullptr)
    {
        Query.m_eckKind = eckLocal;
        return Query;
    }
    // This test precedes the monitor lookup, so a conversation opened from this side counts as
    // such even if it has a monitor channel, and the table is not asked.
    if (!pContext->IsServerSide())
    {
        Query.m_eckKind = eckOpenedHere;
        return Query;
    }
    CStickyPtr<CMonitorChannel> Monitor;
    if (CMonitorChannel::FromContext(pContext, Monitor) != nullptr)
    {
        Query.m_eckKind = eckLoggedIn;
        Query.m_iOwnMonitorID = Monitor->GetMonitorId();
        if (m_pAccessRights != nullptr)
        {
            // Device 0 stands for no particular device: the monitor's default level is used in
            // place of a device entry.
            Query.m_iTableLevel = iDeviceID != 0 ? Monitor->GetDeviceAccessLevel(iDeviceID, m_pAccessRights)
                                                 : Monitor->GetDefaultAccessLevel(m_pAccessRights);
        }
        return Query;
    }
    Query.m_eckKind = eckAnonymous;
    // An anonymous peer gets a level from the table only while the table admits unlisted users;
    // otherwise the query's initial level stands.
    if (m_pAccessRights != nullptr && m_pAccessRights->GetAllowUnlistedUsers())
    {
        Query.m_iTableLevel =
            iDeviceID != 0 ? m_pAccessRights->GetDeviceLevel(iDeviceID) : m_pAccessRights->GetDefaultLevel();
    }
    return Query;
}

// Adds what the operation needs to the description of the conversation and leaves the decision to
// the policy. A null context is accepted and is judged as local.
bool CMessagingProtocolManagement::MayConversation(CMessagingConnectionContext* pContext, int32_t iDeviceID,
                                                   EDeviceOperation edoOperation, int32_t iRequiredLevel,
                                                   int32_t iChainFirstID)
{
    TVX_STATE_SCOPE("MPM::MayC");
    SDeviceRightsQuery Query = DescribeConversation(pContext, iDeviceID);
    Query.m_iRequiredLevel = iRequiredLevel;
    Query.m_iChainFirstID = iChainFirstID;
    // Whether the device is held by this conversation is looked up only for speaking on a device's
    // behalf, and only with a real context and device; in other cases the flag keeps its initial
    // value.
    if (edoOperation == edoSpeakForDevice && pContext != nullptr && iDeviceID != 0)
    {
        Query.m_bHeldByDevice = IsValidChannelForDevice(iDeviceID, pContext);
    }
    return CDeviceRightsPolicy::IsAllowed(edoOperation, Query);
}

int32_t CMessagingProtocolManagement::GetDeviceAccessLevel(int32_t iDeviceID,
                                                           CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::GDAL");
    TVX_STATE_VARIABLE(iDeviceID, esvtInt32);
    return CDeviceRightsPolicy::GetLevel(DescribeConversation(pContext, iDeviceID));
}

// The conversation's general level, obtained by asking about device 0, so no single device's entry
// decides it.
int32_t CMessagingProtocolManagement::GetContextAccessLevel(CMessagingConnectionContext* pContext)
{
    return CDeviceRightsPolicy::GetLevel(DescribeConversation(pContext, 0));
}

// ---- Command permissions ----

bool CMessagingProtocolManagement::AcceptCaptureDeviceCommandPermissions(
    SCaptureDeviceCommand& Command, CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::ACDCP");
    int32_t iDeviceID = Command.m_iDeviceID;
    TVX_STATE_VARIABLE(iDeviceID, esvtInt32);
    // A command is checked by its type's level whatever role it claims. The server's own storage
    // (a storage type that names this server) is checked by the requester's own level, since its
    // DeviceID numbers a server, not a device; each stored file is checked again when it is used.
    const bool bStorage = Command.IsServerStorageCommand() && IsServerStorageType(Command.m_ectType);
    const int32_t iRequired = Command.GetRequiredAccessLevel();
    // Storage commands pass 0 as the device. A storage command with DeviceID 5 is therefore judged
    // by the requester's default level, and not by whatever level the table holds for device 5.
    if (!MayConversation(pContext, bStorage ? 0 : iDeviceID, bStorage ? edoStorage : edoCommand, iRequired))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Command Rejection (internal permissions)",
                           [&](SLogRecord& Record)
                           {
                               Record.AddTextParameter(L"Command", Command.GetTypeName());
                               if (pContext != nullptr)
                               {
                                   pContext->AddConnectionInfoToLog(Record);
                               }
                           });
        return false;
    }
    // Changing a channel's attributes can be allowed below administrative level, but its name and
    // enabled state cannot be changed that way. The command is not refused: those two fields are
    // put back to the present values, and the caller forwards the altered command.
    if (Command.m_ectType == ectSetChannelAttributes &&
        !IsAccessLevelAtLeast(GetDeviceAccessLevel(iDeviceID, pContext), edalAdministrative))
    {
        KeepChannelNameAndEnable(Command);
    }
    return true;
}

// Overwrites the two fields in the caller's command with those in the device's current status
// record, so applying the command leaves them as they are.
void CMessagingProtocolManagement::KeepChannelNameAndEnable(SCaptureDeviceCommand& Command)
{
    CCaptureDeviceStatus Status;
    CStickyPtr<ICaptureDeviceHandler> Local;
    if (!CopyDeviceRecords(Command.m_iDeviceID, &Status, nullptr, Local))
    {
        return;
    }
    // Points into Status, so it is valid only while that local copy lives; the fields are copied
    // out before the method returns.
    const SChannelStatusCommon* pChannel = nullptr;
    const auto Pick = [&](const auto& Channels)
    {
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned one. With two channels, indexes 0 and 1 pick an entry, while -1 and 2 leave the
        // pointer null.
        if (Command.m_iIndex >= 0 && static_cast<size_t>(Command.m_iIndex) < Channels.size())
        {
            pChannel = &Channels[static_cast<size_t>(Command.m_iIndex)];
        }
    };
    switch (Command.m_emtMediaType)
    {
        case emtVideo:
            Pick(Status.m_VideoChannels);
            break;
        case emtAudio:
            Pick(Status.m_AudioChannels);
            break;
        case emtAudioOut:
            Pick(Status.m_AudioOutChannels);
            break;
        default:
            break;
    }
    // A channel the device does not have cannot be renamed by the command either.
    if (pChannel != nullptr)
    {
        Command.m_wsName = pChannel->m_wsName;
        Command.m_bEnable = pChannel->m_bEnable;
    }
}

// ---- Commands from conversations ----

bool CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext,
                                                                     SReceivedMessageBuffer* pBuffer)
{
    // The early returns below send the peer no answer. Once the command has been read and its
    // device and type accepted, every failure is answered with a rejection.
    TVX_STATE_SCOPE("MPM::HCDCmdM");
    if (pContext == nullptr || pBuffer == nullptr || !pContext->AreMediaMessagesEnabled())
    {
        return false;
    }
    const XmlElement Element = pContext->GetMessageElement(pBuffer);
    SCaptureDeviceCommand Command;
    CMemBlockPtr Payload;
    if (!ReadRecordWithPayload(pContext, pBuffer, Command, Payload))
    {
        return false;
    }
    // Zero and negative DeviceIDs are dropped before the permission check, where 0 would mean the
    // conversation's default level.
    if (Command.m_iDeviceID <= 0)
    {
        return false;
    }
    if (Command.m_ectType == ectUndefined)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning,
                           L"Undefined capture device command - version incompatibility",
                           [&](SLogRecord& Record)
                           {
                               std::wstring Type;
                               // The type was not recognised, so the record holds no usable name;
                               // the log takes the raw attribute text from the message instead.
                               if (Element.GetAttribute(L"tvx:Type", Type))
                               {
                                   Record.AddStringParameter(L"Command", Type);
                               }
                           });
        return false;
    }
    int32_t ectCommandType = Command.m_ectType;
    TVX_STATE_VARIABLE(ectCommandType, esvtInt32);
    bool bResult = false;
    if (AcceptCaptureDeviceCommandPermissions(Command, pContext))
    {
        CStickyPtr<CMonitorChannel> Monitor;
        if (CMonitorChannel::FromContext(pContext, Monitor) != nullptr)
        {
            // The sender's monitor goes on the chain before the command leaves. If sending then
            // fails, the rejection carries the chain with this monitor in it, whereas a command
            // refused for its permissions is returned with the chain it arrived with.
            Command.PrependMonitorToChain(Monitor->GetMonitorId());
            bResult = SendCommandToDevice(Command, pContext, IsNotFileContentRequest(Command.m_ectType));
        }
        else
        {
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Command Rejection (no monitor channel)",
                               [&](SLogRecord& Record)
                               { Record.AddTextParameter(L"Command", Command.GetTypeName()); });
        }
    }
    if (!bResult)
    {
        RejectDeviceCommand(Command, pContext);
    }
    return bResult;
}

// Sends the command back inside the rejection as XML text, so the peer can tell which command was
// refused. The context must not be null. If the command cannot be written out, no rejection is
// sent.
void CMessagingProtocolManagement::RejectDeviceCommand(SCaptureDeviceCommand& Command,
                                                       CMessagingConnectionContext* pContext)
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:CaptureDeviceCommand", TVX_NAMESPACE_URI);
    std::string Body;
    if (!Command.Sync(Root, true) || !Document.ToUtf8Text(Body))
    {
        return;
    }
    SMonitorMessage Rejection;
    Rejection.m_emmtType = emmtDeviceCommandRejected;
    // The chain is also copied to the outer message, so it can be read without parsing the
    // embedded command.
    Rejection.m_wsMonitorsChain = Command.m_wsMonitorsChain;
    Rejection.m_wsValueText = Utf8ToWide(XML_DECLARATION + Body);
    pContext->SendXmlMessage(Rejection, 0);
}

// ---- "Allow User Device Access" ----

void CMessagingProtocolManagement::SendDeviceAccessLevel(CMessagingConnectionContext* pContext,
                                                         int32_t iDeviceID)
{
    // The level is worked out at the moment of sending, so a caller that edits the table must
    // finish the edit first or the peer is told the old level. The context must not be null.
    SMaintenanceMessage Message;
    Message.m_emntType = emntSetDeviceAccessLevel;
    Message.m_iDeviceID = iDeviceID;
    Message.m_edalDeviceAccessLevel =
        static_cast<EDeviceAccessLevel>(GetDeviceAccessLevel(iDeviceID, pContext));
    pContext->SendXmlMessage(Message, URGENT_SEND_FLAGS);
}

// True means the request ends here, whether it was carried out or refused; refusals are only
// logged. False leaves it to the caller, either because the conversation is not server-side or
// because the target's user still has to decide.
bool CMessagingProtocolManagement::ForwardAllowUserDeviceAccessRequest(SCaptureDeviceCommand& Command,
                                                                       CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::FAUDAR");
    if (pContext == nullptr || !pContext->IsServerSide())
    {
        return false;
    }
    if (m_pCaptureDeviceChannels == nullptr || m_pAccessRights == nullptr)
    {
        return true;
    }
    CStickyPtr<CCaptureDeviceChannel> Source;
    if (m_pCaptureDeviceChannels->FindDevice(Command.m_iSourceDeviceID, Source) == nullptr)
    {
        LogAccessRefusal(m_pLogger, L"Source device not found for access", Command);
        return true;
    }
    // A peer may offer only a device it holds itself. Without this check, it could open another
    // peer's device to the target user.
    if (!Source->HasConnectionContext(pContext))
    {
        LogAccessRefusal(m_pLogger, L"Source device does not belong to requesting peer", Command);
        return true;
    }
    CStickyPtr<CCaptureDeviceChannel> Target;
    if (m_pCaptureDeviceChannels->FindDevice(Command.m_iDeviceID, Target) == nullptr)
    {
        LogAccessRefusal(m_pLogger, L"Target device not found for access", Command);
        return true;
    }
    CStickyPtr<CMessagingConnectionContext> TargetContext;
    // The target user is taken from the target device's own conversation and its signed-in
    // identity, not from the request, so the requester cannot choose who gains access.
    if (Target->GetDefaultContext(TargetContext) == nullptr)
    {
        LogAccessRefusal(m_pLogger, L"No target context", Command);
        return true;
    }
    CStickyPtr<CMonitorChannel> TargetMonitor;
    if (CMonitorChannel::FromContext(TargetContext.Get(), TargetMonitor) == nullptr)
    {
        LogAccessRefusal(m_pLogger, L"No target monitor channel", Command);
        return true;
    }
    CMonitorIdentification TargetUser;
    if (!TargetMonitor->GetSignedInIdentification(TargetUser))
    {
        LogAccessRefusal(m_pLogger, L"No target monitor identification", Command);
        return true;
    }
    // The source user must be one who logged in on the requesting conversation, before the table
    // changes in either direction: otherwise any peer could lower any user's level by naming them.
    CStickyPtr<CMonitorChannel> SourceMonitor;
    if (CMonitorChannel::FromContext(pContext, SourceMonitor) == nullptr)
    {
        LogAccessRefusal(m_pLogger, L"No source monitor channel", Command);
        return true;
    }
    if (!SourceMonitor->FindUserByName(Command.m_wsName))
    {
        LogAccessRefusal(m_pLogger, L"Source user identification could not be verified", Command);
        return true;
    }

    // The two flags record whose rights changed: source for the requesting user's level on the
    // target device, target for the target user's level on the source device. Each conversation is
    // notified only if its own flag is set.
    const bool bGrant = Command.m_bEnable;
    bool bSourceChanged = false;
    bool bTargetChanged = false;
    CAccessRightsTable& Table = *m_pAccessRights;
    if (bGrant)
    {
        // A grant may name a device or user the table has not seen yet. Both are added before the
        // entry that links them is looked up or created.
        if (Table.FindDevice(Command.m_iSourceDeviceID) < 0)
        {
            Table.AddDevice(Command.m_iSourceDeviceID, Source->GetConfigurationPassword());
            bTargetChanged = true;
        }
        if (Table.FindUser(TargetUser.m_wsUserName) < 0)
        {
            Table.AddUser(TargetUser.m_wsUserName, TargetUser.m_wsPassword, false);
            bTargetChanged = true;
        }
    }
    else
    {
        // A withdrawal works in both directions. Here the source user's own level on the target
        // device is lowered, while the target user's entry for the source device is removed
        // further down.
        const int32_t iEntry = Table.FindUserDeviceEntry(Command.m_wsName, Command.m_iDeviceID);
        std::wstring wsUser;
        int32_t iDevice = 0;
        int32_t iLevel = 0;
        // Only a higher level is lowered, so an entry already at or below searchable is left alone
        // and causes no notification.
        if (iEntry >= 0 && Table.GetUserDeviceEntry(iEntry, wsUser, iDevice, iLevel) &&
            iLevel > edalSearchable)
        {
            Table.SetUserDeviceEntry(iEntry, wsUser, iDevice, edalSearchable);
            bSourceChanged = true;
        }
    }
    const int32_t iEntry = Table.FindUserDeviceEntry(TargetUser.m_wsUserName, Command.m_iSourceDeviceID);
    if (iEntry >= 0)
    {
        std::wstring wsUser;
        int32_t iDevice = 0;
        int32_t iLevel = 0;
        if (!bGrant)
        {
            // The removal stands first in the expression so that it always runs; with the flag
            // first, a true flag would skip it.
            bTargetChanged = Table.RemoveUserDeviceEntry(iEntry) || bTargetChanged;
        }
        else if (Table.GetUserDeviceEntry(iEntry, wsUser, iDevice, iLevel) && iLevel < edalActive)
        {
            // A grant only raises: an entry already at active or above is kept, so repeating a
            // grant does not reduce a higher level.
            Table.SetUserDeviceEntry(iEntry, wsUser, iDevice, edalActive);
            bTargetChanged = true;
        }
    }
    else if (bGrant)
    {
        Table.AddUserDeviceEntry(TargetUser.m_wsUserName, Command.m_iSourceDeviceID, edalActive);
        bTargetChanged = true;
    }
    // By now all table edits are done, so both the level sent and the check of visible streams use
    // the new rights.
    if (bSourceChanged)
    {
        SendDeviceAccessLevel(pContext, Command.m_iDeviceID);
        LeaveStreamsNoLongerVisible(pContext);
    }
    if (bTargetChanged)
    {
        SendDeviceAccessLevel(TargetContext.Get(), Command.m_iSourceDeviceID);
        LeaveStreamsNoLongerVisible(TargetContext.Get());
    }
    // A withdrawal needs no consent and ends here. A grant ends here only if the source user
    // already has active level on the target device. The code above never raises that level, so
    // otherwise the target's user must be asked.
    if (!bGrant || Table.IsUserDeviceLevelAllowed(Command.m_wsName, Command.m_iDeviceID, edalActive))
    {
        return true;
    }
    // The target learns of the source device; its user then decides on the forwarded request.
    std::vector<std::string> Texts;
    // If the device messages cannot be built, the request is not forwarded, since the target would
    // be asked about a device it was not told of. The grant already entered in the table stays.
    if (!BuildDeviceMessagesForMonitor(*Source, &Texts, TargetContext.Get()))
    {
        return true;
    }
    // These messages are sent before false is returned, so the description of the source device is
    // on its way before the caller forwards the request.
    TargetContext->SendXmlTextMessages(Texts, URGENT_SEND_FLAGS);
    return false;
}

} // namespace tvx
