// STypeLibrary: the type library that a module carries as a table: its identity, and the members
// of its dispatch interface and of its event interface with their dispatch ids. Registration
// writes the identity; a host looks members up by name.
//
// Threads: constant data; any thread.
#pragma once

#include <cstdint>

#include "desktop/com/ComTypes.h"
#include "desktop/com/Dispatch.h"

namespace tvx
{

enum ETypeMemberKind : uint8_t
{
    etmMethod = 1,
    etmProperty = 2,
};

struct STypeMember
{
    DISPID m_DispId;
    const wchar_t* m_wszName;
    ETypeMemberKind m_eKind;
    // The argument types of a method, or the type of a property (one entry).
    const EVariantType* m_peArgumentTypes;
    uint32_t m_uiArgumentCount;
    EVariantType m_eResultType; // VT_EMPTY when none
};

struct STypeInterface
{
    SGuid m_InterfaceId;
    const wchar_t* m_wszName;
    const wchar_t* m_wszHelpText;
    const STypeMember* m_pMembers;
    uint32_t m_uiMemberCount;
};

struct STypeLibrary
{
    SGuid m_LibraryId;
    const wchar_t* m_wszName;
    const wchar_t* m_wszHelpText;
    uint16_t m_usMajorVersion;
    uint16_t m_usMinorVersion;
    SGuid m_ClassId;
    const wchar_t* m_wszClassName;
    const wchar_t* m_wszClassHelpText;
    STypeInterface m_Dispatch;
    STypeInterface m_Events;

    // The member of Interface with that name (case-insensitive, as the platform compares), or null.
    static const STypeMember* FindMember(const STypeInterface& Interface, const wchar_t* wszName);
    static const STypeMember* FindMember(const STypeInterface& Interface, DISPID DispId);
};

} // namespace tvx
