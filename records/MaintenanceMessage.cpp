/*
 * Moves maintenance messages between memory and XML with one walk for both directions: the bWrite
 * flag decides whether a field goes out to the element or comes in from it. ToXML creates the
 * element, FromXML takes an existing one, and both hand over to Sync, which settles the message
 * type first and lets it select the children. One flat set of fields serves the message types, so
 * a field such as m_wsAddress is shared by several of them. Payload bytes stay outside the XML;
 * the record holds a pointer and a length, which GetBinaryData exposes.
 */
#include "records/MaintenanceMessage.h"

#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

namespace
{

constexpr const wchar_t* NS = TVX_NAMESPACE_URI;

// The "tvx:DeviceFeature" items: each the feature's name in "tvx:Name"; an item without a known name
// is skipped on reading and a value without a name is written as a bare item.
void SyncDeviceFeatureList(const XmlElement& Container, bool bWrite, std::vector<EDeviceFeature>& List,
                           size_t iMaxItems)
{
    const wchar_t* wszItemName = L"tvx:DeviceFeature";
    if (bWrite)
    {
        if (!Container.IsValid())
            return;
        // Old items go first, so writing twice into the same container replaces the list instead
        // of appending to it. The iMaxItems limit is not applied in this direction.
        Container.RemoveChildren(wszItemName);
        for (EDeviceFeature edfFeature : List)
            SyncEnumAttribute(Container.AddChild(wszItemName, NS), L"tvx:Name", true, edfFeature,
                              DeviceFeatureTable);
        return;
    }
    // Reading replaces the list, so features from an earlier read do not survive, even when no
    // item is accepted.
    List.clear();
    for (XmlElement Child = Container.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        // Starts afresh for each child, so a value parsed from one item cannot carry over to the
        // next.
        EDeviceFeature edfFeature = edfUndefined;
        // The element name is tested first, so the name attribute of a foreign child is not
        // parsed. Skipped children do not count towards the limit, and duplicates of a known
        // feature are kept.
        if (!IsElementNamed(Child, wszItemName) ||
            !SyncEnumAttribute(Child, L"tvx:Name", false, edfFeature, DeviceFeatureTable))
            continue;
        if (IsListFull(List.size(), iMaxItems, wszItemName))
            break;
        List.push_back(edfFeature);
    }
}

} // namespace

// The caller picks the attribute name, which lets code outside this file exchange a message type
// under a name other than the "tvx:Type" used by Sync.
bool SyncMaintenanceMessageTypeAttribute(const XmlElement& Element, const wchar_t* wszName, bool bWrite,
                                         EMaintenanceMessageType& emntType)
{
    return SyncEnumAttribute(Element, wszName, bWrite, emntType, MaintenanceMessageTypeTable);
}

bool SNetworkAppAddress::Sync(const XmlElement& Element, bool bWrite)
{
    // The outcome of the address is dropped; the return value speaks for the port alone.
    SyncAttributeText(Element, L"tvx:Address", bWrite, m_wsAddress);
    return SyncAttributeInt(Element, L"tvx:PortNumber", bWrite, m_iPortNumber);
}

bool SNetworkAppAddress::operator<(const SNetworkAppAddress& Other) const
{
    // Text order is not numeric order: "node10" sorts before "node9" because '1' is below '9'.
    // With equal text, port 80 comes before port 443. Two entries are equivalent here exactly when
    // the defaulted operator== calls them equal, so sorting and equality agree.
    const int iOrder = m_wsAddress.compare(Other.m_wsAddress);
    if (iOrder != 0)
        return iOrder < 0;
    return m_iPortNumber < Other.m_iPortNumber;
}

SMaintenanceMessage::SMaintenanceMessage()
{
    Clear();
}

// The constructor relies on this for the members that have no initializer of their own, so a new
// scalar field must be reset here or it starts with an indeterminate value.
void SMaintenanceMessage::Clear()
{
    // Zero has no enumerator; it marks a record without a type, which ToXML refuses to write.
    m_emntType = static_cast<EMaintenanceMessageType>(0);
    m_wsApplicationName.clear();
    m_wsProductName.clear();
    m_wsVersion.clear();
    m_wsTime.clear();
    m_wsDirectory.clear();
    m_wsFileName.clear();
    m_wsAddress.clear();
    m_wsError.clear();
    m_wsName.clear();
    m_iDeviceID = 0;
    m_iPortNumber = 0;
    m_iConnectionToken = 0;
    m_iSize = 0;
    m_iOffset = 0;
    m_iReceiveToken = 0;
    m_iVersionNumber = 0;
    m_iIndex = 0;
    m_iResult = 0;
    // The one number that does not start at zero. It travels only with emntNodeAttributes, so a
    // reader keeps 60 when that child is missing.
    m_iDisconnectionTime = 60;
    m_etpTransportProtocol = etpAny;
    m_edalDeviceAccessLevel = edalUndefined;
    m_eatApplicationType = static_cast<EApplicationType>(0);
    m_eplPlatform = eplUndefined;
    m_essFileTransferCategory = essUndefined;
    m_Recordings.m_Recordings.clear();
    m_bEnable = false;
    m_bCanUpgradeSoftware = false;
    m_bUsesLocalAddresses = false;
    m_bSplitMessagePackets = false;
    m_bHasRecordableStorage = false;
    m_bHasDownloadsFolder = false;
    // Pointer and length are reset together, so GetBinaryData cannot announce a length for a
    // payload that is gone. The bytes are not freed, because the record does not own them.
    m_pData = nullptr;
    m_iDataSize = 0;
    m_NetworkAppAddresses.clear();
    m_DeviceFeatures.clear();
}

// Returns true for any valid element, so the result does not tell whether the type name was known
// or a child was present. Fields that the type does not use are left as they were.
bool SMaintenanceMessage::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    // This must come before the switch: on reading, the switch runs on the value obtained here.
    SyncMaintenanceMessageTypeAttribute(Element, L"tvx:Type", bWrite, m_emntType);

    // These helpers capture the element and direction by reference and are meant for this call
    // only. They drop the results of the exchanges, so a missing child does not stop the rest.
    const auto Int = [&](const wchar_t* wszName, int32_t& iValue)
    { SyncChildInt(Element, wszName, NS, bWrite, iValue); };
    const auto Bool = [&](const wchar_t* wszName, bool& bValue)
    { SyncChildBool(Element, wszName, NS, bWrite, bValue); };
    const auto Text = [&](const wchar_t* wszName, std::wstring& wsValue)
    { SyncChildText(Element, wszName, NS, bWrite, wsValue); };
    const auto Addresses = [&]()
    {
        SyncList(Element.GetChild(L"tvx:NetworkAppAddresses", NS, bWrite), L"tvx:NetworkAppAddress", NS,
                 bWrite, m_NetworkAppAddresses, MAX_STREAM_ITEMS);
    };

    // Types without a case, such as emntAlive and emntDisconnect, consist of the type name alone.
    // A new type that carries data needs a case here, and its fields must be exchanged in the same
    // call for both directions.
    switch (m_emntType)
    {
        case emntSetUDPPortNumber:
            Int(L"tvx:PortNumber", m_iPortNumber);
            break;
        case emntReady:
            Bool(L"tvx:HasRecordableStorage", m_bHasRecordableStorage);
            Bool(L"tvx:HasDownloadsFolder", m_bHasDownloadsFolder);
            break;
        case emntNodeAttributes:
            Text(L"tvx:ApplicationName", m_wsApplicationName);
            Text(L"tvx:ProductName", m_wsProductName);
            Text(L"tvx:Version", m_wsVersion);
            SyncEnumElement(Element, L"tvx:TransportProtocol", NS, bWrite, m_etpTransportProtocol,
                            TransportProtocolTable);
            Text(L"tvx:Time", m_wsTime);
            SyncEnumElement(Element, L"tvx:ApplicationType", NS, bWrite, m_eatApplicationType,
                            ApplicationTypeTable);
            SyncEnumElement(Element, L"tvx:Platform", NS, bWrite, m_eplPlatform, PlatformTable);
            Int(L"tvx:VersionNumber", m_iVersionNumber);
            Bool(L"tvx:CanUpgradeSoftware", m_bCanUpgradeSoftware);
            Bool(L"tvx:UsesLocalAddresses", m_bUsesLocalAddresses);
            Bool(L"tvx:SplitMessagePackets", m_bSplitMessagePackets);
            Int(L"tvx:DisconnectionTime", m_iDisconnectionTime);
            break;
        case emntSetConnectionToken:
            Int(L"tvx:ConnectionToken", m_iConnectionToken);
            break;
        // Only the length goes into the XML for these two types; the bytes are reached through
        // GetBinaryData.
        case emntUpgradeSoftware:
        case emntBinaryPacket:
            Int(L"tvx:DataSize", m_iDataSize);
            break;
        case emntSoftwareUpgradeAvailable:
            Text(L"tvx:Directory", m_wsDirectory);
            Text(L"tvx:FileName", m_wsFileName);
            Int(L"tvx:Size", m_iSize);
            Int(L"tvx:VersionNumber", m_iVersionNumber);
            break;
        case emntRequestFileContent:
            Text(L"tvx:Directory", m_wsDirectory);
            Text(L"tvx:FileName", m_wsFileName);
            Int(L"tvx:Offset", m_iOffset);
            Int(L"tvx:Size", m_iSize);
            Int(L"tvx:ReceiveToken", m_iReceiveToken);
            SyncEnumElement(Element, L"tvx:FileTransferCategory", NS, bWrite, m_essFileTransferCategory,
                            StorageSourceTable);
            break;
        // Repeats the directory, file name and token of emntRequestFileContent, but not its
        // offset, size or category.
        case emntFileRequestError:
            Text(L"tvx:Directory", m_wsDirectory);
            Text(L"tvx:FileName", m_wsFileName);
            Int(L"tvx:ReceiveToken", m_iReceiveToken);
            break;
        case emntSetDeviceAccessLevel:
            Int(L"tvx:DeviceID", m_iDeviceID);
            SyncEnumElement(Element, L"tvx:DeviceAccessLevel", NS, bWrite, m_edalDeviceAccessLevel,
                            DeviceAccessLevelTable);
            break;
        case emntChangeServerAddress:
            Text(L"tvx:Address", m_wsAddress);
            break;
        case emntNodeLocalAddresses:
            Addresses();
            break;
        case emntStartNewConnections:
            Addresses();
            Int(L"tvx:Index", m_iIndex);
            break;
        case emntEnableMediaMessages:
            Bool(L"tvx:Enable", m_bEnable);
            break;
        case emntDeviceAllowedFeatures:
            Int(L"tvx:DeviceID", m_iDeviceID);
            SyncDeviceFeatureList(Element.GetChild(L"tvx:DeviceFeatures", NS, bWrite), bWrite,
                                  m_DeviceFeatures, MAX_CAPABILITY_ITEMS);
            break;
        // The list works on the message element itself, not on a container child as the address
        // and feature lists do.
        case emntMediaRecordingStatus:
            m_Recordings.Sync(Element, bWrite);
            break;
        case emntPublishFile:
            Int(L"tvx:ReceiveToken", m_iReceiveToken);
            Text(L"tvx:Address", m_wsAddress);
            Text(L"tvx:FileName", m_wsFileName);
            Int(L"tvx:DataSize", m_iDataSize);
            Int(L"tvx:DeviceID", m_iDeviceID);
            break;
        case emntFilePublished:
            Int(L"tvx:ReceiveToken", m_iReceiveToken);
            Text(L"tvx:Address", m_wsAddress);
            Int(L"tvx:Result", m_iResult);
            break;
        case emntError:
            Text(L"tvx:Error", m_wsError);
            break;
        case emntFindDevices:
            Text(L"tvx:Name", m_wsName);
            break;
        case emntDeviceUser:
            Int(L"tvx:DeviceID", m_iDeviceID);
            Text(L"tvx:Name", m_wsName);
            break;
        case emntDeviceImageAddress:
            Int(L"tvx:DeviceID", m_iDeviceID);
            Text(L"tvx:Address", m_wsAddress);
            break;
        default:
            break;
    }
    return true;
}

bool SMaintenanceMessage::ToXML(const XmlElement& Parent)
{
    // Both tests come before AddChild, so a refused record leaves no empty element in the parent.
    if (m_emntType == 0 || !Parent.IsValid())
        return false;
    return Sync(Parent.AddChild(L"tvx:MaintenanceMessage", NS), true);
}

// Does not call Clear first: a reused record keeps old values in fields that this message does not
// supply.
bool SMaintenanceMessage::FromXML(const XmlElement& Element)
{
    return Sync(Element, false);
}

// Hands out the address of the pointer member, so the caller can attach a payload as well as read
// it. That address is valid only while this record exists.
int32_t SMaintenanceMessage::GetBinaryData(const uint8_t**& ppPayloadField)
{
    ppPayloadField = &m_pData;
    return m_iDataSize;
}

} // namespace tvx
