// The typed exchange helpers through which every record's Sync routine writes one field into an
// element or reads it back, with one write flag deciding the direction.
//
// Contract: child helpers write by taking the first child of that exact qualified name (or appending
// one in the namespace) and setting its text; they read from the first child of that name and leave
// the field untouched when there is none. Attribute helpers set or read the attribute of that exact
// name. Enumerations travel as the names of their table: a value without a named row writes nothing,
// an unknown name (compared exactly) leaves the field untouched. Every helper returns whether the item
// was written or found; an empty element handle makes every helper a no-operation that returns false.
// List helpers replace the item children on writing and rebuild the list from them on reading, in
// document order; a missing container reads as an empty list. Item counts are bounded by what the
// element tree holds, which its parser already bounds.
//
// Threads: none; an element is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"
#include "records/NameTable.h"

namespace tvx
{

bool SyncChildInt(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                  bool bWrite, int32_t& iValue);
bool SyncChildInt64(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                    bool bWrite, int64_t& iValue);
bool SyncChildDouble(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                     bool bWrite, double& dValue);
bool SyncChildBool(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                   bool bWrite, bool& bValue);
bool SyncChildText(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                   bool bWrite, std::wstring& wsValue);
// A UTF-8 byte string that travels as text.
bool SyncChildUtf8(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                   bool bWrite, std::string& sValue);

bool SyncAttributeInt(const XmlElement& Element, const wchar_t* wszName, bool bWrite, int32_t& iValue);
bool SyncAttributeInt64(const XmlElement& Element, const wchar_t* wszName, bool bWrite, int64_t& iValue);
bool SyncAttributeDouble(const XmlElement& Element, const wchar_t* wszName, bool bWrite, double& dValue);
// A double written as the shortest text that reads back to the same value, for coordinates, which
// six significant digits would move by up to tens of metres; read like any double.
bool SyncAttributeExactDouble(const XmlElement& Element, const wchar_t* wszName, bool bWrite, double& dValue);
bool SyncAttributeBool(const XmlElement& Element, const wchar_t* wszName, bool bWrite, bool& bValue);
bool SyncAttributeText(const XmlElement& Element, const wchar_t* wszName, bool bWrite, std::wstring& wsValue);

// The name-based exchanges on a plain integer field; wszRowName is the name found for the value.
bool SyncEnumNameElement(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                         bool bWrite, const wchar_t* wszRowName, std::wstring& wsReadName);
bool SyncEnumNameAttribute(const XmlElement& Element, const wchar_t* wszName, bool bWrite,
                           const wchar_t* wszRowName, std::wstring& wsReadName);

// An enumeration as the text of a child element, by the names of Table.
template <typename TEnum, typename TRow, size_t N>
bool SyncEnumElement(const XmlElement& Element, const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                     bool bWrite, TEnum& eValue, const TRow (&Table)[N])
{
    std::wstring wsReadName;
    const wchar_t* wszRowName = bWrite ? FindEnumName(Table, static_cast<int32_t>(eValue)) : nullptr;
    if (!SyncEnumNameElement(Element, wszName, wszNamespaceUri, bWrite, wszRowName, wsReadName))
        return false;
    return bWrite || FindEnumValueByName(Table, wsReadName.c_str(), eValue);
}

// An enumeration as the value of an attribute, by the names of Table.
template <typename TEnum, typename TRow, size_t N>
bool SyncEnumAttribute(const XmlElement& Element, const wchar_t* wszName, bool bWrite, TEnum& eValue,
                       const TRow (&Table)[N])
{
    std::wstring wsReadName;
    const wchar_t* wszRowName = bWrite ? FindEnumName(Table, static_cast<int32_t>(eValue)) : nullptr;
    if (!SyncEnumNameAttribute(Element, wszName, bWrite, wszRowName, wsReadName))
        return false;
    return bWrite || FindEnumValueByName(Table, wsReadName.c_str(), eValue);
}

// A codec code as the codec's name (the codec table of foundation/).
inline bool SyncCompressionAlgorithmElement(const XmlElement& Element, const wchar_t* wszName,
                                            const wchar_t* wszNamespaceUri, bool bWrite, int32_t& iCodec)
{
    return SyncEnumElement(Element, wszName, wszNamespaceUri, bWrite, iCodec, CodecTable);
}

// True when the element's qualified name is exactly wszName.
bool IsElementNamed(const XmlElement& Element, const wchar_t* wszName);

// A list of sub-records, each with its own Sync(element, write flag), one item child per entry.
template <typename TItem>
void SyncList(const XmlElement& Container, const wchar_t* wszItemName, const wchar_t* wszNamespaceUri,
              bool bWrite, std::vector<TItem>& List)
{
    if (bWrite)
    {
        if (!Container.IsValid())
            return;
        Container.RemoveChildren(wszItemName);
        for (TItem& Item : List)
            Item.Sync(Container.AddChild(wszItemName, wszNamespaceUri), true);
        return;
    }
    List.clear();
    for (XmlElement Child = Container.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        if (!IsElementNamed(Child, wszItemName))
            continue;
        TItem Item;
        Item.Sync(Child, false);
        List.push_back(std::move(Item));
    }
}

// A list of integers, each the text of one item child.
void SyncIntList(const XmlElement& Container, const wchar_t* wszItemName, const wchar_t* wszNamespaceUri,
                 bool bWrite, std::vector<int32_t>& List);
// A list of texts, each in the attribute wszAttributeName of one item child.
void SyncTextAttributeList(const XmlElement& Container, const wchar_t* wszItemName,
                           const wchar_t* wszNamespaceUri, const wchar_t* wszAttributeName, bool bWrite,
                           std::vector<std::wstring>& List);

} // namespace tvx
