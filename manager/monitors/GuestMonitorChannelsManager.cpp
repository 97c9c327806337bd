#include "manager/monitors/GuestMonitorChannelsManager.h"

#include <limits>

#include "foundation/MutualExclusionLock.h"
#include "foundation/Scheduler.h"
#include "foundation/StateScope.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "platform/os/Clock.h"

namespace tvx
{

CGuestMonitorChannelsManager::~CGuestMonitorChannelsManager()
{
    ReleaseAllChannels();
}

int32_t CGuestMonitorChannelsManager::AddChannel(CGuestMonitorChannel* pChannel)
{
    if (pChannel == nullptr)
    {
        return 0;
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // After the largest identifier the count starts again at 1, past those still in use.
    do
    {
        m_iIdentifierCounter =
            m_iIdentifierCounter == std::numeric_limits<int32_t>::max() ? 1 : m_iIdentifierCounter + 1;
    } while (m_Channels.count(m_iIdentifierCounter) != 0);
    pChannel->AddRef();
    m_Channels.emplace(m_iIdentifierCounter, pChannel);
    pChannel->SetGuestID(m_iIdentifierCounter);
    pChannel->SetRegistry(this);
    // Bytes that already wait for their delay asked no sweep of this registry.
    if (pChannel->IsWaiting())
    {
        QueueSweep();
    }
    return m_iIdentifierCounter;
}

CGuestMonitorChannel* CGuestMonitorChannelsManager::FindChannel(int32_t iGuestID,
                                                                CStickyPtr<CGuestMonitorChannel>& Holder)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    auto Found = m_Channels.find(iGuestID);
    Holder = Found != m_Channels.end() ? Found->second : nullptr;
    return Holder.Get();
}

void CGuestMonitorChannelsManager::FindChannels(const std::vector<int32_t>& SortedIDs,
                                                std::vector<CStickyPtr<CGuestMonitorChannel>>& Found)
{
    Found.clear();
    Found.reserve(SortedIDs.size());
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (const int32_t iGuestID : SortedIDs)
    {
        const auto At = m_Channels.find(iGuestID);
        if (At != m_Channels.end())
        {
            Found.emplace_back(At->second);
        }
    }
}

bool CGuestMonitorChannelsManager::DeleteChannel(int32_t iGuestID)
{
    CGuestMonitorChannel* pChannel = nullptr;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        auto Found = m_Channels.find(iGuestID);
        if (Found == m_Channels.end())
        {
            return false;
        }
        pChannel = Found->second;
        m_Channels.erase(Found);
    }
    // Outside the registry's lock: a flush under the channel's lock may be asking for the sweep.
    pChannel->SetRegistry(nullptr);
    pChannel->Release();
    return true;
}

void CGuestMonitorChannelsManager::ReleaseAllChannels()
{
    TVX_STATE_SCOPE("GMCM::RelAllChs");
    std::map<int32_t, CGuestMonitorChannel*> Channels;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        Channels.swap(m_Channels);
    }
    for (auto& Entry : Channels)
    {
        Entry.second->SetRegistry(nullptr);
        Entry.second->Release();
    }
}

int32_t CGuestMonitorChannelsManager::AllocatePortPair()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const int32_t iPort = m_iNextRtpPort;
    m_iNextRtpPort = iPort + 2 > LAST_RTP_PORT ? FIRST_RTP_PORT : iPort + 2;
    return iPort;
}

size_t CGuestMonitorChannelsManager::GetCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Channels.size();
}

bool CGuestMonitorChannelsManager::FlushDueOutput(uint64_t ui64Now)
{
    TVX_STATE_SCOPE("GMCM::FDO");
    std::vector<CStickyPtr<CGuestMonitorChannel>> Channels;
    // A guest whose bytes are not due yet holds them for a later sweep.
    bool bHeld = false;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        for (const auto& Entry : m_Channels)
        {
            if (Entry.second->MayHaveDueOutput(ui64Now))
            {
                Channels.emplace_back(Entry.second);
            }
            else
            {
                bHeld = Entry.second->IsWaiting() || bHeld;
            }
        }
    }
    for (const CStickyPtr<CGuestMonitorChannel>& Channel : Channels)
    {
        bHeld = Channel->FlushMergedSendBuffer(ui64Now) || bHeld;
    }
    return bHeld;
}

void CGuestMonitorChannelsManager::SetSweepScheduler(IScheduler* pScheduler)
{
    IScheduler* pFormer = nullptr;
    {
        CMutualExclusionLock Lock(m_SweepLock, INFINITE_TIMEOUT);
        pFormer = m_pSweepScheduler;
        m_pSweepScheduler = pScheduler;
        if (pScheduler == nullptr)
        {
            m_bSweepQueued = false;
            m_bSweepAsked.store(false);
        }
    }
    if (pScheduler == nullptr && pFormer != nullptr)
    {
        pFormer->RemoveTask(nullptr, &CGuestMonitorChannelsManager::Sweep);
    }
}

void CGuestMonitorChannelsManager::QueueSweep()
{
    // Asked since the running or queued sweep began: it comes back for this channel too. Merged
    // guests ask at every packet, so the common case takes no lock.
    if (m_bSweepAsked.load())
    {
        return;
    }
    CMutualExclusionLock Lock(m_SweepLock, INFINITE_TIMEOUT);
    if (m_bSweepQueued)
    {
        m_bSweepAsked.store(true);
        return;
    }
    if (m_pSweepScheduler != nullptr)
    {
        m_bSweepQueued = m_pSweepScheduler->Schedule(SWEEP_PERIOD, "guest output sweep", nullptr,
                                                     &CGuestMonitorChannelsManager::Sweep, nullptr,
                                                     reinterpret_cast<uintptr_t>(this), 0);
    }
}

void CGuestMonitorChannelsManager::Sweep(IScheduler*, uintptr_t uiRegistry, uintptr_t, bool* pbAgain)
{
    auto* pRegistry = reinterpret_cast<CGuestMonitorChannelsManager*>(uiRegistry);
    {
        // Channels that asked before this run are flushed by it; those that ask from now on are
        // seen below.
        CMutualExclusionLock Lock(pRegistry->m_SweepLock, INFINITE_TIMEOUT);
        pRegistry->m_bSweepAsked.store(false);
    }
    const bool bHeld = pRegistry->FlushDueOutput(GetMonotonicMicroseconds());
    CMutualExclusionLock Lock(pRegistry->m_SweepLock, INFINITE_TIMEOUT);
    // Decided under the lock that QueueSweep takes, so that a channel that began to hold bytes
    // meanwhile either finds the sweep still queued (and is seen here) or queues a new one.
    *pbAgain = pRegistry->m_pSweepScheduler != nullptr && (bHeld || pRegistry->m_bSweepAsked.load());
    pRegistry->m_bSweepAsked.store(false);
    pRegistry->m_bSweepQueued = *pbAgain;
}

} // namespace tvx
