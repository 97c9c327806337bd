/*
 * Describes the control to the code that needs its type library: a table of the dispatch
 * interface's properties and methods, and one library object that ties it to the identifiers and
 * texts from the header. Callers reach both through GetControlTypeLibrary, which answers the same
 * object each time. The ids in the table are what a host passes to call a member, so a row's id,
 * name and signature belong together.
 */
#include "control/ControlIdentifiers.h"

#include <iterator>

namespace tvx
{

namespace
{

// Argument lists shared by the rows below, where the number after the array must equal its length.
// For a property the single element repeats the property's own type, so I4 stands with VT_I4 and
// BSTR_ with VT_BSTR. For a method the elements are the arguments in call order: I4_BSTR is an
// integer followed by a string, as SetCameraLocationName takes them, and the last column is the
// type it returns.
const EVariantType I4[] = {VT_I4};
const EVariantType BSTR_[] = {VT_BSTR};
const EVariantType I4_I4[] = {VT_I4, VT_I4};
const EVariantType I4_BSTR[] = {VT_I4, VT_BSTR};
const EVariantType I4_I4_I4[] = {VT_I4, VT_I4, VT_I4};

// The dispatch interface: 29 properties (one entry each: the property's type) and 25 methods.
const STypeMember DispatchMembers[] = {
    {11, L"VideoChannelIndex", etmProperty, I4, 1, VT_I4},
    {12, L"DeviceID", etmProperty, I4, 1, VT_I4},
    {13, L"ServerAddress", etmProperty, BSTR_, 1, VT_BSTR},
    {14, L"ServerUserName", etmProperty, BSTR_, 1, VT_BSTR},
    {15, L"ServerPassword", etmProperty, BSTR_, 1, VT_BSTR},
    {32, L"OutputMediaFileName", etmProperty, BSTR_, 1, VT_BSTR},
    {33, L"InputMediaFileName", etmProperty, BSTR_, 1, VT_BSTR},
    {34, L"FrameIndex", etmProperty, I4, 1, VT_I4},
    {35, L"FrameCount", etmProperty, I4, 1, VT_I4},
    {41, L"FrameRate", etmProperty, I4, 1, VT_I4},
    {42, L"VideoBitrate", etmProperty, I4, 1, VT_I4},
    {45, L"AudioChannelIndex", etmProperty, I4, 1, VT_I4},
    {46, L"SoundDeviceIndex", etmProperty, I4, 1, VT_I4},
    {47, L"CameraEngineIndex", etmProperty, I4, 1, VT_I4},
    {56, L"MaxCameraEngineLocations", etmProperty, I4, 1, VT_I4},
    {57, L"NumUsedCameraLocationNames", etmProperty, I4, 1, VT_I4},
    {58, L"ConnectionTechnology", etmProperty, BSTR_, 1, VT_BSTR},
    {59, L"ConnectionProviderName", etmProperty, BSTR_, 1, VT_BSTR},
    {60, L"NumInputPorts", etmProperty, I4, 1, VT_I4},
    {61, L"NumOutputPorts", etmProperty, I4, 1, VT_I4},
    {66, L"SoundInputDeviceIndex", etmProperty, I4, 1, VT_I4},
    {67, L"AudioOutChannelIndex", etmProperty, I4, 1, VT_I4},
    {68, L"NumVideoChannels", etmProperty, I4, 1, VT_I4},
    {69, L"NumAudioChannels", etmProperty, I4, 1, VT_I4},
    {70, L"NumAudioOutChannels", etmProperty, I4, 1, VT_I4},
    {71, L"NumSoundDevices", etmProperty, I4, 1, VT_I4},
    {72, L"NumSoundInputDevices", etmProperty, I4, 1, VT_I4},
    {76, L"SecureConnection", etmProperty, I4, 1, VT_I4},
    {78, L"Version", etmProperty, I4, 1, VT_I4},
    {-552, L"AboutBox", etmMethod, nullptr, 0, VT_EMPTY},
    {31, L"StartWindowsSockets", etmMethod, nullptr, 0, VT_EMPTY},
    {36, L"Play", etmMethod, nullptr, 0, VT_EMPTY},
    {37, L"Pause", etmMethod, nullptr, 0, VT_EMPTY},
    {38, L"Stop", etmMethod, nullptr, 0, VT_EMPTY},
    {39, L"SetLiveMode", etmMethod, nullptr, 0, VT_EMPTY},
    {40, L"SetPlaybackMode", etmMethod, nullptr, 0, VT_EMPTY},
    {43, L"RestartMedia", etmMethod, nullptr, 0, VT_EMPTY},
    {44, L"SaveImage", etmMethod, BSTR_, 1, VT_EMPTY},
    {48, L"MoveCamera", etmMethod, I4_I4_I4, 3, VT_I4},
    {49, L"ZoomIn", etmMethod, I4, 1, VT_I4},
    {50, L"ZoomOut", etmMethod, I4, 1, VT_I4},
    {51, L"SaveCameraLocation", etmMethod, I4, 1, VT_I4},
    {52, L"MoveCameraToLocation", etmMethod, I4, 1, VT_I4},
    {53, L"SetCameraLocationName", etmMethod, I4_BSTR, 2, VT_I4},
    {54, L"GetCameraLocationName", etmMethod, I4, 1, VT_BSTR},
    {55, L"EmptyCameraLocationsList", etmMethod, nullptr, 0, VT_I4},
    {62, L"GetInputPortValue", etmMethod, I4, 1, VT_I4},
    {63, L"GetOutputPortValue", etmMethod, I4, 1, VT_I4},
    {64, L"SetOutputPortValue", etmMethod, I4_I4, 2, VT_EMPTY},
    {65, L"Cleanup", etmMethod, nullptr, 0, VT_EMPTY},
    {73, L"GetSoundDeviceName", etmMethod, I4, 1, VT_BSTR},
    {74, L"GetSoundInputDeviceName", etmMethod, I4, 1, VT_BSTR},
    {75, L"GetDeviceName", etmMethod, I4, 1, VT_BSTR},
    {77, L"CalculateVideoLatency", etmMethod, nullptr, 0, VT_I8},
};

} // namespace

// The library is a function-local static: it is built on the first call, once even if several
// threads arrive together, and so does not depend on the order in which static objects of other
// source files are initialised. The initialisers are matched by position, and several neighbours
// have the same type, so two swapped texts or version numbers would still compile.
const STypeLibrary& GetControlTypeLibrary()
{
    // The members of the event interface are added with the control's events.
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
         L"Dispatch interface for TVX_ActiveX_Control Control", DispatchMembers,
         static_cast<uint32_t>(std::size(DispatchMembers))},
        {DIID__DTVX_ActiveX_ControlEvents, L"_DTVX_ActiveX_ControlEvents",
         L"Event interface for TVX_ActiveX_Control Control", nullptr, 0},
    };
    // The reference stays valid until static objects are destroyed at the end of the module.
    // DispatchMembers has static storage too, so a pointer to it held by the library does not
    // dangle before then.
    return Library;
}

} // namespace tvx
