/*
 * Allocates a new object of the concrete class on every Create call and returns it through its
 * interface, keeping no pointer to it, so calling twice yields two separate objects. Because of
 * the nothrow form, a failed allocation of the object itself comes back as null, while an
 * exception thrown inside a constructor still reaches the caller.
 */
#include "control/ProductSubsystemsFactory.h"

#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "push/FCMConnection.h"
#include "push/FCMDevicesMap.h"
#include "recording/DownloadAgentsCollection.h"
#include "recording/EventsHistory.h"
#include "recording/LocationsHistory.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/PlaybackAgentsCollection.h"
#include "recording/UploadAgentsCollection.h"
#include "web/GuestMediaDistribution.h"
#include "web/WebFrontEnd.h"
#include "web/WebLogins.h"

namespace tvx
{

CProductSubsystemsFactory& CProductSubsystemsFactory::GetInstance()
{
    // Built on the first call; the language makes that initialisation safe when several threads
    // arrive at once.
    static CProductSubsystemsFactory Instance;
    return Instance;
}

IMediaRecordersCollection* CProductSubsystemsFactory::CreateMediaRecordersCollection()
{
    // Unlike the other products, the object made is an instance of the wrapping template, not the
    // collection class itself.
    return new (std::nothrow) AutoDeleteThreadObjectImpl<CMediaRecordersCollection>();
}

IPlaybackAgentsCollection*
CProductSubsystemsFactory::CreatePlaybackAgentsCollection(CMessagingProtocolManagement* pManager)
{
    return new (std::nothrow) CPlaybackAgentsCollection(pManager);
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
    return new (std::nothrow) CFCMConnection(pCallback);
}

IFCMDevicesMap* CProductSubsystemsFactory::CreateFCMDevicesMap(IFCMConnection* pConnection,
                                                               IFCMDevicesCallback* pCallback)
{
    // The connection goes in as a constructor argument, so it has to be obtained before this call.
    return new (std::nothrow) CFCMDevicesMap(pConnection, pCallback);
}

IGuestMediaDistribution*
CProductSubsystemsFactory::CreateGuestMediaDistribution(CMessagingProtocolManagement* pManager)
{
    // The manager is dereferenced here, so it must not be null.
    return new (std::nothrow) CGuestMediaDistribution(*pManager);
}

IWebFrontEndHandlers* CProductSubsystemsFactory::CreateWebFrontEnd(CMessagingProtocolManagement* pManager)
{
    // Needs a non-null manager too, as it is bound by reference.
    return new (std::nothrow) CWebFrontEnd(*pManager);
}

} // namespace tvx
