/*
 * Implements the allocation of length-prefixed texts and the life cycle of the variants that own
 * them. Every text block comes from SysAllocStringLen and goes back through SysFreeString, which
 * steps back over the prefix to reach the malloc address. Only VT_BSTR owns memory, so the clear
 * and copy functions treat that type apart and handle the rest as plain values.
 */
#include "desktop/com/Variant.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace tvx
{

BSTR SysAllocStringLen(const wchar_t* pText, size_t iLength)
{
    // Keeps the byte count, prefix and terminator included, within 32 bits. With a 4-byte wchar_t
    // the longest text is 1073741821 characters.
    if (iLength > std::numeric_limits<uint32_t>::max() / sizeof(wchar_t) - 2)
        return nullptr;
    // The length prefix sits in a wchar_t-sized slot so that the text stays aligned.
    auto* pBlock = static_cast<wchar_t*>(std::malloc((iLength + 2) * sizeof(wchar_t)));
    if (pBlock == nullptr)
        return nullptr;
    const uint32_t uiLength = static_cast<uint32_t>(iLength);
    // For L"ab" the four slots hold 2, 'a', 'b' and zero, and the caller gets the address of the
    // second.
    std::memcpy(pBlock, &uiLength, sizeof(uiLength));
    if (pText != nullptr && iLength > 0)
        std::memcpy(pBlock + 1, pText, iLength * sizeof(wchar_t));
    else if (iLength > 0)
        std::memset(pBlock + 1, 0, iLength * sizeof(wchar_t));
    pBlock[iLength + 1] = L'\0';
    return pBlock + 1;
}

BSTR SysAllocString(const std::wstring& Text)
{
    return SysAllocStringLen(Text.data(), Text.size());
}

void SysFreeString(BSTR bstrText)
{
    if (bstrText != nullptr)
        std::free(bstrText - 1);
}

uint32_t SysStringLen(const BSTR bstrText)
{
    if (bstrText == nullptr)
        return 0;
    uint32_t uiLength;
    std::memcpy(&uiLength, bstrText - 1, sizeof(uiLength));
    return uiLength;
}

// Frees nothing: calling it on a variant that still owns a BSTR leaks the text.
void VariantInit(SVariant& Variant)
{
    Variant.m_eType = VT_EMPTY;
    Variant.m_llVal = 0;
}

void VariantClear(SVariant& Variant)
{
    if (Variant.m_eType == VT_BSTR)
        SysFreeString(Variant.m_bstrVal);
    VariantInit(Variant);
}

HRESULT VariantCopy(SVariant& Destination, const SVariant& Source)
{
    // Must precede the clear, which would free the text about to be copied.
    if (&Destination == &Source)
        return S_OK;
    VariantClear(Destination);
    if (Source.m_eType != VT_BSTR)
    {
        Destination = Source;
        return S_OK;
    }
    // Copies by stored length, so embedded zeros survive. A null source text becomes an allocated
    // empty one. On failure Destination stays empty.
    BSTR bstrCopy = SysAllocStringLen(Source.m_bstrVal, SysStringLen(Source.m_bstrVal));
    if (bstrCopy == nullptr)
        return E_OUTOFMEMORY;
    Destination.m_eType = VT_BSTR;
    Destination.m_bstrVal = bstrCopy;
    return S_OK;
}

SVariant MakeVariantI4(int32_t lValue)
{
    SVariant Variant;
    Variant.m_eType = VT_I4;
    Variant.m_lVal = lValue;
    return Variant;
}

SVariant MakeVariantI8(int64_t llValue)
{
    SVariant Variant;
    Variant.m_eType = VT_I8;
    Variant.m_llVal = llValue;
    return Variant;
}

SVariant MakeVariantR8(double dValue)
{
    SVariant Variant;
    Variant.m_eType = VT_R8;
    Variant.m_dblVal = dValue;
    return Variant;
}

SVariant MakeVariantBool(bool bValue)
{
    SVariant Variant;
    Variant.m_eType = VT_BOOL;
    Variant.m_boolVal = bValue ? -1 : 0;
    return Variant;
}

SVariant MakeVariantText(const std::wstring& Text)
{
    SVariant Variant;
    BSTR bstrText = SysAllocString(Text);
    if (bstrText != nullptr)
    {
        Variant.m_eType = VT_BSTR;
        Variant.m_bstrVal = bstrText;
    }
    return Variant;
}

bool VariantToInt32(const SVariant& Variant, int32_t& lValue)
{
    switch (Variant.m_eType)
    {
        case VT_I4:
            lValue = Variant.m_lVal;
            return true;
        // True arrives as -1, not 1.
        case VT_BOOL:
            lValue = Variant.m_boolVal;
            return true;
        case VT_I8:
            // Out-of-range values are refused, not truncated, and lValue stays unchanged.
            if (Variant.m_llVal < std::numeric_limits<int32_t>::min() ||
                Variant.m_llVal > std::numeric_limits<int32_t>::max())
                return false;
            lValue = static_cast<int32_t>(Variant.m_llVal);
            return true;
        default:
            return false;
    }
}

bool VariantToText(const SVariant& Variant, std::wstring& Text)
{
    if (Variant.m_eType != VT_BSTR)
        return false;
    Text.assign(Variant.m_bstrVal == nullptr ? L"" : Variant.m_bstrVal, SysStringLen(Variant.m_bstrVal));
    return true;
}

} // namespace tvx
