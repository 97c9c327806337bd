// The small object model's basic types: result codes, GUIDs, the root interface with reference
// counting and interface queries, and the class-factory interface. Interfaces are abstract classes
// whose virtual tables are the C ABI between a loaded module and its host; a module also exports
// its four entry points as C functions (ModuleEntryPoints.h).
//
// Contract: QueryInterface answers S_OK and one new reference in *ppObject, or E_NOINTERFACE and
// null. AddRef and Release answer the new count; the Release that reaches 0 destroys the object.
//
// Threads: the types hold no state; an object says which threads may call it.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);

inline bool Succeeded(HRESULT hResult)
{
    return hResult >= 0;
}

struct SGuid
{
    uint32_t m_uiData1 = 0;
    uint16_t m_usData2 = 0;
    uint16_t m_usData3 = 0;
    uint8_t m_abyData4[8] = {};

    bool operator==(const SGuid& Other) const = default;
    bool operator<(const SGuid& Other) const;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToString(const SGuid& Guid);
// Reads the form GuidToString writes (either case); false and Guid unchanged on any other text.
bool GuidFromString(const std::string& Text, SGuid& Guid);

class IUnknown
{
public:
    virtual HRESULT QueryInterface(const SGuid& InterfaceId, void** ppObject) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

class IClassFactory : public IUnknown
{
public:
    // pOuter must be null (no aggregation).
    virtual HRESULT CreateInstance(IUnknown* pOuter, const SGuid& InterfaceId, void** ppObject) = 0;
    // Keeps the module loaded while bLock holds (counted).
    virtual HRESULT LockServer(bool bLock) = 0;
};

inline constexpr SGuid IID_IUnknown{
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr SGuid IID_IClassFactory{
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

} // namespace tvx
