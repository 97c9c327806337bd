// CMediaRoutesVersion: one process-wide counter that moves on whenever what decides where a
// device's media packet goes may have changed: a capture device's channel entering or leaving the
// registry, a conversation joining or leaving a device's conversations, a local device handler
// registered or cleared, a media stream entering or leaving the streams map, a monitor channel
// leaving the monitors' registry or taking another conversation. A cache of those
// answers stamps each answer with the version it read before asking, and the answer holds only
// while the counter still shows that version.
//
// Contract: Advance is called after the change is made, so an answer asked for after a reader's
// Current saw the change, or the reader's stamp is older than the counter. Every manager's changes
// move the one counter: another manager's change costs a cache one slow lookup, never a wrong one.
//
// Threads: any thread; lock-free.
#pragma once

#include <atomic>
#include <cstdint>

namespace tvx
{

class CMediaRoutesVersion
{
public:
    static uint64_t Current() { return s_uiVersion.load(std::memory_order_acquire); }
    static void Advance() { s_uiVersion.fetch_add(1, std::memory_order_acq_rel); }

private:
    static inline std::atomic<uint64_t> s_uiVersion{1};
};

} // namespace tvx
