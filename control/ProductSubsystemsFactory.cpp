#include "control/ProductSubsystemsFactory.h"

#include <new>

#include "recording/UploadAgentsCollection.h"

namespace tvx
{

CProductSubsystemsFactory& CProductSubsystemsFactory::GetInstance()
{
    static CProductSubsystemsFactory Instance;
    return Instance;
}

IMediaRecordersCollection* CProductSubsystemsFactory::CreateMediaRecordersCollection()
{
    return CStandInSubsystemsFactory::CreateMediaRecordersCollection();
}

IPlaybackAgentsCollection*
CProductSubsystemsFactory::CreatePlaybackAgentsCollection(CMessagingProtocolManagement* pManager)
{
    return CStandInSubsystemsFactory::CreatePlaybackAgentsCollection(pManager);
}

IUploadAgentsCollection*
CProductSubsystemsFactory::CreateUploadAgentsCollection(CMessagingProtocolManagement* pManager)
{
    return new (std::nothrow) CUploadAgentsCollection(pManager);
}

IDownloadAgentsCollection*
CProductSubsystemsFactory::CreateDownloadAgentsCollection(CMessagingProtocolManagement* pManager)
{
    return CStandInSubsystemsFactory::CreateDownloadAgentsCollection(pManager);
}

ILocationsHistory* CProductSubsystemsFactory::CreateLocationsHistory()
{
    return CStandInSubsystemsFactory::CreateLocationsHistory();
}

IEventsHistory* CProductSubsystemsFactory::CreateEventsHistory()
{
    return CStandInSubsystemsFactory::CreateEventsHistory();
}

IUserSessionCookiesMap* CProductSubsystemsFactory::CreateUserSessionCookiesMap()
{
    return CStandInSubsystemsFactory::CreateUserSessionCookiesMap();
}

IFCMConnection* CProductSubsystemsFactory::CreateFCMConnection(IFCMAppCallback* pCallback)
{
    return CStandInSubsystemsFactory::CreateFCMConnection(pCallback);
}

IFCMDevicesMap* CProductSubsystemsFactory::CreateFCMDevicesMap(IFCMConnection* pConnection,
                                                               IFCMDevicesCallback* pCallback)
{
    return CStandInSubsystemsFactory::CreateFCMDevicesMap(pConnection, pCallback);
}

IGuestMediaDistribution*
CProductSubsystemsFactory::CreateGuestMediaDistribution(CMessagingProtocolManagement* pManager)
{
    return CStandInSubsystemsFactory::CreateGuestMediaDistribution(pManager);
}

} // namespace tvx
