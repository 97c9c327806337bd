/*
 * Keeps the process's monitor handlers in an immutable list that is copied, extended or emptied
 * under a lock and then published whole, so reports can walk it without locking. Registration and
 * clearing both go through ReplaceLocked and then, with the lock dropped, ReleaseReplaced, which
 * frees the old lists that no walk still marks. Addressed sends open a CWalk and look an index up
 * in its list, while broadcasts use the header's ForEach. Both kinds of walk end in EndWalk, which
 * retries the release, or hold a counted snapshot when no mark could be had.
 */
#include "manager/monitors/MonitorHandlersVector.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "foundation/StateScope.h"
#include "platform/os/ProcessWriteBuffers.h"

namespace tvx
{

// A walk marks the list it reads; past the marks' depth (or while its thread ends) it holds a
// reference to the list instead, taken under the lock.
class CMonitorHandlersVector::CWalk
{
public:
    explicit CWalk(CMonitorHandlersVector& Vector)
        : m_Vector(Vector)
    {
        // The atomic itself is passed, not a pointer loaded here: a list loaded first and marked
        // later could be replaced and released in between.
        m_iSlot = CReaderMarks::Mark(m_Vector.m_pCurrent, &m_pList);
        if (m_iSlot < 0)
        {
            // A negative slot means no mark was set, so this reference alone keeps the list alive.
            // It drops with the walk, and if the list was replaced meanwhile its handlers may be
            // released at that point.
            m_pHeld = m_Vector.GetSnapshot();
            m_pList = m_pHeld.get();
        }
    }
    ~CWalk()
    {
        if (m_iSlot >= 0)
        {
            m_Vector.EndWalk(m_iSlot);
        }
    }
    // A copy would end the same mark twice.
    CWalk(const CWalk&) = delete;
    CWalk& operator=(const CWalk&) = delete;

    const CHandlersList& List() const { return *m_pList; }

private:
    CMonitorHandlersVector& m_Vector;
    const CHandlersList* m_pList = nullptr;
    int m_iSlot;
    CSnapshot m_pHeld;
};

CMonitorHandlersVector::CMonitorHandlersVector()
    : m_pHandlers(std::make_shared<const CHandlersList>())
{
    m_pCurrent.store(m_pHandlers.get());
}

// A walk calls back into the vector when it ends, so no walk may outlive it.
CMonitorHandlersVector::~CMonitorHandlersVector()
{
    Clear();
    ReleaseReplaced();
}

// Callers must call ReleaseReplaced once they have dropped the lock, otherwise the old list waits
// until some later walk or change releases it.
void CMonitorHandlersVector::ReplaceLocked(CSnapshot pNew)
{
    // Room first, so that the old list is never dropped while a walk may read it.
    m_Replaced.reserve(m_Replaced.size() + 1);
    // Must come before the next line, which moves pNew away. The old list passes from m_pHandlers
    // to m_Replaced without its count reaching zero.
    m_pCurrent.store(pNew.get());
    m_Replaced.push_back(std::exchange(m_pHandlers, std::move(pNew)));
    m_bHasReplaced.store(true);
}

void CMonitorHandlersVector::ReleaseReplaced()
{
    std::vector<CSnapshot> Released;
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        // Another thread's change or ending walk may already have taken the lists.
        if (m_Replaced.empty())
        {
            return;
        }
        // Every walk that could still read a replaced list now shows its mark.
        FlushProcessWriteBuffers();
        // Marked lists move to the front and the rest to the back. With A marked and B and C not,
        // Kept points at the second element: B and C are released and A stays.
        auto Kept =
            std::partition(m_Replaced.begin(), m_Replaced.end(),
                           [](const CSnapshot& pList) { return CReaderMarks::IsMarked(pList.get()); });
        Released.assign(std::make_move_iterator(Kept), std::make_move_iterator(m_Replaced.end()));
        // These pointers were emptied by the move, so erasing them runs no handler's destructor
        // under the lock.
        m_Replaced.erase(Kept, m_Replaced.end());
        // Stays true while a marked list remains, which makes the walk that ends later try again.
        m_bHasReplaced.store(!m_Replaced.empty());
    }
    // The handlers go here, outside the lock, so that a handler's destructor may call back into
    // the vector; a list still marked goes with the last walk that reads it.
}

// Duplicates are not checked: a handler added twice gets two indexes and is called twice by each
// broadcast.
int32_t CMonitorHandlersVector::AddHandler(IMonitorHandler* pHandler)
{
    if (pHandler == nullptr)
    {
        return 0;
    }
    auto pNew = std::make_shared<CHandlersList>();
    int32_t iIndex;
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        pNew->reserve(m_pHandlers->size() + 1);
        // The copied entries hold their own references, so releasing the old list later does not
        // release the handlers still kept.
        pNew->insert(pNew->end(), m_pHandlers->begin(), m_pHandlers->end());
        iIndex = ++m_iCount;
        pNew->push_back({iIndex, CStickyPtr<IMonitorHandler>(pHandler)});
        ReplaceLocked(std::move(pNew));
    }
    ReleaseReplaced();
    return iIndex;
}

// A walk already under way on the old list goes on calling its handlers, even after this returns.
// m_iCount is left alone, so old indexes are not reused.
void CMonitorHandlersVector::Clear()
{
    TVX_STATE_SCOPE("MHV::Clr");
    auto pEmpty = std::make_shared<const CHandlersList>();
    {
        std::lock_guard<std::mutex> Lock(m_Lock);
        ReplaceLocked(std::move(pEmpty));
    }
    // The handlers go with the last walk that still uses the old list; when none does, here.
    ReleaseReplaced();
}

CMonitorHandlersVector::CSnapshot CMonitorHandlersVector::GetSnapshot()
{
    std::lock_guard<std::mutex> Lock(m_Lock);
    return m_pHandlers;
}

// The last index given out, not the number of handlers kept: after three registrations and a clear
// it is still 3, and 0 before the first.
int32_t CMonitorHandlersVector::GetLastIndex()
{
    std::lock_guard<std::mutex> Lock(m_Lock);
    return m_iCount;
}

// The result points into the given list, so it is valid only while the caller's walk or snapshot
// holds that list.
const CMonitorHandlersVector::SEntry* CMonitorHandlersVector::FindEntry(const CHandlersList& Handlers,
                                                                        int32_t iIndex)
{
    // Indexes grow with registration, so the list is sorted by them.
    auto Found =
        std::lower_bound(Handlers.begin(), Handlers.end(), iIndex,
                         [](const SEntry& Entry, int32_t iValue) { return Entry.m_iIndex < iValue; });
    // lower_bound gives the first index not below the one sought, so equality must be checked.
    // With only handler 4 kept after a clear, a search for 2 lands on 4 and answers null.
    return Found != Handlers.end() && Found->m_iIndex == iIndex ? &*Found : nullptr;
}

// pCall points at the callable of the ForEach that called this, which is still on the stack
// because every call is made before returning.
void CMonitorHandlersVector::ForEachHeld(void (*pfnCall)(void* pCall, IMonitorHandler* pHandler), void* pCall)
{
    const CSnapshot pHeld = GetSnapshot();
    for (const SEntry& Entry : *pHeld)
    {
        pfnCall(pCall, Entry.m_pHandler.Get());
    }
}

bool CMonitorHandlersVector::SendMonitorMessage(int32_t iIndex, const SMonitorMessage& Message)
{
    TVX_STATE_SCOPE("MHV::SMM");
    const CWalk Walk(*this);
    const CHandlersList& Handlers = Walk.List();
    if (iIndex > 0)
    {
        if (const SEntry* pEntry = FindEntry(Handlers, iIndex))
        {
            pEntry->m_pHandler->HandleMonitorMessage(Message);
            return true;
        }
    }
    // Reached for an index of 0 or below, or one not found. With no handlers kept, nothing is
    // called and the answer is still false.
    for (const SEntry& Entry : Handlers)
    {
        Entry.m_pHandler->HandleMonitorMessage(Message);
    }
    return false;
}

// Unlike SendMonitorMessage there is no fallback to all handlers. Indexes start at 1, so 0 finds
// nothing.
bool CMonitorHandlersVector::SendPlaybackPacket(SBinaryPacketFields* pPacket, int32_t iIndex)
{
    const CWalk Walk(*this);
    const SEntry* pEntry = FindEntry(Walk.List(), iIndex);
    if (pEntry == nullptr)
    {
        return false;
    }
    pEntry->m_pHandler->HandlePlaybackPacket(pPacket);
    return true;
}

bool CMonitorHandlersVector::SendPlaybackLocation(SBinaryPacketFields* pPacket, int32_t iIndex)
{
    const CWalk Walk(*this);
    const SEntry* pEntry = FindEntry(Walk.List(), iIndex);
    if (pEntry == nullptr)
    {
        return false;
    }
    pEntry->m_pHandler->HandlePlaybackLocation(pPacket);
    return true;
}

// The index comes first here, unlike in the two playback sends. To reach every handler with the
// same operation, callers use BroadcastDevicePacketForMonitor.
bool CMonitorHandlersVector::SendDevicePacket(int32_t iIndex, SBinaryPacketFields* pPacket)
{
    const CWalk Walk(*this);
    const SEntry* pEntry = FindEntry(Walk.List(), iIndex);
    if (pEntry == nullptr)
    {
        return false;
    }
    pEntry->m_pHandler->HandleDevicePacketForMonitor(pPacket);
    return true;
}

// Like the broadcasts below, this runs the handlers one after another on the calling thread, so
// the captured references need to last only until it returns. A handler registered from inside a
// call is not reached by the walk in progress, which keeps its own list.
void CMonitorHandlersVector::BroadcastDeviceInformation(const CCaptureDeviceConfiguration& Configuration)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleDeviceInformation(Configuration); });
}

void CMonitorHandlersVector::BroadcastDeviceStatus(const CCaptureDeviceStatus& Status)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->AcceptDeviceStatus(Status); });
}

void CMonitorHandlersVector::BroadcastDeviceRules(const CCaptureDeviceRules& Rules)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->AcceptDeviceRules(Rules); });
}

void CMonitorHandlersVector::BroadcastDeviceStatusExtension(const CCaptureDeviceStatusExtension& Extension)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->AcceptDeviceStatusExtension(Extension); });
}

void CMonitorHandlersVector::BroadcastLocationUpdate(const SLocationInfo& Location)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleLocationUpdate(Location); });
}

void CMonitorHandlersVector::BroadcastDeviceEvent(const SCaptureDeviceEvent& Event)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleDeviceEvent(Event); });
}

void CMonitorHandlersVector::BroadcastSignalQuality(const SSignalQualityInfo& Quality)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleSignalQuality(Quality); });
}

void CMonitorHandlersVector::BroadcastGPSSatellitesCount(int32_t iDeviceID, int32_t iSatellitesCount)
{
    ForEach([&](IMonitorHandler* pHandler)
            { pHandler->HandleGPSSatellitesCount(iDeviceID, iSatellitesCount); });
}

void CMonitorHandlersVector::BroadcastBatteryStatus(const SBatteryStatus& Battery)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleBatteryStatus(Battery); });
}

void CMonitorHandlersVector::BroadcastRemoteRecordingStatus(int32_t iContextNumber,
                                                            const SRecordingsList& Recordings)
{
    ForEach([&](IMonitorHandler* pHandler)
            { pHandler->HandleRemoteRecordingStatus(iContextNumber, Recordings); });
}

void CMonitorHandlersVector::BroadcastLocalRecordingStatus(const SRecordingsList& Recordings)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleLocalRecordingStatus(Recordings); });
}

void CMonitorHandlersVector::BroadcastDevicePacketType31(int32_t iDeviceID, int32_t iValue)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleDevicePacketType31(iDeviceID, iValue); });
}

void CMonitorHandlersVector::BroadcastDevicePacketType36(const SDevicePacketType36Info& Info)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleDevicePacketType36(Info); });
}

void CMonitorHandlersVector::BroadcastErrorMessage(const std::wstring& wsText)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleErrorMessage(wsText); });
}

void CMonitorHandlersVector::BroadcastDeviceAccessLevel(int32_t iDeviceID, int32_t iAccessLevel)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleDeviceAccessLevel(iDeviceID, iAccessLevel); });
}

void CMonitorHandlersVector::BroadcastDevicePacketType43(int32_t iDeviceID)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleDevicePacketType43(iDeviceID); });
}

void CMonitorHandlersVector::BroadcastDevicePacketType51(const SDevicePacketType51Info& Info)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleDevicePacketType51(Info); });
}

// Each handler gets the same packet pointer in turn, not a copy, and the packet must stay valid
// until the last one returns.
void CMonitorHandlersVector::BroadcastDevicePacketForMonitor(SBinaryPacketFields* pPacket)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleDevicePacketForMonitor(pPacket); });
}

void CMonitorHandlersVector::BroadcastDownloadInfo(int32_t iDeviceID, const std::wstring& wsAddress)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleDownloadInfo(iDeviceID, wsAddress); });
}

} // namespace tvx
