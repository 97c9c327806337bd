// IDownloadAgentsCollection: the manager's side of the agents that receive files in blocks.
//
// Contract: FindAgent answers the agent with that number, referenced into Holder, or null;
// RemoveAgent ends the agent with the result code (1 finished, 3 error), closes and releases it.
//
// Threads: polling threads; ReleaseAllResources also from the control's thread.
#pragma once

#include <cstdint>

#include "foundation/StickyPtr.h"

namespace tvx
{

class CMessagingConnectionContext;
class IFileDownloadAgent;

class IDownloadAgentsCollection
{
public:
    virtual ~IDownloadAgentsCollection() = default;

    virtual void SetMaxPacketDataSize(int32_t iSize) = 0;
    virtual void CloseTrafficPeriods() = 0;
    virtual void HandleConnectionTermination(CMessagingConnectionContext* pContext) = 0;
    virtual IFileDownloadAgent* FindAgent(uint32_t uiAgentNumber, CStickyPtr<IFileDownloadAgent>& Holder) = 0;
    virtual void RemoveAgent(uint32_t uiAgentNumber, int32_t iResult) = 0;
    virtual void ReleaseAllResources() = 0;
};

} // namespace tvx
