/*
 * Keeps a map from device identifier to a raw channel pointer that carries one counted reference,
 * and guards it with m_Lock. Lookups and record intake resolve a channel under the lock, take a
 * reference into the caller's holder and then work on the channel unlocked; the walks that tell
 * monitors about devices run on a referenced snapshot instead. Registration either puts a new
 * channel in the map or merges its configuration into the one already there. The removals of
 * single entries share one helper, which hands the reference to a vector that outlives the lock.
 * SetProtocolManager has to come first for the walks that send: without a manager they return at
 * once.
 */
#include "manager/devices/CaptureDeviceChannelsManager.h"

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/TextUtilities.h"
#include "foundation/XmlElement.h"
#include "manager/MediaRoutesVersion.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/monitors/AccessRightsTable.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MonitorMessage.h"

namespace tvx
{

// The map holds raw pointers, so destroying it alone would leave the reference counts of the
// remaining channels one too high.
CCaptureDeviceChannelsManager::~CCaptureDeviceChannelsManager()
{
    ReleaseAllChannels();
}

// ---- Lookups ----

CCaptureDeviceChannel* CCaptureDeviceChannelsManager::FindDevice(int32_t iDeviceID,
                                                                 CStickyPtr<CCaptureDeviceChannel>& Holder)
{
    TVX_STATE_SCOPE("CDCM::FD");
    CMutualExclusionLock Lock(m_Lock);
    const auto Found = m_Channels.find(iDeviceID);
    if (Found == m_Channels.end())
    {
        return nullptr;
    }
    // The reference is taken while the lock still keeps the entry in place. After the unlock
    // another thread may remove the device, and from then on only Holder keeps the returned
    // pointer valid. On a miss Holder is left as it was.
    Holder = Found->second;
    return Found->second;
}

bool CCaptureDeviceChannelsManager::HasDevice(int32_t iDeviceID)
{
    // The answer can be outdated as soon as the lock is released. A caller that goes on to use the
    // channel needs FindDevice, whose holder keeps it alive.
    CMutualExclusionLock Lock(m_Lock);
    return m_Channels.count(iDeviceID) != 0;
}

bool CCaptureDeviceChannelsManager::ConvertToLocalMediaTime(int32_t iDeviceID, uint64_t& ui64Time)
{
    CStickyPtr<CCaptureDeviceChannel> Channel;
    // An unknown device leaves ui64Time unconverted, so the caller must look at the result before
    // using the value as local time.
    if (FindDevice(iDeviceID, Channel) == nullptr)
    {
        return false;
    }
    ui64Time = static_cast<uint64_t>(Channel->ConvertDeviceTimestamp(static_cast<int64_t>(ui64Time)));
    return true;
}

size_t CCaptureDeviceChannelsManager::GetCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_Channels.size();
}

CCaptureDeviceChannelsVector CCaptureDeviceChannelsManager::CopyChannels()
{
    CCaptureDeviceChannelsVector Snapshot;
    CMutualExclusionLock Lock(m_Lock);
    Snapshot.reserve(m_Channels.size());
    // Each element takes its own reference under the lock, so a device removed during a later walk
    // stays a valid object until the snapshot is destroyed. Such a walk can therefore still meet a
    // channel that has left the map.
    for (const auto& Entry : m_Channels)
    {
        Snapshot.emplace_back(Entry.second);
    }
    return Snapshot;
}

// ---- Devices told to monitors ----

void CCaptureDeviceChannelsManager::SendDevicesConfiguration(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("CDCM::SDC");
    if (pContext == nullptr || m_pManager == nullptr)
    {
        return;
    }
    // The temporary snapshot lives until the loop ends, while its lock was already released inside
    // CopyChannels. Building messages and queueing thus never hold up the map.
    for (const CStickyPtr<CCaptureDeviceChannel>& Channel : CopyChannels())
    {
        // The ownership test comes first, so no messages are built for a conversation that itself
        // carries the device. The device is queued only when the build answers true.
        if (!Channel->HasConnectionContext(pContext) &&
            m_pManager->BuildDeviceMessagesForMonitor(*Channel, nullptr, pContext))
        {
            pContext->QueueDeviceToSend(static_cast<uint32_t>(Channel->GetDeviceID()));
        }
    }
}

void CCaptureDeviceChannelsManager::AnnounceDevicesByName(CMessagingConnectionContext* pContext,
                                                          const std::wstring& Name)
{
    TVX_STATE_SCOPE("CDCM::ADBN");
    // How alike the asked name and a device's name must be.
    constexpr double MINIMUM_SIMILARITY = 0.2;
    if (pContext == nullptr || m_pManager == nullptr)
    {
        return;
    }
    for (const CStickyPtr<CCaptureDeviceChannel>& Channel : CopyChannels())
    {
        const int32_t iDeviceID = Channel->GetDeviceID();
        // The level must equal edalSearchable exactly; a device with any other level, higher ones
        // included, is skipped here. The name comparison stands last so that it runs only for
        // devices that passed the other tests. The bound is inclusive: a similarity of 0.2 is
        // queued, 0.19 is not.
        if (m_pManager->GetDeviceAccessLevel(iDeviceID, pContext) == edalSearchable &&
            !Channel->HasConnectionContext(pContext) &&
            ComputeWordsSimilarity(Name, Channel->GetStatusName()) >= MINIMUM_SIMILARITY)
        {
            pContext->QueueDeviceToSend(static_cast<uint32_t>(iDeviceID));
        }
    }
}

void CCaptureDeviceChannelsManager::AddDevicesSummary(SDevicesSummaryMessage& Summary,
                                                      CMessagingConnectionContext* pContext,
                                                      CAccessRightsTable& AccessRights)
{
    TVX_STATE_SCOPE("CDCM::ADS");
    for (const CStickyPtr<CCaptureDeviceChannel>& Channel : CopyChannels())
    {
        const int32_t iDeviceID = Channel->GetDeviceID();
        // With a conversation its own rights decide and AccessRights is not consulted; without one
        // only the table decides, and there are no own devices to leave out.
        const bool bVisible = pContext != nullptr
                                  ? !Channel->HasConnectionContext(pContext) &&
                                        pContext->HasDeviceAccess(static_cast<uint32_t>(iDeviceID), edalAware)
                                  : AccessRights.IsUnlistedAccessAllowed(iDeviceID, edalAware);
        if (!bVisible)
        {
            continue;
        }
        // The records are fresh for each device, so nothing from the previous one can carry over
        // into this summary entry, and they are read as copies rather than in the live channel.
        CCaptureDeviceConfiguration Configuration;
        CCaptureDeviceStatus Status;
        CCaptureDeviceStatusExtension Extension;
        Channel->CopyConfiguration(Configuration);
        Channel->CopyStatus(Status);
        Channel->CopyStatusExtension(Extension);
        Status.AppendToDevicesSummary(Configuration, Extension, Summary);
    }
}

// ---- Record intake ----

CCaptureDeviceChannel*
CCaptureDeviceChannelsManager::FindChannelForElementLocked(CMessagingConnectionContext* pContext,
                                                           const XmlElement& Element,
                                                           CStickyPtr<CCaptureDeviceChannel>& Holder)
{
    int32_t iDeviceID = 0;
    if (!Element.GetAttributeInt(L"tvx:DeviceID", iDeviceID))
    {
        return nullptr;
    }
    const auto Found = m_Channels.find(iDeviceID);
    // Being registered is not enough: the sending conversation must be one of the device's, or an
    // element naming a foreign identifier could overwrite another device's records. Holder is
    // filled only on success.
    if (Found == m_Channels.end() || !Found->second->HasConnectionContext(pContext))
    {
        return nullptr;
    }
    Holder = Found->second;
    return Found->second;
}

bool CCaptureDeviceChannelsManager::AddCaptureDeviceStatus(
    CMessagingConnectionContext* pContext, const XmlElement& Element,
    CStickyPtr<CCaptureDeviceChannel>& Holder, CMessagingConnectionContext*& pPrevious,
    CStickyPtr<CMessagingConnectionContext>& PreviousHolder)
{
    TVX_STATE_SCOPE("CDCM::ACDS");
    // Cleared before anything can fail, so a refused element never leaves a stale former default
    // with the caller.
    pPrevious = nullptr;
    CCaptureDeviceChannel* pChannel;
    {
        CMutualExclusionLock Lock(m_Lock);
        // Holder receives its reference inside this scope; the bare pChannel stays usable after
        // the unlock only because of it.
        pChannel = FindChannelForElementLocked(pContext, Element, Holder);
    }
    if (pChannel == nullptr)
    {
        return false;
    }
    // The channel is held: its records are read without the map's lock.
    pChannel->UpdateStatus(Element);
    // Only a status moves the device's default conversation; status extensions and rules update
    // their records and leave the default alone.
    pPrevious = pChannel->ReplaceDefaultContext(pContext, PreviousHolder);
    return true;
}

bool CCaptureDeviceChannelsManager::AddCaptureDeviceStatusExtension(CMessagingConnectionContext* pContext,
                                                                    const XmlElement& Element,
                                                                    CStickyPtr<CCaptureDeviceChannel>& Holder)
{
    TVX_STATE_SCOPE("CDCM::ACDSE");
    CCaptureDeviceChannel* pChannel;
    {
        CMutualExclusionLock Lock(m_Lock);
        pChannel = FindChannelForElementLocked(pContext, Element, Holder);
    }
    if (pChannel == nullptr)
    {
        return false;
    }
    pChannel->UpdateStatusExtension(Element);
    return true;
}

bool CCaptureDeviceChannelsManager::AddCaptureDeviceRules(CMessagingConnectionContext* pContext,
                                                          const XmlElement& Element,
                                                          CStickyPtr<CCaptureDeviceChannel>& Holder)
{
    TVX_STATE_SCOPE("CDCM::ACDR");
    CCaptureDeviceChannel* pChannel;
    {
        CMutualExclusionLock Lock(m_Lock);
        pChannel = FindChannelForElementLocked(pContext, Element, Holder);
    }
    if (pChannel == nullptr)
    {
        return false;
    }
    pChannel->UpdateRules(Element);
    return true;
}

// ---- Registration and removal ----

bool CCaptureDeviceChannelsManager::AddNewCaptureDeviceChannel(int32_t iDeviceLimit,
                                                               CCaptureDeviceChannel* pChannel,
                                                               CMessagingConnectionContext* pContext,
                                                               bool& bNewContext, int32_t& iPrevState)
{
    TVX_STATE_SCOPE("CDCM::ANCDC");
    // These presets are already the answer for a device that is not registered yet, and also for a
    // null channel; only the branch for a known device changes them.
    bNewContext = true;
    iPrevState = 0;
    if (pChannel == nullptr)
    {
        return false;
    }
    const int32_t iDeviceID = pChannel->GetDeviceID();
    CMutualExclusionLock Lock(m_Lock);
    const auto Found = m_Channels.find(iDeviceID);
    if (Found == m_Channels.end())
    {
        // Zero or a negative limit means no cap, and testing the sign first keeps a negative value
        // from turning into a huge size_t. With a limit of 5 and 5 channels registered, a sixth
        // device is refused, while a known device coming back never reaches this test.
        if (iDeviceLimit > 0 && m_Channels.size() >= static_cast<size_t>(iDeviceLimit))
        {
            LogRecordIfEnabled(GetLogger(), ellWarning, L"Concurrent Devices Limit Reached",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"ID", iDeviceID);
                                   if (pContext != nullptr)
                                   {
                                       pContext->AddConnectionInfoToLog(Record);
                                   }
                               });
            return false;
        }
        // This is the map's own reference, given back by LeaveDeviceEntryLocked or
        // ReleaseAllChannels. The conversation is not added to the new channel here, unlike for a
        // known device below.
        pChannel->AddRef();
        pChannel->SetOnline(true);
        m_Channels.emplace(iDeviceID, pChannel);
        CMediaRoutesVersion::Advance();
        return true;
    }
    CCaptureDeviceChannel* pRegistered = Found->second;
    // Must be read before the conversation is added below, otherwise the answer would be 1 every
    // time. A device kept with only a push registration has no conversations and so gives 2.
    iPrevState = pRegistered->HasConnectionContexts() ? 1 : 2;
    CCaptureDeviceConfiguration Configuration;
    // For a known device only the configuration is taken from pChannel. The object itself is not
    // stored, and the registered channel keeps its place in the map along with its other records.
    pChannel->CopyConfiguration(Configuration);
    pRegistered->SetConfiguration(Configuration);
    // A device registering again over the same conversation only refreshes its configuration;
    // bNewContext tells the caller that no conversation was added.
    if (pRegistered->HasConnectionContext(pContext))
    {
        bNewContext = false;
        return true;
    }
    // There is no conversation to add, so the answer is false, although the configuration has been
    // taken over by this point.
    if (pContext == nullptr)
    {
        return false;
    }
    pRegistered->AddConnectionContext(pContext);
    return true;
}

ILogger* CCaptureDeviceChannelsManager::GetLogger() const
{
    // Null as long as no manager is set.
    return m_pManager != nullptr ? m_pManager->GetLogger() : nullptr;
}

void CCaptureDeviceChannelsManager::LeaveDeviceEntryLocked(CChannelsMap::iterator Entry,
                                                           int32_t& iMobileCount,
                                                           CCaptureDeviceChannelsVector& Released)
{
    TVX_STATE_SCOPE("CDCM::LDE");
    CCaptureDeviceChannel* pChannel = Entry->second;
    // The count is added to and never reset here, so a caller can sum it over several removals and
    // must set the starting value itself.
    if (pChannel->IsCountedAsMobileStreamer())
    {
        ++iMobileCount;
    }
    pChannel->SetOnline(false);
    // The map's reference goes with the snapshot, after the lock is released.
    Released.emplace_back(pChannel);
    // Released already holds its own reference, so this call cannot drop the last one and destroy
    // the channel while the map is locked.
    pChannel->Release();
    // Entry is invalid from here on; a caller that iterates must have moved past it beforehand.
    m_Channels.erase(Entry);
    CMediaRoutesVersion::Advance();
}

void CCaptureDeviceChannelsManager::LeaveByConnectionDisconnection(CMessagingConnectionContext* pContext,
                                                                   int64_t iLastActive,
                                                                   std::vector<int32_t>& Disconnected,
                                                                   int32_t& iMobileCount,
                                                                   std::vector<int32_t>& SemiOnline)
{
    TVX_STATE_SCOPE("CDCM::LBCD");
    Disconnected.clear();
    SemiOnline.clear();
    // Both vectors are declared outside the locked scope so that their references, possibly the
    // last ones, are dropped only after the unlock.
    CCaptureDeviceChannelsVector Restart;
    CCaptureDeviceChannelsVector Released;
    {
        CMutualExclusionLock Lock(m_Lock);
        for (auto Entry = m_Channels.begin(); Entry != m_Channels.end();)
        {
            CCaptureDeviceChannel* pChannel = Entry->second;
            // The loop steps forward before the entry can be erased. Erasing from a std::map
            // invalidates only the erased iterator, so Entry stays good.
            const auto Current = Entry++;
            if (!pChannel->RemoveConnectionContext(pContext))
            {
                continue;
            }
            // The device is still reachable through another conversation, so it stays registered
            // and is collected for the stream request after the unlock. Whether the lost
            // conversation was the default is not tested here.
            if (pChannel->HasConnectionContexts())
            {
                Restart.emplace_back(pChannel);
                continue;
            }
            const int32_t iDeviceID = Current->first;
            // A device with a push registration stays in the map without conversations and is not
            // marked offline. It leaves later through HandleFCMDeviceRemoved, or gets a
            // conversation again by registering.
            if (m_pManager != nullptr && m_pManager->HasFCMDevice(iDeviceID))
            {
                LogRecordIfEnabled(
                    GetLogger(), ellWarning, L"Leaving a (semi-online) device channel with only an FCM entry",
                    [&](SLogRecord& Record) { Record.AddIntParameter(L"Device-ID", iDeviceID); });
                SemiOnline.push_back(iDeviceID);
                pChannel->SetOnlineTime(iLastActive);
                continue;
            }
            Disconnected.push_back(iDeviceID);
            LeaveDeviceEntryLocked(Current, iMobileCount, Released);
        }
    }
    // Runs after the unlock, on channels kept alive by the references in Restart.
    Restart.RequestStreams(m_pManager);
}

bool CCaptureDeviceChannelsManager::LeaveDeviceFromConnection(CMessagingConnectionContext* pContext,
                                                              int32_t iDeviceID, int32_t& iMobileCount)
{
    TVX_STATE_SCOPE("CDCM::LDFC");
    CStickyPtr<CCaptureDeviceChannel> Restart;
    CCaptureDeviceChannelsVector Released;
    {
        CMutualExclusionLock Lock(m_Lock);
        const auto Found = m_Channels.find(iDeviceID);
        // False covers both an unknown device and one that was not part of this conversation; in
        // neither case is there anything to restart.
        if (Found == m_Channels.end() || !Found->second->RemoveConnectionContext(pContext))
        {
            return false;
        }
        // Losing the last conversation removes the device at once. Push registrations are not
        // looked at here, unlike when a whole conversation ends.
        if (!Found->second->HasConnectionContexts())
        {
            LeaveDeviceEntryLocked(Found, iMobileCount, Released);
            return true;
        }
        Restart = Found->second;
    }
    if (m_pManager != nullptr)
    {
        m_pManager->ApplyDeviceStatusToStreams(Restart.Get(), true);
    }
    // The device lives on with its other conversations, so this false means "not removed" and not
    // that the call had no effect.
    return false;
}

bool CCaptureDeviceChannelsManager::HandleFCMDeviceRemoved(int32_t iDeviceID, int32_t& iMobileCount)
{
    TVX_STATE_SCOPE("CDCM::HFCMDR");
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // released first and the channel's reference after it.
    CCaptureDeviceChannelsVector Released;
    CMutualExclusionLock Lock(m_Lock);
    const auto Found = m_Channels.find(iDeviceID);
    // A device that still has conversations does not depend on its push registration and stays
    // registered.
    if (Found == m_Channels.end() || Found->second->HasConnectionContexts())
    {
        return false;
    }
    LeaveDeviceEntryLocked(Found, iMobileCount, Released);
    return true;
}

void CCaptureDeviceChannelsManager::ReleaseAllChannels()
{
    CChannelsMap Channels;
    {
        CMutualExclusionLock Lock(m_Lock);
        // Swapping empties the map in one step, so the releases below run unlocked and a second
        // call finds nothing left to release. The channels' online state is not touched on this
        // path.
        Channels.swap(m_Channels);
    }
    CMediaRoutesVersion::Advance();
    for (auto& Entry : Channels)
    {
        Entry.second->Release();
    }
}

// ---- Periodic work ----

void CCaptureDeviceChannelsManager::HandleOneSecondPeriod()
{
    TVX_STATE_SCOPE("CDCM::HOSP");
    if (m_pManager == nullptr)
    {
        return;
    }
    // The snapshot is a temporary that lives to the end of this statement, so the channels stay
    // referenced for the whole pass without the map's lock.
    CopyChannels().HandleOneSecondPeriod(m_pManager);
}

void CCaptureDeviceChannelsManager::HandleRecordingConfigurationChange()
{
    TVX_STATE_SCOPE("CDCM::HLRCC");
    CMutualExclusionLock Lock(m_Lock);
    // This walk keeps the lock throughout and takes no references: the map's own keep the channels
    // alive. The channel's handler therefore runs under m_Lock and has to respect the lock order,
    // this lock first and then the channel's.
    for (const auto& Entry : m_Channels)
    {
        Entry.second->HandleRecordingConfigurationChange();
    }
}

} // namespace tvx
