#include "control/ControlIdentifiers.h"

#include "control/ControlEvents.h"

namespace tvx
{

const STypeLibrary& GetControlTypeLibrary()
{
    // The members of both interfaces are added with the control's dispatch members and events.
    static const STypeLibrary Library{
        LIBID_TVX_ActiveX_ControlLib,
        L"TVX_ActiveX_ControlLib",
        L"TVX_ActiveX_Control ActiveX Control module",
        TYPE_LIBRARY_MAJOR_VERSION,
        TYPE_LIBRARY_MINOR_VERSION,
        CLSID_TVX_ActiveX_Control,
        L"TVX_ActiveX_Control",
        L"TVX_ActiveX_Control Control",
        {DIID__DTVX_ActiveX_Control, L"_DTVX_ActiveX_Control",
         L"Dispatch interface for TVX_ActiveX_Control Control", nullptr, 0},
        {DIID__DTVX_ActiveX_ControlEvents, L"_DTVX_ActiveX_ControlEvents",
         L"Event interface for TVX_ActiveX_Control Control", CONTROL_EVENT_MEMBERS,
         CONTROL_EVENT_MEMBER_COUNT},
    };
    return Library;
}

} // namespace tvx
