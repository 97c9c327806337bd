// CConnectionContextsList: the conversations through which one capture device is reachable, in
// order; the first one is the device's default conversation, which carries its commands.
//
// Contract: every entry holds one reference on its context, taken when it enters and dropped when
// it leaves (and by the destructor). Add appends without a duplicate test; Remove takes out the
// first equal entry and answers true only when that was the default. Lookups hand the found
// context out with a reference of the caller's holder, so the caller may use it after the list's
// lock is released; an empty list answers null.
//
// Threads: any thread; every operation takes the list's own lock for its whole run (no time-out).
// The contexts are asked for their queue lengths and names while the lock is held, so no context
// lock may be held by a caller that waits for this list elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"

namespace tvx
{

class CMessagingConnectionContext;
struct SMonitorMessage;

class CConnectionContextsList
{
public:
    CConnectionContextsList() = default;
    ~CConnectionContextsList();
    CConnectionContextsList(const CConnectionContextsList&) = delete;
    CConnectionContextsList& operator=(const CConnectionContextsList&) = delete;

    void AddContext(CMessagingConnectionContext* pContext);
    bool RemoveContext(CMessagingConnectionContext* pContext);
    // Makes pContext the default; answers the former default (referenced into Previous), or null
    // when the list is empty or pContext already was the default.
    CMessagingConnectionContext* ReplaceDefaultContext(CMessagingConnectionContext* pContext,
                                                       CStickyPtr<CMessagingConnectionContext>& Previous);
    bool HasContext(CMessagingConnectionContext* pContext);
    bool HasContexts();
    size_t GetCount();
    CMessagingConnectionContext* GetDefaultContext(CStickyPtr<CMessagingConnectionContext>& Holder);
    // The entry with the fewest bytes waiting to be sent; among equals the smaller priority
    // value, then the earlier entry.
    CMessagingConnectionContext* GetLeastLoadedContext(CStickyPtr<CMessagingConnectionContext>& Holder);
    // Every entry, each with a reference of its own, in list order.
    std::vector<CStickyPtr<CMessagingConnectionContext>> CopyContexts();
    // The first recording index of the device among the recordings lists of the conversations
    // this engine opened; -1 when none.
    int32_t FindRecording(int32_t iDeviceID, int32_t iVideoChannel, int32_t iAudioChannel, bool bManualOnly);
    // Gives every entry the device's name as its peer name (an empty name changes nothing).
    void SetPeerNames(const std::wstring& Name);
    // Appends one route entry per accepted conversation that has a target name; answers how many.
    int FillRouteStatistics(SMonitorMessage& Message);
    void ReleaseAll();

private:
    CMutualExclusion m_Lock;
    std::vector<CMessagingConnectionContext*> m_Contexts;
};

} // namespace tvx
