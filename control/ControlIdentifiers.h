// The fixed identities of the control's module: the identifiers of the type library, the control
// class, its dispatch and event interfaces and its property page, the two standard component
// categories, the ProgIDs, the texts that registration and the framework use, the control's OLE
// miscellaneous status, and the type library table. These values are written into hosts'
// registration stores, so they never change from one build to the next.
//
// Threads: constant data.
#pragma once

#include <cstdint>

#include "desktop/com/ComTypes.h"
#include "desktop/com/TypeLibrary.h"

namespace tvx
{

inline constexpr SGuid LIBID_TVX_ActiveX_ControlLib{
    0xF74EE940, 0x4196, 0x43E2, {0xBC, 0xA2, 0xF7, 0x5D, 0xD5, 0x9F, 0xA5, 0xA6}};
inline constexpr SGuid CLSID_TVX_ActiveX_Control{
    0x11543F4A, 0xDA37, 0x49FC, {0xBF, 0x64, 0xD3, 0x87, 0x6A, 0xD8, 0x8F, 0x37}};
inline constexpr SGuid DIID__DTVX_ActiveX_Control{
    0x58A38425, 0x79F9, 0x44AE, {0xB6, 0x0F, 0x64, 0x24, 0x23, 0xF5, 0x33, 0x1A}};
inline constexpr SGuid DIID__DTVX_ActiveX_ControlEvents{
    0x2A5D8E65, 0x6EA3, 0x4F54, {0x81, 0x58, 0x42, 0x57, 0x98, 0xD2, 0x26, 0xC7}};
inline constexpr SGuid CLSID_TVX_ActiveX_ControlPropPage{
    0x44C9B06C, 0x81D6, 0x4BB0, {0xB7, 0x87, 0x0F, 0x9A, 0x0F, 0xBF, 0x04, 0x93}};
inline constexpr SGuid CATID_SafeForScripting{
    0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
inline constexpr SGuid CATID_SafeForInitializing{
    0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

inline constexpr const char* CONTROL_PROGID = "TVX_ACTIVEX_CONT.TVX_ActiveX_ContCtrl.1";
inline constexpr const char* PROPERTY_PAGE_PROGID = "TVX_ACTIVEX_CO.TVX_ActiveX_CoPropPage.1";

inline constexpr uint16_t TYPE_LIBRARY_MAJOR_VERSION = 1;
inline constexpr uint16_t TYPE_LIBRARY_MINOR_VERSION = 0;

// String resources.
inline constexpr const char* IDS_TVX_ACTIVEX_CONTROL = "TVX_ActiveX_Control Control";
inline constexpr const char* IDS_TVX_ACTIVEX_CONTROL_PPG = "TVX_ActiveX_Control Property Page";
inline constexpr const wchar_t* IDS_TVX_ACTIVEX_CONTROL_PPG_CAPTION = L"General";
inline constexpr int32_t IDB_TVX_ACTIVEX_CONTROL = 1;
// The property page's dialog: its size in dialog units and its one static text.
inline constexpr int32_t PROPERTY_PAGE_WIDTH = 250;
inline constexpr int32_t PROPERTY_PAGE_HEIGHT = 62;
inline constexpr const wchar_t* PROPERTY_PAGE_TEXT =
    L"TODO: Place controls to manipulate properties of TVX_ActiveX_Control Control on this dialog.";

// Registration flags of the control class: insertable, apartment threading.
inline constexpr uint32_t CONTROL_REGISTRATION_FLAGS = 3;
// OLEMISC_SETCLIENTSITEFIRST | OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_INSIDEOUT |
// OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE.
inline constexpr uint32_t CONTROL_MISC_STATUS = 0x20191;
inline constexpr uint32_t CATEGORY_LOCALE = 0x409;
inline constexpr const wchar_t* CATEGORY_SAFE_FOR_SCRIPTING = L"Controls that are safely scriptable";
inline constexpr const wchar_t* CATEGORY_SAFE_FOR_INITIALIZING =
    L"Controls safely initializable from persistent data";

// The format version of the control's persistent properties (1.0).
inline constexpr uint32_t PROPERTIES_VERSION = 0x10000;

// The module's type library: the dispatch interface, the event interface and the coclass.
const STypeLibrary& GetControlTypeLibrary();

} // namespace tvx
