#include "foundation/XmlNode.h"

#include <cstring>

#include "foundation/XmlArena.h"
#include "foundation/XmlValueTree.h"

namespace tvx
{

namespace
{

// Sort weight of one character as its UTF-16 form compares: units below the surrogates and lone
// surrogates by themselves, a supplementary character by its two surrogate units, U+E000 to U+FFFF
// above every surrogate.
inline uint64_t Utf16Weight(wchar_t wcCharacter)
{
    const uint32_t uiCode = static_cast<uint32_t>(wcCharacter);
    if (uiCode < 0x10000)
        return uint64_t(uiCode) << 16;
    const uint32_t uiOffset = uiCode - 0x10000;
    const uint32_t uiHigh = 0xD800 + ((uiOffset >> 10) & 0x3FF);
    const uint32_t uiLow = 0xDC00 + (uiOffset & 0x3FF);
    return (uint64_t(uiHigh) << 16) | uiLow;
}

constexpr size_t MAX_STRING_CAPACITY = (CXmlArena::MAX_BLOCK_SIZE / sizeof(wchar_t)) - 1;

} // namespace

const bool XML_PLAIN_ASCII[128] = {
    false, false, false, false, false, false, false, false, false, false, false, false, false, false, false,
    false, false, false, false, false, false, false, false, false, false, false, false, false, false, false,
    false, false, true,  true,  false, true,  true,  true,  false, false, true,  true,  true,  true,  true,
    true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,
    false, true,  false, true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,
    true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,
    true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,
    true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,
    true,  true,  true,  true,  true,  true,  true,  false,
};

int CompareUtf16Ordinal(std::wstring_view First, std::wstring_view Second)
{
    const size_t iCommon = First.size() < Second.size() ? First.size() : Second.size();
    for (size_t i = 0; i < iCommon; ++i)
    {
        const wchar_t a = First[i];
        const wchar_t b = Second[i];
        if (a == b)
            continue;
        if (uint32_t(a) < 0xD800 && uint32_t(b) < 0xD800)
            return uint32_t(a) < uint32_t(b) ? -1 : 1;
        const uint64_t uiA = Utf16Weight(a);
        const uint64_t uiB = Utf16Weight(b);
        if (uiA != uiB)
            return uiA < uiB ? -1 : 1;
        return uint32_t(a) < uint32_t(b) ? -1 : 1;
    }
    if (First.size() == Second.size())
        return 0;
    return First.size() < Second.size() ? -1 : 1;
}

bool SXmlString::Reserve(CXmlArena& Arena, size_t iCapacity)
{
    if (iCapacity <= m_uiCapacity)
        return true;
    if (iCapacity > MAX_STRING_CAPACITY)
        return false;
    // Growing by half again keeps appends of many text pieces linear.
    size_t iNewCapacity = size_t(m_uiCapacity) + m_uiCapacity / 2;
    if (iNewCapacity < iCapacity)
        iNewCapacity = iCapacity;
    if (iNewCapacity > MAX_STRING_CAPACITY)
        iNewCapacity = MAX_STRING_CAPACITY;
    const size_t iBytes = CXmlArena::GetBlockSize(iNewCapacity * sizeof(wchar_t));
    auto* pData = static_cast<wchar_t*>(Arena.Allocate(iBytes));
    if (pData == nullptr)
        return false;
    if (m_uiLength != 0)
        std::memcpy(pData, m_pData, m_uiLength * sizeof(wchar_t));
    if (m_pData != nullptr && !m_bPacked)
        Arena.Free(m_pData, CXmlArena::GetBlockSize(size_t(m_uiCapacity) * sizeof(wchar_t)));
    m_pData = pData;
    m_uiCapacity = static_cast<uint32_t>(iBytes / sizeof(wchar_t));
    m_bPacked = false;
    return true;
}

bool SXmlString::ReservePacked(CXmlArena& Arena, size_t iCapacity)
{
    if (m_pData != nullptr)
        return Reserve(Arena, iCapacity);
    if (iCapacity > MAX_STRING_CAPACITY)
        return false;
    auto* pData = static_cast<wchar_t*>(Arena.AllocatePacked(iCapacity * sizeof(wchar_t)));
    if (pData == nullptr)
        return false;
    m_pData = pData;
    m_uiCapacity = static_cast<uint32_t>(iCapacity);
    m_bPacked = true;
    return true;
}

bool SXmlString::Assign(CXmlArena& Arena, std::wstring_view Text)
{
    m_uiLength = 0;
    m_bPlain = true;
    return Append(Arena, Text);
}

bool SXmlString::Append(CXmlArena& Arena, std::wstring_view Text)
{
    if (Text.empty())
        return true;
    if (Text.size() > MAX_STRING_CAPACITY - m_uiLength)
        return false;
    if (!Reserve(Arena, m_uiLength + Text.size()))
        return false;
    std::memcpy(m_pData + m_uiLength, Text.data(), Text.size() * sizeof(wchar_t));
    m_uiLength += static_cast<uint32_t>(Text.size());
    if (m_bPlain)
    {
        for (const wchar_t wcCharacter : Text)
            m_bPlain = m_bPlain && IsPlainXmlCharacter(wcCharacter);
    }
    return true;
}

bool SXmlString::AppendChar(CXmlArena& Arena, wchar_t wcCharacter)
{
    const uint32_t uiCode = static_cast<uint32_t>(wcCharacter);
    if (uiCode >= 0xDC00 && uiCode <= 0xDFFF && m_uiLength != 0)
    {
        const uint32_t uiLast = static_cast<uint32_t>(m_pData[m_uiLength - 1]);
        if (uiLast >= 0xD800 && uiLast <= 0xDBFF)
        {
            m_pData[m_uiLength - 1] =
                static_cast<wchar_t>(0x10000 + ((uiLast - 0xD800) << 10) + (uiCode - 0xDC00));
            return true;
        }
    }
    if (m_uiLength == m_uiCapacity && !Reserve(Arena, size_t(m_uiLength) + 1))
        return false;
    m_pData[m_uiLength++] = wcCharacter;
    m_bPlain = m_bPlain && IsPlainXmlCharacter(wcCharacter);
    return true;
}

void SXmlString::Release(CXmlArena& Arena)
{
    if (m_pData != nullptr && !m_bPacked)
        Arena.Free(m_pData, CXmlArena::GetBlockSize(size_t(m_uiCapacity) * sizeof(wchar_t)));
    m_pData = nullptr;
    m_uiLength = 0;
    m_uiCapacity = 0;
    m_bPlain = true;
    m_bPacked = false;
}

uint32_t SXMLNode::LowerBound(std::wstring_view Name) const
{
    uint32_t uiLow = 0;
    uint32_t uiHigh = m_uiAttributeCount;
    while (uiLow < uiHigh)
    {
        const uint32_t uiMiddle = uiLow + (uiHigh - uiLow) / 2;
        if (CompareUtf16Ordinal(m_pAttributes[uiMiddle].m_Name.View(), Name) < 0)
            uiLow = uiMiddle + 1;
        else
            uiHigh = uiMiddle;
    }
    return uiLow;
}

const SXmlString* SXMLNode::FindAttribute(std::wstring_view Name) const
{
    const uint32_t uiIndex = LowerBound(Name);
    if (uiIndex < m_uiAttributeCount && m_pAttributes[uiIndex].m_Name.View() == Name)
        return &m_pAttributes[uiIndex].m_Value;
    return nullptr;
}

bool SXMLNode::MakeRoomForAttribute(CXmlArena& Arena, uint32_t uiIndex)
{
    if (m_uiAttributeCount == m_uiAttributeCapacity)
    {
        if (m_uiAttributeCapacity >= MAX_ATTRIBUTE_COUNT)
            return false;
        const uint32_t uiNewCapacity = m_uiAttributeCapacity == 0 ? 4 : m_uiAttributeCapacity * 2;
        auto* pNew = static_cast<SXmlAttribute*>(Arena.Allocate(uiNewCapacity * sizeof(SXmlAttribute)));
        if (pNew == nullptr)
            return false;
        if (m_uiAttributeCount != 0)
            std::memcpy(static_cast<void*>(pNew), m_pAttributes, m_uiAttributeCount * sizeof(SXmlAttribute));
        if (m_pAttributes != nullptr)
            Arena.Free(m_pAttributes, m_uiAttributeCapacity * sizeof(SXmlAttribute));
        m_pAttributes = pNew;
        m_uiAttributeCapacity = uiNewCapacity;
    }
    if (uiIndex < m_uiAttributeCount)
        std::memmove(static_cast<void*>(m_pAttributes + uiIndex + 1), m_pAttributes + uiIndex,
                     (m_uiAttributeCount - uiIndex) * sizeof(SXmlAttribute));
    m_pAttributes[uiIndex] = SXmlAttribute();
    ++m_uiAttributeCount;
    return true;
}

bool SXMLNode::SetAttribute(std::wstring_view Name, std::wstring_view Value)
{
    CXmlArena& Arena = m_pTree->GetArena();
    const uint32_t uiIndex = LowerBound(Name);
    if (uiIndex < m_uiAttributeCount && m_pAttributes[uiIndex].m_Name.View() == Name)
        return m_pAttributes[uiIndex].m_Value.Assign(Arena, Value);
    SXmlString NewName;
    SXmlString NewValue;
    if (!NewName.Assign(Arena, Name) || !NewValue.Assign(Arena, Value) ||
        !MakeRoomForAttribute(Arena, uiIndex))
    {
        NewName.Release(Arena);
        NewValue.Release(Arena);
        return false;
    }
    m_pAttributes[uiIndex].m_Name = NewName;
    m_pAttributes[uiIndex].m_Value = NewValue;
    return true;
}

bool SXMLNode::MergeAttributes(SXmlAttribute* pAdded, uint32_t uiAddedCount)
{
    CXmlArena& Arena = m_pTree->GetArena();
    const auto ReleaseAdded = [&](uint32_t uiFrom)
    {
        for (uint32_t i = uiFrom; i < uiAddedCount; ++i)
        {
            pAdded[i].m_Name.Release(Arena);
            pAdded[i].m_Value.Release(Arena);
        }
    };
    if (uiAddedCount == 0)
        return true;
    const uint64_t uiTotal = uint64_t(m_uiAttributeCount) + uiAddedCount;
    if (uiTotal > MAX_ATTRIBUTE_COUNT)
    {
        ReleaseAdded(0);
        return false;
    }
    // One new table, filled by a single merge of the two sorted runs.
    const uint32_t uiCapacity = static_cast<uint32_t>(uiTotal);
    auto* pTable = static_cast<SXmlAttribute*>(Arena.Allocate(uiCapacity * sizeof(SXmlAttribute)));
    if (pTable == nullptr)
    {
        ReleaseAdded(0);
        return false;
    }
    uint32_t uiOld = 0;
    uint32_t uiNew = 0;
    uint32_t uiOut = 0;
    while (uiOld < m_uiAttributeCount || uiNew < uiAddedCount)
    {
        int iOrder;
        if (uiOld == m_uiAttributeCount)
            iOrder = 1;
        else if (uiNew == uiAddedCount)
            iOrder = -1;
        else
            iOrder = CompareUtf16Ordinal(m_pAttributes[uiOld].m_Name.View(), pAdded[uiNew].m_Name.View());
        if (iOrder <= 0)
        {
            pTable[uiOut++] = m_pAttributes[uiOld++];
            if (iOrder == 0)
            {
                // The name is there already: the first value stays.
                pAdded[uiNew].m_Name.Release(Arena);
                pAdded[uiNew].m_Value.Release(Arena);
                ++uiNew;
            }
        }
        else
        {
            pTable[uiOut++] = pAdded[uiNew];
            pAdded[uiNew] = SXmlAttribute();
            ++uiNew;
        }
    }
    if (m_pAttributes != nullptr)
        Arena.Free(m_pAttributes, m_uiAttributeCapacity * sizeof(SXmlAttribute));
    m_pAttributes = pTable;
    m_uiAttributeCount = uiOut;
    m_uiAttributeCapacity = uiCapacity;
    return true;
}

namespace
{

// "xmlns" for the empty prefix, "xmlns:prefix" otherwise, in a caller's buffer.
std::wstring_view MakeDeclarationName(std::wstring_view Prefix, std::wstring& wsBuffer)
{
    if (!Prefix.empty() && Prefix.back() == L':')
        Prefix.remove_suffix(1);
    if (Prefix.empty())
        return L"xmlns";
    wsBuffer.assign(L"xmlns:");
    wsBuffer.append(Prefix);
    return wsBuffer;
}

std::wstring_view GetPrefix(std::wstring_view QualifiedName)
{
    const size_t iColon = QualifiedName.find(L':');
    return iColon == std::wstring_view::npos ? std::wstring_view() : QualifiedName.substr(0, iColon);
}

} // namespace

bool SXMLNode::ResolvePrefix(std::wstring_view Prefix, std::wstring_view& NamespaceUri) const
{
    std::wstring wsBuffer;
    const std::wstring_view DeclarationName = MakeDeclarationName(Prefix, wsBuffer);
    for (const SXMLNode* pNode = this; pNode != nullptr; pNode = pNode->m_pParent)
    {
        const SXmlString* pValue = pNode->FindAttribute(DeclarationName);
        if (pValue != nullptr)
        {
            NamespaceUri = pValue->View();
            return true;
        }
    }
    NamespaceUri = std::wstring_view();
    return false;
}

void SXMLNode::DeclareNamespace(std::wstring_view QualifiedName, std::wstring_view NamespaceUri)
{
    const std::wstring_view Prefix = GetPrefix(QualifiedName);
    std::wstring_view Current;
    if (ResolvePrefix(Prefix, Current) && Current == NamespaceUri)
        return;
    std::wstring wsBuffer;
    const std::wstring_view DeclarationName = MakeDeclarationName(Prefix, wsBuffer);
    // Copied first: the URI may live in this element's own table.
    const std::wstring wsUri(NamespaceUri);
    SetAttribute(DeclarationName, wsUri);
}

bool SXMLNode::GetNamespace(std::wstring_view& LocalName, std::wstring_view& NamespaceUri) const
{
    const std::wstring_view Name = m_Name.View();
    const size_t iColon = Name.find(L':');
    std::wstring_view Prefix;
    if (iColon == std::wstring_view::npos)
    {
        LocalName = Name;
    }
    else
    {
        Prefix = Name.substr(0, iColon);
        LocalName = Name.substr(iColon + 1);
    }
    return ResolvePrefix(Prefix, NamespaceUri);
}

} // namespace tvx
