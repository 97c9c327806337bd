// The property bag through which a host keeps an object's persistent properties by name, and the
// interface of an object that loads itself from one and saves itself into one.
//
// Contract: IPropertyBag::Read fills *pValue (which the caller clears) and answers S_OK, or
// E_INVALIDARG when the bag has no such name (pValue untouched); Write keeps a copy of the value.
// IPersistPropertyBag::Load reads what it knows and leaves the rest of the object as it is.
//
// Threads: the host's thread.
#pragma once

#include "desktop/com/ComTypes.h"
#include "desktop/com/Variant.h"

namespace tvx
{

class IPropertyBag : public IUnknown
{
public:
    virtual HRESULT Read(const wchar_t* wszName, SVariant* pValue) = 0;
    virtual HRESULT Write(const wchar_t* wszName, const SVariant& Value) = 0;
};

class IPersistPropertyBag : public IUnknown
{
public:
    virtual HRESULT GetClassID(SGuid* pClassId) = 0;
    virtual HRESULT InitNew() = 0;
    virtual HRESULT Load(IPropertyBag* pBag) = 0;
    virtual HRESULT Save(IPropertyBag* pBag, bool bClearDirty, bool bSaveAllProperties) = 0;
};

inline constexpr SGuid IID_IPropertyBag{
    0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr SGuid IID_IPersistPropertyBag{
    0x37D84F60, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

} // namespace tvx
