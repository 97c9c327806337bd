// A scheduler task that calls member functions of an object.
//
// CScheduledTaskMethod<T> holds an object of T (no reference taken), a run member and an optional
// aborted member. Run calls the run member with the scheduler's four arguments; OnAborted calls the
// aborted member when there is one. The object must outlive every queued entry of the task: its
// owner removes them (IScheduler::RemoveTask) before the object goes away.
//
// Threads: called by the scheduler on the polling thread (runs) or on whichever thread removes an
// entry (abort notifications); the members themselves decide what they guard.
#pragma once

#include "foundation/Scheduler.h"

namespace tvx
{

template <class T>
class CScheduledTaskMethod : public IScheduledTask
{
public:
    typedef void (T::*PRunMethod)(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2,
                                  bool* pbAgain);
    typedef void (T::*PAbortedMethod)(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2);

    CScheduledTaskMethod(T* pObject, PRunMethod pRunMethod, PAbortedMethod pAbortedMethod = nullptr)
        : m_pObject(pObject)
        , m_pRunMethod(pRunMethod)
        , m_pAbortedMethod(pAbortedMethod)
    {
    }
    virtual ~CScheduledTaskMethod() = default;

    void Run(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2, bool* pbAgain) override
    {
        (m_pObject->*m_pRunMethod)(pScheduler, uiParameter1, uiParameter2, pbAgain);
    }

    void OnAborted(IScheduler* pScheduler, uintptr_t uiParameter1, uintptr_t uiParameter2) override
    {
        if (m_pAbortedMethod != nullptr)
        {
            (m_pObject->*m_pAbortedMethod)(pScheduler, uiParameter1, uiParameter2);
        }
    }

private:
    T* m_pObject;
    PRunMethod m_pRunMethod;
    PAbortedMethod m_pAbortedMethod;
};

} // namespace tvx
