/*
 * Supplies the manager with inert objects, so that it can call its subsystems without asking
 * whether they are installed. The Create methods allocate a new object for each call and keep no
 * pointer to it; allocation does not throw, so null there means that memory ran out. Recorders and
 * session cookies are the exceptions, where null is the normal answer and the manager has to work
 * without the object. The web front end is not inert: it is built on the manager passed in. The
 * factory itself and the stored-file services are single static instances.
 */
#include "manager/seams/StandInSubsystemsFactory.h"

#include <new>
#include <string>

#include "manager/seams/DownloadAgentsCollection.h"
#include "manager/seams/EventsHistory.h"
#include "manager/seams/FCMConnection.h"
#include "manager/seams/FCMDevicesMap.h"
#include "manager/seams/GuestMediaDistribution.h"
#include "manager/seams/LocationsHistory.h"
#include "manager/seams/ManagerWebFrontEnd.h"
#include "manager/seams/PlaybackAgentsCollection.h"
#include "manager/seams/StandInMediaRecorderFiles.h"
#include "manager/seams/UploadAgentsCollection.h"
#include "manager/seams/UserSessionCookiesMap.h"

namespace tvx
{

namespace
{

// The stand-ins live only here: the real classes come from their own layers.

class CStandInPlaybackAgents : public IPlaybackAgentsCollection
{
public:
    void SetMaxPacketDataSize(int32_t) override {}
    // False reports the command as not handled, whatever its type.
    bool HandlePlaybackCommand(const SCaptureDeviceCommand&) override { return false; }
    void ReleaseAllResources() override {}
};

class CStandInUploadAgents : public IUploadAgentsCollection
{
public:
    void CloseTrafficPeriods() override {}
    void HandleConnectionTermination(CMessagingConnectionContext*) override {}
    void ReleaseAllResources() override {}
    // The request is refused before any agent exists, so no error packet goes to the requester
    // from here.
    bool StartStoredFileUpload(const SStoredFileUploadRequest&) override { return false; }
    // Both answers are needed: *pbFound says that no agent matched, the result that nothing was
    // handled. The flag is written without a null test, so the caller must pass a valid pointer.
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
    // The sticky pointer is left as the caller passed it; the null result is what tells that there
    // is no agent.
    IFileDownloadAgent* FindAgent(uint32_t, CStickyPtr<IFileDownloadAgent>&) override { return nullptr; }
    void RemoveAgent(uint32_t, int32_t) override {}
    void ReleaseAllResources() override {}
    // No agent is made for the request, which is why FindAgent can answer null for every token.
    bool StartDownload(const SFileDownloadRequest&) override { return false; }
};

class CStandInLocationsHistory : public ILocationsHistory
{
public:
    void SetStorageSettings(CMediaRecorderConfiguration*) override {}
    void SetOneFilePerDay(bool) override {}
    void SetDeviceID(int32_t) override {}
    // The location is dropped and the answer is 0, as it is for the multiple write below, which
    // has nothing collected to write.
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
    // The event is dropped. The flag is optional here, and when given it is cleared so that the
    // caller does not read an old value as a written event.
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
    // Refuses without touching the connections provider, so no connection exists for DisconnectAll
    // to close.
    bool Connect(INetworkConnectionsProvider*, const std::string&) override { return false; }
    // False tells the sender that the message was not queued; it is not kept for a later attempt.
    bool EnqueueDataMessage(const std::string&, const std::string&, const std::string&) override
    {
        return false;
    }
    void DisconnectAll() override {}
};

class CStandInFCMDevicesMap : public IFCMDevicesMap
{
public:
    // Every device is unknown, in keeping with a push connection that accepts no messages.
    bool HasDevice(int32_t) override { return false; }
    int32_t RemoveDevice(const std::string&, const std::string&) override { return 0; }
    void HandleConnectionTermination(CMessagingConnectionContext*) override {}
};

class CStandInGuestMediaDistribution : public IGuestMediaDistribution
{
public:
    // Guest media ends here: neither the packet nor the target list is looked at.
    void DistributeGuestDeviceMedia(const SMediaPacketDescriptor&, CMediaStream*,
                                    const SMediaStreamTargetList&) override
    {
    }
};

} // namespace

// Built on the first call; the language makes that initialization safe when several threads arrive
// together. Callers get a reference to a static object and must not delete it.
CStandInSubsystemsFactory& CStandInSubsystemsFactory::GetInstance()
{
    static CStandInSubsystemsFactory Instance;
    return Instance;
}

// Separate from the factory's Create methods because this object is shared and static: the caller
// does not own it.
IMediaRecorderFiles& CStandInSubsystemsFactory::GetStoredFileServices()
{
    static CStandInMediaRecorderFiles Instance;
    return Instance;
}

IMediaRecordersCollection* CStandInSubsystemsFactory::CreateMediaRecordersCollection()
{
    // Recording lives in its own layer: a factory that records overrides this.
    return nullptr;
}

// The manager pointer is ignored, as in the other agent and guest media methods, since the objects
// made never call back.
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

// The callback is not stored, so it will not be called through this connection.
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

// The one method here that uses its manager: the pointer is dereferenced, so it must not be null,
// and the front end receives a reference to it.
IWebFrontEndHandlers* CStandInSubsystemsFactory::CreateWebFrontEnd(CMessagingProtocolManagement* pManager)
{
    return new (std::nothrow) CManagerWebFrontEnd(*pManager);
}

} // namespace tvx
