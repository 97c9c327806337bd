#include "platform/os/Mutex.h"

#include <cerrno>

#include "platform/os/CreationFaults.h"
#include "platform/os/WaitTime.h"

namespace tvx
{

COsMutex::~COsMutex()
{
    if (m_bCreated)
    {
        pthread_mutex_destroy(&m_Mutex);
    }
}

bool COsMutex::Create(int* pError)
{
    if (m_bCreated)
    {
        return true;
    }
    int iResult = OsTakeInjectedCreationFailure(ookMutex);
    if (iResult == 0)
    {
        pthread_mutexattr_t Attributes;
        iResult = pthread_mutexattr_init(&Attributes);
        if (iResult == 0)
        {
            // Recursive mutexes also refuse a release by a thread that does not hold them.
            iResult = pthread_mutexattr_settype(&Attributes, PTHREAD_MUTEX_RECURSIVE);
            if (iResult == 0)
            {
                iResult = pthread_mutex_init(&m_Mutex, &Attributes);
            }
            pthread_mutexattr_destroy(&Attributes);
        }
    }
    m_bCreated = iResult == 0;
    if (pError != nullptr)
    {
        *pError = iResult;
    }
    return m_bCreated;
}

EOsWaitResult COsMutex::Lock(uint32_t uiMilliseconds)
{
    if (!m_bCreated)
    {
        return owrFailed;
    }
    int iResult;
    if (uiMilliseconds == INFINITE_TIMEOUT)
    {
        iResult = pthread_mutex_lock(&m_Mutex);
    }
    else if (uiMilliseconds == 0)
    {
        iResult = pthread_mutex_trylock(&m_Mutex);
    }
    else
    {
        const timespec Deadline = MonotonicDeadline(uiMilliseconds);
        iResult = pthread_mutex_clocklock(&m_Mutex, CLOCK_MONOTONIC, &Deadline);
    }
    if (iResult == 0)
    {
        return owrObtained;
    }
    return iResult == EBUSY || iResult == ETIMEDOUT ? owrTimeout : owrFailed;
}

bool COsMutex::Unlock()
{
    return m_bCreated && pthread_mutex_unlock(&m_Mutex) == 0;
}

} // namespace tvx
