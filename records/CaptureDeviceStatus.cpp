/*
 * Exchanges a device's reported state with XML and answers questions about it by index. Sync is
 * the one path for both directions, called by ToXML and FromXML, and fills the lists that the
 * query methods read. Those methods go through the bounds-checked lookups at the top, so an index
 * outside a list yields a fixed fallback or false instead of an invalid access. List position is
 * the channel, port or engine index, which makes the order of the items in the XML significant.
 */
#include "records/CaptureDeviceStatus.h"

#include <type_traits>

#include "foundation/XmlDocument.h"
#include "records/MediaEnumerations.h"
#include "records/RecordSync.h"

namespace tvx
{

namespace
{

// The entry at iIndex, or null when the index is outside the list.
template <typename T>
const T* EntryAt(const std::vector<T>& List, int32_t iIndex)
{
    // Every indexed query in this file relies on this check, directly or through the two helpers
    // below. The pointer refers into the list itself and must not be kept across a change to the
    // list, such as another read.
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= List.size())
        return nullptr;
    return &List[static_cast<size_t>(iIndex)];
}

// A field of the entry at iIndex, or the out-of-range result.
template <typename T, typename TOwner, typename TField>
TField FieldAt(const std::vector<T>& List, int32_t iIndex, TField TOwner::*pField,
               std::type_identity_t<TField> OutOfRange)
{
    // The fallback's type is kept out of template deduction by type_identity_t, so the field
    // pointer alone fixes the result type and a plain 0, -1 or false converts to it. The owner
    // type is separate from the entry type because a pointer to an inherited member names the base
    // class.
    const T* pEntry = EntryAt(List, iIndex);
    return pEntry != nullptr ? pEntry->*pField : OutOfRange;
}

// The name of the entry at iIndex; false, with the text untouched, out of range.
template <typename T>
bool NameAt(const std::vector<T>& List, int32_t iIndex, std::wstring& wsName)
{
    const T* pEntry = EntryAt(List, iIndex);
    if (pEntry == nullptr)
        return false;
    wsName = pEntry->m_wsName;
    return true;
}

} // namespace

// An invalid element returns false before anything is changed. Otherwise the result is true
// whichever parts were found, so success does not mean that the status was complete.
bool CCaptureDeviceStatus::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    const wchar_t* wszNs = TVX_NAMESPACE_URI;
    SyncAttributeInt(Element, L"tvx:DeviceID", bWrite, m_iDeviceID);
    // The device name travels as the text of a child element, unlike the names of the provider and
    // similar items, which are attributes.
    SyncChildText(Element, L"tvx:Name", wszNs, bWrite, m_wsName);

    SyncList(Element.GetChild(L"tvx:InputPorts", wszNs, bWrite), L"tvx:InputPort", wszNs, bWrite,
             m_InputPorts, MAX_PORT_ITEMS);
    SyncList(Element.GetChild(L"tvx:OutputPorts", wszNs, bWrite), L"tvx:OutputPort", wszNs, bWrite,
             m_OutputPorts, MAX_PORT_ITEMS);

    SyncAttributeText(Element.GetChild(L"tvx:Modem", wszNs, bWrite), L"tvx:IMEI", bWrite, m_wsIMEI);
    SyncChildInt(Element, L"tvx:RestartPeriod", wszNs, bWrite, m_iRestartPeriod);
    SyncAttributeBool(Element, L"tvx:CanSleep", bWrite, m_bCanSleep);

    // This element has a double role: it carries the default channel as an attribute and is also
    // the container of the channel items.
    const XmlElement VideoChannels = Element.GetChild(L"tvx:VideoChannels", wszNs, bWrite);
    SyncAttributeInt(VideoChannels, L"tvx:DefaultChannel", bWrite, m_iDefaultChannel);
    SyncList(VideoChannels, L"tvx:VideoChannel", wszNs, bWrite, m_VideoChannels, MAX_CHANNEL_ITEMS);

    SyncList(Element.GetChild(L"tvx:AudioChannels", wszNs, bWrite), L"tvx:AudioChannel", wszNs, bWrite,
             m_AudioChannels, MAX_CHANNEL_ITEMS);
    // Output channels use the same item name, tvx:AudioChannel, as the input channels above; only
    // the container element keeps the two lists apart.
    SyncList(Element.GetChild(L"tvx:AudioOutChannels", wszNs, bWrite), L"tvx:AudioChannel", wszNs, bWrite,
             m_AudioOutChannels, MAX_CHANNEL_ITEMS);
    SyncList(Element.GetChild(L"tvx:SerialPorts", wszNs, bWrite), L"tvx:SerialPort", wszNs, bWrite,
             m_SerialPorts, MAX_PORT_ITEMS);

    const XmlElement RecorderStatus = Element.GetChild(L"tvx:MediaRecorderStatus", wszNs, bWrite);
    SyncAttributeBool(RecorderStatus, L"tvx:HasRecordableStorage", bWrite, m_bHasRecordableStorage);
    // The recordings sync themselves on the recorder element. When that element is absent on
    // reading, the list is emptied here, as otherwise recordings from an earlier status would
    // remain.
    if (RecorderStatus.IsValid())
        m_Recordings.Sync(RecorderStatus, bWrite);
    else
        m_Recordings.m_Recordings.clear();

    SyncList(Element.GetChild(L"tvx:PtzEngines", wszNs, bWrite), L"tvx:PtzEngine", wszNs, bWrite,
             m_PtzEngines, MAX_PTZ_ENGINE_ITEMS);

    SyncChildInt(Element.GetChild(L"tvx:Streaming", wszNs, bWrite), L"tvx:MaxPacketSize", wszNs, bWrite,
                 m_iMaxPacketSize);
    SyncChildBool(Element.GetChild(L"tvx:GPS", wszNs, bWrite), L"tvx:Active", wszNs, bWrite, m_bGpsActive);

    // Phone entries sit directly in this element beside its attributes, without a container of
    // their own.
    const XmlElement PhoneText = Element.GetChild(L"tvx:PhoneTextMessages", wszNs, bWrite);
    SyncAttributeBool(PhoneText, L"tvx:Active", bWrite, m_bPhoneTextActive);
    SyncAttributeBool(PhoneText, L"tvx:Enable", bWrite, m_bPhoneTextEnable);
    SyncAttributeText(PhoneText, L"tvx:Text", bWrite, m_wsPhoneText);
    SyncList(PhoneText, L"tvx:PhoneEntry", wszNs, bWrite, m_PhoneEntries, MAX_PHONE_ENTRY_ITEMS);

    const XmlElement Connection = Element.GetChild(L"tvx:Connection", wszNs, bWrite);
    SyncAttributeText(Connection, L"tvx:Technology", bWrite, m_wsConnectionTechnology);
    SyncAttributeText(Connection.GetChild(L"tvx:Provider", wszNs, bWrite), L"tvx:Name", bWrite,
                      m_wsProviderName);

    SyncAttributeBool(Element, L"tvx:PortWakeup", bWrite, m_bPortWakeup);
    SyncAttributeBool(Element, L"tvx:VPN", bWrite, m_bVPN);

    // Controls are plain texts and not records: each is stored as the Value attribute of one
    // tvx:Control element.
    SyncTextAttributeList(Element.GetChild(L"tvx:Controls", wszNs, bWrite), L"tvx:Control", wszNs,
                          L"tvx:Value", bWrite, m_Controls, MAX_CONTROL_ITEMS);
    return true;
}

// Each call adds another status element to the parent; it does not look for or replace an existing
// one.
bool CCaptureDeviceStatus::ToXML(const XmlElement& Parent)
{
    if (!Parent.IsValid())
        return false;
    return Sync(Parent.AddChild(L"tvx:CaptureDeviceStatus", TVX_NAMESPACE_URI), true);
}

// Reads over the current contents without a reset, so use a fresh object where no trace of an
// earlier status may remain.
bool CCaptureDeviceStatus::FromXML(const XmlElement& Element)
{
    return Sync(Element, false);
}

// The result false covers both a disabled channel and an index with no channel. The other
// yes-or-no queries by index below work the same way, except the single encoder one.
bool CCaptureDeviceStatus::IsVideoChannelEnabled(int32_t iIndex) const
{
    return FieldAt(m_VideoChannels, iIndex, &SVideoChannelStatus::m_bEnable, false);
}

bool CCaptureDeviceStatus::IsAudioChannelEnabled(int32_t iIndex) const
{
    return FieldAt(m_AudioChannels, iIndex, &SAudioChannelStatus::m_bEnable, false);
}

bool CCaptureDeviceStatus::IsAudioOutChannelEnabled(int32_t iIndex) const
{
    return FieldAt(m_AudioOutChannels, iIndex, &SAudioChannelStatus::m_bEnable, false);
}

bool CCaptureDeviceStatus::IsSerialPortEnabled(int32_t iIndex) const
{
    return FieldAt(m_SerialPorts, iIndex, &SSerialPortStatus::m_bEnable, false);
}

bool CCaptureDeviceStatus::IsVideoChannelStreaming(int32_t iIndex) const
{
    return FieldAt(m_VideoChannels, iIndex, &SVideoChannelStatus::m_bStreaming, false);
}

bool CCaptureDeviceStatus::IsMotionDetectionOn(int32_t iIndex) const
{
    return FieldAt(m_VideoChannels, iIndex, &SVideoChannelStatus::m_bDetectMotion, false);
}

bool CCaptureDeviceStatus::IsMotionDetected(int32_t iIndex) const
{
    return FieldAt(m_VideoChannels, iIndex, &SVideoChannelStatus::m_bMotionDetected, false);
}

// The fallback is true here, so an unknown channel is reported as using a single encoder.
bool CCaptureDeviceStatus::GetVideoChannelUseSingleEncoder(int32_t iIndex) const
{
    return FieldAt(m_VideoChannels, iIndex, &SVideoChannelStatus::m_bUseSingleEncoder, true);
}

// The fallback is -1 because 0 is a valid audio channel index.
int32_t CCaptureDeviceStatus::GetVideoChannelAttachedAudio(int32_t iIndex) const
{
    return FieldAt(m_VideoChannels, iIndex, &SVideoChannelStatus::m_iAudioChannel, -1);
}

// A channel has two parameter sets, 0 and 1, and any other number gives null. The set asked for is
// returned as stored even when the channel uses a single encoder; only GetVideoChannelDescriptor
// switches to set 0 then. The pointer refers into the channel list and lasts no longer than the
// entry.
const SVideoParameterSet* CCaptureDeviceStatus::GetVideoParameters(int32_t iIndex, int32_t iSet) const
{
    const SVideoChannelStatus* pEntry = EntryAt(m_VideoChannels, iIndex);
    if (pEntry == nullptr || iSet < 0 || iSet > 1)
        return nullptr;
    return &pEntry->m_Parameters[iSet];
}

// Zero stands for a missing channel or set as well as for a stored zero, here and in the three
// getters that follow. A caller that must tell them apart can test GetVideoParameters for null.
int32_t CCaptureDeviceStatus::GetVideoChannelBitrate(int32_t iIndex, int32_t iSet) const
{
    const SVideoParameterSet* pSet = GetVideoParameters(iIndex, iSet);
    return pSet != nullptr ? pSet->m_iBitrate : 0;
}

int32_t CCaptureDeviceStatus::GetVideoChannelFrameRate(int32_t iIndex, int32_t iSet) const
{
    const SVideoParameterSet* pSet = GetVideoParameters(iIndex, iSet);
    return pSet != nullptr ? pSet->m_iFrameRate : 0;
}

// The requested rate is a field of its own, so it may differ from what GetVideoChannelFrameRate
// returns for the same set.
int32_t CCaptureDeviceStatus::GetVideoChannelRequestedFrameRate(int32_t iIndex, int32_t iSet) const
{
    const SVideoParameterSet* pSet = GetVideoParameters(iIndex, iSet);
    return pSet != nullptr ? pSet->m_iRequestedFramerate : 0;
}

int32_t CCaptureDeviceStatus::GetVideoChannelCompression(int32_t iIndex, int32_t iSet) const
{
    const SVideoParameterSet* pSet = GetVideoParameters(iIndex, iSet);
    return pSet != nullptr ? pSet->m_iCompressionAlgorithm : 0;
}

// Width and height are either both assigned or both left alone.
bool CCaptureDeviceStatus::GetVideoChannelImageSize(int32_t iIndex, int32_t iSet, int32_t& iWidth,
                                                    int32_t& iHeight) const
{
    const SVideoParameterSet* pSet = GetVideoParameters(iIndex, iSet);
    if (pSet == nullptr)
        return false;
    iWidth = pSet->m_iWidth;
    iHeight = pSet->m_iHeight;
    return true;
}

bool CCaptureDeviceStatus::GetVideoChannelName(int32_t iIndex, std::wstring& wsName) const
{
    return NameAt(m_VideoChannels, iIndex, wsName);
}

bool CCaptureDeviceStatus::GetAudioChannelName(int32_t iIndex, std::wstring& wsName) const
{
    return NameAt(m_AudioChannels, iIndex, wsName);
}

bool CCaptureDeviceStatus::GetAudioOutChannelName(int32_t iIndex, std::wstring& wsName) const
{
    return NameAt(m_AudioOutChannels, iIndex, wsName);
}

bool CCaptureDeviceStatus::GetVideoChannelCompressionName(int32_t iIndex, int32_t iSet,
                                                          std::wstring& wsName) const
{
    const SVideoParameterSet* pSet = GetVideoParameters(iIndex, iSet);
    if (pSet == nullptr)
        return false;
    const wchar_t* wszName = GetCodecName(pSet->m_iCompressionAlgorithm);
    // Assigning a null pointer to a wstring is undefined behaviour, so an algorithm without a
    // codec name becomes empty text. The result is still true: false is kept for a channel or set
    // that does not exist.
    wsName = wszName != nullptr ? wszName : L"";
    return true;
}

bool CCaptureDeviceStatus::GetAudioChannelCompressionName(int32_t iIndex, std::wstring& wsName) const
{
    // Audio channels have one set of parameters and so need no set number; an unnamed codec is
    // treated as in the video version above.
    const SAudioChannelStatus* pEntry = EntryAt(m_AudioChannels, iIndex);
    if (pEntry == nullptr)
        return false;
    const wchar_t* wszName = GetCodecName(pEntry->m_iCompressionAlgorithm);
    wsName = wszName != nullptr ? wszName : L"";
    return true;
}

// Audio queries read the input list unless their name says AudioOut. The two lists are indexed
// separately, so the same index can mean different channels.
int32_t CCaptureDeviceStatus::GetAudioChannelBitrate(int32_t iIndex) const
{
    return FieldAt(m_AudioChannels, iIndex, &SAudioChannelStatus::m_iBitrate, 0);
}

int32_t CCaptureDeviceStatus::GetAudioOutChannelBitrate(int32_t iIndex) const
{
    return FieldAt(m_AudioOutChannels, iIndex, &SAudioChannelStatus::m_iBitrate, 0);
}

int32_t CCaptureDeviceStatus::GetAudioChannelCompression(int32_t iIndex) const
{
    return FieldAt(m_AudioChannels, iIndex, &SAudioChannelStatus::m_iCompressionAlgorithm, 0);
}

int32_t CCaptureDeviceStatus::GetAudioChannelSampleRate(int32_t iIndex) const
{
    return FieldAt(m_AudioChannels, iIndex, &SAudioChannelStatus::m_iSampleRate, 0);
}

int32_t CCaptureDeviceStatus::GetAudioOutChannelSampleRate(int32_t iIndex) const
{
    return FieldAt(m_AudioOutChannels, iIndex, &SAudioChannelStatus::m_iSampleRate, 0);
}

int32_t CCaptureDeviceStatus::GetAudioChannelNumberOfChannels(int32_t iIndex) const
{
    return FieldAt(m_AudioChannels, iIndex, &SAudioChannelStatus::m_iNumberOfChannels, 0);
}

int32_t CCaptureDeviceStatus::GetAudioOutChannelNumberOfChannels(int32_t iIndex) const
{
    return FieldAt(m_AudioOutChannels, iIndex, &SAudioChannelStatus::m_iNumberOfChannels, 0);
}

// Input and output channels share one status type, so input entries have this flag too, but it is
// queried for outputs only.
bool CCaptureDeviceStatus::IsAudioOutParallelInOut(int32_t iIndex) const
{
    return FieldAt(m_AudioOutChannels, iIndex, &SAudioChannelStatus::m_bEnableParallelInOut, false);
}

int32_t CCaptureDeviceStatus::GetSerialPortBaudRate(int32_t iIndex) const
{
    return FieldAt(m_SerialPorts, iIndex, &SSerialPortStatus::m_iBaudRate, 0);
}

// Input and output ports are separate lists with the same entry type. On false neither the value
// nor the name is touched.
bool CCaptureDeviceStatus::GetInputPort(int32_t iIndex, int32_t& iValue, std::wstring& wsName) const
{
    const SPortStatus* pEntry = EntryAt(m_InputPorts, iIndex);
    if (pEntry == nullptr)
        return false;
    iValue = pEntry->m_iValue;
    wsName = pEntry->m_wsName;
    return true;
}

bool CCaptureDeviceStatus::GetOutputPort(int32_t iIndex, int32_t& iValue, std::wstring& wsName) const
{
    const SPortStatus* pEntry = EntryAt(m_OutputPorts, iIndex);
    if (pEntry == nullptr)
        return false;
    iValue = pEntry->m_iValue;
    wsName = pEntry->m_wsName;
    return true;
}

int32_t CCaptureDeviceStatus::GetPtzEngineLocationCount(int32_t iEngine) const
{
    const SPtzEngineStatus* pEngine = EntryAt(m_PtzEngines, iEngine);
    // An engine without locations and an engine that does not exist both count 0, so a loop from 0
    // to the count is valid in either case.
    return pEngine != nullptr ? static_cast<int32_t>(pEngine->m_Locations.size()) : 0;
}

bool CCaptureDeviceStatus::GetPtzEngineLocationName(int32_t iEngine, int32_t iLocation,
                                                    std::wstring& wsName) const
{
    // The text is cleared before any check, so on false it is empty. The channel name getters
    // differ: they leave the caller's text as it was.
    wsName.clear();
    const SPtzEngineStatus* pEngine = EntryAt(m_PtzEngines, iEngine);
    if (pEngine == nullptr)
        return false;
    // Two lookups in a row: the engine first, then the location within that engine's own list of
    // names, each with its own range check.
    const std::wstring* pLocation = EntryAt(pEngine->m_Locations, iLocation);
    if (pLocation == nullptr)
        return false;
    wsName = *pLocation;
    return true;
}

bool CCaptureDeviceStatus::GetAudioChannelDescriptor(int32_t iIndex,
                                                     SAudioChannelDescriptor& Descriptor) const
{
    const SAudioChannelStatus* pEntry = EntryAt(m_AudioChannels, iIndex);
    if (pEntry == nullptr)
        return false;
    // The index is taken from the argument because the position in the list identifies the
    // channel. The remaining values are copies, so the descriptor stays usable after the status
    // changes.
    Descriptor.m_iIndex = iIndex;
    Descriptor.m_wsName = pEntry->m_wsName;
    Descriptor.m_iBitrate = pEntry->m_iBitrate;
    Descriptor.m_iCompressionAlgorithm = pEntry->m_iCompressionAlgorithm;
    Descriptor.m_iSampleRate = pEntry->m_iSampleRate;
    Descriptor.m_iNumberOfChannels = pEntry->m_iNumberOfChannels;
    Descriptor.m_iChannelSampleSize = pEntry->m_iChannelSampleSize;
    return true;
}

bool CCaptureDeviceStatus::GetVideoChannelDescriptor(int32_t iIndex, int32_t iSet,
                                                     SVideoChannelDescriptor& Descriptor) const
{
    const SVideoChannelStatus* pEntry = EntryAt(m_VideoChannels, iIndex);
    // The set number is checked even for a single encoder channel, where it is not used
    // afterwards: set 2 returns false there too, with the descriptor untouched.
    if (pEntry == nullptr || iSet < 0 || iSet > 1)
        return false;
    // With a single encoder both set numbers describe the same stream, so set 1 yields the values
    // of set 0. With two encoders set 1 yields its own, the same ones GetVideoParameters returns.
    const SVideoParameterSet& Set = pEntry->m_Parameters[pEntry->m_bUseSingleEncoder ? 0 : iSet];
    Descriptor.m_iIndex = iIndex;
    Descriptor.m_wsName = pEntry->m_wsName;
    Descriptor.m_bDeinterlace = pEntry->m_bDeinterlace;
    Descriptor.m_iBitrate = Set.m_iBitrate;
    Descriptor.m_iCompressionAlgorithm = Set.m_iCompressionAlgorithm;
    Descriptor.m_iWidth = Set.m_iWidth;
    Descriptor.m_iHeight = Set.m_iHeight;
    Descriptor.m_iFrameRate = Set.m_iFrameRate;
    return true;
}

// Media types with a channel list are answered from that list by index; for the rest the index is
// ignored.
bool CCaptureDeviceStatus::IsMediaChannelEnabled(int32_t iMediaType, int32_t iIndex) const
{
    switch (iMediaType)
    {
        case emtVideo:
            return IsVideoChannelEnabled(iIndex);
        case emtAudio:
            return IsAudioChannelEnabled(iIndex);
        case emtAudioOut:
            return IsAudioOutChannelEnabled(iIndex);
        case emtSerialPort:
            return IsSerialPortEnabled(iIndex);
        case emtEthernet:
            // Ethernet has no list of channels here; the device's VPN flag answers for every
            // index, even a negative one.
            return m_bVPN;
        case emtECGStream:
        case emtDiagnosticStream:
        case emtTemperature:
            // For these three types nothing is looked up, so they count as enabled whatever the
            // index or the reported status.
            return true;
        default:
            // A media type unknown to this switch counts as disabled, so a new type must be given
            // a case before its channels are reported as enabled.
            return false;
    }
}

} // namespace tvx
