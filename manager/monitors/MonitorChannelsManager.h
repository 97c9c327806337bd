// CMonitorChannelsManager: the manager's registry of the remote monitors that speak the product's
// own protocols, one monitor channel per monitor identifier. It hands out the identifiers, finds
// and removes channels, and distributes prepared messages, pooled packets and device announcements
// to the channels that may see a device.
//
// Contract: identifiers are 1, 2, 3 ... in registration order and never reused during the
// registry's life; the registry holds one reference on each channel. Every distribution takes the
// registered channels into a CMonitorChannelsVector under the lock and chooses among them and sends
// after releasing it, so that no conversation, device channel or table is asked under it. A
// channel on a conversation this engine opened passes every access test (the server is one this
// engine chose). A device message goes only to channels whose conversation has already been given
// the device's information; any other channel that may see the device gets the device queued
// instead. RemoveMonitorChannel ends the channel's device calls after the lock is let go.
//
// Threads: any thread; one recursive lock guards the map, the counter and the table pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"

namespace tvx
{

class CAccessRightsTable;
class CCaptureDeviceChannel;
class CMonitorChannel;
class CMonitorChannelsVector;
class ICaptureDeviceCommandSender;
struct SBinaryPacketFields;
struct SMonitorRoute;

class CMonitorChannelsManager
{
public:
    // The level a monitor needs on a device to learn of it and hear its messages.
    static constexpr int32_t DEVICE_AWARE_LEVEL = 3;

    CMonitorChannelsManager() = default;
    ~CMonitorChannelsManager();
    CMonitorChannelsManager(const CMonitorChannelsManager&) = delete;
    CMonitorChannelsManager& operator=(const CMonitorChannelsManager&) = delete;

    void SetAccessRightsTable(CAccessRightsTable* pTable) { m_pAccessRights = pTable; }
    CAccessRightsTable* GetAccessRightsTable() const { return m_pAccessRights; }
    size_t GetCount();

    // Registers the channel under the next identifier, written into it; 0 for a null channel.
    int32_t AddChannel(CMonitorChannel* pChannel);
    CMonitorChannel* FindMonitorChannel(int32_t iMonitorId, CStickyPtr<CMonitorChannel>& Holder);
    // Finds uCount channels in one hold of the lock, as FindMonitorChannel finds each: pHolders[i]
    // gets the channel of piMonitorIds[i], or null.
    void FindMonitorChannels(const int32_t* piMonitorIds, size_t uCount,
                             CStickyPtr<CMonitorChannel>* pHolders);
    // Ends the channel's calls through pSender, forgets its conversation and drops it; false for
    // an unknown identifier.
    bool RemoveMonitorChannel(ICaptureDeviceCommandSender* pSender, int32_t iMonitorId);
    void ReleaseAllMonitors();

    // Queues the device for every monitor that may see it; answers how many.
    int32_t SendCaptureDeviceToMonitors(CCaptureDeviceChannel* pDevice, int32_t iDeviceID);
    // A prepared device message (pDevice null: not about a device channel, iDeviceID 0: about no
    // device); answers how many channels took it.
    // The end of a device: to the monitors that were told of it (and to the conversations this
    // engine opened), never to one that did not know the device existed. The number that took it.
    int32_t SendDeviceEndToMonitors(const uint8_t* pbyData, int32_t iLength, int32_t iDeviceID,
                                    uint32_t uiSendFlags);
    int32_t SendMessageToDeviceMonitors(const uint8_t* pbyData, int32_t iLength,
                                        CCaptureDeviceChannel* pDevice, int32_t iDeviceID,
                                        uint32_t uiSendFlags);
    int32_t SendMessageToMonitors(const uint8_t* pbyData, int32_t iLength, int32_t iDeviceID,
                                  uint32_t uiSendFlags);
    // Chooses the monitors that may see the device for the feature into Chosen; answers how many.
    int32_t ChooseDevicePacketMonitors(CCaptureDeviceChannel* pDevice, int32_t iDeviceID, int32_t iFeature,
                                       CMonitorChannelsVector& Chosen);
    // The packet to those monitors; answers how many were chosen.
    int32_t SendDevicePacketToMonitors(SBinaryPacketFields* pPacket, CCaptureDeviceChannel* pDevice,
                                       int32_t iDeviceID, int32_t iFeature);

private:
    // The registered channels at this moment, taken under the lock.
    void TakeSnapshot(CMonitorChannelsVector& Snapshot);
    // The channels on conversations ready for data (other than the device's own) whose users have
    // the level on the device.
    void ChooseReadyMonitors(CCaptureDeviceChannel* pDevice, int32_t iDeviceID, int32_t iRequiredLevel,
                             CMonitorChannelsVector& Chosen);
    // Each registered channel with its conversation, the registry's lock let go before the conversations are
    // asked.
    void TakeCandidates(std::vector<SMonitorRoute>& Candidates);
    // The message selection of both message distributions, among the candidates of the message round open
    // on the thread (CMonitorMessageRound), or among those taken now.
    void ChooseMessageMonitors(CCaptureDeviceChannel* pDevice, int32_t iDeviceID, bool bOpenedPass,
                               CMonitorChannelsVector& Chosen);

    using SEntry = std::pair<int32_t, CMonitorChannel*>;
    // The entry of the identifier, or the end; the caller holds m_Lock.
    std::vector<SEntry>::iterator FindLocked(int32_t iMonitorId);

    CMutualExclusion m_Lock;
    // By identifier: identifiers only grow, so a new channel goes at the end, and a media frame's
    // lookups of many monitors search one small block of memory rather than a tree's nodes.
    std::vector<SEntry> m_Channels;
    int32_t m_iIdentifierCounter = 0;
    CAccessRightsTable* m_pAccessRights = nullptr;
};

} // namespace tvx
