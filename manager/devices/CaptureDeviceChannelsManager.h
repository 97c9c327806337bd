// CCaptureDeviceChannelsManager: the manager's registry of the devices that reach the engine over
// the network, one capture-device channel per device identifier. It registers and merges channels
// when configurations arrive, reads statuses, status extensions and rules into the right channel,
// finds channels for the rest of the engine, removes conversations and devices when conversations
// end, and runs the per-device periodic work (routing statistics every second, history changes).
//
// Contract: the map holds one reference on each channel; lookups hand a channel out with a
// reference in the caller's holder. A channel enters only through AddNewCaptureDeviceChannel
// (online set) and leaves only through the removals (online cleared) or ReleaseAllChannels.
// Record intake answers false, changing nothing, for an element without "tvx:DeviceID", an
// unregistered device, or a conversation that is not one of the device's. Registration answers
// prevState: 0 the device was not registered, 1 registered with conversations, 2 registered
// without any.
//
// Threads: any thread; one recursive lock guards the map, waited for without limit. Work that
// sends, logs or calls other registries runs on a referenced snapshot after the lock is released.
// Lock order: this lock, then a channel's own locks; no channel lock is held while it is taken.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StickyPtr.h"
#include "manager/devices/CaptureDeviceChannelsVector.h"

namespace tvx
{

class CAccessRightsTable;
class CCaptureDeviceChannel;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class ILogger;
class XmlElement;
struct SDevicesSummaryMessage;

class CCaptureDeviceChannelsManager
{
public:
    CCaptureDeviceChannelsManager() = default;
    ~CCaptureDeviceChannelsManager();
    CCaptureDeviceChannelsManager(const CCaptureDeviceChannelsManager&) = delete;
    CCaptureDeviceChannelsManager& operator=(const CCaptureDeviceChannelsManager&) = delete;

    void SetProtocolManager(CMessagingProtocolManagement* pManager) { m_pManager = pManager; }

    // ---- Lookups ----

    CCaptureDeviceChannel* FindDevice(int32_t iDeviceID, CStickyPtr<CCaptureDeviceChannel>& Holder);
    // Runs Visit(CCaptureDeviceChannel&) under the map's lock, where the map's reference keeps the
    // channel alive, and answers what it answers; false when the device has no channel. For short
    // reads such as the lookups' copies; Visit may take the channel's own locks.
    template <class FVisit>
    bool VisitDevice(int32_t iDeviceID, FVisit&& Visit)
    {
        CMutualExclusionLock Lock(m_Lock);
        const auto Found = m_Channels.find(iDeviceID);
        return Found != m_Channels.end() && Visit(*Found->second);
    }
    bool HasDevice(int32_t iDeviceID);
    // A media time of the device in the local clock (the channel adds its clock offset once it
    // has one); false when the device has no channel.
    bool ConvertToLocalMediaTime(int32_t iDeviceID, uint64_t& ui64Time);
    size_t GetCount();
    // Every channel, referenced, in ascending device identifier order.
    CCaptureDeviceChannelsVector CopyChannels();

    // ---- Record intake (the polling threads) ----

    // The status is read into the device's channel and the conversation becomes its default;
    // pPrevious is the former default (held in PreviousHolder), null when it did not change.
    bool AddCaptureDeviceStatus(CMessagingConnectionContext* pContext, const XmlElement& Element,
                                CStickyPtr<CCaptureDeviceChannel>& Holder,
                                CMessagingConnectionContext*& pPrevious,
                                CStickyPtr<CMessagingConnectionContext>& PreviousHolder);
    bool AddCaptureDeviceStatusExtension(CMessagingConnectionContext* pContext, const XmlElement& Element,
                                         CStickyPtr<CCaptureDeviceChannel>& Holder);
    bool AddCaptureDeviceRules(CMessagingConnectionContext* pContext, const XmlElement& Element,
                               CStickyPtr<CCaptureDeviceChannel>& Holder);

    // ---- Registration and removal ----

    // A new device is registered with pChannel itself (referenced); a known one takes over
    // pChannel's configuration and gains the conversation. A positive iDeviceLimit caps new
    // devices. False when refused (the limit, or a known device without a conversation).
    bool AddNewCaptureDeviceChannel(int32_t iDeviceLimit, CCaptureDeviceChannel* pChannel,
                                    CMessagingConnectionContext* pContext, bool& bNewContext,
                                    int32_t& iPrevState);
    // The conversation ended: it leaves every channel. Devices left without conversations are
    // removed (listed in Disconnected, mobile streamers counted into iMobileCount) unless they have
    // a push registration (listed in SemiOnline, kept, their Online value set to iLastActive);
    // devices whose default it was have their streams requested again on the new default.
    void LeaveByConnectionDisconnection(CMessagingConnectionContext* pContext, int64_t iLastActive,
                                        std::vector<int32_t>& Disconnected, int32_t& iMobileCount,
                                        std::vector<int32_t>& SemiOnline);
    // The device left the conversation; true when the device was removed.
    bool LeaveDeviceFromConnection(CMessagingConnectionContext* pContext, int32_t iDeviceID,
                                   int32_t& iMobileCount);
    // The device lost its push registration; true when its channel (without conversations) went.
    bool HandleFCMDeviceRemoved(int32_t iDeviceID, int32_t& iMobileCount);
    void ReleaseAllChannels();

    // ---- Devices told to monitors (each walks a snapshot; none told about its own devices) ----

    // Queues on the conversation every device it may be told about.
    void SendDevicesConfiguration(CMessagingConnectionContext* pContext);
    // Queues the devices the conversation may only search for (level 2) whose name is like Name.
    void AnnounceDevicesByName(CMessagingConnectionContext* pContext, const std::wstring& Name);
    // Appends every device the viewer may see at level 3 (with a conversation, as the manager
    // judges it; without one, as the table judges an unlisted user), in device identifier order.
    void AddDevicesSummary(SDevicesSummaryMessage& Summary, CMessagingConnectionContext* pContext,
                           CAccessRightsTable& AccessRights);

    // ---- Periodic work ----

    // Every channel's routing statistics (type 32) to the monitors, and the resend counters of
    // the devices' streams restarted.
    void HandleOneSecondPeriod();
    // Every channel's histories take the changed recording configuration.
    void HandleRecordingConfigurationChange();

private:
    using CChannelsMap = std::map<int32_t, CCaptureDeviceChannel*>;
    // The manager's logger; none without a manager.
    ILogger* GetLogger() const;
    // With the lock held: the channel of the element's device when it holds the conversation.
    CCaptureDeviceChannel* FindChannelForElementLocked(CMessagingConnectionContext* pContext,
                                                       const XmlElement& Element,
                                                       CStickyPtr<CCaptureDeviceChannel>& Holder);
    // With the lock held: takes the entry out (online cleared, the map's reference dropped later
    // by the caller through Released).
    void LeaveDeviceEntryLocked(CChannelsMap::iterator Entry, int32_t& iMobileCount,
                                CCaptureDeviceChannelsVector& Released);

    CMutualExclusion m_Lock;
    CChannelsMap m_Channels;
    CMessagingProtocolManagement* m_pManager = nullptr;
};

} // namespace tvx
