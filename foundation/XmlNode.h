// One element of an XML value tree (SXMLNode), its strings and its attribute table.
//
// Contract: an element has a qualified name ("tvx:DeviceID"; the prefix is everything before the first
// ':'), an attribute table kept in ascending ordinal order of the names' UTF-16 code units (upper case
// before lower case; namespace declarations are ordinary entries), an ordered list of child elements and
// one character text into which every text piece found between its tags is appended. All of it lives
// in the arena of the owning tree (CXMLValueTree); an element owns its children, and destroying it
// (CXMLValueTree::DestroyNode) destroys its subtree without recursion. Callers outside the XML code use
// the handles of XmlElement instead of touching elements.
//
// Threads: none; a tree and its elements are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tvx
{

class CXmlArena;
class CXMLValueTree;

// Compares two wide texts the way their UTF-16 forms compare code unit by code unit, so that names
// keep the order they have in the engine's other builds whatever the width of wchar_t.
int CompareUtf16Ordinal(std::wstring_view First, std::wstring_view Second);

// True for the printable ASCII characters that the writer copies as they are (all but " & ' < >); a
// control character, TAB, CR and LF included, may need a character reference.
extern const bool XML_PLAIN_ASCII[128];

inline bool IsPlainXmlCharacter(wchar_t wcCharacter)
{
    const uint32_t uiCode = static_cast<uint32_t>(wcCharacter);
    return uiCode < 128 && XML_PLAIN_ASCII[uiCode];
}

// A wide string in a tree's arena. It never frees itself: its owner releases it into the same arena.
// m_bPlain tells that every character is plain ASCII, so the writer can copy it without looking at
// each character; every change of the content keeps it true to the content.
struct SXmlString
{
    wchar_t* m_pData = nullptr;
    uint32_t m_uiLength = 0;
    uint32_t m_uiCapacity = 0;
    bool m_bPlain = true;
    // The buffer came from CXmlArena::AllocatePacked and is left to the arena when it is replaced.
    bool m_bPacked = false;

    std::wstring_view View() const { return std::wstring_view(m_pData, m_uiLength); }
    bool IsEmpty() const { return m_uiLength == 0; }

    // Makes room for iCapacity characters, keeping the content; false when that is impossible.
    bool Reserve(CXmlArena& Arena, size_t iCapacity);
    // For a string without a buffer: a packed buffer of exactly iCapacity characters.
    bool ReservePacked(CXmlArena& Arena, size_t iCapacity);
    bool Assign(CXmlArena& Arena, std::wstring_view Text);
    bool Append(CXmlArena& Arena, std::wstring_view Text);
    // Appends one character; a low surrogate that follows a high surrogate joins it into one character.
    bool AppendChar(CXmlArena& Arena, wchar_t wcCharacter);
    void Release(CXmlArena& Arena);
};

struct SXmlAttribute
{
    SXmlString m_Name;
    SXmlString m_Value;
};

struct SXMLNode
{
    // An element holds at most this many attributes.
    static constexpr uint32_t MAX_ATTRIBUTE_COUNT = uint32_t(1) << 24;

    SXmlString m_Name;
    // The attribute table, sorted by CompareUtf16Ordinal of the names; names are unique.
    SXmlAttribute* m_pAttributes = nullptr;
    uint32_t m_uiAttributeCount = 0;
    uint32_t m_uiAttributeCapacity = 0;
    SXmlString m_Text;
    SXMLNode* m_pFirstChild = nullptr;
    SXMLNode* m_pLastChild = nullptr;
    SXMLNode* m_pNextSibling = nullptr;
    SXMLNode* m_pPreviousSibling = nullptr;
    CXMLValueTree* m_pTree = nullptr;
    SXMLNode* m_pParent = nullptr;

    const SXmlString* FindAttribute(std::wstring_view Name) const;
    // Adds the attribute or replaces its value; false when memory ran out.
    bool SetAttribute(std::wstring_view Name, std::wstring_view Value);
    // Takes over uiAddedCount attributes built in the tree's arena, sorted by name without duplicates,
    // in one merge with the table; a name the element has already keeps its value. Strings not kept are
    // released and their entries emptied, also when the merge fails (memory, MAX_ATTRIBUTE_COUNT).
    bool MergeAttributes(SXmlAttribute* pAdded, uint32_t uiAddedCount);

    // Declares the prefix of wsQualifiedName for wszNamespaceUri on this element unless the same
    // declaration is already in scope.
    void DeclareNamespace(std::wstring_view QualifiedName, std::wstring_view NamespaceUri);
    // Looks the prefix's declaration up from this element to the root; a trailing ':' is ignored.
    bool ResolvePrefix(std::wstring_view Prefix, std::wstring_view& NamespaceUri) const;
    // The local name of this element and the URI its prefix resolves to; false when it is undeclared.
    bool GetNamespace(std::wstring_view& LocalName, std::wstring_view& NamespaceUri) const;

private:
    uint32_t LowerBound(std::wstring_view Name) const;
    bool MakeRoomForAttribute(CXmlArena& Arena, uint32_t uiIndex);
};

} // namespace tvx
