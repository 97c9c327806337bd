// CMonitorChannel: the engine's record of one remote monitor (a viewer logged in on a conversation):
// the conversation it talks through, the logins accepted on that conversation, the monitor
// identifier this node gave it, and the devices with which it has a call in progress. It answers
// the access questions asked about the monitor over the users table, and sends prepared messages
// and pooled packets to it.
//
// Contract: made only as AutoDeleteThreadObjectImpl<CMonitorChannel> (count 0); the conversation
// holds it as its attached channel and the monitor channels manager holds it once registered.
// Identifications keep their order of arrival without duplicates (same user name and password);
// their passwords are kept for the access questions only and never logged. A conversation this
// engine opened itself (accepted flag clear) is the server this engine chose: it passes every
// access question. SendDataPacket completes the packet exactly once: the conversation's send does
// it, or, when no conversation can take data now, the channel does it at once with result -799.
// EndDeviceCalls sends one "Call Request" with Enable false per call device, in ascending order.
//
// Threads: any thread; the channel's own recursive lock guards the conversation pointer, the
// identifications and the call devices. Sends and commands run outside the lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/ContextChannel.h"
#include "records/MonitorIdentification.h"

namespace tvx
{

class CAccessRightsTable;
class CCaptureDeviceChannel;
class CMessagingConnectionContext;
class ICaptureDeviceCommandSender;
struct SBinaryPacketFields;

class CMonitorChannel : public IContextChannel
{
public:
    // The completion result of a data packet that no conversation could take.
    static constexpr int DATA_PACKET_NOT_SENT = -799;

    CMonitorChannel();
    ~CMonitorChannel() override;
    CMonitorChannel(const CMonitorChannel&) = delete;
    CMonitorChannel& operator=(const CMonitorChannel&) = delete;

    // The monitor channel attached to the conversation, or null (none, or a device's channel).
    static CMonitorChannel* FromContext(CMessagingConnectionContext* pContext,
                                        CStickyPtr<CMonitorChannel>& Holder);

    void SetMonitorId(int32_t iMonitorId);
    int32_t GetMonitorId();

    // The conversation; null clears it. A change moves CMediaRoutesVersion on.
    void SetConnectionContext(CMessagingConnectionContext* pContext);
    CMessagingConnectionContext* GetConnectionContext(CStickyPtr<CMessagingConnectionContext>& Holder);
    // Whether the device's channel holds this monitor's conversation (the device's own link is
    // not also served as a monitor of that device).
    bool IsOnDeviceConnection(CCaptureDeviceChannel* pDevice);
    // The same for a conversation a monitor's channel had (null: none).
    static bool IsDeviceConversation(CCaptureDeviceChannel* pDevice, CMessagingConnectionContext* pContext);

    // Logins. Adding clears the logged-out mark.
    void AddIdentification(const CMonitorIdentification& Identification);
    void Logout();
    bool IsLoggedOut();
    void ClearLoggedOut();
    size_t GetIdentificationsCount();

    // Sends.
    bool SendMonitorTextMessage(const uint8_t* pbyData, int32_t iLength, uint32_t uiSendFlags);
    bool SendDataPacket(SBinaryPacketFields* pPacket);
    // The conversation (or the path of it that sends should take now) that can take data now,
    // held in Holder; null when none can.
    CMessagingConnectionContext* GetDataContext(CStickyPtr<CMessagingConnectionContext>& Holder);
    // The conversation (or the path of it that sends should take now) that data goes through,
    // whether it can take data now or not, held in Holder; null without a conversation.
    // *pbSteady tells whether the answer holds for as long as the channel keeps its conversation
    // and the conversation's GetSendRouteVersion stays, read into *puiVersion before the answer.
    CMessagingConnectionContext* GetSendingContext(CStickyPtr<CMessagingConnectionContext>& Holder,
                                                   bool* pbSteady, uint64_t* puiVersion);
    bool IsReadyForData();
    int32_t GetFailedDataPackets();

    // Access over the users table (null table: only an opened conversation passes).
    bool HasDeviceAccess(int32_t iDeviceID, CAccessRightsTable* pTable, int32_t iRequiredLevel);
    int32_t GetDeviceAccessLevel(int32_t iDeviceID, CAccessRightsTable* pTable);
    int32_t GetDefaultAccessLevel(CAccessRightsTable* pTable);

    // Users.
    bool FindUserByName(const std::wstring& wsName);
    bool GetAnyUserName(std::wstring& wsName);
    bool GetSignedInIdentification(CMonitorIdentification& Identification);
    // Appends the web pages' login line; answers the number of user names written.
    int32_t GetUserLoggedInText(std::string& sText);

    // Calls.
    void AddCallDevice(int32_t iDeviceID);
    void RemoveCallDevice(int32_t iDeviceID);
    std::vector<int32_t> GetCallDevices();
    void EndDeviceCalls(ICaptureDeviceCommandSender* pSender);

    // IContextChannel: a monitor has no client-stream entries.
    bool HasClientStreamEntries() override { return false; }

private:
    // Callers hold m_Lock.
    bool IsOpenedConversationLocked() const;

    std::vector<CMonitorIdentification> m_Identifications;
    CMutualExclusion m_Lock;
    int32_t m_iMonitorId = 0;
    CStickyPtr<CMessagingConnectionContext> m_Context;
    std::set<int32_t> m_CallDevices;
    int32_t m_iFailedDataPackets = 0;
    bool m_bLoggedOut = false;
};

} // namespace tvx
