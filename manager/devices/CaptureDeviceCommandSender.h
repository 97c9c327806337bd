// ICaptureDeviceCommandSender: the part of the protocol manager that a monitor behaviour sends its
// device commands through. The manager implements it; behaviours hold it with a reference.
//
// Contract: SendCaptureDeviceCommand routes the command as one that arrived on no connection,
// with the context send flag 4 when bUrgent is set, and answers whether it was sent or handled.
//
// Threads: the caller's thread (the control calls it on its user-interface thread).
#pragma once

#include "foundation/Sticky.h"

namespace tvx
{

struct SCaptureDeviceCommand;

class ICaptureDeviceCommandSender : public virtual ISticky
{
public:
    virtual bool SendCaptureDeviceCommand(SCaptureDeviceCommand& Command, bool bUrgent) = 0;

protected:
    ~ICaptureDeviceCommandSender() override = default;
};

} // namespace tvx
