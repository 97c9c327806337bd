#include "foundation/XmlDocument.h"

#include <new>

#include "foundation/StateScope.h"
#include "foundation/XmlValueTree.h"

namespace tvx
{

XmlDocument::XmlDocument()
    : m_pTree(new (std::nothrow) CXMLValueTree())
{
}

XmlDocument::~XmlDocument()
{
    if (m_pTree != nullptr)
        m_pTree->ReleaseReference();
}

XmlDocument::XmlDocument(const XmlDocument& Other)
    : m_pTree(Other.m_pTree)
{
    if (m_pTree != nullptr)
        m_pTree->AddReference();
}

XmlDocument& XmlDocument::operator=(const XmlDocument& Other)
{
    if (Other.m_pTree != nullptr)
        Other.m_pTree->AddReference();
    if (m_pTree != nullptr)
        m_pTree->ReleaseReference();
    m_pTree = Other.m_pTree;
    return *this;
}

XmlElement XmlDocument::CreateRoot(const wchar_t* wszName, const wchar_t* wszNamespaceUri)
{
    if (m_pTree == nullptr || wszName == nullptr)
        return XmlElement();
    return XmlElement(m_pTree->CreateNode(wszName, wszNamespaceUri, nullptr));
}

XmlElement XmlDocument::GetRoot() const
{
    return XmlElement(m_pTree == nullptr ? nullptr : m_pTree->GetRoot());
}

XmlElement XmlDocument::LoadFromText(const char* pText, size_t iTextLength)
{
    TVX_STATE_SCOPE("EXML::LFT");
    int64_t iTextLength64 = static_cast<int64_t>(iTextLength);
    const char* szText = pText;
    CStateVariableRegistrar LengthVariable(tvxStateScope_, "iTextLength", &iTextLength64, esvtInt64);
    TVX_STATE_VARIABLE(szText, esvtText);
    if (m_pTree == nullptr || !m_pTree->FromUtf8(pText, iTextLength))
        return XmlElement();
    return XmlElement(m_pTree->GetRoot());
}

XmlElement XmlDocument::LoadFromTextW(const wchar_t* wszText)
{
    TVX_STATE_SCOPE("EXML::LFTW");
    TVX_STATE_VARIABLE(wszText, esvtWideText);
    if (m_pTree == nullptr || !m_pTree->FromXML(wszText))
        return XmlElement();
    return XmlElement(m_pTree->GetRoot());
}

XmlElement XmlDocument::LoadFromFile(const wchar_t* wszPath)
{
    if (m_pTree == nullptr || !m_pTree->LoadFromFile(wszPath))
        return XmlElement();
    return XmlElement(m_pTree->GetRoot());
}

bool XmlDocument::SaveToFile(const wchar_t* wszPath) const
{
    TVX_STATE_SCOPE("EXML::STF");
    return m_pTree != nullptr && m_pTree->SaveToFile(wszPath);
}

bool XmlDocument::ToText(std::wstring& wsText) const
{
    return m_pTree != nullptr && m_pTree->ToXML(wsText);
}

bool XmlDocument::ToUtf8Text(std::string& sText) const
{
    if (m_pTree == nullptr)
    {
        sText.clear();
        return false;
    }
    return m_pTree->ToUtf8(sText);
}

bool XmlDocument::AppendUtf8Text(std::string& sText) const
{
    return m_pTree != nullptr && m_pTree->AppendUtf8(sText);
}

} // namespace tvx
