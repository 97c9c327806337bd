// IMessagingProtocolManagement: what a connection context asks of the protocol manager that owns
// it: packets from the manager's pool, the processing of a received packet, the XML element
// handlers, serialisation of a record into a "tvx:Message" text, the manager's clean-up after a
// conversation, the FCM queue, the web front end and the settings the contexts read. The manager (one layer
// up) implements it; the contexts never see the manager's own class.
//
// Contract: the manager is reference counted; a context holds a reference while it is attached.
// AllocateBinaryPacket gives a packet with status "Lock" and the given type, or null.
// ProcessContextPacket clears *pbReturnPacket when it keeps the packet; otherwise the caller gives
// it back. The element handlers read GetMessageElement of the buffer; their results are not used.
// PrepareMessage hands out the text (or the block holding text, a zero byte and the record's
// binary payload) through ppData and piLength; both stay valid while Text and Block live.
//
// Threads: every operation may be called from the polling thread and from scheduler tasks; the
// manager guards its own state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Sticky.h"

namespace tvx
{

class CMemBlockPtr;
class CMessagingConnectionContext;
class IScheduler;
class ISecureLayersFactory;
class IWebFrontEndHandlers;
class IXMLAble;
class INetworkAddressChangesListener;
class INetworkConnectionsProvider;
class IPacketsSender;
struct SBinaryPacketFields;
struct SReceivedMessageBuffer;

class IMessagingProtocolManagement : public virtual ISticky
{
public:
    // Packets and pool.
    virtual SBinaryPacketFields* AllocateBinaryPacket(uint32_t uiPacketType) = 0;
    virtual int GetAvailableBinaryPackets() = 0;
    virtual IScheduler* GetPreferredScheduler() = 0;
    virtual int GetPollingThreadsCount() = 0;
    virtual bool ProcessContextPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                      bool* pbReturnPacket) = 0;
    // Fills ppPackets with exactly iCount packets of the type ("Lock"), or takes none and answers false.
    virtual bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets,
                                               uint32_t uiPacketType) = 0;
    // Free pool packets plus reserved media packets that could be taken back.
    virtual int GetObtainableBinaryPackets() = 0;
    // The datagram sender of a context, bound to the interface and local address; null when none.
    virtual IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* pProvider,
                                                const wchar_t* wszInterfaceName,
                                                const char* szLocalAddress) = 0;

    // Messages.
    virtual bool PrepareMessage(IXMLAble& Record, std::string& Text, CMemBlockPtr& Block,
                                const uint8_t** ppData, int32_t* piLength) = 0;
    virtual bool EnqueueFCMDeviceMessage(const char* szApplicationName, const char* szDeviceToken,
                                         const uint8_t* pbyData, int32_t iLength) = 0;
    // The maintenance messages that open a new client connection.
    virtual void BuildConnectionMessages(std::vector<std::string>& Texts,
                                         CMessagingConnectionContext* pContext) = 0;
    // The "Node Attributes" maintenance message as message text; false when it cannot be built.
    virtual bool BuildApplicationMessage(std::string& Text, CMessagingConnectionContext* pContext) = 0;
    // One device's configuration, status and rules for the monitor on the context; false when unknown.
    virtual bool BuildDeviceConfigMessagesForMonitor(uint32_t uiDeviceId, std::vector<std::string>& Texts,
                                                     CMessagingConnectionContext* pContext) = 0;
    // Client starts of the streaming formats: the start-broadcast request of format 6 (uiParameters:
    // the context's SSocialNetwork1Parameters, 0 when it has none), and the RTSP and RTMP pushes of
    // a guest monitor whose outgoing connection opened.
    virtual bool SendSocialNetwork1WebRequest(CMessagingConnectionContext* pContext,
                                              uintptr_t uiParameters) = 0;
    virtual bool HandleRtspClientConnect(CMessagingConnectionContext* pContext) = 0;
    virtual bool HandleRtmpClientConnect(CMessagingConnectionContext* pContext) = 0;

    // XML element handlers, one per child element name of "tvx:Message".
    virtual bool HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext,
                                                  SReceivedMessageBuffer* pBuffer) = 0;
    // Also "tvx:CaptureDeviceStatusUpdate".
    virtual bool HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext,
                                                  SReceivedMessageBuffer* pBuffer) = 0;
    virtual bool HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext,
                                                 SReceivedMessageBuffer* pBuffer) = 0;
    virtual bool HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext,
                                          SReceivedMessageBuffer* pBuffer) = 0;
    virtual bool HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext,
                                                    SReceivedMessageBuffer* pBuffer) = 0;
    virtual bool HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext,
                                                   SReceivedMessageBuffer* pBuffer) = 0;
    // "tvx:MonitorCommand".
    virtual bool HandleMonitorMessage(CMessagingConnectionContext* pContext,
                                      SReceivedMessageBuffer* pBuffer) = 0;
    virtual bool HandleMaintenanceXMLMessage(CMessagingConnectionContext* pContext,
                                             SReceivedMessageBuffer* pBuffer) = 0;
    virtual bool HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext* pContext,
                                                           SReceivedMessageBuffer* pBuffer) = 0;

    // Access of a conversation's user to a device: whether it reaches the level (EDeviceAccessLevel),
    // and the level it has.
    virtual bool IsDeviceAccessAllowed(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                                       int32_t iRequiredLevel) = 0;
    virtual int32_t GetDeviceAccessLevel(int32_t iDeviceID, CMessagingConnectionContext* pContext) = 0;

    // Connections.
    virtual bool HandleConnectionTermination(CMessagingConnectionContext* pContext) = 0;
    // Calls the listener's HandleNewNetworkAddress once per current local address of the provider.
    virtual void ReportLocalAddresses(INetworkConnectionsProvider* pProvider,
                                      INetworkAddressChangesListener* pListener) = 0;
    // Unregisters the listener from the provider's network entities.
    virtual void RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                              INetworkAddressChangesListener* pListener) = 0;

    // Settings the contexts read.
    virtual bool IsAcceptingInsecureConnections() = 0;
    virtual bool IsAcceptingSecureConnections() = 0;
    // Passed through to each TLS session.
    virtual uint8_t GetTlsOption() = 0;
    // The secure-only setting of client contexts.
    virtual bool IsSecureOnly() = 0;
    // Set once shut-down begins.
    virtual bool IsStopping() = 0;
    // The disconnection time (seconds) handed to every new context.
    virtual int32_t GetDisconnectionTime() = 0;
    // The largest payload of one datagram message fragment.
    virtual int32_t GetLargestFragmentPayload() = 0;
    // Passed to CBiPacketStream::AllocatePacketMaps: the window a packet stream starts with, and
    // the window it announces and may grow to.
    virtual uint32_t GetPacketStreamMapSize() = 0;
    virtual uint32_t GetPacketStreamWindowLimit() = 0;
    // Creates the secure layers a conversation may ask for; null while none can be made, and the
    // conversation that asks for one is then refused.
    virtual ISecureLayersFactory* GetSecureLayersFactory() = 0;
    // The handlers of web, streaming and tracker requests; null when the manager has no web front
    // end, and such conversations then end once their format is known. It lives as long as the
    // manager.
    virtual IWebFrontEndHandlers* GetWebFrontEndHandlers() { return nullptr; }

protected:
    ~IMessagingProtocolManagement() override = default;
};

} // namespace tvx
