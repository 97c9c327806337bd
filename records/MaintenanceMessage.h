// SMaintenanceMessage: how two peers manage their conversation rather than a device
// ("tvx:MaintenanceMessage", record type 7): link tests, announcements, UDP port and connection
// token, keep-alives, files and software updates, access levels and allowed features, server address
// changes, local addresses and errors. SNetworkAppAddress is one local address of a node.
//
// Contract: a value record; copies share the payload pointer, which the record never owns or frees.
// Sync exchanges the "tvx:Type" name and then the children of that type in a fixed order (the type
// just read chooses them; a missing child keeps its field; an unknown enumeration name too). ToXML
// writes nothing while Type is 0. DataSize is the announced payload length that GetBinaryData
// reports; a received payload is attached only when its length equals DataSize.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/DeviceEnumerations.h"
#include "records/MediaEnumerations.h"
#include "records/MessageTypeTables.h"
#include "records/RecordingsList.h"
#include "records/XMLAble.h"

namespace tvx
{

struct SNetworkAppAddress
{
    std::wstring m_wsAddress;
    int32_t m_iPortNumber = 0;

    bool Sync(const XmlElement& Element, bool bWrite);
    // The address as text first (character codes), then the port.
    bool operator<(const SNetworkAppAddress& Other) const;
    bool operator==(const SNetworkAppAddress& Other) const = default;
};

struct SMaintenanceMessage final : public CXMLAbleRecord
{
    EMaintenanceMessageType m_emntType;
    std::wstring m_wsApplicationName;
    std::wstring m_wsProductName;
    std::wstring m_wsVersion;
    std::wstring m_wsTime;
    std::wstring m_wsDirectory;
    std::wstring m_wsFileName;
    std::wstring m_wsAddress;
    std::wstring m_wsError;
    std::wstring m_wsName;
    int32_t m_iDeviceID;
    int32_t m_iPortNumber;
    int32_t m_iConnectionToken;
    int32_t m_iSize;
    int32_t m_iOffset;
    int32_t m_iReceiveToken;
    int32_t m_iVersionNumber;
    int32_t m_iIndex;
    int32_t m_iResult;
    int32_t m_iDisconnectionTime;
    ETransportProtocol m_etpTransportProtocol;
    EDeviceAccessLevel m_edalDeviceAccessLevel;
    EApplicationType m_eatApplicationType;
    EPlatform m_eplPlatform;
    EStorageSource m_essFileTransferCategory;
    SRecordingsList m_Recordings;
    bool m_bEnable;
    bool m_bCanUpgradeSoftware;
    bool m_bUsesLocalAddresses;
    bool m_bSplitMessagePackets;
    bool m_bHasRecordableStorage;
    bool m_bHasDownloadsFolder;
    const uint8_t* m_pData;
    int32_t m_iDataSize;
    std::vector<SNetworkAppAddress> m_NetworkAppAddresses;
    std::vector<EDeviceFeature> m_DeviceFeatures;

    SMaintenanceMessage();
    // Every scalar and text back to its initial value, the recordings list emptied.
    void Clear();

    bool Sync(const XmlElement& Element, bool bWrite);
    bool ToXML(const XmlElement& Parent) override;
    bool FromXML(const XmlElement& Element) override;
    int32_t GetBinaryData(const uint8_t**& ppPayloadField) override;
    int32_t GetRecordType() const override { return ertMaintenanceMessage; }
    bool operator==(const SMaintenanceMessage& Other) const = default;
};

bool SyncMaintenanceMessageTypeAttribute(const XmlElement& Element, const wchar_t* wszName, bool bWrite,
                                         EMaintenanceMessageType& emntType);

} // namespace tvx
