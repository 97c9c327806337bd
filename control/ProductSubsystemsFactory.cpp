#include "control/ProductSubsystemsFactory.h"

#include <new>

#include "recording/DownloadAgentsCollection.h"
#include "recording/EventsHistory.h"
#include "recording/LocationsHistory.h"
#include "recording/UploadAgentsCollection.h"
#include "web/WebLogins.h"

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
    return new (std::nothrow) CDownloadAgentsCollection(pManager);
}

ILocationsHistory* CProductSubsystemsFactory::CreateLocationsHistory()
{
    return new (std::nothrow) CLocationsHistory();
}

IEventsHistory* CProductSubsystemsFactory::CreateEventsHistory()
{
    return new (std::nothrow) CEventsHistory();
}

IUserSessionCookiesMap* CProductSubsystemsFactory::CreateUserSessionCookiesMap()
{
    return new (std::nothrow) CWebLogins();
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
