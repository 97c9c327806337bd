/*
 * Holds one device's conversations as an ordered vector of counted pointers, where the front
 * position means default. The methods that add, remove, reorder or clear entries do so under
 * m_Lock and call CMediaRoutesVersion::Advance once the vector has changed. The lookups walk the
 * vector under the same lock and fill the caller's CStickyPtr before it is freed. RemoveContext
 * and ReleaseAll take pointers out under the lock and release them after it.
 */
#include "manager/network/ConnectionContextsList.h"

#include <algorithm>
#include <cstdint>

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/MediaRoutesVersion.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MonitorMessage.h"

namespace tvx
{

CConnectionContextsList::~CConnectionContextsList()
{
    ReleaseAll();
}

// Adding a context twice gives two entries with a reference each, and each needs its own
// RemoveContext. The first context added to an empty list becomes the default.
void CConnectionContextsList::AddContext(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("CCL::AdC");
    if (pContext == nullptr)
    {
        return;
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    pContext->AddRef();
    m_Contexts.push_back(pContext);
    CMediaRoutesVersion::Advance();
}

// With the list A, B, removing A answers true and leaves B as the default. Removing B answers
// false, the same answer as for a context that was not in the list.
bool CConnectionContextsList::RemoveContext(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("CCL::RemC");
    CMessagingConnectionContext* pRemoved = nullptr;
    bool bWasDefault = false;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        auto Found = std::find(m_Contexts.begin(), m_Contexts.end(), pContext);
        if (pContext == nullptr || Found == m_Contexts.end())
        {
            return false;
        }
        // The position and the pointer are both read before the erase, which invalidates Found.
        bWasDefault = Found == m_Contexts.begin();
        pRemoved = *Found;
        m_Contexts.erase(Found);
    }
    CMediaRoutesVersion::Advance();
    // The last reference may end the context, which must not run under the list's lock.
    pRemoved->Release();
    return bWasDefault;
}

// Puts pContext at the front and keeps the former default in the list right behind it: A, B, C
// with C becomes C, A, B, and with a new D becomes D, A, B, C. When the answer is null, Previous
// is left untouched.
CMessagingConnectionContext*
CConnectionContextsList::ReplaceDefaultContext(CMessagingConnectionContext* pContext,
                                               CStickyPtr<CMessagingConnectionContext>& Previous)
{
    TVX_STATE_SCOPE("CCL::RepDef");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_Contexts.empty() || m_Contexts.front() == pContext || pContext == nullptr)
    {
        return nullptr;
    }
    CMessagingConnectionContext* pFormer = m_Contexts.front();
    // Referenced while the lock is held, so the caller can still use the former default if another
    // thread removes it right afterwards.
    Previous = pFormer;
    auto Found = std::find(m_Contexts.begin(), m_Contexts.end(), pContext);
    if (Found != m_Contexts.end())
    {
        // Its reference moves with it.
        m_Contexts.erase(Found);
    }
    else
    {
        pContext->AddRef();
    }
    m_Contexts.insert(m_Contexts.begin(), pContext);
    CMediaRoutesVersion::Advance();
    return pFormer;
}

bool CConnectionContextsList::HasContext(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("CCL::FiC");
    if (pContext == nullptr)
    {
        return false;
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return std::find(m_Contexts.begin(), m_Contexts.end(), pContext) != m_Contexts.end();
}

bool CConnectionContextsList::HasContexts()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return !m_Contexts.empty();
}

size_t CConnectionContextsList::GetCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Contexts.size();
}

CMessagingConnectionContext*
CConnectionContextsList::GetDefaultContext(CStickyPtr<CMessagingConnectionContext>& Holder)
{
    TVX_STATE_SCOPE("CCL::GDef");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // For an empty list the null also drops whatever the holder held before.
    Holder = m_Contexts.empty() ? nullptr : m_Contexts.front();
    return Holder.Get();
}

// One pass keeps the best entry so far and replaces it only by a strictly better one, so the
// earlier of two equals stays. With load and priority pairs (500, 1), (200, 3), (200, 2) the
// choice moves from the first to the second and then to the third.
CMessagingConnectionContext*
CConnectionContextsList::GetLeastLoadedContext(CStickyPtr<CMessagingConnectionContext>& Holder)
{
    TVX_STATE_SCOPE("CCL::GMA");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    CMessagingConnectionContext* pChosen = nullptr;
    int iChosenLoad = 0;
    int32_t iChosenPriority = 0;
    for (CMessagingConnectionContext* pContext : m_Contexts)
    {
        const int iLoad = pContext->GetCurrentWriteQueueLength();
        const int32_t iPriority = pContext->GetPriority();
        // The null test takes the first entry whatever its values, so the zeros set above are
        // never compared.
        if (pChosen == nullptr || iLoad < iChosenLoad ||
            (iLoad == iChosenLoad && iPriority < iChosenPriority))
        {
            pChosen = pContext;
            iChosenLoad = iLoad;
            iChosenPriority = iPriority;
        }
    }
    Holder = pChosen;
    return pChosen;
}

std::vector<CStickyPtr<CMessagingConnectionContext>> CConnectionContextsList::CopyContexts()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // The holders are built while the lock is held, so no context can leave the list and end
    // between being read and being referenced.
    return std::vector<CStickyPtr<CMessagingConnectionContext>>(m_Contexts.begin(), m_Contexts.end());
}

int32_t CConnectionContextsList::FindRecording(int32_t iDeviceID, int32_t iVideoChannel,
                                               int32_t iAudioChannel, bool bManualOnly)
{
    TVX_STATE_SCOPE("CCL::FSCR2");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (CMessagingConnectionContext* pContext : m_Contexts)
    {
        if (pContext->IsServerSide())
        {
            continue;
        }
        const int32_t iRecording =
            pContext->GetPeerRecordings().FindRecording(iDeviceID, iVideoChannel, iAudioChannel, bManualOnly);
        // Index 0 is a valid answer; only a negative one sends the search on to the next
        // conversation.
        if (iRecording >= 0)
        {
            return iRecording;
        }
    }
    return -1;
}

void CConnectionContextsList::SetPeerNames(const std::wstring& Name)
{
    TVX_STATE_SCOPE("CCL::SL");
    if (Name.empty())
    {
        return;
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (CMessagingConnectionContext* pContext : m_Contexts)
    {
        pContext->SetPeerName(Name);
    }
}

int CConnectionContextsList::FillRouteStatistics(SMonitorMessage& Message)
{
    TVX_STATE_SCOPE("CCL::FRSM");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    int iAppended = 0;
    for (CMessagingConnectionContext* pContext : m_Contexts)
    {
        if (!pContext->IsServerSide())
        {
            continue;
        }
        SRouteStatisticsEntry Entry;
        if (!pContext->GetTargetName(Entry.m_sAddress))
        {
            continue;
        }
        // The conversation's own counter and its stream's (or its sent bytes'); the sum of two
        // 32-bit counts is held at the field's limit.
        const int64_t iBytes = static_cast<int64_t>(pContext->GetReceivedCounter().m_iLastPeriodBytes) +
                               pContext->GetTrafficCounter().m_iLastPeriodBytes;
        // Two counts of 2,000,000,000 add up to 4,000,000,000 and are stored as 2,147,483,647.
        Entry.m_iSize = static_cast<int32_t>(std::clamp<int64_t>(iBytes, 0, INT32_MAX));
        Message.m_RouteStatistics.push_back(std::move(Entry));
        ++iAppended;
    }
    return iAppended;
}

void CConnectionContextsList::ReleaseAll()
{
    TVX_STATE_SCOPE("CCL::RelA");
    std::vector<CMessagingConnectionContext*> Released;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        // The swap empties the list in one step and hands its references to Released, so a thread
        // that takes the lock next finds no entry that is about to be released.
        Released.swap(m_Contexts);
    }
    CMediaRoutesVersion::Advance();
    for (CMessagingConnectionContext* pContext : Released)
    {
        pContext->Release();
    }
}

} // namespace tvx
