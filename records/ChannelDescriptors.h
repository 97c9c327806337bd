// SVideoChannelDescriptor and SAudioChannelDescriptor: one media channel of a capture device (which
// channel, its codec, size and rates), written as "tvx:VideoChannel" or "tvx:AudioChannel" under a
// parent element that another record or a recording description owns.
//
// Contract: plain values without a record type. ToXML always appends a new channel element under the
// parent; FromXML reads the first channel element of the parent, returns false and changes nothing
// when there is none, and leaves every field whose item is missing as it was. A codec code without a
// name in the codec table writes no "tvx:CompressionAlgorithm".
//
// Threads: values; one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/XmlElement.h"

namespace tvx
{

// The four fields both descriptors begin with, exchanged first and in the same order by both.
struct SChannelDescriptorHead
{
    std::wstring m_wsName;
    int32_t m_iCompressionAlgorithm = 0;
    int32_t m_iIndex = -1;
    int32_t m_iBitrate = 0;

    void SyncHead(const XmlElement& Element, bool bWrite);
    bool operator==(const SChannelDescriptorHead& Other) const = default;
};

struct SVideoChannelDescriptor : public SChannelDescriptorHead
{
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
    int32_t m_iFrameRate = 0;
    int32_t m_iRotation = 0;
    bool m_bDeinterlace = false;

    void ToXML(const XmlElement& Parent);
    bool FromXML(const XmlElement& Parent);
    void Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SVideoChannelDescriptor& Other) const = default;
};

struct SAudioChannelDescriptor : public SChannelDescriptorHead
{
    int32_t m_iSampleRate = 0;
    int32_t m_iNumberOfChannels = 0;
    int32_t m_iChannelSampleSize = 0;

    void ToXML(const XmlElement& Parent);
    bool FromXML(const XmlElement& Parent);
    void Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SAudioChannelDescriptor& Other) const = default;
};

} // namespace tvx
