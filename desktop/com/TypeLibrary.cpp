/*
 * Looks up entries of a module's member tables by name or by dispatch id. Both searches scan from
 * the front, so the first of two equal entries wins, and the answer points into the caller's table
 * instead of a copy.
 */
#include "desktop/com/TypeLibrary.h"

namespace tvx
{

namespace
{

// ASCII case folding only: member names are ASCII and the process locale must not matter.
wchar_t FoldCase(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool NamesEqual(const wchar_t* wszA, const wchar_t* wszB)
{
    for (; *wszA != L'\0' && *wszB != L'\0'; ++wszA, ++wszB)
    {
        if (FoldCase(*wszA) != FoldCase(*wszB))
            return false;
    }
    // Equal only if both names ended together: "Open" against "OpenAll" stops at L'\0' versus L'A'
    // and fails.
    return *wszA == *wszB;
}

} // namespace

const STypeMember* STypeLibrary::FindMember(const STypeInterface& Interface, const wchar_t* wszName)
{
    if (wszName == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < Interface.m_uiMemberCount; ++i)
    {
        if (NamesEqual(Interface.m_pMembers[i].m_wszName, wszName))
            return &Interface.m_pMembers[i];
    }
    return nullptr;
}

const STypeMember* STypeLibrary::FindMember(const STypeInterface& Interface, DISPID DispId)
{
    for (uint32_t i = 0; i < Interface.m_uiMemberCount; ++i)
    {
        if (Interface.m_pMembers[i].m_DispId == DispId)
            return &Interface.m_pMembers[i];
    }
    return nullptr;
}

} // namespace tvx
