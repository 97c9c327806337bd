/*
 * Walks the elements of one DER level and decodes INTEGER contents. DerInit or DerInitNested sets
 * up a level and reads its first element; DerNext then steps from sibling to sibling, and DerEnter
 * replaces the level by the current element's content. The integer readers work on whichever
 * element is current and do not move the cursor.
 */
#include "security/DerReader.h"

namespace tvx
{

namespace
{

// Clears the current element but leaves the position alone. DerNext stores a new position only on
// success, so calling it again after an encoding error meets the same error.
int Fail(DerReader* pReader)
{
    pReader->m_iTag = -1;
    pReader->m_uiLength = 0;
    pReader->m_pContent = nullptr;
    return DER_ERROR;
}

// Content of an INTEGER in its shortest form: not empty, and no sign byte that says nothing.
bool IsMinimalInteger(const DerReader* pReader)
{
    if (pReader->m_iTag != DER_TAG_INTEGER || pReader->m_uiLength == 0)
    {
        return false;
    }
    if (pReader->m_uiLength > 1)
    {
        const uint8_t b0 = pReader->m_pContent[0];
        const uint8_t b1 = pReader->m_pContent[1];
        // A leading 00 or FF is redundant when the next byte's top bit already shows the same
        // sign. 00 7F is refused but 00 80 (128) is kept; FF 80 is refused but FF 7F (-129) is
        // kept.
        if ((b0 == 0x00 && b1 < 0x80) || (b0 == 0xFF && b1 >= 0x80))
        {
            return false;
        }
    }
    return true;
}

} // namespace

int DerInit(DerReader* pReader, uint32_t uiSize, const uint8_t* pData, uint32_t uiMaxDepth)
{
    pReader->m_uiSize = uiSize;
    pReader->m_pData = pData;
    pReader->m_uiPosition = 0;
    pReader->m_uiDepth = 0;
    pReader->m_uiMaxDepth = uiMaxDepth;
    return DerNext(pReader);
}

// The parent is only read, so its own walk can continue afterwards.
int DerInitNested(DerReader* pReader, const DerReader* pParent, uint32_t uiSize, const uint8_t* pData)
{
    pReader->m_uiMaxDepth = pParent->m_uiMaxDepth;
    pReader->m_uiPosition = 0;
    if (pParent->m_uiDepth >= pParent->m_uiMaxDepth)
    {
        // Nothing below the limit is read: an empty level that answers the error.
        pReader->m_uiSize = 0;
        pReader->m_pData = pData;
        pReader->m_uiDepth = pParent->m_uiDepth;
        return Fail(pReader);
    }
    pReader->m_uiSize = uiSize;
    pReader->m_pData = pData;
    pReader->m_uiDepth = pParent->m_uiDepth + 1;
    return DerNext(pReader);
}

int DerNext(DerReader* pReader)
{
    const uint32_t uiSize = pReader->m_uiSize;
    uint32_t p = pReader->m_uiPosition;
    if (p >= uiSize)
    {
        pReader->m_iTag = -1;
        pReader->m_uiLength = 0;
        pReader->m_pContent = nullptr;
        return DER_END;
    }
    const uint8_t* pData = pReader->m_pData;
    const uint8_t uiIdentifier = pData[p++];
    // An identifier needs at least a length byte after it; low bits of 1F announce a tag number in
    // further bytes.
    if (p == uiSize || (uiIdentifier & 0x1F) == 0x1F)
    {
        return Fail(pReader);
    }
    uint32_t uiLength = pData[p++];
    if ((uiLength & 0x80) != 0)
    {
        const uint32_t k = uiLength & 0x7F;
        // The order matters: k is checked against the remaining bytes before pData[p] is read. 81
        // 80 gives 128 and 82 01 00 gives 256, while 81 7F and 82 00 80 are refused as longer than
        // needed.
        if (k < 1 || k > 4 || k > uiSize - p || pData[p] == 0 || (k == 1 && pData[p] < 0x80))
        {
            return Fail(pReader);
        }
        uiLength = 0;
        for (uint32_t i = 0; i < k; ++i)
        {
            uiLength = (uiLength << 8) | pData[p++];
        }
    }
    // Compared with the remainder because p + uiLength could wrap in 32 bits.
    if (uiLength > uiSize - p)
    {
        return Fail(pReader);
    }
    pReader->m_pContent = pData + p;
    pReader->m_uiLength = uiLength;
    pReader->m_uiPosition = p + uiLength;
    // Identifier 0x30 becomes 0x1000 | 0x10 = 0x1010, the SEQUENCE code.
    pReader->m_iTag = ((uiIdentifier & 0xC0) << 7) | ((uiIdentifier & 0x20) << 7) | (uiIdentifier & 0x1F);
    return (uiIdentifier & 0x20) != 0 ? DER_CONSTRUCTED : DER_PRIMITIVE;
}

int DerEnter(DerReader* pReader)
{
    // The outer level is overwritten and cannot be resumed, so an element with siblings still
    // after it is refused.
    if (pReader->m_iTag < 0 || pReader->m_uiPosition != pReader->m_uiSize ||
        pReader->m_uiDepth >= pReader->m_uiMaxDepth)
    {
        return Fail(pReader);
    }
    pReader->m_pData = pReader->m_pContent;
    pReader->m_uiSize = pReader->m_uiLength;
    pReader->m_uiPosition = 0;
    ++pReader->m_uiDepth;
    return DerNext(pReader);
}

bool DerGetSmallInt(const DerReader* pReader, uint32_t* puiValue)
{
    // The minimal-form test comes first because it guarantees a first content byte. 00 FF FF FF FF
    // passes as 4294967295.
    if (!IsMinimalInteger(pReader) || pReader->m_uiLength > 5 || (pReader->m_pContent[0] & 0x80) != 0 ||
        (pReader->m_uiLength == 5 && pReader->m_pContent[0] != 0))
    {
        return false;
    }
    uint32_t uiValue = 0;
    for (uint32_t i = 0; i < pReader->m_uiLength; ++i)
    {
        uiValue = (uiValue << 8) | pReader->m_pContent[i];
    }
    *puiValue = uiValue;
    return true;
}

bool DerGetInteger(const DerReader* pReader, MultiPrecisionInt* x, uint32_t uiMaxBits)
{
    if (!IsMinimalInteger(pReader))
    {
        return false;
    }
    // Bounds the work before importing. The 16 spare bits leave room for a sign byte and rounding
    // up to whole bytes: for 1024 bits, 129 bytes pass and 131 do not. The exact limit is applied
    // after the import, when x has already been written.
    if (uiMaxBits != 0 && uint64_t(pReader->m_uiLength) * 8 > uint64_t(uiMaxBits) + 16)
    {
        return false;
    }
    if (!MpImportSigned(x, pReader->m_uiLength, pReader->m_pContent))
    {
        return false;
    }
    return uiMaxBits == 0 || uint32_t(MpSizeInBase(x, 2)) <= uiMaxBits;
}

} // namespace tvx
