/*
 * Holds the status values that change while a device runs, such as named ports and temperatures,
 * battery, clock pair and storage, and keeps them current. Sync exchanges the whole record with
 * XML in either direction, while UpdateFromEvent and UpdateFromMonitorMessage apply one change at
 * a time. Ports and temperatures are identified by name; the index in a message is just a hint
 * that saves a search or places a new entry. The timestamp pair counts only while its valid flag
 * is set, and that flag appears in the XML as the presence of an element.
 */
#include "records/CaptureDeviceStatusExtension.h"

#include "foundation/XmlDocument.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MonitorMessage.h"
#include "records/RecordSync.h"

namespace tvx
{

namespace
{

// The entry to define or update for a name and a position hint: the entry at the hint when it has
// the name, else the first of that name, else a new one inserted at the hint or in name order.
// Null for an empty name. bInserted tells whether the entry is new.
template <typename TEntry>
TEntry* TakeNamedEntry(std::vector<TEntry>& List, int32_t iHint, const std::wstring& wsName, bool& bInserted)
{
    // Set before the first exit, so that it is defined for the caller on every path.
    bInserted = false;
    if (wsName.empty())
        return nullptr;
    // A hint equal to the list size is not valid: with two entries, hint 2 does not append but
    // falls back to name order.
    const bool bHintValid = iHint >= 0 && static_cast<size_t>(iHint) < List.size();
    if (bHintValid && List[static_cast<size_t>(iHint)].m_wsName == wsName)
        return &List[static_cast<size_t>(iHint)];
    // An entry found away from the hint stays where it is; the hint never moves an existing entry.
    for (TEntry& Entry : List)
    {
        if (Entry.m_wsName == wsName)
            return &Entry;
    }
    size_t iPosition = List.size();
    // A valid hint wins over name order and pushes the entry there back by one. For B in the list
    // A, C, hint 1 gives A, B, C, but hint 0 gives B, A, C, so the list need not be sorted.
    if (bHintValid)
    {
        iPosition = static_cast<size_t>(iHint);
    }
    else
    {
        for (size_t i = 0; i < List.size(); ++i)
        {
            // Stops at the first greater name, or leaves the position at the end if there is none.
            // For B in A, C that is position 1. The comparison goes by character code, so "Z"
            // comes before "a".
            if (List[i].m_wsName.compare(wsName) > 0)
            {
                iPosition = i;
                break;
            }
        }
    }
    TEntry Entry;
    Entry.m_wsName = wsName;
    bInserted = true;
    // The pointer leads into the vector and holds only until the list next changes, so callers
    // must use it at once and not keep it.
    return &*List.insert(List.begin() + static_cast<std::ptrdiff_t>(iPosition), std::move(Entry));
}

// Removes the entry at the hint when it has the name, else the first of that name.
template <typename TEntry>
void RemoveNamedEntry(std::vector<TEntry>& List, int32_t iHint, const std::wstring& wsName)
{
    // An empty name removes nothing, even when the hint is valid.
    if (wsName.empty())
        return;
    // The name must match as well, so that an index that has gone out of date cannot remove a
    // different entry.
    if (iHint >= 0 && static_cast<size_t>(iHint) < List.size() &&
        List[static_cast<size_t>(iHint)].m_wsName == wsName)
    {
        List.erase(List.begin() + iHint);
        return;
    }
    for (auto it = List.begin(); it != List.end(); ++it)
    {
        if (it->m_wsName == wsName)
        {
            // Erasing makes the iterator unusable, so the loop has to end here; a second entry of
            // the same name would stay.
            List.erase(it);
            return;
        }
    }
}

} // namespace

bool SDynamicInputPort::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    SyncAttributeInt(Element, L"tvx:Value", bWrite, m_iValue);
    return SyncAttributeInt(Element, L"tvx:DefaultValue", bWrite, m_iDefaultValue);
}

bool SDynamicOutputPort::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    return SyncAttributeInt(Element, L"tvx:Value", bWrite, m_iValue);
}

// The previous value is not exchanged, so it does not travel with the XML.
bool STemperatureReading::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    return SyncAttributeInt(Element, L"tvx:Value", bWrite, m_iValue);
}

bool CCaptureDeviceStatusExtension::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    const wchar_t* wszNs = TVX_NAMESPACE_URI;
    SyncAttributeInt(Element, L"tvx:DeviceID", bWrite, m_iDeviceID);
    SyncList(Element.GetChild(L"tvx:DynamicInputPorts", wszNs, bWrite), L"tvx:InputPort", wszNs, bWrite,
             m_DynamicInputPorts, MAX_PORT_ITEMS);
    SyncList(Element.GetChild(L"tvx:DynamicOutputPorts", wszNs, bWrite), L"tvx:OutputPort", wszNs, bWrite,
             m_DynamicOutputPorts, MAX_PORT_ITEMS);

    const XmlElement Battery = Element.GetChild(L"tvx:Battery", wszNs, bWrite);
    SyncAttributeDouble(Battery, L"tvx:PartialPower", bWrite, m_dPartialPower);
    SyncEnumAttribute(Battery, L"tvx:ChargingState", bWrite, m_ecsChargingState, ChargingStateTable);

    SyncList(Element.GetChild(L"tvx:Temperatures", wszNs, bWrite), L"tvx:Temperature", wszNs, bWrite,
             m_Temperatures, MAX_SENSOR_ITEMS);
    SyncAttributeBool(Element.GetChild(L"tvx:GPS", wszNs, bWrite), L"tvx:HasGlobalTime", bWrite,
                      m_bHasGlobalTime);

    const XmlElement Time = Element.GetChild(L"tvx:Time", wszNs, bWrite);
    if (bWrite)
    {
        // Any earlier element goes first, so that a repeated write leaves no second one and an
        // invalid pair leaves none at all.
        Time.RemoveChildren(L"tvx:TimestampSync");
        if (m_bTimestampSyncValid)
        {
            const XmlElement Sync = Time.AddChild(L"tvx:TimestampSync", wszNs);
            SyncAttributeInt64(Sync, L"tvx:NTPTime", true, m_llNTPTime);
            SyncAttributeInt64(Sync, L"tvx:Timestamp", true, m_llTimestamp);
        }
    }
    else
    {
        const XmlElement Sync = Time.GetChild(L"tvx:TimestampSync", wszNs, false);
        // Presence of the element is what makes the pair valid. Without it the flag is cleared,
        // and GetTimestampSync hands out neither number.
        m_bTimestampSyncValid = Sync.IsValid();
        SyncAttributeInt64(Sync, L"tvx:NTPTime", false, m_llNTPTime);
        SyncAttributeInt64(Sync, L"tvx:Timestamp", false, m_llTimestamp);
    }
    // Sits on tvx:Time itself, so it is exchanged whether or not there is a timestamp pair.
    SyncAttributeInt64(Time, L"tvx:Online", bWrite, m_llOnline);

    SyncEnumAttribute(Element.GetChild(L"tvx:Connection", wszNs, bWrite), L"tvx:Type", bWrite,
                      m_enctConnectionType, NetworkConnectionTypeTable);
    const XmlElement Storage = Element.GetChild(L"tvx:Storage", wszNs, bWrite);
    SyncAttributeInt64(Storage, L"tvx:Size", bWrite, m_llStorageSize);
    // The result reflects this last exchange alone, not the ones before it.
    return SyncEnumAttribute(Storage, L"tvx:FunctionalState", bWrite, m_esfsStorageFunctionalState,
                             StorageFunctionalStateTable);
}

bool CCaptureDeviceStatusExtension::ToXML(const XmlElement& Parent)
{
    if (!Parent.IsValid())
        return false;
    return Sync(Parent.AddChild(L"tvx:CaptureDeviceStatusExtension", TVX_NAMESPACE_URI), true);
}

bool CCaptureDeviceStatusExtension::FromXML(const XmlElement& Element)
{
    return Sync(Element, false);
}

void CCaptureDeviceStatusExtension::SetTimestampSync(int64_t llTimestamp, int64_t llNTPTime)
{
    m_llTimestamp = llTimestamp;
    m_llNTPTime = llNTPTime;
    m_bTimestampSyncValid = true;
}

// Leaves both outputs untouched when no valid pair is held, so callers must check the result.
bool CCaptureDeviceStatusExtension::GetTimestampSync(int64_t& llTimestamp, int64_t& llNTPTime) const
{
    if (!m_bTimestampSyncValid)
        return false;
    llTimestamp = m_llTimestamp;
    llNTPTime = m_llNTPTime;
    return true;
}

bool CCaptureDeviceStatusExtension::SetOnlineTime(int64_t llOnline)
{
    const bool bChanged = m_llOnline != llOnline;
    m_llOnline = llOnline;
    return bChanged;
}

// A port is active when it differs from its own default, not when it is nonzero. Value/default
// pairs 1/0, 1/1 and 0/1 give a count of 2.
int32_t CCaptureDeviceStatusExtension::CountActiveDynamicInputPorts() const
{
    int32_t iCount = 0;
    for (const SDynamicInputPort& Port : m_DynamicInputPorts)
    {
        if (Port.m_iValue != Port.m_iDefaultValue)
            ++iCount;
    }
    return iCount;
}

bool CCaptureDeviceStatusExtension::UpdateFromEvent(const SCaptureDeviceEvent& Event)
{
    switch (Event.m_eetType)
    {
        case eetLimitedDeviceAvailability:
            return SetOnlineTime(Event.m_llValue);
        case eetGlobalTimeSupport:
        {
            // Reduced to a flag before comparing, so a value of 2 after a value of 1 is no change.
            const bool bHasGlobalTime = Event.m_llValue != 0;
            const bool bChanged = m_bHasGlobalTime != bHasGlobalTime;
            m_bHasGlobalTime = bHasGlobalTime;
            return bChanged;
        }
        default:
            return false;
    }
}

// For input port definitions and temperature readings the result tells whether something changed.
// The other handled types return true without comparing, and unhandled types return false.
bool CCaptureDeviceStatusExtension::UpdateFromMonitorMessage(const SMonitorMessage& Message)
{
    bool bInserted = false;
    switch (Message.m_emmtType)
    {
        case emmtDynamicInputPortDefinition:
        {
            SDynamicInputPort* pPort =
                TakeNamedEntry(m_DynamicInputPorts, Message.m_iIndex, Message.m_wsName, bInserted);
            if (pPort == nullptr)
                return false;
            // Compared before the assignments below overwrite the old values. A new entry counts
            // as a change even if the message's numbers equal its initial ones.
            const bool bChanged = bInserted || pPort->m_iValue != Message.m_iValue ||
                                  pPort->m_iDefaultValue != Message.m_iDefaultValue;
            pPort->m_iValue = Message.m_iValue;
            pPort->m_iDefaultValue = Message.m_iDefaultValue;
            return bChanged;
        }
        case emmtDynamicOutputPortDefinition:
        {
            SDynamicOutputPort* pPort =
                TakeNamedEntry(m_DynamicOutputPorts, Message.m_iIndex, Message.m_wsName, bInserted);
            if (pPort != nullptr)
                pPort->m_iValue = Message.m_iValue;
            return true;
        }
        case emmtDynamicInputPortRemoved:
            RemoveNamedEntry(m_DynamicInputPorts, Message.m_iIndex, Message.m_wsName);
            return true;
        case emmtDynamicOutputPortRemoved:
            RemoveNamedEntry(m_DynamicOutputPorts, Message.m_iIndex, Message.m_wsName);
            return true;
        case emmtDynamicTemperatureReading:
        {
            STemperatureReading* pReading =
                TakeNamedEntry(m_Temperatures, Message.m_iIndex, Message.m_wsName, bInserted);
            if (pReading == nullptr)
                return false;
            const bool bChanged = bInserted || pReading->m_iValue != Message.m_iValue;
            // The old value must be saved before it is replaced. With 20 held, a reading of 22
            // gives previous 20 and returns true; a second 22 gives previous 22 and returns false.
            pReading->m_iPreviousValue = pReading->m_iValue;
            pReading->m_iValue = Message.m_iValue;
            return bChanged;
        }
        case emmtDynamicTemperatureReadingRemoved:
            RemoveNamedEntry(m_Temperatures, Message.m_iIndex, Message.m_wsName);
            return true;
        case emmtDeviceTimestampSync:
            SetTimestampSync(Message.m_llTimestamp, Message.m_llNTPTime);
            return true;
        case emmtDeviceStorageConditions:
            m_llStorageSize = Message.m_llSize;
            m_esfsStorageFunctionalState = Message.m_esfsFunctionalState;
            return true;
        default:
            return false;
    }
}

} // namespace tvx
