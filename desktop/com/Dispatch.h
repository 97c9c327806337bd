// Invocation by dispatch id, and the event sinks of an object that fires events.
//
// IDispatch: GetIDsOfNames maps a member name to its dispatch id; Invoke calls the member with the
// arguments in call order (unlike the platform's reversed order) and, for a method with a result or
// a property get, fills *pResult, which the caller clears. The arguments stay the caller's.
// IConnectionPoint: a host advises an IDispatch sink for the object's events; the object holds one
// reference per advised sink until Unadvise and fires events as Invoke calls on the sink.
//
// Threads: an object says on which thread it takes calls; the control takes them on its
// user-interface thread.
#pragma once

#include <cstdint>

#include "desktop/com/ComTypes.h"
#include "desktop/com/Variant.h"

namespace tvx
{

using DISPID = int32_t;

// The control framework's answer to a write of a read-only property.
constexpr HRESULT CTL_E_SETNOTSUPPORTED = static_cast<HRESULT>(0x800A017Fu);

// The dispatch ids of the stock events a control's framework fires itself.
constexpr DISPID DISPID_CLICK = -600;
constexpr DISPID DISPID_DBLCLICK = -601;
constexpr DISPID DISPID_KEYDOWN = -602;
constexpr DISPID DISPID_KEYPRESS = -603;
constexpr DISPID DISPID_KEYUP = -604;
constexpr DISPID DISPID_MOUSEDOWN = -605;
constexpr DISPID DISPID_MOUSEMOVE = -606;
constexpr DISPID DISPID_MOUSEUP = -607;

enum EDispatchFlags : uint16_t
{
    DISPATCH_METHOD = 1,
    DISPATCH_PROPERTYGET = 2,
    DISPATCH_PROPERTYPUT = 4,
};

struct SDispParams
{
    const SVariant* m_pArguments = nullptr;
    uint32_t m_uiCount = 0;
};

class IDispatch : public IUnknown
{
public:
    virtual HRESULT GetIDsOfNames(const wchar_t* wszName, DISPID* pDispId) = 0;
    virtual HRESULT Invoke(DISPID DispId, uint16_t usFlags, const SDispParams& Parameters,
                           SVariant* pResult) = 0;
};

class IConnectionPoint : public IUnknown
{
public:
    virtual HRESULT Advise(IDispatch* pSink, uint32_t* puiCookie) = 0;
    virtual HRESULT Unadvise(uint32_t uiCookie) = 0;
};

inline constexpr SGuid IID_IDispatch{
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr SGuid IID_IConnectionPoint{
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

} // namespace tvx
