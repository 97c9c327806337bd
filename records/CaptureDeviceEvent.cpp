/*
 * Exchanges a device event with XML, either as an element under a parent or as the bare text of
 * its attributes. The numeric event type decides which of index, name and value go with it:
 * GetEventItems maps the type to a group, and Sync handles that group in both directions. The text
 * form runs through the same Sync on the root of a temporary document, so the two forms cannot
 * differ in their attributes.
 */
#include "records/CaptureDeviceEvent.h"

#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

namespace
{

// Which attributes follow DeviceID for an event type.
enum EEventItems
{
    eeiNone,
    eeiIndexName,
    eeiName,
    eeiIndex,
    // Shares the attribute name tvx:Value with the integer groups, but is kept in m_dRealValue
    // instead of m_llValue.
    eeiRealValue,
    eeiNameValue,
    eeiValue,
    eeiIndexValue,
};

// The listed cases win over the ranges after the switch. For example, 65 gives an index by its
// case, 60 a value by the first range, and 2 falls through to index and value. Numbers outside 1
// to 85 give eeiNone, so a type added above 85 exchanges no index, name or value until it is
// entered here.
EEventItems GetEventItems(int32_t iType)
{
    switch (iType)
    {
        case 4:
        case 14:
        case 35:
        case 54:
        case 67:
        case 73:
        case 80:
            return eeiIndexName;
        case 23:
        case 24:
        case 29:
        case 30:
        case 31:
        case 43:
        case 45:
        case 48:
        case 51:
        case 85:
            return eeiName;
        case 6:
        case 11:
        case 19:
        case 39:
        case 65:
        case 69:
        case 77:
        case 83:
        case 84:
            return eeiIndex;
        case 20:
        case 22:
            return eeiRealValue;
        case 42:
        case 44:
        case 46:
        case 47:
            return eeiNameValue;
        // These have to be listed although they carry nothing, since the last range would
        // otherwise give them an index and a value.
        case 16:
        case 21:
        case 25:
        case 26:
        case 27:
        case 32:
        case 37:
        case 38:
        case 40:
            return eeiNone;
        case 1:
        case 28:
        case 33:
        case 34:
        case 41:
        case 49:
        case 50:
        case 82:
            return eeiValue;
        default:
            break;
    }
    // Must come before the wider range below, which includes these numbers and would add an index.
    if (iType >= 56 && iType <= 64)
        return eeiValue;
    // Every other known type carries a channel or port index and a value.
    if (iType >= 1 && iType <= 85)
        return eeiIndexValue;
    return eeiNone;
}

} // namespace

bool SyncEventTypeAttribute(const XmlElement& Element, const wchar_t* wszName, bool bWrite,
                            EEventType& eetType)
{
    return SyncEnumAttribute(Element, wszName, bWrite, eetType, EventTypeTable);
}

bool SCaptureDeviceEvent::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    // The type goes first because the switch depends on it, on a read as well. Fields outside the
    // type's group are left out on a write and keep their old values on a read.
    SyncEventTypeAttribute(Element, L"tvx:Type", bWrite, m_eetType);
    bool bResult = SyncAttributeInt(Element, L"tvx:DeviceID", bWrite, m_iDeviceID);
    switch (GetEventItems(m_eetType))
    {
        case eeiIndexName:
            SyncAttributeInt(Element, L"tvx:Index", bWrite, m_iIndex);
            bResult = SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
            break;
        case eeiName:
            bResult = SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
            break;
        case eeiIndex:
            bResult = SyncAttributeInt(Element, L"tvx:Index", bWrite, m_iIndex);
            break;
        case eeiRealValue:
            bResult = SyncAttributeDouble(Element, L"tvx:Value", bWrite, m_dRealValue);
            break;
        case eeiNameValue:
            SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
            bResult = SyncAttributeInt64(Element, L"tvx:Value", bWrite, m_llValue);
            break;
        case eeiValue:
            bResult = SyncAttributeInt64(Element, L"tvx:Value", bWrite, m_llValue);
            break;
        case eeiIndexValue:
            SyncAttributeInt(Element, L"tvx:Index", bWrite, m_iIndex);
            bResult = SyncAttributeInt64(Element, L"tvx:Value", bWrite, m_llValue);
            break;
        case eeiNone:
            break;
    }
    // An empty comment adds no attribute on a write, while a read asks for the comment in any
    // case.
    if (!bWrite || !m_wsComment.empty())
        bResult = SyncAttributeText(Element, L"tvx:Comment", bWrite, m_wsComment);
    return bResult;
}

bool SCaptureDeviceEvent::ToXML(const XmlElement& Parent)
{
    // Tested before AddChild, so a refused event leaves no empty element in the parent.
    if (m_eetType == eetUndefined || !Parent.IsValid())
        return false;
    return Sync(Parent.AddChild(L"tvx:CaptureDeviceEvent", TVX_NAMESPACE_URI), true);
}

bool SCaptureDeviceEvent::FromXML(const XmlElement& Element)
{
    return Sync(Element, false);
}

void SCaptureDeviceEvent::ToXMLText(std::wstring& wsText) const
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:CaptureDeviceEvent", TVX_NAMESPACE_URI);
    // Sync is not const because it also reads, so this const method works on a copy.
    SCaptureDeviceEvent Copy = *this;
    Copy.Sync(Root, true);
    Root.AppendAttributesText(wsText);
}

bool SCaptureDeviceEvent::FromXMLText(const wchar_t* wszText)
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:CaptureDeviceEvent", TVX_NAMESPACE_URI);
    // A null text skips the parser and gives false. Sync still runs afterwards, and the return
    // value reports the parsing alone, not whether particular attributes were present.
    const bool bParsed = wszText != nullptr && Root.ParseAttributes(wszText);
    Sync(Root, false);
    return bParsed;
}

// The real value and the comment take no part, so two events that differ in those alone count as
// the same.
bool SCaptureDeviceEvent::IsSameEvent(const SCaptureDeviceEvent& Other) const
{
    return m_eetType == Other.m_eetType && m_iDeviceID == Other.m_iDeviceID && m_iIndex == Other.m_iIndex &&
           m_llValue == Other.m_llValue && m_wsName == Other.m_wsName;
}

// One type is exempt; other numbers, unknown ones included, give true.
bool EventRequiresOnlineDevice(int32_t iEventType)
{
    return iEventType != eetDeviceOversleep;
}

} // namespace tvx
