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
// document order; a missing container reads as an empty list. Every list read keeps at most the
// named number of items that its caller gives (the MAX_..._ITEMS below) and ignores the rest with a
// warning, so that a message of many empty items cannot make the engine hold, or write back, many
// times its own size.
//
// Threads: none; an element is used by one thread at a time.
#pragma once

#include <cstddef>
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

// How many items a list read from outside keeps: generous for real devices (a handful of channels,
// engines and streams, tens of ports, controls and capabilities, hundreds of presets), far below what
// a hostile message could list.
constexpr size_t MAX_CHANNEL_ITEMS = 64; // video, audio and audio-out channels, channel indices
constexpr size_t MAX_PORT_ITEMS = 256;   // input, output, serial and dynamic ports
constexpr size_t MAX_PTZ_ENGINE_ITEMS = 16;
constexpr size_t MAX_PTZ_LOCATION_ITEMS = 256; // stored locations and presets of one engine
constexpr size_t MAX_CONTROL_ITEMS = 256;      // controls of a device or a channel
constexpr size_t MAX_CAPABILITY_ITEMS = 256;   // image sizes, rates, codecs, options, features...
constexpr size_t MAX_STREAM_ITEMS = 64;        // media streams, forwarding rules, application addresses
constexpr size_t MAX_SENSOR_ITEMS = 64;        // temperature readings and limits
constexpr size_t MAX_PHONE_ENTRY_ITEMS = 64;
constexpr size_t MAX_GEOFENCE_ITEMS = 256;
constexpr size_t MAX_GEOFENCE_VERTEX_ITEMS = 4096;
constexpr size_t MAX_SUMMARY_DEVICE_ITEMS = 10000; // devices in one summary of a server
constexpr size_t MAX_FILE_LIST_ITEMS = 65536;      // recordings and media files in one list
constexpr size_t MAX_ROUTE_STATISTICS_ITEMS = 256;

// True when a list being read holds iMaxItems already: the item named wszItemName and those after it
// are ignored, which a warning says once per list.
bool IsListFull(size_t iCount, size_t iMaxItems, const wchar_t* wszItemName);

// A list of sub-records, each with its own Sync(element, write flag), one item child per entry.
template <typename TItem>
void SyncList(const XmlElement& Container, const wchar_t* wszItemName, const wchar_t* wszNamespaceUri,
              bool bWrite, std::vector<TItem>& List, size_t iMaxItems)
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
        if (IsListFull(List.size(), iMaxItems, wszItemName))
            break;
        TItem Item;
        Item.Sync(Child, false);
        List.push_back(std::move(Item));
    }
}

// A list of integers, each the text of one item child.
void SyncIntList(const XmlElement& Container, const wchar_t* wszItemName, const wchar_t* wszNamespaceUri,
                 bool bWrite, std::vector<int32_t>& List, size_t iMaxItems);
// A list of texts, each in the attribute wszAttributeName of one item child.
void SyncTextAttributeList(const XmlElement& Container, const wchar_t* wszItemName,
                           const wchar_t* wszNamespaceUri, const wchar_t* wszAttributeName, bool bWrite,
                           std::vector<std::wstring>& List, size_t iMaxItems);

} // namespace tvx
