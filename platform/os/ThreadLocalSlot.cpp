/*
 * Wraps a pthread key behind a created flag: until Create succeeds, Get gives null and Set false.
 * Repeating Create after success keeps the first key and its destructor.
 */
#include "platform/os/ThreadLocalSlot.h"

namespace tvx
{

CThreadLocalSlot::~CThreadLocalSlot()
{
    if (m_bCreated)
    {
        pthread_key_delete(m_Key);
    }
}

bool CThreadLocalSlot::Create(void (*pDestructor)(void*))
{
    if (!m_bCreated)
    {
        m_bCreated = pthread_key_create(&m_Key, pDestructor) == 0;
    }
    return m_bCreated;
}

void* CThreadLocalSlot::Get() const
{
    return m_bCreated ? pthread_getspecific(m_Key) : nullptr;
}

bool CThreadLocalSlot::Set(void* pValue)
{
    return m_bCreated && pthread_setspecific(m_Key, pValue) == 0;
}

} // namespace tvx
