// CMonitorHandlersVector: the manager's list of the monitor behaviours of its own process, each
// kept with the index it was registered under (1, 2, ... in registration order; a clear does not
// restart the numbering). Every report the engine makes to its local monitors goes through it:
// a broadcast calls one IMonitorHandler operation on every handler in registration order; the
// addressed sends reach the one handler registered under an index.
//
// Contract: AddHandler takes a reference and returns the new index; the caller tells the handler
// (IMonitorHandler::SetHandlerIndex). An index names the handler registered under it for as long
// as that handler is kept, never another one after a clear. SendMonitorMessage reaches that one
// handler and answers true, or, for index 0 or an index that names no kept handler, every handler
// and answers false. The other addressed sends answer false and call nothing for an index that
// names no kept handler. Clear releases each handler exactly once (the last walk to use it may
// be the one that releases it). The vector does not filter: callers choose what to broadcast.
//
// Threads: any thread. Registration and clearing run under the vector's lock and replace the
// current list (an immutable list of referenced handlers) whole. A walk takes no lock and changes
// no shared count: it marks the current list as read by its thread (CReaderMarks) and calls the
// handlers; a replaced list is kept while any thread marks it and then released by the change
// itself or by the walk that ends last (a walk that ends checks one flag for replaced lists). So
// a handler may register, broadcast or clear from inside a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/StickyPtr.h"
#include "manager/monitors/MonitorHandler.h"
#include "manager/monitors/ReaderMarks.h"

namespace tvx
{

class CMonitorHandlersVector
{
public:
    struct SEntry
    {
        int32_t m_iIndex;
        CStickyPtr<IMonitorHandler> m_pHandler;
    };
    using CHandlersList = std::vector<SEntry>;
    using CSnapshot = std::shared_ptr<const CHandlersList>;

    CMonitorHandlersVector();
    ~CMonitorHandlersVector();
    CMonitorHandlersVector(const CMonitorHandlersVector&) = delete;
    CMonitorHandlersVector& operator=(const CMonitorHandlersVector&) = delete;

    // The handler's index (above 0); 0 for a null handler, which is not kept.
    int32_t AddHandler(IMonitorHandler* pHandler);
    void Clear();
    // The handlers kept now, with their indexes, in registration order.
    CSnapshot GetSnapshot();
    int32_t GetLastIndex();

    bool SendMonitorMessage(int32_t iIndex, const SMonitorMessage& Message);
    bool SendPlaybackPacket(SBinaryPacketFields* pPacket, int32_t iIndex);
    bool SendPlaybackLocation(SBinaryPacketFields* pPacket, int32_t iIndex);
    bool SendDevicePacket(int32_t iIndex, SBinaryPacketFields* pPacket);

    void BroadcastDeviceInformation(const CCaptureDeviceConfiguration& Configuration);
    void BroadcastDeviceStatus(const CCaptureDeviceStatus& Status);
    void BroadcastDeviceRules(const CCaptureDeviceRules& Rules);
    void BroadcastDeviceStatusExtension(const CCaptureDeviceStatusExtension& Extension);
    void BroadcastMediaPacket(const SMediaPacketDescriptor& Packet);
    void BroadcastLocationUpdate(const SLocationInfo& Location);
    void BroadcastDeviceEvent(const SCaptureDeviceEvent& Event);
    void BroadcastSignalQuality(const SSignalQualityInfo& Quality);
    void BroadcastGPSSatellitesCount(int32_t iDeviceID, int32_t iSatellitesCount);
    void BroadcastBatteryStatus(const SBatteryStatus& Battery);
    void BroadcastRemoteRecordingStatus(int32_t iContextNumber, const SRecordingsList& Recordings);
    void BroadcastLocalRecordingStatus(const SRecordingsList& Recordings);
    void BroadcastDevicePacketType31(int32_t iDeviceID, int32_t iValue);
    void BroadcastDevicePacketType36(const SDevicePacketType36Info& Info);
    void BroadcastErrorMessage(const std::wstring& wsText);
    void BroadcastDeviceAccessLevel(int32_t iDeviceID, int32_t iAccessLevel);
    void BroadcastDevicePacketType43(int32_t iDeviceID);
    void BroadcastDevicePacketType51(const SDevicePacketType51Info& Info);
    void BroadcastDevicePacketForMonitor(SBinaryPacketFields* pPacket);
    void BroadcastDownloadInfo(int32_t iDeviceID, const std::wstring& wsAddress);

private:
    // The entry of the handler kept under the index; null when none is.
    static const SEntry* FindEntry(const CHandlersList& Handlers, int32_t iIndex);
    template <class TCall>
    void ForEach(TCall&& Call);
    // ForEach past the marks' depth: on a referenced snapshot, out of the callers' way.
    void ForEachHeld(void (*pfnCall)(void* pCall, IMonitorHandler* pHandler), void* pCall);
    // Ends a marked walk; releases the replaced lists when it was the last to read one.
    void EndWalk(int iSlot);
    // A walk of the current list: marked as read by its thread for as long as it lives.
    class CWalk;
    // With m_Lock held: the list becomes current and the one it replaces waits for the walks.
    void ReplaceLocked(CSnapshot pNew);
    // Releases the replaced lists that no walk marks; never called with m_Lock held.
    void ReleaseReplaced();

    // Held only to replace or copy the list, never while a handler runs, so a plain mutex does.
    std::mutex m_Lock;
    // Guarded by m_Lock; replaced whole, never changed in place.
    CSnapshot m_pHandlers;
    // The list m_pHandlers holds, for the walks, which read it without the lock.
    std::atomic<const CHandlersList*> m_pCurrent{nullptr};
    // Lists replaced while walks may still read them; guarded by m_Lock.
    std::vector<CSnapshot> m_Replaced;
    std::atomic<bool> m_bHasReplaced{false};
    int32_t m_iCount = 0;
};

// The walk and the per-packet broadcast are inline: a marked walk is a few instructions, about
// what a call into the vector would cost, and a media packet is broadcast for every packet.

inline void CMonitorHandlersVector::EndWalk(int iSlot)
{
    // Pairs with the barrier of a change: either it sees this walk ended or this sees its list.
    CReaderMarks::Unmark(iSlot);
    if (m_bHasReplaced.load(std::memory_order_relaxed)) [[unlikely]]
    {
        ReleaseReplaced();
    }
}

template <class TCall>
inline void CMonitorHandlersVector::ForEach(TCall&& Call)
{
    const CHandlersList* pList = nullptr;
    const int iSlot = CReaderMarks::Mark(m_pCurrent, &pList);
    if (iSlot < 0) [[unlikely]]
    {
        ForEachHeld([](void* pCall, IMonitorHandler* pHandler) { (*static_cast<TCall*>(pCall))(pHandler); },
                    &Call);
        return;
    }
    for (const SEntry& Entry : *pList)
    {
        Call(Entry.m_pHandler.Get());
    }
    EndWalk(iSlot);
}

inline void CMonitorHandlersVector::BroadcastMediaPacket(const SMediaPacketDescriptor& Packet)
{
    ForEach([&](IMonitorHandler* pHandler) { pHandler->HandleMediaPacket(Packet); });
}

} // namespace tvx
