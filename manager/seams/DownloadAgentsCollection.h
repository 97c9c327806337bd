// IDownloadAgentsCollection: the manager's side of the agents that receive files in blocks.
//
// Contract: StartDownload creates an agent for a file offered on a conversation (category,
// directory, name, size, where it is written and whom it reports to) and starts it: it asks the
// peer for the file and acknowledges the blocks that arrive. FindAgent answers the agent with that
// number, referenced into Holder, or null; RemoveAgent ends the agent with the result code
// (1 finished, 3 error: 5 once bytes arrived, 7 rejected), closes and releases it.
//
// Threads: polling threads; ReleaseAllResources also from the control's thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/StickyPtr.h"

namespace tvx
{

class CMessagingConnectionContext;
class IFileDownloadAgent;
class IFileTransferHandler;
class IRandomPositionWriter;

struct SFileDownloadRequest
{
    CMessagingConnectionContext* m_pContext = nullptr;
    int32_t m_iCategory = 0;
    std::wstring m_wsDirectory;
    std::wstring m_wsName;
    uint64_t m_ui64Size = 0;
    IRandomPositionWriter* m_pWriter = nullptr;
    IFileTransferHandler* m_pHandler = nullptr;
};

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
    virtual bool StartDownload(const SFileDownloadRequest& Request) = 0;
};

} // namespace tvx
