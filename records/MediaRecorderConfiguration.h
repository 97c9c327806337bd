// CMediaRecorderConfiguration: the settings of local recording ("tvx:MediaRecorderConfig", record
// type 8) with its encryption and remote file system groups, and where a recording's files go.
//
// Contract: Sync exchanges every setting; the encryption key travels only while encryption is
// enabled, and the remote file system's address and credentials only while a type other than None
// is set (on reading, the flag or type just read decides). Recording folders are
// "<root>/[Device <id>/]<yyyy>/<mm> <Month>/<dd>": the device part only when device folders are on
// for that storage source and the identifier is above 0. GetRecordingFolder fails when the storage
// source has no root directory; GetAndCreateRecordingFolder also creates the folder with its parents.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/DateTime.h"
#include "records/MediaEnumerations.h"
#include "records/XMLAble.h"

namespace tvx
{

struct SRemoteFileSystemSettings
{
    ERemoteFileSystemType m_erfsType = erfsNone;
    std::wstring m_wsAddress;
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;

    // Takes or creates "tvx:RemoteFileSystem" in the element; reads nothing when it is missing.
    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SRemoteFileSystemSettings& Other) const = default;
};

struct SRecorderEncryptionSettings
{
    bool m_bEnable = false;
    std::wstring m_wsKey;

    // Takes or creates "tvx:Encryption" in the element; reads nothing when it is missing.
    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SRecorderEncryptionSettings& Other) const = default;
};

class CMediaRecorderConfiguration final : public CXMLAbleRecord
{
public:
    std::wstring m_wsRootDirectory;
    std::wstring m_wsDownloadsRootDirectory;
    int64_t m_llFileSizeSplitThreshold;
    int32_t m_iRecordingEventTime;
    int32_t m_iBufferSize;
    int32_t m_iFileTimeSplitThreshold;
    bool m_bEnableFileSystemOptimizations;
    bool m_bVerifyWrites;
    bool m_bRecordIfMotionDetected;
    bool m_bDeleteOldFiles;
    bool m_bSignFiles;
    bool m_bRecordLocations;
    bool m_bRecordVideoOnAlarm;
    bool m_bRecordAudioOnAlarm;
    bool m_bRecordEvents;
    bool m_bUseNamesInFiles;
    bool m_bRecordMediaTraffic;
    bool m_bSeparateDeviceFolders;
    bool m_bDownloadsSeparateDeviceFolders;
    EMediaFileFormat m_emffAudioFileFormat;
    EMediaFileFormat m_emffVideoFileFormat;
    EMediaFileFormat m_emffAudioVideoFileFormat;
    SRemoteFileSystemSettings m_RemoteFileSystem;
    SRecorderEncryptionSettings m_Encryption;

    CMediaRecorderConfiguration();
    void SetDefaults();

    bool Sync(const XmlElement& Element, bool bWrite);
    bool ToXML(const XmlElement& Parent) override;
    bool FromXML(const XmlElement& Element) override;
    int32_t GetRecordType() const override { return ertMediaRecorderConfiguration; }
    bool operator==(const CMediaRecorderConfiguration& Other) const = default;

    // The downloads root for storage source 3 when one is set; the recording root otherwise.
    const std::wstring& GetRootDirectory(EStorageSource essSource) const;
    bool HasSeparateDownloadsDirectory() const;
    // The device folder part ("Device <id>/") for sources 1 and 3 with their flag set, emptied for
    // those sources without it, untouched for any other source.
    void GetDeviceFolderName(int32_t iDeviceID, EStorageSource essSource, std::wstring& wsFolder) const;
    bool GetRecordingFolder(EStorageSource essSource, const SDateTime& Date, int32_t iDeviceID,
                            std::wstring& wsFolderPart, std::wstring& wsFullPath) const;
    bool GetAndCreateRecordingFolder(EStorageSource essSource, const SDateTime& Date, int32_t iDeviceID,
                                     std::wstring& wsFolderPart, std::wstring& wsFullPath) const;
};

// "Device <id>/" for an identifier above 0; empty otherwise.
std::wstring MakeDeviceFolderName(int32_t iDeviceID);

} // namespace tvx
