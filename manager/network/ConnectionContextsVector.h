// CConnectionContextsVector: a snapshot of the connections set: its members at one moment, each
// with a reference of its own, on which group operations act after the set's lock is released,
// so that ending a conversation (which may call back into the manager and the set) never runs
// under it and contexts added meanwhile are not visited.
//
// Contract: the constructor copies every member of the set but the one to leave out; the
// destructor releases every reference. Up to five contexts live inside the object, so the common
// small snapshot needs no heap; a larger one that cannot get memory is empty.
//
// Threads: a snapshot belongs to the thread and block that made it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/InlineBufferAllocator.h"

namespace tvx
{

class CConnectionsSet;
class CMessagingConnectionContext;
class INetworkConnectionsProvider;

class CConnectionContextsVector
{
public:
    explicit CConnectionContextsVector(CConnectionsSet& Set,
                                       CMessagingConnectionContext* pLeaveOut = nullptr);
    ~CConnectionContextsVector();
    CConnectionContextsVector(const CConnectionContextsVector&) = delete;
    CConnectionContextsVector& operator=(const CConnectionContextsVector&) = delete;

    size_t GetCount() const { return m_iCount; }
    CMessagingConnectionContext* operator[](size_t i) const { return m_ppContexts[i]; }

    void Poll();
    int DisconnectAll();
    int DisconnectRemoteClients(bool bAccepted);
    int DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider, const char* szLocalAddress);
    int DisconnectByPriority(INetworkConnectionsProvider* pProvider, int32_t iPriority,
                             const char* szServerAddress, int iTcpPort, int iUdpPort);

private:
    friend class CConnectionsSet;
    // Called by the set under its lock.
    void Fill(CMessagingConnectionContext* const* ppMembers, size_t iCount,
              CMessagingConnectionContext* pLeaveOut);

    CConnectionsSet& m_Set;
    CInlineBufferAllocator<sizeof(CMessagingConnectionContext*)> m_Allocator;
    CMessagingConnectionContext** m_ppContexts = nullptr;
    size_t m_iCount = 0;
};

} // namespace tvx
