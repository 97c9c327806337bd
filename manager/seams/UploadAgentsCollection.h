// IUploadAgentsCollection: the manager's side of the agents that send files to peers in blocks.
//
// Threads: polling threads; ReleaseAllResources also from the control's thread.
#pragma once

namespace tvx
{

class CMessagingConnectionContext;

class IUploadAgentsCollection
{
public:
    virtual ~IUploadAgentsCollection() = default;

    virtual void CloseTrafficPeriods() = 0;
    virtual void HandleConnectionTermination(CMessagingConnectionContext* pContext) = 0;
    virtual void ReleaseAllResources() = 0;
};

} // namespace tvx
