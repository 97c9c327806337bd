/*
 * Moves the entries of a device status between members and XML. One body serves both directions:
 * bWrite decides whether a member goes out to the element or is filled from it, so item names
 * cannot drift apart between writing and reading. Channel entries first exchange their shared part
 * through SyncCommon and then add their own items to the same element. A video channel hands its
 * two parameter sets on to SVideoParameterSet, and a camera engine hands on its presets as a list.
 * Entries with child elements refuse an invalid element, while the attribute-only ones pass on the
 * result of their last attribute.
 */
#include "records/CaptureDeviceStatusEntries.h"

#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

void SyncControlTexts(const XmlElement& Element, const wchar_t* wszContainer, bool bWrite,
                      std::vector<std::wstring>& Controls)
{
    // The shortcut is for writing only, as an empty list says nothing about the XML when reading.
    // If two texts were written earlier and the list has since been emptied, writing again to the
    // same element must drop both; returning here also keeps GetChild from making a new, empty
    // container.
    if (bWrite && Controls.empty())
    {
        Element.RemoveChildren(wszContainer);
        return;
    }
    const XmlElement Container = Element.GetChild(wszContainer, TVX_NAMESPACE_URI, bWrite);
    SyncTextAttributeList(Container, L"tvx:Control", TVX_NAMESPACE_URI, L"tvx:Value", bWrite, Controls,
                          MAX_CONTROL_ITEMS);
}

// Does not test the element, so each caller checks it first. The items lie directly beside the
// caller's own, so a name added here must not clash with one used by a channel type, such as
// tvx:Bitrate.
void SChannelStatusCommon::SyncCommon(const XmlElement& Element, bool bWrite)
{
    SyncChildText(Element, L"tvx:Name", TVX_NAMESPACE_URI, bWrite, m_wsName);
    SyncChildBool(Element, L"tvx:Streaming", TVX_NAMESPACE_URI, bWrite, m_bStreaming);
    SyncChildBool(Element, L"tvx:Enable", TVX_NAMESPACE_URI, bWrite, m_bEnable);
    SyncChildBool(Element, L"tvx:Variable", TVX_NAMESPACE_URI, bWrite, m_bVariable);
    SyncControlTexts(Element, L"tvx:Controls", bWrite, m_Controls);
}

// Works on whichever element holds the set, the channel itself or a child of it. For an invalid
// element it returns false and the set keeps its values.
bool SVideoParameterSet::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    const XmlElement ImageSize = Element.GetChild(L"tvx:ImageSize", TVX_NAMESPACE_URI, bWrite);
    SyncAttributeInt(ImageSize, L"tvx:Width", bWrite, m_iWidth);
    SyncAttributeInt(ImageSize, L"tvx:Height", bWrite, m_iHeight);
    SyncChildInt(Element, L"tvx:Bitrate", TVX_NAMESPACE_URI, bWrite, m_iBitrate);
    SyncChildInt(Element, L"tvx:RequestedBitrate", TVX_NAMESPACE_URI, bWrite, m_iRequestedBitrate);
    SyncChildInt(Element, L"tvx:FrameRate", TVX_NAMESPACE_URI, bWrite, m_iFrameRate);
    SyncChildInt(Element, L"tvx:RequestedFramerate", TVX_NAMESPACE_URI, bWrite, m_iRequestedFramerate);
    SyncChildInt(Element, L"tvx:MaxVideoFrameRate", TVX_NAMESPACE_URI, bWrite, m_iMaxVideoFrameRate);
    SyncCompressionAlgorithmElement(Element, L"tvx:CompressionAlgorithm", TVX_NAMESPACE_URI, bWrite,
                                    m_iCompressionAlgorithm);
    SyncControlTexts(Element, L"tvx:EncoderControls", bWrite, m_EncoderControls);
    return true;
}

bool SVideoChannelStatus::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    const wchar_t* wszNs = TVX_NAMESPACE_URI;
    SyncCommon(Element, bWrite);
    // Set 0 uses the channel's own element and set 1 the same item names one level deeper, which
    // keeps them apart. With widths 640 and 1920, 640 goes to tvx:ImageSize under the channel and
    // 1920 to the one under tvx:RecordingParameters. The second result is ignored on purpose of
    // acceptance: a channel read without tvx:RecordingParameters still counts, with set 1
    // unchanged.
    m_Parameters[0].Sync(Element, bWrite);
    m_Parameters[1].Sync(Element.GetChild(L"tvx:RecordingParameters", wszNs, bWrite), bWrite);
    SyncChildBool(Element, L"tvx:Deinterlace", wszNs, bWrite, m_bDeinterlace);
    SyncChildBool(Element, L"tvx:DisplayFrameText", wszNs, bWrite, m_bDisplayFrameText);
    SyncChildBool(Element, L"tvx:DetectMotion", wszNs, bWrite, m_bDetectMotion);
    SyncChildBool(Element, L"tvx:MotionDetected", wszNs, bWrite, m_bMotionDetected);
    SyncChildInt(Element, L"tvx:AudioChannel", wszNs, bWrite, m_iAudioChannel);
    SyncChildBool(Element, L"tvx:SyncFrames", wszNs, bWrite, m_bSyncFrames);
    SyncChildBool(Element, L"tvx:UseSingleEncoder", wszNs, bWrite, m_bUseSingleEncoder);
    SyncChildBool(Element, L"tvx:WriteLocation", wszNs, bWrite, m_bWriteLocation);
    // An attribute of the channel element, unlike the child items above; the table links the state
    // to its text.
    SyncEnumAttribute(Element, L"tvx:SignalState", bWrite, m_esgsSignalState, SignalStateTable);
    return true;
}

bool SAudioChannelStatus::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    const wchar_t* wszNs = TVX_NAMESPACE_URI;
    SyncCommon(Element, bWrite);
    SyncChildInt(Element, L"tvx:Bitrate", wszNs, bWrite, m_iBitrate);
    SyncChildInt(Element, L"tvx:RequestedBitrate", wszNs, bWrite, m_iRequestedBitrate);
    SyncChildInt(Element, L"tvx:SampleRate", wszNs, bWrite, m_iSampleRate);
    SyncChildInt(Element, L"tvx:RequestedSampleRate", wszNs, bWrite, m_iRequestedSampleRate);
    SyncChildInt(Element, L"tvx:EncodedSampleRate", wszNs, bWrite, m_iEncodedSampleRate);
    SyncChildInt(Element, L"tvx:NumberOfChannels", wszNs, bWrite, m_iNumberOfChannels);
    SyncChildInt(Element, L"tvx:ChannelSampleSize", wszNs, bWrite, m_iChannelSampleSize);
    SyncChildBool(Element, L"tvx:FilterNoise", wszNs, bWrite, m_bFilterNoise);
    SyncChildBool(Element, L"tvx:EnableParallelInOut", wszNs, bWrite, m_bEnableParallelInOut);
    SyncCompressionAlgorithmElement(Element, L"tvx:CompressionAlgorithm", wszNs, bWrite,
                                    m_iCompressionAlgorithm);
    return true;
}

bool SSerialPortStatus::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    SyncCommon(Element, bWrite);
    SyncChildInt(Element, L"tvx:BaudRate", TVX_NAMESPACE_URI, bWrite, m_iBaudRate);
    return true;
}

// The result is that of the value alone; the outcome for the name is not reported.
bool SPortStatus::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    return SyncAttributeInt(Element, L"tvx:Value", bWrite, m_iValue);
}

// Here the name decides the result, not the number.
bool SPtzPreset::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeInt(Element, L"tvx:Number", bWrite, m_iNumber);
    return SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
}

bool SPtzEngineStatus::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    const wchar_t* wszNs = TVX_NAMESPACE_URI;
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    // Locations are plain names, while presets are entries with a number and a name. Both lists
    // are given the same limit.
    SyncTextAttributeList(Element.GetChild(L"tvx:PtzLocations", wszNs, bWrite), L"tvx:PtzLocation", wszNs,
                          L"tvx:Name", bWrite, m_Locations, MAX_PTZ_LOCATION_ITEMS);
    SyncList(Element.GetChild(L"tvx:PtzPresets", wszNs, bWrite), L"tvx:PtzPreset", wszNs, bWrite, m_Presets,
             MAX_PTZ_LOCATION_ITEMS);
    // Written even when no default is set. A fresh entry read without this element keeps index -1
    // and time 0.
    const XmlElement Default = Element.GetChild(L"tvx:DefaultLocation", wszNs, bWrite);
    SyncAttributeInt(Default, L"tvx:Index", bWrite, m_iDefaultLocationIndex);
    SyncAttributeInt(Default, L"tvx:Time", bWrite, m_iDefaultLocationTime);
    return true;
}

bool SPhoneEntry::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeText(Element, L"tvx:Name", bWrite, m_wsName);
    SyncAttributeText(Element, L"tvx:PhoneNumber", bWrite, m_wsPhoneNumber);
    return SyncAttributeBool(Element, L"tvx:SendImage", bWrite, m_bSendImage);
}

} // namespace tvx
