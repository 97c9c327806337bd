/*
 * Moves a device configuration between its fields and one XML element, and answers lookups on
 * input ports and PTZ engines. The same Sync functions serve both directions: bWrite chooses
 * whether a field goes out to the element or is filled from it, so one statement per item covers
 * reading and writing. ToXML and FromXML run the identity, capabilities and settings groups in
 * that order; the groups pass nested containers to list helpers, while the small structs sync
 * their own attributes. Item names are part of the stored format, so renaming one cuts off data
 * written earlier.
 */
#include "records/CaptureDeviceConfiguration.h"

#include "foundation/CodecTable.h"
#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

namespace
{

constexpr const wchar_t* NS = TVX_NAMESPACE_URI;

// A list of texts, each the text of one item child; empty items count.
void SyncTextList(const XmlElement& Container, const wchar_t* wszItemName, bool bWrite,
                  std::vector<std::wstring>& List, size_t iMaxItems)
{
    if (bWrite)
    {
        // Without a container there is nowhere to put the items; the list itself stays as it is.
        if (!Container.IsValid())
            return;
        // Old items of this name go first, so a second write replaces them instead of appending:
        // two texts written twice leave two items, not four. Children with other names stay.
        Container.RemoveChildren(wszItemName);
        for (const std::wstring& wsText : List)
            Container.AddChild(wszItemName, NS).SetText(wsText);
        return;
    }
    // Cleared before the container is looked at, so nothing from an earlier read survives when the
    // container is missing.
    List.clear();
    for (XmlElement Child = Container.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        std::wstring wsText;
        if (!IsElementNamed(Child, wszItemName) || !Child.GetText(wsText))
            continue;
        // Tested before the push and after the skips above, so foreign children do not use up the
        // limit. Once the list is full the rest of the container is ignored and the items read so
        // far are kept.
        if (IsListFull(List.size(), iMaxItems, wszItemName))
            break;
        List.push_back(std::move(wsText));
    }
}

// A list of codec codes, each the codec's name as the text of one item child. A code without a
// name leaves no item; an item whose text is no codec name is skipped.
void SyncCodecList(const XmlElement& Container, bool bWrite, std::vector<int32_t>& List, size_t iMaxItems)
{
    const wchar_t* wszItemName = L"tvx:CompressionAlgorithm";
    if (bWrite)
    {
        if (!Container.IsValid())
            return;
        Container.RemoveChildren(wszItemName);
        for (const int32_t iCodec : List)
        {
            // A list with a nameless code gets shorter on a round trip: three codes, one of them
            // unknown to the table, are written as two items and read back as two.
            const wchar_t* wszName = FindEnumName(CodecTable, iCodec);
            if (wszName != nullptr)
                Container.AddChild(wszItemName, NS).SetText(wszName);
        }
        return;
    }
    List.clear();
    for (XmlElement Child = Container.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        std::wstring wsText;
        int32_t iCodec = 0;
        // The order of the tests matters: the text is looked up only after it was fetched, and
        // iCodec is used only after a successful lookup. Unknown names are passed over before the
        // limit is tested, so with a limit of 2 the items known, unknown, known give both known
        // codecs.
        if (!IsElementNamed(Child, wszItemName) || !Child.GetText(wsText) ||
            !FindEnumValueByName(CodecTable, wsText.c_str(), iCodec))
            continue;
        if (IsListFull(List.size(), iMaxItems, wszItemName))
            break;
        List.push_back(iCodec);
    }
}

// The control lists share one item name, so the container name alone tells them apart. GetChild
// takes bWrite as its create flag, which means that a write makes the container even for an empty
// list.
void SyncControls(const XmlElement& Element, const wchar_t* wszContainer, bool bWrite,
                  std::vector<SDeviceControlDescriptor>& List)
{
    SyncList(Element.GetChild(wszContainer, NS, bWrite), L"tvx:Control", NS, bWrite, List, MAX_CONTROL_ITEMS);
}

} // namespace

// Uses the same table as the access level attribute of SWebInterfaceEntry, so the names accepted
// here are the ones found in the records.
bool ParseAccessLevelName(const wchar_t* wszName, EDeviceAccessLevel& edalLevel)
{
    return FindEnumValueByName(DeviceAccessLevelTable, wszName, edalLevel);
}

// The return value speaks for the frame rate alone; the results for name, width and height are
// dropped. The configuration also calls this directly for its default image size.
bool SImageSizeDescriptor::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    SyncAttributeInt(Element, L"tvx:Width", bWrite, m_iWidth);
    SyncAttributeInt(Element, L"tvx:Height", bWrite, m_iHeight);
    return SyncAttributeInt(Element, L"tvx:MaxVideoFrameRate", bWrite, m_iMaxVideoFrameRate);
}

// A negative limit of stored locations has a meaning and is exchanged unchanged:
// GetPtzEngineMaxStoredLocations takes it as "use the record-wide limit". Do not clamp it to 0
// here.
bool SPtzEngineConfig::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeInt(Element, L"tvx:DeviceID", bWrite, m_iDeviceID);
    SyncAttributeInt(Element, L"tvx:VideoChannel", bWrite, m_iVideoChannel);
    SyncAttributeInt(Element, L"tvx:Protocol", bWrite, m_iProtocol);
    return SyncAttributeInt(Element, L"tvx:MaxNumberOfPtzStoredLocations", bWrite,
                            m_iMaxNumberOfPtzStoredLocations);
}

bool SInputPortConfig::Sync(const XmlElement& Element, bool bWrite)
{
    // Held until the end because the list calls below give nothing to the return value, which
    // speaks for DefaultValue alone.
    const bool bResult = SyncAttributeInt(Element, L"tvx:DefaultValue", bWrite, m_iDefaultValue);
    // Both channel lists use the item name tvx:Index and differ by container. These containers sit
    // under the port's element and are separate from those of the same names under the root.
    SyncIntList(Element.GetChild(L"tvx:VideoChannels", NS, bWrite), L"tvx:Index", NS, bWrite, m_VideoChannels,
                MAX_CHANNEL_ITEMS);
    SyncIntList(Element.GetChild(L"tvx:AudioChannels", NS, bWrite), L"tvx:Index", NS, bWrite, m_AudioChannels,
                MAX_CHANNEL_ITEMS);
    return bResult;
}

bool SOutputPortConfig::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeInt(Element, L"tvx:DefaultValue", bWrite, m_iDefaultValue);
    return SyncAttributeInt(Element, L"tvx:PulseTimeMS", bWrite, m_iPulseTimeMS);
}

bool SDeviceControlDescriptor::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    // The type has to be exchanged before the options, because on a read the test below depends on
    // the value that this call has just filled in.
    SyncEnumAttribute(Element, L"tvx:Type", bWrite, m_eprtType, ParameterTypeTable);
    const bool bResult = SyncAttributeText(Element, L"tvx:DefaultValue", bWrite, m_wsDefaultValue);
    // For other types the options are neither written nor cleared, so m_Options keeps what it
    // held.
    if (m_eprtType == eprtOptions)
        SyncTextList(Element.GetChild(L"tvx:Options", NS, bWrite), L"tvx:Option", bWrite, m_Options,
                     MAX_CAPABILITY_ITEMS);
    return bResult;
}

bool SWebInterfaceEntry::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    // The entry's text is the content of the element, while the access level is an attribute on
    // it. The result of GetText is ignored; the return value speaks for the access level.
    if (bWrite)
        Element.SetText(m_wsText);
    else
        Element.GetText(m_wsText);
    return SyncEnumAttribute(Element, L"tvx:DeviceAccessLevel", bWrite, m_edalDeviceAccessLevel,
                             DeviceAccessLevelTable);
}

bool SDiagnosticChannelDescriptor::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    SyncEnumAttribute(Element, L"tvx:Type", bWrite, m_esntType, SensorTypeTable);
    SyncEnumAttribute(Element, L"tvx:Encoding", bWrite, m_esneEncoding, SensorEncodingTable);
    SyncAttributeInt(Element, L"tvx:NumValuesPerSample", bWrite, m_iNumValuesPerSample);
    return SyncAttributeInt(Element, L"tvx:SampleRate", bWrite, m_iSampleRate);
}

void CCaptureDeviceConfiguration::SyncIdentity(const XmlElement& Element, bool bWrite)
{
    SyncAttributeText(Element, L"tvx:DeviceModel", bWrite, m_wsDeviceModel);
    SyncAttributeText(Element, L"tvx:SoftwareVersion", bWrite, m_wsSoftwareVersion);
    SyncAttributeInt(Element, L"tvx:DeviceID", bWrite, m_iDeviceID);
    SyncAttributeText(Element, L"tvx:HardwareID", bWrite, m_wsHardwareID);
    SyncAttributeText(Element, L"tvx:Password", bWrite, m_wsPassword);

    // No validity test is needed after GetChild: on a read with the container missing, the
    // attribute calls leave the counts as they were.
    const XmlElement VideoChannels = Element.GetChild(L"tvx:VideoChannels", NS, bWrite);
    SyncAttributeInt(VideoChannels, L"tvx:Quantity", bWrite, m_iNumVideoChannels);
    SyncAttributeInt(VideoChannels, L"tvx:NumEncodersPerChannel", bWrite, m_iNumEncodersPerChannel);

    const XmlElement AudioChannels = Element.GetChild(L"tvx:AudioChannels", NS, bWrite);
    SyncAttributeInt(AudioChannels, L"tvx:Quantity", bWrite, m_iNumAudioChannels);
    SyncAttributeInt(AudioChannels, L"tvx:SubChannels", bWrite, m_iAudioSubChannels);

    // This element carries settings common to the engines beside the engine items. Its
    // MaxNumberOfPtzStoredLocations is the fallback for an engine whose own limit is negative.
    const XmlElement PtzEngines = Element.GetChild(L"tvx:PtzEngines", NS, bWrite);
    SyncAttributeInt(PtzEngines, L"tvx:PortNumber", bWrite, m_iPtzPortNumber);
    SyncAttributeInt(PtzEngines, L"tvx:SerialComBaudRate", bWrite, m_iPtzSerialBaudRate);
    SyncAttributeInt(PtzEngines, L"tvx:MaxNumberOfPtzStoredLocations", bWrite,
                     m_iMaxNumberOfPtzStoredLocations);
    SyncList(PtzEngines, L"tvx:PtzEngine", NS, bWrite, m_PtzEngines, MAX_PTZ_ENGINE_ITEMS);

    // The port items belong to this group, but the base addresses and other attributes of the same
    // two containers are exchanged in SyncSettings. The monitor form therefore lists the ports
    // without their addresses.
    SyncList(Element.GetChild(L"tvx:InputPorts", NS, bWrite), L"tvx:InputPort", NS, bWrite, m_InputPorts,
             MAX_PORT_ITEMS);
    SyncList(Element.GetChild(L"tvx:OutputPorts", NS, bWrite), L"tvx:OutputPort", NS, bWrite, m_OutputPorts,
             MAX_PORT_ITEMS);
    SyncTextList(Element.GetChild(L"tvx:DiagnosticTypes", NS, bWrite), L"tvx:DiagnosticType", bWrite,
                 m_DiagnosticTypes, MAX_CAPABILITY_ITEMS);
}

void CCaptureDeviceConfiguration::SyncCapabilities(const XmlElement& Element, bool bWrite)
{
    const XmlElement AudioOutChannels = Element.GetChild(L"tvx:AudioOutChannels", NS, bWrite);
    SyncAttributeInt(AudioOutChannels, L"tvx:Quantity", bWrite, m_iNumAudioOutChannels);
    SyncAttributeInt(AudioOutChannels, L"tvx:SubChannels", bWrite, m_iAudioOutSubChannels);

    // The default size is stored as a full descriptor, not as an index into the list that follows,
    // and nothing here requires it to match an entry of that list.
    m_DefaultImageSize.Sync(Element.GetChild(L"tvx:DefaultImageSize", NS, bWrite), bWrite);
    SyncList(Element.GetChild(L"tvx:ImageSizes", NS, bWrite), L"tvx:ImageSize", NS, bWrite, m_ImageSizes,
             MAX_CAPABILITY_ITEMS);
    SyncIntList(Element.GetChild(L"tvx:AudioSampleRates", NS, bWrite), L"tvx:SampleRate", NS, bWrite,
                m_AudioSampleRates, MAX_CAPABILITY_ITEMS);
    SyncCodecList(Element.GetChild(L"tvx:VideoCompressionAlgorithms", NS, bWrite), bWrite, m_VideoCodecs,
                  MAX_CAPABILITY_ITEMS);
    SyncCodecList(Element.GetChild(L"tvx:AudioCompressionAlgorithms", NS, bWrite), bWrite, m_AudioCodecs,
                  MAX_CAPABILITY_ITEMS);
    SyncCompressionAlgorithmElement(Element, L"tvx:DefaultVideoCompressionAlgorithm", NS, bWrite,
                                    m_iDefaultVideoCodec);
    SyncCompressionAlgorithmElement(Element, L"tvx:DefaultAudioCompressionAlgorithm", NS, bWrite,
                                    m_iDefaultAudioCodec);

    // These numbers are child elements, whereas the identity group keeps its numbers in
    // attributes. The two forms are not interchangeable: changing one for an existing item makes
    // stored records unreadable for that field.
    SyncChildInt(Element, L"tvx:MaxVideoBitrate", NS, bWrite, m_iMaxVideoBitrate);
    SyncChildInt(Element, L"tvx:MinAudioBitrate", NS, bWrite, m_iMinAudioBitrate);
    SyncChildInt(Element, L"tvx:MaxAudioBitrate", NS, bWrite, m_iMaxAudioBitrate);
    SyncChildInt(Element, L"tvx:DefaultVideoBitrate", NS, bWrite, m_iDefaultVideoBitrate);
    SyncChildInt(Element, L"tvx:DefaultAudioBitrate", NS, bWrite, m_iDefaultAudioBitrate);
    SyncChildInt(Element, L"tvx:MaxVideoFrameRate", NS, bWrite, m_iMaxVideoFrameRate);
    SyncChildInt(Element, L"tvx:DefaultVideoFrameRate", NS, bWrite, m_iDefaultVideoFrameRate);

    SyncChildBool(Element, L"tvx:DefaultInterlacedFrames", NS, bWrite, m_bDefaultInterlacedFrames);
    SyncChildBool(Element, L"tvx:HasVideoFrameText", NS, bWrite, m_bHasVideoFrameText);
    SyncChildBool(Element, L"tvx:HasVisualMotionDetection", NS, bWrite, m_bHasVisualMotionDetection);
    SyncChildBool(Element, L"tvx:HasFrameSyncDetection", NS, bWrite, m_bHasFrameSyncDetection);
    // An attribute on the root, although the flags around it are child elements.
    SyncAttributeBool(Element, L"tvx:RemotelyConfigurable", bWrite, m_bRemotelyConfigurable);

    SyncChildInt(Element, L"tvx:DefaultAudioSampleRate", NS, bWrite, m_iDefaultAudioSampleRate);
    SyncChildInt(Element, L"tvx:DefaultNumberOfAudioChannels", NS, bWrite, m_iDefaultNumberOfAudioChannels);
    SyncChildInt(Element, L"tvx:DefaultAudioChannelSampleSize", NS, bWrite, m_iDefaultAudioChannelSampleSize);

    // An empty marker that older readers look for; nothing is read from it.
    if (bWrite)
        Element.GetChild(L"tvx:Capabilities", NS, true);
    SyncEnumAttribute(Element, L"tvx:VideoRotation", bWrite, m_evrsVideoRotation, VideoRotationSupportTable);
    SyncChildInt(Element, L"tvx:Timestamp", NS, bWrite, m_iTimestamp);

    SyncControls(Element, L"tvx:AudioControls", bWrite, m_AudioControls);
    SyncControls(Element, L"tvx:AudioOutControls", bWrite, m_AudioOutControls);
    SyncControls(Element, L"tvx:VideoControls", bWrite, m_VideoControls);
    SyncControls(Element, L"tvx:VideoEncoderControls", bWrite, m_VideoEncoderControls);
    SyncControls(Element, L"tvx:DeviceControls", bWrite, m_DeviceControls);
    SyncList(Element.GetChild(L"tvx:WebInterfaces", NS, bWrite), L"tvx:WebInterface", NS, bWrite,
             m_WebInterfaces, MAX_CAPABILITY_ITEMS);
    SyncList(Element.GetChild(L"tvx:DiagnosticChannels", NS, bWrite), L"tvx:DiagnosticChannel", NS, bWrite,
             m_DiagnosticChannels, MAX_CAPABILITY_ITEMS);

    // Serial ports have no item list; the count and the common baud rate are all that is
    // exchanged.
    const XmlElement SerialPorts = Element.GetChild(L"tvx:SerialPorts", NS, bWrite);
    SyncAttributeInt(SerialPorts, L"tvx:Quantity", bWrite, m_iNumSerialPorts);
    SyncAttributeInt(SerialPorts, L"tvx:DefaultBaudRate", bWrite, m_iSerialPortsDefaultBaudRate);
}

// The monitor form is written without this group, yet FromXML runs it on such a record too. The
// scalars then keep their earlier values, but m_PtzProtocols ends up empty because its container
// is missing.
void CCaptureDeviceConfiguration::SyncSettings(const XmlElement& Element, bool bWrite)
{
    SyncAttributeText(Element, L"tvx:SMSCommandAuthCode", bWrite, m_wsSMSCommandAuthCode);
    SyncAttributeText(Element, L"tvx:ConfigPassword", bWrite, m_wsConfigPassword);
    SyncAttributeText(Element, L"tvx:ProductName", bWrite, m_wsProductName);
    SyncAttributeBool(Element, L"tvx:CanDisableConsole", bWrite, m_bCanDisableConsole);
    SyncAttributeInt(Element, L"tvx:CustomizationCode", bWrite, m_iCustomizationCode);

    const XmlElement Gps = Element.GetChild(L"tvx:GPS", NS, bWrite);
    SyncAttributeBool(Gps, L"tvx:Enable", bWrite, m_bGpsEnable);
    SyncAttributeBool(Gps, L"tvx:Reset", bWrite, m_bGpsReset);
    SyncAttributeBool(Element.GetChild(L"tvx:Standalone", NS, bWrite), L"tvx:Enable", bWrite,
                      m_bStandaloneEnable);
    SyncEnumAttribute(Element.GetChild(L"tvx:Cellular", NS, bWrite), L"tvx:Mode", bWrite, m_egcmCellularMode,
                      GpsCellularModeTable);
    SyncAttributeBool(Element.GetChild(L"tvx:MotionEstimation", NS, bWrite), L"tvx:Enable", bWrite,
                      m_bMotionEstimationEnable);

    // These are the elements that SyncIdentity has already filled with port items. The attributes
    // are added beside the items, so the containers must not be recreated or emptied here.
    const XmlElement InputPorts = Element.GetChild(L"tvx:InputPorts", NS, bWrite);
    SyncAttributeInt(InputPorts, L"tvx:BaseAddress", bWrite, m_iInputPortsBaseAddress);
    SyncAttributeInt(InputPorts, L"tvx:ProbeTime", bWrite, m_iInputPortsProbeTime);
    const XmlElement OutputPorts = Element.GetChild(L"tvx:OutputPorts", NS, bWrite);
    SyncAttributeInt(OutputPorts, L"tvx:BaseAddress", bWrite, m_iOutputPortsBaseAddress);
    SyncAttributeInt(OutputPorts, L"tvx:ResetIndex", bWrite, m_iResetIndex);
    SyncAttributeInt(OutputPorts, L"tvx:PowerIndex", bWrite, m_iPowerIndex);

    const XmlElement PtzProtocols = Element.GetChild(L"tvx:PtzProtocols", NS, bWrite);
    // The index is exchanged as a plain number and is not compared with the size of the protocol
    // list, so code that uses it has to check the range.
    SyncAttributeInt(PtzProtocols, L"tvx:Index", bWrite, m_iPtzProtocolIndex);
    SyncTextList(PtzProtocols, L"tvx:Protocol", bWrite, m_PtzProtocols, MAX_CAPABILITY_ITEMS);
}

// Adds a new element on each call, so two calls on one parent leave two records there. True means
// that the parent was valid and the groups were run; results of single fields are not collected.
bool CCaptureDeviceConfiguration::ToXML(const XmlElement& Parent)
{
    if (!Parent.IsValid())
        return false;
    const XmlElement Element = Parent.AddChild(L"tvx:CaptureDeviceConfig", NS);
    SyncIdentity(Element, true);
    SyncCapabilities(Element, true);
    SyncSettings(Element, true);
    return true;
}

// Skipping SyncSettings is what keeps the SMS command code and the configuration password out of
// this form, since both are exchanged there.
bool CCaptureDeviceConfiguration::ToXMLIdentityAndCapabilities(const XmlElement& Parent)
{
    if (!Parent.IsValid())
        return false;
    const XmlElement Element = Parent.AddChild(L"tvx:CaptureDeviceConfig", NS);
    // A monitor never sees the device's password, even when the record still holds one.
    std::wstring wsPassword;
    // Swapping the member with an empty local lets SyncIdentity run unchanged and write an empty
    // password. The record itself is altered meanwhile, so it must not be read by another thread.
    wsPassword.swap(m_wsPassword);
    SyncIdentity(Element, true);
    // Puts the password back; without this step the record would lose it with the local variable.
    // The capabilities do not use the password, so they can follow the restore.
    wsPassword.swap(m_wsPassword);
    SyncCapabilities(Element, true);
    return true;
}

// Takes the record's own element, whereas ToXML takes the parent, and does not check the element's
// name. Scalars are not reset first, so reading into a used record can mix old values with new
// ones; start from a fresh object where that matters.
bool CCaptureDeviceConfiguration::FromXML(const XmlElement& Element)
{
    if (!Element.IsValid())
        return false;
    SyncIdentity(Element, false);
    SyncCapabilities(Element, false);
    SyncSettings(Element, false);
    return true;
}

// The pointer leads into m_InputPorts and must not be kept across a change of that list or another
// FromXML. With two ports, positions 0 and 1 give an entry and position 2 gives null.
const SInputPortConfig* CCaptureDeviceConfiguration::GetInputPort(int32_t iPosition) const
{
    if (iPosition < 0 || static_cast<size_t>(iPosition) >= m_InputPorts.size())
        return nullptr;
    return &m_InputPorts[static_cast<size_t>(iPosition)];
}

// On false iDefaultValue is not touched, so a value preset by the caller survives.
bool CCaptureDeviceConfiguration::GetInputPortDefaultValue(int32_t iPosition, int32_t& iDefaultValue) const
{
    const SInputPortConfig* pPort = GetInputPort(iPosition);
    if (pPort == nullptr)
        return false;
    iDefaultValue = pPort->m_iDefaultValue;
    return true;
}

// On success the previous content of Channels is replaced by a copy; on false it stays. True with
// an empty list means that the port exists but has no video channels.
bool CCaptureDeviceConfiguration::GetInputPortVideoChannels(int32_t iPosition,
                                                            std::vector<int32_t>& Channels) const
{
    const SInputPortConfig* pPort = GetInputPort(iPosition);
    if (pPort == nullptr)
        return false;
    Channels = pPort->m_VideoChannels;
    return true;
}

bool CCaptureDeviceConfiguration::GetInputPortAudioChannels(int32_t iPosition,
                                                            std::vector<int32_t>& Channels) const
{
    const SInputPortConfig* pPort = GetInputPort(iPosition);
    if (pPort == nullptr)
        return false;
    Channels = pPort->m_AudioChannels;
    return true;
}

int32_t CCaptureDeviceConfiguration::GetPtzEngineMaxStoredLocations(int32_t iPosition) const
{
    // An engine's own limit may also be 0, so a result of 0 does not prove that the position was
    // wrong.
    if (iPosition < 0 || static_cast<size_t>(iPosition) >= m_PtzEngines.size())
        return 0;
    const int32_t iEngineLimit =
        m_PtzEngines[static_cast<size_t>(iPosition)].m_iMaxNumberOfPtzStoredLocations;
    // With a record-wide limit of 64, an engine limit of -1 gives 64, a limit of 16 gives 16, and
    // a limit of 0 stays 0 because only negative values fall back.
    return iEngineLimit < 0 ? m_iMaxNumberOfPtzStoredLocations : iEngineLimit;
}

// The result is a position in m_PtzEngines and can be passed on to GetPtzEngineMaxStoredLocations,
// which answers -1 with 0. For engines on channels 2, 0 and 2, a search for 2 gives 0 and a search
// for 5 gives -1.
int32_t CCaptureDeviceConfiguration::FindPtzEngineForVideoChannel(int32_t iVideoChannel) const
{
    for (size_t i = 0; i < m_PtzEngines.size(); ++i)
    {
        if (m_PtzEngines[i].m_iVideoChannel == iVideoChannel)
            return static_cast<int32_t>(i);
    }
    return -1;
}

bool CCaptureDeviceConfiguration::ClearPasswords()
{
    // Has to be worked out before the fields are cleared, as it would be false afterwards.
    const bool bHadAny = !m_wsPassword.empty() || !m_wsSMSCommandAuthCode.empty();
    m_wsPassword.clear();
    m_wsSMSCommandAuthCode.clear();
    return bHadAny;
}

} // namespace tvx
