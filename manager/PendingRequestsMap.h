// CPendingRequestsMap: requests sent to peers that wait for a "File Published" maintenance message
// (type 23), by request identifier, each bound to the conversation that carries it.
//
// Contract: an entry holds one reference on its conversation until the answer comes, the
// conversation ends (its handler is then not told) or the map goes. A reply whose ReceiveToken
// names an entry tells the entry's handler (failed for a non-zero Result, completed with the
// Address otherwise) and removes the entry. Nothing in the engine adds a request; AddRequest is
// there for a host.
//
// Threads: polling threads; every operation holds the map's lock, handler calls included.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/MutualExclusion.h"

namespace tvx
{

class CMessagingConnectionContext;
struct SMaintenanceMessage;

class IPendingRequestHandler
{
public:
    virtual void OnRequestCompleted(void* pContext, const std::wstring& Address) = 0;
    virtual void OnRequestFailed(void* pContext, int32_t iResult) = 0;

protected:
    virtual ~IPendingRequestHandler() = default;
};

struct SPendingRequestEntry
{
    int32_t m_iRequestId = 0;
    IPendingRequestHandler* m_pHandler = nullptr; // not owned
    void* m_pHandlerContext = nullptr;
    CMessagingConnectionContext* m_pConnection = nullptr; // one reference, null once released

    void HandleReply(const SMaintenanceMessage& Message);
    void ReleaseConnection();
};

class CPendingRequestsMap
{
public:
    CPendingRequestsMap() = default;
    ~CPendingRequestsMap();
    CPendingRequestsMap(const CPendingRequestsMap&) = delete;
    CPendingRequestsMap& operator=(const CPendingRequestsMap&) = delete;

    // False when the identifier is already waiting.
    bool AddRequest(int32_t iRequestId, IPendingRequestHandler* pHandler, void* pHandlerContext,
                    CMessagingConnectionContext* pConnection);
    void HandleMaintenanceReply(const SMaintenanceMessage& Message);
    void HandleConnectionDisconnected(CMessagingConnectionContext* pConnection);
    void ReleaseAll();
    int GetCount();

private:
    CMutualExclusion m_Lock;
    std::map<int32_t, SPendingRequestEntry*> m_Entries;
};

} // namespace tvx
