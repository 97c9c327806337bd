// SUserLoginDelayTask: the answer to a posted login form, half a second after it came. It holds a
// reference to the conversation and the posted user name, password and redirect target; its run
// hands them to CWebLogins::FinishLogin.
//
// Contract: made with new and handed to the scheduler; it deletes itself after its run or when the
// scheduler aborts it (releasing the conversation either way).
//
// Threads: the scheduler's thread (a polling thread).
#pragma once

#include <string>

#include "foundation/Scheduler.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/MessagingConnectionContext.h"

namespace tvx
{

class CWebLogins;

struct SUserLoginDelayTask : public IScheduledTask
{
    SUserLoginDelayTask(CWebLogins* pLogins, CMessagingConnectionContext* pContext)
        : m_pLogins(pLogins)
        , m_Context(pContext)
    {
    }
    ~SUserLoginDelayTask() override;

    void Run(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2, bool* pbAgain) override;
    void OnAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2) override;

    CWebLogins* m_pLogins;
    CStickyPtr<CMessagingConnectionContext> m_Context;
    std::string m_UserName;
    std::string m_Password;
    std::string m_Redirect;
};

} // namespace tvx
