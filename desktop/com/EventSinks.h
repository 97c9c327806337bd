// CEventSinks: the sinks advised on one event interface of an object, and the firing of an event
// to each of them.
//
// Contract: Advise takes a reference to the sink and answers a cookie (never 0); Unadvise drops it;
// Clear drops them all (teardown). Fire calls Invoke with DISPATCH_METHOD on a snapshot of the sinks,
// each held by a reference during its call, so a sink may unadvise while it is called.
//
// Threads: the owner's thread (the object's user-interface thread).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "desktop/com/Dispatch.h"

namespace tvx
{

class CEventSinks
{
public:
    CEventSinks() = default;
    ~CEventSinks() { Clear(); }
    CEventSinks(const CEventSinks&) = delete;
    CEventSinks& operator=(const CEventSinks&) = delete;

    HRESULT Advise(IDispatch* pSink, uint32_t* puiCookie);
    HRESULT Unadvise(uint32_t uiCookie);
    void Clear();
    size_t GetCount() const { return m_Sinks.size(); }
    void Fire(DISPID DispId, const SDispParams& Parameters);

private:
    std::vector<std::pair<uint32_t, IDispatch*>> m_Sinks;
    uint32_t m_uiNextCookie = 1;
};

} // namespace tvx
