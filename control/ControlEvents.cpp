/*
 * Holds the constant table that describes the control's events: each row joins a dispatch id, the
 * event's name and its argument types. The type arrays are shared by events with the same
 * signature, and readers walk the table with the count defined at its end.
 */
#include "control/ControlEvents.h"

#include <iterator>

namespace tvx
{

namespace
{

constexpr EVariantType LOCATION_ARGUMENTS[] = {VT_R8, VT_R8, VT_R8};
constexpr EVariantType BATTERY_ARGUMENTS[] = {VT_I4, VT_R8, VT_R8, VT_I4};
constexpr EVariantType ONE_INTEGER[] = {VT_I4};
constexpr EVariantType TWO_INTEGERS[] = {VT_I4, VT_I4};
// The stock mouse events: Button, Shift, x, y.
constexpr EVariantType MOUSE_ARGUMENTS[] = {VT_I4, VT_I4, VT_I4, VT_I4};
// KeyDown and KeyUp: KeyCode, Shift.
constexpr EVariantType KEY_ARGUMENTS[] = {VT_I4, VT_I4};

} // namespace

// Each row gives its argument count by hand beside the array, so the two must change together:
// MOUSE_ARGUMENTS has four types and goes with 4. An event without arguments pairs nullptr with 0.
// VT_EMPTY in the last column means that no event returns a value.
const STypeMember CONTROL_EVENT_MEMBERS[] = {
    {DISPID_CLICK, L"Click", etmMethod, nullptr, 0, VT_EMPTY},
    {DISPID_DBLCLICK, L"DblClick", etmMethod, nullptr, 0, VT_EMPTY},
    {DISPID_KEYDOWN, L"KeyDown", etmMethod, KEY_ARGUMENTS, 2, VT_EMPTY},
    {DISPID_KEYPRESS, L"KeyPress", etmMethod, ONE_INTEGER, 1, VT_EMPTY},
    {DISPID_KEYUP, L"KeyUp", etmMethod, KEY_ARGUMENTS, 2, VT_EMPTY},
    {DISPID_MOUSEMOVE, L"MouseMove", etmMethod, MOUSE_ARGUMENTS, 4, VT_EMPTY},
    {DISPID_MOUSEDOWN, L"MouseDown", etmMethod, MOUSE_ARGUMENTS, 4, VT_EMPTY},
    {DISPID_MOUSEUP, L"MouseUp", etmMethod, MOUSE_ARGUMENTS, 4, VT_EMPTY},
    {DISPID_LOCATION_CHANGE, L"LocationChange", etmMethod, LOCATION_ARGUMENTS, 3, VT_EMPTY},
    {DISPID_BATTERY_STATUS, L"BatteryStatus", etmMethod, BATTERY_ARGUMENTS, 4, VT_EMPTY},
    {DISPID_GPS_SATELLITES_COUNT, L"GPSSatellitesCount", etmMethod, ONE_INTEGER, 1, VT_EMPTY},
    {DISPID_SIGNAL_QUALITY, L"SignalQuality", etmMethod, ONE_INTEGER, 1, VT_EMPTY},
    {DISPID_INPUT_PORT_VALUE_CHANGED, L"InputPortValueChanged", etmMethod, TWO_INTEGERS, 2, VT_EMPTY},
    {DISPID_OUTPUT_PORT_VALUE_CHANGED, L"OutputPortValueChanged", etmMethod, TWO_INTEGERS, 2, VT_EMPTY},
    {DISPID_DEVICE_CONNECTION, L"DeviceConnection", etmMethod, ONE_INTEGER, 1, VT_EMPTY},
    {DISPID_DEVICE_DISCONNECTION, L"DeviceDisconnection", etmMethod, ONE_INTEGER, 1, VT_EMPTY},
};

// The header declares the array without a bound, so std::size works only here, after the
// initialiser. A new row raises the count by itself.
const uint32_t CONTROL_EVENT_MEMBER_COUNT = static_cast<uint32_t>(std::size(CONTROL_EVENT_MEMBERS));

} // namespace tvx
