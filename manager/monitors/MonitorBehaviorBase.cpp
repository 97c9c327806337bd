/*
 * Sorts incoming monitor messages and device packets by type and passes each to a virtual
 * operation that a derived behaviour may override, and sends device commands the other way.
 * Messages go through one switch, which hands over either the whole message or just the fields the
 * operation needs; fences are parsed first, and web text is converted to UTF-8. Commands need a
 * manager attached beforehand and are stamped with the handler index, so SetHandlerIndex has to
 * come before the first send.
 */
#include "manager/monitors/MonitorBehaviorBase.h"

#include <string>

#include "foundation/StateScope.h"
#include "foundation/Utf8.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "records/GeofenceList.h"
#include "records/MonitorMessage.h"

namespace tvx
{

namespace
{

// The attachment's length: 0 when none is attached, whatever DataSize announced, so that a
// handler is never told of bytes that are not there.
int32_t GetAttachedLength(const SMonitorMessage& Message)
{
    // Both conditions are needed: a null pointer with a size of 500 gives 0, and so does a
    // negative size with a pointer set.
    return Message.m_pData != nullptr && Message.m_iDataSize > 0 ? Message.m_iDataSize : 0;
}

} // namespace

CMonitorBehaviorBase::~CMonitorBehaviorBase() = default;

void CMonitorBehaviorBase::AttachProtocolManager(ICaptureDeviceCommandSender* pManager)
{
    // Assign references the new manager before it lets the old one go, and does nothing for the
    // one already held.
    m_pProtocolManager.Assign(pManager);
}

void CMonitorBehaviorBase::DetachProtocolManager()
{
    m_pProtocolManager.Assign(nullptr);
}

// Changes the caller's command: whatever chain it carried is replaced. Without a manager it
// returns before that, leaving the command as it was.
bool CMonitorBehaviorBase::SendCaptureDeviceCommand(SCaptureDeviceCommand& Command, bool bUrgent)
{
    TVX_STATE_SCOPE("MBB::SCDC");
    // The local holder keeps the manager referenced until the send returns, even if the call leads
    // back to DetachProtocolManager.
    CStickyPtr<ICaptureDeviceCommandSender> Manager(m_pProtocolManager);
    if (!Manager)
    {
        return false;
    }
    // The answer travels back along the chain, which starts here.
    Command.m_wsMonitorsChain.clear();
    // The chain was just emptied, so with handler index 7 it now names 7 alone.
    Command.PrependMonitorToChain(m_iHandlerIndex);
    return Manager->SendCaptureDeviceCommand(Command, bUrgent);
}

void CMonitorBehaviorBase::HandleMonitorMessage(const SMonitorMessage& Message)
{
    TVX_STATE_SCOPE("MBB::HMM");
    switch (Message.m_emmtType)
    {
        case emmtDeviceDisconnection:
            HandleDeviceDisconnection(Message.m_iDeviceID);
            break;
        case emmtDeviceTextMessage:
        case emmtMonitorTextMessage:
            // Both text types end here, and the operation gets no type, so an override cannot tell
            // a device's text from a monitor's.
            HandleTextMessage(Message.m_iDeviceID, Message.m_wsText);
            break;
        case emmtMediaFilesList:
            HandleMediaFilesList(Message);
            break;
        case emmtPlaybackInitialization:
            HandlePlaybackInitialization(Message);
            break;
        case emmtNodeConnection:
            HandleNodeConnection(Message);
            break;
        case emmtNodeDisconnection:
            HandleNodeDisconnection(Message);
            break;
        case emmtDiagnosticInformation:
            HandleDiagnosticInformation(Message.m_iDeviceID, Message.m_iIndex, Message.m_pData,
                                        GetAttachedLength(Message));
            break;
        case emmtWebContent:
            // The announced size chooses the source, not the attachment. A message that announces
            // bytes but has none attached gives the handler a length of 0 and does not fall back
            // to the text.
            if (Message.m_iDataSize != 0)
            {
                HandleWebContent(Message.m_iReceiveToken, Message.m_pData, GetAttachedLength(Message));
            }
            else
            {
                // The converted text lives only until the end of this block, so a handler that
                // needs the bytes later must copy them.
                const std::string sContent = WideToUtf8(Message.m_wsText);
                HandleWebContent(Message.m_iReceiveToken, reinterpret_cast<const uint8_t*>(sContent.data()),
                                 static_cast<int32_t>(sContent.size()));
            }
            break;
        case emmtDynamicInputPortDefinition:
            HandleDeviceInputsChange(Message.m_iDeviceID, Message.m_wsName, Message.m_iValue,
                                     Message.m_iDefaultValue);
            break;
        case emmtDynamicInputPortRemoved:
            HandleDeviceInputsState(Message.m_iDeviceID, Message.m_wsName);
            break;
        case emmtCallResponse:
            HandleCallResponse(Message.m_iDeviceID, Message.m_bEnable);
            break;
        case emmtNewMediaSection:
            HandleNewMediaSection(Message);
            break;
        case emmtMediaSectionNotFound:
            HandleMediaSectionNotFound(Message);
            break;
        case emmtAbstractPlaybackNotFound:
            HandleAbstractPlaybackNotFound(Message);
            break;
        case emmtDeviceGeoFences:
            HandleGeofencesMessage(Message);
            break;
        case emmtDeviceStorageConditions:
            HandleDeviceStorageConditions(Message);
            break;
        case emmtDeviceRoutingStatistics:
            HandleDeviceRoutingStatistics(Message);
            break;
        case emmtClientConnected:
        case emmtClientDisconnected:
        case emmtClientData:
            // The three client types share one operation, which gets the whole message and has to
            // look at m_emmtType itself; the control types below work the same way.
            HandleClientMessage(Message);
            break;
        case emmtControlConnected:
        case emmtControlDisconnected:
        case emmtControlData:
            HandleControlMessage(Message);
            break;
        case emmtSelfImageUpdate:
            HandleSelfImageUpdate(Message);
            break;
        default:
            break;
    }
}

void CMonitorBehaviorBase::HandleGeofencesMessage(const SMonitorMessage& Message)
{
    // The attachment is the UTF-8 text of a "tvx:Fences" document; one that is missing or does not
    // parse gives an empty list.
    SGeofenceList Fences;
    const int32_t iLength = GetAttachedLength(Message);
    if (iLength > 0)
    {
        Fences.FromPayloadText(Message.m_pData, static_cast<size_t>(iLength));
    }
    // Called with an empty list too, so an override cannot tell a missing or unreadable document
    // from one without fences.
    HandleDeviceGeofence(Message.m_iDeviceID, Fences);
}

void CMonitorBehaviorBase::HandleDevicePacketForMonitor(SBinaryPacketFields* pPacket)
{
    if (pPacket == nullptr)
    {
        return;
    }
    // Packets of other types are dropped silently. Neither branch completes or releases the
    // packet; this method just lends the pointer on.
    if (pPacket->m_bptPacketType == ebptChannelRates)
    {
        HandleChannelRatesPacket(pPacket);
    }
    else if (pPacket->m_bptPacketType == ebptRequest66)
    {
        HandleDevicePacketType66(pPacket);
    }
}

} // namespace tvx
