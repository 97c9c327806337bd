#include "platform/os/Mutex.h"

#include <cerrno>

#include "platform/os/CreationFaults.h"
#include "platform/os/Thread.h"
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
        iResult = pthread_mutex_init(&m_Mutex, nullptr);
    }
    m_bCreated = iResult == 0;
    if (pError != nullptr)
    {
        *pError = iResult;
    }
    return m_bCreated;
}

EOsWaitResult COsMutex::Relock()
{
    const int32_t iCount = m_iCount.load(std::memory_order_relaxed);
    if (iCount == INT32_MAX)
    {
        return owrFailed;
    }
    m_iCount.store(iCount + 1, std::memory_order_relaxed);
    return owrObtained;
}

EOsWaitResult COsMutex::LockWaiting(uint32_t uiMilliseconds, uint32_t uiMe)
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
        m_uiOwner.store(uiMe, std::memory_order_relaxed);
        m_iCount.store(1, std::memory_order_relaxed);
        return owrObtained;
    }
    return iResult == EBUSY || iResult == ETIMEDOUT ? owrTimeout : owrFailed;
}

} // namespace tvx
