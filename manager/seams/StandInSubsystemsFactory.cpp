#include "manager/seams/StandInSubsystemsFactory.h"

#include <filesystem>
#include <new>
#include <system_error>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/TextUtilities.h"
#include "foundation/Utf8.h"
#include "manager/StoredFileNames.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "manager/seams/DownloadAgentsCollection.h"
#include "manager/seams/EventsHistory.h"
#include "manager/seams/FCMConnection.h"
#include "manager/seams/FCMDevicesMap.h"
#include "manager/seams/GuestMediaDistribution.h"
#include "manager/seams/LocationsHistory.h"
#include "manager/seams/ManagerWebFrontEnd.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "manager/seams/PlaybackAgentsCollection.h"
#include "manager/seams/StandInMediaRecorderFiles.h"
#include "manager/seams/UploadAgentsCollection.h"
#include "manager/seams/UserSessionCookiesMap.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/RecordingsList.h"

namespace tvx
{

namespace
{

// The stand-ins live only here: the real classes come from their own layers.

class CStandInRecordersCollection : public CMonitorBehaviorBase, public IMediaRecordersCollection
{
public:
    ~CStandInRecordersCollection() override { DetachProtocolManager(); }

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
    // The collection lets go of the manager when it shuts down, which ends the reference cycle.
    void ReleaseAllResources() override { DetachProtocolManager(); }
    IMediaRecorderFiles* GetRecorderFiles() override { return &m_Files; }

private:
    CMediaRecorderConfiguration m_Configuration;
    CStandInMediaRecorderFiles m_Files;
    bool m_bMonitorFlag = false;
};

class CStandInPlaybackAgents : public IPlaybackAgentsCollection
{
public:
    void SetMaxPacketDataSize(int32_t) override {}
    bool HandlePlaybackCommand(const SCaptureDeviceCommand&) override { return false; }
    void ReleaseAllResources() override {}
};

class CStandInUploadAgents : public IUploadAgentsCollection
{
public:
    void CloseTrafficPeriods() override {}
    void HandleConnectionTermination(CMessagingConnectionContext*) override {}
    void ReleaseAllResources() override {}
    bool StartStoredFileUpload(const SStoredFileUploadRequest&) override { return false; }
    bool HandleBlockRequestPacket(SBinaryPacketFields*, CMessagingConnectionContext*, bool* pbFound) override
    {
        *pbFound = false;
        return false;
    }
};

class CStandInDownloadAgents : public IDownloadAgentsCollection
{
public:
    void SetMaxPacketDataSize(int32_t) override {}
    void CloseTrafficPeriods() override {}
    void HandleConnectionTermination(CMessagingConnectionContext*) override {}
    IFileDownloadAgent* FindAgent(uint32_t, CStickyPtr<IFileDownloadAgent>&) override { return nullptr; }
    void RemoveAgent(uint32_t, int32_t) override {}
    void ReleaseAllResources() override {}
    bool StartDownload(const SFileDownloadRequest&) override { return false; }
};

class CStandInLocationsHistory : public ILocationsHistory
{
public:
    void SetStorageSettings(CMediaRecorderConfiguration*) override {}
    void SetOneFilePerDay(bool) override {}
    void SetDeviceID(int32_t) override {}
    int LogLocation(const SLocationInfo&, bool) override { return 0; }
    int WriteMultipleLocationsToFile(bool) override { return 0; }
    void HandleConfigurationChange() override {}
    void Close() override {}
};

class CStandInEventsHistory : public IEventsHistory
{
public:
    void SetStorageSettings(CMediaRecorderConfiguration*) override {}
    void SetOneFilePerDay(bool) override {}
    void SetDeviceID(int32_t) override {}
    void SetDeviceInformationSource(IHasLastDeviceStatus*) override {}
    bool LogEvent(const SCaptureDeviceEvent&, bool, bool* pbWritten) override
    {
        if (pbWritten != nullptr)
        {
            *pbWritten = false;
        }
        return false;
    }
    void WriteMultipleEventsToFile() override {}
    void HandleConfigurationChange() override {}
};

class CStandInFCMConnection : public IFCMConnection
{
public:
    bool Connect(INetworkConnectionsProvider*, const std::string&) override { return false; }
    bool EnqueueDataMessage(const std::string&, const std::string&, const std::string&) override
    {
        return false;
    }
    void DisconnectAll() override {}
};

class CStandInFCMDevicesMap : public IFCMDevicesMap
{
public:
    bool HasDevice(int32_t) override { return false; }
    int32_t RemoveDevice(const std::string&, const std::string&) override { return 0; }
    void HandleConnectionTermination(CMessagingConnectionContext*) override {}
};

class CStandInGuestMediaDistribution : public IGuestMediaDistribution
{
public:
    void DistributeGuestDeviceMedia(const SMediaPacketDescriptor&, CMediaStream*,
                                    const SMediaStreamTargetList&) override
    {
    }
};

} // namespace

CStandInSubsystemsFactory& CStandInSubsystemsFactory::GetInstance()
{
    static CStandInSubsystemsFactory Instance;
    return Instance;
}

IMediaRecordersCollection* CStandInSubsystemsFactory::CreateMediaRecordersCollection()
{
    return new (std::nothrow) AutoDeleteThreadObjectImpl<CStandInRecordersCollection>();
}

IPlaybackAgentsCollection*
CStandInSubsystemsFactory::CreatePlaybackAgentsCollection(CMessagingProtocolManagement*)
{
    return new (std::nothrow) CStandInPlaybackAgents();
}

IUploadAgentsCollection*
CStandInSubsystemsFactory::CreateUploadAgentsCollection(CMessagingProtocolManagement*)
{
    return new (std::nothrow) CStandInUploadAgents();
}

IDownloadAgentsCollection*
CStandInSubsystemsFactory::CreateDownloadAgentsCollection(CMessagingProtocolManagement*)
{
    return new (std::nothrow) CStandInDownloadAgents();
}

ILocationsHistory* CStandInSubsystemsFactory::CreateLocationsHistory()
{
    return new (std::nothrow) CStandInLocationsHistory();
}

IEventsHistory* CStandInSubsystemsFactory::CreateEventsHistory()
{
    return new (std::nothrow) CStandInEventsHistory();
}

IUserSessionCookiesMap* CStandInSubsystemsFactory::CreateUserSessionCookiesMap()
{
    // No stand-in: without the web front end nobody logs in on the web pages.
    return nullptr;
}

IFCMConnection* CStandInSubsystemsFactory::CreateFCMConnection(IFCMAppCallback*)
{
    return new (std::nothrow) CStandInFCMConnection();
}

IFCMDevicesMap* CStandInSubsystemsFactory::CreateFCMDevicesMap(IFCMConnection*, IFCMDevicesCallback*)
{
    return new (std::nothrow) CStandInFCMDevicesMap();
}

IGuestMediaDistribution*
CStandInSubsystemsFactory::CreateGuestMediaDistribution(CMessagingProtocolManagement*)
{
    return new (std::nothrow) CStandInGuestMediaDistribution();
}

IWebFrontEndHandlers* CStandInSubsystemsFactory::CreateWebFrontEnd(CMessagingProtocolManagement* pManager)
{
    return new (std::nothrow) CManagerWebFrontEnd(*pManager);
}

} // namespace tvx
