// The reference-counting interface at the root of every shared object.
//
// AddRef takes one more reference and returns the new count; Release drops one and returns the
// new count; the Release that reaches 0 destroys the object. In interface families ISticky is a
// virtual base, so an object has one count however many interfaces it offers.
//
// Threads: objects made by AutoDeleteThreadObjectImpl may be counted from any thread; those made
// by AutoDeleteSimpleObjectImpl belong to one thread at a time.
#pragma once

#include <cstdint>

namespace tvx
{

class ISticky
{
public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;

protected:
    virtual ~ISticky() = default;
};

} // namespace tvx
