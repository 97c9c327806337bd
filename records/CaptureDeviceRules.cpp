/*
 * Converts a capture device's rules between memory and XML and applies the rule changes that
 * events announce. Most Sync code serves both directions: bWrite picks writing or reading, so
 * names and nesting are stated once for both. The private group methods are the building blocks;
 * ToXML and FromXML run the full set, while ToXMLForMonitor runs a subset and takes a separate
 * path for streams to keep credentials out. Presence bits beside optional values decide what is
 * written and what the getters report. UpdateFromEvent changes the same members and bits, so a
 * later write carries the announced change.
 */
#include "records/CaptureDeviceRules.h"

#include "foundation/XmlDocument.h"
#include "records/CaptureDeviceEvent.h"
#include "records/RecordSync.h"

namespace tvx
{

namespace
{

constexpr const wchar_t* NS = TVX_NAMESPACE_URI;

// Writes a list item per entry through the entry's credential-free form.
template <typename TItem>
void WriteListWithoutCredentials(const XmlElement& Container, const wchar_t* wszItemName,
                                 const std::vector<TItem>& List)
{
    if (!Container.IsValid())
        return;
    // Old items go first, so the container ends up holding just the current list and a repeated
    // write does not append duplicates.
    Container.RemoveChildren(wszItemName);
    for (const TItem& Item : List)
        Item.WriteWithoutCredentials(Container.AddChild(wszItemName, NS));
}

// Exchanges an optional attribute: written only while its presence bit is set; reading sets the bit
// by the attribute's presence.
void SyncOptionalAttribute(const XmlElement& Element, const wchar_t* wszName, bool bWrite,
                           uint32_t& uiPresence, uint32_t uiBit, int32_t& iValue)
{
    // Writing never touches the presence bits, and an item whose bit is clear leaves no trace in
    // the XML even though its value member still holds a number.
    if (bWrite)
    {
        if ((uiPresence & uiBit) != 0)
            SyncAttributeInt(Element, wszName, true, iValue);
        return;
    }
    // Both outcomes assign the bit, so a record that is read again loses the bit of an attribute
    // that is no longer there. The other bits of uiPresence stay as they are.
    if (SyncAttributeInt(Element, wszName, false, iValue))
        uiPresence |= uiBit;
    else
        uiPresence &= ~uiBit;
}

// The first limits entry of a sensor name, or null.
template <typename TList>
auto FindLimits(TList& List, const std::wstring& wsName) -> decltype(&List[0])
{
    // A linear search where the first match wins, so of two entries with the same name the later
    // one is never reached. The return type follows the constness of the list: the const getters
    // get a pointer to const, UpdateFromEvent one it can write through. The pointer is valid only
    // until the list changes.
    for (auto& Entry : List)
    {
        if (Entry.m_wsName == wsName)
            return &Entry;
    }
    return nullptr;
}

// Keeps the low 32 bits of an event value and reads them as signed. For example -5 is
// 0xFFFFFFFFFFFFFFFB, its low half 0xFFFFFFFB, which is -5 again; 4294967297 (2^32 + 1) becomes 1.
// Values that fit in int32_t therefore pass unchanged and larger ones wrap without an error.
int32_t LowWord(int64_t llValue)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(llValue)));
}

} // namespace

// The two thresholds travel by their own presence bits, the zone by evppRectZone, and the output
// port by its index instead of a bit.
bool SVmdChannelParams::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    SyncOptionalAttribute(Element, L"tvx:MotionSpacialThreshold", bWrite, m_uiPresence, evppSpacialThreshold,
                          m_iMotionSpacialThreshold);
    SyncOptionalAttribute(Element, L"tvx:MotionLightThreshold", bWrite, m_uiPresence, evppLightThreshold,
                          m_iMotionLightThreshold);
    // When writing, the zone element appears only if its bit is set; when reading, the element is
    // always looked for because its presence is what sets the bit.
    if (!bWrite || (m_uiPresence & evppRectZone) != 0)
    {
        const XmlElement Zone = Element.GetChild(L"tvx:RectZone", NS, bWrite);
        if (Zone.IsValid())
        {
            SyncAttributeInt(Zone, L"tvx:XStart", bWrite, m_iXStart);
            SyncAttributeInt(Zone, L"tvx:XEnd", bWrite, m_iXEnd);
            SyncAttributeInt(Zone, L"tvx:YStart", bWrite, m_iYStart);
            SyncAttributeInt(Zone, L"tvx:YEnd", bWrite, m_iYEnd);
            // On writing the bit is already set here and nothing changes. On reading it is set
            // once the element is found, whichever of the four edges it carries; nothing here
            // clears it when the element is absent, so the entry has to start with the bit clear.
            m_uiPresence |= evppRectZone;
        }
    }
    // An index of -1 means no output port, and then neither the element nor the detection value is
    // written. Reading always tries both attributes.
    if (!bWrite || m_iIndex >= 0)
    {
        const XmlElement OutputPort = Element.GetChild(L"tvx:OutputPort", NS, bWrite);
        SyncAttributeInt(OutputPort, L"tvx:Index", bWrite, m_iIndex);
        SyncAttributeInt(OutputPort, L"tvx:DetectionValue", bWrite, m_iDetectionValue);
    }
    return true;
}

bool SVideoChannelRule::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    if (bWrite)
    {
        // Bit 0 covers both attributes: the port value has no meaning without a port index, so the
        // two are written together or not at all.
        if ((m_uiPresence & 1) != 0)
        {
            SyncAttributeInt(Element, L"tvx:CameraPowerPortIndex", true, m_iCameraPowerPortIndex);
            SyncAttributeInt(Element, L"tvx:PowerOnPortValue", true, m_iPowerOnPortValue);
        }
    }
    else if (SyncAttributeInt(Element, L"tvx:CameraPowerPortIndex", false, m_iCameraPowerPortIndex))
    {
        // The port index alone decides the bit, and the port value is read only after it was
        // found. A PowerOnPortValue without a CameraPowerPortIndex is ignored. As with the zone
        // bit above, nothing clears bit 0 here.
        m_uiPresence |= 1;
        SyncAttributeInt(Element, L"tvx:PowerOnPortValue", false, m_iPowerOnPortValue);
    }
    // Rotation has no presence bit and is written for every entry; the result returned is that of
    // this attribute alone.
    return SyncAttributeInt(Element, L"tvx:Rotation", bWrite, m_iRotation);
}

// The device's own form, with user name and password. An attribute added here must also be added
// to WriteWithoutCredentials if a monitor is to receive it, as the two lists are kept by hand.
bool SMediaOutputStream::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeBool(Element, L"tvx:Enable", bWrite, m_bEnable);
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    SyncAttributeText(Element, L"tvx:Address", bWrite, m_wsAddress);
    SyncAttributeText(Element, L"tvx:UserName", bWrite, m_wsUserName);
    SyncAttributeText(Element, L"tvx:Password", bWrite, m_wsPassword);
    SyncAttributeInt(Element, L"tvx:VideoChannel", bWrite, m_iVideoChannel);
    SyncAttributeInt(Element, L"tvx:AudioChannel", bWrite, m_iAudioChannel);
    return SyncEnumAttribute(Element, L"tvx:TransportProtocol", bWrite, m_etpTransportProtocol,
                             TransportProtocolTable);
}

void SMediaOutputStream::WriteWithoutCredentials(const XmlElement& Element) const
{
    // The sync helpers take the value by non-const reference because they also read into it, while
    // this method is const. The copy gives them something they may bind to without touching the
    // stream.
    SMediaOutputStream Copy = *this;
    SyncAttributeBool(Element, L"tvx:Enable", true, Copy.m_bEnable);
    SyncAttributeText(Element, L"tvx:Name", true, Copy.m_wsName);
    SyncAttributeText(Element, L"tvx:Address", true, Copy.m_wsAddress);
    SyncAttributeInt(Element, L"tvx:VideoChannel", true, Copy.m_iVideoChannel);
    SyncAttributeInt(Element, L"tvx:AudioChannel", true, Copy.m_iAudioChannel);
    SyncEnumAttribute(Element, L"tvx:TransportProtocol", true, Copy.m_etpTransportProtocol,
                      TransportProtocolTable);
}

bool SMediaInputStream::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeBool(Element, L"tvx:Enable", bWrite, m_bEnable);
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    SyncAttributeText(Element, L"tvx:Address", bWrite, m_wsAddress);
    SyncAttributeText(Element, L"tvx:UserName", bWrite, m_wsUserName);
    SyncAttributeText(Element, L"tvx:Password", bWrite, m_wsPassword);
    // Video and audio use the same attribute name, ProcessingAction, and are told apart only by
    // the child element that holds it.
    SyncEnumAttribute(Element.GetChild(L"tvx:VideoChannel", NS, bWrite), L"tvx:ProcessingAction", bWrite,
                      m_epaVideoProcessingAction, ProcessingActionTable);
    return SyncEnumAttribute(Element.GetChild(L"tvx:AudioChannel", NS, bWrite), L"tvx:ProcessingAction",
                             bWrite, m_epaAudioProcessingAction, ProcessingActionTable);
}

// Writes the same items as Sync except UserName and Password, so this form cannot restore an input
// stream completely.
void SMediaInputStream::WriteWithoutCredentials(const XmlElement& Element) const
{
    SMediaInputStream Copy = *this;
    SyncAttributeBool(Element, L"tvx:Enable", true, Copy.m_bEnable);
    SyncAttributeText(Element, L"tvx:Name", true, Copy.m_wsName);
    SyncAttributeText(Element, L"tvx:Address", true, Copy.m_wsAddress);
    SyncEnumAttribute(Element.GetChild(L"tvx:VideoChannel", NS, true), L"tvx:ProcessingAction", true,
                      Copy.m_epaVideoProcessingAction, ProcessingActionTable);
    SyncEnumAttribute(Element.GetChild(L"tvx:AudioChannel", NS, true), L"tvx:ProcessingAction", true,
                      Copy.m_epaAudioProcessingAction, ProcessingActionTable);
}

// The minimum and maximum are independent. An element with a name and only
// MinimumTemperature="-10" reads as presence 1 (etlpMinimum), so GetMinimumTemperature gives -10
// and GetMaximumTemperature returns false.
bool STemperatureLimitsEntry::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    SyncOptionalAttribute(Element, L"tvx:MinimumTemperature", bWrite, m_uiPresence, etlpMinimum,
                          m_iMinimumTemperature);
    SyncOptionalAttribute(Element, L"tvx:MaximumTemperature", bWrite, m_uiPresence, etlpMaximum,
                          m_iMaximumTemperature);
    return true;
}

CCaptureDeviceRules::CCaptureDeviceRules()
{
    // Several members, such as the device ID, the grouping and the partial power pair, have no
    // initial value in the class, so this call is what gives them one.
    SetDefaults();
}

// A new member has to be reset here as well as declared, since both the constructor and a later
// reset depend on this list.
void CCaptureDeviceRules::SetDefaults()
{
    m_iDeviceID = 0;
    m_PhoneTextMessages = SPhoneTextMessageRules();
    m_CentralLocation = SCentralLocationRule();
    m_VmdChannelParams.clear();
    m_VideoChannelRules.clear();
    m_eacgAudioChannelsGrouping = eacgFixed;
    m_MediaOutputStreams.clear();
    m_MediaInputStreams.clear();
    m_bMinPartialPowerSet = false;
    // The number is held while its flag is false: GetMinPartialPower hands out 0.3 and returns
    // false, and nothing is written to the XML until the flag is set.
    m_dMinPartialPower = 0.3;
    m_TemperatureLimits.clear();
    m_Ports = SPortsRules();
    m_ForwardingRules.clear();
    m_TimeSettings = STimeSettings();
    m_LocalControl = SLocalControlRules();
}

// The first group of every form. bForMonitor matters only together with bWrite: reading takes the
// full path, which also looks for the credentials.
void CCaptureDeviceRules::SyncStreamsAndPorts(const XmlElement& Element, bool bWrite, bool bForMonitor)
{
    SyncAttributeInt(Element, L"tvx:DeviceID", bWrite, m_iDeviceID);

    const XmlElement MediaStreams = Element.GetChild(L"tvx:MediaStreams", NS, bWrite);
    const XmlElement OutputStreams = MediaStreams.GetChild(L"tvx:MediaOutputStreams", NS, bWrite);
    const XmlElement InputStreams = MediaStreams.GetChild(L"tvx:MediaInputStreams", NS, bWrite);
    // This is the one place where the monitor form differs inside a group. Sending the monitor
    // through SyncList would write each stream with its own Sync, and so with its user name and
    // password.
    if (bWrite && bForMonitor)
    {
        WriteListWithoutCredentials(OutputStreams, L"tvx:MediaOutputStream", m_MediaOutputStreams);
        WriteListWithoutCredentials(InputStreams, L"tvx:MediaInputStream", m_MediaInputStreams);
    }
    else
    {
        SyncList(OutputStreams, L"tvx:MediaOutputStream", NS, bWrite, m_MediaOutputStreams, MAX_STREAM_ITEMS);
        SyncList(InputStreams, L"tvx:MediaInputStream", NS, bWrite, m_MediaInputStreams, MAX_STREAM_ITEMS);
    }

    const XmlElement PortWakeup =
        Element.GetChild(L"tvx:Ports", NS, bWrite).GetChild(L"tvx:PortWakeup", NS, bWrite);
    SyncAttributeInt(PortWakeup, L"tvx:Minutes", bWrite, m_Ports.m_iMinutes);
    SyncAttributeBool(PortWakeup.GetChild(L"tvx:CellularModem", NS, bWrite), L"tvx:Enable", bWrite,
                      m_Ports.m_bCellularModemEnable);

    // Forwarding rules and ports are written the same way in both forms; only the two stream lists
    // have a reduced one.
    SyncList(Element.GetChild(L"tvx:ForwardingRules", NS, bWrite), L"tvx:ForwardingRule", NS, bWrite,
             m_ForwardingRules, MAX_STREAM_ITEMS);
}

// Shared unchanged by the full form, the monitor form and reading, so anything added here also
// reaches the monitor.
void CCaptureDeviceRules::SyncEventRules(const XmlElement& Element, bool bWrite)
{
    const XmlElement PhoneText = Element.GetChild(L"tvx:PhoneTextMessages", NS, bWrite);
    SyncAttributeBool(PhoneText, L"tvx:SendOnContactAlarm", bWrite,
                      m_PhoneTextMessages.m_bSendOnContactAlarm);
    SyncAttributeBool(PhoneText, L"tvx:SendOnMotionDetection", bWrite,
                      m_PhoneTextMessages.m_bSendOnMotionDetection);
    SyncAttributeBool(PhoneText, L"tvx:SendOnLocationEvent", bWrite,
                      m_PhoneTextMessages.m_bSendOnLocationEvent);
    SyncAttributeBool(PhoneText, L"tvx:SendOnBatteryEvent", bWrite,
                      m_PhoneTextMessages.m_bSendOnBatteryEvent);
    SyncAttributeBool(PhoneText, L"tvx:SendOnTemperatureEvent", bWrite,
                      m_PhoneTextMessages.m_bSendOnTemperatureEvent);
    // This flag is the storage counterpart of the SendOn flags above: UpdateFromEvent sets it from
    // eetTextPhoneOnStorageEvent.
    SyncAttributeBool(PhoneText, L"tvx:Storage", bWrite, m_PhoneTextMessages.m_bStorage);
    SyncAttributeInt(PhoneText, L"tvx:MinimalTime", bWrite, m_PhoneTextMessages.m_iMinimalTime);

    // The distance trigger's active state is not exchanged with this element, so reading rules
    // leaves that member at whatever the last event or reset gave it.
    const XmlElement Central =
        Element.GetChild(L"tvx:Location", NS, bWrite).GetChild(L"tvx:CentralLocation", NS, bWrite);
    SyncAttributeBool(Central, L"tvx:Enable", bWrite, m_CentralLocation.m_bEnable);
    SyncAttributeExactDouble(Central, L"tvx:Latitude", bWrite, m_CentralLocation.m_dLatitude);
    SyncAttributeExactDouble(Central, L"tvx:Longitude", bWrite, m_CentralLocation.m_dLongitude);
    SyncAttributeInt(Central, L"tvx:Distance", bWrite, m_CentralLocation.m_iDistance);

    SyncList(Element.GetChild(L"tvx:MotionDetection", NS, bWrite).GetChild(L"tvx:VMDChParamsVec", NS, bWrite),
             L"tvx:VMDChParams", NS, bWrite, m_VmdChannelParams, MAX_CHANNEL_ITEMS);
    SyncList(
        Element.GetChild(L"tvx:VideoChannelRules", NS, bWrite).GetChild(L"tvx:VideoChannels", NS, bWrite),
        L"tvx:VideoChannel", NS, bWrite, m_VideoChannelRules, MAX_CHANNEL_ITEMS);

    const XmlElement Battery = Element.GetChild(L"tvx:Battery", NS, bWrite);
    // Here the presence flag is a bool of its own instead of a bit, so it is handled directly.
    // Reading assigns it either way, and a missing attribute turns a limit that was set back to
    // not set.
    if (bWrite)
    {
        if (m_bMinPartialPowerSet)
            SyncAttributeDouble(Battery, L"tvx:MinPartialPower", true, m_dMinPartialPower);
    }
    else
    {
        m_bMinPartialPowerSet =
            SyncAttributeDouble(Battery, L"tvx:MinPartialPower", false, m_dMinPartialPower);
    }

    SyncList(Element.GetChild(L"tvx:TemperatureLimits", NS, bWrite), L"tvx:TemperatureLimitsEntry", NS,
             bWrite, m_TemperatureLimits, MAX_SENSOR_ITEMS);
}

// Belongs to the full form only. The audio channel grouping is exchanged here too, so it is
// likewise left out of what a monitor receives.
void CCaptureDeviceRules::SyncLocalControl(const XmlElement& Element, bool bWrite)
{
    const XmlElement LocalControl = Element.GetChild(L"tvx:LocalControl", NS, bWrite);
    SyncAttributeBool(LocalControl, L"tvx:Enable", bWrite, m_LocalControl.m_bEnable);
    // Enable has to be exchanged before this test, because on reading it is the value just read
    // that decides. While local control is off the mode is neither written nor read, and the
    // member keeps its earlier value.
    if (m_LocalControl.m_bEnable)
        SyncEnumAttribute(LocalControl, L"tvx:InitialOperationMode", bWrite,
                          m_LocalControl.m_eiomInitialOperationMode, InitialOperationModeTable);
    SyncEnumAttribute(Element.GetChild(L"tvx:AudioChannelRules", NS, bWrite), L"tvx:AudioChannelsGrouping",
                      bWrite, m_eacgAudioChannelsGrouping, AudioChannelsGroupingTable);
}

// Separate from SyncTime so that the monitor form can write the zone without the rest. It expects
// the tvx:Time element, not the rules element.
void CCaptureDeviceRules::SyncZone(const XmlElement& Time, bool bWrite)
{
    const XmlElement Zone = Time.GetChild(L"tvx:Zone", NS, bWrite);
    SyncAttributeText(Zone, L"tvx:Name", bWrite, m_TimeSettings.m_wsName);
    SyncAttributeInt(Zone, L"tvx:Minutes", bWrite, m_TimeSettings.m_iMinutes);
    SyncAttributeBool(Zone, L"tvx:DST", bWrite, m_TimeSettings.m_bDST);
}

void CCaptureDeviceRules::SyncTime(const XmlElement& Element, bool bWrite)
{
    const XmlElement Time = Element.GetChild(L"tvx:Time", NS, bWrite);
    const XmlElement Synchronization = Time.GetChild(L"tvx:Synchronization", NS, bWrite);
    // Two NTP settings live side by side: this attribute, under Synchronization, is m_bSyncByNtp,
    // while the Enable attribute of the tvx:NTP element below is m_bNtpEnable. They are stored and
    // exchanged independently.
    SyncAttributeBool(Synchronization, L"tvx:NTP", bWrite, m_TimeSettings.m_bSyncByNtp);
    const XmlElement Ntp = Time.GetChild(L"tvx:NTP", NS, bWrite);
    SyncAttributeBool(Ntp, L"tvx:Enable", bWrite, m_TimeSettings.m_bNtpEnable);
    SyncAttributeText(Ntp, L"tvx:ServerAddress", bWrite, m_TimeSettings.m_wsServerAddress);
    SyncAttributeBool(Synchronization.GetChild(L"tvx:Location", NS, bWrite), L"tvx:Enable", bWrite,
                      m_TimeSettings.m_bSyncByLocation);
    SyncZone(Time, bWrite);
}

// Appends a new rules element to the parent on each call. The result tells only whether the parent
// was valid; the outcomes of the individual attributes are not collected.
bool CCaptureDeviceRules::ToXML(const XmlElement& Parent)
{
    if (!Parent.IsValid())
        return false;
    const XmlElement Element = Parent.AddChild(L"tvx:CaptureDeviceRules", NS);
    SyncStreamsAndPorts(Element, true, false);
    SyncEventRules(Element, true);
    SyncLocalControl(Element, true);
    SyncTime(Element, true);
    return true;
}

bool CCaptureDeviceRules::ToXMLForMonitor(const XmlElement& Parent)
{
    if (!Parent.IsValid())
        return false;
    const XmlElement Element = Parent.AddChild(L"tvx:CaptureDeviceRules", NS);
    SyncStreamsAndPorts(Element, true, true);
    SyncEventRules(Element, true);
    // The time element is created with nothing but its zone, so the NTP server and the
    // synchronization choices do not appear in the monitor form.
    SyncZone(Element.GetChild(L"tvx:Time", NS, true), true);
    return true;
}

// An invalid element returns false before any member is touched. SetDefaults is not called first,
// so members that the XML does not carry, such as the active state of the distance trigger,
// survive a read.
bool CCaptureDeviceRules::FromXML(const XmlElement& Element)
{
    if (!Element.IsValid())
        return false;
    SyncStreamsAndPorts(Element, false, false);
    SyncEventRules(Element, false);
    SyncLocalControl(Element, false);
    SyncTime(Element, false);
    return true;
}

// After a limit of 0.4 is set and then disabled by an event, this gives 0.4 and returns false. The
// return value must be checked before the number is used as a limit.
bool CCaptureDeviceRules::GetMinPartialPower(double& dMinPartialPower) const
{
    dMinPartialPower = m_dMinPartialPower;
    return m_bMinPartialPowerSet;
}

// Only the first entry with the name is asked: if it has no minimum, the result is false even when
// a later entry of the same name has one. On false iTemperature is left as the caller had it.
bool CCaptureDeviceRules::GetMinimumTemperature(const std::wstring& wsName, int32_t& iTemperature) const
{
    const STemperatureLimitsEntry* pEntry = FindLimits(m_TemperatureLimits, wsName);
    if (pEntry == nullptr || (pEntry->m_uiPresence & etlpMinimum) == 0)
        return false;
    iTemperature = pEntry->m_iMinimumTemperature;
    return true;
}

bool CCaptureDeviceRules::GetMaximumTemperature(const std::wstring& wsName, int32_t& iTemperature) const
{
    const STemperatureLimitsEntry* pEntry = FindLimits(m_TemperatureLimits, wsName);
    if (pEntry == nullptr || (pEntry->m_uiPresence & etlpMaximum) == 0)
        return false;
    iTemperature = pEntry->m_iMaximumTemperature;
    return true;
}

int32_t CCaptureDeviceRules::GetVideoChannelRotation(int32_t iPosition) const
{
    if (iPosition < 0 || static_cast<size_t>(iPosition) >= m_VideoChannelRules.size())
        return -1;
    return m_VideoChannelRules[static_cast<size_t>(iPosition)].m_iRotation;
}

// Unlike the monitor form, this hands out the user name and password. When the position is outside
// the list, no output is changed.
bool CCaptureDeviceRules::GetMediaOutputStream(int32_t iPosition, bool& bEnable, std::wstring& wsName,
                                               std::wstring& wsAddress, std::wstring& wsUserName,
                                               std::wstring& wsPassword, int32_t& iVideoChannel,
                                               int32_t& iAudioChannel,
                                               ETransportProtocol& etpTransportProtocol) const
{
    if (iPosition < 0 || static_cast<size_t>(iPosition) >= m_MediaOutputStreams.size())
        return false;
    const SMediaOutputStream& Stream = m_MediaOutputStreams[static_cast<size_t>(iPosition)];
    bEnable = Stream.m_bEnable;
    wsName = Stream.m_wsName;
    wsAddress = Stream.m_wsAddress;
    wsUserName = Stream.m_wsUserName;
    wsPassword = Stream.m_wsPassword;
    iVideoChannel = Stream.m_iVideoChannel;
    iAudioChannel = Stream.m_iAudioChannel;
    etpTransportProtocol = Stream.m_etpTransportProtocol;
    return true;
}

// Which event field carries the new setting depends on the type: m_dRealValue for the battery
// power, m_wsName for the sensor, m_iIndex for a list position, and m_llValue as a number or an
// on/off switch. Entries are changed or removed here but never created.
void CCaptureDeviceRules::UpdateFromEvent(const SCaptureDeviceEvent& Event)
{
    const int32_t iIndex = Event.m_iIndex;
    const bool bOn = Event.m_llValue != 0;
    const int32_t iLowWord = LowWord(Event.m_llValue);
    const bool bIndexValid = iIndex >= 0;
    switch (Event.m_eetType)
    {
        case eetMinimalPartialBatteryPowerChange:
            m_bMinPartialPowerSet = true;
            m_dMinPartialPower = Event.m_dRealValue;
            break;
        case eetMinimalPartialBatteryPowerDisabled:
            // The number stays behind; clearing the flag is enough to stop it being written or
            // reported as set.
            m_bMinPartialPowerSet = false;
            break;
        case eetDistanceTriggerDisabled:
            m_CentralLocation.m_bEnable = false;
            // Disabling the trigger also ends its active state, whereas the active event below
            // leaves m_bEnable alone.
            m_CentralLocation.m_bDistanceTriggerActive = false;
            break;
        case eetDistanceTriggerActive:
            m_CentralLocation.m_bDistanceTriggerActive = bOn;
            break;
        case eetMediaOutputStreamRemoved:
            // Erasing moves later streams down by one: after removing index 0 of three streams,
            // the former index 2 is index 1. Events that follow must therefore count positions in
            // the shortened list, and be applied in the order they occurred.
            if (bIndexValid && static_cast<size_t>(iIndex) < m_MediaOutputStreams.size())
                m_MediaOutputStreams.erase(m_MediaOutputStreams.begin() + iIndex);
            break;
        case eetMediaOutputStreamsRemoved:
            m_MediaOutputStreams.clear();
            break;
        case eetMinimalTemperatureChange:
            if (STemperatureLimitsEntry* pEntry = FindLimits(m_TemperatureLimits, Event.m_wsName))
            {
                // Value and bit are set together; with the value alone the getter would still
                // report no limit and ToXML would leave it out.
                pEntry->m_iMinimumTemperature = iLowWord;
                pEntry->m_uiPresence |= etlpMinimum;
            }
            break;
        case eetMinimalTemperatureRemoved:
            if (STemperatureLimitsEntry* pEntry = FindLimits(m_TemperatureLimits, Event.m_wsName))
                pEntry->m_uiPresence &= ~static_cast<uint32_t>(etlpMinimum);
            break;
        case eetMaximalTemperatureChange:
            if (STemperatureLimitsEntry* pEntry = FindLimits(m_TemperatureLimits, Event.m_wsName))
            {
                pEntry->m_iMaximumTemperature = iLowWord;
                pEntry->m_uiPresence |= etlpMaximum;
            }
            break;
        case eetMaximalTemperatureRemoved:
            if (STemperatureLimitsEntry* pEntry = FindLimits(m_TemperatureLimits, Event.m_wsName))
                pEntry->m_uiPresence &= ~static_cast<uint32_t>(etlpMaximum);
            break;
        case eetTextPhoneMinimalTime:
            m_PhoneTextMessages.m_iMinimalTime = iLowWord;
            break;
        case eetTextPhoneOnContactAlarm:
            m_PhoneTextMessages.m_bSendOnContactAlarm = bOn;
            break;
        case eetTextPhoneOnMotionDetection:
            m_PhoneTextMessages.m_bSendOnMotionDetection = bOn;
            break;
        case eetTextPhoneOnLocationEvent:
            m_PhoneTextMessages.m_bSendOnLocationEvent = bOn;
            break;
        case eetTextPhoneOnLowBattery:
            m_PhoneTextMessages.m_bSendOnBatteryEvent = bOn;
            break;
        case eetTextPhoneOnBadTemperature:
            m_PhoneTextMessages.m_bSendOnTemperatureEvent = bOn;
            break;
        case eetTextPhoneOnStorageEvent:
            m_PhoneTextMessages.m_bStorage = bOn;
            break;
        case eetVideoFrameRotationChange:
            if (bIndexValid && static_cast<size_t>(iIndex) < m_VideoChannelRules.size())
                m_VideoChannelRules[static_cast<size_t>(iIndex)].m_iRotation = iLowWord;
            break;
        case eetVMDSpacialThresholdChange:
        case eetVMDLightThresholdChange:
        {
            // The index is a position in the motion detection list, and the break leaves the
            // switch with nothing changed when there is no such entry.
            if (!bIndexValid || static_cast<size_t>(iIndex) >= m_VmdChannelParams.size())
                break;
            SVmdChannelParams& Params = m_VmdChannelParams[static_cast<size_t>(iIndex)];
            const bool bSpacial = Event.m_eetType == eetVMDSpacialThresholdChange;
            const uint32_t uiBit = bSpacial ? evppSpacialThreshold : evppLightThreshold;
            // The sign of the full 64-bit value selects between setting and removing a threshold.
            // A spacial event with 3000 stores 3000 and sets bit 2; a following one with -1 clears
            // bit 2 and leaves the 3000 in place, no longer written.
            if (Event.m_llValue >= 0)
            {
                (bSpacial ? Params.m_iMotionSpacialThreshold : Params.m_iMotionLightThreshold) = iLowWord;
                Params.m_uiPresence |= uiBit;
            }
            else
            {
                Params.m_uiPresence &= ~uiBit;
            }
            break;
        }
        // Events of other types carry no rule change for this record and pass through without
        // effect.
        default:
            break;
    }
}

} // namespace tvx
