// The final class of a shared object that one thread uses at a time: T with an unguarded count.
//
// A new object has count 0; its creator takes the first reference. The Release that reaches 0
// destroys T and frees the memory. Objects are made with new and destroyed only by their last
// release.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <utility>

namespace tvx
{

// No member is marked override: T may or may not offer ISticky.
template <class T>
class AutoDeleteSimpleObjectImpl final : public T
{
public:
    template <class... TArguments>
    explicit AutoDeleteSimpleObjectImpl(TArguments&&... Arguments)
        : T(std::forward<TArguments>(Arguments)...)
    {
    }
    AutoDeleteSimpleObjectImpl(const AutoDeleteSimpleObjectImpl&) = delete;
    AutoDeleteSimpleObjectImpl& operator=(const AutoDeleteSimpleObjectImpl&) = delete;

    virtual int32_t AddRef() { return ++m_lReferenceCount; }

    virtual int32_t Release()
    {
        const int32_t lCount = --m_lReferenceCount;
        if (lCount == 0)
        {
            delete this;
        }
        return lCount;
    }

private:
    ~AutoDeleteSimpleObjectImpl() = default;

    int32_t m_lReferenceCount = 0;
};

} // namespace tvx
