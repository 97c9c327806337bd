/*
 * Moves the descriptors of video and audio channels to and from XML through one Sync routine for
 * each kind, in which a flag selects writing or reading. ToXML adds the channel element and
 * FromXML finds it; both then hand it to Sync, which runs the shared head first and its own fields
 * after it. Because both directions use the same calls, an item's name and place cannot drift
 * apart between them.
 */
#include "records/ChannelDescriptors.h"

#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

void SChannelDescriptorHead::SyncHead(const XmlElement& Element, bool bWrite)
{
    SyncChildText(Element, L"tvx:Name", TVX_NAMESPACE_URI, bWrite, m_wsName);
    SyncChildInt(Element, L"tvx:Bitrate", TVX_NAMESPACE_URI, bWrite, m_iBitrate);
    SyncCompressionAlgorithmElement(Element, L"tvx:CompressionAlgorithm", TVX_NAMESPACE_URI, bWrite,
                                    m_iCompressionAlgorithm);
    // The index is an attribute of the channel element itself, unlike the three child elements
    // before it.
    SyncAttributeInt(Element, L"tvx:Index", bWrite, m_iIndex);
}

void SVideoChannelDescriptor::ToXML(const XmlElement& Parent)
{
    // An invalid parent is passed over silently.
    if (Parent.IsValid())
        Sync(Parent.AddChild(L"tvx:VideoChannel", TVX_NAMESPACE_URI), true);
}

bool SVideoChannelDescriptor::FromXML(const XmlElement& Parent)
{
    // The last argument keeps a read from creating the element it looks for.
    const XmlElement Element = Parent.GetChild(L"tvx:VideoChannel", TVX_NAMESPACE_URI, false);
    if (!Element.IsValid())
        return false;
    Sync(Element, false);
    // Tells that the element was found, not that every field was present in it.
    return true;
}

void SVideoChannelDescriptor::Sync(const XmlElement& Element, bool bWrite)
{
    SyncHead(Element, bWrite);
    // The size element is created only when writing.
    const XmlElement ImageSize = Element.GetChild(L"tvx:ImageSize", TVX_NAMESPACE_URI, bWrite);
    SyncAttributeInt(ImageSize, L"tvx:Width", bWrite, m_iWidth);
    SyncAttributeInt(ImageSize, L"tvx:Height", bWrite, m_iHeight);
    SyncChildInt(Element, L"tvx:FrameRate", TVX_NAMESPACE_URI, bWrite, m_iFrameRate);
    SyncChildBool(Element, L"tvx:Deinterlace", TVX_NAMESPACE_URI, bWrite, m_bDeinterlace);
    SyncAttributeInt(Element, L"tvx:Rotation", bWrite, m_iRotation);
}

void SAudioChannelDescriptor::ToXML(const XmlElement& Parent)
{
    if (Parent.IsValid())
        Sync(Parent.AddChild(L"tvx:AudioChannel", TVX_NAMESPACE_URI), true);
}

bool SAudioChannelDescriptor::FromXML(const XmlElement& Parent)
{
    const XmlElement Element = Parent.GetChild(L"tvx:AudioChannel", TVX_NAMESPACE_URI, false);
    if (!Element.IsValid())
        return false;
    Sync(Element, false);
    return true;
}

void SAudioChannelDescriptor::Sync(const XmlElement& Element, bool bWrite)
{
    SyncHead(Element, bWrite);
    SyncChildInt(Element, L"tvx:SampleRate", TVX_NAMESPACE_URI, bWrite, m_iSampleRate);
    SyncChildInt(Element, L"tvx:NumberOfChannels", TVX_NAMESPACE_URI, bWrite, m_iNumberOfChannels);
    SyncChildInt(Element, L"tvx:ChannelSampleSize", TVX_NAMESPACE_URI, bWrite, m_iChannelSampleSize);
}

} // namespace tvx
