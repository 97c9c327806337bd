// A handle to one element of an XML document, through which records read and write their fields.
//
// Contract: a handle holds a reference to an element or nothing (empty). It owns nothing and must not
// be used after its document's tree is destroyed or after its element was removed. Every operation on
// an empty handle does nothing and reports failure: false, an empty handle, 0 or an untouched output
// (GetName clears its output). Numbers are written "%d", "%lld" and "%g", truth values "True"/"False";
// reading is lenient: integers take the leading decimal number (blanks and a sign allowed, no digits
// give 0, out-of-range values the nearest limit), doubles the leading decimal number, truth values are
// true when the text starts with T, t, Y or y. A reader succeeds whenever the text or attribute exists.
// Attribute setters take a namespace URI that is not used: attributes rely on the declaration made for
// their element. Nothing depends on the process locale.
//
// Threads: none; a document and its handles are used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvx
{

struct SXMLNode;

class XmlElement
{
public:
    XmlElement() = default;
    explicit XmlElement(SXMLNode* pNode)
        : m_pNode(pNode)
    {
    }

    bool IsValid() const { return m_pNode != nullptr; }
    void Clear() { m_pNode = nullptr; }
    SXMLNode* GetNode() const { return m_pNode; }
    bool operator==(const XmlElement& Other) const { return m_pNode == Other.m_pNode; }

    // Navigation and structure.
    bool GetName(std::wstring& wsName) const;
    // The name's bytes as the tree keeps them, valid while the element is: UTF-8, but for a lone UTF-16
    // surrogate half in its 3-byte form, so it equals a valid UTF-8 name only when GetName would. For
    // comparing names without a copy; empty for an empty handle.
    std::string_view GetNameView() const;
    XmlElement GetFirstChild() const;
    XmlElement GetNextSibling() const;
    XmlElement FindChildByName(const wchar_t* wszName) const;
    // The first child with this local name whose prefix is declared in scope with exactly this URI.
    XmlElement FindChildByNamespace(const std::wstring& wsLocalName,
                                    const std::wstring& wsNamespaceUri) const;
    // FindChildByName; when nothing is found and bCreate is set, AddChild.
    XmlElement GetChild(const wchar_t* wszName, const wchar_t* wszNamespaceUri, bool bCreate) const;
    // Always appends a new last child; its namespace is declared unless already in scope.
    XmlElement AddChild(const wchar_t* wszName, const wchar_t* wszNamespaceUri) const;
    // Removes every child of that exact name; gives how many went.
    int RemoveChildren(const wchar_t* wszName) const;
    bool RemoveLastChild() const;

    // Text: each setter replaces the whole text; each getter is false only for an empty handle.
    void SetText(const std::wstring& wsText) const;
    // A null text is the empty text.
    void SetTextFromCString(const wchar_t* wszText) const;
    void SetTextUtf8(const std::string& sText) const;
    void SetInt(int32_t iValue) const;
    void SetInt64(int64_t iValue) const;
    void SetDouble(double dValue) const;
    void SetBool(bool bValue) const;
    bool GetText(std::wstring& wsText) const;
    bool GetTextUtf8(std::string& sText) const;
    bool GetInt(int32_t& iValue) const;
    bool GetInt64(int64_t& iValue) const;
    bool GetDouble(double& dValue) const;
    bool GetBool(bool& bValue) const;

    // Attributes, keyed by the qualified name exactly as given; setters add or replace.
    void SetAttribute(const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                      const std::wstring& wsValue) const;
    void SetAttributeFromCString(const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                                 const wchar_t* wszValue) const;
    void SetAttributeUtf8(const wchar_t* wszName, const wchar_t* wszNamespaceUri, const char* szValue) const;
    void SetAttributeUtf8String(const wchar_t* wszName, const wchar_t* wszNamespaceUri,
                                const std::string& sValue) const;
    void SetAttributeInt(const wchar_t* wszName, const wchar_t* wszNamespaceUri, int32_t iValue) const;
    void SetAttributeInt64(const wchar_t* wszName, const wchar_t* wszNamespaceUri, int64_t iValue) const;
    void SetAttributeDouble(const wchar_t* wszName, const wchar_t* wszNamespaceUri, double dValue) const;
    void SetAttributeBool(const wchar_t* wszName, const wchar_t* wszNamespaceUri, bool bValue) const;
    // Getters: false, with the output untouched, when the handle is empty or the attribute is absent.
    bool GetAttribute(const wchar_t* wszName, std::wstring& wsValue) const;
    bool GetAttributeUtf8(const wchar_t* wszName, std::string& sValue) const;
    bool GetAttributeInt(const wchar_t* wszName, int32_t& iValue) const;
    bool GetAttributeInt64(const wchar_t* wszName, int64_t& iValue) const;
    bool GetAttributeDouble(const wchar_t* wszName, double& dValue) const;
    bool GetAttributeBool(const wchar_t* wszName, bool& bValue) const;

    // Appends ' name="value"' per attribute, namespace declarations left out; false for an empty handle.
    bool AppendAttributesText(std::wstring& wsText) const;
    // Reads such a list back into the attributes (existing names keep their values); true when the list
    // ended at '/' or '>'.
    bool ParseAttributes(const wchar_t* wszText) const;

private:
    SXMLNode* m_pNode = nullptr;
};

} // namespace tvx
