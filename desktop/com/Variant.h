// Variants and length-prefixed wide texts (BSTR) of the object model's dispatch calls and property
// bags. A BSTR points at the first character of a zero-terminated wchar_t text preceded by its
// length in characters (32-bit); it is made by SysAllocString and freed by whoever receives it, with
// SysFreeString. A variant holds nothing, a 32-bit or 64-bit integer, a double or a BSTR that it
// owns.
//
// Contract: VariantClear frees what the variant owns and leaves it empty; VariantCopy makes an
// independent copy (a new BSTR). A variant must be cleared (or handed on) by its holder.
//
// Threads: plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/com/ComTypes.h"

namespace tvx
{

using BSTR = wchar_t*;

// Null when the length is negative or too large to be counted in 32 bits.
BSTR SysAllocStringLen(const wchar_t* pText, size_t iLength);
BSTR SysAllocString(const std::wstring& Text);
void SysFreeString(BSTR bstrText);
// 0 for a null text.
uint32_t SysStringLen(const BSTR bstrText);

enum EVariantType : uint16_t
{
    VT_EMPTY = 0,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_I8 = 20,
};

struct SVariant
{
    EVariantType m_eType = VT_EMPTY;
    union
    {
        int32_t m_lVal;
        int64_t m_llVal;
        double m_dblVal;
        BSTR m_bstrVal;
        int16_t m_boolVal; // -1 true, 0 false
    };

    SVariant()
        : m_llVal(0)
    {
    }
};

void VariantInit(SVariant& Variant);
void VariantClear(SVariant& Variant);
HRESULT VariantCopy(SVariant& Destination, const SVariant& Source);

// Makers of filled variants (the caller clears them).
SVariant MakeVariantI4(int32_t lValue);
SVariant MakeVariantI8(int64_t llValue);
SVariant MakeVariantR8(double dValue);
SVariant MakeVariantBool(bool bValue);
// VT_EMPTY when the text cannot be allocated.
SVariant MakeVariantText(const std::wstring& Text);

// The value as a 32-bit integer: VT_I4, VT_BOOL, or VT_I8 within range; false otherwise.
bool VariantToInt32(const SVariant& Variant, int32_t& lValue);
// The text of a VT_BSTR (a null BSTR is the empty text); false for other types.
bool VariantToText(const SVariant& Variant, std::wstring& Text);

// Owns one variant and clears it when it goes.
class CVariantHolder
{
public:
    CVariantHolder() = default;
    explicit CVariantHolder(SVariant Variant)
        : m_Variant(Variant)
    {
    }
    ~CVariantHolder() { VariantClear(m_Variant); }
    CVariantHolder(const CVariantHolder&) = delete;
    CVariantHolder& operator=(const CVariantHolder&) = delete;

    SVariant& Get() { return m_Variant; }
    const SVariant& Get() const { return m_Variant; }

private:
    SVariant m_Variant;
};

} // namespace tvx
