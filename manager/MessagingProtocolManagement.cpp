/*
 * Makes, joins up, runs and takes down the parts of one protocol manager. Start asks a factory or
 * plain new for the members, hands them to m_Members in an order that fixes their reverse
 * destruction, and then links them to one another. A job repeated by the scheduler drives the
 * periodic work, while polling threads started separately are told of newly scheduled jobs.
 * ReleaseAllResources empties the members in dependency order but leaves them made, and the
 * destructor runs it again before letting them go. Since a member may not have been made, the
 * operations here test the pointer first and do nothing or return a neutral value without it.
 */
#include "manager/MessagingProtocolManagement.h"

#include <new>
#include <thread>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "foundation/XmlDocument.h"
#include "manager/DeviceMediaIntakeCache.h"
#include "manager/ManagementPollingThread.h"
#include "manager/PendingRequestsMap.h"
#include "manager/SoftwareUpdatesHolder.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceCommandsQueue.h"
#include "manager/devices/CaptureDeviceHandler.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/devices/DeviceLocationsMap.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/GuestMonitorChannelsManager.h"
#include "manager/monitors/HeldMediaFrames.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsManager.h"
#include "manager/monitors/MonitorFanOutLanes.h"
#include "manager/monitors/MonitorHandler.h"
#include "manager/monitors/MonitorHandlersVector.h"
#include "manager/monitors/MonitorRouteCaches.h"
#include "manager/network/ConnectionObjectsMap.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/network/NetworkProvidersMap.h"
#include "manager/seams/DownloadAgentsCollection.h"
#include "manager/seams/EventsHistory.h"
#include "manager/seams/FCMConnection.h"
#include "manager/seams/FCMDevicesMap.h"
#include "manager/seams/FileDownloadAgent.h"
#include "manager/seams/GuestMediaDistribution.h"
#include "manager/seams/LocationsHistory.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "manager/seams/PlaybackAgentsCollection.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "manager/seams/UploadAgentsCollection.h"
#include "manager/seams/UserSessionCookiesMap.h"
#include "manager/seams/WebServerExtensionsRegistry.h"
#include "manager/streams/MediaStreamsMap.h"
#include "manager/streams/ReservedMediaPacketsMap.h"
#include "platform/statereport/StateReport.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "protocol/stream/BiPacketStream.h"
#include "records/MediaRecorderConfiguration.h"
#include "transport/EarthTime.h"
#include "transport/NetworkConnectionsProvider.h"
#include "transport/SocketTrafficHandler.h"

namespace tvx
{

// The manager and the packet stream both declare these two sizes. The build stops if one is
// changed without the other.
static_assert(CMessagingProtocolManagement::PACKET_STREAM_MAP_SIZE == CBiPacketStream::DEFAULT_MAP_SIZE &&
              CMessagingProtocolManagement::PACKET_STREAM_WINDOW_LIMIT ==
                  CBiPacketStream::DEFAULT_WINDOW_LIMIT);

namespace
{

using CTaskMethod = CScheduledTaskMethod<CMessagingProtocolManagement>;

// Counts spaces, not letters. With the first character added, the initials hold at most 11
// characters.
constexpr int32_t INITIALS_SPACES = 10;
// The midnight job closes files only while the local time is earlier than 00:05:00, which is
// second 300 of the day.
constexpr int32_t MIDNIGHT_CLOSE_WINDOW_SECONDS = 300;
// A day of 86400 seconds plus one, so the first run lands at 00:00:01 and not on the last moment
// of the old day.
constexpr int64_t FIRST_MIDNIGHT_SECONDS = 86401;
// A day plus one minute, so later runs land at 00:01:00. It is 64-bit like the constant above,
// because the delays are multiplied into microseconds and 86460 seconds do not fit 32 bits in that
// unit.
constexpr int64_t NEXT_MIDNIGHT_SECONDS = 86460;
constexpr int32_t SNTP_SOURCE = 1;

} // namespace

CMessagingProtocolManagement::CMessagingProtocolManagement() = default;

// The full release comes first, while the members are still there to be emptied. A release done
// earlier by the owner does not replace this one, since that may have run on a polling thread and
// left the thread object behind.
CMessagingProtocolManagement::~CMessagingProtocolManagement()
{
    TVX_STATE_SCOPE("MPM::Dtor");
    ReleaseAllResources();
    // Left by a release on a polling thread, which could not join; each running thread holds its
    // own reference on the object.
    CManagementPollingThread* pThread = m_pPollingThread.exchange(nullptr, std::memory_order_acq_rel);
    if (pThread != nullptr)
    {
        // Drops the manager's own reference, the one StartPollingThreads took when it made the
        // object.
        pThread->Release();
    }
    // The members go here and not in ReleaseAllResources, so calls that arrive after a release
    // still find the objects, though emptied.
    m_Members.LetGoAll();
    // Start points this at the manager itself, so it is cleared and not deleted.
    m_pLastStatusProvider = nullptr;
}

// Returns null when memory runs out. The scheduler is reference counted, which is why Start passes
// it to HoldReference and not to Hold.
CScheduler* CMessagingProtocolManagement::CreateOwnScheduler()
{
    return new (std::nothrow) AutoDeleteThreadObjectImpl<CScheduler>();
}

// Both midnight calculations take the time from here, so the first delay and the later ones follow
// the same clock.
SDateTime CMessagingProtocolManagement::ReadLocalDateTime()
{
    return GetLocalDateTime();
}

// ---- Start-up, identity and shutdown ----

void CMessagingProtocolManagement::Start()
{
    TVX_STATE_SCOPE("MPM::Start");
    // The exchange lets one of two simultaneous calls through. ReleaseAllResources does not clear
    // the flag, so a manager that was released cannot be started again.
    if (m_bStarted.exchange(true, std::memory_order_acq_rel))
    {
        // A second set of members would orphan the first (and the jobs scheduled on it).
        LogMessageTextIfEnabled(m_pLogger, ellError, L"Protocol manager start refused: it started before");
        return;
    }
    IManagerSubsystemsFactory* pFactory = m_pSubsystemsFactory;
    if (pFactory == nullptr)
    {
        // The fallback goes into the local pointer and m_pSubsystemsFactory stays null. The
        // recorders step below relies on that null to tell that no factory was installed.
        pFactory = &CStandInSubsystemsFactory::GetInstance();
    }
    // A release that ran before the start has left this set, and StartPollingThreads would then
    // refuse to start threads.
    m_bStopping.store(false, std::memory_order_release);
    m_iLargestPacketDataSize = LARGEST_PACKET_DATA_SIZE;

    // Every member, in the order they are made: they go in the reverse order, so a member may use
    // the ones made before it for as long as it lives. The conversations (the connections set)
    // go before what they use (packets, scheduler, handlers, registries); the histories go first.
    m_Members.Hold(m_pFCMConnection, pFactory->CreateFCMConnection(this), "FCM connection");
    // Takes the FCM connection as an argument, so the connection has to be made on the line
    // before.
    m_Members.Hold(m_pFCMDevices, pFactory->CreateFCMDevicesMap(m_pFCMConnection, this), "FCM devices map");
    // Without the web front end's logins nobody signs in on the web pages.
    m_Members.HoldIfMade(m_pCookies, pFactory->CreateUserSessionCookiesMap());
    m_Members.Hold(m_pConnectionObjects, new (std::nothrow) CConnectionObjectsMap(),
                   "connection objects map");
    m_Members.HoldReference(m_pScheduler, CreateOwnScheduler(), "scheduler");
    // A job of this task carries a packet as its parameter. The second method gives the packet
    // back to the pool when the job is aborted and not run.
    m_Members.Hold(m_pMissingPacketsTask,
                   new (std::nothrow)
                       CTaskMethod(this, &CMessagingProtocolManagement::RequestMissingPacketsTask,
                                   &CMessagingProtocolManagement::ReturnPacketOnAbort),
                   "missing packets task");
    // A job of this task carries a reference on the manager, taken when it is scheduled. Either
    // the run or the abort method drops it, so both have to stay in step with
    // ScheduleStorageConfigurationChange.
    m_Members.Hold(m_pConfigurationChangeTask,
                   new (std::nothrow)
                       CTaskMethod(this, &CMessagingProtocolManagement::ApplyStorageConfigurationTask,
                                   &CMessagingProtocolManagement::ReleaseManagerOnAbort),
                   "configuration change task");
    // The packet belongs to the job from the moment it is scheduled: SaveDownloadedBlockTask
    // returns it after writing, ReturnPacketOnAbort when the block is not written.
    m_Members.Hold(m_pDownloadBlockTask,
                   new (std::nothrow)
                       CTaskMethod(this, &CMessagingProtocolManagement::SaveDownloadedBlockTask,
                                   &CMessagingProtocolManagement::ReturnPacketOnAbort),
                   "download block task");
    BinaryPacketsPool* pPool = new (std::nothrow) BinaryPacketsPool(m_iPacketPoolSize);
    if (pPool != nullptr && !pPool->Allocate())
    {
        // A pool without its packets would lend nothing: treat it as not made.
        delete pPool;
        // Null then reaches Hold exactly as it would after a failed new, so later code has one
        // case to test and not two.
        pPool = nullptr;
    }
    if (pPool != nullptr && m_bPacketPoolGrows)
    {
        pPool->SetGrowthLimit(MAX_GROWN_POOL_SIZE);
    }
    m_Members.Hold(m_pPacketsPool, pPool, "binary packets pool");
    // Built with the same size as the pool's starting size. Growth up to MAX_GROWN_POOL_SIZE does
    // not change the number passed here.
    m_Members.Hold(m_pReservedMediaPackets, new (std::nothrow) CReservedMediaPacketsMap(m_iPacketPoolSize),
                   "reserved media packets map");
    m_Members.Hold(m_pWebServerExtensions, new (std::nothrow) CWebServerExtensionsRegistry(),
                   "web server extensions registry");
    m_Members.Hold(m_pPendingRequests, new (std::nothrow) CPendingRequestsMap(), "pending requests map");
    m_Members.Hold(m_pMonitorHandlers, new (std::nothrow) CMonitorHandlersVector(),
                   "monitor handlers vector");
    m_Members.Hold(m_pCaptureDeviceHandlers, new (std::nothrow) CCaptureDeviceHandlersVector(),
                   "capture device handlers vector");
    m_Members.Hold(m_pGuestMediaDistribution, pFactory->CreateGuestMediaDistribution(this),
                   "guest media distribution");
    m_Members.Hold(m_pMediaStreams, new (std::nothrow) CMediaStreamsMap(), "media streams map");
    m_Members.Hold(m_pPlaybackAgents, pFactory->CreatePlaybackAgentsCollection(this),
                   "playback agents collection");
    m_Members.Hold(m_pGuestMonitorChannels, new (std::nothrow) CGuestMonitorChannelsManager(),
                   "guest monitor channels manager");
    m_Members.Hold(m_pMonitorChannels, new (std::nothrow) CMonitorChannelsManager(),
                   "monitor channels manager");
    // Is given the monitor channels manager, so it has to come after it here and goes before it at
    // the end.
    m_Members.Hold(m_pMonitorRouteCaches, new (std::nothrow) CMonitorRouteCaches(m_pMonitorChannels),
                   "monitor route caches", [](CMonitorRouteCaches* pCaches) { pCaches->DropAll(); });
    // The number of lanes follows the core count, which the standard library may report as 0 when
    // it is unknown. The callback captures the manager's bare pointer, so the lanes must be
    // stopped before the manager goes. ReleaseAllResources does so, and the last argument gives
    // the same step to m_Members.
    m_Members.Hold(m_pFanOutLanes,
                   new (std::nothrow) CMonitorFanOutLanes(
                       CMonitorFanOutLanes::LanesForCores(std::thread::hardware_concurrency()),
                       [this](SBinaryPacketFields* const* ppPackets, size_t uPackets,
                              const int32_t* piMonitors, size_t uCount)
                       { SendMediaToMonitorShare(ppPackets, uPackets, piMonitors, uCount); }),
                   "monitor fan-out lanes", [](CMonitorFanOutLanes* pLanes) { pLanes->Stop(); });
    // Made after the lanes and so let go before them. Its callback also runs on the manager, which
    // is why the frames are sent out at release while the conversations still exist.
    m_Members.Hold(m_pHeldMediaFrames,
                   new (std::nothrow)
                       CHeldMediaFrames([this](SBinaryPacketFields* const* ppPackets, size_t uPackets,
                                               const int32_t* piMonitors, size_t uCount)
                                        { SendFrameToMonitors(ppPackets, uPackets, piMonitors, uCount); }),
                   "held media frames", [](CHeldMediaFrames* pFrames) { pFrames->SendAll(); });
    m_Members.Hold(m_pCaptureDeviceChannels, new (std::nothrow) CCaptureDeviceChannelsManager(),
                   "capture device channels manager");
    // After the channels and the streams: its references on them go first.
    m_Members.Hold(m_pMediaIntakeCache, new (std::nothrow) CDeviceMediaIntakeCache(), "media intake cache");
    m_Members.Hold(m_pNetworkProviders, new (std::nothrow) CNetworkProvidersMap(), "network providers map");
    m_Members.Hold(m_pSoftwareUpdates, new (std::nothrow) CSoftwareUpdatesHolder(),
                   "software updates holder");
    m_Members.Hold(m_pDeviceLocations, new (std::nothrow) CDeviceLocationsMap(), "device locations map");
    m_Members.HoldReference(m_pEarthTime, new (std::nothrow) AutoDeleteThreadObjectImpl<CEarthTime>(),
                            "earth time", [](CEarthTime* pEarthTime) { pEarthTime->Disconnect(); });
    // Outlives the conversations: one that ends while the members go may still ask for its handlers.
    m_Members.Hold(m_pWebFrontEnd, pFactory->CreateWebFrontEnd(this), "web front end");
    m_Members.Hold(m_pConnectionsSet, new (std::nothrow) CConnectionsSet(), "connections set");
    // Only an installed factory records: without one the engine runs with no recorders collection
    // (no recordings, no storage settings, no stored-file services).
    if (m_pSubsystemsFactory != nullptr)
    {
        m_Members.HoldReference(m_pRecorders, m_pSubsystemsFactory->CreateMediaRecordersCollection(),
                                "media recorders collection");
    }
    m_Members.Hold(m_pDownloadAgents, pFactory->CreateDownloadAgentsCollection(this),
                   "download agents collection");
    m_Members.Hold(m_pUploadAgents, pFactory->CreateUploadAgentsCollection(this), "upload agents collection");
    m_Members.Hold(m_pAccessRights, new (std::nothrow) CAccessRightsTable(), "access rights table");
    m_Members.Hold(m_pCommandsQueue, new (std::nothrow) CCaptureDeviceCommandsQueue(),
                   "capture device commands queue");
    m_Members.Hold(m_pEventsHistory, pFactory->CreateEventsHistory(), "events history");
    m_Members.Hold(m_pLocationsHistory, pFactory->CreateLocationsHistory(), "locations history",
                   [](ILocationsHistory* pHistory) { pHistory->Close(); });

    // Then they are joined up.
    if (m_pCaptureDeviceChannels != nullptr)
    {
        // Joining waits until everything is made because some links run from an earlier member to
        // a later one, such as the network providers to the connections set and the monitor
        // channels to the access rights table. A constructor argument could not carry those.
        m_pCaptureDeviceChannels->SetProtocolManager(this);
    }
    if (m_pMediaStreams != nullptr)
    {
        m_pMediaStreams->SetProtocolManager(this);
    }
    if (m_pNetworkProviders != nullptr)
    {
        m_pNetworkProviders->SetConnectionsSet(m_pConnectionsSet);
    }
    if (m_pDownloadAgents != nullptr)
    {
        m_pDownloadAgents->SetMaxPacketDataSize(m_iLargestPacketDataSize);
    }
    if (m_pRecorders != nullptr)
    {
        m_pRecorders->AttachProtocolManager(this);
        IMonitorHandler* pHandler = m_pRecorders->GetMonitorHandler();
        if (pHandler != nullptr && m_pMonitorHandlers != nullptr)
        {
            // The vector chooses the index and the handler is told it on the next line, the same
            // two steps AddMonitorHandler takes for other handlers. The manager keeps this one
            // because it registered the handler itself.
            m_iRecordersHandlerIndex = m_pMonitorHandlers->AddHandler(pHandler);
            pHandler->SetHandlerIndex(m_iRecordersHandlerIndex);
        }
    }
    if (m_pPlaybackAgents != nullptr)
    {
        m_pPlaybackAgents->SetMaxPacketDataSize(m_iLargestPacketDataSize);
    }
    if (m_pMonitorChannels != nullptr)
    {
        m_pMonitorChannels->SetAccessRightsTable(m_pAccessRights);
    }
    m_pLastStatusProvider = this;
    // Null when there are no recorders. Both histories are handed the pointer as it is, so they
    // have to cope with having no storage settings.
    CMediaRecorderConfiguration* pStorageSettings = GetRecordersStorageSettings();
    if (m_pLocationsHistory != nullptr)
    {
        m_pLocationsHistory->SetStorageSettings(pStorageSettings);
        m_pLocationsHistory->SetOneFilePerDay(true);
    }
    if (m_pEventsHistory != nullptr)
    {
        m_pEventsHistory->SetStorageSettings(pStorageSettings);
        m_pEventsHistory->SetDeviceInformationSource(m_pLastStatusProvider);
        m_pEventsHistory->SetOneFilePerDay(true);
    }
    if (m_pEarthTime != nullptr)
    {
        m_pEarthTime->SetTimestampSyncProbe(this);
        m_pEarthTime->SetGlobalTimeProbe(this);
    }
    if (m_pScheduler != nullptr)
    {
        m_pScheduler->SetReportFlag(true);
        // The static method gets the manager back from the number passed here. The job takes no
        // reference on the manager and asks to be repeated after every run, so it does not end by
        // itself: AbortAll at the end of ReleaseAllResources has to end it.
        m_pScheduler->Schedule(EVERY_SECOND_PERIOD, "every second jobs", nullptr,
                               &CMessagingProtocolManagement::EverySecondJobs, nullptr,
                               reinterpret_cast<uintptr_t>(this), 0);
        if (m_pGuestMonitorChannels != nullptr)
        {
            m_pGuestMonitorChannels->SetSweepScheduler(m_pScheduler);
        }
        if (m_pNetworkProviders != nullptr)
        {
            m_pNetworkProviders->ScheduleNetworkChangesTest(m_pScheduler,
                                                            CNetworkProvidersMap::TEST_PERIOD_MICROSECONDS);
        }
    }
    if (m_pCookies != nullptr)
    {
        m_pCookies->Attach(this, m_pScheduler);
    }
    if (m_pFCMConnection != nullptr)
    {
        m_pFCMConnection->SetLogger(m_pLogger);
    }
    if (m_pFCMDevices != nullptr)
    {
        m_pFCMDevices->Attach(GetPreferredScheduler(), m_pLogger);
    }
}

// Takes the first character and the one after each space: "Blue Sky View" gives "BSV". Two spaces
// in a row count twice and put a space into the result, so "A" and "B" with two spaces between
// them give "A B".
std::wstring CMessagingProtocolManagement::ComputeInitials(const std::wstring& Name)
{
    // A name without spaces is its own initials.
    if (Name.find(L' ') == std::wstring::npos)
    {
        // An empty name leaves here too, so the read of the first character below has one to read.
        return Name;
    }
    std::wstring Initials;
    Initials += Name[0];
    int iSpaces = 0;
    for (size_t i = 0; i < Name.size() && iSpaces < INITIALS_SPACES; ++i)
    {
        if (Name[i] != L' ')
        {
            continue;
        }
        ++iSpaces;
        // A space at the very end has no letter after it and adds nothing, though it still counts
        // towards the limit.
        if (i + 1 < Name.size())
        {
            Initials += Name[i + 1];
        }
    }
    return Initials;
}

// The initials are derived from the short name and kept beside it, so the short name should be
// changed through here or the two will disagree.
void CMessagingProtocolManagement::SetApplicationIdentity(int32_t iApplicationType,
                                                          const std::wstring& ApplicationName,
                                                          const std::wstring& ProductShortName,
                                                          int32_t iPlatform, int32_t iVersionNumber)
{
    m_iApplicationType = iApplicationType;
    m_wsApplicationName = ApplicationName;
    m_wsProductShortName = ProductShortName;
    m_iPlatform = iPlatform;
    m_iVersionNumber = iVersionNumber;
    m_wsShortNameInitials = ComputeInitials(ProductShortName);
}

// Without a recorders collection the flag is dropped and not remembered, so a call made before
// Start has no effect.
void CMessagingProtocolManagement::SetRecordersCollectionFlag(bool bFlag)
{
    if (m_pRecorders != nullptr)
    {
        m_pRecorders->SetMonitorFlag(bFlag);
    }
}

// Adds threads to one shared thread object, made on the first call, and returns how many of the
// requested ones started, which may be fewer than iCount. Later calls add to those already
// running. Returns 0 once a release has begun.
int CMessagingProtocolManagement::StartPollingThreads(ISocketTrafficListener* pListener, int iCount)
{
    TVX_STATE_SCOPE("MPM::SPT");
    if (IsStopping())
    {
        return 0;
    }
    CManagementPollingThread* pThread = m_pPollingThread.load(std::memory_order_acquire);
    if (pThread == nullptr)
    {
        pThread = new (std::nothrow) AutoDeleteThreadObjectImpl<CManagementPollingThread>();
        if (!CHeldMembers::CheckMade(pThread, "polling thread"))
        {
            return 0;
        }
        // The manager's own reference. It is given up by a release that managed to join the
        // threads, or else by the destructor.
        pThread->AddRef();
        m_pPollingThread.store(pThread, std::memory_order_release);
    }
    // The manager and the listener are set only while no thread runs, so running threads do not
    // see them change. A listener passed by a later call that merely adds threads is therefore
    // ignored.
    if (!pThread->IsRunning())
    {
        pThread->SetManagedObject(this);
        if (pListener != nullptr)
        {
            pThread->SetTrafficListener(pListener);
        }
    }
    int iStarted = 0;
    for (int i = 0; i < iCount; ++i)
    {
        if (pThread->StartPollingThread("TVX Polling"))
        {
            ++iStarted;
            m_iPollingThreads.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    // Jobs scheduled from other threads cut the threads' waits short.
    if (iStarted > 0 && m_pScheduler != nullptr)
    {
        // Done once a thread has started, so the scheduler is not given a listener with nobody
        // behind it. ReleaseAllResources takes it away again before it stops the threads.
        m_pScheduler->SetFirstJobListener(pThread);
    }
    return iStarted;
}

// The FCM connection gets the provider even when there is no time synchroniser, because that step
// stands before the early return. A null provider changes nothing.
void CMessagingProtocolManagement::SetConnectionsProvider(INetworkConnectionsProvider* pProvider)
{
    TVX_STATE_SCOPE("MPM::SET");
    if (pProvider != nullptr && m_pFCMConnection != nullptr)
    {
        m_pFCMConnection->SetDefaultProvider(pProvider);
    }
    if (pProvider == nullptr || m_pEarthTime == nullptr)
    {
        return;
    }
    if (m_pNetworkProviders != nullptr && m_pNetworkProviders->IsPerAddressMode() &&
        pProvider->GetNetworkInterfaces() != nullptr &&
        m_pNetworkProviders->AddAddressChangesListener(pProvider, m_pEarthTime))
    {
        // Reached only when the listener was registered, as the last term of the condition does
        // the registering. When an earlier term fails nothing has been registered, and the call
        // below takes over with an empty address.
        m_pNetworkProviders->ReportLocalAddresses(pProvider, m_pEarthTime);
        return;
    }
    // Without per-address entities the time synchroniser works over any address.
    m_pEarthTime->HandleNewNetworkAddress(pProvider, L"", 0, 0, "");
}

// Goes from the sources of work to what the work uses: first the tasks and polling threads, then
// the held frames, lanes and kept routes, then the conversations, channels and streams, and last
// the files, agents and scheduler. Moving a step up can leave a later user with something already
// emptied. It may be called more than once, since the members themselves stay made.
void CMessagingProtocolManagement::ReleaseAllResources()
{
    TVX_STATE_SCOPE("MPM::RelAllRes");
    // Comes before everything else, so that new polling threads and stream pushes are refused, and
    // tasks that still run skip their work and only give back what they carry.
    m_bStopping.store(true, std::memory_order_release);
    StopServerRole();
    IScheduler* pPreferred = GetPreferredScheduler();
    IScheduler* pTimeScheduler = GetScheduler();
    if (m_pCookies != nullptr && m_pScheduler != nullptr)
    {
        m_pCookies->CancelExpiryTask(m_pScheduler);
    }
    if (pPreferred != nullptr && m_pMissingPacketsTask != nullptr)
    {
        // The task objects belong to m_Members and live on until the destructor. Only their jobs
        // are taken out of the scheduler here.
        pPreferred->RemoveTask(m_pMissingPacketsTask, nullptr);
    }
    if (pTimeScheduler != nullptr)
    {
        if (m_pConfigurationChangeTask != nullptr)
        {
            pTimeScheduler->RemoveTask(m_pConfigurationChangeTask, nullptr);
        }
        if (m_pDownloadBlockTask != nullptr)
        {
            pTimeScheduler->RemoveTask(m_pDownloadBlockTask, nullptr);
        }
    }
    CManagementPollingThread* pThread;
    {
        // The pointer is read and the reference added under one lock. Without it another release
        // could clear the pointer and drop the last reference between the two steps, and this
        // thread would go on with a deleted object.
        CMutualExclusionLock Lock(m_PollingThreadLock, INFINITE_TIMEOUT);
        pThread = m_pPollingThread.load(std::memory_order_acquire);
        if (pThread != nullptr)
        {
            pThread->AddRef();
        }
    }
    if (pThread != nullptr)
    {
        // Once this returns the scheduler never calls the thread object (or its listener) again.
        if (m_pScheduler != nullptr)
        {
            m_pScheduler->SetFirstJobListener(nullptr);
        }
        pThread->Stop();
        // Joined, so nothing the threads use (the traffic listener the owner deletes next
        // among it) goes away under them. A polling thread cannot wait for itself (Join refuses
        // there): the object stays the manager's until a caller that may join has joined it.
        if (pThread->Join())
        {
            // Two releases may both have joined the threads. The one whose exchange still finds
            // the object drops the manager's reference, and the other finds null and leaves it, so
            // the reference is dropped once.
            CMutualExclusionLock Lock(m_PollingThreadLock, INFINITE_TIMEOUT);
            CManagementPollingThread* pExpected = pThread;
            if (m_pPollingThread.compare_exchange_strong(pExpected, nullptr, std::memory_order_acq_rel))
            {
                pThread->Release();
            }
        }
        else
        {
            LogMessageTextIfEnabled(m_pLogger, ellWarning,
                                    L"Polling threads stopped but not joined: released on a polling thread");
        }
        // This is the reference taken under the lock above. It is dropped whether or not the join
        // succeeded, and is separate from the manager's own.
        pThread->Release();
    }
    // After the polling threads, which hand the lanes their shares: the frames held and the
    // shares left are run (as not made, the engine stopping) before the conversations go.
    if (m_pHeldMediaFrames != nullptr)
    {
        m_pHeldMediaFrames->SendAll();
    }
    if (m_pFanOutLanes != nullptr)
    {
        m_pFanOutLanes->Stop();
    }
    // After the lanes, the last to use them: the kept routes hold conversations.
    if (m_pMonitorRouteCaches != nullptr)
    {
        // Done before DisconnectAll, so that conversations being closed are not kept alive by a
        // cache.
        m_pMonitorRouteCaches->DropAll();
    }
    // After the polling threads, which queue storage commands.
    CancelDeferredStorageCommands();
    DisconnectAll();
    if (m_pMediaIntakeCache != nullptr)
    {
        // Cleared before the channels and the streams are released below, because the cached
        // answers hold references on them.
        m_pMediaIntakeCache->Clear();
    }
    // The device and monitor channels hold their conversations, which hold the manager.
    if (m_pCaptureDeviceChannels != nullptr)
    {
        m_pCaptureDeviceChannels->ReleaseAllChannels();
    }
    if (m_pMonitorChannels != nullptr)
    {
        m_pMonitorChannels->ReleaseAllMonitors();
    }
    if (m_pCaptureDeviceHandlers != nullptr)
    {
        m_pCaptureDeviceHandlers->Clear();
    }
    if (m_pMonitorHandlers != nullptr)
    {
        m_pMonitorHandlers->Clear();
    }
    if (m_pMediaStreams != nullptr)
    {
        // The streams give their kept packets back and their references on the manager.
        m_pMediaStreams->Clear();
    }
    // No stream is left and no polling thread runs: whatever the reserved map still holds (parked
    // packets among them) belongs to nobody and goes back; packets being sent go back as their
    // sends end.
    const int32_t iLeft = RemoveAllFromReservedMap(true);
    if (iLeft > 0)
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Kept media packets returned at release",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Count", iLeft); });
    }
    if (m_pLocationsHistory != nullptr)
    {
        m_pLocationsHistory->Close();
    }
    if (m_pGuestMonitorChannels != nullptr)
    {
        // The scheduler is taken away before the channels go, so no new sweep is planned over a
        // registry that is being emptied.
        m_pGuestMonitorChannels->SetSweepScheduler(nullptr);
        m_pGuestMonitorChannels->ReleaseAllChannels();
    }
    if (m_pRecorders != nullptr)
    {
        m_pRecorders->ReleaseAllResources();
    }
    if (m_pPlaybackAgents != nullptr)
    {
        m_pPlaybackAgents->ReleaseAllResources();
    }
    if (m_pUploadAgents != nullptr)
    {
        m_pUploadAgents->ReleaseAllResources();
    }
    if (m_pDownloadAgents != nullptr)
    {
        m_pDownloadAgents->ReleaseAllResources();
    }
    if (m_pScheduler != nullptr)
    {
        // Stands last so that jobs scheduled by the steps above are ended as well. The members are
        // all still made at this point, so the abort methods can return packets and drop
        // references.
        m_pScheduler->AbortAll();
    }
}

// Closes connections without marking the manager as stopping, so on its own it does not keep new
// ones from being made. ReleaseAllResources sets that mark before it calls this.
void CMessagingProtocolManagement::DisconnectAll()
{
    TVX_STATE_SCOPE("MPM::DiscEv");
    if (m_pNetworkProviders != nullptr)
    {
        m_pNetworkProviders->DisconnectAll();
    }
    if (m_pConnectionsSet != nullptr)
    {
        m_pConnectionsSet->DisconnectAll();
    }
    if (m_pFCMConnection != nullptr)
    {
        m_pFCMConnection->DisconnectAll();
    }
}

int CMessagingProtocolManagement::DisconnectAllRemoteClients()
{
    TVX_STATE_SCOPE("MPM::DiscRemCli");
    if (m_pConnectionsSet == nullptr)
    {
        return 0;
    }
    LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Disconnecting all clients");
    return m_pConnectionsSet->DisconnectRemoteClients(true);
}

// ---- Scheduled jobs and time ----

void CMessagingProtocolManagement::EverySecondJobs(IScheduler*, uintptr_t uiManager, uintptr_t, bool* pbAgain)
{
    // The number is the manager's pointer that Start passed. Setting the flag after the run is
    // what makes the scheduler repeat the job.
    reinterpret_cast<CMessagingProtocolManagement*>(uiManager)->RunEverySecondJobs();
    *pbAgain = true;
}

// Does one second's housekeeping in sequence. The counters below count runs of this method and not
// clock time, so a delayed job stretches their periods too.
void CMessagingProtocolManagement::RunEverySecondJobs()
{
    TVX_STATE_SCOPE("MPM::ESJ");
    if (m_pConnectionsSet != nullptr)
    {
        m_pConnectionsSet->CloseTrafficPeriods();
    }
    if (m_pUploadAgents != nullptr)
    {
        m_pUploadAgents->CloseTrafficPeriods();
    }
    if (m_pDownloadAgents != nullptr)
    {
        m_pDownloadAgents->CloseTrafficPeriods();
    }
    if (m_pConnectionsSet != nullptr)
    {
        TVX_STATE_SCOPE("ConSetPoll");
        m_pConnectionsSet->Poll();
    }
    if (m_pCaptureDeviceChannels != nullptr)
    {
        // Comes after the connections set has been polled, so the channels see what that poll has
        // already changed.
        m_pCaptureDeviceChannels->HandleOneSecondPeriod();
    }
    // Kept packets whose streams were busy when they left the reserved map.
    TakeOutParkedPackets(true);
    // Frames of a device that stopped sending in their middle.
    if (m_pHeldMediaFrames != nullptr)
    {
        m_pHeldMediaFrames->SendStale();
    }
    // Routes kept by a fan-out that stopped.
    if (m_pMonitorRouteCaches != nullptr)
    {
        m_pMonitorRouteCaches->DropIdle();
    }
    if (m_pPacketsPool != nullptr &&
        m_iPoolReleaseSeconds.fetch_add(1, std::memory_order_acq_rel) + 1 >= POOL_RELEASE_PERIOD_SECONDS)
    {
        // The old count plus one is the number of this run. With a period of 10, say, the tenth
        // run reads 9, gets 10, releases the idle chunks and starts again from 0. Without a pool
        // the condition stops early and nothing is counted.
        m_iPoolReleaseSeconds.store(0, std::memory_order_release);
        m_pPacketsPool->ReleaseIdleChunks();
    }
    if (m_bHourlySntp &&
        m_iSecondsCounter.fetch_add(1, std::memory_order_acq_rel) + 1 >= SNTP_QUERY_PERIOD_SECONDS)
    {
        // This counter moves only while the hourly queries are switched on, because the flag is
        // tested first. ReportTimestampSync also sets it to 0, so the full period runs again from
        // the latest synchronisation.
        m_iSecondsCounter.store(0, std::memory_order_release);
        if (m_pEarthTime != nullptr)
        {
            m_pEarthTime->SendTimeQueries();
        }
    }
    // The rest of a round of time queries, a few seconds apart.
    else if (m_bHourlySntp && m_pEarthTime != nullptr)
    {
        m_pEarthTime->ContinueTimeQueries();
    }
    CManagementPollingThread* pThread = m_pPollingThread.load(std::memory_order_acquire);
    if (pThread != nullptr)
    {
        // Overwrites the last figure once per run. Without a thread object the earlier figure
        // stays.
        m_uiPollingWaitTime.store(pThread->TakeWaitTime(), std::memory_order_release);
    }
}

void CMessagingProtocolManagement::ScheduleMidnightStorageUpdate(bool bEnable)
{
    TVX_STATE_SCOPE("MPM::SMSU");
    // Stored before the scheduler is tested, because SetTime reads it later to plan the job again
    // with the same choice.
    m_bMidnightStorageUpdate.store(bEnable, std::memory_order_release);
    IScheduler* pScheduler = GetScheduler();
    if (pScheduler == nullptr)
    {
        return;
    }
    // Removes the run already planned, so a repeated call replaces it and does not start a second
    // chain. With bEnable false this is the whole effect. The manager's pointer is part of the
    // match, which leaves other managers' jobs alone.
    pScheduler->RemoveTaskWithParameters(nullptr, &CMessagingProtocolManagement::MidnightStorageUpdate,
                                         reinterpret_cast<uintptr_t>(this), 0);
    const SDateTime Now = ReadLocalDateTime();
    if (!bEnable || !IsValidDateTime(Now))
    {
        return;
    }
    // At 22:00:00 the second of the day is 79200, so the delay is 86401 - 79200 = 7201 seconds, or
    // 7201000000 microseconds, and the run comes at 00:00:01.
    pScheduler->Schedule(
        (FIRST_MIDNIGHT_SECONDS - Now.GetSecondsOfDay()) * 1000000, "first midnight storage update", nullptr,
        &CMessagingProtocolManagement::MidnightStorageUpdate, nullptr, reinterpret_cast<uintptr_t>(this), 0);
}

// Leaves the repeat flag alone, because each run plans the next one itself with a delay worked out
// from the clock.
void CMessagingProtocolManagement::MidnightStorageUpdate(IScheduler* pScheduler, uintptr_t uiManager,
                                                         uintptr_t, bool*)
{
    reinterpret_cast<CMessagingProtocolManagement*>(uiManager)->RunMidnightStorageUpdate(pScheduler);
}

void CMessagingProtocolManagement::RunMidnightStorageUpdate(IScheduler* pScheduler)
{
    TVX_STATE_SCOPE("MPM::MSU");
    const SDateTime Now = ReadLocalDateTime();
    if (!IsValidDateTime(Now))
    {
        // With an unusable clock no next run is planned. The chain begins again when SetTime or
        // ScheduleMidnightStorageUpdate is called and the clock is valid.
        return;
    }
    const int32_t iSeconds = Now.GetSecondsOfDay();
    // Guards against runs that come at another time of day, for example after the clock was moved.
    // A run at 00:00:01 closes the files, and one at 00:07:00, second 420, only plans the next.
    if (iSeconds < MIDNIGHT_CLOSE_WINDOW_SECONDS && m_pRecorders != nullptr)
    {
        m_pRecorders->CloseAllFiles(false);
    }
    // Counting from the present second keeps the runs from drifting. A run at second 1 waits 86459
    // seconds and one at second 60 waits 86400, and both lead to 00:01:00 on the next day.
    pScheduler->Schedule((NEXT_MIDNIGHT_SECONDS - iSeconds) * 1000000, "next midnight storage update",
                         nullptr, &CMessagingProtocolManagement::MidnightStorageUpdate, nullptr,
                         reinterpret_cast<uintptr_t>(this), 0);
}

// Files are closed while the old time still holds, so one file does not span the jump. The
// connections set is told before and after the change. The result is true even when no clock hook
// is installed.
bool CMessagingProtocolManagement::SetTime(const SDateTime& LocalTime)
{
    TVX_STATE_SCOPE("MPM::ST");
    m_bTimeWasSet.store(true, std::memory_order_release);
    if (m_pConnectionsSet != nullptr)
    {
        m_pConnectionsSet->NotifyClockChange();
    }
    if (m_pRecorders != nullptr)
    {
        m_pRecorders->CloseAllFiles(false);
    }
    // Through the platform's clock hook, which is off unless a host installs one.
    SetSystemTimeFromLocal(LocalTime);
    // Has to follow the clock change: the delay to midnight was worked out from the old time, and
    // this works it out again from the new one.
    ScheduleMidnightStorageUpdate(m_bMidnightStorageUpdate.load(std::memory_order_acquire));
    LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Time Set");
    if (m_pConnectionsSet != nullptr)
    {
        m_pConnectionsSet->NotifyClockChange();
    }
    return true;
}

// The text has to parse and also give a valid date and time. Otherwise the result is false and
// neither the clock nor the files have been touched.
bool CMessagingProtocolManagement::SetTimeFromString(const std::wstring& Text)
{
    TVX_STATE_SCOPE("MPM::STFS");
    SDateTime Parsed;
    if (!ParseDateTime(Text, Parsed) || !IsValidDateTime(Parsed))
    {
        return false;
    }
    SetTime(Parsed);
    return true;
}

// The job owns the packet, so every path with a packet ends in ReturnToPool, also when the manager
// is stopping or the transfer is no longer known. In those cases the block is dropped.
void CMessagingProtocolManagement::SaveDownloadedBlockTask(IScheduler*, uintptr_t uiPacket, uintptr_t, bool*)
{
    TVX_STATE_SCOPE("MPM::TTSDB");
    SBinaryPacketFields* pPacket = reinterpret_cast<SBinaryPacketFields*>(uiPacket);
    if (pPacket == nullptr)
    {
        return;
    }
    if (!IsStopping() && m_pDownloadAgents != nullptr)
    {
        CStickyPtr<IFileDownloadAgent> Agent;
        if (m_pDownloadAgents->FindAgent(pPacket->m_uiTransferId, Agent) != nullptr)
        {
            Agent->HandleFileBlock(pPacket->m_ui64FileOffset, pPacket->m_pPayloadPtr,
                                   pPacket->m_iPayloadLength);
            if (Agent->IsFinished())
            {
                // Lets go of this method's own hold on the agent before the collection removes it.
                Agent = nullptr;
                m_pDownloadAgents->RemoveAgent(pPacket->m_uiTransferId, 1);
                if (m_pRecorders != nullptr)
                {
                    m_pRecorders->RemoveOldFilesIfNeeded();
                }
            }
        }
    }
    // Stays at the end because the payload, the offset and the transfer id above are all read out
    // of the packet. Once returned it may be lent to someone else.
    pPacket->ReturnToPool();
}

// The counterpart of the task methods for jobs that do not run. It leaves the payload unread and
// just returns the packet.
void CMessagingProtocolManagement::ReturnPacketOnAbort(IScheduler*, uintptr_t uiPacket, uintptr_t)
{
    TVX_STATE_SCOPE("MPM::ARMP");
    SBinaryPacketFields* pPacket = reinterpret_cast<SBinaryPacketFields*>(uiPacket);
    if (pPacket != nullptr)
    {
        pPacket->ReturnToPool();
    }
}

// False without a scheduler or a task, in which case no reference has been taken. The work is done
// later by ApplyStorageConfigurationTask and not on the caller's thread.
bool CMessagingProtocolManagement::ScheduleStorageConfigurationChange()
{
    IScheduler* pScheduler = GetScheduler();
    if (pScheduler == nullptr || m_pConfigurationChangeTask == nullptr)
    {
        return false;
    }
    // Keeps the manager alive until the job has run or been aborted. It is taken before scheduling
    // because the job has no delay and may finish on another thread before Schedule returns.
    AddRef();
    return pScheduler->Schedule(0, "storage configuration change", m_pConfigurationChangeTask, nullptr,
                                nullptr, 0, 0);
}

void CMessagingProtocolManagement::ApplyStorageConfigurationTask(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    TVX_STATE_SCOPE("MPM::TTHLRCC");
    if (!IsStopping())
    {
        // The access test goes first, so the storage status is already renewed when the recorders,
        // histories and channels take up the new settings.
        TestStorageAccess();
        if (m_pRecorders != nullptr)
        {
            m_pRecorders->HandleConfigurationChange();
        }
        if (m_pLocationsHistory != nullptr)
        {
            m_pLocationsHistory->HandleConfigurationChange();
        }
        if (m_pEventsHistory != nullptr)
        {
            m_pEventsHistory->HandleConfigurationChange();
        }
        if (m_pCaptureDeviceChannels != nullptr)
        {
            m_pCaptureDeviceChannels->HandleRecordingConfigurationChange();
        }
    }
    // Runs even when the manager is stopping, since the reference came with the job. It has to
    // stay the last step: it may drop the last reference, after which no member may be touched.
    Release();
}

void CMessagingProtocolManagement::ReleaseManagerOnAbort(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

void CMessagingProtocolManagement::TriggerNetworkChangesScan()
{
    TVX_STATE_SCOPE("MPM::HNetCh");
    if (m_pNetworkProviders != nullptr && m_pScheduler != nullptr)
    {
        // The same test that Start schedules with a period, asked for here with no delay.
        m_pNetworkProviders->ScheduleNetworkChangesTest(m_pScheduler, 0);
    }
}

void CMessagingProtocolManagement::ReportTimestampSync(uint64_t, uint64_t)
{
    // A fresh synchronisation postpones the hourly query.
    m_iSecondsCounter.store(0, std::memory_order_release);
    // Devices whose timestamp pair came before the earth time had a reference convert their times
    // from now on (their latency would otherwise stay unknown until their next pair), and every
    // device follows the new reference.
    if (m_pCaptureDeviceChannels != nullptr)
    {
        // Walks a copy of the channels, so one that enters or leaves the registry meanwhile does
        // not disturb the loop, and the sticky pointers hold the channels until it ends.
        for (const CStickyPtr<CCaptureDeviceChannel>& Channel : m_pCaptureDeviceChannels->CopyChannels())
        {
            Channel->SynchronizeClock();
        }
    }
    if (m_pCaptureDeviceHandlers != nullptr && !m_pCaptureDeviceHandlers->IsEmpty())
    {
        // TODO(local devices): hand the "Device Timestamp Sync" monitor message (type 24) to every
        // local capture-device handler once the handlers take monitor messages.
    }
}

void CMessagingProtocolManagement::HandleGlobalTime(int64_t iUnixSeconds)
{
    TVX_STATE_SCOPE("MPM::HGT");
    if (m_bForwardGlobalTime && m_pCaptureDeviceHandlers != nullptr)
    {
        m_pCaptureDeviceHandlers->CheckTimeDifference(this, m_pLogger, iUnixSeconds, SNTP_SOURCE);
    }
}

// ---- Small operations ----

int32_t CMessagingProtocolManagement::AddMonitorHandler(IMonitorHandler* pHandler)
{
    // Returns 0 when nothing was added, whether the handler is null or the vector was not made.
    if (pHandler == nullptr || m_pMonitorHandlers == nullptr)
    {
        return 0;
    }
    const int32_t iIndex = m_pMonitorHandlers->AddHandler(pHandler);
    pHandler->SetHandlerIndex(iIndex);
    return iIndex;
}

// The result tells whether the root could be made. Callers should test it before adding elements
// to the root.
bool CMessagingProtocolManagement::CreateMessageRoot(XmlDocument& Document, XmlElement& Root)
{
    Root = Document.CreateRoot(L"tvx:Message", TVX_NAMESPACE_URI);
    return Root.IsValid();
}

void CMessagingProtocolManagement::HandleLocalRecordingStatusChange(int32_t iValue)
{
    if (m_pCaptureDeviceHandlers != nullptr)
    {
        m_pCaptureDeviceHandlers->HandleLocalRecordingStatusChange(iValue);
    }
}

// False means the packet was null or had no data and was left untouched. In the other cases the
// result is true and the packet has been taken over, even if nobody could send it: such a failure
// is reported to the packet and not to the caller.
bool CMessagingProtocolManagement::SendPacketToDevice(const SMediaPacketDescriptor& Descriptor,
                                                      SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("MPM::SPTD");
    if (pPacket == nullptr || pPacket->m_pPacketStart == nullptr)
    {
        return false;
    }
    {
        // The status and the count are set together under the packet's lock, and before the packet
        // is handed on, because a send may end on another thread at once and has to find the one
        // pending send it finishes.
        CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
        pPacket->m_ppsPoolStatus = eppsSendOnce;
        pPacket->m_iPendingSends = 1;
    }
    if (m_pCaptureDeviceHandlers != nullptr && m_pCaptureDeviceHandlers->HasDevice(Descriptor.m_uiDeviceId))
    {
        // TODO(local devices): the handler takes the descriptor once the handlers offer it.
        pPacket->HandleDataTransport(pPacket->m_pPacketStart, pPacket->m_iPacketLength, 0);
        return true;
    }
    if (!SendOnLeastLoadedContext(static_cast<int32_t>(Descriptor.m_uiDeviceId), pPacket))
    {
        // No conversation took the packet. Reporting zero bytes and an error settles the pending
        // send counted above, which would otherwise stay open.
        pPacket->HandleDataTransport(pPacket->m_pPacketStart, 0, -1);
    }
    return true;
}

// Null without recorders, so callers have to test the result, as TestStorageAccess does.
CMediaRecorderConfiguration* CMessagingProtocolManagement::GetRecordersStorageSettings()
{
    return m_pRecorders != nullptr ? m_pRecorders->GetStorageSettings() : nullptr;
}

void CMessagingProtocolManagement::TestStorageAccess()
{
    TVX_STATE_SCOPE("MPM::ASFS");
    const CMediaRecorderConfiguration* pSettings = GetRecordersStorageSettings();
    const std::wstring wsRoot =
        pSettings != nullptr ? pSettings->GetRootDirectory(essRecording) : std::wstring();
    SetStorageStatus(CStorageAccessCheck::TestRoot(wsRoot));
}

void CMessagingProtocolManagement::SetStorageStatus(int32_t iState)
{
    TVX_STATE_SCOPE("MPM::SSFS");
    // Keeps the cast below to declared states, and a value outside leaves the old state in place.
    // It relies on esfsUnknown being the lowest and esfsMissing the highest, so a state added
    // after esfsMissing would be refused until this line is changed.
    if (iState < esfsUnknown || iState > esfsMissing)
    {
        return;
    }
    m_StorageAccess.SetState(static_cast<EStorageFunctionalState>(iState), m_pCaptureDeviceHandlers);
}

bool CMessagingProtocolManagement::IsLocalDevice(int32_t iDeviceID)
{
    return m_pCaptureDeviceHandlers != nullptr && m_pCaptureDeviceHandlers->HasDevice(iDeviceID);
}

// A device counts as known when it has a local handler or a channel in the registry. The local
// handlers are asked first, and the registry is not searched when they have it.
bool CMessagingProtocolManagement::IsKnownDevice(int32_t iDeviceID)
{
    return IsLocalDevice(iDeviceID) ||
           (m_pCaptureDeviceChannels != nullptr && m_pCaptureDeviceChannels->HasDevice(iDeviceID));
}

bool CMessagingProtocolManagement::GetDeviceLocation(int32_t iDeviceID, SLocationInfo& Location)
{
    return m_pDeviceLocations != nullptr && m_pDeviceLocations->GetDeviceLocation(iDeviceID, Location);
}

bool CMessagingProtocolManagement::IsDeviceAccessAllowed(int32_t iDeviceID,
                                                         CMessagingConnectionContext* pContext,
                                                         int32_t iRequiredLevel)
{
    // Access is judged as for a command, whatever the caller means to do with the device. The
    // conversation and the device change places in this call.
    return MayConversation(pContext, iDeviceID, edoCommand, iRequiredLevel);
}

void CMessagingProtocolManagement::PollScheduler()
{
    if (m_pScheduler != nullptr)
    {
        m_pScheduler->Poll();
    }
}

IScheduler* CMessagingProtocolManagement::GetScheduler()
{
    // No second scheduler is installed in this engine.
    return m_pScheduler;
}

// Gives the same scheduler as GetScheduler, so in ReleaseAllResources both names lead to the same
// jobs. Callers have to allow for null, which is what they get if the scheduler was not made.
IScheduler* CMessagingProtocolManagement::GetPreferredScheduler()
{
    // No scheduler provider is installed in this engine.
    return m_pScheduler;
}

uint64_t CMessagingProtocolManagement::GetSchedulerLapTime()
{
    return m_pScheduler != nullptr ? m_pScheduler->GetLapMicroseconds() : 0;
}

int CMessagingProtocolManagement::GetFreeBinaryPackets()
{
    return m_pPacketsPool != nullptr ? m_pPacketsPool->GetAvailableCount() : 0;
}

int CMessagingProtocolManagement::GetPollingThreadsCount()
{
    const int iCount = m_iPollingThreads.load(std::memory_order_acquire);
    // Reports 1 before any thread has started, so callers need not handle a count of zero.
    return iCount > 0 ? iCount : 1;
}

bool CMessagingProtocolManagement::IsFileBeingRecorded(const std::wstring& Directory,
                                                       const std::wstring& File)
{
    return m_pRecorders != nullptr && m_pRecorders->IsWritingFile(Directory, File);
}

// Adds iA to the first counter and one for each true flag to the other three: 1400, true, false,
// true adds 1400, 1, 0 and 1. Relaxed order is enough for plain totals, but a reader may see one
// counter moved and another not yet.
void CMessagingProtocolManagement::AddMediaStreamStatistics(int iA, bool bB, bool bC, bool bD)
{
    m_aiMediaCounters[0].fetch_add(iA, std::memory_order_relaxed);
    m_aiMediaCounters[1].fetch_add(bB ? 1 : 0, std::memory_order_relaxed);
    m_aiMediaCounters[2].fetch_add(bC ? 1 : 0, std::memory_order_relaxed);
    m_aiMediaCounters[3].fetch_add(bD ? 1 : 0, std::memory_order_relaxed);
}

bool CMessagingProtocolManagement::HasFCMDevice(int32_t iDeviceID)
{
    return m_pFCMDevices != nullptr && m_pFCMDevices->HasDevice(iDeviceID);
}

int CMessagingProtocolManagement::CountHeldMembers() const
{
    // The polling thread object is counted apart because it is not held by m_Members.
    return m_Members.CountHeld() + (GetPollingThread() != nullptr ? 1 : 0);
}

// ---- IMessagingProtocolManagement ----

IPacketsSender* CMessagingProtocolManagement::CreatePacketsSender(INetworkConnectionsProvider* pProvider,
                                                                  const wchar_t* wszInterfaceName,
                                                                  const char* szLocalAddress)
{
    // The receiver is found or made first, and the sender is then looked up under the same
    // provider, interface and address. Null means there are no network providers or the receiver
    // could not be had.
    if (m_pNetworkProviders == nullptr ||
        !m_pNetworkProviders->FindOrAddPacketsReceiver(pProvider, wszInterfaceName, szLocalAddress, this))
    {
        return nullptr;
    }
    return m_pNetworkProviders->GetPacketsSender(pProvider, wszInterfaceName, szLocalAddress);
}

bool CMessagingProtocolManagement::HandleRtspClientConnect(CMessagingConnectionContext* pContext)
{
    return m_pGuestMediaDistribution != nullptr &&
           m_pGuestMediaDistribution->HandleRtspClientConnect(pContext);
}

bool CMessagingProtocolManagement::HandleRtmpClientConnect(CMessagingConnectionContext* pContext)
{
    return m_pGuestMediaDistribution != nullptr &&
           m_pGuestMediaDistribution->HandleRtmpClientConnect(pContext);
}

int32_t CMessagingProtocolManagement::StartStreamPush(INetworkConnectionsProvider* pProvider,
                                                      const std::string& StreamName, const std::string& Url)
{
    TVX_STATE_SCOPE("MPM::StartPush");
    // Gives 0 without a distribution or once a release has begun, so no new push starts while
    // conversations are being closed.
    return m_pGuestMediaDistribution != nullptr && !IsStopping()
               ? m_pGuestMediaDistribution->StartStreamPush(pProvider, StreamName, Url)
               : 0;
}

void CMessagingProtocolManagement::ReportLocalAddresses(INetworkConnectionsProvider* pProvider,
                                                        INetworkAddressChangesListener* pListener)
{
    if (m_pNetworkProviders != nullptr)
    {
        m_pNetworkProviders->ReportLocalAddresses(pProvider, pListener);
    }
}

void CMessagingProtocolManagement::RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                                                INetworkAddressChangesListener* pListener)
{
    if (m_pNetworkProviders != nullptr)
    {
        m_pNetworkProviders->RemoveAddressChangesListener(pProvider, pListener);
    }
}

// ---- IConnectionProtocolManagement, IPacketParser ----

// ---- Commands: their handling comes with the routing ----

} // namespace tvx
