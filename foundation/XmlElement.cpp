#include "foundation/XmlElement.h"

#include <cwchar>

#include "foundation/TextUtilities.h"
#include "foundation/XmlNode.h"
#include "foundation/XmlValueTree.h"

namespace tvx
{

namespace
{

bool TextToBool(std::wstring_view Text)
{
    if (Text.empty())
        return false;
    const wchar_t wcFirst = Text.front();
    return wcFirst == L'T' || wcFirst == L't' || wcFirst == L'Y' || wcFirst == L'y';
}

int32_t TextToInt(std::wstring_view Text)
{
    const std::wstring wsText(Text);
    return WideStringToInt(wsText.c_str());
}

int64_t TextToInt64(std::wstring_view Text)
{
    const std::wstring wsText(Text);
    return StringToInt64W(wsText.c_str());
}

double TextToDouble(std::wstring_view Text)
{
    const std::wstring wsText(Text);
    return StringToDoubleW(wsText.c_str());
}

const SXmlString* FindAttribute(const SXMLNode* pNode, const wchar_t* wszName)
{
    if (pNode == nullptr || wszName == nullptr)
        return nullptr;
    return pNode->FindAttribute(wszName);
}

void SetNodeText(SXMLNode* pNode, std::wstring_view Text)
{
    if (pNode != nullptr)
        pNode->m_Text.Assign(pNode->m_pTree->GetArena(), Text);
}

void SetNodeAttribute(SXMLNode* pNode, const wchar_t* wszName, std::wstring_view Value)
{
    if (pNode != nullptr && wszName != nullptr)
        pNode->SetAttribute(wszName, Value);
}

} // namespace

bool XmlElement::GetName(std::wstring& wsName) const
{
    wsName.clear();
    if (m_pNode == nullptr)
        return false;
    wsName.assign(m_pNode->m_Name.View());
    return true;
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
    const std::wstring_view Name(wszName);
    for (SXMLNode* pChild = m_pNode->m_pFirstChild; pChild != nullptr; pChild = pChild->m_pNextSibling)
    {
        if (pChild->m_Name.View() == Name)
            return XmlElement(pChild);
    }
    return XmlElement();
}

XmlElement XmlElement::FindChildByNamespace(const std::wstring& wsLocalName,
                                            const std::wstring& wsNamespaceUri) const
{
    if (m_pNode == nullptr)
        return XmlElement();
    for (SXMLNode* pChild = m_pNode->m_pFirstChild; pChild != nullptr; pChild = pChild->m_pNextSibling)
    {
        std::wstring_view LocalName;
        std::wstring_view NamespaceUri;
        if (pChild->GetNamespace(LocalName, NamespaceUri) && LocalName == wsLocalName &&
            NamespaceUri == wsNamespaceUri)
            return XmlElement(pChild);
    }
    return XmlElement();
}

XmlElement XmlElement::GetChild(const wchar_t* wszName, const wchar_t* wszNamespaceUri, bool bCreate) const
{
    XmlElement Child = FindChildByName(wszName);
    if (!Child.IsValid() && bCreate)
        Child = AddChild(wszName, wszNamespaceUri);
    return Child;
}

XmlElement XmlElement::AddChild(const wchar_t* wszName, const wchar_t* wszNamespaceUri) const
{
    if (m_pNode == nullptr || wszName == nullptr)
        return XmlElement();
    return XmlElement(m_pNode->m_pTree->CreateNode(wszName, wszNamespaceUri, m_pNode));
}

int XmlElement::RemoveChildren(const wchar_t* wszName) const
{
    if (m_pNode == nullptr || wszName == nullptr)
        return 0;
    const std::wstring_view Name(wszName);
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
    SetNodeText(m_pNode, wsText);
}

void XmlElement::SetTextUtf8(const std::string& sText) const
{
    if (m_pNode != nullptr)
        SetNodeText(m_pNode, Utf8ToWide(sText));
}

void XmlElement::SetInt(int32_t iValue) const
{
    if (m_pNode != nullptr)
        SetNodeText(m_pNode, IntToStringW(iValue));
}

void XmlElement::SetInt64(int64_t iValue) const
{
    if (m_pNode != nullptr)
        SetNodeText(m_pNode, Int64ToStringW(iValue));
}

void XmlElement::SetDouble(double dValue) const
{
    if (m_pNode != nullptr)
        SetNodeText(m_pNode, DoubleToStringW(dValue));
}

void XmlElement::SetBool(bool bValue) const
{
    SetNodeText(m_pNode, BoolToStringW(bValue));
}

bool XmlElement::GetText(std::wstring& wsText) const
{
    if (m_pNode == nullptr)
        return false;
    wsText.assign(m_pNode->m_Text.View());
    return true;
}

bool XmlElement::GetTextUtf8(std::string& sText) const
{
    if (m_pNode == nullptr)
        return false;
    WideToUtf8(m_pNode->m_Text.m_pData, m_pNode->m_Text.m_uiLength, sText);
    return true;
}

bool XmlElement::GetInt(int32_t& iValue) const
{
    if (m_pNode == nullptr)
        return false;
    iValue = TextToInt(m_pNode->m_Text.View());
    return true;
}

bool XmlElement::GetInt64(int64_t& iValue) const
{
    if (m_pNode == nullptr)
        return false;
    iValue = TextToInt64(m_pNode->m_Text.View());
    return true;
}

bool XmlElement::GetDouble(double& dValue) const
{
    if (m_pNode == nullptr)
        return false;
    dValue = TextToDouble(m_pNode->m_Text.View());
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
    SetNodeAttribute(m_pNode, wszName, wsValue);
}

void XmlElement::SetAttributeFromCString(const wchar_t* wszName, const wchar_t*,
                                         const wchar_t* wszValue) const
{
    SetNodeAttribute(m_pNode, wszName,
                     wszValue == nullptr ? std::wstring_view() : std::wstring_view(wszValue));
}

void XmlElement::SetAttributeUtf8(const wchar_t* wszName, const wchar_t*, const char* szValue) const
{
    if (m_pNode == nullptr)
        return;
    std::wstring wsValue;
    if (szValue != nullptr)
        Utf8ToWide(szValue, std::char_traits<char>::length(szValue), wsValue);
    SetNodeAttribute(m_pNode, wszName, wsValue);
}

void XmlElement::SetAttributeUtf8String(const wchar_t* wszName, const wchar_t*,
                                        const std::string& sValue) const
{
    if (m_pNode != nullptr)
        SetNodeAttribute(m_pNode, wszName, Utf8ToWide(sValue));
}

void XmlElement::SetAttributeInt(const wchar_t* wszName, const wchar_t*, int32_t iValue) const
{
    if (m_pNode != nullptr)
        SetNodeAttribute(m_pNode, wszName, IntToStringW(iValue));
}

void XmlElement::SetAttributeInt64(const wchar_t* wszName, const wchar_t*, int64_t iValue) const
{
    if (m_pNode != nullptr)
        SetNodeAttribute(m_pNode, wszName, Int64ToStringW(iValue));
}

void XmlElement::SetAttributeDouble(const wchar_t* wszName, const wchar_t*, double dValue) const
{
    if (m_pNode != nullptr)
        SetNodeAttribute(m_pNode, wszName, DoubleToStringW(dValue));
}

void XmlElement::SetAttributeBool(const wchar_t* wszName, const wchar_t*, bool bValue) const
{
    SetNodeAttribute(m_pNode, wszName, BoolToStringW(bValue));
}

bool XmlElement::GetAttribute(const wchar_t* wszName, std::wstring& wsValue) const
{
    const SXmlString* pValue = FindAttribute(m_pNode, wszName);
    if (pValue == nullptr)
        return false;
    wsValue.assign(pValue->View());
    return true;
}

bool XmlElement::GetAttributeUtf8(const wchar_t* wszName, std::string& sValue) const
{
    const SXmlString* pValue = FindAttribute(m_pNode, wszName);
    if (pValue == nullptr)
        return false;
    WideToUtf8(pValue->m_pData, pValue->m_uiLength, sValue);
    return true;
}

bool XmlElement::GetAttributeInt(const wchar_t* wszName, int32_t& iValue) const
{
    const SXmlString* pValue = FindAttribute(m_pNode, wszName);
    if (pValue == nullptr)
        return false;
    iValue = TextToInt(pValue->View());
    return true;
}

bool XmlElement::GetAttributeInt64(const wchar_t* wszName, int64_t& iValue) const
{
    const SXmlString* pValue = FindAttribute(m_pNode, wszName);
    if (pValue == nullptr)
        return false;
    iValue = TextToInt64(pValue->View());
    return true;
}

bool XmlElement::GetAttributeDouble(const wchar_t* wszName, double& dValue) const
{
    const SXmlString* pValue = FindAttribute(m_pNode, wszName);
    if (pValue == nullptr)
        return false;
    dValue = TextToDouble(pValue->View());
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
