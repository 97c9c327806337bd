/*
 * Keeps a list of monitor channels sorted by identifier and picks from it who receives a message,
 * a packet or a device announcement. A distribution runs in two stages: channels are chosen into a
 * CMonitorChannelsVector, then the send goes through that vector. Device messages are chosen by
 * ChooseMessageMonitors, packets and announcements by ChooseReadyMonitors, and the end of a device
 * by a loop of its own. Lookups, removal and snapshots share m_Channels under m_Lock, and
 * references taken there keep a channel usable after the lock is released.
 */
#include "manager/monitors/MonitorChannelsManager.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "manager/MediaRoutesVersion.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorChannelsVector.h"
#include "manager/monitors/MonitorMessageRound.h"
#include "manager/monitors/MonitorRoutes.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "transport/PacketsSender.h"

namespace tvx
{

CMonitorChannelsManager::~CMonitorChannelsManager()
{
    ReleaseAllMonitors();
}

size_t CMonitorChannelsManager::GetCount()
{
    // The number can be out of date as soon as the lock is released, so it must not be used to
    // index or to predict a later snapshot.
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Channels.size();
}

int32_t CMonitorChannelsManager::AddChannel(CMonitorChannel* pChannel)
{
    if (pChannel == nullptr)
    {
        return 0;
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // Identifiers are never given twice; after the largest one no monitor is registered.
    if (m_iIdentifierCounter == std::numeric_limits<int32_t>::max())
    {
        return 0;
    }
    // Incremented before use: the counter starts at 0, so the first channel gets 1 and 0 stays
    // free to mean failure.
    const int32_t iMonitorId = ++m_iIdentifierCounter;
    // Written under the lock, before the entry exists, so that a thread that finds the channel
    // sees its identifier already set.
    pChannel->SetMonitorId(iMonitorId);
    pChannel->AddRef();
    // Appending keeps the list sorted because the new identifier is larger than all earlier ones;
    // FindLocked's binary search depends on that order.
    m_Channels.emplace_back(iMonitorId, pChannel);
    return iMonitorId;
}

std::vector<CMonitorChannelsManager::SEntry>::iterator CMonitorChannelsManager::FindLocked(int32_t iMonitorId)
{
    const auto Found = std::lower_bound(m_Channels.begin(), m_Channels.end(), iMonitorId,
                                        [](const SEntry& Entry, int32_t iId) { return Entry.first < iId; });
    // lower_bound gives the first entry not below the identifier, which may be a different one:
    // with 1, 2 and 5 registered, a search for 3 stops at 5 and must answer the end. The end is
    // tested first because it cannot be dereferenced.
    return Found != m_Channels.end() && Found->first == iMonitorId ? Found : m_Channels.end();
}

CMonitorChannel* CMonitorChannelsManager::FindMonitorChannel(int32_t iMonitorId,
                                                             CStickyPtr<CMonitorChannel>& Holder)
{
    TVX_STATE_SCOPE("MCM::FMC");
    // Cleared first, so an unknown identifier yields null instead of the channel of an earlier
    // search.
    Holder = nullptr;
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const auto Found = FindLocked(iMonitorId);
    if (Found != m_Channels.end())
    {
        // Filled under the lock, while the registry's own reference still keeps the channel alive
        // against a concurrent removal.
        Holder = Found->second;
    }
    return Holder.Get();
}

void CMonitorChannelsManager::FindMonitorChannels(const int32_t* piMonitorIds, size_t uCount,
                                                  CStickyPtr<CMonitorChannel>* pHolders)
{
    TVX_STATE_SCOPE("MCM::FMCs");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // The lock spans the whole loop, so all the answers reflect one state of the registry. An
    // identifier that occurs twice simply fills two slots with the same channel.
    for (size_t i = 0; i < uCount; ++i)
    {
        const auto Found = FindLocked(piMonitorIds[i]);
        pHolders[i] = Found != m_Channels.end() ? Found->second : nullptr;
    }
}

bool CMonitorChannelsManager::RemoveMonitorChannel(ICaptureDeviceCommandSender* pSender, int32_t iMonitorId)
{
    TVX_STATE_SCOPE("MCM::LMC");
    CMonitorChannel* pChannel = nullptr;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        const auto Found = FindLocked(iMonitorId);
        if (Found == m_Channels.end())
        {
            return false;
        }
        // Erasing the entry does not release the channel: the registry's reference passes to this
        // call and keeps the channel alive until the Release below. Of two threads removing the
        // same identifier, one finds the entry and the other returns false, so that reference is
        // released once.
        pChannel = Found->second;
        m_Channels.erase(Found);
    }
    // A route kept for the channel no longer holds.
    CMediaRoutesVersion::Advance();
    // The calls end through the command routing, which must not run under the registry's lock.
    pChannel->EndDeviceCalls(pSender);
    pChannel->SetConnectionContext(nullptr);
    pChannel->Release();
    return true;
}

// Empties the registry in one step and then lets the channels go outside the lock. Unlike
// RemoveMonitorChannel it ends no device calls. The identifier counter is kept, so channels added
// afterwards continue the numbering, and a second call finds nothing to release.
void CMonitorChannelsManager::ReleaseAllMonitors()
{
    TVX_STATE_SCOPE("MCM::LAM");
    std::vector<SEntry> Channels;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        Channels.swap(m_Channels);
    }
    // Comes after the swap, because a route looked up in the old list between the two steps would
    // otherwise pass for a current one.
    CMediaRoutesVersion::Advance();
    for (auto& Entry : Channels)
    {
        // A channel and its conversation hold each other.
        Entry.second->SetConnectionContext(nullptr);
        Entry.second->Release();
    }
}

void CMonitorChannelsManager::TakeSnapshot(CMonitorChannelsVector& Snapshot)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (const auto& Entry : m_Channels)
    {
        // Insert takes its reference while the lock still guarantees the registry's own, so a
        // channel removed a moment later stays valid for the snapshot's user.
        Snapshot.Insert(Entry.second);
    }
}

int32_t CMonitorChannelsManager::SendCaptureDeviceToMonitors(CCaptureDeviceChannel* pDevice,
                                                             int32_t iDeviceID)
{
    TVX_STATE_SCOPE("MCM::SCDTM");
    CMonitorChannelsVector Chosen;
    // Announcing a device asks for the same level as hearing its messages, whatever feature is
    // used later.
    ChooseReadyMonitors(pDevice, iDeviceID, DEVICE_AWARE_LEVEL, Chosen);
    for (size_t i = 0; i < Chosen.GetCount(); ++i)
    {
        CStickyPtr<CMessagingConnectionContext> Context;
        // The conversation is fetched again, since it may have gone after the choice; such a
        // channel is passed over here but remains in the returned count.
        if (Chosen[i]->GetConnectionContext(Context) != nullptr)
        {
            Context->QueueDeviceToSend(static_cast<uint32_t>(iDeviceID));
        }
    }
    return static_cast<int32_t>(Chosen.GetCount());
}

void CMonitorChannelsManager::TakeCandidates(std::vector<SMonitorRoute>& Candidates)
{
    CMonitorChannelsVector Snapshot;
    TakeSnapshot(Snapshot);
    Candidates.reserve(Snapshot.GetCount());
    for (size_t i = 0; i < Snapshot.GetCount(); ++i)
    {
        SMonitorRoute Candidate;
        Candidate.m_Channel = Snapshot[i];
        // The result is not tested: a channel without a conversation is still listed, with a null
        // context, and ChooseMessageMonitors skips it.
        Snapshot[i]->GetConnectionContext(Candidate.m_Context);
        Candidates.push_back(std::move(Candidate));
    }
}

void CMonitorChannelsManager::ChooseMessageMonitors(CCaptureDeviceChannel* pDevice, int32_t iDeviceID,
                                                    bool bOpenedPass, CMonitorChannelsVector& Chosen)
{
    // An open message round takes the candidates once for all its choices.
    CMonitorMessageRound* const pRound = CMonitorMessageRound::Current();
    std::optional<std::vector<SMonitorRoute>> Own;
    // Without an open round the list lives in Own and is gone when this call returns. With one,
    // the first choice fills the round's list and later choices reuse it.
    std::optional<std::vector<SMonitorRoute>>& Candidates = pRound != nullptr ? pRound->Candidates() : Own;
    if (!Candidates)
    {
        TakeCandidates(Candidates.emplace());
    }
    for (const SMonitorRoute& Candidate : *Candidates)
    {
        CMessagingConnectionContext* const pContext = Candidate.m_Context.Get();
        if (pContext == nullptr || CMonitorChannel::IsDeviceConversation(pDevice, pContext) ||
            !pContext->AreMediaMessagesEnabled())
        {
            continue;
        }
        // With bOpenedPass, a conversation that is not server side skips the device tests below.
        // SendMessageToMonitors asks for this; SendMessageToDeviceMonitors does not, so there such
        // a conversation is tested like the others.
        const bool bUnconditional = bOpenedPass && !pContext->IsServerSide();
        // A monitor hears of a device only after it has been given the device's information;
        // until then the device is queued for it instead (the queue answers 0 once it was given).
        if (iDeviceID != 0 && !bUnconditional &&
            (!pContext->IsSecureEnough() ||
             !Candidate.m_Channel->HasDeviceAccess(iDeviceID, m_pAccessRights, DEVICE_AWARE_LEVEL) ||
             pContext->QueueDeviceToSend(static_cast<uint32_t>(iDeviceID)) != 0))
        {
            // The tests above run in order and stop at the first that fails, so a device is queued
            // just for a monitor that has passed the security and access tests. Identifier 0 skips
            // them all and queues nothing.
            continue;
        }
        Chosen.Insert(Candidate.m_Channel.Get());
    }
}

int32_t CMonitorChannelsManager::SendMessageToDeviceMonitors(const uint8_t* pbyData, int32_t iLength,
                                                             CCaptureDeviceChannel* pDevice,
                                                             int32_t iDeviceID, uint32_t uiSendFlags)
{
    TVX_STATE_SCOPE("MCM::SMTM1");
    CMonitorChannelsVector Chosen;
    // Without a device channel the identifier is replaced by 0, so the message goes to each
    // conversation with media messages enabled, whatever iDeviceID the caller gave.
    ChooseMessageMonitors(pDevice, pDevice != nullptr ? iDeviceID : 0, false, Chosen);
    return Chosen.SendMonitorTextMessage(pbyData, iLength, uiSendFlags);
}

int32_t CMonitorChannelsManager::SendDeviceEndToMonitors(const uint8_t* pbyData, int32_t iLength,
                                                         int32_t iDeviceID, uint32_t uiSendFlags)
{
    TVX_STATE_SCOPE("MCM::SDETM");
    CMonitorChannelsVector Snapshot;
    TakeSnapshot(Snapshot);
    CMonitorChannelsVector Chosen;
    // No access level is asked and no device is queued here: what counts for a server-side
    // conversation is whether the device was announced on it.
    for (size_t i = 0; i < Snapshot.GetCount(); ++i)
    {
        CMonitorChannel* pChannel = Snapshot[i];
        CStickyPtr<CMessagingConnectionContext> Context;
        if (pChannel->GetConnectionContext(Context) == nullptr || !Context->AreMediaMessagesEnabled() ||
            (Context->IsServerSide() && !Context->IsDeviceAnnounced(static_cast<uint32_t>(iDeviceID))))
        {
            continue;
        }
        Chosen.Insert(pChannel);
    }
    return Chosen.SendMonitorTextMessage(pbyData, iLength, uiSendFlags);
}

int32_t CMonitorChannelsManager::SendMessageToMonitors(const uint8_t* pbyData, int32_t iLength,
                                                       int32_t iDeviceID, uint32_t uiSendFlags)
{
    TVX_STATE_SCOPE("MCM::SMTM2");
    CMonitorChannelsVector Chosen;
    // With no device channel given, there is no device connection to name for exclusion; a nonzero
    // iDeviceID still subjects server-side conversations to the access tests.
    ChooseMessageMonitors(nullptr, iDeviceID, true, Chosen);
    return Chosen.SendMonitorTextMessage(pbyData, iLength, uiSendFlags);
}

void CMonitorChannelsManager::ChooseReadyMonitors(CCaptureDeviceChannel* pDevice, int32_t iDeviceID,
                                                  int32_t iRequiredLevel, CMonitorChannelsVector& Chosen)
{
    CMonitorChannelsVector Snapshot;
    TakeSnapshot(Snapshot);
    for (size_t i = 0; i < Snapshot.GetCount(); ++i)
    {
        CMonitorChannel* pChannel = Snapshot[i];
        CStickyPtr<CMessagingConnectionContext> Context;
        // The order matters: GetConnectionContext fills Context, and the tests after it
        // dereference it. The device's own connection is ruled out first, so a device is not sent
        // its own data.
        if (pChannel->IsOnDeviceConnection(pDevice) || pChannel->GetConnectionContext(Context) == nullptr ||
            !Context->AreMediaMessagesEnabled() || !Context->CanSendFileData() ||
            !pChannel->HasDeviceAccess(iDeviceID, m_pAccessRights, iRequiredLevel))
        {
            continue;
        }
        Chosen.Insert(pChannel);
    }
}

int32_t CMonitorChannelsManager::ChooseDevicePacketMonitors(CCaptureDeviceChannel* pDevice, int32_t iDeviceID,
                                                            int32_t iFeature, CMonitorChannelsVector& Chosen)
{
    // The feature decides the level, so one monitor can be chosen for one feature of a device and
    // left out for another.
    ChooseReadyMonitors(pDevice, iDeviceID, GetRequiredAccessLevel(iFeature), Chosen);
    return static_cast<int32_t>(Chosen.GetCount());
}

int32_t CMonitorChannelsManager::SendDevicePacketToMonitors(SBinaryPacketFields* pPacket,
                                                            CCaptureDeviceChannel* pDevice, int32_t iDeviceID,
                                                            int32_t iFeature)
{
    TVX_STATE_SCOPE("MCM::SDPTM");
    CMonitorChannelsVector Chosen;
    const int32_t iChosen = ChooseDevicePacketMonitors(pDevice, iDeviceID, iFeature, Chosen);
    // Each send adds its own pending completion to the packet. When nobody was chosen, the packet
    // is left untouched and the result is 0.
    Chosen.SendDataPacket(pPacket);
    return iChosen;
}

} // namespace tvx
