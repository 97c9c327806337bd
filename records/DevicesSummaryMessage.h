// SDevicesSummaryMessage: a compact overview of many capture devices ("tvx:DevicesSummary", record
// type 12): per device its identifier and name, enabled video and audio channels, input and output
// ports and battery. The engine fills it for what a user may see and the web front end returns it.
//
// Contract: a value record. ToXML writes the list inside "tvx:CaptureDevices" (present even when
// empty); FromXML reads the list from that child of the element it is given, an absent child giving an
// empty list. Battery attributes are written only when known (power 0 or more, state not 0), and a
// channel's signal state only when not 0. Items read from the XML start from their initial values.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/DeviceEnumerations.h"
#include "records/XMLAble.h"

namespace tvx
{

struct SSummaryChannelItem
{
    int32_t m_iIndex = -1;
    std::wstring m_wsName;
    bool m_bStreaming = false;
    ESignalState m_esgsSignalState = esgsUnknown;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SSummaryChannelItem& Other) const = default;
};

struct SSummaryInputPortItem
{
    int32_t m_iIndex = -1;
    int32_t m_iValue = -1;
    int32_t m_iDefaultValue = -1;
    std::wstring m_wsName;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SSummaryInputPortItem& Other) const = default;
};

struct SSummaryOutputPortItem
{
    int32_t m_iIndex = -1;
    int32_t m_iValue = -1;
    std::wstring m_wsName;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SSummaryOutputPortItem& Other) const = default;
};

struct SSummaryDeviceEntry
{
    int32_t m_iDeviceID = 0;
    std::wstring m_wsName;
    std::vector<SSummaryChannelItem> m_VideoChannels;
    std::vector<SSummaryChannelItem> m_AudioChannels;
    std::vector<SSummaryInputPortItem> m_InputPorts;
    std::vector<SSummaryOutputPortItem> m_OutputPorts;
    double m_dPartialPower = -1.0;
    EChargingState m_ecsChargingState = ecsUnknown;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SSummaryDeviceEntry& Other) const = default;
};

struct SDevicesSummaryMessage final : public CXMLAbleRecord
{
    std::vector<SSummaryDeviceEntry> m_Devices;

    bool ToXML(const XmlElement& Parent) override;
    bool FromXML(const XmlElement& Element) override;
    int32_t GetRecordType() const override { return ertDevicesSummary; }
    bool operator==(const SDevicesSummaryMessage& Other) const = default;
};

} // namespace tvx
