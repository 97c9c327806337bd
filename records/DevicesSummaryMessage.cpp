/*
 * Turns a summary of capture devices into XML and back, using one Sync routine per item type for
 * both directions. ToXML and FromXML hand the device list to SyncList, each device entry does the
 * same for its channels and ports, and bWrite travels down unchanged to choose the direction.
 * Because a single routine names each element once, the written and the read form stay in step.
 */
#include "records/DevicesSummaryMessage.h"

#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

bool SSummaryChannelItem::Sync(const XmlElement& Element, bool bWrite)
{
    SyncChildInt(Element, L"tvx:Index", TVX_NAMESPACE_URI, bWrite, m_iIndex);
    SyncChildText(Element, L"tvx:Name", TVX_NAMESPACE_URI, bWrite, m_wsName);
    SyncChildBool(Element, L"tvx:Streaming", TVX_NAMESPACE_URI, bWrite, m_bStreaming);
    // SignalStateTable has a row for 0, so without this test an unknown state would be written as
    // "Unknown". The test applies to writing only; reading always looks for the attribute.
    if (bWrite && m_esgsSignalState == esgsUnknown)
        return true;
    return SyncEnumAttribute(Element, L"tvx:SignalState", bWrite, m_esgsSignalState, SignalStateTable);
}

bool SSummaryInputPortItem::Sync(const XmlElement& Element, bool bWrite)
{
    SyncChildInt(Element, L"tvx:Index", TVX_NAMESPACE_URI, bWrite, m_iIndex);
    SyncChildText(Element, L"tvx:Name", TVX_NAMESPACE_URI, bWrite, m_wsName);
    SyncChildInt(Element, L"tvx:Value", TVX_NAMESPACE_URI, bWrite, m_iValue);
    return SyncChildInt(Element, L"tvx:DefaultValue", TVX_NAMESPACE_URI, bWrite, m_iDefaultValue);
}

bool SSummaryOutputPortItem::Sync(const XmlElement& Element, bool bWrite)
{
    SyncChildInt(Element, L"tvx:Index", TVX_NAMESPACE_URI, bWrite, m_iIndex);
    SyncChildText(Element, L"tvx:Name", TVX_NAMESPACE_URI, bWrite, m_wsName);
    return SyncChildInt(Element, L"tvx:Value", TVX_NAMESPACE_URI, bWrite, m_iValue);
}

bool SSummaryDeviceEntry::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    const wchar_t* wszNs = TVX_NAMESPACE_URI;
    SyncAttributeInt(Element, L"tvx:DeviceID", bWrite, m_iDeviceID);
    SyncChildText(Element, L"tvx:Name", wszNs, bWrite, m_wsName);
    SyncList(Element.GetChild(L"tvx:VideoChannels", wszNs, bWrite), L"tvx:VideoChannel", wszNs, bWrite,
             m_VideoChannels, MAX_CHANNEL_ITEMS);
    SyncList(Element.GetChild(L"tvx:AudioChannels", wszNs, bWrite), L"tvx:AudioChannel", wszNs, bWrite,
             m_AudioChannels, MAX_CHANNEL_ITEMS);
    SyncList(Element.GetChild(L"tvx:InputPorts", wszNs, bWrite), L"tvx:InputPort", wszNs, bWrite,
             m_InputPorts, MAX_PORT_ITEMS);
    SyncList(Element.GetChild(L"tvx:OutputPorts", wszNs, bWrite), L"tvx:OutputPort", wszNs, bWrite,
             m_OutputPorts, MAX_PORT_ITEMS);
    // Fetched before either test below, so an unknown battery loses its attributes when written,
    // not the element request.
    const XmlElement Battery = Element.GetChild(L"tvx:Battery", wszNs, bWrite);
    // The initial -1.0 means unknown, while 0.0 is an empty battery and is written.
    if (!bWrite || m_dPartialPower >= 0.0)
        SyncAttributeDouble(Battery, L"tvx:PartialPower", bWrite, m_dPartialPower);
    if (!bWrite || m_ecsChargingState != ecsUnknown)
        SyncEnumAttribute(Battery, L"tvx:ChargingState", bWrite, m_ecsChargingState, ChargingStateTable);
    return true;
}

bool SDevicesSummaryMessage::ToXML(const XmlElement& Parent)
{
    if (!Parent.IsValid())
        return false;
    // Takes the parent and adds the summary element itself, whereas FromXML expects to be given
    // that summary element.
    const XmlElement Root = Parent.AddChild(L"tvx:DevicesSummary", TVX_NAMESPACE_URI);
    SyncList(Root.GetChild(L"tvx:CaptureDevices", TVX_NAMESPACE_URI, true), L"tvx:CaptureDevice",
             TVX_NAMESPACE_URI, true, m_Devices, MAX_SUMMARY_DEVICE_ITEMS);
    return true;
}

bool SDevicesSummaryMessage::FromXML(const XmlElement& Element)
{
    SyncList(Element.GetChild(L"tvx:CaptureDevices", TVX_NAMESPACE_URI, false), L"tvx:CaptureDevice",
             TVX_NAMESPACE_URI, false, m_Devices, MAX_SUMMARY_DEVICE_ITEMS);
    // Validity is reported after the list has been synced, so false does not promise that
    // m_Devices kept its old content.
    return Element.IsValid();
}

} // namespace tvx
