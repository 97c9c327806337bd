/*
 * Keeps the running file upload agents in a map and routes work to them: a stored-file request or
 * a block request packet is matched to an agent by its requester, and a stored-file request
 * without a match gets a new agent. The map owns one reference to each agent, taken at creation
 * and given back when the agent leaves. One collection lock guards the map and the counter, while
 * the caller's holder keeps hold of a found or created agent. An agent is first taken out under
 * that lock and closed after the lock is let go.
 */
#include "recording/UploadAgentsCollection.h"

#include <new>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "manager/LockableHolder.h"
#include "manager/MessagingProtocolManagement.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "recording/FileUploadAgent.h"

namespace tvx
{

CUploadAgentsCollection::CUploadAgentsCollection(CMessagingProtocolManagement* pManager)
    : m_pManager(pManager)
{
}

CUploadAgentsCollection::~CUploadAgentsCollection()
{
    ReleaseAllResources();
}

CFileUploadAgent* CUploadAgentsCollection::CreateAgent(CLockableHolder& Holder)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    auto* pAgent = new (std::nothrow) AutoDeleteThreadObjectImpl<CFileUploadAgent>();
    if (pAgent == nullptr)
    {
        return nullptr;
    }
    const uint32_t uiIndex = ++m_uiCounter;
    // This reference belongs to the map; RemoveAgent or ReleaseAllResources gives it back after
    // closing the agent.
    pAgent->AddRef();
    pAgent->SetAgentIndex(uiIndex);
    pAgent->SetManager(m_pManager);
    // The collection's own logger wins; the manager is asked only when there is none and a manager
    // exists, so a null manager is not dereferenced here.
    pAgent->SetLogger(m_pLogger != nullptr || m_pManager == nullptr ? m_pLogger : m_pManager->GetLogger());
    pAgent->SetCloseCallback(&CUploadAgentsCollection::CloseCallback, this);
    // The size is read before the insertion below: the first agent gets 30000000 / 1 microseconds,
    // the third 30000000 / 3 = 10000000. Agents already held are not given a new limit here.
    pAgent->SetMaximumIdleTime(IDLE_LIMIT_MICROSECONDS / static_cast<int64_t>(m_Agents.size() + 1));
    m_Agents[uiIndex] = pAgent;
    Holder.Assign(pAgent);
    return pAgent;
}

CFileUploadAgent* CUploadAgentsCollection::FindAgent(CMessagingConnectionContext* pContext,
                                                     const uint32_t* puiIds, int32_t iCount, uint32_t uiToken,
                                                     CLockableHolder& Holder)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (auto& Entry : m_Agents)
    {
        if (Entry.second->IsSameRequester(pContext, puiIds, iCount, uiToken))
        {
            Holder.Assign(Entry.second);
            return Entry.second;
        }
    }
    return nullptr;
}

// Erasing under the lock decides who closes the agent: of two callers with the same index one
// finds it and the other returns at once, so the map's reference is released once.
void CUploadAgentsCollection::RemoveAgent(uint32_t uiIndex)
{
    CFileUploadAgent* pAgent = nullptr;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        auto Found = m_Agents.find(uiIndex);
        if (Found == m_Agents.end())
        {
            return;
        }
        pAgent = Found->second;
        m_Agents.erase(Found);
    }
    // The agent's own lock is taken only after the collection's is dropped; the reference taken
    // over from the map is held until the Release below.
    pAgent->Lock(INFINITE_TIMEOUT);
    pAgent->Close();
    pAgent->Unlock();
    pAgent->Release();
}

void CUploadAgentsCollection::CloseCallback(void* pContext, uint32_t uiIndex)
{
    static_cast<CUploadAgentsCollection*>(pContext)->RemoveAgent(uiIndex);
}

size_t CUploadAgentsCollection::GetCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Agents.size();
}

void CUploadAgentsCollection::CloseTrafficPeriods()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (auto& Entry : m_Agents)
    {
        Entry.second->CloseTrafficPeriod();
    }
}

void CUploadAgentsCollection::HandleConnectionTermination(CMessagingConnectionContext* pContext)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // Several agents may share one connection context, so the loop does not stop at the first
    // match.
    for (auto& Entry : m_Agents)
    {
        if (Entry.second->GetConnectionContext() == pContext)
        {
            Entry.second->HandleConnectionTermination();
        }
    }
}

void CUploadAgentsCollection::ReleaseAllResources()
{
    std::vector<CFileUploadAgent*> Agents;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        for (auto& Entry : m_Agents)
        {
            Agents.push_back(Entry.second);
        }
        m_Agents.clear();
    }
    // Closed outside the collection's lock: closing aborts queued tasks, whose notifications
    // take the agents' locks.
    for (CFileUploadAgent* pAgent : Agents)
    {
        pAgent->Lock(INFINITE_TIMEOUT);
        pAgent->Close();
        pAgent->Unlock();
        pAgent->Release();
    }
}

bool CUploadAgentsCollection::StartStoredFileUpload(const SStoredFileUploadRequest& Request)
{
    CLockableHolder Holder;
    // A negative count becomes 0, so the search and SetIdList get the same non-negative length.
    const int32_t iRouteCount = Request.m_iRouteCount > 0 ? Request.m_iRouteCount : 0;
    CFileUploadAgent* pAgent =
        FindAgent(Request.m_pContext, Request.m_puiRoute, iRouteCount, Request.m_uiReceiveToken, Holder);
    if (pAgent != nullptr)
    {
        pAgent->HandleRepeatedRequest();
    }
    else
    {
        pAgent = CreateAgent(Holder);
        if (pAgent == nullptr)
        {
            LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Upload agent creation failure for device");
            return false;
        }
        pAgent->SetTransferMode(eftmBinary);
        pAgent->SetDeviceID(Request.m_uiDeviceID);
        pAgent->SetConnectionContext(Request.m_pContext);
        pAgent->SetIdList(Request.m_puiRoute, iRouteCount);
        pAgent->SetReceiveToken(Request.m_uiReceiveToken);
    }
    // The steps run in this order and the first failure skips the rest; the agent then sends the
    // error packet, and this method does not remove it.
    if (pAgent->Open(Request.m_iCategory, Request.m_wsDirectory, Request.m_wsName) &&
        pAgent->SetUploadLimits(Request.m_ui64Offset, Request.m_ui64Count) && pAgent->StartUpload())
    {
        return true;
    }
    pAgent->SendFileErrorPacket();
    return false;
}

bool CUploadAgentsCollection::HandleBlockRequestPacket(SBinaryPacketFields* pPacket,
                                                       CMessagingConnectionContext* pSource, bool* pbFound)
{
    *pbFound = false;
    CLockableHolder Holder;
    CFileUploadAgent* pAgent =
        FindAgent(pSource, pPacket->m_IdentifierList.data(),
                  static_cast<int32_t>(pPacket->m_IdentifierList.size()), pPacket->m_uiTransferId, Holder);
    if (pAgent == nullptr)
    {
        return false;
    }
    switch (pPacket->m_bptPacketType)
    {
        // Unlike StartStoredFileUpload this does not call Open; it sets new limits from the
        // packet's two values and starts again.
        case ebptRequest33:
            *pbFound = true;
            pAgent->HandleRepeatedRequest();
            return pAgent->SetUploadLimits(pPacket->m_aui64Values[0], pPacket->m_aui64Values[1]) &&
                   pAgent->StartUpload();
        case ebptRequest37:
            *pbFound = true;
            return pAgent->HandleBlockAcknowledge(pPacket->m_aui64Values[0]);
        case ebptRequest55:
            *pbFound = true;
            // The parser checked the count against the packet's length.
            pAgent->HandleMultipleBlocksAcknowledge(pPacket->m_iNumberListCount,
                                                    static_cast<const uint8_t*>(pPacket->m_pNumberList64));
            return true;
        // An agent matched but the type is not handled here, so *pbFound stays false, just as when
        // no agent matches.
        default:
            return false;
    }
}

} // namespace tvx
