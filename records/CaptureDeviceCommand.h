// SCaptureDeviceCommand: an order to one capture device (streams, channel parameters, camera,
// recording and playback, text messages, ports, timers, data transfer), "tvx:CaptureDeviceCommand"
// (record type 1), which may carry a binary payload.
//
// Contract: a value record; copies share the payload pointer, which the record never owns or frees.
// Sync exchanges the attributes Type, DeviceID and MonitorsChain and then the items of the command's
// type, each type with its own fixed list; on reading, the type, media type and Enable just read
// choose what follows. ToXML writes nothing while Type is 0. DataSize is both the "tvx:DataSize" item
// and the payload size that GetBinaryData reports; a received payload is attached only when its
// length equals DataSize (records/BinaryPayload.h). The helper operations give the access level and
// the device feature a command requires, the monitors chain it travelled, and the texts of the push
// notification that announces it.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/CommandTypeTable.h"
#include "records/DeviceEnumerations.h"
#include "records/MediaEnumerations.h"
#include "records/XMLAble.h"

namespace tvx
{

struct SCaptureDeviceCommand final : public CXMLAbleRecord
{
    ECommandType m_ectType;
    EMediaType m_emtMediaType;
    EMediaStreamDestination m_emsdMediaStreamDestination;
    std::wstring m_wsMonitorsChain;
    std::wstring m_wsDirectory;
    int32_t m_iDeviceID;
    int32_t m_iIndex;
    int32_t m_iBitrate;
    int32_t m_iFrameRate;
    int32_t m_iValue;
    int32_t m_iVideoChannel;
    int32_t m_iAudioChannel;
    int32_t m_iTimeInMilliseconds;
    int32_t m_iLocationIndex;
    int32_t m_iSampleRate;
    int32_t m_iNumberOfChannels;
    int32_t m_iCommandIndex;
    int32_t m_iReceiveToken;
    int32_t m_iDistance;
    int32_t m_iXStart;
    int32_t m_iXEnd;
    int32_t m_iYStart;
    int32_t m_iYEnd;
    int32_t m_iControl;
    int32_t m_iTime;
    int32_t m_iSourceDeviceID;
    int32_t m_iPacketNumber;
    int32_t m_iNumPackets;
    bool m_bDeinterlace;
    bool m_bDetectMotion;
    bool m_bEnable;
    bool m_bDisplayFrameText;
    bool m_bWriteLocation;
    bool m_bFilterNoise;
    bool m_bEnableParallelInOut;
    bool m_bSyncFrames;
    bool m_bUseSingleEncoder;
    bool m_bSendImage;
    bool m_bSendLocations;
    bool m_bPublish;
    bool m_bResetBuffer;
    bool m_bDST;
    bool m_bSendData;
    std::wstring m_wsName;
    std::wstring m_wsNewName;
    std::wstring m_wsText;
    std::wstring m_wsPhoneNumber;
    std::wstring m_wsTimeText;
    std::wstring m_wsValueText;
    std::wstring m_wsAddress;
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;
    std::string m_sHash;
    double m_dSpeed;
    double m_dRealValue;
    int64_t m_llPosition;
    int64_t m_llSize;
    int64_t m_llTimestamp;
    int32_t m_iWidth;
    int32_t m_iHeight;
    std::vector<int32_t> m_Indices;
    int32_t m_iCodec;
    EMachineRole m_emrMachineRole;
    int32_t m_iAngle;
    int32_t m_iCameraSpeed;
    EZoomDirection m_ezdZoomDirection;
    EPlaybackType m_eptPlaybackType;
    EFocusDirection m_efdFocusDirection;
    EIrisDirection m_eidIrisDirection;
    ETransportProtocol m_etpTransportProtocol;
    EStorageSource m_essStorageSource;
    EOperationLimit m_eolOperationLimit;
    const uint8_t* m_pData;
    int32_t m_iDataSize;

    SCaptureDeviceCommand();
    // Every field back to its initial value; Indices is left as it is.
    void Clear();

    bool Sync(const XmlElement& Element, bool bWrite);
    bool ToXML(const XmlElement& Parent) override;
    bool FromXML(const XmlElement& Element) override;
    int32_t GetBinaryData(const uint8_t**& ppPayloadField) override;
    int32_t GetRecordType() const override { return ertCaptureDeviceCommand; }
    bool operator==(const SCaptureDeviceCommand& Other) const = default;

    // The name of Type, or "Unknown".
    const wchar_t* GetTypeName() const;
    EDeviceAccessLevel GetRequiredAccessLevel() const;
    EDeviceFeature GetRequiredFeature() const;
    void SetMachineRoleCode(int32_t iCode);
    int32_t GetMachineRoleCode() const;
    // A command that addresses the server's own storage rather than the device.
    bool IsServerStorageCommand() const;
    // The leading monitor identifier of MonitorsChain; 0 when the chain is empty.
    int32_t GetFirstChainMonitorID() const;
    void PrependMonitorToChain(int32_t iMonitorID);
    // The title, icon, sound and command id texts of the notification that announces the command to
    // a device through the push service; false for types without one (the title is then untouched).
    bool GetPushNotificationTexts(std::wstring& wsTitle, std::wstring& wsIcon, std::wstring& wsSound,
                                  std::wstring& wsCommandId) const;
};

// True for every command type but "Request File Content".
bool IsNotFileContentRequest(int32_t iCommandType);

} // namespace tvx
