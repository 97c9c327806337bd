// Holders of references to shared objects.
//
// CStickyPtr<T> keeps one pointer to a reference-counted object (T offers AddRef and Release) and
// owns one reference while the pointer is not null. Assign takes the new reference before it drops
// the old one, so assigning an object that is kept alive only through the old one is safe.
// ReleaseStickyPointer is the destructor body of a holder whose pointer is never null.
//
// Threads: a holder is not guarded; it belongs to the object or stack frame that contains it.
#pragma once

#include <utility>

namespace tvx
{

template <class T>
class CStickyPtr
{
public:
    CStickyPtr() = default;
    CStickyPtr(T* pObject)
        : m_pObject(pObject)
    {
        if (m_pObject != nullptr)
        {
            m_pObject->AddRef();
        }
    }
    CStickyPtr(const CStickyPtr& Other)
        : CStickyPtr(Other.m_pObject)
    {
    }
    CStickyPtr(CStickyPtr&& Other) noexcept
        : m_pObject(std::exchange(Other.m_pObject, nullptr))
    {
    }
    ~CStickyPtr()
    {
        if (m_pObject != nullptr)
        {
            m_pObject->Release();
        }
    }

    CStickyPtr& operator=(const CStickyPtr& Other)
    {
        Assign(Other.m_pObject);
        return *this;
    }
    CStickyPtr& operator=(CStickyPtr&& Other) noexcept
    {
        if (this != &Other)
        {
            T* pOld = std::exchange(m_pObject, std::exchange(Other.m_pObject, nullptr));
            if (pOld != nullptr)
            {
                pOld->Release();
            }
        }
        return *this;
    }
    CStickyPtr& operator=(T* pObject)
    {
        Assign(pObject);
        return *this;
    }

    void Assign(T* pObject)
    {
        if (pObject == m_pObject)
        {
            return;
        }
        if (pObject != nullptr)
        {
            pObject->AddRef();
        }
        T* pOld = m_pObject;
        m_pObject = pObject;
        if (pOld != nullptr)
        {
            pOld->Release();
        }
    }

    // Hands the reference over to the caller; the holder is empty afterwards.
    T* Detach() { return std::exchange(m_pObject, nullptr); }

    T* Get() const { return m_pObject; }
    T* operator->() const { return m_pObject; }
    T& operator*() const { return *m_pObject; }
    explicit operator bool() const { return m_pObject != nullptr; }

private:
    T* m_pObject = nullptr;
};

template <class T>
inline void ReleaseStickyPointer(T* pObject)
{
    pObject->Release();
}

} // namespace tvx
