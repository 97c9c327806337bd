// A recorders collection for tests whose manager needs storage settings and the stored-file
// services but not the recorders themselves: it records nothing, keeps a default recorder
// configuration (the test sets its folders), serves the base stored-file services and removes a
// folder below the storage root. Its factory
// makes the other objects as the stand-ins do; MakeTestManager installs it.
//
// Threads: as IMediaRecordersCollection; the flag is atomic, the rest holds no changing state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/TextUtilities.h"
#include "foundation/Utf8.h"
#include "manager/StoredFileNames.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/RecordingsList.h"

namespace tvx::test
{

class CFakeRecordersCollection : public CMonitorBehaviorBase, public IMediaRecordersCollection
{
public:
    ~CFakeRecordersCollection() override { DetachProtocolManager(); }

    IMonitorHandler* GetMonitorHandler() override { return this; }
    void AttachProtocolManager(ICaptureDeviceCommandSender* pManager) override
    {
        CMonitorBehaviorBase::AttachProtocolManager(pManager);
    }
    void SetMonitorFlag(bool bFlag) override { m_bMonitorFlag = bFlag; }
    bool GetMonitorFlag() override { return m_bMonitorFlag; }
    CMediaRecorderConfiguration* GetStorageSettings() override { return &m_Configuration; }
    void CloseAllFiles(bool) override {}
    void GetStatus(SRecordingsList& Recordings) override { Recordings = SRecordingsList(); }
    bool IsWritingFile(const std::wstring&, const std::wstring&) override { return false; }
    void HandleConfigurationChange() override {}
    void RemoveOldFilesIfNeeded() override {}
    uint32_t SetRecording(const SCaptureDeviceCommand&, uint32_t) override { return 0; }
    bool StopRecording(uint32_t, bool, uint32_t) override { return false; }
    // Only a folder below the storage root goes, never the root itself.
    bool RemoveAllFiles(const std::wstring& wsRelativeDirectory, int32_t iStorageSource) override
    {
        std::wstring wsPath = m_Configuration.GetRootDirectory(static_cast<EStorageSource>(iStorageSource));
        if (wsPath.empty() || !IsAcceptedRelativeDirectory(wsRelativeDirectory) ||
            NamesStorageRoot(wsRelativeDirectory))
        {
            return false;
        }
        EnsureTrailingPathSeparator(wsPath);
        std::error_code Error;
        return std::filesystem::remove_all(std::filesystem::path(WideToUtf8(wsPath + wsRelativeDirectory)),
                                           Error) > 0 &&
               !Error;
    }
    // Letting go of the manager ends the reference cycle.
    void ReleaseAllResources() override { DetachProtocolManager(); }
    IMediaRecorderFiles* GetRecorderFiles() override
    {
        return &CStandInSubsystemsFactory::GetStoredFileServices();
    }

private:
    CMediaRecorderConfiguration m_Configuration;
    std::atomic<bool> m_bMonitorFlag{false};
};

class CFakeRecordersFactory : public CStandInSubsystemsFactory
{
public:
    static CFakeRecordersFactory& GetFakeInstance()
    {
        static CFakeRecordersFactory Instance;
        return Instance;
    }
    IMediaRecordersCollection* CreateMediaRecordersCollection() override
    {
        return new (std::nothrow) AutoDeleteThreadObjectImpl<CFakeRecordersCollection>();
    }
};

} // namespace tvx::test
