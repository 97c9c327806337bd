// The in-memory XML tree of one document (CXMLValueTree), its text parser and writer, and the escaping
// helpers that the web pages share.
//
// Contract: the tree owns its root element and, through it, every element. The parser knows start, end
// and empty-element tags, attributes in single or double quotes, character text, the five standard
// entities, "&null;" (the character 0), numeric character references and '<?name attributes?>'; it
// rejects comments, CDATA and document type declarations, text outside the root and nesting deeper than
// MAX_XML_NESTING_DEPTH. A tag's attributes are collected and sorted once (of a repeated name the first
// value stays), so a tag with very many of them costs n log n. A failed parse leaves the previous root
// in place. The writer produces one line, attributes in ordinal order, with the six characters
// 0 " & ' < > as entities and, so that any XML parser and ours read the same characters back, control
// characters, CR, and in attribute values also TAB and LF, and the blanks that begin a text as
// character references; its walk, the length measure and the destruction of elements use no
// recursion, so a deep tree cannot exhaust a small stack.
// Characters outside the Basic Multilingual Plane are kept whole, also when they arrive as numeric
// references, as 4-byte UTF-8 or as two UTF-16 surrogate halves, and are written as 4-byte UTF-8.
//
// Threads: none; one thread at a time per tree. The reference count (the number of XmlDocument holders)
// is a plain integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/XmlArena.h"
#include "foundation/XmlNode.h"

namespace tvx
{

// Deeper text is refused by the parser; the engine's own records nest fewer than ten levels.
constexpr int MAX_XML_NESTING_DEPTH = 256;

class CXMLValueTree
{
public:
    CXMLValueTree() = default;
    ~CXMLValueTree() = default; // the arena frees every element at once
    CXMLValueTree(const CXMLValueTree&) = delete;
    CXMLValueTree& operator=(const CXMLValueTree&) = delete;

    void AddReference() { ++m_iReferenceCount; }
    // Drops one reference; the last one destroys the tree.
    void ReleaseReference();

    SXMLNode* GetRoot() const { return m_pRoot; }
    bool HasDeclaration() const { return m_bDeclaration; }
    CXmlArena& GetArena() { return m_Arena; }

    // Creates an element; with a parent it becomes the last child, without one it replaces the root.
    // A non-empty namespace URI is declared on it unless already in scope. Null when memory ran out.
    SXMLNode* CreateNode(const wchar_t* wszName, const wchar_t* wszNamespaceUri, SXMLNode* pParent);
    // The same with the name already in tree form.
    SXMLNode* CreateNode(std::string_view Name, const wchar_t* wszNamespaceUri, SXMLNode* pParent);
    // Unlinks an element from its parent (or from the tree when it is the root) and destroys its subtree.
    void DestroyNode(SXMLNode* pNode);

    bool FromXML(const wchar_t* wszXML);
    // Parses UTF-8 text directly; the text ends at its length or at its first zero byte. A byte sequence
    // that is not UTF-8 fails the parse.
    bool FromUtf8(const char* pText, size_t iLength);

    bool ToXML(std::wstring& wsXML) const;
    // The same text as ToXML, in UTF-8 without a byte-order mark; false (and empty) without a root.
    bool ToUtf8(std::string& sXML) const;
    // The same text appended to what sXML holds (which stays as it is without a root).
    bool AppendUtf8(std::string& sXML) const;
    // ToUtf8 for a log: the value of every attribute with a secret's name (IsSecretXmlName), and every
    // value inside an element with such a name or a "Name" attribute naming one (but that "Name"),
    // are written as "***".
    bool ToLoggableUtf8(std::string& sXML) const;
    // Whether ToLoggableUtf8 may mask anything: a name of an element or attribute, or an element's
    // "Name" attribute, names a secret. A tree without them is written alike by both.
    bool HoldsSecrets() const;
    // The exact number of characters that ToXML produces (0 without a root).
    size_t GetXMLLength() const;

    bool LoadFromFile(const wchar_t* wszPath);
    bool SaveToFile(const wchar_t* wszPath) const;

private:
    template <typename TChar>
    friend class CXmlParser;

    void FreeSubtree(SXMLNode* pNode);
    // Appends.
    bool WriteUtf8(std::string& sXML, bool bMaskSecrets) const;
    template <typename TChar>
    bool ParseDocument(const TChar* pText, size_t iLength);

    CXmlArena m_Arena;
    SXMLNode* m_pRoot = nullptr;
    bool m_bDeclaration = false;
    int32_t m_iReferenceCount = 1;
};

// Replaces each of the six special characters by its entity, in place.
void EscapeXmlTextW(std::wstring& wsText);
void EscapeXmlTextUtf8(std::string& sText);

// Appends ' name="value"' for every attribute in table order; the second form leaves out "xmlns" and
// "xmlns:..." declarations.
void AppendXmlAttributes(const SXMLNode* pNode, std::wstring& wsText);
void AppendXmlAttributesWithoutNamespaces(const SXMLNode* pNode, std::wstring& wsText);

// Parses an attribute list that starts at wszText into the element, keeping the values of names it has
// already; stops with success at '/', '>' or wcExtraStop. False at a syntax error or when the text ends
// first (the pairs read before stay).
bool ParseXmlAttributes(SXMLNode* pNode, const wchar_t* wszText, wchar_t wcExtraStop);

// True for the name of a secret (a password, PIN, passphrase, authorisation code, key, token,
// credential, digest): the one list by which every log masks values. The prefix of a qualified name
// is ignored, and so is ASCII case.
bool IsSecretXmlName(std::wstring_view Name);
bool IsSecretXmlName(std::string_view Name);

} // namespace tvx
