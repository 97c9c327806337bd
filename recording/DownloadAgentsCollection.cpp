/*
 * Owns the running file downloads in a map from receive token to agent, guarded by one lock.
 * StartDownload creates, sets up and starts an agent; it leaves the map when its connection ends,
 * when RemoveAgent is called or when everything is released. Whichever of these takes the entry
 * out of the map also ends the transfer and gives up the map's reference, so this happens once per
 * agent.
 */
#include "recording/DownloadAgentsCollection.h"

#include <new>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "manager/MessagingProtocolManagement.h"
#include "recording/FileDownloadAgent.h"

namespace tvx
{

CDownloadAgentsCollection::CDownloadAgentsCollection(CMessagingProtocolManagement* pManager)
    : m_pManager(pManager)
{
}

CDownloadAgentsCollection::~CDownloadAgentsCollection()
{
    ReleaseAllResources();
}

CFileDownloadAgent* CDownloadAgentsCollection::CreateAgent(CStickyPtr<CFileDownloadAgent>& Holder)
{
    // Held to the end, so the token is unique among concurrent calls and no other thread finds the
    // agent before its manager and logger are set.
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    auto* pAgent = new (std::nothrow) AutoDeleteThreadObjectImpl<CFileDownloadAgent>();
    if (pAgent == nullptr)
    {
        return nullptr;
    }
    const uint32_t uiToken = ++m_uiCounter;
    // This reference belongs to the map entry; the Release calls in the removing methods give it
    // back.
    pAgent->AddRef();
    pAgent->SetReceiveToken(uiToken);
    pAgent->SetManager(m_pManager);
    // The collection's own logger comes first, then the manager's; with neither, the agent gets
    // null.
    pAgent->SetLogger(m_pLogger != nullptr || m_pManager == nullptr ? m_pLogger : m_pManager->GetLogger());
    pAgent->SetCheckIntervalOverride(m_iCheckIntervalOverride);
    m_Agents[uiToken] = pAgent;
    Holder = pAgent;
    return pAgent;
}

size_t CDownloadAgentsCollection::GetCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return m_Agents.size();
}

// The lock stays held during the calls, which keeps the agents in the map and therefore
// referenced.
void CDownloadAgentsCollection::CloseTrafficPeriods()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (auto& Entry : m_Agents)
    {
        Entry.second->CloseTrafficPeriod();
    }
}

void CDownloadAgentsCollection::HandleConnectionTermination(CMessagingConnectionContext* pContext)
{
    // Agents are taken out under the lock but ended after it is released, so the work in
    // EndTransfer does not hold up other callers. The list carries the map's references until
    // then.
    std::vector<CFileDownloadAgent*> Ended;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        for (auto Entry = m_Agents.begin(); Entry != m_Agents.end();)
        {
            if (Entry->second->GetConnectionContext() == pContext)
            {
                Ended.push_back(Entry->second);
                Entry = m_Agents.erase(Entry);
            }
            else
            {
                ++Entry;
            }
        }
    }
    for (CFileDownloadAgent* pAgent : Ended)
    {
        pAgent->EndTransfer();
        pAgent->Release();
    }
}

IFileDownloadAgent* CDownloadAgentsCollection::FindAgent(uint32_t uiAgentNumber,
                                                         CStickyPtr<IFileDownloadAgent>& Holder)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    auto Found = m_Agents.find(uiAgentNumber);
    if (Found == m_Agents.end())
    {
        Holder = nullptr;
        return nullptr;
    }
    // Filled while the lock is held, before another thread can remove the agent and release it.
    Holder = Found->second;
    return Found->second;
}

// An unknown number is ignored, so a second removal does no harm. An iResult of 0 leaves the
// agent's own result as it is; another value is set before EndTransfer, so the ending already sees
// it.
void CDownloadAgentsCollection::RemoveAgent(uint32_t uiAgentNumber, int32_t iResult)
{
    CFileDownloadAgent* pAgent = nullptr;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        auto Found = m_Agents.find(uiAgentNumber);
        if (Found == m_Agents.end())
        {
            return;
        }
        pAgent = Found->second;
        m_Agents.erase(Found);
    }
    if (iResult != 0)
    {
        pAgent->SetResult(iResult);
    }
    pAgent->EndTransfer();
    pAgent->Release();
}

void CDownloadAgentsCollection::ReleaseAllResources()
{
    std::vector<CFileDownloadAgent*> Agents;
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        for (auto& Entry : m_Agents)
        {
            Agents.push_back(Entry.second);
        }
        m_Agents.clear();
    }
    for (CFileDownloadAgent* pAgent : Agents)
    {
        pAgent->EndTransfer();
        pAgent->Release();
    }
}

bool CDownloadAgentsCollection::StartDownload(const SFileDownloadRequest& Request)
{
    CStickyPtr<CFileDownloadAgent> Agent;
    if (CreateAgent(Agent) == nullptr)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Download agent creation failure");
        return false;
    }
    // The whole request is handed over before Start, which may finish the agent on the spot.
    Agent->SetConnectionContext(Request.m_pContext);
    Agent->SetFileDetails(Request.m_iCategory, Request.m_wsDirectory, Request.m_wsName, 0);
    Agent->SetFileSize(Request.m_ui64Size);
    Agent->SetWriter(Request.m_pWriter);
    Agent->SetTransferHandler(Request.m_pHandler);
    const bool bStarted = Agent->Start();
    if (Agent->IsFinished())
    {
        // An empty file is whole before anything arrives; a range that cannot be asked for ended
        // the agent already.
        const uint32_t uiToken = Agent->GetReceiveToken();
        const int32_t iResult = Agent->IsDone() ? edrComplete : edrNone;
        // The token was read first because the agent is out of reach from here on. Dropping the
        // local holder leaves the removal to end the map's entry.
        Agent = nullptr;
        RemoveAgent(uiToken, iResult);
    }
    // Can be true although the agent is already gone from the collection, as with an empty file.
    return bStarted;
}

} // namespace tvx
