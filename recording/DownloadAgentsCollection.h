// CDownloadAgentsCollection: the manager's download agents, by the receive token it hands out
// (the first agent gets 1): creates and starts them for offered files, finds them for received
// blocks and packets, ends the agents of a terminated conversation, closes their traffic periods
// and ends them all when the manager releases its resources.
//
// Contract: found and created agents are handed out with a reference through the caller's holder.
// RemoveAgent takes the agent out and ends it outside the collection's lock (a non-zero result
// replaces the agent's: 3 becomes 5 once bytes arrived); an unknown token does nothing. A
// terminated conversation ends its agents at once, their results kept.
//
// Threads: polling threads; the collection's lock is taken before an agent's, never after.
#pragma once

#include <cstdint>
#include <map>

#include "foundation/MutualExclusion.h"
#include "manager/seams/DownloadAgentsCollection.h"

namespace tvx
{

class CFileDownloadAgent;
class CMessagingProtocolManagement;
class ILogger;

class CDownloadAgentsCollection : public IDownloadAgentsCollection
{
public:
    explicit CDownloadAgentsCollection(CMessagingProtocolManagement* pManager);
    ~CDownloadAgentsCollection() override;
    CDownloadAgentsCollection(const CDownloadAgentsCollection&) = delete;
    CDownloadAgentsCollection& operator=(const CDownloadAgentsCollection&) = delete;

    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    // Replaces the agents' activity-check interval (0: by the conversation's kind).
    void SetCheckIntervalOverride(int64_t iMicroseconds) { m_iCheckIntervalOverride = iMicroseconds; }

    CFileDownloadAgent* CreateAgent(CStickyPtr<CFileDownloadAgent>& Holder);
    size_t GetCount();

    // IDownloadAgentsCollection
    void SetMaxPacketDataSize(int32_t iSize) override { m_iMaxPacketDataSize = iSize; }
    void CloseTrafficPeriods() override;
    void HandleConnectionTermination(CMessagingConnectionContext* pContext) override;
    IFileDownloadAgent* FindAgent(uint32_t uiAgentNumber, CStickyPtr<IFileDownloadAgent>& Holder) override;
    void RemoveAgent(uint32_t uiAgentNumber, int32_t iResult) override;
    void ReleaseAllResources() override;
    bool StartDownload(const SFileDownloadRequest& Request) override;

private:
    CMessagingProtocolManagement* m_pManager;
    ILogger* m_pLogger = nullptr;
    int32_t m_iMaxPacketDataSize = 0;
    int64_t m_iCheckIntervalOverride = 0;
    CMutualExclusion m_Lock;
    uint32_t m_uiCounter = 0;
    std::map<uint32_t, CFileDownloadAgent*> m_Agents;
};

} // namespace tvx
