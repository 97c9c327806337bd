// A holder of one XML document: the tree, its root and its text and file forms.
//
// Contract: a new XmlDocument holds a new empty tree; copies share the tree (counted), and the last
// holder destroys the tree with every element, which makes every XmlElement of it invalid. Loading
// returns the root handle, or an empty handle when the text does not parse (the previous root then
// stays). Text built in memory is written without an XML declaration; text parsed from a document
// that held '<?...?>' is written with "<?xml version='1.0' encoding='UTF-8'?>". ToUtf8Text has no
// byte-order mark (messages travel in this form); SaveToFile writes EF BB BF and then the UTF-8 text.
// LoadFromFile reads UTF-8 and UTF-16 files (by byte-order mark or by their first two bytes).
//
// Threads: none; a document and its handles are used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/XmlElement.h"

namespace tvx
{

class CXMLValueTree;

// The product's XML namespace: every "tvx:" element of the engine is created in it.
inline constexpr wchar_t TVX_NAMESPACE_URI[] = L"urn:talvex:tvx";

class XmlDocument
{
public:
    XmlDocument();
    ~XmlDocument();
    XmlDocument(const XmlDocument& Other);
    XmlDocument& operator=(const XmlDocument& Other);

    // Creates the root (replacing and destroying any previous one) and declares the namespace on it
    // when the URI is not empty.
    XmlElement CreateRoot(const wchar_t* wszName, const wchar_t* wszNamespaceUri);
    XmlElement GetRoot() const;

    // UTF-8 text of iTextLength bytes; it ends early at a zero byte.
    XmlElement LoadFromText(const char* pText, size_t iTextLength);
    XmlElement LoadFromTextW(const wchar_t* wszText);
    XmlElement LoadFromFile(const wchar_t* wszPath);
    bool SaveToFile(const wchar_t* wszPath) const;

    bool ToText(std::wstring& wsText) const;
    // Without a root the text becomes empty and the result is false.
    bool ToUtf8Text(std::string& sText) const;
    // The same text appended to sText (untouched without a root), so that a caller can put something
    // before it without a second copy.
    bool AppendUtf8Text(std::string& sText) const;

    CXMLValueTree* GetTree() const { return m_pTree; }

private:
    CXMLValueTree* m_pTree;
};

} // namespace tvx
