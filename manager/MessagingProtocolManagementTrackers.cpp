// The GPS trackers of CMessagingProtocolManagement: tracker texts from datagrams and TCP
// conversations find the device their IMEI stands for, keep a conversation, give the device a
// channel within the mobile streamers limit, and feed its position, satellites, battery and signal
// to the monitor handlers.
#include <cmath>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/devices/HasCaptureDeviceInformation.h"
#include "manager/devices/TrackerInformationRetriever.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/monitors/MonitorHandler.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/TrackerMessage.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceConfiguration.h"
#include "transport/PacketsReceiver.h"
#include "transport/PacketsSender.h"

namespace tvx
{

namespace
{

// Location flags: 8 position, 16 altitude, 2 satellites count.
constexpr uint32_t LOCATION_POSITION = 8;
// Set only together with the position flag in this code: a count that comes without a position
// goes out in a satellites packet instead.
constexpr uint32_t LOCATION_SATELLITES = 2;
// Battery flags: 4 charge part.
constexpr uint32_t BATTERY_CHARGE_PART = 4;

// The quality (0 to 1) in 255ths, truncated and taken modulo 256; what no number is gives 0.
uint8_t SignalQualityByte(double dQuality)
{
    // The fraction goes before the modulo: a quality of 0.5 gives 127.5 steps and the byte 127,
    // and 1.0 gives exactly 255.
    const double dSteps = std::trunc(dQuality * 255.0);
    // NaN and the infinities have to leave here, because converting them to an integer is
    // undefined.
    if (!std::isfinite(dSteps))
    {
        return 0;
    }
    // The remainder keeps the sign of the steps, so it lies between -255 and 255. A quality of
    // 1.01 gives 257 steps and wraps to 1.
    double dByte = std::fmod(dSteps, 256.0);
    if (dByte < 0)
    {
        // Lifts a negative remainder into the byte's range: a quality of -0.5 gives -127 steps,
        // which become 129.
        dByte += 256.0;
    }
    return static_cast<uint8_t>(dByte);
}

// Device identifiers come from anyone's datagrams: at most this many characters reach a line.
constexpr size_t LOGGED_IMEI_CHARACTERS = 32;

// The length is added only when the text was cut, so a record without "IMEI Length" shows the
// whole identifier.
void AddImei(SLogRecord& Record, const std::string& Imei)
{
    Record.AddUtf8StringParameter(L"IMEI", Imei.substr(0, LOGGED_IMEI_CHARACTERS));
    if (Imei.size() > LOGGED_IMEI_CHARACTERS)
    {
        Record.AddInt64Parameter(L"IMEI Length", static_cast<int64_t>(Imei.size()));
    }
}

// The tracker's state as the packet a device of ours would have sent, in a pool packet, for the
// remote monitors; null (the local handlers still hear of it) when the pool has none free or the
// packet cannot be built.
template <typename FBuild>
SBinaryPacketFields* BuildStatePacket(CMessagingProtocolManagement& Manager, uint32_t uiType, FBuild&& Build)
{
    SBinaryPacketFields* pPacket = Manager.AllocateBinaryPacket(uiType);
    if (pPacket != nullptr && !Build(*pPacket))
    {
        // The caller gets null and could not return the packet itself, so one that failed to build
        // goes back to the pool here.
        pPacket->ReturnToPool();
        pPacket = nullptr;
    }
    return pPacket;
}

} // namespace

std::string CMessagingProtocolManagement::GetLastUnknownImei()
{
    // The returned copy is made before the lock is released, so a packet that stores another
    // identifier meanwhile cannot disturb it.
    CMutualExclusionLock Lock(m_LastUnknownImeiLock);
    return m_LastUnknownImei;
}

// The result tells whether the bytes were a tracker message, not whether its device was accepted:
// HandleTrackerPacket reports nothing back. False means that nothing was handled.
bool CMessagingProtocolManagement::HandleTrackerDatagram(IPacketsReceiver* pReceiver,
                                                         INetworkConnectionsProvider* pProvider,
                                                         const char* szSender, int iSenderPort,
                                                         CMessagingConnectionContext* pContext,
                                                         const uint8_t* pData, int iLength)
{
    STrackerMessage Message;
    if (pData == nullptr || iLength <= 0 || !Message.Parse(reinterpret_cast<const char*>(pData), iLength))
    {
        return false;
    }
    // A null sender becomes an empty text, since a std::string must not be built from a null
    // pointer.
    HandleTrackerPacket(pReceiver, pProvider, szSender != nullptr ? szSender : "", iSenderPort, pContext,
                        Message);
    // "*HQ," trackers wait for their acknowledgement, which leaves from the socket they wrote to.
    if (Message.m_iKind == etmkHq && pReceiver != nullptr)
    {
        std::string Reply;
        Message.BuildReply(Reply);
        CStickyPtr<IPacketsSender> Sender(pReceiver->CreateSender());
        // A reply that finds no sender or no target is dropped silently; the datagram still counts
        // as handled.
        if (Sender && Sender->SetTarget(szSender, true, false, iSenderPort))
        {
            Sender->Send(reinterpret_cast<const uint8_t*>(Reply.data()), static_cast<int>(Reply.size()),
                         nullptr, 0);
        }
    }
    return true;
}

// Works as a row of gates: retriever, known device, valid identifier, not a local device,
// conversation, channel. The first that fails ends the handling, and no state is distributed. The
// tests that need no conversation come first, so that a packet from an unknown device starts no
// session. A null pContext asks for a datagram session; otherwise the given conversation is used.
void CMessagingProtocolManagement::HandleTrackerPacket(IPacketsReceiver* pReceiver,
                                                       INetworkConnectionsProvider* pProvider,
                                                       const std::string& RemoteAddress, int iRemotePort,
                                                       CMessagingConnectionContext* pContext,
                                                       const STrackerMessage& Message)
{
    TVX_STATE_SCOPE("MPM::HTP");
    if (m_pTrackerRetriever == nullptr)
    {
        LogEpisodeFailure(m_pLogger, ellWarning, L"Tracker packet but missing information retriever",
                          m_NoTrackerRetrieverEpisode,
                          [&](SLogRecord& Record) { AddImei(Record, Message.m_DeviceId); });
        return;
    }
    CStickyPtr<IHasCaptureDeviceInformation> Device;
    // Both the result and the pointer are tested, because everything below dereferences Device.
    if (m_pTrackerRetriever->RetrieveDeviceInformation(Message.m_DeviceId, Device) == nullptr || !Device)
    {
        {
            // The lock lives only in this inner block, so the logging below does not run while it
            // is held.
            CMutualExclusionLock Lock(m_LastUnknownImeiLock);
            m_LastUnknownImei = Message.m_DeviceId;
        }
        LogEpisodeFailure(m_pLogger, ellWarning, L"Tracker packet for unknown device",
                          m_UnknownTrackerEpisode,
                          [&](SLogRecord& Record) { AddImei(Record, Message.m_DeviceId); });
        return;
    }
    // The episode is one member shared by all trackers, so a packet from any known device ends it,
    // even while another tracker is still unknown.
    LogEpisodeEnd(m_pLogger, ellWarning, L"Tracker packet for unknown device", m_UnknownTrackerEpisode);
    const int32_t iDeviceID = Device->GetConfiguration().m_iDeviceID;
    // The casts to uint32_t further down rely on this test: a negative identifier would turn into
    // a large positive one.
    if (iDeviceID < 1)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Invalid device identifier");
        return;
    }
    // A device that has a local handler gets no tracker channel, and its state is not taken from
    // the packet.
    if (m_pCaptureDeviceHandlers != nullptr && m_pCaptureDeviceHandlers->HasDevice(iDeviceID))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Handling config for a local device",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Device ID", iDeviceID); });
        return;
    }
    CStickyPtr<CMessagingConnectionContext> Conversation(pContext);
    if (!Conversation)
    {
        // Starting the session takes the receiver, the provider and the sender's address and port,
        // which are not used when a conversation was passed in.
        Conversation = StartDatagramSession(pReceiver, pProvider, RemoteAddress.c_str(), iRemotePort,
                                            ecfTrackerUdp, L"Tracker Packet Session Beginning");
        if (!Conversation)
        {
            return;
        }
        // Reported only for a session started just now; a conversation passed in keeps the status
        // it has.
        Conversation->ReportConnectionStatus(true);
    }
    // The state below is distributed only once the device has a channel. This runs for every
    // packet, so it must cope with a device that is already attached.
    if (!AttachTrackerChannel(iDeviceID, Device.Get(), Conversation.Get()))
    {
        return;
    }

    // The device's state takes the road of its own binary status packets: kept, logged and
    // reported the same way.
    if ((Message.m_uiFlags & TRACKER_HAS_POSITION) != 0)
    {
        // With a satellites count the flags become 8 + 2 = 10, without one they stay 8. The
        // altitude flag is not set here, so the altitude field carries nothing.
        SLocationInfo Location;
        Location.m_uiDeviceId = static_cast<uint32_t>(iDeviceID);
        Location.m_dLatitude = Message.m_dLatitude;
        Location.m_dLongitude = Message.m_dLongitude;
        Location.m_uiFlags = LOCATION_POSITION;
        if ((Message.m_uiFlags & TRACKER_HAS_SATELLITES) != 0)
        {
            Location.m_uiSatellitesCount = static_cast<uint32_t>(Message.m_iSatellites);
            Location.m_uiFlags |= LOCATION_SATELLITES;
        }
        // The location goes along twice: as a structure, and as a packet that may be null. The
        // lambda may capture by reference because BuildStatePacket runs it before returning.
        DistributeDeviceLocation(Location,
                                 BuildStatePacket(*this, ebptLocation,
                                                  [&](SBinaryPacketFields& Packet)
                                                  { return Packet.CreateLocationPacket(Location); }),
                                 false);
    }
    else if ((Message.m_uiFlags & TRACKER_HAS_SATELLITES) != 0)
    {
        // Reached only without a position. With one, the count has already travelled inside the
        // location and would otherwise be sent twice.
        DistributeSatellitesCountPacket(
            iDeviceID, Message.m_iSatellites,
            BuildStatePacket(*this, ebptSatellitesCount,
                             [&](SBinaryPacketFields& Packet)
                             {
                                 return Packet.CreateSatellitesCountPacket(
                                     static_cast<uint32_t>(iDeviceID),
                                     static_cast<uint32_t>(Message.m_iSatellites));
                             }),
            false);
    }
    // Battery and signal are tested independently of the position, so one message with all three
    // leads to three separate distributions.
    if ((Message.m_uiFlags & TRACKER_HAS_BATTERY) != 0)
    {
        SBatteryStatus Battery;
        Battery.m_uiDeviceId = static_cast<uint32_t>(iDeviceID);
        // The charge is passed on as the message gave it; only the signal below is converted to a
        // byte.
        Battery.m_dChargePart = Message.m_dBattery;
        Battery.m_uiFlags = BATTERY_CHARGE_PART;
        DistributeBatteryStatusPacket(Battery,
                                      BuildStatePacket(*this, ebptBatteryStatus,
                                                       [&](SBinaryPacketFields& Packet)
                                                       { return Packet.CreateBatteryStatusPacket(Battery); }),
                                      false);
    }
    if ((Message.m_uiFlags & TRACKER_HAS_SIGNAL) != 0)
    {
        SSignalQualityInfo Quality;
        Quality.m_iDeviceID = iDeviceID;
        Quality.m_bySignalQuality = SignalQualityByte(Message.m_dSignal);
        if (m_pMonitorHandlers != nullptr)
        {
            // The other distribution calls take the state along with the packet, but the one used
            // for the signal takes only the packet. The local handlers are therefore told here,
            // which also works when no packet could be built.
            m_pMonitorHandlers->BroadcastSignalQuality(Quality);
        }
        DistributeDevicePacketToRelatedMonitors(iDeviceID,
                                                BuildStatePacket(*this, ebptSignalQuality,
                                                                 [&](SBinaryPacketFields& Packet) {
                                                                     return Packet.CreateSignalQualityPacket(
                                                                         static_cast<uint32_t>(iDeviceID),
                                                                         Quality.m_bySignalQuality);
                                                                 }),
                                                FEATURE_VIEW_SIGNAL, false);
    }
}

// True means that the device has a channel holding this conversation. False means that there is no
// registry, no room, no new channel, or that the registry refused it.
bool CMessagingProtocolManagement::AttachTrackerChannel(int32_t iDeviceID,
                                                        IHasCaptureDeviceInformation* pDevice,
                                                        CMessagingConnectionContext* pConversation)
{
    if (m_pCaptureDeviceChannels == nullptr)
    {
        return false;
    }
    CStickyPtr<CCaptureDeviceChannel> Existing;
    // A device that already has a channel skips the mobile streamers limit, so reaching the limit
    // does not cut off trackers already attached.
    if (m_pCaptureDeviceChannels->FindDevice(iDeviceID, Existing) != nullptr)
    {
        // Later packets of the same conversation find it here and add nothing; a tracker that
        // writes over another conversation has that one added to its existing channel.
        if (!Existing->HasConnectionContext(pConversation))
        {
            Existing->AddConnectionContext(pConversation);
        }
        return true;
    }
    // Checked here so that a tracker is refused with its own record and is sent nothing.
    if (!HasMobileStreamerRoom())
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Tracker Rejection (mobile streamers limit reached)",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"ID", iDeviceID); });
        return false;
    }
    CStickyPtr<CCaptureDeviceChannel> Channel(CreateCaptureDeviceChannel());
    if (!Channel)
    {
        return false;
    }
    // The channel is filled completely before AddNewCaptureDeviceChannel, because from then on a
    // lookup in the registry can find it.
    Channel->AddConnectionContext(pConversation);
    Channel->SetConfiguration(pDevice->GetConfiguration());
    CopyTrackerRecords(*pDevice, *Channel);
    Channel->SetLogger(m_pLogger);
    Channel->SetEarthTime(m_pEarthTime);
    bool bNewContext = false;
    int32_t iPrevState = 0;
    // The registry applies the device limit, which is separate from the mobile streamers limit
    // tested above. The two output values are required by the call and not used here.
    if (!m_pCaptureDeviceChannels->AddNewCaptureDeviceChannel(m_iDeviceLimit, Channel.Get(), pConversation,
                                                              bNewContext, iPrevState))
    {
        // Takes back the AddConnectionContext above. The streamer has not been counted yet, so
        // there is no count to undo.
        Channel->ReleaseAllContexts();
        return false;
    }
    // Marks the channel and counts it; the channel's removal counts it out again.
    AcceptMobileStreamer(Channel.Get(), pConversation);
    // The monitors that may see the new device learn of it.
    if (m_pMonitorChannels != nullptr)
    {
        // Comes last, so that monitors hear only of a channel that is registered and counted.
        m_pMonitorChannels->SendCaptureDeviceToMonitors(Channel.Get(), iDeviceID);
    }
    return true;
}

void CMessagingProtocolManagement::CopyTrackerRecords(IHasCaptureDeviceInformation& Device,
                                                      CCaptureDeviceChannel& Channel)
{
    // The channel reads its records the way they arrive from a device: as elements.
    CCaptureDeviceStatus Status = Device.GetStatus();
    // The records are held in named variables because Copy takes a non-const reference, to which a
    // temporary cannot bind.
    CCaptureDeviceRules Rules = Device.GetRules();
    CCaptureDeviceStatusExtension Extension = Device.GetStatusExtension();
    // One helper serves the three record types: the member pointer chooses which update of the
    // channel reads the element.
    auto Copy = [&](IXMLAble& Record, bool (CCaptureDeviceChannel::*pfnUpdate)(const XmlElement&))
    {
        // Each record gets a fresh document, so the first child of the root is the element that
        // this record wrote.
        XmlDocument Document;
        XmlElement Root;
        // A record that cannot be written, or writes no element, leaves that part of the channel
        // as it was, and the remaining records are still copied.
        if (CreateMessageRoot(Document, Root) && Record.ToXML(Root) && Root.GetFirstChild().IsValid())
        {
            (Channel.*pfnUpdate)(Root.GetFirstChild());
        }
    };
    Copy(Status, &CCaptureDeviceChannel::UpdateStatus);
    Copy(Rules, &CCaptureDeviceChannel::UpdateRules);
    Copy(Extension, &CCaptureDeviceChannel::UpdateStatusExtension);
    // The fences travel to the tracker's monitors with the device's other messages.
    Channel.SetFences(Device.GetFences());
}

} // namespace tvx
