// A thread-local storage slot.
//
// One slot holds one pointer per thread, null in every thread until that thread sets it. A
// destructor given at creation runs on thread exit for every thread whose value is not null, so a
// thread that ends without cleaning up still frees what it kept there.
//
// Threads: Create once (before the slot is shared); Get and Set act on the calling thread's value.
#pragma once

#include <pthread.h>

namespace tvx
{

class CThreadLocalSlot
{
public:
    CThreadLocalSlot() = default;
    ~CThreadLocalSlot();
    CThreadLocalSlot(const CThreadLocalSlot&) = delete;
    CThreadLocalSlot& operator=(const CThreadLocalSlot&) = delete;

    bool Create(void (*pDestructor)(void*));
    bool IsCreated() const { return m_bCreated; }
    void* Get() const;
    bool Set(void* pValue);

private:
    pthread_key_t m_Key{};
    bool m_bCreated = false;
};

} // namespace tvx
