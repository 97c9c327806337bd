// Constant {value, name} tables through which enumerated record fields travel as names, and the
// lookups over them.
//
// Contract: a lookup by name takes the first row whose name equals the given one exactly (case
// included); rows without a name are never matched and never written. A lookup by value takes the
// first row of that value, which matters only where a value has two names; no row gives null. The
// lookups also serve the codec table and the recording file format table of foundation/, whose rows
// have the same meaning under other field names.
//
// Threads: read-only data; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <type_traits>

#include "foundation/CodecTable.h"

namespace tvx
{

struct SNameTableRow
{
    int32_t m_iValue;
    const wchar_t* m_wszName;
};

inline int32_t GetNameTableRowValue(const SNameTableRow& Row)
{
    return Row.m_iValue;
}
inline const wchar_t* GetNameTableRowName(const SNameTableRow& Row)
{
    return Row.m_wszName;
}
inline int32_t GetNameTableRowValue(const SRecordingFileFormatRow& Row)
{
    return Row.m_iValue;
}
inline const wchar_t* GetNameTableRowName(const SRecordingFileFormatRow& Row)
{
    return Row.m_wszName;
}
inline int32_t GetNameTableRowValue(const SCodecTableRow& Row)
{
    return Row.m_iCode;
}
inline const wchar_t* GetNameTableRowName(const SCodecTableRow& Row)
{
    return Row.m_wszName;
}

// The name of the first row holding iValue; null when there is none or it has no name.
template <typename TRow, size_t N>
const wchar_t* FindEnumName(const TRow (&Table)[N], int32_t iValue)
{
    for (const TRow& Row : Table)
    {
        if (GetNameTableRowValue(Row) == iValue)
            return GetNameTableRowName(Row);
    }
    return nullptr;
}

// True with the value of the first row named exactly wszName; false leaves iValue untouched.
template <typename TRow, size_t N>
bool FindEnumValueByName(const TRow (&Table)[N], const wchar_t* wszName, int32_t& iValue)
{
    if (wszName == nullptr)
        return false;
    for (const TRow& Row : Table)
    {
        const wchar_t* wszRowName = GetNameTableRowName(Row);
        if (wszRowName != nullptr && std::wcscmp(wszRowName, wszName) == 0)
        {
            iValue = GetNameTableRowValue(Row);
            return true;
        }
    }
    return false;
}

// The same for a field of an enumeration type.
template <typename TEnum, typename TRow, size_t N>
requires std::is_enum_v<TEnum>
bool FindEnumValueByName(const TRow (&Table)[N], const wchar_t* wszName, TEnum& eValue)
{
    int32_t iValue = 0;
    if (!FindEnumValueByName(Table, wszName, iValue))
        return false;
    eValue = static_cast<TEnum>(iValue);
    return true;
}

} // namespace tvx
