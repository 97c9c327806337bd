/*
 * Keeps the conversation contexts in a list, one reference each, with side indexes by number,
 * datagram port and connection. InsertLocked numbers a context and enters it; RemoveLocked takes
 * it out and leaves the Release to its caller. Lookups fill the caller's holder before the lock is
 * freed. Poll and the group disconnects work on a CConnectionContextsVector, which calls back into
 * RemoveContext and DisconnectContext without the lock. Methods whose names end in Locked expect
 * m_Lock to be held.
 */
#include "manager/network/ConnectionsSet.h"

#include <algorithm>
#include <iterator>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/network/ConnectionContextsVector.h"
#include "protocol/context/MessagingConnectionContext.h"

namespace tvx
{

namespace
{

// Up to this many members FindContextById walks the list; IndexConnectionLocked also adds it to
// its sweep limit, so that a small set does not sweep often.
constexpr size_t SMALL_SET_SIZE = 16;

} // namespace

CConnectionsSet::~CConnectionsSet()
{
    DisconnectAll();
}

void CConnectionsSet::Snapshot(CConnectionContextsVector& Snapshot, CMessagingConnectionContext* pLeaveOut)
{
    CMutualExclusionLock Lock(m_Lock);
    // Fill references the members under this lock, so none can be released between being read and
    // being copied.
    Snapshot.Fill(m_Members.data(), m_Members.size(), pLeaveOut);
}

bool CConnectionsSet::IsMemberLocked(CMessagingConnectionContext* pContext) const
{
    // A member's number maps to itself; the set wrote it.
    auto Found = m_ByNumber.find(pContext->GetCommandContextId());
    // The pointer is compared too, because a context that is not in this set may carry the same
    // number as a member.
    return Found != m_ByNumber.end() && Found->second == pContext;
}

// Takes the context out but does not drop the set's reference: on true the caller must release it
// once the lock is freed. When two threads remove the same context only one gets true, so the
// reference is dropped once.
bool CConnectionsSet::RemoveLocked(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr || !IsMemberLocked(pContext))
    {
        return false;
    }
    m_ByNumber.erase(pContext->GetCommandContextId());
    // IsMemberLocked has shown that the context is a member, so find cannot answer the end
    // position, which erase does not accept.
    m_Members.erase(std::find(m_Members.begin(), m_Members.end(), pContext));
    UnfileLocked(pContext);
    // The index is keyed by connection and one context may stand under several, so the whole map
    // is searched by value.
    std::erase_if(m_ByConnection, [pContext](const auto& Entry) { return Entry.second == pContext; });
    pContext->LeaveOwningSet(this);
    return true;
}

// Notes the port in m_FiledPorts as well, so that UnfileLocked can find the file after the
// context's port has changed. The context must have its number already and must not be filed yet.
// Files are sorted by number: a context numbered 5 goes between 3 and 7.
void CConnectionsSet::FileLocked(CMessagingConnectionContext* pContext)
{
    const int iPort = pContext->GetDatagramPort();
    m_FiledPorts[pContext] = iPort;
    std::vector<CMessagingConnectionContext*>& File = m_ByDatagramPort[iPort];
    // Kept in set order, which the numbers follow.
    File.insert(std::upper_bound(File.begin(), File.end(), pContext,
                                 [](CMessagingConnectionContext* pA, CMessagingConnectionContext* pB)
                                 { return pA->GetCommandContextId() < pB->GetCommandContextId(); }),
                pContext);
}

// Goes by the port noted at filing, not the present one: a context filed under 5000 whose port is
// now 6000 is taken from the file of 5000. A file left empty is erased, so the map does not gather
// ports without members.
void CConnectionsSet::UnfileLocked(CMessagingConnectionContext* pContext)
{
    auto Filed = m_FiledPorts.find(pContext);
    if (Filed == m_FiledPorts.end())
    {
        return;
    }
    auto File = m_ByDatagramPort.find(Filed->second);
    m_FiledPorts.erase(Filed);
    if (File == m_ByDatagramPort.end())
    {
        return;
    }
    File->second.erase(std::remove(File->second.begin(), File->second.end(), pContext), File->second.end());
    if (File->second.empty())
    {
        m_ByDatagramPort.erase(File);
    }
}

// Moves a member to the file of its current datagram port. Both steps run under one holding of the
// lock, so FindDatagramContext cannot look while the member has no file. A context that is not a
// member is ignored, since filing it would index a pointer the set holds no reference on.
void CConnectionsSet::RefileDatagramContext(CMessagingConnectionContext* pContext)
{
    CMutualExclusionLock Lock(m_Lock);
    if (pContext == nullptr || !IsMemberLocked(pContext))
    {
        return;
    }
    UnfileLocked(pContext);
    FileLocked(pContext);
}

void CConnectionsSet::AddContext(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr)
    {
        return;
    }
    CMutualExclusionLock Lock(m_Lock);
    // A member keeps its number and the one reference the set holds.
    if (IsMemberLocked(pContext))
    {
        return;
    }
    InsertLocked(pContext);
}

// Expects a context that is not yet a member. The counter is raised for each one, so a removed
// member's number does not pass to the next, and appending keeps m_Members in number order.
void CConnectionsSet::InsertLocked(CMessagingConnectionContext* pContext)
{
    m_Members.reserve(m_Members.size() + 1);
    m_ByNumber.reserve(m_ByNumber.size() + 1);
    pContext->AddRef();
    const int32_t iNumber = ++m_iNumberCounter;
    // Set before the indexing below: FileLocked sorts by this number, and IsMemberLocked later
    // looks the context up by it.
    pContext->SetCommandContextId(iNumber);
    m_Members.push_back(pContext);
    m_ByNumber.emplace(iNumber, pContext);
    FileLocked(pContext);
    pContext->SetOwningSet(this);
}

// Release waits until the lock is free, because dropping the last reference may run the context's
// destructor. For null or a context that is not a member no reference is given back.
void CConnectionsSet::RemoveContext(CMessagingConnectionContext* pContext)
{
    bool bRemoved;
    {
        CMutualExclusionLock Lock(m_Lock);
        bRemoved = RemoveLocked(pContext);
    }
    if (bRemoved)
    {
        pContext->Release();
    }
}

bool CConnectionsSet::IsMember(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr)
    {
        return false;
    }
    CMutualExclusionLock Lock(m_Lock);
    return IsMemberLocked(pContext);
}

size_t CConnectionsSet::GetCount()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_Members.size();
}

int32_t CConnectionsSet::GetLastNumber()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_iNumberCounter;
}

// Both paths give the same answer, as the map holds the members under the numbers they carry. A
// miss leaves Holder as it was, so callers must go by the returned pointer.
CMessagingConnectionContext* CConnectionsSet::FindContextById(int32_t iNumber,
                                                              CStickyPtr<CMessagingConnectionContext>& Holder)
{
    TVX_STATE_SCOPE("CS::FCBI");
    CMutualExclusionLock Lock(m_Lock);
    // A short walk is quicker than hashing.
    if (m_Members.size() <= SMALL_SET_SIZE)
    {
        for (CMessagingConnectionContext* pContext : m_Members)
        {
            if (pContext->GetCommandContextId() == iNumber)
            {
                Holder = pContext;
                return pContext;
            }
        }
        return nullptr;
    }
    auto Found = m_ByNumber.find(iNumber);
    if (Found == m_ByNumber.end())
    {
        return nullptr;
    }
    Holder = Found->second;
    return Found->second;
}

// Tokens have no index, so the members are walked and the earliest one with the token wins. A miss
// leaves Holder untouched.
CMessagingConnectionContext*
CConnectionsSet::FindContextByToken(uint32_t uiToken, CStickyPtr<CMessagingConnectionContext>& Holder)
{
    TVX_STATE_SCOPE("CS::GCBT");
    CMutualExclusionLock Lock(m_Lock);
    for (CMessagingConnectionContext* pContext : m_Members)
    {
        if (pContext->GetConnectionToken() == uiToken)
        {
            Holder = pContext;
            return pContext;
        }
    }
    return nullptr;
}

// Asks the index first and falls back on asking the members one by one. A hit in the walk is
// indexed, so the next lookup of the same connection is short; connections are thus indexed when
// first looked up, not when their context joins.
CMessagingConnectionContext*
CConnectionsSet::FindContextByConnection(IConnection* pConnection,
                                         CStickyPtr<CMessagingConnectionContext>& Holder)
{
    TVX_STATE_SCOPE("CS::FCBC");
    if (pConnection == nullptr)
    {
        return nullptr;
    }
    CMutualExclusionLock Lock(m_Lock);
    // A context may change its connection at any time, so what the index says is asked again.
    auto Found = m_ByConnection.find(pConnection);
    if (Found != m_ByConnection.end())
    {
        if (Found->second->IsOwnConnection(pConnection))
        {
            Holder = Found->second;
            return Found->second;
        }
        // The member has let go of this connection, so the entry goes and the walk below looks for
        // a member that has it now.
        m_ByConnection.erase(Found);
    }
    for (CMessagingConnectionContext* pContext : m_Members)
    {
        if (pContext->IsOwnConnection(pConnection))
        {
            IndexConnectionLocked(pConnection, pContext);
            Holder = pContext;
            return pContext;
        }
    }
    return nullptr;
}

void CConnectionsSet::IndexConnectionLocked(IConnection* pConnection, CMessagingConnectionContext* pContext)
{
    // Entries of connections their members have let go of are dropped once they outnumber what
    // the members can own (at most three connections each), so the index stays within a few
    // entries per member and the sweep's cost is spread over the lookups that filled it.
    if (m_ByConnection.size() >= 4 * m_Members.size() + SMALL_SET_SIZE)
    {
        // With 10 members the sweep starts once the index holds 4 * 10 + 16 = 56 entries.
        for (auto Entry = m_ByConnection.begin(); Entry != m_ByConnection.end();)
        {
            // erase answers the entry after the removed one, so the loop header has no step of its
            // own; stepping from an erased entry would be undefined.
            Entry =
                Entry->second->IsOwnConnection(Entry->first) ? std::next(Entry) : m_ByConnection.erase(Entry);
        }
    }
    m_ByConnection[pConnection] = pContext;
}

// The earliest matching member wins. Unlike the lookups by number, token or connection, a miss
// also clears Holder.
CMessagingConnectionContext*
CConnectionsSet::FindMatchingContext(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                     const char* szLocalAddress, const char* szServerAddress, int iTcpPort,
                                     int iUdpPort, CStickyPtr<CMessagingConnectionContext>& Holder)
{
    CMutualExclusionLock Lock(m_Lock);
    for (CMessagingConnectionContext* pContext : m_Members)
    {
        // The ports are passed UDP first and TCP second, the reverse of this method's own
        // parameter order.
        if (pContext->MatchesTarget(pProvider, wszInterfaceName, szLocalAddress, szServerAddress, iUdpPort,
                                    iTcpPort))
        {
            Holder = pContext;
            return pContext;
        }
    }
    Holder = nullptr;
    return nullptr;
}

// Only members filed under the remote port are asked, which is why a changed port needs
// RefileDatagramContext. If members 3 and 7 both match, both count the datagram and 7 is returned,
// since the file is in number order. Port 0 finds nothing and clears Holder.
CMessagingConnectionContext*
CConnectionsSet::FindDatagramContext(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                     const char* szLocalAddress, const char* szRemoteAddress, int iRemotePort,
                                     int iLength, CStickyPtr<CMessagingConnectionContext>& Holder)
{
    CMutualExclusionLock Lock(m_Lock);
    CMessagingConnectionContext* pFound = nullptr;
    auto File = iRemotePort != 0 ? m_ByDatagramPort.find(iRemotePort) : m_ByDatagramPort.end();
    if (File != m_ByDatagramPort.end())
    {
        for (CMessagingConnectionContext* pContext : File->second)
        {
            // Every matching member counts the datagram; the last one answers.
            if (pContext->MatchAndCountDatagram(pProvider, wszInterfaceName, szLocalAddress, szRemoteAddress,
                                                iRemotePort, iLength))
            {
                pFound = pContext;
            }
        }
    }
    Holder = pFound;
    return pFound;
}

// Finished conversations are taken out through RemoveContext, which takes the lock for itself each
// time.
void CConnectionsSet::Poll()
{
    TVX_STATE_SCOPE("ConSetPoll");
    CConnectionContextsVector Snapshot(*this);
    Snapshot.Poll();
}

void CConnectionsSet::CloseTrafficPeriods()
{
    CMutualExclusionLock Lock(m_Lock);
    for (CMessagingConnectionContext* pContext : m_Members)
    {
        pContext->CloseTrafficPeriods();
    }
}

// Unlike in Poll, the members are called with the set's lock held, so HandleClockChange must not
// wait for a thread that is itself waiting for the set.
void CConnectionsSet::NotifyClockChange()
{
    CMutualExclusionLock Lock(m_Lock);
    for (CMessagingConnectionContext* pContext : m_Members)
    {
        pContext->HandleClockChange();
    }
}

void CConnectionsSet::HandleDeviceDisconnected(uint32_t uiDeviceId)
{
    TVX_STATE_SCOPE("CS::HDD");
    CMutualExclusionLock Lock(m_Lock);
    for (CMessagingConnectionContext* pContext : m_Members)
    {
        pContext->RemoveDeviceId(uiDeviceId);
    }
}

// Takes no reference: the answer is good only while the caller keeps the lock, or once it has been
// put into a holder.
CMessagingConnectionContext* CConnectionsSet::FindFcmLocked(const char* szApplicationName,
                                                            const char* szDeviceToken) const
{
    for (CMessagingConnectionContext* pContext : m_Members)
    {
        if (pContext->IsFcmConnectionFor(szApplicationName, szDeviceToken))
        {
            return pContext;
        }
    }
    return nullptr;
}

CMessagingConnectionContext*
CConnectionsSet::GetFcmClientContext(const char* szApplicationName, const char* szDeviceToken,
                                     CStickyPtr<CMessagingConnectionContext>& Holder)
{
    TVX_STATE_SCOPE("CS::GFCMCC");
    CMutualExclusionLock Lock(m_Lock);
    CMessagingConnectionContext* pFound = FindFcmLocked(szApplicationName, szDeviceToken);
    if (pFound != nullptr)
    {
        Holder = pFound;
    }
    return pFound;
}

// Makes at most one conversation for a pair of names and returns nothing; GetFcmClientContext
// hands it out.
void CConnectionsSet::FindOrAddFcmClientContext(IMessagingProtocolManagement* pManager, ILogger* pLogger,
                                                const char* szApplicationName, const char* szDeviceToken)
{
    TVX_STATE_SCOPE("CS::FOAFCMCC");
    // Without both names the conversation could never be found again: each ask would add one more.
    if (szApplicationName == nullptr || szDeviceToken == nullptr)
    {
        return;
    }
    // Declared outside the locked block so that this reference keeps the new context alive for the
    // scheduling call, even if another thread removes it from the set first.
    CStickyPtr<CMessagingConnectionContext> Context;
    {
        // Looking and adding under one lock holding keeps two askers from making two conversations.
        CMutualExclusionLock Lock(m_Lock);
        if (FindFcmLocked(szApplicationName, szDeviceToken) != nullptr)
        {
            return;
        }
        Context = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        // The names are given before the context is inserted, so FindFcmLocked can match it as
        // soon as another thread gets the lock.
        Context->StartFcmClientProtocol(pManager, pLogger, szApplicationName, szDeviceToken);
        InsertLocked(Context.Get());
    }
    // The scheduler's lock is not taken under the set's.
    Context->ScheduleStartClientConversation();
}

// Ends the context first and takes it out afterwards, both without holding the lock across
// Disconnect. A context that is not a member is ended all the same, and RemoveContext then does
// nothing.
void CConnectionsSet::DisconnectContext(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("CS::Disc");
    CMessagingConnectionContext* pmccContext = pContext;
    TVX_STATE_VARIABLE(pmccContext, tvx::esvtPointer);
    if (pContext == nullptr)
    {
        return;
    }
    // The caller's pointer may be the set's reference alone.
    CStickyPtr<CMessagingConnectionContext> Keep(pContext);
    pContext->Disconnect();
    RemoveContext(pContext);
}

void CConnectionsSet::DisconnectIfMember(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("CS::DiscIfM");
    bool bRemoved;
    {
        CMutualExclusionLock Lock(m_Lock);
        bRemoved = RemoveLocked(pContext);
    }
    // Only the thread that took the member out ends it, and never under the set's lock: Disconnect
    // waits for the context's processing lock, whose holder may be waiting for the set.
    if (bRemoved)
    {
        // The set's reference, not yet released, keeps the context alive through Disconnect, so
        // Release must come second.
        pContext->Disconnect();
        pContext->Release();
    }
}

// Works in two passes: the snapshot ends the members and removes them one by one, then whatever
// joined meanwhile is swapped out and released.
void CConnectionsSet::DisconnectAll()
{
    {
        CConnectionContextsVector Snapshot(*this);
        Snapshot.DisconnectAll();
    }
    // Contexts added while the snapshot was being ended are dropped without being ended.
    std::vector<CMessagingConnectionContext*> Remaining;
    {
        CMutualExclusionLock Lock(m_Lock);
        // The set's references move to Remaining with the pointers, so they can be released after
        // the lock is freed.
        Remaining.swap(m_Members);
        m_ByNumber.clear();
        m_ByDatagramPort.clear();
        m_FiledPorts.clear();
        for (CMessagingConnectionContext* pContext : Remaining)
        {
            pContext->LeaveOwningSet(this);
        }
    }
    for (CMessagingConnectionContext* pContext : Remaining)
    {
        pContext->Release();
    }
}

int CConnectionsSet::DisconnectRemoteClients(bool bAccepted)
{
    CConnectionContextsVector Snapshot(*this);
    return Snapshot.DisconnectRemoteClients(bAccepted);
}

int CConnectionsSet::DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider,
                                              const char* szLocalAddress)
{
    CConnectionContextsVector Snapshot(*this);
    return Snapshot.DisconnectByLocalAddress(pProvider, szLocalAddress);
}

// pSpare is left out of the snapshot, so it is not ended even when its priority and address match.
int CConnectionsSet::DisconnectByPriority(INetworkConnectionsProvider* pProvider, int32_t iPriority,
                                          const char* szServerAddress, int iTcpPort, int iUdpPort,
                                          CMessagingConnectionContext* pSpare)
{
    CConnectionContextsVector Snapshot(*this, pSpare);
    return Snapshot.DisconnectByPriority(pProvider, iPriority, szServerAddress, iTcpPort, iUdpPort);
}

} // namespace tvx
