// CMessagingProtocolManagement: the engine's central object. It owns every registry (device,
// monitor and guest channels, media streams, handler lists, connection contexts, agents,
// histories, access rights, command queue), the binary packet pool, its own scheduler and the SNTP
// time object; it runs all engine work on its "TVX Polling" threads, does its every-second, hourly
// and midnight work, and is what connections, datagram sockets, the network-change logic, the
// clock and the push objects call back into.
//
// Contract: made only as AutoDeleteThreadObjectImpl<CMessagingProtocolManagement> (count 0; the
// creator takes the first reference). Start creates every member once; a member that cannot be
// made is reported (FatalProgramError) and stays null, and every use tolerates a null member.
// ReleaseAllResources may run any number of times: it sets the stopping flag, stops and joins the
// polling threads (unless it runs on one of them), disconnects everything, clears the handler
// lists and aborts every scheduled task; the last Release runs it again, then deletes every member
// once, clearing each pointer as its object goes. The objects of recording, the web front end and
// push notifications come from the factory installed before Start (stand-ins otherwise). Operations
// whose registries come later answer as an empty registry does and give back any packet they are
// handed. The system clock is set only through the platform's clock hook (off by default).
//
// Threads: Start, the identity, the connections provider and ReleaseAllResources run on the
// owner's thread before and after the polling threads; the rest runs on the polling threads and
// the owner's thread. A media packet with a large audience is sent by the "TVX Fan-out" lane
// threads (CMonitorFanOutLanes), each monitor always by the same thread; they start with the
// first such packet and stop in ReleaseAllResources after the polling threads. The manager has no
// lock of its own: each registry has its own, and the few values polling threads share with the
// owner are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/LogEpisode.h"
#include "foundation/MutualExclusion.h"
#include "foundation/ScheduledTaskMethod.h"
#include "foundation/StickyPtr.h"
#include "manager/HeldMembers.h"
#include "manager/StorageAccessCheck.h"
#include "manager/devices/CaptureDeviceCommandSender.h"
#include "manager/devices/HasLastDeviceStatus.h"
#include "manager/devices/LocalDevicesHost.h"
#include "manager/monitors/DeviceRightsPolicy.h"
#include "manager/monitors/LoginThrottle.h"
#include "manager/network/NetworkChangesScanTrigger.h"
#include "manager/seams/FCMAppCallback.h"
#include "manager/seams/FCMDevicesCallback.h"
#include "manager/seams/ManagerWebFrontEnd.h"
#include "manager/seams/RecordingStreamSource.h"
#include "manager/streams/MediaStreamKey.h"
#include "protocol/context/IMessagingProtocolManagement.h"
#include "transport/ConnectionsListener.h"
#include "transport/InternetConnection.h"
#include "transport/PacketParser.h"
#include "transport/PacketsReceiver.h"
#include "transport/TimeProbes.h"

namespace tvx
{

// Types of the device packets, events and locations.
struct SBatteryStatus;
struct SCaptureDeviceEvent;
struct SDevicePacketType36Info;
struct SDevicePacketType51Info;
class CCaptureDeviceChannel;

class BinaryPacketsPool;
class CAccessRightsTable;
class CAutomaticConnection;
class CCaptureDeviceChannel;
class CCaptureDeviceChannelsManager;
class CCaptureDeviceRules;
class CCaptureDeviceStatusExtension;
class CCaptureDeviceCommandsQueue;
class CCaptureDeviceHandlersVector;
class CConnectionObjectsMap;
class CConnectionsSet;
class CDeviceLocationsMap;
class CDeviceMediaIntakeCache;
struct SSocialNetwork1Parameters;
class CEarthTime;
class CGuestMonitorChannelsManager;
class CManagementPollingThread;
class CMonitorFanOutLanes;
class CMonitorRouteCaches;
class CHeldMediaFrames;
class CMediaRecorderConfiguration;
class CMediaStream;
class CMonitorIdentification;
class CMediaStreamsMap;
class CMonitorChannel;
class CMonitorChannelsManager;
class CMonitorHandlersVector;
class CNetworkProvidersMap;
class CPendingRequestsMap;
class CReservedMediaPacketsMap;
class CScheduler;
class CSoftwareUpdatesHolder;
class CWebServerExtensionsRegistry;
class IConnectionProbe;
class IDownloadAgentsCollection;
class IEventsHistory;
class IFCMConnection;
class IFCMDevicesMap;
class IGuestMediaDistribution;
class IFileDownloadAgent;
class ICaptureDeviceHandler;
class ILocationsHistory;
class ILogger;
class IManagerSubsystemsFactory;
class IMediaRecordersCollection;
class IMonitorHandler;
class IPlaybackAgentsCollection;
class ISocketTrafficListener;
class IUploadAgentsCollection;
class ISoftwareUpdateHandler;
class IUserSessionCookiesMap;
class ITrackerInformationRetriever;
class IHasCaptureDeviceInformation;
class IMediaRecorderFiles;
class IWebConversationHost;
class CURLParametersMap;
class IXMLAble;
class XmlDocument;
class XmlElement;
struct SLocationInfo;
struct SPlaybackLocationInfo;
struct SPlaybackPacketDescriptor;
struct SMediaResendRequest;
struct SMediaPacketDescriptor;
struct SReservedMediaPacketKey;
struct SMaintenanceMessage;
struct SMonitorMessage;
struct STrackerMessage;
struct SCaptureDeviceEvent;

class CMessagingProtocolManagement : public IMessagingProtocolManagement,
                                     public IConnectionProtocolManagement,
                                     public IPacketParser,
                                     public IHasLastDeviceStatus,
                                     public INetworkChangesScanTrigger,
                                     public ITimestampSyncProbe,
                                     public IGlobalTimeProbe,
                                     public IFCMAppCallback,
                                     public IFCMDevicesCallback,
                                     public ICaptureDeviceCommandSender,
                                     public ILocalDevicesHost,
                                     public IRecordingStreamSource
{
public:
    static constexpr int32_t VERSION_NUMBER = 0x07010000;
    static constexpr int32_t DEFAULT_DISCONNECTION_TIME = 60;
    // Seconds an accepted conversation has to log in (or identify as a device) before it is ended.
    static constexpr int32_t DEFAULT_LOGIN_DEADLINE = 30;
    // Bytes a second that a frame of an accepted TCP conversation must bring, on average, once it
    // has been arriving for ten seconds.
    static constexpr int32_t DEFAULT_MINIMUM_FRAME_RATE = 1024;
    // Accepted conversations before login, from one remote address and in all.
    static constexpr int32_t DEFAULT_STRANGERS_PER_ADDRESS = 256;
    static constexpr int32_t DEFAULT_STRANGERS_TOTAL = 4096;
    static constexpr int32_t DEFAULT_PACKET_POOL_SIZE = 2048;
    static constexpr int32_t LARGEST_PACKET_DATA_SIZE = 1000;
    // The packet streams' own defaults (CBiPacketStream), so that a bare stream and the manager's
    // agree.
    static constexpr uint32_t PACKET_STREAM_MAP_SIZE = 512;
    static constexpr uint32_t PACKET_STREAM_WINDOW_LIMIT = 4096;
    static constexpr int64_t EVERY_SECOND_PERIOD = 1000000;
    static constexpr int32_t POOL_RELEASE_PERIOD_SECONDS = 10;
    static constexpr int32_t SNTP_QUERY_PERIOD_SECONDS = 3600;
    static constexpr uint64_t DEFAULT_MAXIMUM_PACKET_DELAY = 3000000;

    CMessagingProtocolManagement();
    ~CMessagingProtocolManagement() override;
    CMessagingProtocolManagement(const CMessagingProtocolManagement&) = delete;
    CMessagingProtocolManagement& operator=(const CMessagingProtocolManagement&) = delete;

    // ---- Start-up, identity and shutdown ----

    // Installs the factory of the recording, web and push objects; before Start.
    void SetSubsystemsFactory(IManagerSubsystemsFactory* pFactory) { m_pSubsystemsFactory = pFactory; }
    // Installs the factory of the secure layers that contexts put on their conversations (none:
    // secure conversations are refused); before Start, and it must outlive the manager.
    void SetSecureLayersFactory(ISecureLayersFactory* pFactory) { m_pSecureLayersFactory = pFactory; }
    // The login deadline of conversations accepted from now on (0: none).
    void SetLoginDeadline(int32_t iSeconds) { m_iLoginDeadline.store(iSeconds, std::memory_order_relaxed); }
    // The minimum frame rate of TCP conversations accepted from now on (0: none).
    void SetMinimumFrameRate(int32_t iBytesPerSecond)
    {
        m_iMinimumFrameRate.store(iBytesPerSecond, std::memory_order_relaxed);
    }
    // Caps on accepted conversations that have not logged in yet (0: none): one that comes over a
    // cap ends the oldest such conversation of its address (or of all) first.
    void SetStrangerCaps(int32_t iPerAddress, int32_t iTotal)
    {
        m_iStrangersPerAddress.store(iPerAddress, std::memory_order_relaxed);
        m_iStrangersTotal.store(iTotal, std::memory_order_relaxed);
    }
    void Start();
    static int32_t GetVersionNumber() { return VERSION_NUMBER; }
    void SetApplicationIdentity(int32_t iApplicationType, const std::wstring& ApplicationName,
                                const std::wstring& ProductShortName, int32_t iPlatform,
                                int32_t iVersionNumber);
    void SetRecordersCollectionFlag(bool bFlag);
    // Answers the number of threads started.
    int StartPollingThreads(ISocketTrafficListener* pListener, int iCount);
    void SetConnectionsProvider(INetworkConnectionsProvider* pProvider);
    void ReleaseAllResources();
    void DisconnectAll();
    int DisconnectAllRemoteClients();

    // ---- Scheduled jobs and time ----

    static void EverySecondJobs(IScheduler* pScheduler, uintptr_t uiManager, uintptr_t uiValue,
                                bool* pbAgain);
    void ScheduleMidnightStorageUpdate(bool bEnable);
    static void MidnightStorageUpdate(IScheduler* pScheduler, uintptr_t uiManager, uintptr_t uiValue,
                                      bool* pbAgain);
    // Also the local devices' way to set the clock (ILocalDevicesHost); always true.
    bool SetTime(const SDateTime& LocalTime) override;
    bool SetTimeFromString(const std::wstring& Text);
    void SaveDownloadedBlockTask(IScheduler* pScheduler, uintptr_t uiPacket, uintptr_t uiValue,
                                 bool* pbAgain);
    void ReturnPacketOnAbort(IScheduler* pScheduler, uintptr_t uiPacket, uintptr_t uiValue);
    void RequestMissingPacketsTask(IScheduler* pScheduler, uintptr_t uiPacket, uintptr_t uiValue,
                                   bool* pbAgain);
    void ApplyStorageConfigurationTask(IScheduler* pScheduler, uintptr_t uiValue1, uintptr_t uiValue2,
                                       bool* pbAgain);
    void ReleaseManagerOnAbort(IScheduler* pScheduler, uintptr_t uiValue1, uintptr_t uiValue2);
    // Queues the configuration-change task (with a reference on the manager for the task).
    bool ScheduleStorageConfigurationChange();

    // ---- Small operations ----

    int32_t AddMonitorHandler(IMonitorHandler* pHandler);
    bool CreateMessageRoot(XmlDocument& Document, XmlElement& Root);
    void HandleLocalRecordingStatusChange(int32_t iValue);
    bool SendPacketToDevice(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket);
    CMediaRecorderConfiguration* GetRecordersStorageSettings();
    // Tests the recording root (probe file, space) and reports the outcome through SetStorageStatus.
    void TestStorageAccess();
    // Stores a changed storage functional state and passes it to the local capture-device handlers.
    void SetStorageStatus(int32_t iState);
    EStorageFunctionalState GetStorageStatus() const { return m_StorageAccess.GetState(); }
    bool IsLocalDevice(int32_t iDeviceID);
    bool IsKnownDevice(int32_t iDeviceID);
    bool GetDeviceLocation(int32_t iDeviceID, SLocationInfo& Location);
    int32_t GetContextAccessLevel(CMessagingConnectionContext* pContext);
    void PollScheduler();
    CScheduler* GetOwnScheduler() const { return m_pScheduler; }
    IScheduler* GetScheduler();
    uint64_t GetSchedulerLapTime();
    int GetFreeBinaryPackets();
    bool IsFileBeingRecorded(const std::wstring& Directory, const std::wstring& File);
    void AddMediaStreamStatistics(int iA, bool bB, bool bC, bool bD);
    bool HasFCMDevice(int32_t iDeviceID);

    // ---- Members and settings (read by other parts and by tests) ----

    CCaptureDeviceChannelsManager* GetCaptureDeviceChannels() const { return m_pCaptureDeviceChannels; }
    CMonitorChannelsManager* GetMonitorChannels() const { return m_pMonitorChannels; }
    CGuestMonitorChannelsManager* GetGuestMonitorChannels() const { return m_pGuestMonitorChannels; }
    CMediaStreamsMap* GetMediaStreams() const { return m_pMediaStreams; }
    CCaptureDeviceHandlersVector* GetCaptureDeviceHandlers() const { return m_pCaptureDeviceHandlers; }
    CMonitorHandlersVector* GetMonitorHandlers() const { return m_pMonitorHandlers; }
    CConnectionsSet* GetConnectionsSet() const { return m_pConnectionsSet; }
    IMediaRecordersCollection* GetRecordersCollection() const { return m_pRecorders; }
    CSoftwareUpdatesHolder* GetSoftwareUpdates() const { return m_pSoftwareUpdates; }
    IUploadAgentsCollection* GetUploadAgents() const { return m_pUploadAgents; }
    CNetworkProvidersMap* GetNetworkProviders() const { return m_pNetworkProviders; }
    CAccessRightsTable* GetAccessRights() const { return m_pAccessRights; }
    // The counts of failed logins per remote address (its settings may be changed before start).
    CLoginThrottle& GetLoginThrottle() { return m_LoginThrottle; }
    // Before a password from a peer is checked: false (nothing checked; the conversation ends with
    // bEnd, else the caller answers the refusal) once the conversation failed too often or while its
    // remote address waits.
    bool MayCheckLogin(CMessagingConnectionContext* pContext, bool bEnd = true);
    // After a failed check: counted for the conversation, which ends after a few, and for its
    // address, which then waits a growing delay (logged once per episode).
    void CountFailedLogin(CMessagingConnectionContext* pContext);
    // A refused user login: counted as above and logged with wszText, the user name cut short and the
    // conversation's address, once per episode of refusals (a login that passes ends the episode).
    void RejectUserLogin(CMessagingConnectionContext* pContext, const wchar_t* wszText,
                         const std::wstring& UserName);
    CCaptureDeviceCommandsQueue* GetCommandsQueue() const { return m_pCommandsQueue; }
    CPendingRequestsMap* GetPendingRequests() const { return m_pPendingRequests; }
    CWebServerExtensionsRegistry* GetWebServerExtensions() const { return m_pWebServerExtensions; }
    CConnectionObjectsMap* GetConnectionObjects() const { return m_pConnectionObjects; }
    BinaryPacketsPool* GetPacketsPool() const { return m_pPacketsPool; }
    CReservedMediaPacketsMap* GetReservedMediaPackets() const { return m_pReservedMediaPackets; }
    CEarthTime* GetEarthTime() const { return m_pEarthTime; }
    CManagementPollingThread* GetPollingThread() const
    {
        return m_pPollingThread.load(std::memory_order_acquire);
    }
    // How many members Start made and how many are still held (for shutdown checks).
    int CountHeldMembers() const;
    int32_t GetRecordersHandlerIndex() const { return m_iRecordersHandlerIndex; }
    int32_t GetSecondsCounter() const { return m_iSecondsCounter.load(std::memory_order_acquire); }
    uint64_t GetPollingWaitTime() const { return m_uiPollingWaitTime.load(std::memory_order_acquire); }
    bool IsMidnightStorageUpdateOn() const { return m_bMidnightStorageUpdate; }
    bool WasTimeSet() const { return m_bTimeWasSet.load(std::memory_order_acquire); }
    int32_t GetLargestPacketDataSize() const { return m_iLargestPacketDataSize; }
    int32_t GetApplicationType() const { return m_iApplicationType; }
    int32_t GetPlatform() const { return m_iPlatform; }
    int32_t GetApplicationVersionNumber() const { return m_iVersionNumber; }
    const std::wstring& GetApplicationName() const { return m_wsApplicationName; }
    const std::wstring& GetProductShortName() const { return m_wsProductShortName; }
    const std::wstring& GetShortNameInitials() const { return m_wsShortNameInitials; }
    CMutualExclusion& GetTransferLock() { return m_TransferLock; }
    // The first character of the name and the one after each of its first ten spaces.
    static std::wstring ComputeInitials(const std::wstring& Name);

    // ---- IMessagingProtocolManagement ----

    SBinaryPacketFields* AllocateBinaryPacket(uint32_t uiPacketType) override;
    int GetAvailableBinaryPackets() override;
    IScheduler* GetPreferredScheduler() override;
    int GetPollingThreadsCount() override;
    bool ProcessContextPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                              bool* pbReturnPacket) override;
    bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets,
                                       uint32_t uiPacketType) override;
    int GetObtainableBinaryPackets() override;
    IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* pProvider,
                                        const wchar_t* wszInterfaceName, const char* szLocalAddress) override;
    bool PrepareMessage(IXMLAble& Record, std::string& Text, CMemBlockPtr& Block, const uint8_t** ppData,
                        int32_t* piLength) override;
    bool EnqueueFCMDeviceMessage(const char* szApplicationName, const char* szDeviceToken,
                                 const uint8_t* pbyData, int32_t iLength) override;
    void BuildConnectionMessages(std::vector<std::string>& Texts,
                                 CMessagingConnectionContext* pContext) override;
    bool BuildApplicationMessage(std::string& Text, CMessagingConnectionContext* pContext) override;
    bool BuildDeviceConfigMessagesForMonitor(uint32_t uiDeviceId, std::vector<std::string>& Texts,
                                             CMessagingConnectionContext* pContext) override;
    bool SendSocialNetwork1WebRequest(CMessagingConnectionContext* pContext, uintptr_t uiParameters) override;
    bool HandleRtspClientConnect(CMessagingConnectionContext* pContext) override;
    // Pushes a device's stream (a stream name such as "device_12_camera_1_mic_1", "_udp" at its
    // end for RTP over UDP) to an outside "rtsp://" or "rtmp://" server over a conversation of its
    // own, which comes back after a loss; the user part of the URL is the server's login. The
    // guest id, or 0 when the name, the URL or the device refused it (logged). The device must be
    // known with its configuration.
    int32_t StartStreamPush(INetworkConnectionsProvider* pProvider, const std::string& StreamName,
                            const std::string& Url);
    bool HandleRtmpClientConnect(CMessagingConnectionContext* pContext) override;
    bool HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext,
                                          SReceivedMessageBuffer* pBuffer) override;
    bool HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext,
                                          SReceivedMessageBuffer* pBuffer) override;
    bool HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext,
                                         SReceivedMessageBuffer* pBuffer) override;
    bool HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext,
                                  SReceivedMessageBuffer* pBuffer) override;
    bool HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext,
                                            SReceivedMessageBuffer* pBuffer) override;
    bool HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext,
                                           SReceivedMessageBuffer* pBuffer) override;
    bool HandleMonitorMessage(CMessagingConnectionContext* pContext,
                              SReceivedMessageBuffer* pBuffer) override;
    bool HandleMaintenanceXMLMessage(CMessagingConnectionContext* pContext,
                                     SReceivedMessageBuffer* pBuffer) override;
    bool HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext* pContext,
                                                   SReceivedMessageBuffer* pBuffer) override;
    bool HandleConnectionTermination(CMessagingConnectionContext* pContext) override;
    // How a peer ended a conversation.
    enum class EPeerEnd
    {
        ConnectionClosed, // its TCP connection closed (pClosed)
        SessionEnded,     // a reset or session end on plain UDP
        DisconnectOrder,  // our server's "Disconnect"
    };
    // The one place that chooses how a conversation its peer ended ends here. An accepted one is
    // disconnected and dropped from the set (DisconnectContext), whatever its handshake reached; it
    // takes no orders. One this engine opened and was ordered off is disconnected and dropped the
    // same way; otherwise it is ended in the engine and started over (its closed connection
    // reconnects; a plain UDP session that had sent more than its start begins anew).
    void EndPeerEndedConversation(CMessagingConnectionContext* pContext, EPeerEnd eEnd,
                                  IInternetConnection* pClosed = nullptr);
    // Before a newly accepted conversation (already in the set) counts: ends the oldest one before
    // login of its address, or of all, when the new one would pass a cap.
    void MakeRoomForStranger(CMessagingConnectionContext* pNew, const std::string& Address);
    void ReportLocalAddresses(INetworkConnectionsProvider* pProvider,
                              INetworkAddressChangesListener* pListener) override;
    void RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                      INetworkAddressChangesListener* pListener) override;
    bool IsAcceptingInsecureConnections() override { return m_bAcceptInsecure; }
    bool IsAcceptingSecureConnections() override { return m_bAcceptSecure; }
    uint8_t GetTlsOption() override { return m_bHandshakeTrace.load(std::memory_order_relaxed) ? 1 : 0; }
    bool IsSecureOnly() override { return m_bForwardFromOutgoing; }
    bool IsStopping() override { return m_bStopping.load(std::memory_order_acquire); }
    int32_t GetDisconnectionTime() override { return m_iDisconnectionTime; }
    int32_t GetLargestFragmentPayload() override { return LARGEST_PACKET_DATA_SIZE; }
    uint32_t GetPacketStreamMapSize() override { return PACKET_STREAM_MAP_SIZE; }
    uint32_t GetPacketStreamWindowLimit() override { return PACKET_STREAM_WINDOW_LIMIT; }
    ISecureLayersFactory* GetSecureLayersFactory() override { return m_pSecureLayersFactory; }

    // ---- IConnectionProtocolManagement, IPacketParser ----

    void ManageConnectionProtocol(bool bAcceptedByServer, const char* szHost, const char* szRemoteAddress,
                                  int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                  IInternetConnection* pConnection, int iEvent,
                                  CSocketConnectionsProvider* pProvider) override;
    void ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                     const char* szSenderAddress, int iSenderPort, uint8_t* pData, int iLength,
                     IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacketBuffer(uint8_t** ppData, int* piSize) override;

    // ---- IHasLastDeviceStatus ----

    bool GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& Configuration) override;
    bool GetLastDeviceFences(int32_t iDeviceID, SGeofenceList& Fences) override;
    bool GetDeviceName(int32_t iDeviceID, std::wstring& Name) override;
    bool GetLastDeviceMemoryBlock(int32_t iDeviceID, CMemBlockPtr& Block, std::wstring& Text,
                                  std::string& Text2) override;
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status) override;
    bool GetDeviceFenceName(int32_t iDeviceID, int32_t iIndex, std::wstring& Name) override;

    // ---- Probes and callbacks ----

    void TriggerNetworkChangesScan() override;
    void ReportTimestampSync(uint64_t uiServerNtpTime, uint64_t uiLocalMicroseconds) override;
    void HandleGlobalTime(int64_t iUnixSeconds) override;
    void HandleFCMMessageFromDevice(const std::string& ApplicationName, const std::string& DeviceToken,
                                    CJSONObjectPtr& Message) override;
    void HandleFCMDeviceUnreachable(const std::string& ApplicationName,
                                    const std::string& DeviceToken) override;
    void HandleFCMDeviceRemoved(int32_t iDeviceID, const char* szReason) override;
    bool SendCaptureDeviceCommand(SCaptureDeviceCommand& Command, bool bUrgent) override;
    // For IMessagingProtocolManagement and ILocalDevicesHost alike.
    bool IsDeviceAccessAllowed(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                               int32_t iRequiredLevel) override;
    int32_t GetDeviceAccessLevel(int32_t iDeviceID, CMessagingConnectionContext* pContext) override;

    // ---- Connecting to a server, local addresses and the connection messages
    // (MessagingProtocolManagementNetwork.cpp, MessagingProtocolManagementMessages.cpp) ----

    // Transport modes: 0 UDP with a packet stream, 1 TCP, 2 UDP with plain message packets.
    // Answers the server link, already referenced for the caller, who disconnects it when done (a
    // server may end the conversation at once, so a bare pointer could outlive it), or null: an
    // automatic connection over every local address when the provider has an interface list, else
    // one conversation.
    CStickyPtr<IDisconnectable> StartConnectionToServer(INetworkConnectionsProvider* pProvider,
                                                        const char* szAddress, int iTcpPort, int iUdpPort,
                                                        IConnectionProbe* pStateListener, bool bSecure,
                                                        int iTransportMode,
                                                        const CMonitorIdentification* pIdentification);
    // Gives the connection the manager, the logger and the connections set, and registers it for
    // its provider's address changes; false when it could not be registered.
    bool AttachAutomaticConnection(CAutomaticConnection* pConnection);
    // Sends each conversation the other's addresses ("Start New Connections", Index 1 to a, 2 to b).
    void ConnectPairs(CMessagingConnectionContext* pA, CMessagingConnectionContext* pB);
    // The record inside a "tvx:Message" envelope as UTF-8 text; false (and an empty text) when it
    // cannot be written.
    bool CreateXMLMessageString(IXMLAble& Record, std::string& Text);
    void BuildReadyMessages(std::vector<std::string>& Texts, CMessagingConnectionContext* pContext);
    bool SendReadyMessages(CMessagingConnectionContext* pContext);
    // Once per conversation, after the peer's "Node Attributes".
    void ProcessConnectedPeerIdentification(CMessagingConnectionContext* pContext);
    bool SendLocalAddresses(CMessagingConnectionContext* pContext);
    // The allowed range of peer versions, 0 for no bound; nothing in the engine sets it.
    void SetPeerVersionRange(int32_t iMinimum, int32_t iMaximum);
    int32_t GetUdpPortNumber() const { return m_iUdpPortNumber.load(); }
    // Four dot-separated numbers of 0 to 255, the first in the top byte; -1 for anything else.
    static int32_t ParseVersionText(const std::wstring& Text);

protected:
    // Seams for tests: the scheduler the manager drives, and the local clock its jobs read.
    virtual CScheduler* CreateOwnScheduler();
    virtual SDateTime ReadLocalDateTime();

private:
    void RunEverySecondJobs();
    void RunMidnightStorageUpdate(IScheduler* pScheduler);

    IManagerSubsystemsFactory* m_pSubsystemsFactory = nullptr;
    ISecureLayersFactory* m_pSecureLayersFactory = nullptr;
    // The members Start makes, in the order it makes them; the destructor lets them go.
    CHeldMembers m_Members;

    // Registries.
    CCaptureDeviceChannelsManager* m_pCaptureDeviceChannels = nullptr;
    CMonitorChannelsManager* m_pMonitorChannels = nullptr;
    // The monitors' routes the media fan-out keeps from frame to frame; after the channels, before
    // the lanes that use them.
    CMonitorRouteCaches* m_pMonitorRouteCaches = nullptr;
    // Spreads a media packet with many monitors over lane threads; after the channels, so that it
    // goes (and stops its lanes) before them.
    CMonitorFanOutLanes* m_pFanOutLanes = nullptr;
    // Holds a device's pieces of a frame until its last, so that the frame leaves at once; after
    // the lanes, so that it lets its frames go through them before they stop.
    CHeldMediaFrames* m_pHeldMediaFrames = nullptr;
    CGuestMonitorChannelsManager* m_pGuestMonitorChannels = nullptr;
    CMediaStreamsMap* m_pMediaStreams = nullptr;
    // The channel and stream a conversation's media packets went to, while the registries that
    // decide them stay as they were.
    CDeviceMediaIntakeCache* m_pMediaIntakeCache = nullptr;
    // Media packets of a device whose stream is not there, written once per episode.
    CLogEpisode m_NoMediaStreamEpisode;
    // Refused user logins, written once per episode.
    CLogEpisode m_UserRejectionEpisode;
    CCaptureDeviceHandlersVector* m_pCaptureDeviceHandlers = nullptr;
    CStorageAccessCheck m_StorageAccess;
    CMonitorHandlersVector* m_pMonitorHandlers = nullptr;
    CConnectionsSet* m_pConnectionsSet = nullptr;
    // Nothing installs a logger in this engine; every log call ends at its level test.
    ILogger* m_pLogger = nullptr;
    IMediaRecordersCollection* m_pRecorders = nullptr; // referenced
    IPlaybackAgentsCollection* m_pPlaybackAgents = nullptr;
    CSoftwareUpdatesHolder* m_pSoftwareUpdates = nullptr;
    IUploadAgentsCollection* m_pUploadAgents = nullptr;
    IDownloadAgentsCollection* m_pDownloadAgents = nullptr;
    std::atomic<ISoftwareUpdateHandler*> m_pSoftwareUpdateHandler{nullptr};
    CNetworkProvidersMap* m_pNetworkProviders = nullptr;
    CDeviceLocationsMap* m_pDeviceLocations = nullptr;
    std::atomic<CManagementPollingThread*> m_pPollingThread{nullptr}; // referenced
    // Guards taking a reference on the polling thread object against its release.
    CMutualExclusion m_PollingThreadLock;
    CAccessRightsTable* m_pAccessRights = nullptr;
    CLoginThrottle m_LoginThrottle;
    CCaptureDeviceCommandsQueue* m_pCommandsQueue = nullptr;
    ILocationsHistory* m_pLocationsHistory = nullptr;
    IEventsHistory* m_pEventsHistory = nullptr;
    CPendingRequestsMap* m_pPendingRequests = nullptr;
    CWebServerExtensionsRegistry* m_pWebServerExtensions = nullptr;
    BinaryPacketsPool* m_pPacketsPool = nullptr;
    CScheduler* m_pScheduler = nullptr; // referenced
    CReservedMediaPacketsMap* m_pReservedMediaPackets = nullptr;
    CScheduledTaskMethod<CMessagingProtocolManagement>* m_pMissingPacketsTask = nullptr;
    CScheduledTaskMethod<CMessagingProtocolManagement>* m_pConfigurationChangeTask = nullptr;
    CScheduledTaskMethod<CMessagingProtocolManagement>* m_pDownloadBlockTask = nullptr;
    CEarthTime* m_pEarthTime = nullptr; // referenced
    CConnectionObjectsMap* m_pConnectionObjects = nullptr;
    IUserSessionCookiesMap* m_pCookies = nullptr;
    IFCMConnection* m_pFCMConnection = nullptr;
    IFCMDevicesMap* m_pFCMDevices = nullptr;
    IHasLastDeviceStatus* m_pLastStatusProvider = nullptr;
    CMutualExclusion m_TransferLock;
    CMutualExclusion m_PacketAllocationLock;

    // Flags and settings.
    std::atomic<bool> m_bStopping{false};
    // Set by the one Start that runs; a later Start (also after ReleaseAllResources) is refused.
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bTimeWasSet{false};
    bool m_bForwardGlobalTime = false;
    bool m_bForwardFromOutgoing = false;
    std::atomic<bool> m_bMidnightStorageUpdate{false};
    bool m_bAcceptInsecure = true;
    bool m_bAcceptSecure = true;
    std::atomic<bool> m_bHandshakeTrace{false};
    std::atomic<bool> m_bPoolDumpPending{true};
    bool m_bHourlySntp = true;

    // Identity.
    int32_t m_iApplicationType = 0;
    int32_t m_iPlatform = 0;
    int32_t m_iVersionNumber = 0;
    std::wstring m_wsApplicationName;
    std::wstring m_wsProductShortName;
    std::wstring m_wsShortNameInitials;

    // Counters.
    int32_t m_iLargestPacketDataSize = 0;
    int32_t m_iDisconnectionTime = DEFAULT_DISCONNECTION_TIME;
    std::atomic<int32_t> m_iLoginDeadline{DEFAULT_LOGIN_DEADLINE};
    std::atomic<int32_t> m_iMinimumFrameRate{DEFAULT_MINIMUM_FRAME_RATE};
    std::atomic<int32_t> m_iStrangersPerAddress{DEFAULT_STRANGERS_PER_ADDRESS};
    std::atomic<int32_t> m_iStrangersTotal{DEFAULT_STRANGERS_TOTAL};
    int32_t m_iPacketPoolSize = DEFAULT_PACKET_POOL_SIZE;
    bool m_bPacketPoolGrows = true;
    // Seconds since the pool last let its idle chunks go.
    std::atomic<int32_t> m_iPoolReleaseSeconds{0};
    std::atomic<int64_t> m_iRefreshEncoderInterval{REFRESH_ENCODER_INTERVAL};
    std::atomic<int32_t> m_iSecondsCounter{0};
    std::atomic<int32_t> m_iPollingThreads{0};
    std::atomic<int64_t> m_aiMediaCounters[4] = {};
    int32_t m_iRecordersHandlerIndex = 0;
    uint64_t m_uiMaximumPacketDelay = DEFAULT_MAXIMUM_PACKET_DELAY;
    std::atomic<uint64_t> m_uiPollingWaitTime{0};

    // ---- Connecting to a server and the connection messages ----
    int32_t m_iOutgoingConnectionFormat = 2;
    int32_t m_iConnectionOption = 0;
    std::atomic<int32_t> m_iUdpPortNumber{0};
    int32_t m_iMinimumPeerVersion = 0;
    int32_t m_iMaximumPeerVersion = 0;

    // ==== Packet allocation and the reserved media-packet map ====
    // Lock order: a media stream's lock, then the reserved-map lock (m_PacketAllocationLock), then
    // a packet's lock, then the pool's lock. The reserved-map lock is never held while a stream's
    // or the streams map's lock is awaited: an evicted, reclaimed or removed packet leaves the map
    // under the map's lock, waits on the map's taken-out list, and leaves its stream after the
    // lock is released. A store or an allocation may run under its caller's stream lock, so it
    // only tries other streams' locks and leaves a packet of a busy stream on that list; the
    // every-second job and the recovery (no stream lock held) wait for them. So a store and an
    // eviction never wait on each other, nor two streams on each other.
public:
    // Requesters joining a watched stream within this time of its last "Refresh Encoder" (per
    // destination) ask the device for no other one: one key frame serves them all.
    static constexpr int64_t REFRESH_ENCODER_INTERVAL = 1000000;
    void SetRefreshEncoderInterval(int64_t iMicroseconds) { m_iRefreshEncoderInterval.store(iMicroseconds); }
    // Before Start: the size of the binary packet pool and the reserved map. A pool of a size set
    // here keeps it; the default one grows by chunks when it runs out (up to MAX_GROWN_POOL_SIZE)
    // and lets idle chunks go every POOL_RELEASE_PERIOD_SECONDS.
    void SetPacketPoolSize(int32_t iSize)
    {
        m_iPacketPoolSize = iSize > 0 ? iSize : DEFAULT_PACKET_POOL_SIZE;
        m_bPacketPoolGrows = false;
    }
    // False when the device is unknown (no local handler and no channel). Virtual: a seam for tests.
    virtual bool GetMediaPacketTimeId(int32_t iDeviceID, int32_t iChannelIndex, uint32_t uiPacketIndex,
                                      uint64_t ui64MediaTime, SReservedMediaPacketKey& Key);
    // Called by a media stream (under its lock) for a packet it keeps; true when it is kept. pKey
    // receives the key it is filed under: the stream frees it by that key, since the device's
    // clock may move and its channel may be gone before the stream lets go of the packet.
    bool StoreMediaPacketInReservedMap(SBinaryPacketFields* pPacket, SReservedMediaPacketKey* pKey = nullptr);
    void FreeMediaPacketFromReservedMap(const SReservedMediaPacketKey& Key, SBinaryPacketFields* pPacket);
    // Frees by the key the device's clock gives now (any packet filed under it).
    void FreeMediaPacketFromReservedMap(const SMediaPacketDescriptor& Descriptor);
    void RemoveDeviceMediaPacketsFromReservedMap(int32_t iDeviceID);
    // Empties the map; bWait: the caller holds no stream lock. Answers the packets returned to the
    // pool (those being sent go back when their sends end).
    int32_t RemoveAllFromReservedMap(bool bWait);
    // The recovery after an allocation failed: every kept packet nobody else can touch; answers
    // how many went back to the pool. Lent packets and packets being sent stay with their holders.
    int32_t ReturnLostPackets();
    // The "Binary Packets Pool Dump" page as the answer to the context's HTTP request.
    bool DumpBinaryPacketsPoolPage(CMessagingConnectionContext* pContext, bool bSendBody);
    // The page itself, zero-terminated; answers its length (0 when iSize is too small for it).
    int32_t WriteBinaryPacketsPoolPage(char* szBuffer, int32_t iSize);
    // Packets out of the map still waiting for their streams to let go of them.
    int32_t TakeOutParkedPackets(bool bWait);
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    // The host's receiver of software updates offered by the servers this engine connects to
    // (null: offers are ignored). It must outlive ReleaseAllResources.
    void SetSoftwareUpdateHandler(ISoftwareUpdateHandler* pHandler) { m_pSoftwareUpdateHandler = pHandler; }
    ISoftwareUpdateHandler* GetSoftwareUpdateHandler() const { return m_pSoftwareUpdateHandler; }
    IDownloadAgentsCollection* GetDownloadAgents() const { return m_pDownloadAgents; }
    // A download agent's acknowledgement, built and sent on the conversation; false without one.
    bool SendFileBinaryRequestPacket(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pContext);
    // "Software Upgrade Available" from a server this engine connected to: the handler's writer
    // receives the file through a download agent.
    bool StartSoftwareUpdateDownload(CMessagingConnectionContext* pContext,
                                     const SMaintenanceMessage& Message);

protected:
    enum class EStreamRemoval
    {
        NoStream,
        Removed,
        Busy,
    };
    // Seam for tests: takes the described packet (that packet only, not another one filed under
    // its index since) out of its media stream; with bWait false it waits for no lock and answers
    // Busy instead, as it does while the stream is inside a delivery of its own on this thread.
    virtual EStreamRemoval RemovePacketFromStream(const SMediaPacketDescriptor& Descriptor,
                                                  const SBinaryPacketFields* pPacket, bool bWait);

private:
    // Takes up to iCount idle kept packets ("Lock", payload reset) into ppPackets, oldest first.
    int32_t ReclaimReservedPackets(int32_t iCount, SBinaryPacketFields** ppPackets);
    EStreamRemoval TakePacketOutOfStream(SBinaryPacketFields* pPacket, bool bWait);
    void ParkTakenOutPacket(SBinaryPacketFields* pPacket);
    // With the packet's lock held: true when it went back to the pool.
    bool SettleTakenOutPacketLocked(SBinaryPacketFields* pPacket);
    // Moves the entries (of the device, or all) to the taken-out list; answers how many.
    int32_t TakeEntriesOut(const wchar_t* wszInvalidText, const int32_t* piDeviceID);
    // Frees the entry of the key when it holds pExpected (any packet when null).
    void FreeReservedEntry(const SReservedMediaPacketKey& Key, SBinaryPacketFields* pExpected,
                           const SMediaPacketDescriptor& Descriptor);
    void LogMultiplePacketsFailure(int32_t iCount, int32_t iFree, int32_t iReserved);

    // ==== Media streams: distribution, stream queries and missing-packet recovery ====
public:
    // The codecs of the stream's channel in the device's last status (destination 0 streaming,
    // 1 recording); outputs untouched for unknown devices and other media types.
    bool GetCodec(const SMediaStreamKey& Key, int32_t* piBroadcastCodec, int32_t* piRecordingCodec);
    // Expected packets per second of the stream; 0 when unknown.
    int32_t EstimatePacketRate(const SMediaStreamKey& Key);
    // Adds the resend counters of the device's streamed video channels watched by monitors or
    // guests; with bReset every such stream's counters restart.
    void GetVideoResendStatistics(const CCaptureDeviceStatus& Status, uint32_t* puiStored,
                                  uint32_t* puiResent, uint32_t* puiUnserved, bool bReset);
    // The stream's codec header copied into Block; its size, or 0. *pbHeaderPresent makes the
    // missing and found messages appear once per change.
    int32_t GetStreamHeader(const SMediaStreamKey& Key, int32_t iDestination, CMemBlockPtr& Block,
                            bool* pbHeaderPresent) override;
    // Whether a local capture-device handler serves the stream's device (IRecordingStreamSource).
    bool IsLocalDeviceStream(const SMediaStreamKey& Key) override { return IsLocalDevice(Key.m_iDeviceID); }
    // A stream hands on a packet in order: to the monitor handlers when a local requester watches,
    // to the guest distribution when a guest does.
    void DistributeStreamDeviceMedia(CMediaStream* pStream, const SMediaPacketDescriptor& Descriptor,
                                     const SMediaStreamTargetList& Targets);
    void DistributeGuestDeviceMedia(const SMediaPacketDescriptor& Descriptor, CMediaStream* pStream,
                                    const SMediaStreamTargetList& Targets);
    // A type-41 request that arrived on the context: when the context may watch the device, the
    // serving task is queued with the packet (kept: true) and the context's number; false leaves
    // the packet with the caller.
    bool QueueResendMissingPackets(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    int32_t ResendMissingStreamPackets(CMessagingConnectionContext* pContext,
                                       const SMediaResendRequest& Request);
    IGuestMediaDistribution* GetGuestMediaDistribution() const { return m_pGuestMediaDistribution; }

private:
    IGuestMediaDistribution* m_pGuestMediaDistribution = nullptr;

    // ==== Connection events, datagram intake and the server role ====
public:
    // The server role: a datagram listener at *piUdpPort on the listen address, or on every
    // local address of the provider when it is empty, and a TCP server on *piTcpPort (either
    // port may be null; 0 picks a free port, written back); both feed this manager and are closed
    // by StopServerRole and ReleaseAllResources. True when any started.
    bool StartServerRole(INetworkConnectionsProvider* pProvider, const char* szListenAddress, int* piUdpPort,
                         int* piTcpPort);
    void StopServerRole();
    void SetAcceptInsecureConnections(bool bAccept) { m_bAcceptInsecure = bAccept; }
    // The handshake trace of the TLS sessions that start from now on (off by default): each one logs
    // every handshake message it hashes, in hex at debug level. Handshake messages only: no secret.
    void SetHandshakeTrace(bool bTrace) { m_bHandshakeTrace.store(bTrace, std::memory_order_relaxed); }
    // Answers a datagram's sender with a type 18 reset; true when it was sent whole.
    bool RejectInvalidContextPacket(IPacketsReceiver* pReceiver, const char* szSender, int iSenderPort,
                                    int iType, int iLength);

private:
    // The conversation of an accepted TCP connection: made (and filed) when Holder is empty, started.
    CMessagingConnectionContext* StartAcceptedTcpContext(CStickyPtr<CMessagingConnectionContext>& Holder,
                                                         const char* szHost, const char* szRemoteAddress,
                                                         int iRemotePort, const char* szLocalAddress,
                                                         IInternetConnection* pConnection,
                                                         CSocketConnectionsProvider* pProvider);
    SBinaryPacketFields* RecoverFromAllocationFailure(const uint8_t* pData, int iLength);
    bool ProcessStreamPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                             const char* szSender, int iSenderPort, CMessagingConnectionContext* pContext,
                             SBinaryPacketFields* pPacket, bool* pbReturnPacket);
    bool ProcessLegacyPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                             const char* szSender, int iSenderPort, CMessagingConnectionContext* pContext,
                             SBinaryPacketFields* pPacket, bool* pbReturnPacket);
    void HandleFragmentPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                              const char* szSender, int iSenderPort, CMessagingConnectionContext* pContext,
                              SBinaryPacketFields* pPacket);
    void HandleTokenPacket(IPacketsReceiver* pReceiver, const char* szSender, int iSenderPort,
                           CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    // A new accepted datagram conversation with the sender, in the connections set; null when
    // its datagram sender cannot be prepared.
    CStickyPtr<CMessagingConnectionContext> StartDatagramSession(IPacketsReceiver* pReceiver,
                                                                 INetworkConnectionsProvider* pProvider,
                                                                 const char* szSender, int iSenderPort,
                                                                 int32_t iFormat, const wchar_t* wszLogText);
    bool PrepareDatagramSession(CMessagingConnectionContext* pContext, IPacketsReceiver* pReceiver,
                                INetworkConnectionsProvider* pProvider, const char* szSender, int iSenderPort,
                                int32_t iFormat);
    void LogReceivedStreamPacket(int iLevel, const wchar_t* wszText, const char* szSender, int iSenderPort,
                                 bool bAccepted);

    CMutualExclusion m_ServerRoleLock;
    std::vector<CStickyPtr<IPacketsReceiver>> m_ServerListeners;
    CStickyPtr<IConnectionsListener> m_ServerConnections;

    // ==== Maintenance messages ====
public:
    // True for the handled types (1, 3 to 6, 8 to 27); false for 2, 7, others and no conversation.
    bool HandleMaintenanceMessage(CMessagingConnectionContext* pContext, const SMaintenanceMessage& Message);
    // Message bytes that came as push-notification data: XML, compressed XML or a binary packet.
    bool ProcessExternalBinaryMessage(CMessagingConnectionContext* pContext, const uint8_t* pData,
                                      int32_t iSize);

private:
    void HandleMessageBinaryPacket(CMessagingConnectionContext* pContext, const uint8_t* pData,
                                   int32_t iSize);
    void ChangeServerAddress(CMessagingConnectionContext* pContext, const SMaintenanceMessage& Message);
    void StartNewConnections(CMessagingConnectionContext* pContext, const SMaintenanceMessage& Message);

    // ==== Server-local storage commands (MessagingProtocolManagementStorage.cpp) ====
    // The recordings, logs and images of this process's own storage, listed, renamed and deleted
    // on a monitor's command. Every command that came over a connection passes the per-file
    // permission checks, whatever its machine role; relative directories and file names from the
    // command never leave the storage root, and the root itself is never deleted.
public:
    // Runs one storage command (recording on and off, list, rename, delete, playback, stored file,
    // section); pSource is the connection it came over, or null for the process's own.
    void ExecuteLocalStorageCommand(const SCaptureDeviceCommand& Command,
                                    CMessagingConnectionContext* pSource);
    // The command filter's way in: at once, or queued for the "device command" task when the
    // deferred mode is on (only tests switch it on).
    void QueueOrExecuteLocalStorageCommand(const SCaptureDeviceCommand& Command,
                                           CMessagingConnectionContext* pSource);
    static void TimerTaskDrainStorageCommands(IScheduler* pScheduler, uintptr_t uiManager, uintptr_t uiValue,
                                              bool* pbAgain);
    void DrainStorageCommands();
    // Deferred file writes on a second scheduler; null switches the mode off.
    void SetDeferredStorageCommands(IScheduler* pSecondScheduler);
    // At release: the queued drain leaves the second scheduler (a running one is waited for) and the
    // commands still queued are dropped.
    void CancelDeferredStorageCommands();
    void SendRecordingsList(const SCaptureDeviceCommand& Command, CMessagingConnectionContext* pSource);
    bool RenameRecording(const SCaptureDeviceCommand& Command, CMessagingConnectionContext* pSource);
    bool DeleteRecording(const SCaptureDeviceCommand& Command, CMessagingConnectionContext* pSource);
    bool DeleteRecordingDirectory(const SCaptureDeviceCommand& Command, CMessagingConnectionContext* pSource);
    bool ExtractMediaSection(const SCaptureDeviceCommand& Command, CMessagingConnectionContext* pSource);
    bool SendStoredFile(const SCaptureDeviceCommand& Command, CMessagingConnectionContext* pSource);
    // True without a connection; otherwise the connection's level (on the device when one is
    // named) must reach the level the device feature requires.
    bool VerifyFileCommandPermission(int32_t iDeviceID, int32_t iFeature,
                                     CMessagingConnectionContext* pSource);
    bool IsLocalServerFileAccessAllowed(CMessagingConnectionContext* pSource, int32_t iStorageSource,
                                        const std::wstring& wsDirectory, const std::wstring& wsFileName,
                                        const wchar_t* wszAction, int32_t iFeature, int32_t iDefaultLevel);
    // The root folder of a file transfer category (1 recordings, 2 software updates, 3 downloads)
    // with a final separator; false for another category or without a configured root.
    bool GetFileTransferRootDirectory(int32_t iCategory, std::wstring& wsRoot);
    // A block range request (33) or block acknowledgement (37, 55): to the upload agent when the
    // packet names no device or one this process serves, otherwise on towards that device's
    // least-loaded conversation (never back to one of the device's own conversations).
    bool HandleDownloadFileBlockRequestPacket(SBinaryPacketFields* pPacket,
                                              CMessagingConnectionContext* pSource);
    // A peer's maintenance message "Request File Content": software updates for anyone, other files
    // for a logged-in user of an accepted conversation whose rights allow it; then the upload.
    bool HandleFileContentRequest(CMessagingConnectionContext* pContext, const SMaintenanceMessage& Message,
                                  bool bAccepted);

private:
    // The storage root of the source, a separator, the relative directory and a separator; false
    // when no storage root is configured.
    bool BuildStorageDirectoryPath(int32_t iStorageSource, const std::wstring& wsDirectory,
                                   std::wstring& wsPath);
    // The directory and file name rules of a recording command (logged with the command's texts)
    // and its full directory path; the recorder files, or null when the command goes no further.
    IMediaRecorderFiles* CheckRecordingFileCommand(const SCaptureDeviceCommand& Command,
                                                   const wchar_t* wszInvalidDirectory,
                                                   const wchar_t* wszInvalidName, std::wstring& wsFull);

    CStickyPtr<IScheduler> m_pSecondScheduler; // only tests set it

    // ==== The web front end's stand-in and push-notification devices
    // (MessagingProtocolManagementPush.cpp, ManagerWebFrontEnd.cpp) ====
    // A device asleep behind FCM asks for its conversation with a POST to "/fcm"; its FCM
    // conversation carries the engine's messages as Base64 data messages. Device tokens are logged
    // only by their first characters.
public:
    // The installed web front end (the subsystems factory's); null before Start and after the release.
    IWebFrontEndHandlers* GetWebFrontEndHandlers() override { return m_pWebFrontEnd; }
    // "connect", "disconnect" or "set-device" for an application name and device token; answers
    // the result of sending the HTTP answer.
    bool HandleFCMClientRequest(IWebConversationHost* pContext, const CURLParametersMap& Parameters);
    void ProcessFCMMessageFromDevice(const std::string& ApplicationName, const std::string& DeviceToken,
                                     const uint8_t* pbyData, int32_t iLength);

private:
    // Whether one more mobile streamer may be admitted now.
    bool HasMobileStreamerRoom();

    IWebFrontEndHandlers* m_pWebFrontEnd = nullptr;

    // ==== The web logins (MessagingProtocolManagementWebLogins.cpp) ====
    // Forwarded to the web front end's logins (IUserSessionCookiesMap) when one is installed;
    // without one nobody is identified by these means and nothing is refused later.
public:
    struct SWebLoginSettings
    {
        // The one realm of Basic and Digest challenges; empty: "user@" and the host name.
        std::string m_Realm;
        // Basic is offered beside Digest on TLS links, and on plain ones only with this.
        bool m_bBasicOverPlainHttp = false;
    };
    // Set before Start; read by the polling threads afterwards.
    void SetWebLoginSettings(const SWebLoginSettings& Settings) { m_WebLoginSettings = Settings; }
    const SWebLoginSettings& GetWebLoginSettings() const { return m_WebLoginSettings; }
    void CheckForUserInAuthorizationHeader(CMessagingConnectionContext* pContext, const char* szMethod);
    void CheckUserSessionCookie(CMessagingConnectionContext* pContext);
    bool CheckForUserInQueryParameters(CMessagingConnectionContext* pContext,
                                       const CURLParametersMap& Parameters);
    bool HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext, const std::string& Cookie);
    bool SendUserLoginPage(CMessagingConnectionContext* pContext, const CURLParametersMap& Parameters,
                           bool bSendBody);
    bool HandleUserLoginPageData(CMessagingConnectionContext* pContext, const CURLParametersMap& Parameters);
    bool SendUserLogoutPage(CMessagingConnectionContext* pContext, const CURLParametersMap& Parameters,
                            bool bSendBody);
    bool RequestContextAuthentication(CMessagingConnectionContext* pContext);
    bool HasWebLogins() const { return m_pCookies != nullptr; }

private:
    SWebLoginSettings m_WebLoginSettings;

    // ==== The social network's start-broadcast request (MessagingProtocolManagementSocialNetwork.cpp)
    // A "Web Req 1" connection to the service host asks for a broadcast; the broadcast URL of its
    // reply becomes the first media output stream of the first local capture device (command 80),
    // unless that stream already goes there, in which case the connection is ended.
public:
    // "host" or "host:port" (port 80 when none); no default: without it no request is started. Set
    // before Start.
    void SetSocialNetwork1ServiceHost(const std::string& HostAndPort) { m_SocialNetwork1Host = HostAndPort; }
    // Opens the outgoing connection with a copy of the parameters (an empty host becomes the
    // service host); false when nothing was started.
    bool StartSocialNetwork1Broadcast(INetworkConnectionsProvider* pProvider,
                                      const SSocialNetwork1Parameters& Parameters);
    void HandleSocialNetwork1WebReply(CMessagingConnectionContext* pContext, const uint8_t* pbyBody,
                                      int32_t iLength, const SSocialNetwork1Parameters* pParameters);

private:
    std::string m_SocialNetwork1Host;

    // ==== GPS trackers (MessagingProtocolManagementTrackers.cpp) ====
    // Tracker texts over UDP and TCP become the behaviour of the capture device their IMEI stands
    // for, through the retriever a host installs; without one each is logged and dropped.
public:
    // Before the trackers send (a host, or tests); null removes it.
    void SetTrackerInformationRetriever(ITrackerInformationRetriever* pRetriever)
    {
        m_pTrackerRetriever = pRetriever;
    }
    // pContext: the tracker's conversation (TCP, or the datagram conversation the intake found), or null.
    void HandleTrackerPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                             const std::string& RemoteAddress, int iRemotePort,
                             CMessagingConnectionContext* pContext, const STrackerMessage& Message);
    // A datagram that is no binary packet: true when it was a tracker text (handled, and a "*HQ,"
    // tracker answered from the receiving socket).
    bool HandleTrackerDatagram(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                               const char* szSender, int iSenderPort, CMessagingConnectionContext* pContext,
                               const uint8_t* pData, int iLength);
    std::string GetLastUnknownImei();

private:
    // The device's channel takes the tracker's conversation, or is made for it within the mobile
    // streamers limit; false when the tracker is refused.
    bool AttachTrackerChannel(int32_t iDeviceID, IHasCaptureDeviceInformation* pDevice,
                              CMessagingConnectionContext* pConversation);
    void CopyTrackerRecords(IHasCaptureDeviceInformation& Device, CCaptureDeviceChannel& Channel);

    ITrackerInformationRetriever* m_pTrackerRetriever = nullptr;
    CMutualExclusion m_LastUnknownImeiLock;
    std::string m_LastUnknownImei;
    // Tracker messages that name no device of ours (any stranger can send them), written once per
    // episode; a message of a known device ends the episode.
    CLogEpisode m_UnknownTrackerEpisode;
    CLogEpisode m_NoTrackerRetrieverEpisode;
    // ==== Devices: capture-device channels, device records, admission and the device clock
    // (MessagingProtocolManagementDevices.cpp) ====
    // Configurations register a device's channel on its conversation (admitted first through the
    // access-rights table on conversations this engine accepted); statuses, status extensions and
    // rules update the channel and reach the monitor handlers and the monitors; the lookups answer
    // copies taken under the channel's records lock. Passwords are emptied from configurations
    // taken on accepted conversations; the channel keeps its own copy and nothing logs it.
public:
    static constexpr int32_t DEFAULT_DEVICE_LIMIT = -1;
    static constexpr int32_t DEFAULT_MOBILE_STREAMERS_LIMIT = 0;

    ILogger* GetLogger() const { return m_pLogger; }
    bool GetLastDeviceRules(int32_t iDeviceID, CCaptureDeviceRules& Rules);
    bool GetLastDeviceStatusExtension(int32_t iDeviceID, CCaptureDeviceStatusExtension& Extension);
    // True when the device has a channel with at least one conversation.
    bool HasDeviceConnections(int32_t iDeviceID);
    // The device's channel (referenced into Holder) when the conversation is one of its own; null
    // for devices served by a local handler, unknown devices and other conversations.
    CCaptureDeviceChannel* ValidateChannelForDevice(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                                                    CStickyPtr<CCaptureDeviceChannel>& Holder);
    bool IsValidChannelForDevice(int32_t iDeviceID, CMessagingConnectionContext* pContext);
    // Admission of a device whose peer is a streaming application on a mobile device; refused
    // devices are sent "Device not allowed".
    bool AcceptMobileStreamer(CCaptureDeviceChannel* pChannel, CMessagingConnectionContext* pContext);
    // A negative limit admits every mobile streamer. No host operation sets it; tests do.
    void SetMobileStreamersLimit(int32_t iLimit) { m_iMobileStreamersLimit.store(iLimit); }
    int32_t GetMobileStreamersCount() const { return m_iMobileStreamersCount.load(); }
    // Admitted mobile streamers that went away.
    void ReduceMobileStreamersCount(int32_t iCount);
    // Gives an event to the media streams, the event history and the monitor handlers.
    void AddCaptureDeviceEvent(const SCaptureDeviceEvent& Event);
    // The history that serves the device (its own one, made on first use, when devices have
    // separate folders); null without recorders or, per device, without a channel. Holder keeps
    // the device's channel while the caller uses its history.
    IEventsHistory* GetEventsHistory(int32_t iDeviceID, CStickyPtr<CCaptureDeviceChannel>& Holder);
    ILocationsHistory* GetLocationsHistory(int32_t iDeviceID, CStickyPtr<CCaptureDeviceChannel>& Holder);
    // Latency of a device media time against a current time (both microseconds since 1601).
    bool CalculateLatency(int32_t iDeviceID, int64_t iMediaTime, int64_t iCurrentTime, int64_t& iLatency);
    // The device's status to its media streams; with bRestart the streams still wanted are asked
    // for again on the device's default conversation.
    void ApplyDeviceStatusToStreams(CCaptureDeviceChannel* pChannel, bool bRestart);
    // Type 32 "Device Routing Statistics" to the monitor handlers.
    void DistributeRoutingStatistics(const SMonitorMessage& Message);
    // Maintenance messages 13 and 19: taken only from a conversation the device's channel holds.
    bool HandleSetDeviceAccessLevel(CMessagingConnectionContext* pContext,
                                    const SMaintenanceMessage& Message);
    bool HandleDeviceAllowedFeatures(CMessagingConnectionContext* pContext,
                                     const SMaintenanceMessage& Message);

protected:
    // Seams for tests: the channel a configuration builds, and the hand-over of a device message
    // text to the remote monitors that watch the device (none exist before the monitor login).
    virtual CCaptureDeviceChannel* CreateCaptureDeviceChannel();
    virtual void SendMessageToDeviceMonitors(CCaptureDeviceChannel* pChannel, const std::string& Text);
    // The earth time's reference pair (NTP time and local microseconds of one instant); false
    // while it is not synchronised.
    virtual bool ReadEarthTimeReference(uint64_t& uiNtpTime, uint64_t& uiLocalTime);

private:
    // The channel or local handler that knows the device, and the copy made from it.
    template <class FCopyLocal, class FCopyChannel>
    bool LookUpDevice(int32_t iDeviceID, FCopyLocal&& CopyLocal, FCopyChannel&& CopyChannel);
    IManagerSubsystemsFactory& GetSubsystemsFactory();
    void ApplyStatusToStreams(CCaptureDeviceChannel* pChannel, const CCaptureDeviceStatus& Status,
                              bool bRestart);
    // Steps of a configuration on an accepted conversation: admission and the emptied passwords.
    bool AdmitDevice(CMessagingConnectionContext* pContext, CCaptureDeviceChannel* pChannel,
                     bool& bPasswordsCleared);

    int32_t m_iDeviceLimit = DEFAULT_DEVICE_LIMIT;
    // Changed on the polling threads; read by hosts and tests.
    std::atomic<int32_t> m_iMobileStreamersLimit{DEFAULT_MOBILE_STREAMERS_LIMIT};
    std::atomic<int32_t> m_iMobileStreamersCount{0};
    std::atomic<bool> m_bNtpComparisonLogged{false};

    // ==== Context packet dispatch, command routing to devices and the local delivery of monitor
    // messages (MessagingProtocolManagementDispatch.cpp, MessagingProtocolManagementRouting.cpp,
    // MessagingProtocolManagementMonitorMessages.cpp; the device-packet rows go to
    // MessagingProtocolManagementDevicePacketsHook.cpp) ====
public:
    // A media packet of a device's conversation: into its stream, then to the stream's monitors.
    bool HandleBinaryMediaPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                 bool* pbReturnPacket);
    // The device packets the devices' side takes (types 19, 20, 27 to 29, 31, 34 to 36, 43, 51,
    // 65). Takes the packet over in every case (keeps it or gives it back); answers whether it was
    // handled.
    bool HandleDeviceStatusPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);

    // Every command to a device: the filter, then the route (a local device, the device's default
    // conversation, its push registration, or the server conversation a storage command names).
    bool SendCommandToDevice(SCaptureDeviceCommand& Command, CMessagingConnectionContext* pSource,
                             bool bUrgent);
    bool SendPriorityCaptureDeviceCommand(SCaptureDeviceCommand& Command);
    // True when the command was fully handled here and is not to be sent on.
    bool FilterCaptureDeviceCommand(SCaptureDeviceCommand& Command, CMessagingConnectionContext* pSource);
    void SendStreamHeaderToMonitor(const SMediaStreamKey& Key, const SMediaStreamTargetKey& Target);
    bool StopTrafficRecordingIfUnwatched(const SMediaStreamKey& Key);
    // Sends the command on the device's default conversation (send flags); false without one.
    bool SendCommandOnDefaultContext(SCaptureDeviceCommand& Command, uint32_t uiSendFlags);

    // The local delivery of monitor messages. pSource is the conversation the message came on,
    // null for messages made inside this process; messages that change a device's kept records
    // are applied only from the device's own conversations or from inside the process.
    int32_t DistributeMonitorMessage(SMonitorMessage& Message, uint32_t uiSendFlags,
                                     CMessagingConnectionContext* pSource = nullptr);
    // True when the message was consumed here and goes no further.
    bool FilterMonitorMessage(SMonitorMessage& Message, CMessagingConnectionContext* pSource = nullptr);
    // A device packet of type 66 along its monitor list; clears *pbReturnPacket when the packet
    // now belongs to its send.
    bool SendDevicePacketToMonitors(SBinaryPacketFields* pPacket, bool* pbReturnPacket);
    // One media packet to the monitor channels among the stream's targets; iReserved sends are
    // completed whether made or not.
    bool DistributeDeviceMediaToMonitors(const SMediaPacketDescriptor& Descriptor,
                                         SBinaryPacketFields* pPacket, const SMediaStreamTargetList& Targets,
                                         int32_t iReserved);
    // Lets go the media frame a device holds for its monitors, so that the device's message or
    // packet about to reach them never overtakes the device's media.
    void SendHeldMediaFirst(int32_t iDeviceID);
    // A media frame's packets (one or more, in order) to its monitors, over the fan-out lanes.
    void SendFrameToMonitors(SBinaryPacketFields* const* ppPackets, size_t uPackets,
                             const int32_t* piMonitors, size_t uCount);
    // One share of a media frame's monitors: each monitor's send of each packet is made, or
    // completed as not made when its channel is gone or the engine stops. The monitor sent first
    // moves from share to share, so that the monitors' waits even out.
    void SendMediaToMonitorShare(SBinaryPacketFields* const* ppPackets, size_t uPackets,
                                 const int32_t* piMonitors, size_t uCount);
    void SendRecordingStatusMessage();
    void SendNodeConnectionNotificationToMonitorHandlers(CMessagingConnectionContext* pContext,
                                                         bool bConnected);
    // Counts a request of a web conversation (HTTP or RTSP); the conversation's first request
    // announces the node to the monitor handlers.
    void CountWebConversationRequest(CMessagingConnectionContext* pContext);
    // piRequesterMonitorID: the requester's monitor, null when there is no requester.
    bool IsMonitorActiveForPlayback(const int32_t* piRequesterMonitorID, int32_t iDestinationKind);
    // A playback packet along its monitors chain. With one id, the 1-based index of a local monitor
    // handler, which takes the packet at once (filled from the descriptor); with more, the first
    // names a monitor channel of this process and the packet goes to it with the rest of the chain
    // as its id list, and completes by itself (bStillMine cleared). bStillMine stays set when the
    // packet was not handed on: the caller returns it. bCopyPayload: the payload goes into the
    // packet whatever the conversation allows (it does not outlive the call).
    bool SendPlaybackPacket(const SPlaybackPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket,
                            bool& bStillMine, bool bCopyPayload = false);
    // A playback packet or location that reached this process with a monitors chain goes on along
    // it in a packet of its own; the one received stays the caller's.
    void ForwardPlaybackPacket(const SBinaryPacketFields* pPacket);
    bool SendPlaybackLocation(const SPlaybackLocationInfo& Location, SBinaryPacketFields* pPacket,
                              bool& bStillMine);
    // Whether the requester at the end of a monitors chain may play a device's recordings: a local
    // handler (a chain of one id) may; otherwise the first id's monitor channel must exist and its
    // conversation must hold the playback right on the device.
    bool MayRequesterPlayDevice(const std::vector<uint32_t>& Chain, int32_t iDeviceID);
    // The local time the manager's jobs read.
    SDateTime GetCurrentLocalTime() { return ReadLocalDateTime(); }
    // The monitor identifier the far side gave this process's monitor on the conversation; 0 before.
    int32_t GetRemoteMonitorID(CMessagingConnectionContext* pContext);

private:
    // The file-block rows answer true (handled) and leave the packet with the caller.
    bool HandleNodeFileBlock(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    // Device file blocks (15), file errors (22) and sender-done reports (23).
    bool HandleDeviceFilePacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                bool* pbReturnPacket);
    // Gives the block to its agent and removes a finished agent.
    void StoreDownloadedBlock(IFileDownloadAgent* pAgent, SBinaryPacketFields* pPacket);
    bool ForwardDeviceFilePacketToMonitor(SBinaryPacketFields* pPacket, bool bLog, bool* pbReturnPacket);
    bool HandleAudioOutPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                              bool* pbReturnPacket);
    bool HandlePingPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                          bool* pbReturnPacket);
    // The streams' side of Start Streaming, Stop Streaming, "Start Streaming Multiple Channels" and
    // "Stop all streams".
    bool FilterStartStreaming(SCaptureDeviceCommand& Command, const SMediaStreamTargetKey& Requester,
                              int32_t iDestination);
    bool FilterStopStreaming(SCaptureDeviceCommand& Command, const SMediaStreamTargetKey& Requester,
                             int32_t iDestination);
    bool FilterStartMultipleChannels(SCaptureDeviceCommand& Command, const SMediaStreamTargetKey& Requester,
                                     int32_t iDestination);
    bool FilterStopAllStreams(SCaptureDeviceCommand& Command, const SMediaStreamTargetKey& Requester,
                              CMessagingConnectionContext* pSource);
    // Adds the requester to the key's stream (made when new), sends the stream header to a
    // monitor requester and starts the media-traffic recording of a stream that starts; null when
    // the stream could not be made.
    CMediaStream* ConnectRequester(const SMediaStreamKey& Key, const SMediaStreamTargetKey& Requester,
                                   bool* pbStart, bool* pbFirstOfKind, CStickyPtr<CMediaStream>& Stream);
    void StartTrafficRecording(const SMediaStreamKey& Key, CMediaStream* pStream);
    bool IsRecordingMediaTraffic();
    // Copies of the device's status and rules (either may be null), from its local handler (then
    // also held in Local) or else its channel; false when the device is unknown.
    bool CopyDeviceRecords(int32_t iDeviceID, CCaptureDeviceStatus* pStatus, CCaptureDeviceRules* pRules,
                           CStickyPtr<ICaptureDeviceHandler>& Local);
    // Whether a monitor message may change the device's kept records: it was made inside this
    // process or came on one of the device's own conversations.
    bool IsDeviceSource(int32_t iDeviceID, CMessagingConnectionContext* pSource);
    // Whether a monitor message that arrived from a peer may go on: one attributed to a device only
    // from a conversation the device's channel holds, one routed along a chain only from a logged-in
    // peer whose chain starts with its own monitor identifier (CDeviceRightsPolicy).
    bool MayForwardPeerMonitorMessage(CMessagingConnectionContext* pContext, const SMonitorMessage& Message);
    bool HandleDeviceDisconnectionMessage(CMessagingConnectionContext* pContext, SMonitorMessage& Message);
    bool HandleDeviceGeoFencesMessage(CMessagingConnectionContext* pContext, SMonitorMessage& Message);
    void HandleCommandRejectedMessage(CMessagingConnectionContext* pContext, SMonitorMessage& Message);
    void RaiseTemperatureEvents(const CCaptureDeviceRules& Rules, const SMonitorMessage& Message);

    // ==== Device packets, events and locations, and the devices' side of a connection's end
    // (MessagingProtocolManagementDevicePackets.cpp, MessagingProtocolManagementDeviceEvents.cpp,
    // MessagingProtocolManagementLocations.cpp) ====
    // Every forwarded device packet completes exactly once: the forwarder holds one completion of
    // its own while it chooses the monitors, each send it starts adds one before it starts, and the
    // forwarder's own completion comes last; so the packet returns to its pool after the last
    // send, however many monitors came or went meanwhile. Records of a device's channel change
    // under the channel's records lock. Lock order: the locations map's lock first; nothing takes
    // it while holding the channels manager's or the access table's lock (the summary asks both
    // while holding it).
public:
    // Features that decide which monitors receive a forwarded device packet.
    static constexpr int32_t FEATURE_WATCH_VIDEO = 1;
    static constexpr int32_t FEATURE_VIEW_LOCATION = 23;
    static constexpr int32_t FEATURE_VIEW_SIGNAL = 24;
    static constexpr int32_t FEATURE_VIEW_BATTERY_STATUS = 26;
    static constexpr int32_t FEATURE_VIEW_TIME_ALIVE = 27;
    static constexpr int32_t FEATURE_VIEW_MOTION_SENSING = 30;

    // A device packet of the context packet dispatch (types 19, 20, 27 to 29, 31, 34 to 36, 43,
    // 51, 65), the packet taken over: kept by a forwarder or given back. Answers whether the
    // type is one of those.
    bool HandleDevicePacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    // A packet a monitor addresses to a device: to the device's least-loaded conversation. False
    // (the packet untouched) when it cannot be built; otherwise true, and the packet completes once
    // (result -1 when it could not be sent).
    bool ForwardPacketToDevice(SBinaryPacketFields* pPacket);
    // Sends the packet on the device's least-loaded conversation, which completes it whatever
    // becomes of the send; false (nothing sent, nothing completed) when the device has none.
    bool SendOnLeastLoadedContext(int32_t iDeviceID, SBinaryPacketFields* pPacket);
    // The pooled packet to every monitor that may see the device for the feature; always true, and
    // the packet completes exactly once.
    bool DistributeDevicePacketToRelatedMonitors(int32_t iDeviceID, SBinaryPacketFields* pPacket,
                                                 int32_t iFeature, bool bCopyPayload);
    bool DistributeSignalQualityPacket(SBinaryPacketFields* pPacket, bool bCopyPayload);
    bool DistributeSatellitesCountPacket(int32_t iDeviceID, int32_t iCount, SBinaryPacketFields* pPacket,
                                         bool bCopyPayload);
    // Also the battery values of the device's status extension.
    bool DistributeBatteryStatusPacket(const SBatteryStatus& Battery, SBinaryPacketFields* pPacket,
                                       bool bCopyPayload);
    bool DistributeDevicePacketType36(const SDevicePacketType36Info& Info, SBinaryPacketFields* pPacket,
                                      bool bCopyPayload);
    bool DistributeDevicePacketType43(int32_t iDeviceID, SBinaryPacketFields* pPacket, bool bCopyPayload);
    bool DistributeDevicePacketType51(const SDevicePacketType51Info& Info, SBinaryPacketFields* pPacket,
                                      bool bCopyPayload);
    // AddCaptureDeviceEvent, then the event to the monitors of the device.
    void DistributeDeviceEvent(const SCaptureDeviceEvent& Event);
    // Stores the location (LOCATION_FIRST set in Location for the device's first one), gives it to
    // the monitor handlers and the history, and forwards the packet; always true.
    bool DistributeDeviceLocation(SLocationInfo& Location, SBinaryPacketFields* pPacket, bool bCopyPayload);
    // "tvx:LocationsSummary" under Parent, for the conversation's user (null: a viewer without a
    // signed-in user).
    void WriteLocationsSummary(CMessagingConnectionContext* pContext, const XmlElement& Parent);
    CDeviceLocationsMap* GetDeviceLocations() const { return m_pDeviceLocations; }
    // After the monitor side of a conversation's end: its devices are reported disconnected, or
    // semi-online when a push registration keeps them.
    void HandleDevicesConnectionTermination(CMessagingConnectionContext* pContext);

protected:
    // The packet to the monitors of the device allowed the feature. Adds one pending completion to
    // the packet before each send it starts (the copy of the payload, when asked, before the
    // first); answers the number of sends started. Remote monitors come with the monitor login;
    // until then there is none. Virtual: a seam for tests.
    virtual int32_t SendPacketToDeviceMonitors(CCaptureDeviceChannel* pChannel, int32_t iDeviceID,
                                               SBinaryPacketFields* pPacket, int32_t iFeature,
                                               bool bCopyPayload);

private:
    // True when the conversation is one of the device's own (and no local handler serves it).
    bool PassesDeviceChannelCheck(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    // The type-34 channel rates, taken into the device's status first; true when taken.
    bool HandleChannelRatesPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    void LogLocation(SLocationInfo& Location, bool bGlobalTime);
    void DropDeviceMedia(int32_t iDeviceID);

    // ==== Remote monitors: login, monitor channels and the monitor side of a connection's end
    // (MessagingProtocolManagementMonitors.cpp) ====
    // A monitor proves who it is with a user name and password that the users table checks; its
    // conversation then carries a monitor channel, registered under a monitor identifier (sent to
    // it as "Set Monitor ID") when the conversation speaks the product's own framings. A
    // conversation this engine opened itself is the server this engine chose: its identification
    // is not checked and its channel passes every access question. A refused monitor of the
    // product's protocols gets no answer and no channel. No password is logged.
public:
    // The user name and dummy password the web pages' change-user button sends to log out.
    static constexpr const wchar_t* LOGOUT_USER_NAME = L"logout";
    static constexpr const wchar_t* LOGOUT_PASSWORD = L"byebyeus";

    // bReply: answer an HTTP-type conversation with a page. True when accepted or logged out.
    bool HandleMonitorIdentification(CMessagingConnectionContext* pContext,
                                     const CMonitorIdentification& Identification, bool bReply);
    // Attaches the identification to the conversation's monitor channel, made (and registered for
    // the product's framings) when the conversation has none.
    void AcceptRemoteMonitor(CMessagingConnectionContext* pContext,
                             const CMonitorIdentification& Identification);
    // The conversation's monitor channel leaves the registry, its streams and the conversation.
    void HandleMonitorConnectionTermination(CMessagingConnectionContext* pContext);
    // The monitor of the conversation leaves, at once, the streams of every device it may no
    // longer see (after a log-out or a withdrawn right); a stream left without targets stops.
    void LeaveStreamsNoLongerVisible(CMessagingConnectionContext* pContext);
    void StopStreamingForTarget(const SMediaStreamKey& Key);
    // The packet through the channel (which completes it once); a failure is told to the local
    // device handlers.
    bool SendDevicePacketToMonitor(CMonitorChannel* pChannel, SBinaryPacketFields* pPacket);
    // Rebuilds a packet whose monitor list lost its first identifier and makes it one send's,
    // returned to the pool when that send completes (*pbReturnPacket cleared); false when it
    // cannot be rebuilt, the packet left with the caller.
    bool PreparePacketForMonitorSend(SBinaryPacketFields* pPacket, bool* pbReturnPacket);

private:
    // Maintenance message 26: the user logged in on a device's own conversation.
    void HandleDeviceUserMessage(CMessagingConnectionContext* pContext, const SMaintenanceMessage& Message);

    // ==== Command permissions, the access request and device information for monitors
    // (MessagingProtocolManagementPermissions.cpp, MessagingProtocolManagementDeviceInfo.cpp) ====
    // No outside rules provider is installed in this engine: the access-rights table decides. A
    // conversation this engine opened itself passes every identification and level check (level 8
    // on every device), since the server at its far end is one this engine chose. An access request
    // changes the table only after its source user has been found among the requesting
    // conversation's logins. Nothing a monitor receives about a device carries the device's
    // password, authentication code or outside-stream credentials, and nothing here logs one.
public:
    // The facts the rights policy decides on for the conversation (null: this process) and the
    // device (0: the conversation's own level, as for the server's storage).
    SDeviceRightsQuery DescribeConversation(CMessagingConnectionContext* pContext, int32_t iDeviceID);
    // "May this conversation do this to this device": the one place routing, storage,
    // distribution and admission ask (CDeviceRightsPolicy decides). iRequiredLevel counts for
    // commands and storage; iChainFirstID for routed monitor messages.
    bool MayConversation(CMessagingConnectionContext* pContext, int32_t iDeviceID,
                         EDeviceOperation edoOperation, int32_t iRequiredLevel = 8,
                         int32_t iChainFirstID = 0);
    // The command types that a conversation may have executed on this server's own storage.
    static bool IsServerStorageType(int32_t iType);
    // True when the command may go on; a "Set Channel Attributes" without the naming right keeps
    // the channel's current name and enable flag.
    bool AcceptCaptureDeviceCommandPermissions(SCaptureDeviceCommand& Command,
                                               CMessagingConnectionContext* pContext);
    // Command 97 from a conversation: true when handled here, false when it goes on to its device.
    bool ForwardAllowUserDeviceAccessRequest(SCaptureDeviceCommand& Command,
                                             CMessagingConnectionContext* pContext);
    // The messages that describe the device to a monitor, in their order, appended to *pTexts;
    // without a list only whether the monitor may be told about the device. False when the
    // monitor may not see it (nothing appended).
    bool BuildDeviceMessagesForMonitor(IHasCaptureDeviceInformation& Device, std::vector<std::string>* pTexts,
                                       CMessagingConnectionContext* pContext);
    // Type 26 "Device User": the first user logged in on the device's default conversation.
    bool BuildDeviceUserMessage(int32_t iDeviceID, std::string& Text);
    // Queues every device the conversation may be told about (local devices, then device channels
    // when the conversation is secure enough).
    void SendAllDevicesConfigurationToConnection(CMessagingConnectionContext* pContext);
    // Once per conversation with a monitor channel, after its "Ready": the node's recording status
    // and the devices the monitor may see.
    void SendMonitorLoginNotices(CMessagingConnectionContext* pContext);
    // "Find Devices": devices the conversation may only search for, whose name is like Name.
    void FindDevicesByName(CMessagingConnectionContext* pContext, const std::wstring& Name);

    // Reads the record from the message being handled, and the bytes it says are attached into
    // Payload (at most a frame's payload); false when either cannot be read.
    bool ReadRecordWithPayload(CMessagingConnectionContext* pContext, SReceivedMessageBuffer* pBuffer,
                               IXMLAble& Record, CMemBlockPtr& Payload);

private:
    // "Set Channel Attributes" keeps the channel's current name and enable flag.
    void KeepChannelNameAndEnable(SCaptureDeviceCommand& Command);
    // Answers a refused command on its conversation with "Device Command Rejected".
    void RejectDeviceCommand(SCaptureDeviceCommand& Command, CMessagingConnectionContext* pContext);
    void SendDeviceAccessLevel(CMessagingConnectionContext* pContext, int32_t iDeviceID);

    // ==== Download information (MessagingProtocolManagementDownloadInfo.cpp) ====
public:
    // "Device Image Address": kept with the device's channel and told to the monitor handlers, only
    // when it came on one of the device's own conversations; an address that is a path becomes a
    // URL on the conversation's host. False when nothing changed.
    bool SetDownloadInfo(const SMaintenanceMessage& Message, CMessagingConnectionContext* pContext);

    // ==== Published files (MessagingProtocolManagementPublishing.cpp) ====
    // Result codes of "File Published".
    enum EPublishResult : int32_t
    {
        PUBLISH_STORED = 0,
        PUBLISH_BAD_DATE = 2,    // the local date and time are no valid date
        PUBLISH_NO_FOLDER = 3,   // the day's downloads folder could not be found or made
        PUBLISH_BAD_FILE = 4,    // the name is no plain file name, or the file could not be created
        PUBLISH_SHORT_WRITE = 5, // fewer bytes than DataSize were delivered or written
    };
    // "Publish File": taken from the device's own conversations or from a user with the active
    // level on the device (others are logged and not answered); stored by a task on the scheduler,
    // which answers "File Published" on the conversation.
    void PublishFile(const SMaintenanceMessage& Message, CMessagingConnectionContext* pContext);
    // Stores iDataSize bytes as "<hh>_<mm>_<ss>_<name>" in the downloads folder of the device and the
    // local day; wsUrl gets the file's URL on wsHost as far as it was built. A negative iDataSize
    // (bytes announced but not delivered) stores nothing. An EPublishResult.
    int32_t StorePublishedFile(int32_t iDeviceID, const std::wstring& wsHost, const std::wstring& wsFileName,
                               const uint8_t* pData, int32_t iDataSize, std::wstring& wsUrl);
};

} // namespace tvx
