// IUploadAgentsCollection: the manager's side of the agents that send files to peers in blocks.
//
// Contract: StartStoredFileUpload finds the agent of the requester (context, route, token) and
// treats the request as a repeated one, or creates one (binary mode, the device id, the route and
// the token); then it opens the file of the category, directory and name, sets the range (count 0:
// the rest of the file) and starts. A failure once the agent exists sends the requester a file
// transfer error packet; the agent stays until its activity check removes it. False on any
// failure. HandleBlockRequestPacket hands a block range request (33), a block acknowledgement (37)
// or several (55) to the agent of the source context, the packet's id list and its token: *pbFound
// tells whether there was one; the result is the agent's answer.
//
// Threads: polling threads; ReleaseAllResources also from the control's thread.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class CMessagingConnectionContext;
struct SBinaryPacketFields;

struct SStoredFileUploadRequest
{
    CMessagingConnectionContext* m_pContext = nullptr;
    const uint32_t* m_puiRoute = nullptr;
    int32_t m_iRouteCount = 0;
    uint32_t m_uiReceiveToken = 0;
    uint32_t m_uiDeviceID = 0;
    int32_t m_iCategory = 0;
    std::wstring m_wsDirectory;
    std::wstring m_wsName;
    uint64_t m_ui64Offset = 0;
    uint64_t m_ui64Count = 0;
};

class IUploadAgentsCollection
{
public:
    virtual ~IUploadAgentsCollection() = default;

    virtual void CloseTrafficPeriods() = 0;
    virtual void HandleConnectionTermination(CMessagingConnectionContext* pContext) = 0;
    virtual void ReleaseAllResources() = 0;
    virtual bool StartStoredFileUpload(const SStoredFileUploadRequest& Request) = 0;
    virtual bool HandleBlockRequestPacket(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pSource,
                                          bool* pbFound) = 0;
};

} // namespace tvx
