// IEmptyInputListener: told by a capture that its input went quiet.
//
// Contract: counted; the capture holds a reference to its listener.
//
// Threads: called on the capture's thread ("Audio Receiver").
#pragma once

#include "foundation/Sticky.h"

namespace tvx
{

class IEmptyInputListener : public virtual ISticky
{
public:
    virtual void HandleEmptyInput() = 0;

protected:
    ~IEmptyInputListener() override = default;
};

} // namespace tvx
