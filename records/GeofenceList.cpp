/*
 * Keeps a device's geofences, moves them to and from XML text, and follows zone events. The
 * payload helpers wrap SyncFences in a document, and the nested Sync routines handle each fence,
 * its vertices and its two actions in either direction. UpdateFromEvent sets a fence's m_bInside,
 * which IsAlarmActive then uses to choose the action that counts, so an event's index must refer
 * to the same fence order as this list.
 */
#include "records/GeofenceList.h"

#include "foundation/XmlDocument.h"
#include "records/CaptureDeviceEvent.h"
#include "records/RecordSync.h"

namespace tvx
{

bool SGeofenceVertex::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeExactDouble(Element, L"tvx:Latitude", bWrite, m_dLatitude);
    return SyncAttributeExactDouble(Element, L"tvx:Longitude", bWrite, m_dLongitude);
}

bool SGeofenceAction::Sync(const XmlElement& Element, bool bWrite)
{
    // The port's index and value sit on a child element, while SMS and Alarm are attributes of the
    // action itself.
    const XmlElement OutputPort = Element.GetChild(L"tvx:OutputPort", TVX_NAMESPACE_URI, bWrite);
    SyncAttributeInt(OutputPort, L"tvx:Index", bWrite, m_iIndex);
    SyncAttributeInt(OutputPort, L"tvx:Value", bWrite, m_iValue);
    SyncAttributeBool(Element, L"tvx:SMS", bWrite, m_bSMS);
    return SyncAttributeBool(Element, L"tvx:Alarm", bWrite, m_bAlarm);
}

bool SGeofence::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    SyncAttributeInt(Element, L"tvx:Color", bWrite, m_iColor);
    SyncAttributeBool(Element, L"tvx:Inside", bWrite, m_bInside);
    SyncList(Element.GetChild(L"tvx:Boundary", TVX_NAMESPACE_URI, bWrite), L"tvx:Vertex", TVX_NAMESPACE_URI,
             bWrite, m_Boundary, MAX_GEOFENCE_VERTEX_ITEMS);
    m_Entry.Sync(Element.GetChild(L"tvx:Entry", TVX_NAMESPACE_URI, bWrite), bWrite);
    return m_Exit.Sync(Element.GetChild(L"tvx:Exit", TVX_NAMESPACE_URI, bWrite), bWrite);
}

void SGeofenceList::SyncFences(const XmlElement& Container, bool bWrite)
{
    SyncList(Container, L"tvx:Fence", TVX_NAMESPACE_URI, bWrite, m_Fences, MAX_GEOFENCE_ITEMS);
}

bool SGeofenceList::GetFenceName(int32_t iPosition, std::wstring& wsName) const
{
    // With three fences, positions 0 to 2 are accepted; otherwise wsName is left untouched.
    if (iPosition < 0 || static_cast<size_t>(iPosition) >= m_Fences.size())
        return false;
    wsName = m_Fences[static_cast<size_t>(iPosition)].m_wsName;
    return true;
}

bool SGeofenceList::IsAlarmActive() const
{
    for (const SGeofence& Fence : m_Fences)
    {
        // Only the action for the current side counts. A device outside a fence whose Exit asks
        // for an alarm makes this true, even if no exit event was ever handled.
        if (Fence.m_bInside ? Fence.m_Entry.m_bAlarm : Fence.m_Exit.m_bAlarm)
            return true;
    }
    return false;
}

bool SGeofenceList::UpdateFromEvent(const SCaptureDeviceEvent& Event)
{
    bool bInside;
    if (Event.m_eetType == eetZoneEntry)
        bInside = true;
    else if (Event.m_eetType == eetZoneExit)
        bInside = false;
    else
        return false;
    if (Event.m_iIndex < 0 || static_cast<size_t>(Event.m_iIndex) >= m_Fences.size())
        return true;
    SGeofence& Fence = m_Fences[static_cast<size_t>(Event.m_iIndex)];
    // A repeated event for the side already recorded is no change, so it reports false.
    if (Fence.m_bInside == bInside)
        return false;
    Fence.m_bInside = bInside;
    return true;
}

bool SGeofenceList::ToPayloadText(std::string& sText)
{
    XmlDocument Document;
    SyncFences(Document.CreateRoot(L"tvx:Fences", TVX_NAMESPACE_URI), true);
    return Document.ToUtf8Text(sText);
}

bool SGeofenceList::FromPayloadText(const uint8_t* pText, size_t iLength)
{
    if (pText == nullptr)
        return false;
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(reinterpret_cast<const char*>(pText), iLength);
    // Must precede SyncFences, because reading rebuilds m_Fences and would lose the old list.
    if (!Root.IsValid())
        return false;
    SyncFences(Root, false);
    return true;
}

} // namespace tvx
