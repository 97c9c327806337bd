/*
 * Builds the event from a flag guarded by a mutex, with a condition variable to wake sleepers.
 * Until Create succeeds, Set, Reset and Wait return false without touching either. Set raises the
 * flag and broadcasts; Wait goes by the flag it reads under the mutex, not by the wake-up itself,
 * and leaves the flag as it was.
 */
#include "platform/os/Event.h"

#include <cerrno>

#include "platform/os/CreationFaults.h"
#include "platform/os/WaitTime.h"

namespace tvx
{

COsEvent::~COsEvent()
{
    if (m_bCreated)
    {
        pthread_cond_destroy(&m_Condition);
        pthread_mutex_destroy(&m_Mutex);
    }
}

bool COsEvent::Create(int* pError)
{
    // A repeated call keeps the event's current state and leaves *pError unwritten.
    if (m_bCreated)
    {
        return true;
    }
    int iResult = OsTakeInjectedCreationFailure(ookEvent);
    if (iResult == 0)
    {
        iResult = pthread_mutex_init(&m_Mutex, nullptr);
    }
    if (iResult == 0)
    {
        pthread_condattr_t Attributes;
        iResult = pthread_condattr_init(&Attributes);
        if (iResult == 0)
        {
            // A condition variable measures deadlines on CLOCK_REALTIME by default, which would
            // misread the monotonic deadline that Wait passes.
            iResult = pthread_condattr_setclock(&Attributes, CLOCK_MONOTONIC);
            if (iResult == 0)
            {
                iResult = pthread_cond_init(&m_Condition, &Attributes);
            }
            pthread_condattr_destroy(&Attributes);
        }
        // The mutex already exists here; the destructor skips an event that was not created, so it
        // must be undone now.
        if (iResult != 0)
        {
            pthread_mutex_destroy(&m_Mutex);
        }
    }
    m_bCreated = iResult == 0;
    m_bSignalled = false;
    if (pError != nullptr)
    {
        *pError = iResult;
    }
    return m_bCreated;
}

bool COsEvent::Set()
{
    if (!m_bCreated)
    {
        return false;
    }
    pthread_mutex_lock(&m_Mutex);
    m_bSignalled = true;
    pthread_cond_broadcast(&m_Condition);
    pthread_mutex_unlock(&m_Mutex);
    return true;
}

bool COsEvent::Reset()
{
    if (!m_bCreated)
    {
        return false;
    }
    pthread_mutex_lock(&m_Mutex);
    m_bSignalled = false;
    pthread_mutex_unlock(&m_Mutex);
    return true;
}

bool COsEvent::Wait(uint32_t uiMilliseconds)
{
    if (!m_bCreated)
    {
        return false;
    }
    pthread_mutex_lock(&m_Mutex);
    if (!m_bSignalled && uiMilliseconds != 0)
    {
        // Computed once before the loop, so a spurious wake-up does not lengthen the wait.
        const timespec Deadline = MonotonicDeadline(uiMilliseconds == INFINITE_TIMEOUT ? 0 : uiMilliseconds);
        while (!m_bSignalled)
        {
            if (uiMilliseconds == INFINITE_TIMEOUT)
            {
                pthread_cond_wait(&m_Condition, &m_Mutex);
            }
            else if (pthread_cond_timedwait(&m_Condition, &m_Mutex, &Deadline) == ETIMEDOUT)
            {
                break;
            }
        }
    }
    // Read again after a timeout too, so a Set that got in just before still counts.
    const bool bSignalled = m_bSignalled;
    pthread_mutex_unlock(&m_Mutex);
    return bSignalled;
}

} // namespace tvx
