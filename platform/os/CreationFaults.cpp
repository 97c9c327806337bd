/*
 * Keeps one atomic errno slot per object kind; arming stores into it and a creator empties it.
 */
#include "platform/os/CreationFaults.h"

#include <atomic>

namespace tvx
{

namespace
{
std::atomic<int> g_InjectedCreationFailure[3] = {0, 0, 0};
}

void OsInjectCreationFailure(EOsObjectKind eKind, int iError)
{
    if (eKind >= ookMutex && eKind <= ookThread)
    {
        g_InjectedCreationFailure[eKind].store(iError, std::memory_order_release);
    }
}

int OsTakeInjectedCreationFailure(EOsObjectKind eKind)
{
    if (eKind < ookMutex || eKind > ookThread ||
        g_InjectedCreationFailure[eKind].load(std::memory_order_relaxed) == 0)
    {
        return 0;
    }
    // Of two creators that both saw the value, the exchange hands it to one and 0 to the other.
    return g_InjectedCreationFailure[eKind].exchange(0, std::memory_order_acq_rel);
}

} // namespace tvx
