/*
 * Runs group operations over a fixed copy of the connections set. The constructor asks the set for
 * a snapshot, the set calls Fill back under its lock, and the operations then walk the array with
 * that lock free. Poll takes finished conversations out through m_Set, and the disconnect methods
 * pass the matching ones to the set's DisconnectContext and answer how many. The set must outlive
 * the snapshot, which keeps a plain reference to it.
 */
#include "manager/network/ConnectionContextsVector.h"

#include <cstring>

#include "foundation/StateScope.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"

namespace tvx
{

CConnectionContextsVector::CConnectionContextsVector(CConnectionsSet& Set,
                                                     CMessagingConnectionContext* pLeaveOut)
    : m_Set(Set)
{
    Set.Snapshot(*this, pLeaveOut);
}

CConnectionContextsVector::~CConnectionContextsVector()
{
    for (size_t i = 0; i < m_iCount; ++i)
    {
        m_ppContexts[i]->Release();
    }
    m_Allocator.Deallocate(m_ppContexts);
}

// The set's lock keeps the members alive until they are referenced here. m_iCount grows only with
// stored entries: from A, B, C with B left out, the array holds A, C and the count is 2.
void CConnectionContextsVector::Fill(CMessagingConnectionContext* const* ppMembers, size_t iCount,
                                     CMessagingConnectionContext* pLeaveOut)
{
    m_ppContexts = static_cast<CMessagingConnectionContext**>(m_Allocator.Allocate(iCount));
    if (m_ppContexts == nullptr)
    {
        return;
    }
    for (size_t i = 0; i < iCount; ++i)
    {
        if (ppMembers[i] != pLeaveOut)
        {
            ppMembers[i]->AddRef();
            m_ppContexts[m_iCount++] = ppMembers[i];
        }
    }
}

void CConnectionContextsVector::Poll()
{
    TVX_STATE_SCOPE("MCV::Pl");
    for (size_t i = 0; i < m_iCount; ++i)
    {
        CMessagingConnectionContext* pContext = m_ppContexts[i];
        // An ended conversation whose Disconnect has not run yet stays and is polled again.
        if (pContext->ProcessConnection() != 0 && !pContext->IsActive())
        {
            // The snapshot's own reference keeps pContext valid after the set has dropped its own.
            m_Set.RemoveContext(pContext);
        }
    }
}

int CConnectionContextsVector::DisconnectAll()
{
    TVX_STATE_SCOPE("MCV::DiscAll");
    for (size_t i = 0; i < m_iCount; ++i)
    {
        m_Set.DisconnectContext(m_ppContexts[i]);
    }
    return static_cast<int>(m_iCount);
}

// True ends the conversations for which IsServerSide holds, false ends the others.
int CConnectionContextsVector::DisconnectRemoteClients(bool bAccepted)
{
    TVX_STATE_SCOPE("MCV::DiscIfSrv");
    int iCount = 0;
    for (size_t i = 0; i < m_iCount; ++i)
    {
        if (m_ppContexts[i]->IsServerSide() == bAccepted)
        {
            m_Set.DisconnectContext(m_ppContexts[i]);
            ++iCount;
        }
    }
    return iCount;
}

int CConnectionContextsVector::DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider,
                                                        const char* szLocalAddress)
{
    TVX_STATE_SCOPE("MCV::DiscByLocAd");
    if (szLocalAddress == nullptr)
    {
        return 0;
    }
    int iCount = 0;
    for (size_t i = 0; i < m_iCount; ++i)
    {
        CMessagingConnectionContext* pContext = m_ppContexts[i];
        if (pContext->GetProvider() == pProvider && pContext->GetLocalAddressText() == szLocalAddress)
        {
            m_Set.DisconnectContext(pContext);
            ++iCount;
        }
    }
    return iCount;
}

// Ends the matching conversations whose priority value is iPriority or higher: with 5, values 5
// and 7 are ended and 4 stays.
int CConnectionContextsVector::DisconnectByPriority(INetworkConnectionsProvider* pProvider, int32_t iPriority,
                                                    const char* szServerAddress, int iTcpPort, int iUdpPort)
{
    TVX_STATE_SCOPE("MCV::DiscByPrio");
    int iCount = 0;
    for (size_t i = 0; i < m_iCount; ++i)
    {
        CMessagingConnectionContext* pContext = m_ppContexts[i];
        // The ports are passed UDP first and TCP second, the reverse of this method's own
        // parameter order.
        if (pContext->GetPriority() >= iPriority &&
            pContext->MatchesTarget(pProvider, nullptr, nullptr, szServerAddress, iUdpPort, iTcpPort))
        {
            m_Set.DisconnectContext(pContext);
            ++iCount;
        }
    }
    return iCount;
}

} // namespace tvx
