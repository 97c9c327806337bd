#include "foundation/XmlElement.h"

#include <charconv>
#include <cstring>
#include <cwchar>

#include "foundation/TextFormat.h"
#include "foundation/TextUtilities.h"
#include "foundation/XmlNode.h"
#include "foundation/XmlValueTree.h"

namespace tvx
{

namespace
{

bool TextToBool(std::string_view Text)
{
    if (Text.empty())
        return false;
    const char cFirst = Text.front();
    return cFirst == 'T' || cFirst == 't' || cFirst == 'Y' || cFirst == 'y';
}

const SXmlString* FindAttribute(const SXMLNode* pNode, const wchar_t* wszName)
{
    if (pNode == nullptr || wszName == nullptr)
        return nullptr;
    return pNode->FindAttribute(CXmlKey(wszName).View());
}

// Numbers as "%d", "%lld" and "%g" write them, in a buffer of the caller's.
std::string_view IntegerText(int64_t iValue, char (&szBuffer)[32])
{
    const std::to_chars_result Result = std::to_chars(szBuffer, szBuffer + sizeof(szBuffer), iValue);
    return std::string_view(szBuffer, size_t(Result.ptr - szBuffer));
}

std::string_view DoubleText(double dValue, char (&szBuffer)[32])
{
    const int iLength = FormatString(szBuffer, sizeof(szBuffer), "%g", dValue);
    return std::string_view(szBuffer, iLength < 0 ? 0 : size_t(iLength));
}

std::string_view BoolText(bool bValue)
{
    return bValue ? std::string_view("True") : std::string_view("False");
}

void SetNodeText(SXMLNode* pNode, std::string_view Text)
{
    if (pNode != nullptr)
        pNode->m_Text.Assign(pNode->m_pTree->GetArena(), Text);
}

SXMLNode* FindChild(const SXMLNode* pNode, std::string_view Name)
{
    // Names of one record share their prefix and mostly differ in their length or last character,
    // which are compared before the rest.
    if (!pNode->MayHaveChild(Name))
        return nullptr;
    const size_t iLength = Name.size();
    for (SXMLNode* pChild = pNode->m_pFirstChild; pChild != nullptr; pChild = pChild->m_pNextSibling)
    {
        const SXmlString& ChildName = pChild->m_Name;
        if (ChildName.m_uiLength == iLength &&
            (iLength == 0 || (ChildName.m_pData[iLength - 1] == Name[iLength - 1] &&
                              std::memcmp(ChildName.m_pData, Name.data(), iLength - 1) == 0)))
            return pChild;
    }
    return nullptr;
}

void SetNodeAttribute(SXMLNode* pNode, const wchar_t* wszName, std::string_view Value)
{
    if (pNode != nullptr && wszName != nullptr)
        pNode->SetAttribute(CXmlKey(wszName).View(), Value);
}

} // namespace

bool XmlElement::GetName(std::wstring& wsName) const
{
    wsName.clear();
    if (m_pNode == nullptr)
        return false;
    m_pNode->m_Name.ToWide(wsName);
    return true;
}

std::string_view XmlElement::GetNameView() const
{
    return m_pNode == nullptr ? std::string_view() : m_pNode->m_Name.View();
}

XmlElement XmlElement::GetFirstChild() const
{
    return XmlElement(m_pNode == nullptr ? nullptr : m_pNode->m_pFirstChild);
}

XmlElement XmlElement::GetNextSibling() const
{
    return XmlElement(m_pNode == nullptr ? nullptr : m_pNode->m_pNextSibling);
}

XmlElement XmlElement::FindChildByName(const wchar_t* wszName) const
{
    if (m_pNode == nullptr || wszName == nullptr)
        return XmlElement();
    return XmlElement(FindChild(m_pNode, CXmlKey(wszName).View()));
}

XmlElement XmlElement::FindChildByNamespace(const std::wstring& wsLocalName,
                                            const std::wstring& wsNamespaceUri) const
{
    if (m_pNode == nullptr)
        return XmlElement();
    const CXmlKey Local(wsLocalName);
    const CXmlKey Uri(wsNamespaceUri);
    for (SXMLNode* pChild = m_pNode->m_pFirstChild; pChild != nullptr; pChild = pChild->m_pNextSibling)
    {
        std::string_view LocalName;
        std::string_view NamespaceUri;
        if (pChild->GetNamespace(LocalName, NamespaceUri) && LocalName == Local.View() &&
            NamespaceUri == Uri.View())
            return XmlElement(pChild);
    }
    return XmlElement();
}

XmlElement XmlElement::GetChild(const wchar_t* wszName, const wchar_t* wszNamespaceUri, bool bCreate) const
{
    if (m_pNode == nullptr || wszName == nullptr)
        return XmlElement();
    // The name is converted once, for the search and for the new element.
    const CXmlKey Name(wszName);
    SXMLNode* pChild = FindChild(m_pNode, Name.View());
    if (pChild == nullptr && bCreate)
        pChild = m_pNode->m_pTree->CreateNode(Name.View(), wszNamespaceUri, m_pNode);
    return XmlElement(pChild);
}

XmlElement XmlElement::AddChild(const wchar_t* wszName, const wchar_t* wszNamespaceUri) const
{
    if (m_pNode == nullptr || wszName == nullptr)
        return XmlElement();
    return XmlElement(m_pNode->m_pTree->CreateNode(CXmlKey(wszName).View(), wszNamespaceUri, m_pNode));
}

int XmlElement::RemoveChildren(const wchar_t* wszName) const
{
    if (m_pNode == nullptr || wszName == nullptr)
        return 0;
    const CXmlKey Key(wszName);
    const std::string_view Name = Key.View();
    if (!m_pNode->MayHaveChild(Name))
        return 0;
    int iRemoved = 0;
    SXMLNode* pChild = m_pNode->m_pFirstChild;
    while (pChild != nullptr)
    {
        SXMLNode* pNext = pChild->m_pNextSibling;
        if (pChild->m_Name.View() == Name)
        {
            m_pNode->m_pTree->DestroyNode(pChild);
            ++iRemoved;
        }
        pChild = pNext;
    }
    return iRemoved;
}

bool XmlElement::RemoveLastChild() const
{
    if (m_pNode == nullptr || m_pNode->m_pLastChild == nullptr)
        return false;
    m_pNode->m_pTree->DestroyNode(m_pNode->m_pLastChild);
    return true;
}

void XmlElement::SetText(const std::wstring& wsText) const
{
    if (m_pNode != nullptr)
        m_pNode->m_Text.AssignWide(m_pNode->m_pTree->GetArena(), wsText);
}

void XmlElement::SetTextFromCString(const wchar_t* wszText) const
{
    if (m_pNode != nullptr)
        m_pNode->m_Text.AssignWide(m_pNode->m_pTree->GetArena(),
                                   wszText == nullptr ? std::wstring_view() : std::wstring_view(wszText));
}

void XmlElement::SetTextUtf8(const std::string& sText) const
{
    if (m_pNode != nullptr)
        m_pNode->m_Text.AssignUtf8(m_pNode->m_pTree->GetArena(), sText);
}

void XmlElement::SetInt(int32_t iValue) const
{
    char szBuffer[32];
    SetNodeText(m_pNode, IntegerText(iValue, szBuffer));
}

void XmlElement::SetInt64(int64_t iValue) const
{
    char szBuffer[32];
    SetNodeText(m_pNode, IntegerText(iValue, szBuffer));
}

void XmlElement::SetDouble(double dValue) const
{
    char szBuffer[32];
    SetNodeText(m_pNode, DoubleText(dValue, szBuffer));
}

void XmlElement::SetBool(bool bValue) const
{
    SetNodeText(m_pNode, BoolText(bValue));
}

bool XmlElement::GetText(std::wstring& wsText) const
{
    if (m_pNode == nullptr)
        return false;
    m_pNode->m_Text.ToWide(wsText);
    return true;
}

bool XmlElement::GetTextUtf8(std::string& sText) const
{
    if (m_pNode == nullptr)
        return false;
    m_pNode->m_Text.ToUtf8(sText);
    return true;
}

bool XmlElement::GetInt(int32_t& iValue) const
{
    if (m_pNode == nullptr)
        return false;
    iValue = StringViewToInt(m_pNode->m_Text.View());
    return true;
}

bool XmlElement::GetInt64(int64_t& iValue) const
{
    if (m_pNode == nullptr)
        return false;
    iValue = StringViewToInt64(m_pNode->m_Text.View());
    return true;
}

bool XmlElement::GetDouble(double& dValue) const
{
    if (m_pNode == nullptr)
        return false;
    dValue = StringViewToDouble(m_pNode->m_Text.View());
    return true;
}

bool XmlElement::GetBool(bool& bValue) const
{
    if (m_pNode == nullptr)
        return false;
    bValue = TextToBool(m_pNode->m_Text.View());
    return true;
}

void XmlElement::SetAttribute(const wchar_t* wszName, const wchar_t*, const std::wstring& wsValue) const
{
    if (m_pNode != nullptr && wszName != nullptr)
        m_pNode->SetAttribute(std::wstring_view(wszName), std::wstring_view(wsValue));
}

void XmlElement::SetAttributeFromCString(const wchar_t* wszName, const wchar_t*,
                                         const wchar_t* wszValue) const
{
    if (m_pNode != nullptr && wszName != nullptr)
        m_pNode->SetAttribute(std::wstring_view(wszName),
                              wszValue == nullptr ? std::wstring_view() : std::wstring_view(wszValue));
}

void XmlElement::SetAttributeUtf8(const wchar_t* wszName, const wchar_t*, const char* szValue) const
{
    if (m_pNode != nullptr && wszName != nullptr)
        m_pNode->SetAttributeUtf8(CXmlKey(wszName).View(),
                                  szValue == nullptr ? std::string_view() : std::string_view(szValue));
}

void XmlElement::SetAttributeUtf8String(const wchar_t* wszName, const wchar_t*,
                                        const std::string& sValue) const
{
    if (m_pNode != nullptr && wszName != nullptr)
        m_pNode->SetAttributeUtf8(CXmlKey(wszName).View(), sValue);
}

void XmlElement::SetAttributeInt(const wchar_t* wszName, const wchar_t*, int32_t iValue) const
{
    char szBuffer[32];
    SetNodeAttribute(m_pNode, wszName, IntegerText(iValue, szBuffer));
}

void XmlElement::SetAttributeInt64(const wchar_t* wszName, const wchar_t*, int64_t iValue) const
{
    char szBuffer[32];
    SetNodeAttribute(m_pNode, wszName, IntegerText(iValue, szBuffer));
}

void XmlElement::SetAttributeDouble(const wchar_t* wszName, const wchar_t*, double dValue) const
{
    char szBuffer[32];
    SetNodeAttribute(m_pNode, wszName, DoubleText(dValue, szBuffer));
}

void XmlElement::SetAttributeBool(const wchar_t* wszName, const wchar_t*, bool bValue) const
{
    SetNodeAttribute(m_pNode, wszName, BoolText(bValue));
}

bool XmlElement::GetAttribute(const wchar_t* wszName, std::wstring& wsValue) const
{
    const SXmlString* pValue = FindAttribute(m_pNode, wszName);
    if (pValue == nullptr)
        return false;
    pValue->ToWide(wsValue);
    return true;
}

bool XmlElement::GetAttributeUtf8(const wchar_t* wszName, std::string& sValue) const
{
    const SXmlString* pValue = FindAttribute(m_pNode, wszName);
    if (pValue == nullptr)
        return false;
    pValue->ToUtf8(sValue);
    return true;
}

bool XmlElement::GetAttributeInt(const wchar_t* wszName, int32_t& iValue) const
{
    const SXmlString* pValue = FindAttribute(m_pNode, wszName);
    if (pValue == nullptr)
        return false;
    iValue = StringViewToInt(pValue->View());
    return true;
}

bool XmlElement::GetAttributeInt64(const wchar_t* wszName, int64_t& iValue) const
{
    const SXmlString* pValue = FindAttribute(m_pNode, wszName);
    if (pValue == nullptr)
        return false;
    iValue = StringViewToInt64(pValue->View());
    return true;
}

bool XmlElement::GetAttributeDouble(const wchar_t* wszName, double& dValue) const
{
    const SXmlString* pValue = FindAttribute(m_pNode, wszName);
    if (pValue == nullptr)
        return false;
    dValue = StringViewToDouble(pValue->View());
    return true;
}

bool XmlElement::GetAttributeBool(const wchar_t* wszName, bool& bValue) const
{
    const SXmlString* pValue = FindAttribute(m_pNode, wszName);
    if (pValue == nullptr)
        return false;
    bValue = TextToBool(pValue->View());
    return true;
}

bool XmlElement::AppendAttributesText(std::wstring& wsText) const
{
    if (m_pNode == nullptr)
        return false;
    AppendXmlAttributesWithoutNamespaces(m_pNode, wsText);
    return true;
}

bool XmlElement::ParseAttributes(const wchar_t* wszText) const
{
    if (m_pNode == nullptr)
        return false;
    return ParseXmlAttributes(m_pNode, wszText, 0);
}

} // namespace tvx
