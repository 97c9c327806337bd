#include "foundation/XmlNode.h"

#include <cstring>

#include "foundation/Utf8.h"
#include "foundation/XmlArena.h"
#include "foundation/XmlValueTree.h"

namespace tvx
{

namespace
{

// Sort weight of one character as its UTF-16 form compares: units below the surrogates and lone
// surrogates by themselves, a supplementary character by its two surrogate units, U+E000 to U+FFFF
// above every surrogate.
inline uint64_t Utf16Weight(uint32_t uiCode)
{
    if (uiCode < 0x10000)
        return uint64_t(uiCode) << 16;
    const uint32_t uiOffset = uiCode - 0x10000;
    const uint32_t uiHigh = 0xD800 + ((uiOffset >> 10) & 0x3FF);
    const uint32_t uiLow = 0xDC00 + (uiOffset & 0x3FF);
    return (uint64_t(uiHigh) << 16) | uiLow;
}

inline int CompareCodePoints(uint32_t uiA, uint32_t uiB)
{
    if (uiA < 0xD800 && uiB < 0xD800)
        return uiA < uiB ? -1 : 1;
    const uint64_t uiWeightA = Utf16Weight(uiA);
    const uint64_t uiWeightB = Utf16Weight(uiB);
    if (uiWeightA != uiWeightB)
        return uiWeightA < uiWeightB ? -1 : 1;
    return uiA < uiB ? -1 : 1;
}

constexpr size_t MAX_STRING_CAPACITY = CXmlArena::MAX_BLOCK_SIZE - 1;

inline bool IsContinuationByte(char cByte)
{
    return (static_cast<unsigned char>(cByte) & 0xC0) == 0x80;
}

// True when the 3 bytes at p are the tree form of a surrogate half (U+D800 to U+DFFF).
inline bool IsSurrogateForm(const char* p)
{
    return static_cast<unsigned char>(p[0]) == 0xED && static_cast<unsigned char>(p[1]) >= 0xA0;
}

// The bytes the tree form of iCount wide units takes at most.
size_t GetTreeLengthW(std::wstring_view Text)
{
    size_t iBytes = 0;
    for (const wchar_t wcCharacter : Text)
    {
        const uint32_t uiCode = static_cast<uint32_t>(wcCharacter);
        iBytes += uiCode < 0x80 ? 1 : uiCode < 0x800 ? 2 : (uiCode < 0x10000 || uiCode > 0x10FFFF) ? 3 : 4;
    }
    return iBytes;
}

// One pass without branches over the usual ASCII text, copying it to pOut when that is set: true when
// every byte is ASCII, and then bAllPlain tells whether all are plain.
inline bool ScanAscii(const char* pIn, size_t iLength, char* pOut, bool& bAllPlain)
{
    unsigned uiBits = 0;
    bAllPlain = true;
    for (size_t i = 0; i < iLength; ++i)
    {
        const auto uiByte = static_cast<unsigned char>(pIn[i]);
        if (pOut != nullptr)
            pOut[i] = pIn[i];
        uiBits |= uiByte;
        bAllPlain &= XML_PLAIN_ASCII[uiByte & 0x7F];
    }
    return uiBits < 0x80;
}

void ScanFlags(std::string_view Text, bool& bPlain, bool& bSurrogates)
{
    // Only text with wider characters is looked at byte by byte.
    bool bAllPlain = true;
    if (ScanAscii(Text.data(), Text.size(), nullptr, bAllPlain))
    {
        bPlain = bPlain && bAllPlain;
        return;
    }
    for (size_t i = 0; i < Text.size(); ++i)
    {
        const auto uiByte = static_cast<unsigned char>(Text[i]);
        if (uiByte >= 0x80)
        {
            bPlain = false;
            if (uiByte == 0xED && i + 2 < Text.size() && IsSurrogateForm(Text.data() + i))
                bSurrogates = true;
        }
        else if (!XML_PLAIN_ASCII[uiByte])
        {
            bPlain = false;
        }
    }
}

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
        const uint32_t a = static_cast<uint32_t>(First[i]);
        const uint32_t b = static_cast<uint32_t>(Second[i]);
        if (a != b)
            return CompareCodePoints(a, b);
    }
    if (First.size() == Second.size())
        return 0;
    return First.size() < Second.size() ? -1 : 1;
}

int CompareUtf16Ordinal(std::string_view First, std::string_view Second)
{
    const size_t iCommon = First.size() < Second.size() ? First.size() : Second.size();
    size_t i = 0;
    while (i < iCommon && First[i] == Second[i])
        ++i;
    if (i == iCommon)
    {
        if (First.size() == Second.size())
            return 0;
        return First.size() < Second.size() ? -1 : 1;
    }
    const auto uiA = static_cast<unsigned char>(First[i]);
    const auto uiB = static_cast<unsigned char>(Second[i]);
    if (uiA < 0x80 && uiB < 0x80)
        return uiA < uiB ? -1 : 1;
    // Both texts share everything before i, so the characters that differ start at the same place.
    while (i > 0 && IsContinuationByte(First[i]))
        --i;
    size_t iBytes = 0;
    const uint32_t uiCodeA = DecodeXmlCharacter(First.data() + i, First.size() - i, iBytes);
    const uint32_t uiCodeB = DecodeXmlCharacter(Second.data() + i, Second.size() - i, iBytes);
    return CompareCodePoints(uiCodeA, uiCodeB);
}

size_t AppendXmlCodePoint(char* pBegin, size_t iWritten, uint32_t uiCode)
{
    if (uiCode >= 0xDC00 && uiCode <= 0xDFFF && iWritten >= 3)
    {
        const char* pLast = pBegin + iWritten - 3;
        const auto uiSecond = static_cast<unsigned char>(pLast[1]);
        if (static_cast<unsigned char>(pLast[0]) == 0xED && uiSecond >= 0xA0 && uiSecond <= 0xAF)
        {
            const uint32_t uiHigh =
                0xD000 | ((uiSecond & 0x3F) << 6) | (static_cast<unsigned char>(pLast[2]) & 0x3F);
            const uint32_t uiJoined = 0x10000 + ((uiHigh - 0xD800) << 10) + (uiCode - 0xDC00);
            return iWritten - 3 + EncodeUtf8Sequence(uiJoined, pBegin + iWritten - 3);
        }
    }
    if (uiCode > 0x10FFFF)
        uiCode = 0xFFFD;
    return iWritten + EncodeUtf8Sequence(uiCode, pBegin + iWritten);
}

uint32_t DecodeXmlCharacter(const char* p, size_t iAvailable, size_t& iBytes)
{
    const auto* q = reinterpret_cast<const unsigned char*>(p);
    const uint32_t uiLead = q[0];
    if (uiLead < 0x80 || iAvailable < 2)
        return iBytes = 1, uiLead;
    if (uiLead < 0xE0)
        return iBytes = 2, ((uiLead & 0x1F) << 6) | (q[1] & 0x3F);
    if (uiLead < 0xF0 || iAvailable < 4)
    {
        if (iAvailable < 3)
            return iBytes = 1, uiLead;
        return iBytes = 3, ((uiLead & 0x0F) << 12) | ((q[1] & 0x3F) << 6) | (q[2] & 0x3F);
    }
    return iBytes = 4, ((uiLead & 0x07) << 18) | ((q[1] & 0x3F) << 12) | ((q[2] & 0x3F) << 6) | (q[3] & 0x3F);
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
    const size_t iBytes = CXmlArena::GetBlockSize(iNewCapacity);
    auto* pData = static_cast<char*>(Arena.Allocate(iBytes));
    if (pData == nullptr)
        return false;
    if (m_uiLength != 0)
        std::memcpy(pData, m_pData, m_uiLength);
    if (m_pData != nullptr && !m_bPacked)
        Arena.Free(m_pData, CXmlArena::GetBlockSize(size_t(m_uiCapacity)));
    m_pData = pData;
    m_uiCapacity = static_cast<uint32_t>(iBytes > MAX_STRING_CAPACITY ? MAX_STRING_CAPACITY : iBytes);
    m_bPacked = false;
    return true;
}

bool SXmlString::ReservePacked(CXmlArena& Arena, size_t iCapacity)
{
    if (m_pData != nullptr)
        return Reserve(Arena, iCapacity);
    if (iCapacity > MAX_STRING_CAPACITY)
        return false;
    auto* pData = static_cast<char*>(Arena.AllocatePacked(iCapacity));
    if (pData == nullptr)
        return false;
    m_pData = pData;
    m_uiCapacity = static_cast<uint32_t>(iCapacity);
    m_bPacked = true;
    return true;
}

bool SXmlString::Assign(CXmlArena& Arena, std::string_view Text)
{
    m_uiLength = 0;
    m_bPlain = true;
    m_bSurrogates = false;
    return Append(Arena, Text);
}

bool SXmlString::Append(CXmlArena& Arena, std::string_view Text)
{
    if (Text.empty())
        return true;
    if (Text.size() > MAX_STRING_CAPACITY - m_uiLength)
        return false;
    if (!Reserve(Arena, m_uiLength + Text.size()))
        return false;
    char* pOut = m_pData + m_uiLength;
    m_uiLength += static_cast<uint32_t>(Text.size());
    if (Text.size() > 64)
    {
        std::memcpy(pOut, Text.data(), Text.size());
        ScanFlags(Text, m_bPlain, m_bSurrogates);
        return true;
    }
    // Names and the texts of fields: copied and classified in one pass.
    bool bAllPlain = true;
    if (ScanAscii(Text.data(), Text.size(), pOut, bAllPlain))
        m_bPlain = m_bPlain && bAllPlain;
    else
        ScanFlags(Text, m_bPlain, m_bSurrogates);
    return true;
}

bool SXmlString::AssignWide(CXmlArena& Arena, std::wstring_view Text)
{
    m_uiLength = 0;
    m_bPlain = true;
    m_bSurrogates = false;
    return AppendWide(Arena, Text);
}

bool SXmlString::AppendWide(CXmlArena& Arena, std::wstring_view Text)
{
    if (Text.empty())
        return true;
    if (Text.size() > MAX_STRING_CAPACITY / 3 - m_uiLength)
        return false;
    // Most texts are ASCII: room for one byte per unit first, more only when a wider unit shows up.
    if (!Reserve(Arena, m_uiLength + Text.size()))
        return false;
    size_t iLength = m_uiLength;
    size_t i = 0;
    bool bPlain = m_bPlain;
    for (; i < Text.size(); ++i)
    {
        const uint32_t uiCode = static_cast<uint32_t>(Text[i]);
        if (uiCode >= 0x80)
            break;
        m_pData[iLength++] = static_cast<char>(uiCode);
        bPlain = bPlain && XML_PLAIN_ASCII[uiCode];
    }
    if (i < Text.size())
    {
        bPlain = false;
        // Reserve keeps what is written so far.
        const uint32_t uiPrevious = m_uiLength;
        m_uiLength = static_cast<uint32_t>(iLength);
        const bool bRoom = Reserve(Arena, iLength + GetTreeLengthW(Text.substr(i)));
        m_uiLength = uiPrevious;
        if (!bRoom)
            return false;
        for (; i < Text.size(); ++i)
        {
            const uint32_t uiCode = static_cast<uint32_t>(Text[i]);
            if (uiCode < 0x80)
            {
                m_pData[iLength++] = static_cast<char>(uiCode);
                continue;
            }
            if (uiCode >= 0xD800 && uiCode <= 0xDFFF)
                m_bSurrogates = true;
            iLength = AppendXmlCodePoint(m_pData, iLength, uiCode);
        }
    }
    m_uiLength = static_cast<uint32_t>(iLength);
    m_bPlain = bPlain;
    return true;
}

bool SXmlString::AssignUtf8(CXmlArena& Arena, std::string_view Text)
{
    bool bAscii = false;
    if (IsStrictUtf8(Text, bAscii))
        return Assign(Arena, Text);
    std::wstring wsText;
    Utf8ToWide(Text.data(), Text.size(), wsText);
    return AssignWide(Arena, wsText);
}

bool SXmlString::AppendCodePoint(CXmlArena& Arena, uint32_t uiCode)
{
    if (m_uiCapacity - m_uiLength < 4 && !Reserve(Arena, size_t(m_uiLength) + 4))
        return false;
    if (uiCode >= 0xD800 && uiCode <= 0xDFFF)
        m_bSurrogates = true;
    m_bPlain = m_bPlain && uiCode < 0x80 && XML_PLAIN_ASCII[uiCode];
    m_uiLength = static_cast<uint32_t>(AppendXmlCodePoint(m_pData, m_uiLength, uiCode));
    return true;
}

void SXmlString::Release(CXmlArena& Arena)
{
    if (m_pData != nullptr && !m_bPacked)
        Arena.Free(m_pData, CXmlArena::GetBlockSize(size_t(m_uiCapacity)));
    m_pData = nullptr;
    m_uiLength = 0;
    m_uiCapacity = 0;
    m_bPlain = true;
    m_bPacked = false;
    m_bSurrogates = false;
}

void SXmlString::ToWide(std::wstring& wsText) const
{
    wsText.resize(m_uiLength);
    wchar_t* pOut = wsText.data();
    if (m_bPlain)
    {
        for (uint32_t i = 0; i < m_uiLength; ++i)
            pOut[i] = static_cast<wchar_t>(m_pData[i]);
        return;
    }
    size_t i = 0;
    size_t iUnits = 0;
    while (i < m_uiLength)
    {
        size_t iBytes = 1;
        pOut[iUnits++] = static_cast<wchar_t>(DecodeXmlCharacter(m_pData + i, m_uiLength - i, iBytes));
        i += iBytes;
    }
    wsText.resize(iUnits);
}

std::wstring SXmlString::Wide() const
{
    std::wstring wsText;
    ToWide(wsText);
    return wsText;
}

void SXmlString::ToUtf8(std::string& sText) const
{
    sText.assign(m_pData == nullptr ? "" : m_pData, m_uiLength);
    if (m_bSurrogates)
        ReplaceLoneSurrogateForms(sText.data(), sText.size());
}

void ReplaceLoneSurrogateForms(char* pText, size_t iLength)
{
    for (size_t i = 0; i + 2 < iLength; ++i)
    {
        if (IsSurrogateForm(pText + i))
        {
            pText[i] = '\xEF';
            pText[i + 1] = '\xBF';
            pText[i + 2] = '\xBD';
            i += 2;
        }
    }
}

CXmlKey::CXmlKey(std::wstring_view Text)
{
    Convert(Text);
}

CXmlKey::CXmlKey(const wchar_t* wszText)
{
    // Names and URIs are short ASCII: copied while their end is looked for.
    for (size_t i = 0; i < sizeof(m_Buffer); ++i)
    {
        const uint32_t uiCode = static_cast<uint32_t>(wszText[i]);
        if (uiCode == 0)
        {
            m_View = std::string_view(m_Buffer, i);
            return;
        }
        if (uiCode >= 0x80)
            break;
        m_Buffer[i] = static_cast<char>(uiCode);
    }
    Convert(std::wstring_view(wszText));
}

void CXmlKey::Convert(std::wstring_view Text)
{
    char* pOut = m_Buffer;
    if (Text.size() * 4 > sizeof(m_Buffer))
    {
        m_Heap.resize(Text.size() * 4);
        pOut = m_Heap.data();
    }
    size_t iLength = 0;
    for (const wchar_t wcCharacter : Text)
    {
        const uint32_t uiCode = static_cast<uint32_t>(wcCharacter);
        if (uiCode < 0x80)
            pOut[iLength++] = static_cast<char>(uiCode);
        else
            iLength = AppendXmlCodePoint(pOut, iLength, uiCode);
    }
    m_View = std::string_view(pOut, iLength);
}

uint32_t SXMLNode::LowerBound(std::string_view Name) const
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

const SXmlString* SXMLNode::FindAttribute(std::string_view Name) const
{
    // Names are unique: a short table is searched for equal names alone, without ordering compares.
    if (m_uiAttributeCount <= 8)
    {
        for (uint32_t i = 0; i < m_uiAttributeCount; ++i)
        {
            if (m_pAttributes[i].m_Name.View() == Name)
                return &m_pAttributes[i].m_Value;
        }
        return nullptr;
    }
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

uint32_t SXMLNode::FindOrAddAttribute(std::string_view Name, bool& bAdded)
{
    bAdded = false;
    CXmlArena& Arena = m_pTree->GetArena();
    const uint32_t uiIndex = LowerBound(Name);
    if (uiIndex < m_uiAttributeCount && m_pAttributes[uiIndex].m_Name.View() == Name)
        return uiIndex;
    SXmlString NewName;
    if (!NewName.Assign(Arena, Name) || !MakeRoomForAttribute(Arena, uiIndex))
    {
        NewName.Release(Arena);
        return NO_ATTRIBUTE;
    }
    m_pAttributes[uiIndex].m_Name = NewName;
    bAdded = true;
    return uiIndex;
}

bool SXMLNode::KeepAttribute(uint32_t uiIndex, bool bAdded, bool bStored)
{
    if (bStored || !bAdded)
        return bStored;
    CXmlArena& Arena = m_pTree->GetArena();
    m_pAttributes[uiIndex].m_Name.Release(Arena);
    m_pAttributes[uiIndex].m_Value.Release(Arena);
    std::memmove(static_cast<void*>(m_pAttributes + uiIndex), m_pAttributes + uiIndex + 1,
                 (m_uiAttributeCount - uiIndex - 1) * sizeof(SXmlAttribute));
    --m_uiAttributeCount;
    return false;
}

bool SXMLNode::SetAttribute(std::string_view Name, std::string_view Value)
{
    bool bAdded = false;
    const uint32_t uiIndex = FindOrAddAttribute(Name, bAdded);
    return uiIndex != NO_ATTRIBUTE &&
           KeepAttribute(uiIndex, bAdded, m_pAttributes[uiIndex].m_Value.Assign(m_pTree->GetArena(), Value));
}

bool SXMLNode::SetAttribute(std::wstring_view Name, std::wstring_view Value)
{
    const CXmlKey Key(Name);
    bool bAdded = false;
    const uint32_t uiIndex = FindOrAddAttribute(Key.View(), bAdded);
    return uiIndex != NO_ATTRIBUTE &&
           KeepAttribute(uiIndex, bAdded,
                         m_pAttributes[uiIndex].m_Value.AssignWide(m_pTree->GetArena(), Value));
}

bool SXMLNode::SetAttributeUtf8(std::string_view Name, std::string_view Value)
{
    bool bAdded = false;
    const uint32_t uiIndex = FindOrAddAttribute(Name, bAdded);
    return uiIndex != NO_ATTRIBUTE &&
           KeepAttribute(uiIndex, bAdded,
                         m_pAttributes[uiIndex].m_Value.AssignUtf8(m_pTree->GetArena(), Value));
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
    if (m_uiAttributeCount == 0)
    {
        // A new element (every element the parser makes): the added run is the table.
        for (uint32_t i = 0; i < uiAddedCount; ++i)
        {
            pTable[i] = pAdded[i];
            pAdded[i] = SXmlAttribute();
        }
        if (m_pAttributes != nullptr)
            Arena.Free(m_pAttributes, m_uiAttributeCapacity * sizeof(SXmlAttribute));
        m_pAttributes = pTable;
        m_uiAttributeCount = uiAddedCount;
        m_uiAttributeCapacity = uiCapacity;
        return true;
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

// "xmlns" for the empty prefix, "xmlns:prefix" otherwise.
class CDeclarationName
{
public:
    explicit CDeclarationName(std::string_view Prefix)
    {
        if (!Prefix.empty() && Prefix.back() == ':')
            Prefix.remove_suffix(1);
        if (Prefix.empty())
        {
            m_View = "xmlns";
            return;
        }
        // Every element made asks for this: short prefixes are put together without the heap.
        if (Prefix.size() <= sizeof(m_Buffer) - 6)
        {
            std::memcpy(m_Buffer, "xmlns:", 6);
            std::memcpy(m_Buffer + 6, Prefix.data(), Prefix.size());
            m_View = std::string_view(m_Buffer, 6 + Prefix.size());
            return;
        }
        m_Heap.assign("xmlns:");
        m_Heap.append(Prefix);
        m_View = m_Heap;
    }
    CDeclarationName(const CDeclarationName&) = delete;
    CDeclarationName& operator=(const CDeclarationName&) = delete;
    std::string_view View() const { return m_View; }

private:
    char m_Buffer[64];
    std::string m_Heap;
    std::string_view m_View;
};

// True when tree-form Text holds exactly the zero-ended wide text.
bool IsSameText(std::string_view Text, const wchar_t* wszText)
{
    for (size_t i = 0;; ++i)
    {
        const uint32_t uiCode = static_cast<uint32_t>(wszText[i]);
        if (uiCode == 0)
            return i == Text.size();
        if (uiCode >= 0x80)
            return CXmlKey(wszText).View() == Text;
        if (i == Text.size() || static_cast<unsigned char>(Text[i]) != uiCode)
            return false;
    }
}

std::string_view GetPrefix(std::string_view QualifiedName)
{
    for (size_t i = 0; i < QualifiedName.size(); ++i)
    {
        if (QualifiedName[i] == ':')
            return QualifiedName.substr(0, i);
    }
    return std::string_view();
}

} // namespace

bool SXMLNode::ResolvePrefix(std::string_view Prefix, std::string_view& NamespaceUri) const
{
    const CDeclarationName Declaration(Prefix);
    const std::string_view DeclarationName = Declaration.View();
    for (const SXMLNode* pNode = this; pNode != nullptr; pNode = pNode->m_pParent)
    {
        if (pNode->m_uiAttributeCount == 0)
            continue;
        const SXmlString* pValue = pNode->FindAttribute(DeclarationName);
        if (pValue != nullptr)
        {
            NamespaceUri = pValue->View();
            return true;
        }
    }
    NamespaceUri = std::string_view();
    return false;
}

void SXMLNode::DeclareNamespace(std::string_view QualifiedName, std::string_view NamespaceUri)
{
    const std::string_view Prefix = GetPrefix(QualifiedName);
    std::string_view Current;
    if (ResolvePrefix(Prefix, Current) && Current == NamespaceUri)
        return;
    const CDeclarationName Declaration(Prefix);
    // Copied first: the URI may live in this element's own table.
    const std::string sUri(NamespaceUri);
    SetAttribute(Declaration.View(), sUri);
}

void SXMLNode::DeclareNamespace(std::string_view QualifiedName, const wchar_t* wszNamespaceUri)
{
    std::string_view Current;
    if (ResolvePrefix(GetPrefix(QualifiedName), Current) && IsSameText(Current, wszNamespaceUri))
        return;
    const CXmlKey Uri(wszNamespaceUri);
    DeclareNamespace(QualifiedName, Uri.View());
}

bool SXMLNode::GetNamespace(std::string_view& LocalName, std::string_view& NamespaceUri) const
{
    const std::string_view Name = m_Name.View();
    const size_t iColon = Name.find(':');
    std::string_view Prefix;
    if (iColon == std::string_view::npos)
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
