#include "platform/os/ProcessWriteBuffers.h"

#include <linux/membarrier.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace tvx
{

namespace detail
{
std::atomic<bool> g_bProcessBarrierExpedited{false};
} // namespace detail

namespace
{

long Membarrier(int iCommand)
{
    return syscall(__NR_membarrier, iCommand, 0, 0);
}

// Registered at load time, so that the light side is already cheap when the first hot path runs
// and never changes its mind while a pairing is under way.
[[maybe_unused]] const bool g_bRegistered = IsProcessBarrierExpedited();

} // namespace

bool IsProcessBarrierExpedited()
{
    static std::once_flag Once;
    std::call_once(Once,
                   []
                   {
                       const long lCommands = Membarrier(MEMBARRIER_CMD_QUERY);
                       const bool bExpedited = lCommands > 0 &&
                                               (lCommands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                                               Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
                       detail::g_bProcessBarrierExpedited.store(bExpedited, std::memory_order_seq_cst);
                   });
    return detail::g_bProcessBarrierExpedited.load(std::memory_order_relaxed);
}

void FlushProcessWriteBuffers()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!IsProcessBarrierExpedited() || Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0)
    {
        // Without the kernel's help the light side fences for itself.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

} // namespace tvx
