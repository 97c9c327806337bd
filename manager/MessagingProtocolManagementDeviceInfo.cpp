// Device information for monitors: the ordered messages that describe one device to a monitor
// (identity and capabilities, the monitor's user and level for it, status, rules, status
// extension, derived events and geo-fences), whether a monitor may be told about a device at all,
// and the announcements that make a monitor's conversation learn of the devices it may see: after
// its login, and by name for devices it may only search for.
//
// Monitors receive the configuration's identity and capabilities only, and the rules in their
// monitor form, so no device password, authentication code or outside-stream credential reaches
// them. A conversation this engine opened itself sees every device at level 8.
#include <string>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceHandler.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeofenceList.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"

namespace tvx
{

namespace
{

constexpr uint32_t URGENT_SEND_FLAGS = 4;
// Marks a conversation whose monitor has been given the login notices.
constexpr int32_t LOGIN_NOTICES_KEY = -3;

// A record written in another of its forms (the monitors' forms of the configuration and rules).
template <class FWrite>
class CRecordForm final : public CXMLAbleRecord
{
public:
    CRecordForm(int32_t iRecordType, FWrite Write)
        : m_iRecordType(iRecordType)
        , m_Write(Write)
    {
    }
    bool ToXML(const XmlElement& Parent) override { return m_Write(Parent); }
    bool FromXML(const XmlElement&) override { return false; }
    int32_t GetRecordType() const override { return m_iRecordType; }

private:
    int32_t m_iRecordType;
    FWrite m_Write;
};

// Copies of what the holder knows of its device.
struct SDeviceInformation
{
    CCaptureDeviceConfiguration m_Configuration;
    CCaptureDeviceStatus m_Status;
    CCaptureDeviceRules m_Rules;
    CCaptureDeviceStatusExtension m_Extension;
    SGeofenceList m_Fences;

    explicit SDeviceInformation(IHasCaptureDeviceInformation& Device)
    {
        // A channel's records change under its records lock; a local handler guards its own.
        auto* pChannel = dynamic_cast<CCaptureDeviceChannel*>(&Device);
        if (pChannel != nullptr)
        {
            CMutualExclusionLock Lock(pChannel->GetRecordsLock());
            Copy(Device);
        }
        else
        {
            Copy(Device);
        }
    }

private:
    void Copy(IHasCaptureDeviceInformation& Device)
    {
        m_Configuration = Device.GetConfiguration();
        m_Status = Device.GetStatus();
        m_Rules = Device.GetRules();
        m_Extension = Device.GetStatusExtension();
        m_Fences = Device.GetFences();
    }
};

} // namespace

bool CMessagingProtocolManagement::BuildDeviceMessagesForMonitor(IHasCaptureDeviceInformation& Device,
                                                                 std::vector<std::string>* pTexts,
                                                                 CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::BDCMFM");
    SDeviceInformation Information(Device);
    const int32_t iDeviceID = Information.m_Configuration.m_iDeviceID;
    int32_t iLevel = edalAdministrative;
    bool bFences = false;
    if (pContext != nullptr)
    {
        iLevel = pContext->IsDeviceAllowed(static_cast<uint32_t>(iDeviceID));
        // Level 2 lets a monitor find the device by its name, not be told about it unasked.
        if (iLevel < edalSearchable || (pTexts == nullptr && iLevel < edalAware))
        {
            return false;
        }
        bFences = IsAccessLevelAtLeast(iLevel, edalPassive);
    }
    if (pTexts == nullptr)
    {
        return true;
    }
    const auto Append = [&](IXMLAble& Record)
    {
        std::string Text;
        if (CreateXMLMessageString(Record, Text))
        {
            pTexts->push_back(std::move(Text));
        }
    };

    CCaptureDeviceConfiguration& Configuration = Information.m_Configuration;
    Configuration.m_iTimestamp = static_cast<int32_t>(GetUnixTime());
    CRecordForm Identity(ertCaptureDeviceConfiguration, [&](const XmlElement& Parent)
                         { return Configuration.ToXMLIdentityAndCapabilities(Parent); });
    Append(Identity);

    if (pContext != nullptr)
    {
        std::string UserText;
        if (BuildDeviceUserMessage(iDeviceID, UserText))
        {
            pTexts->push_back(std::move(UserText));
        }
        SMaintenanceMessage Level;
        Level.m_emntType = emntSetDeviceAccessLevel;
        Level.m_iDeviceID = iDeviceID;
        Level.m_edalDeviceAccessLevel = static_cast<EDeviceAccessLevel>(iLevel);
        Append(Level);
    }

    if (Information.m_Status.m_iDeviceID == iDeviceID)
    {
        Append(Information.m_Status);
    }
    CCaptureDeviceRules& Rules = Information.m_Rules;
    if (Rules.m_iDeviceID == iDeviceID)
    {
        CRecordForm ForMonitor(ertCaptureDeviceRules,
                               [&](const XmlElement& Parent) { return Rules.ToXMLForMonitor(Parent); });
        Append(ForMonitor);
    }
    CCaptureDeviceStatusExtension& Extension = Information.m_Extension;
    if (Extension.m_iDeviceID == iDeviceID)
    {
        uint64_t uiNtpTime = 0;
        uint64_t uiLocalTime = 0;
        if (IsLocalDevice(iDeviceID) && ReadEarthTimeReference(uiNtpTime, uiLocalTime))
        {
            Extension.SetTimestampSync(static_cast<int64_t>(uiLocalTime), static_cast<int64_t>(uiNtpTime));
        }
        // The kind of the interface the monitor is reached through; conversations that do not know
        // theirs (those a peer opened) leave the device's own value.
        const int32_t iKind = pContext != nullptr ? pContext->GetPriority() : -1;
        if (iKind >= 0 && iKind < NETWORK_CONNECTION_TYPE_TABLE_SIZE)
        {
            Extension.m_enctConnectionType = static_cast<ENetworkConnectionType>(iKind);
        }
        Append(Extension);
    }

    if (Information.m_Status.m_bPortWakeup)
    {
        SCaptureDeviceEvent Wakeup;
        Wakeup.m_eetType = eetInputPortWakeup;
        Wakeup.m_iDeviceID = iDeviceID;
        Append(Wakeup);
    }
    double dMinimum = 0.0;
    const double dPower = Extension.GetPartialPower();
    if (dPower >= 0.0 && Rules.GetMinPartialPower(dMinimum) && dMinimum > dPower)
    {
        SCaptureDeviceEvent Low;
        Low.m_eetType = eetBatteryPowerTooLow;
        Low.m_iDeviceID = iDeviceID;
        Low.m_dRealValue = dPower;
        Append(Low);
    }

    // Geo-fences are told only to a monitor of level 5 or more.
    std::string FencesText;
    if (bFences && !Information.m_Fences.m_Fences.empty() && Information.m_Fences.ToPayloadText(FencesText))
    {
        SMonitorMessage Fences;
        Fences.m_emmtType = emmtDeviceGeoFences;
        Fences.m_iDeviceID = iDeviceID;
        Fences.m_pData = reinterpret_cast<const uint8_t*>(FencesText.data());
        Fences.m_iDataSize = static_cast<int32_t>(FencesText.size());
        std::string Text;
        CMemBlockPtr Block;
        const uint8_t* pData = nullptr;
        int32_t iLength = 0;
        if (PrepareMessage(Fences, Text, Block, &pData, &iLength))
        {
            pTexts->emplace_back(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
        }
    }
    return true;
}

bool CMessagingProtocolManagement::BuildDeviceConfigMessagesForMonitor(uint32_t uiDeviceId,
                                                                       std::vector<std::string>& Texts,
                                                                       CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::BDCM4M");
    if (uiDeviceId == 0 || uiDeviceId > static_cast<uint32_t>(INT32_MAX))
    {
        return false;
    }
    const int32_t iDeviceID = static_cast<int32_t>(uiDeviceId);
    if (m_pCaptureDeviceHandlers != nullptr)
    {
        CStickyPtr<ICaptureDeviceHandler> Local;
        if (m_pCaptureDeviceHandlers->FindDevice(iDeviceID, Local) != nullptr)
        {
            return BuildDeviceMessagesForMonitor(*Local, &Texts, pContext);
        }
    }
    CStickyPtr<CCaptureDeviceChannel> Channel;
    return m_pCaptureDeviceChannels != nullptr &&
           m_pCaptureDeviceChannels->FindDevice(iDeviceID, Channel) != nullptr &&
           BuildDeviceMessagesForMonitor(*Channel, &Texts, pContext);
}

bool CMessagingProtocolManagement::BuildDeviceUserMessage(int32_t iDeviceID, std::string& Text)
{
    TVX_STATE_SCOPE("MPM::BDUM");
    CStickyPtr<CCaptureDeviceChannel> Channel;
    CStickyPtr<CMessagingConnectionContext> Default;
    CStickyPtr<CMonitorChannel> Monitor;
    SMaintenanceMessage Message;
    if (m_pCaptureDeviceChannels == nullptr ||
        m_pCaptureDeviceChannels->FindDevice(iDeviceID, Channel) == nullptr ||
        Channel->GetDefaultContext(Default) == nullptr ||
        CMonitorChannel::FromContext(Default.Get(), Monitor) == nullptr ||
        !Monitor->GetAnyUserName(Message.m_wsName))
    {
        return false;
    }
    Message.m_emntType = emntDeviceUser;
    Message.m_iDeviceID = iDeviceID;
    return CreateXMLMessageString(Message, Text);
}

// ---- Announcements to monitors ----

void CMessagingProtocolManagement::SendAllDevicesConfigurationToConnection(
    CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::SADCTC");
    if (pContext == nullptr)
    {
        return;
    }
    if (m_pCaptureDeviceHandlers != nullptr)
    {
        m_pCaptureDeviceHandlers->QueueDevicesToSend(*this, pContext);
    }
    if (m_pCaptureDeviceChannels != nullptr && pContext->IsSecureEnough())
    {
        m_pCaptureDeviceChannels->SendDevicesConfiguration(pContext);
    }
}

void CMessagingProtocolManagement::SendMonitorLoginNotices(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::SMLN");
    CStickyPtr<CMonitorChannel> Monitor;
    if (pContext == nullptr || CMonitorChannel::FromContext(pContext, Monitor) == nullptr)
    {
        return;
    }
    int32_t* piSent = pContext->SetContextValue(LOGIN_NOTICES_KEY, true);
    if (piSent == nullptr || *piSent != 0)
    {
        return;
    }
    *piSent = 1;
    SMaintenanceMessage Recordings;
    Recordings.m_emntType = emntMediaRecordingStatus;
    if (m_pRecorders != nullptr)
    {
        m_pRecorders->GetStatus(Recordings.m_Recordings);
    }
    pContext->SendXmlMessage(Recordings, URGENT_SEND_FLAGS);
    // Monitors never have to enable their media messages first in this engine.
    SendAllDevicesConfigurationToConnection(pContext);
    pContext->SendPeerDeviceInfo();
}

void CMessagingProtocolManagement::FindDevicesByName(CMessagingConnectionContext* pContext,
                                                     const std::wstring& Name)
{
    if (pContext != nullptr && m_pCaptureDeviceChannels != nullptr)
    {
        m_pCaptureDeviceChannels->AnnounceDevicesByName(pContext, Name);
    }
}

} // namespace tvx
