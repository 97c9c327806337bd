#include "platform/os/CreationFaults.h"

#include <atomic>

namespace tvx
{

namespace
{
std::atomic<int> g_iInjectedCreationFailure{0};
}

void OsInjectCreationFailure(int iError)
{
    g_iInjectedCreationFailure.store(iError, std::memory_order_release);
}

int OsTakeInjectedCreationFailure()
{
    if (g_iInjectedCreationFailure.load(std::memory_order_relaxed) == 0)
    {
        return 0;
    }
    return g_iInjectedCreationFailure.exchange(0, std::memory_order_acq_rel);
}

} // namespace tvx
