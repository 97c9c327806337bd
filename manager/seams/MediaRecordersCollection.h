// IMediaRecordersCollection: the manager's side of the media recorders collection (recording,
// playback and file transfer): closing and switching files, its recordings status, configuration
// changes, removal of old files and its release. The collection is also a monitor handler, which
// the manager registers at start-up.
//
// Contract: reference counted. GetStorageSettings is the recorder configuration that the
// location and event histories share; it lives as long as the collection. SetRecording answers a
// recording identifier (0 for none).
//
// Threads: polling threads; SetMonitorFlag and ReleaseAllResources also from the control's thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Sticky.h"

namespace tvx
{

class CMediaRecorderConfiguration;
class ICaptureDeviceCommandSender;
class IMediaRecorderFiles;
class IMonitorHandler;
struct SCaptureDeviceCommand;
struct SRecordingsList;

class IMediaRecordersCollection : public virtual ISticky
{
public:
    // The collection as a monitor handler; null when it offers none.
    virtual IMonitorHandler* GetMonitorHandler() = 0;
    virtual void AttachProtocolManager(ICaptureDeviceCommandSender* pManager) = 0;
    virtual void SetMonitorFlag(bool bFlag) = 0;
    virtual CMediaRecorderConfiguration* GetStorageSettings() = 0;
    virtual void CloseAllFiles(bool bSwitchOnly) = 0;
    virtual void GetStatus(SRecordingsList& Recordings) = 0;
    virtual bool IsWritingFile(const std::wstring& Directory, const std::wstring& File) = 0;
    virtual void HandleConfigurationChange() = 0;
    virtual void RemoveOldFilesIfNeeded() = 0;
    virtual uint32_t SetRecording(const SCaptureDeviceCommand& Command, uint32_t uiReasons) = 0;
    virtual bool StopRecording(uint32_t uiRecordingId, bool bFlag, uint32_t uiReasons) = 0;
    virtual bool RemoveAllFiles(const std::wstring& RelativeDirectory, int32_t iStorageSource) = 0;
    virtual void ReleaseAllResources() = 0;
    // The services on stored recordings (summary, rename, delete, owner); null when it offers none.
    // It lives as long as the collection.
    virtual IMediaRecorderFiles* GetRecorderFiles() { return nullptr; }

protected:
    ~IMediaRecordersCollection() override = default;
};

} // namespace tvx
