/*
 * Matches incoming replies to waiting requests by number. AddRequest stores an entry that holds a
 * reference on its connection; the entry later leaves through a matching reply, the end of that
 * connection or ReleaseAll, and each of these paths drops the reference and deletes the entry. The
 * map owns its entries, and all access to them happens under one lock.
 */
#include "manager/PendingRequestsMap.h"

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"

namespace tvx
{

namespace
{
constexpr int FILE_PUBLISHED = 23;
}

// Checks type and token again, although the map has already filtered both. Without a handler the
// reply is dropped silently, but the map still removes the entry.
void SPendingRequestEntry::HandleReply(const SMaintenanceMessage& Message)
{
    if (static_cast<int>(Message.m_emntType) != FILE_PUBLISHED || Message.m_iReceiveToken != m_iRequestId ||
        m_pHandler == nullptr)
    {
        return;
    }
    if (Message.m_iResult != 0)
    {
        m_pHandler->OnRequestFailed(m_pHandlerContext, Message.m_iResult);
    }
    else
    {
        m_pHandler->OnRequestCompleted(m_pHandlerContext, Message.m_wsAddress);
    }
}

void SPendingRequestEntry::ReleaseConnection()
{
    if (m_pConnection != nullptr)
    {
        m_pConnection->Release();
        // Clearing the pointer makes a second call do nothing instead of releasing twice.
        m_pConnection = nullptr;
    }
}

CPendingRequestsMap::~CPendingRequestsMap()
{
    ReleaseAll();
}

bool CPendingRequestsMap::AddRequest(int32_t iRequestId, IPendingRequestHandler* pHandler,
                                     void* pHandlerContext, CMessagingConnectionContext* pConnection)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // Duplicates are refused before AddRef, so a false return leaves the reference count
    // unchanged. Overwriting the slot would leak the earlier entry and its reference.
    if (m_Entries.count(iRequestId) != 0)
    {
        return false;
    }
    if (pConnection != nullptr)
    {
        pConnection->AddRef();
    }
    m_Entries[iRequestId] = new SPendingRequestEntry{iRequestId, pHandler, pHandlerContext, pConnection};
    return true;
}

void CPendingRequestsMap::HandleMaintenanceReply(const SMaintenanceMessage& Message)
{
    TVX_STATE_SCOPE("RFPM::HMR");
    if (static_cast<int>(Message.m_emntType) != FILE_PUBLISHED)
    {
        return;
    }
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const auto Found = m_Entries.find(Message.m_iReceiveToken);
    if (Found == m_Entries.end())
    {
        return;
    }
    SPendingRequestEntry* pEntry = Found->second;
    // The entry leaves the map before its handler runs, so the identifier is already free then;
    // pEntry keeps it reachable until the delete.
    m_Entries.erase(Found);
    pEntry->HandleReply(Message);
    pEntry->ReleaseConnection();
    delete pEntry;
}

void CPendingRequestsMap::HandleConnectionDisconnected(CMessagingConnectionContext* pConnection)
{
    TVX_STATE_SCOPE("RFPM::HCD");
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (auto Iterator = m_Entries.begin(); Iterator != m_Entries.end();)
    {
        SPendingRequestEntry* pEntry = Iterator->second;
        if (pEntry->m_pConnection != pConnection)
        {
            ++Iterator;
            continue;
        }
        // erase returns the following element, so the loop goes on without touching the removed
        // one.
        Iterator = m_Entries.erase(Iterator);
        pEntry->ReleaseConnection();
        delete pEntry;
    }
}

void CPendingRequestsMap::ReleaseAll()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    for (auto& Entry : m_Entries)
    {
        Entry.second->ReleaseConnection();
        delete Entry.second;
    }
    // The loop leaves deleted pointers in the map, so it must be emptied before the lock is
    // released.
    m_Entries.clear();
}

int CPendingRequestsMap::GetCount()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    return static_cast<int>(m_Entries.size());
}

} // namespace tvx
