// CStandInSubsystemsFactory: the factory the manager uses while no assembly installed the real
// objects of recording, the web front end and push notifications. Its objects do the least the
// engine needs: it makes no recorders collection (the manager runs without one: nothing records and
// there are no storage settings), the histories keep nothing, the agent collections hold no
// agent, the cookies map has no expiry task, the push objects know no device and the guest media
// distribution sends nothing and the web front end is the manager's own (CManagerWebFrontEnd).
//
// Threads: see IManagerSubsystemsFactory; the stand-ins take no lock (they hold no state that
// changes).
#pragma once

#include "manager/seams/ManagerSubsystemsFactory.h"

namespace tvx
{

class IMediaRecorderFiles;

class CStandInSubsystemsFactory : public IManagerSubsystemsFactory
{
public:
    static CStandInSubsystemsFactory& GetInstance();
    // The base services on stored recordings (summary, rename, delete, owner; no sections), which
    // hold no state: one instance serves every caller.
    static IMediaRecorderFiles& GetStoredFileServices();

    IMediaRecordersCollection* CreateMediaRecordersCollection() override;
    IPlaybackAgentsCollection*
    CreatePlaybackAgentsCollection(CMessagingProtocolManagement* pManager) override;
    IUploadAgentsCollection* CreateUploadAgentsCollection(CMessagingProtocolManagement* pManager) override;
    IDownloadAgentsCollection*
    CreateDownloadAgentsCollection(CMessagingProtocolManagement* pManager) override;
    ILocationsHistory* CreateLocationsHistory() override;
    IEventsHistory* CreateEventsHistory() override;
    IUserSessionCookiesMap* CreateUserSessionCookiesMap() override;
    IFCMConnection* CreateFCMConnection(IFCMAppCallback* pCallback) override;
    IFCMDevicesMap* CreateFCMDevicesMap(IFCMConnection* pConnection, IFCMDevicesCallback* pCallback) override;
    IGuestMediaDistribution* CreateGuestMediaDistribution(CMessagingProtocolManagement* pManager) override;
    IWebFrontEndHandlers* CreateWebFrontEnd(CMessagingProtocolManagement* pManager) override;
};

} // namespace tvx
