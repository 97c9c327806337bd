#include "manager/monitors/GuestMonitorChannelsManager.h"

#include <limits>

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/monitors/GuestMonitorChannel.h"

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
        Channels.reserve(m_Channels.size());
        for (const auto& Entry : m_Channels)
        {
            Channels.emplace_back(Entry.second);
        }
    }
    for (const CStickyPtr<CGuestMonitorChannel>& Channel : Channels)
    {
        Channel->FlushMergedSendBuffer(ui64Now);
    }
}

} // namespace tvx
