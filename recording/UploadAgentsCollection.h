// CUploadAgentsCollection: the manager's upload agents, by the index it hands out (the first agent
// gets 1): creates them with their settings, finds them again for repeated requests and block
// request packets and hands them out locked, tells them of terminated conversations, closes their
// traffic periods and closes them all when the manager releases its resources.
//
// Contract: CreateAgent gives a new agent the idle limit 30 s / (agents already held + 1) and this
// collection's RemoveAgent as its close callback. FindAgent answers the first agent, in index
// order, of the same requester (context, id list, token). Found and created agents are handed out
// locked through the caller's holder. RemoveAgent takes an agent out and closes it outside the
// collection's lock; an unknown index does nothing. A terminated conversation only tells its
// agents; their activity checks remove them.
//
// Threads: polling threads; the collection's lock is taken before an agent's, never after.
#pragma once

#include <cstdint>
#include <map>

#include "foundation/MutualExclusion.h"
#include "manager/seams/UploadAgentsCollection.h"

namespace tvx
{

class CFileUploadAgent;
class CLockableHolder;
class CMessagingProtocolManagement;
class ILogger;

class CUploadAgentsCollection : public IUploadAgentsCollection
{
public:
    static constexpr int64_t IDLE_LIMIT_MICROSECONDS = 30000000;

    explicit CUploadAgentsCollection(CMessagingProtocolManagement* pManager);
    ~CUploadAgentsCollection() override;
    CUploadAgentsCollection(const CUploadAgentsCollection&) = delete;
    CUploadAgentsCollection& operator=(const CUploadAgentsCollection&) = delete;

    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }

    CFileUploadAgent* CreateAgent(CLockableHolder& Holder);
    CFileUploadAgent* FindAgent(CMessagingConnectionContext* pContext, const uint32_t* puiIds, int32_t iCount,
                                uint32_t uiToken, CLockableHolder& Holder);
    void RemoveAgent(uint32_t uiIndex);
    size_t GetCount();

    // IUploadAgentsCollection
    void CloseTrafficPeriods() override;
    void HandleConnectionTermination(CMessagingConnectionContext* pContext) override;
    void ReleaseAllResources() override;
    bool StartStoredFileUpload(const SStoredFileUploadRequest& Request) override;
    bool HandleBlockRequestPacket(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pSource,
                                  bool* pbFound) override;

private:
    static void CloseCallback(void* pContext, uint32_t uiIndex);

    CMessagingProtocolManagement* m_pManager;
    ILogger* m_pLogger = nullptr;
    CMutualExclusion m_Lock;
    uint32_t m_uiCounter = 0;
    std::map<uint32_t, CFileUploadAgent*> m_Agents;
};

} // namespace tvx
