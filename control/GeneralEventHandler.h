// IGeneralEventHandler: the control's side of its monitor behaviour: what the behaviour, running on
// the polling thread, reports to the control. The control answers by posting to its window, never
// by touching it.
//
// Threads: called on the manager's polling threads.
#pragma once

namespace tvx
{

class IGeneralEventHandler
{
protected:
    virtual ~IGeneralEventHandler() = default;
};

} // namespace tvx
