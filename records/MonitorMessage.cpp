/*
 * Turns a monitor message into XML and back with one routine for both directions. Sync settles the
 * type attribute first, then runs the case for that type, which names the fields that travel and
 * their order. The cases go through a helper holding the element and the direction, so one list of
 * calls is both writer and reader. List entries follow the same pattern with their own Sync.
 * Payload bytes stay out of the XML: only their length travels, and the pointer field is handed
 * out separately. The monitors chain is a comma-separated route, consumed one hop at a time.
 */
#include "records/MonitorMessage.h"

#include "foundation/TextUtilities.h"
#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

namespace
{

// The exchanges of one Sync call on the message element.
class CMessageItems
{
public:
    CMessageItems(const XmlElement& Element, bool bWrite)
        : m_Element(Element)
        , m_bWrite(bWrite)
    {
    }

    // Like the other exchanges here, this drops the result of the call, so a child missing on
    // reading does not stop the items after it.
    void Int(const wchar_t* wszName, int32_t& iValue)
    {
        SyncChildInt(m_Element, wszName, TVX_NAMESPACE_URI, m_bWrite, iValue);
    }
    void Int64(const wchar_t* wszName, int64_t& iValue)
    {
        SyncChildInt64(m_Element, wszName, TVX_NAMESPACE_URI, m_bWrite, iValue);
    }
    void Bool(const wchar_t* wszName, bool& bValue)
    {
        SyncChildBool(m_Element, wszName, TVX_NAMESPACE_URI, m_bWrite, bValue);
    }
    void Text(const wchar_t* wszName, std::wstring& wsValue)
    {
        SyncChildText(m_Element, wszName, TVX_NAMESPACE_URI, m_bWrite, wsValue);
    }
    template <typename TEnum, typename TRow, size_t N>
    void Enum(const wchar_t* wszName, TEnum& eValue, const TRow (&Table)[N])
    {
        SyncEnumElement(m_Element, wszName, TVX_NAMESPACE_URI, m_bWrite, eValue, Table);
    }
    void AttributeText(const wchar_t* wszName, std::wstring& wsValue)
    {
        SyncAttributeText(m_Element, wszName, m_bWrite, wsValue);
    }
    void AttributeInt(const wchar_t* wszName, int32_t& iValue)
    {
        SyncAttributeInt(m_Element, wszName, m_bWrite, iValue);
    }
    void AttributeInt64(const wchar_t* wszName, int64_t& iValue)
    {
        SyncAttributeInt64(m_Element, wszName, m_bWrite, iValue);
    }

private:
    // A reference, not a copy: the element must outlive this helper, which holds for the local
    // object in Sync.
    const XmlElement& m_Element;
    const bool m_bWrite;
};

} // namespace

bool SyncMonitorMessageTypeAttribute(const XmlElement& Element, const wchar_t* wszName, bool bWrite,
                                     EMonitorMessageType& emmtType)
{
    return SyncEnumAttribute(Element, wszName, bWrite, emmtType, MonitorMessageTypeTable);
}

bool SMediaFileEntry::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    // This must come before the switch: on reading, the type obtained here decides which
    // attributes are looked for.
    SyncEnumAttribute(Element, L"tvx:MediaType", bWrite, m_emftMediaFileType, MediaFileTypeTable);
    switch (m_emftMediaFileType)
    {
        case emftAudioFile:
        case emftVideoFile:
        case emftMixedFile:
            SyncAttributeText(Element, L"tvx:StartingTime", bWrite, m_wsStartingTime);
            SyncAttributeText(Element, L"tvx:EndingTime", bWrite, m_wsEndingTime);
            SyncAttributeInt(Element, L"tvx:DeviceID", bWrite, m_iDeviceID);
            SyncAttributeText(Element, L"tvx:MediaFileExtension", bWrite, m_wsMediaFileExtension);
            SyncAttributeInt(Element, L"tvx:Duration", bWrite, m_iDuration);
            // The two tests exclude the channel a file cannot have: a video file exchanges
            // VideoChannel only, an audio file AudioChannel only, and a mixed file passes both
            // tests and exchanges both.
            if (m_emftMediaFileType != emftAudioFile)
                SyncAttributeInt(Element, L"tvx:VideoChannel", bWrite, m_iVideoChannel);
            if (m_emftMediaFileType != emftVideoFile)
                SyncAttributeInt(Element, L"tvx:AudioChannel", bWrite, m_iAudioChannel);
            break;
        // Logs carry a byte size and an ending time, but no start, device or channel.
        case emftLocationsLog:
        case emftEventsLog:
        case emftDebugLog:
            SyncAttributeText(Element, L"tvx:EndingTime", bWrite, m_wsEndingTime);
            SyncAttributeInt64(Element, L"tvx:Size", bWrite, m_llSize);
            break;
        default:
            break;
    }
    // True whatever was found, so an entry of an unlisted type, with just its name and type
    // exchanged, also counts as a success.
    return true;
}

bool SRouteStatisticsEntry::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    // The address is a narrow string, so it goes through the UTF-8 accessors directly instead of
    // SyncAttributeText, which takes a wide one.
    if (bWrite)
        Element.SetAttributeUtf8String(L"tvx:Address", TVX_NAMESPACE_URI, m_sAddress);
    else
        Element.GetAttributeUtf8(L"tvx:Address", m_sAddress);
    // On reading, the result tells whether the size was obtained; a missing address does not show
    // in it.
    return SyncAttributeInt(Element, L"tvx:Size", bWrite, m_iSize);
}

// The scalar fields have no initialisers in the class, so Clear is what gives them their first
// values. A field added to the record must be added there too, or it starts out indeterminate.
SMonitorMessage::SMonitorMessage()
{
    Clear();
}

void SMonitorMessage::Clear()
{
    m_emmtType = emmtUndefined;
    m_uiLocalFlags = 0;
    m_wsMonitorsChain.clear();
    m_emtMediaType = emtUndefined;
    // The enumerations from here to the storage source start at a usable choice, not at an
    // undefined one, so these are the names written when a sender leaves them alone.
    m_emsdMediaStreamDestination = emsdBroadcast;
    m_eshtStorageHostType = eshtDevice;
    m_essStorageSource = essRecording;
    m_esfsFunctionalState = esfsUnknown;
    m_iIndex = 0;
    m_iDeviceID = 0;
    m_iMonitorID = 0;
    m_iFreeSpaceMBytes = 0;
    m_iControl = 0;
    m_iBitrate = 0;
    m_iFrameRate = 0;
    m_iReceiveToken = 0;
    m_iValue = 0;
    m_iDefaultValue = 0;
    m_iNumberOfSeconds = 0;
    m_iSourceDeviceID = 0;
    m_llSize = 0;
    m_llNTPTime = 0;
    m_llTimestamp = 0;
    m_wsName.clear();
    m_wsText.clear();
    m_wsDirectory.clear();
    m_wsMediaFileExtension.clear();
    m_wsValueText.clear();
    m_wsStartingTime.clear();
    m_wsEndingTime.clear();
    m_bEnable = false;
    m_AudioChannel = SAudioChannelDescriptor();
    m_VideoChannel = SVideoChannelDescriptor();
    m_edalDeviceAccessLevel = edalUndefined;
    m_MediaFiles.clear();
    m_RouteStatistics.clear();
    // The pointer is dropped without freeing, since the record does not own the payload. The size
    // is reset with it, so no length is announced for data that is gone.
    m_pData = nullptr;
    m_iDataSize = 0;
}

// Reading does not clear the record first: fields that the type does not use, or that are missing
// from the element, keep what they held. Call Clear before reusing a record for an unrelated
// message.
bool SMonitorMessage::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    SyncMonitorMessageTypeAttribute(Element, L"tvx:Type", bWrite, m_emmtType);

    CMessageItems Items(Element, bWrite);
    // These lambdas capture by reference and act on this record at once. They keep the element
    // name and the field paired in one place for the many cases that share them.
    const auto DeviceID = [&]() { Items.Int(L"tvx:DeviceID", m_iDeviceID); };
    const auto Chain = [&]() { Items.Text(L"tvx:MonitorsChain", m_wsMonitorsChain); };
    const auto DataSize = [&]() { Items.Int(L"tvx:DataSize", m_iDataSize); };
    const auto MediaType = [&]() { Items.Enum(L"tvx:MediaType", m_emtMediaType, MediaTypeTable); };
    const auto Destination = [&]()
    { Items.Enum(L"tvx:MediaStreamDestination", m_emsdMediaStreamDestination, MediaStreamDestinationTable); };
    const auto Storage = [&]()
    {
        Items.Enum(L"tvx:StorageHostType", m_eshtStorageHostType, StorageHostTypeTable);
        Items.Enum(L"tvx:StorageSource", m_essStorageSource, StorageSourceTable);
    };
    // The head that media section messages share.
    const auto SectionHead = [&]()
    {
        Chain();
        Storage();
        DeviceID();
        Items.Int(L"tvx:Index", m_iIndex);
    };

    switch (m_emmtType)
    {
        case emmtSetMonitorID:
            Items.Int(L"tvx:MonitorID", m_iMonitorID);
            break;
        case emmtDeviceDisconnection:
            DeviceID();
            break;
        case emmtDeviceTextMessage:
            DeviceID();
            // The text is an attribute of the message element itself, unlike the device identifier
            // just before it, which is a child element.
            Items.AttributeText(L"tvx:Text", m_wsText);
            break;
        case emmtMonitorTextMessage:
            DeviceID();
            Chain();
            Items.AttributeText(L"tvx:Text", m_wsText);
            break;
        case emmtSetStreamHeader:
        case emmtSetMP4StreamHeader:
            DeviceID();
            MediaType();
            Items.Int(L"tvx:Index", m_iIndex);
            DataSize();
            break;
        case emmtPacket:
            // A packet exchanges this one attribute besides its type. It fills the same
            // m_iDataSize that other types exchange as a "tvx:DataSize" child, so GetBinaryData
            // works alike for both.
            Items.AttributeInt(L"tvx:Size", m_iDataSize);
            break;
        case emmtMediaFilesList:
            DeviceID();
            Chain();
            Items.Text(L"tvx:Directory", m_wsDirectory);
            Items.Int(L"tvx:FreeSpaceMBytes", m_iFreeSpaceMBytes);
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            Storage();
            // Passing bWrite as the create flag makes the container on writing, even for an empty
            // list, while reading only looks for it. The last argument caps the number of entries.
            SyncList(Element.GetChild(L"tvx:MediaFilesList", TVX_NAMESPACE_URI, bWrite), L"tvx:MediaFile",
                     TVX_NAMESPACE_URI, bWrite, m_MediaFiles, MAX_FILE_LIST_ITEMS);
            break;
        case emmtPlaybackInitialization:
            DeviceID();
            Chain();
            // Stored in the same m_iIndex that other types exchange as "tvx:Index"; only the
            // element name differs.
            Items.Int(L"tvx:PlaybackIndex", m_iIndex);
            Items.Text(L"tvx:Directory", m_wsDirectory);
            Items.Text(L"tvx:Name", m_wsName);
            // This 64-bit size is a separate field from the DataSize below, which is the length of
            // the payload attached to this message.
            Items.Int64(L"tvx:Size", m_llSize);
            Items.Text(L"tvx:MediaFileExtension", m_wsMediaFileExtension);
            DataSize();
            Items.Text(L"tvx:StartingTime", m_wsStartingTime);
            Items.Text(L"tvx:EndingTime", m_wsEndingTime);
            Items.Int(L"tvx:NumberOfSeconds", m_iNumberOfSeconds);
            Storage();
            // The channel descriptors have separate write and read methods instead of a direction
            // flag, so the branch is made here. Both directions are given the message element
            // itself, not a child of it.
            if (bWrite)
            {
                m_AudioChannel.ToXML(Element);
                m_VideoChannel.ToXML(Element);
            }
            else
            {
                m_AudioChannel.FromXML(Element);
                m_VideoChannel.FromXML(Element);
            }
            break;
        case emmtDeviceAccessLevel:
            DeviceID();
            Items.Enum(L"tvx:DeviceAccessLevel", m_edalDeviceAccessLevel, DeviceAccessLevelTable);
            break;
        case emmtDiagnosticInformation:
            DeviceID();
            Chain();
            Items.Int(L"tvx:Index", m_iIndex);
            DataSize();
            break;
        case emmtChannelControlValueChange:
            DeviceID();
            MediaType();
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:Control", m_iControl);
            // Control values travel as text in m_wsValueText, while the dynamic port cases use the
            // same element name for the integer m_iValue.
            Items.Text(L"tvx:Value", m_wsValueText);
            break;
        case emmtChannelRatesChange:
            DeviceID();
            MediaType();
            Items.Int(L"tvx:Index", m_iIndex);
            Destination();
            Items.Int(L"tvx:Bitrate", m_iBitrate);
            Items.Int(L"tvx:FrameRate", m_iFrameRate);
            break;
        case emmtWebContent:
            DeviceID();
            Chain();
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            Items.AttributeText(L"tvx:Text", m_wsText);
            DataSize();
            break;
        case emmtDynamicInputPortDefinition:
            DeviceID();
            Items.Text(L"tvx:Name", m_wsName);
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:Value", m_iValue);
            // Of the dynamic items, only an input port has a default value; outputs and
            // temperature readings stop at the current one.
            Items.Int(L"tvx:DefaultValue", m_iDefaultValue);
            break;
        case emmtDynamicOutputPortDefinition:
        case emmtDynamicTemperatureReading:
            DeviceID();
            Items.Text(L"tvx:Name", m_wsName);
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:Value", m_iValue);
            break;
        // A removal needs only what identifies the item, so it repeats the device, name and index
        // of the definition without a value.
        case emmtDynamicInputPortRemoved:
        case emmtDynamicOutputPortRemoved:
        case emmtDynamicTemperatureReadingRemoved:
            DeviceID();
            Items.Text(L"tvx:Name", m_wsName);
            Items.Int(L"tvx:Index", m_iIndex);
            break;
        case emmtCallResponse:
            DeviceID();
            Chain();
            Items.Bool(L"tvx:Enable", m_bEnable);
            break;
        case emmtDeviceTimestampSync:
            DeviceID();
            // Both times are 64-bit attributes of the message element, not children.
            Items.AttributeInt64(L"tvx:NTPTime", m_llNTPTime);
            Items.AttributeInt64(L"tvx:Timestamp", m_llTimestamp);
            break;
        case emmtEncoderControlValueChange:
            DeviceID();
            MediaType();
            Destination();
            Items.Int(L"tvx:Index", m_iIndex);
            Items.Int(L"tvx:Control", m_iControl);
            Items.Text(L"tvx:Value", m_wsValueText);
            break;
        case emmtNewMediaSection:
            SectionHead();
            // "tvx:Time" shares m_wsStartingTime with the "tvx:StartingTime" element of other
            // types.
            Items.Text(L"tvx:Time", m_wsStartingTime);
            Items.Text(L"tvx:Directory", m_wsDirectory);
            Items.Text(L"tvx:Name", m_wsName);
            Items.Text(L"tvx:MediaFileExtension", m_wsMediaFileExtension);
            break;
        case emmtMediaSectionNotFound:
            SectionHead();
            break;
        case emmtAbstractPlaybackNotFound:
            SectionHead();
            Items.Text(L"tvx:StartingTime", m_wsStartingTime);
            Items.Int(L"tvx:NumberOfSeconds", m_iNumberOfSeconds);
            Items.Int(L"tvx:SourceDeviceID", m_iSourceDeviceID);
            break;
        case emmtDeviceGeoFences:
            DeviceID();
            DataSize();
            break;
        case emmtDeviceCommandRejected:
            Chain();
            Items.Text(L"tvx:Value", m_wsValueText);
            break;
        case emmtDeviceStorageConditions:
            DeviceID();
            Items.Int64(L"tvx:Size", m_llSize);
            Items.Enum(L"tvx:FunctionalState", m_esfsFunctionalState, StorageFunctionalStateTable);
            break;
        case emmtDeviceRoutingStatistics:
            DeviceID();
            SyncList(Element.GetChild(L"tvx:RouteStatistics", TVX_NAMESPACE_URI, bWrite), L"tvx:Entry",
                     TVX_NAMESPACE_URI, bWrite, m_RouteStatistics, MAX_ROUTE_STATISTICS_ITEMS);
            break;
        case emmtClientConnected:
        case emmtClientDisconnected:
        case emmtClientData:
            DeviceID();
            Items.Int(L"tvx:Index", m_iIndex);
            Chain();
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            // Connecting and disconnecting carry no payload, so only the data message announces a
            // length. The control messages below follow the same rule but have no index.
            if (m_emmtType == emmtClientData)
                DataSize();
            break;
        case emmtControlConnected:
        case emmtControlDisconnected:
        case emmtControlData:
            DeviceID();
            Chain();
            Items.Int(L"tvx:ReceiveToken", m_iReceiveToken);
            if (m_emmtType == emmtControlData)
                DataSize();
            break;
        case emmtSelfImageUpdate:
            DeviceID();
            DataSize();
            Items.Text(L"tvx:MediaFileExtension", m_wsMediaFileExtension);
            Chain();
            break;
        // A type without a case exchanges nothing beyond the type attribute and still counts as a
        // success.
        default:
            break;
    }
    return true;
}

bool SMonitorMessage::ToXML(const XmlElement& Parent)
{
    if (!Parent.IsValid())
        return false;
    return Sync(Parent.AddChild(L"tvx:MonitorCommand", TVX_NAMESPACE_URI), true);
}

bool SMonitorMessage::FromXML(const XmlElement& Element)
{
    return Sync(Element, false);
}

int32_t SMonitorMessage::GetBinaryData(const uint8_t**& ppPayloadField)
{
    // The caller gets the address of the pointer field, not its value, so it can read the payload
    // or attach a received one to this record. The returned length comes from the last Sync or
    // from whoever set it.
    ppPayloadField = &m_pData;
    return m_iDataSize;
}

const wchar_t* SMonitorMessage::GetTypeName() const
{
    return FindEnumName(MonitorMessageTypeTable, m_emmtType);
}

// Takes the first number off the comma-separated chain. From "12,7,30" it returns 12, leaves
// "7,30" and sets bLastHop to false; the next call returns 7, and the third returns 30, empties
// the chain and sets bLastHop to true.
int32_t SMonitorMessage::PopMonitorFromChain(bool& bLastHop)
{
    // Set before the empty check, so an empty chain gives 0 and also reports the last hop.
    bLastHop = true;
    if (m_wsMonitorsChain.empty())
        return 0;
    // The whole remaining chain is passed, so this relies on the conversion stopping at the first
    // comma. It must run before the erase below.
    const int32_t iMonitorID = WideStringToInt(m_wsMonitorsChain.c_str());
    const size_t iComma = m_wsMonitorsChain.find(L',');
    if (iComma == std::wstring::npos)
    {
        m_wsMonitorsChain.clear();
    }
    else
    {
        // The count includes the comma, so the rest starts directly with the next identifier.
        m_wsMonitorsChain.erase(0, iComma + 1);
        bLastHop = false;
    }
    return iMonitorID;
}

} // namespace tvx
