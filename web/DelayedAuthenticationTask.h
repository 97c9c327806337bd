// SDelayedAuthenticationTask: the "401 Unauthorized" answer to a refused request, a second after
// the refusal. It holds only the conversation's identifier, so a conversation that ended in the
// meantime is simply not found and nothing is sent.
//
// Contract: made with new and handed to the scheduler; it deletes itself after its run or when the
// scheduler aborts it.
//
// Threads: the scheduler's thread (a polling thread).
#pragma once

#include <cstdint>

#include "foundation/Scheduler.h"

namespace tvx
{

class CWebLogins;

struct SDelayedAuthenticationTask : public IScheduledTask
{
    SDelayedAuthenticationTask(CWebLogins* pLogins, int32_t iContextId)
        : m_pLogins(pLogins)
        , m_iContextId(iContextId)
    {
    }

    void Run(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2, bool* pbAgain) override;
    void OnAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2) override;

    CWebLogins* m_pLogins;
    int32_t m_iContextId;
};

} // namespace tvx
