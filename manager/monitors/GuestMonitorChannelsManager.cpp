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
    ScheduleSweepLocked();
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

void CGuestMonitorChannelsManager::FlushDueOutput(uint64_t ui64Now)
{
    TVX_STATE_SCOPE("GMCM::FDO");
    std::vector<CStickyPtr<CGuestMonitorChannel>> Channels;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        for (const auto& Entry : m_Channels)
        {
            if (Entry.second->MayHaveDueOutput(ui64Now))
            {
                Channels.emplace_back(Entry.second);
            }
        }
    }
    for (const CStickyPtr<CGuestMonitorChannel>& Channel : Channels)
    {
        Channel->FlushMergedSendBuffer(ui64Now);
    }
}

void CGuestMonitorChannelsManager::SetSweepScheduler(IScheduler* pScheduler)
{
    IScheduler* pFormer = nullptr;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        pFormer = m_pSweepScheduler;
        m_pSweepScheduler = pScheduler;
        if (pScheduler == nullptr)
        {
            m_bSweepQueued = false;
        }
        else if (pFormer == nullptr)
        {
            ScheduleSweepLocked();
        }
    }
    if (pScheduler == nullptr && pFormer != nullptr)
    {
        pFormer->RemoveTask(nullptr, &CGuestMonitorChannelsManager::Sweep);
    }
}

void CGuestMonitorChannelsManager::ScheduleSweepLocked()
{
    if (m_pSweepScheduler != nullptr && !m_bSweepQueued && !m_Channels.empty())
    {
        m_bSweepQueued = m_pSweepScheduler->Schedule(SWEEP_PERIOD, "guest output sweep", nullptr,
                                                     &CGuestMonitorChannelsManager::Sweep, nullptr,
                                                     reinterpret_cast<uintptr_t>(this), 0);
    }
}

void CGuestMonitorChannelsManager::Sweep(IScheduler*, uintptr_t uiRegistry, uintptr_t, bool* pbAgain)
{
    auto* pRegistry = reinterpret_cast<CGuestMonitorChannelsManager*>(uiRegistry);
    pRegistry->FlushDueOutput(GetMonotonicMicroseconds());
    CMutualExclusionLock Lock(pRegistry->m_Lock, INFINITE_TIMEOUT);
    // Decided under the lock that AddChannel takes, so that a channel added meanwhile either
    // finds the sweep still queued or queues a new one.
    *pbAgain = pRegistry->m_pSweepScheduler != nullptr && !pRegistry->m_Channels.empty();
    pRegistry->m_bSweepQueued = *pbAgain;
}

} // namespace tvx
