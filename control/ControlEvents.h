// The control's event interface: the dispatch ids of its own events and the member table of the
// interface as the type library lists it (the framework's stock events with them).
//
// Threads: constant data.
#pragma once

#include <cstdint>

#include "desktop/com/Dispatch.h"
#include "desktop/com/TypeLibrary.h"

namespace tvx
{

enum EControlEvent : DISPID
{
    DISPID_LOCATION_CHANGE = 101,
    DISPID_BATTERY_STATUS = 102,
    DISPID_GPS_SATELLITES_COUNT = 103,
    DISPID_SIGNAL_QUALITY = 104,
    DISPID_INPUT_PORT_VALUE_CHANGED = 105,
    DISPID_OUTPUT_PORT_VALUE_CHANGED = 106,
    DISPID_DEVICE_CONNECTION = 107,
    DISPID_DEVICE_DISCONNECTION = 108,
};

// The members of _DTVX_ActiveX_ControlEvents (constant-initialised, so usable from any static).
extern const STypeMember CONTROL_EVENT_MEMBERS[];
extern const uint32_t CONTROL_EVENT_MEMBER_COUNT;

} // namespace tvx
