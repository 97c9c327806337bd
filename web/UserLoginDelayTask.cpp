/*
 * Carries a posted login across its delay to CWebLogins::FinishLogin, then frees itself whether it
 * ran or was aborted.
 */
#include "web/UserLoginDelayTask.h"

#include <algorithm>

#include "foundation/StateScope.h"
#include "web/WebLogins.h"

namespace tvx
{

SUserLoginDelayTask::~SUserLoginDelayTask()
{
    // The password leaves memory with the task.
    std::fill(m_Password.begin(), m_Password.end(), '\0');
}

void SUserLoginDelayTask::Run(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    TVX_STATE_SCOPE("ULDT::TA");
    m_pLogins->FinishLogin(m_Context.Get(), m_UserName, m_Password, m_Redirect);
    // The members passed by reference above must outlive that call, so the delete comes last.
    delete this;
}

void SUserLoginDelayTask::OnAborted(IScheduler*, uintptr_t, uintptr_t)
{
    delete this;
}

} // namespace tvx
