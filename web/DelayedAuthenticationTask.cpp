/*
 * Sends the late refusal by conversation identifier; either callback then deletes the task, so
 * nothing may touch it afterwards.
 */
#include "web/DelayedAuthenticationTask.h"

#include "foundation/StateScope.h"
#include "web/WebLogins.h"

namespace tvx
{

void SDelayedAuthenticationTask::Run(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    TVX_STATE_SCOPE("DAT::TA");
    m_pLogins->SendUnauthorized(m_iContextId);
    delete this;
}

void SDelayedAuthenticationTask::OnAborted(IScheduler*, uintptr_t, uintptr_t)
{
    delete this;
}

} // namespace tvx
