// CProductSubsystemsFactory: the one place that chooses which objects of recording and file
// transfer, the web front end and push notifications the engine runs with. Each Create answers the
// real object where its layer has one, and the manager's stand-in where it has none yet.
//
// Contract: as IManagerSubsystemsFactory; the instance is static, so it outlives every engine.
//
// Threads: as IManagerSubsystemsFactory (called by Start on the starting thread).
#pragma once

#include "manager/seams/StandInSubsystemsFactory.h"

namespace tvx
{

class CProductSubsystemsFactory : public CStandInSubsystemsFactory
{
public:
    static CProductSubsystemsFactory& GetInstance();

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
