/*
 * Runs the owner's loop on this lane's thread and returns the loop's result.
 */
#include "manager/PollingThreadLane.h"

#include "manager/ManagementPollingThread.h"

namespace tvx
{

int CPollingThreadLane::ThreadMain(int)
{
    return m_pOwner->RunLoop();
}

} // namespace tvx
