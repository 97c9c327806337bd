/*
 * Appends big-endian fields to one growing byte vector and fills in box sizes afterwards. Push
 * stores where a box starts and Pop writes the distance from there to the end, so nested boxes
 * close innermost first.
 */
#include "recording/MP4BoxBuilder.h"

#include "foundation/ByteOrder.h"

namespace tvx
{

void CMP4BoxBuilder::Push(const char* szType)
{
    // An index and not a pointer, because later appends may move the bytes.
    m_Open.push_back(m_Bytes.size());
    PutU32(0);
    PutType(szType);
}

void CMP4BoxBuilder::Pop()
{
    if (m_Open.empty())
    {
        return;
    }
    const size_t nStart = m_Open.back();
    m_Open.pop_back();
    // The size counts its own 8-byte header, so an empty box gets 8.
    WriteUInt32BE(m_Bytes.data() + nStart, uint32_t(m_Bytes.size() - nStart));
}

void CMP4BoxBuilder::PutU16(uint32_t uiValue)
{
    const uint8_t abBytes[2] = {uint8_t(uiValue >> 8), uint8_t(uiValue)};
    PutBytes(abBytes, 2);
}

void CMP4BoxBuilder::PutU24(uint32_t uiValue)
{
    const uint8_t abBytes[3] = {uint8_t(uiValue >> 16), uint8_t(uiValue >> 8), uint8_t(uiValue)};
    PutBytes(abBytes, 3);
}

void CMP4BoxBuilder::PutU32(uint32_t uiValue)
{
    uint8_t abBytes[4];
    WriteUInt32BE(abBytes, uiValue);
    PutBytes(abBytes, 4);
}

void CMP4BoxBuilder::PutU64(uint64_t uiValue)
{
    uint8_t abBytes[8];
    WriteUInt64BE(abBytes, uiValue);
    PutBytes(abBytes, 8);
}

void CMP4BoxBuilder::PutBytes(const void* pData, size_t nSize)
{
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    m_Bytes.insert(m_Bytes.end(), p, p + nSize);
}

} // namespace tvx
