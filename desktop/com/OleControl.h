// The interfaces through which a container places a control and opens its property pages.
//
// IOleObject: DoVerb with OLEIVERB_SHOW or OLEIVERB_INPLACEACTIVATE gives the control a window as a
// child of the container's window at the given rectangle (the control makes its window the first
// time and again after InPlaceDeactivate destroyed it); SetExtent tells it its new size; Close is
// the container's close notification; GetMiscStatus answers the OLEMISC flags.
// ISpecifyPropertyPages: the class identifiers of the object's property pages.
// IPropertyPage: a page shows itself in a window of the container (Activate), tells its title and
// size (GetPageInfo) and applies its edits (Apply).
//
// Threads: the container's user-interface thread.
#pragma once

#include <cstdint>
#include <string>

#include "desktop/com/ComTypes.h"

namespace tvx
{

constexpr int32_t OLEIVERB_PRIMARY = 0;
constexpr int32_t OLEIVERB_SHOW = -1;
constexpr int32_t OLEIVERB_INPLACEACTIVATE = -5;
constexpr int32_t OLEIVERB_PROPERTIES = -7;

struct SWindowPlacement
{
    uintptr_t m_hWndParent = 0;
    int32_t m_iLeft = 0;
    int32_t m_iTop = 0;
    int32_t m_iRight = 0;
    int32_t m_iBottom = 0;
};

class IOleObject : public IUnknown
{
public:
    virtual HRESULT DoVerb(int32_t iVerb, const SWindowPlacement& Placement) = 0;
    virtual HRESULT InPlaceDeactivate() = 0;
    virtual HRESULT SetExtent(int32_t iWidth, int32_t iHeight) = 0;
    virtual HRESULT Close(uint32_t uiSaveOption) = 0;
    virtual HRESULT GetMiscStatus(uint32_t* puiStatus) = 0;
    // The control's window handle, or 0 while it has none.
    virtual uintptr_t GetWindowHandle() = 0;
};

class ISpecifyPropertyPages : public IUnknown
{
public:
    // Fills up to uiCapacity identifiers and answers their count in *puiCount.
    virtual HRESULT GetPages(SGuid* pPages, uint32_t uiCapacity, uint32_t* puiCount) = 0;
};

struct SPropertyPageInfo
{
    std::wstring m_Title;
    // In dialog units.
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
};

class IPropertyPage : public IUnknown
{
public:
    virtual HRESULT GetPageInfo(SPropertyPageInfo* pInfo) = 0;
    virtual HRESULT Activate(const SWindowPlacement& Placement) = 0;
    virtual HRESULT Deactivate() = 0;
    // S_OK when edits wait to be applied, S_FALSE otherwise.
    virtual HRESULT IsPageDirty() = 0;
    virtual HRESULT Apply() = 0;
};

inline constexpr SGuid IID_IOleObject{
    0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr SGuid IID_ISpecifyPropertyPages{
    0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr SGuid IID_IPropertyPage{
    0xB196B28D, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

} // namespace tvx
