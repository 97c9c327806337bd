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
// Text is kept as UTF-8, so that parsing and writing UTF-8 copies bytes; only callers that ask for wide
// text pay for widening. One extension of UTF-8 keeps the wide interface lossless: a UTF-16 surrogate
// half without its partner (only wide text and character references can bring one) is kept in its
// 3-byte form (ED A0..BF xx). A high half followed by a low one is always joined into one character;
// a wide unit above U+10FFFF is kept as U+FFFD. The UTF-8 writers and getters give a lone half as U+FFFD.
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

// Compares two texts the way their UTF-16 forms compare code unit by code unit, so that names keep the
// order they have in the engine's other builds whatever the width of wchar_t. The second form compares
// texts of a tree (UTF-8 with lone surrogate halves).
int CompareUtf16Ordinal(std::wstring_view First, std::wstring_view Second);
int CompareUtf16Ordinal(std::string_view First, std::string_view Second);

// True for the printable ASCII characters that the writer copies as they are (all but " & ' < >); a
// control character, TAB, CR and LF included, may need a character reference.
extern const bool XML_PLAIN_ASCII[128];

inline bool IsPlainXmlCharacter(wchar_t wcCharacter)
{
    const uint32_t uiCode = static_cast<uint32_t>(wcCharacter);
    return uiCode < 128 && XML_PLAIN_ASCII[uiCode];
}

// Writes the tree form of one code point (1 to 4 bytes) at pOut, after the iWritten bytes already at
// pBegin: a low surrogate half that follows a high one there replaces it by the joined character. Gives
// the new count of bytes; pOut must have room for 4 more.
size_t AppendXmlCodePoint(char* pBegin, size_t iWritten, uint32_t uiCode);

// Decodes the tree-form character at p (at most iAvailable bytes); gives its code point and in iBytes
// its length.
uint32_t DecodeXmlCharacter(const char* p, size_t iAvailable, size_t& iBytes);

// Replaces each lone surrogate half of tree-form text by U+FFFD, whose UTF-8 form has the same length,
// so that the text becomes UTF-8.
void ReplaceLoneSurrogateForms(char* pText, size_t iLength);

// A string in a tree's arena, in the tree form described above. It never frees itself: its owner
// releases it into the same arena. m_bPlain tells that every byte is plain ASCII, so the writer can copy
// it without looking at each character; m_bSurrogates that it may hold a lone surrogate half. Every
// change of the content keeps both true to the content.
struct SXmlString
{
    char* m_pData = nullptr;
    uint32_t m_uiLength = 0; // bytes
    uint32_t m_uiCapacity = 0;
    bool m_bPlain = true;
    // The buffer came from CXmlArena::AllocatePacked and is left to the arena when it is replaced.
    bool m_bPacked = false;
    bool m_bSurrogates = false;

    std::string_view View() const { return std::string_view(m_pData, m_uiLength); }
    bool IsEmpty() const { return m_uiLength == 0; }

    // Makes room for iCapacity bytes, keeping the content; false when that is impossible.
    bool Reserve(CXmlArena& Arena, size_t iCapacity);
    // For a string without a buffer: a packed buffer of exactly iCapacity bytes.
    bool ReservePacked(CXmlArena& Arena, size_t iCapacity);
    // Text already in tree form (another string of a tree, ASCII).
    bool Assign(CXmlArena& Arena, std::string_view Text);
    bool Append(CXmlArena& Arena, std::string_view Text);
    // Wide text; surrogate pairs are joined.
    bool AssignWide(CXmlArena& Arena, std::wstring_view Text);
    bool AppendWide(CXmlArena& Arena, std::wstring_view Text);
    // UTF-8 from outside, read as Utf8ToWide reads it: what is not UTF-8 becomes U+FFFD.
    bool AssignUtf8(CXmlArena& Arena, std::string_view Text);
    // Appends one character; a low surrogate that follows a high surrogate joins it into one character.
    bool AppendCodePoint(CXmlArena& Arena, uint32_t uiCode);
    void Release(CXmlArena& Arena);

    // The wide form (replacing the output's content) and the UTF-8 form (lone halves as U+FFFD).
    void ToWide(std::wstring& wsText) const;
    std::wstring Wide() const;
    void ToUtf8(std::string& sText) const;
};

// A wide text in tree form, in a buffer of its own that needs the heap only for long texts: the key by
// which wide names and values are looked up in a tree.
class CXmlKey
{
public:
    explicit CXmlKey(std::wstring_view Text);
    // A zero-ended text, converted in the pass that finds its end.
    explicit CXmlKey(const wchar_t* wszText);
    CXmlKey(const CXmlKey&) = delete;
    CXmlKey& operator=(const CXmlKey&) = delete;
    std::string_view View() const { return m_View; }

private:
    void Convert(std::wstring_view Text);

    char m_Buffer[128];
    std::string m_Heap;
    std::string_view m_View;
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
    // Elements that CreateNode makes note a bit of every child name added to them (m_bChildNamesKept),
    // so that looking for a child that was never added, as every field written into a new element
    // does, needs no walk over the children. Bits of removed children stay: a search then walks. The
    // parser's elements keep no bits and always walk.
    uint64_t m_uiChildNameBits = 0;
    bool m_bChildNamesKept = false;

    static uint64_t GetChildNameBit(std::string_view Name)
    {
        const size_t iLength = Name.size();
        if (iLength == 0)
            return 1;
        const size_t iHash = iLength * 5 + static_cast<unsigned char>(Name[iLength - 1]) * 3 +
                             static_cast<unsigned char>(Name[iLength / 2]);
        return uint64_t(1) << (iHash & 63);
    }
    bool MayHaveChild(std::string_view Name) const
    {
        return !m_bChildNamesKept || (m_uiChildNameBits & GetChildNameBit(Name)) != 0;
    }

    // Names and values in tree form.
    const SXmlString* FindAttribute(std::string_view Name) const;
    // Adds the attribute or replaces its value; false (and nothing added) when memory ran out.
    bool SetAttribute(std::string_view Name, std::string_view Value);
    bool SetAttribute(std::wstring_view Name, std::wstring_view Value);
    // The same with a UTF-8 value from outside (see SXmlString::AssignUtf8).
    bool SetAttributeUtf8(std::string_view Name, std::string_view Value);
    // Takes over uiAddedCount attributes built in the tree's arena, sorted by name without duplicates,
    // in one merge with the table; a name the element has already keeps its value. Strings not kept are
    // released and their entries emptied, also when the merge fails (memory, MAX_ATTRIBUTE_COUNT).
    bool MergeAttributes(SXmlAttribute* pAdded, uint32_t uiAddedCount);

    // Declares the prefix of QualifiedName for NamespaceUri on this element unless the same declaration
    // is already in scope.
    void DeclareNamespace(std::string_view QualifiedName, std::string_view NamespaceUri);
    // The same with a zero-ended wide URI, which is converted only when the declaration is made.
    void DeclareNamespace(std::string_view QualifiedName, const wchar_t* wszNamespaceUri);
    // Looks the prefix's declaration up from this element to the root; a trailing ':' is ignored.
    bool ResolvePrefix(std::string_view Prefix, std::string_view& NamespaceUri) const;
    // The local name of this element and the URI its prefix resolves to; false when it is undeclared.
    bool GetNamespace(std::string_view& LocalName, std::string_view& NamespaceUri) const;

private:
    uint32_t LowerBound(std::string_view Name) const;
    static constexpr uint32_t NO_ATTRIBUTE = ~uint32_t(0);
    // The index of the attribute, added with an empty value when it is new (bAdded); NO_ATTRIBUTE when
    // memory ran out.
    uint32_t FindOrAddAttribute(std::string_view Name, bool& bAdded);
    // After a value was stored (or not): an attribute added for a value that could not be stored goes.
    bool KeepAttribute(uint32_t uiIndex, bool bAdded, bool bStored);
    bool MakeRoomForAttribute(CXmlArena& Arena, uint32_t uiIndex);
};

} // namespace tvx
