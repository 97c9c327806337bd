// IManagerSubsystemsFactory: how the manager obtains the objects of recording and file transfer,
// the web front end and push notifications without depending on those layers: the assembly above
// installs a factory of the real objects before Start; without one the manager uses stand-ins that
// do the least the engine needs, and no recorders collection.
//
// Contract: each Create answers a new object or null (an installed factory that answers no
// recorders collection is a failure the manager reports). The recorders collection comes with a count
// of 0 (the manager takes its reference); the others are owned (deleted) by the manager. The
// factory must outlive Start.
//
// Threads: called by Start on the starting thread.
#pragma once

namespace tvx
{

class CMessagingProtocolManagement;
class IDownloadAgentsCollection;
class IEventsHistory;
class IFCMAppCallback;
class IFCMConnection;
class IFCMDevicesCallback;
class IFCMDevicesMap;
class IGuestMediaDistribution;
class ILocationsHistory;
class IMediaRecordersCollection;
class IPlaybackAgentsCollection;
class IUploadAgentsCollection;
class IUserSessionCookiesMap;
class IWebFrontEndHandlers;

class IManagerSubsystemsFactory
{
public:
    virtual IMediaRecordersCollection* CreateMediaRecordersCollection() = 0;
    virtual IPlaybackAgentsCollection*
    CreatePlaybackAgentsCollection(CMessagingProtocolManagement* pManager) = 0;
    virtual IUploadAgentsCollection* CreateUploadAgentsCollection(CMessagingProtocolManagement* pManager) = 0;
    virtual IDownloadAgentsCollection*
    CreateDownloadAgentsCollection(CMessagingProtocolManagement* pManager) = 0;
    virtual ILocationsHistory* CreateLocationsHistory() = 0;
    virtual IEventsHistory* CreateEventsHistory() = 0;
    virtual IUserSessionCookiesMap* CreateUserSessionCookiesMap() = 0;
    virtual IFCMConnection* CreateFCMConnection(IFCMAppCallback* pCallback) = 0;
    virtual IFCMDevicesMap* CreateFCMDevicesMap(IFCMConnection* pConnection,
                                                IFCMDevicesCallback* pCallback) = 0;
    virtual IGuestMediaDistribution* CreateGuestMediaDistribution(CMessagingProtocolManagement* pManager) = 0;
    // The handlers of the conversations that speak HTTP, RTSP, RTMP and the tracker protocol.
    virtual IWebFrontEndHandlers* CreateWebFrontEnd(CMessagingProtocolManagement* pManager) = 0;

protected:
    virtual ~IManagerSubsystemsFactory() = default;
};

} // namespace tvx
