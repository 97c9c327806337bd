// SMonitorMessage: what the engine tells a monitor, and a monitor the engine, outside the device
// commands ("tvx:MonitorCommand", record type 10): monitor identifiers, disconnections, texts, stream
// headers and media carried as payload, media file lists and playback set-up, access levels, channel
// and encoder control values, dynamic ports and temperatures, time sync, media sections, geo-fences,
// storage conditions, routing statistics and the client and control sub-connections.
//
// Contract: a value record; copies share the payload pointer, which the record never owns or frees.
// Sync exchanges the "tvx:Type" name and then the items of that type in a fixed order (the type just
// read chooses them on reading; a missing item keeps its field). ToXML writes for every type, 0
// included. DataSize is the announced payload length that GetBinaryData reports; a received payload is
// attached only when its length equals DataSize (records/BinaryPayload.h). Media file entries exchange
// the attributes of their file type only.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/ChannelDescriptors.h"
#include "records/DeviceEnumerations.h"
#include "records/MediaEnumerations.h"
#include "records/MessageTypeTables.h"
#include "records/XMLAble.h"

namespace tvx
{

// One "tvx:MediaFile" of a media files list.
struct SMediaFileEntry
{
    EMediaFileType m_emftMediaFileType = emftUndefined;
    std::wstring m_wsName;
    std::wstring m_wsMediaFileExtension;
    int32_t m_iDeviceID = 0;
    int32_t m_iVideoChannel = -1;
    int32_t m_iAudioChannel = -1;
    int32_t m_iDuration = 0;
    int64_t m_llSize = 0;
    std::wstring m_wsStartingTime;
    std::wstring m_wsEndingTime;
    // Kept beside the entry by whoever lists the files; never exchanged.
    int32_t m_iUserValue1 = 0;
    int32_t m_iUserValue2 = 0;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SMediaFileEntry& Other) const = default;
};

// One "tvx:Entry" of the routing statistics.
struct SRouteStatisticsEntry
{
    std::string m_sAddress;
    int32_t m_iSize = 0;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SRouteStatisticsEntry& Other) const = default;
};

// Set on a message that arrived from a peer.
constexpr uint32_t MONITOR_MESSAGE_RECEIVED = 0x01;

struct SMonitorMessage final : public CXMLAbleRecord
{
    EMonitorMessageType m_emmtType;
    std::wstring m_wsMonitorsChain;
    EMediaType m_emtMediaType;
    EMediaStreamDestination m_emsdMediaStreamDestination;
    EStorageHostType m_eshtStorageHostType;
    EStorageSource m_essStorageSource;
    EStorageFunctionalState m_esfsFunctionalState;
    int32_t m_iIndex;
    int32_t m_iDeviceID;
    int32_t m_iMonitorID;
    int32_t m_iFreeSpaceMBytes;
    int32_t m_iControl;
    int32_t m_iBitrate;
    int32_t m_iFrameRate;
    int32_t m_iReceiveToken;
    int32_t m_iValue;
    int32_t m_iDefaultValue;
    int32_t m_iNumberOfSeconds;
    int32_t m_iSourceDeviceID;
    int64_t m_llSize;
    int64_t m_llNTPTime;
    int64_t m_llTimestamp;
    std::wstring m_wsName;
    std::wstring m_wsText;
    std::wstring m_wsDirectory;
    std::wstring m_wsMediaFileExtension;
    std::wstring m_wsValueText;
    std::wstring m_wsStartingTime;
    std::wstring m_wsEndingTime;
    bool m_bEnable;
    SAudioChannelDescriptor m_AudioChannel;
    SVideoChannelDescriptor m_VideoChannel;
    EDeviceAccessLevel m_edalDeviceAccessLevel;
    std::vector<SMediaFileEntry> m_MediaFiles;
    std::vector<SRouteStatisticsEntry> m_RouteStatistics;
    const uint8_t* m_pData;
    int32_t m_iDataSize;
    // Marks of this node that the XML form does not carry (MONITOR_MESSAGE_RECEIVED).
    uint32_t m_uiLocalFlags;

    SMonitorMessage();
    // Every field back to its initial value, the lists emptied.
    void Clear();

    bool Sync(const XmlElement& Element, bool bWrite);
    bool ToXML(const XmlElement& Parent) override;
    bool FromXML(const XmlElement& Element) override;
    int32_t GetBinaryData(const uint8_t**& ppPayloadField) override;
    int32_t GetRecordType() const override { return ertMonitorMessage; }
    bool operator==(const SMonitorMessage& Other) const = default;

    // The name of Type; null when the table has no row for it.
    const wchar_t* GetTypeName() const;
    // The next hop of MonitorsChain (0 for an empty chain), removed from the chain; bLastHop tells
    // whether it was the last one.
    int32_t PopMonitorFromChain(bool& bLastHop);
};

bool SyncMonitorMessageTypeAttribute(const XmlElement& Element, const wchar_t* wszName, bool bWrite,
                                     EMonitorMessageType& emmtType);

} // namespace tvx
