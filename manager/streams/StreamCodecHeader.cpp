#include "manager/streams/StreamCodecHeader.h"

#include <cstring>
#include <iterator>

#include "foundation/StateScope.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

namespace
{

constexpr int32_t SHORT_START_CODE_LENGTH = 3;
// Parameter sets stand in the records with 16-bit lengths.
constexpr int32_t LARGEST_RECORD_UNIT = 65535;
// The SPS bytes 1 to 3 (profile, compatibility, level) head the H.264 record.
constexpr int32_t SMALLEST_AVC_SPS = 4;
// The VPS bytes 6 to 17 (general profile, tier, compatibility, constraints, level) head the HEVC
// record.
constexpr int32_t HEVC_PROFILE_FIRST = 6;
constexpr int32_t HEVC_PROFILE_LENGTH = 12;
constexpr int32_t AVC_RECORD_OVERHEAD = 11;
constexpr int32_t HEVC_RECORD_OVERHEAD = 38;

enum : uint8_t
{
    AVC_NAL_SPS = 7,
    AVC_NAL_PPS = 8,
    HEVC_NAL_VPS = 32,
    HEVC_NAL_SPS = 33,
    HEVC_NAL_PPS = 34,
};

bool IsUnitDescribable(const CMemBlockPtr& Unit)
{
    return Unit.GetSize() > 0 && Unit.GetSize() <= LARGEST_RECORD_UNIT;
}

// The first 00 00 01 at or after pFrom, or null (a four-byte start code is a zero byte and this).
// Start codes end in the byte 01, rare in coded data, so the search runs on memchr and looks back
// at the two bytes before each 01.
const uint8_t* FindStartCode(const uint8_t* pFrom, const uint8_t* pEnd)
{
    const uint8_t* pSearch = pFrom + (SHORT_START_CODE_LENGTH - 1);
    while (pSearch < pEnd)
    {
        const uint8_t* pOne =
            static_cast<const uint8_t*>(std::memchr(pSearch, 0x01, static_cast<size_t>(pEnd - pSearch)));
        if (pOne == nullptr)
        {
            return nullptr;
        }
        if (pOne[-1] == 0 && pOne[-2] == 0)
        {
            return pOne - (SHORT_START_CODE_LENGTH - 1);
        }
        pSearch = pOne + 1;
    }
    return nullptr;
}

// Calls Visit(first byte, length) for every unit of a payload whose units are separated by
// 00 00 01 or 00 00 00 01; a leading start code is skipped, and the zero bytes before a start code
// (a four-byte one's first, trailing zeros) belong to no unit. Empty units are not visited.
template <class FVisit>
void ForEachNalUnit(const uint8_t* pPayload, uint32_t uiLength, FVisit&& Visit)
{
    if (pPayload == nullptr)
    {
        return;
    }
    const uint8_t* pCursor = pPayload;
    const uint8_t* const pEnd = pPayload + uiLength;
    while (pCursor < pEnd)
    {
        const uint8_t* pNext = FindStartCode(pCursor, pEnd);
        const uint8_t* pUnitEnd = pNext != nullptr ? pNext : pEnd;
        if (pNext != nullptr)
        {
            // A unit never ends in a zero byte: those before the start code are padding.
            while (pUnitEnd > pCursor && pUnitEnd[-1] == 0)
            {
                --pUnitEnd;
            }
        }
        if (pUnitEnd > pCursor)
        {
            Visit(pCursor, static_cast<int32_t>(pUnitEnd - pCursor));
        }
        if (pNext == nullptr)
        {
            break;
        }
        pCursor = pNext + SHORT_START_CODE_LENGTH;
    }
}

// Stores a unit unless the block holds the same bytes; answers whether the block changed. A
// block that cannot take the unit is emptied, so that no record is built from stale bytes.
bool StoreUnit(CMemBlockPtr& Block, const uint8_t* pUnit, int32_t iLength)
{
    if (Block.GetSize() == iLength && std::memcmp(Block.GetData(), pUnit, static_cast<size_t>(iLength)) == 0)
    {
        return false;
    }
    if (!Block.Assign(pUnit, iLength))
    {
        Block.Free();
    }
    return true;
}

void MarkParameterSets(SBinaryPacketFields* pPacket)
{
    if (pPacket != nullptr)
    {
        pPacket->m_uiFlags |= MEDIA_FLAG_PARAMETER_SETS;
    }
}

uint8_t* PutUint16(uint8_t* pCursor, int32_t iValue)
{
    pCursor[0] = static_cast<uint8_t>(iValue >> 8);
    pCursor[1] = static_cast<uint8_t>(iValue);
    return pCursor + 2;
}

uint8_t* PutBytes(uint8_t* pCursor, const CMemBlockPtr& Block)
{
    std::memcpy(pCursor, Block.GetData(), static_cast<size_t>(Block.GetSize()));
    return pCursor + Block.GetSize();
}

// One array of the HEVC record: complete flag with the NAL type, one unit, its length and bytes.
uint8_t* PutHevcArray(uint8_t* pCursor, uint8_t byNalType, const CMemBlockPtr& Unit)
{
    *pCursor++ = static_cast<uint8_t>(0x80 | byNalType);
    pCursor = PutUint16(pCursor, 1);
    pCursor = PutUint16(pCursor, Unit.GetSize());
    return PutBytes(pCursor, Unit);
}

// The VPS bytes 6 to 17 read with emulation prevention removed: within them the compatibility
// and constraint flags hold long runs of zeros, which the encoder escapes with 03 bytes.
bool ReadHevcProfileBytes(const CMemBlockPtr& Vps, uint8_t* pbyProfile)
{
    uint8_t abyRbsp[HEVC_PROFILE_FIRST + HEVC_PROFILE_LENGTH];
    int32_t iCount = 0;
    int32_t iZeros = 0;
    const uint8_t* pUnit = Vps.GetData();
    for (int32_t i = 0; i < Vps.GetSize() && iCount < static_cast<int32_t>(sizeof(abyRbsp)); ++i)
    {
        if (iZeros >= 2 && pUnit[i] == 0x03)
        {
            iZeros = 0;
            continue;
        }
        iZeros = pUnit[i] == 0 ? iZeros + 1 : 0;
        abyRbsp[iCount++] = pUnit[i];
    }
    if (iCount < static_cast<int32_t>(sizeof(abyRbsp)))
    {
        return false;
    }
    std::memcpy(pbyProfile, abyRbsp + HEVC_PROFILE_FIRST, HEVC_PROFILE_LENGTH);
    return true;
}

} // namespace

bool SStreamCodecHeader::ExtractStreamHeader(const SMediaPacketDescriptor& Descriptor,
                                             SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("MS::EV::ESH");
    switch (m_iCodec)
    {
        case CODEC_AAC:
            return ExtractAacHeader(Descriptor);
        case CODEC_H264:
            return ExtractH264Header(Descriptor, pPacket);
        case CODEC_HEVC:
            return ExtractHevcHeader(Descriptor, pPacket);
        default:
            return false;
    }
}

bool SStreamCodecHeader::ExtractAacHeader(const SMediaPacketDescriptor& Descriptor)
{
    TVX_STATE_SCOPE("MS::EV::EAACH");
    const uint8_t* p = Descriptor.m_pPayload;
    if (p == nullptr || Descriptor.m_uiPayloadLength <= 3 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0)
    {
        return false;
    }
    if (Descriptor.m_uiSequenceNumber != 0 && m_bComplete)
    {
        return false;
    }
    const uint8_t byProfile = static_cast<uint8_t>(p[2] >> 6);
    const uint8_t byFrequencyIndex = static_cast<uint8_t>((p[2] >> 2) & 0x0F);
    const uint8_t byChannels = static_cast<uint8_t>(((p[2] & 0x01) << 2) | (p[3] >> 6));
    const uint8_t abyConfig[2] = {
        static_cast<uint8_t>(((byProfile + 1) << 3) | (byFrequencyIndex >> 1)),
        static_cast<uint8_t>(((byFrequencyIndex & 0x01) << 7) | (byChannels << 3)),
    };
    if (!m_HeaderBlock.Assign(abyConfig, sizeof(abyConfig)))
    {
        return false;
    }
    m_pHeader = m_HeaderBlock.GetData();
    m_iHeaderSize = sizeof(abyConfig);
    m_bComplete = true;
    return true;
}

bool SStreamCodecHeader::ExtractH264Header(const SMediaPacketDescriptor& Descriptor,
                                           SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("MS::EV::EH264H");
    return ExtractParameterSets(Descriptor, pPacket, false);
}

bool SStreamCodecHeader::ExtractHevcHeader(const SMediaPacketDescriptor& Descriptor,
                                           SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("MS::EV::EHEVCH");
    return ExtractParameterSets(Descriptor, pPacket, true);
}

bool SStreamCodecHeader::ExtractParameterSets(const SMediaPacketDescriptor& Descriptor,
                                              SBinaryPacketFields* pPacket, bool bHevc)
{
    if ((Descriptor.m_uiFlags & MEDIA_FLAG_FIRST_FRAGMENT) == 0)
    {
        return false;
    }
    // Each set with the block it is kept in and the sets that depend on it, which a change empties.
    struct SSlot
    {
        uint8_t m_byType;
        CMemBlockPtr* m_pBlock;
        CMemBlockPtr* m_apDependents[2];
    };
    const SSlot aHevcSlots[] = {
        {HEVC_NAL_VPS, &m_VpsBlock, {&m_SpsBlock, &m_PpsBlock}},
        {HEVC_NAL_SPS, &m_SpsBlock, {&m_PpsBlock, nullptr}},
        {HEVC_NAL_PPS, &m_PpsBlock, {nullptr, nullptr}},
    };
    const SSlot aAvcSlots[] = {
        {AVC_NAL_SPS, &m_SpsBlock, {&m_PpsBlock, nullptr}},
        {AVC_NAL_PPS, &m_PpsBlock, {nullptr, nullptr}},
    };
    const SSlot* const pSlots = bHevc ? aHevcSlots : aAvcSlots;
    const size_t uSlots = bHevc ? std::size(aHevcSlots) : std::size(aAvcSlots);
    ForEachNalUnit(Descriptor.m_pPayload, Descriptor.m_uiPayloadLength,
                   [&](const uint8_t* pUnit, int32_t iLength)
                   {
                       const uint8_t byType = bHevc ? (pUnit[0] >> 1) & 0x3F : pUnit[0] & 0x1F;
                       for (size_t i = 0; i < uSlots; ++i)
                       {
                           if (pSlots[i].m_byType != byType)
                           {
                               continue;
                           }
                           if (StoreUnit(*pSlots[i].m_pBlock, pUnit, iLength))
                           {
                               for (CMemBlockPtr* pDependent : pSlots[i].m_apDependents)
                               {
                                   if (pDependent != nullptr)
                                   {
                                       pDependent->Free();
                                   }
                               }
                               m_bRecordCurrent = false;
                           }
                           MarkParameterSets(pPacket);
                       }
                   });
    bool bSets = true;
    for (size_t i = 0; i < uSlots; ++i)
    {
        bSets = bSets && pSlots[i].m_pBlock->GetSize() > 0;
    }
    const bool bBuilt = bSets && !m_bRecordCurrent && (bHevc ? BuildHevcHeader() : BuildAvcHeader());
    m_bRecordCurrent = m_bRecordCurrent || bBuilt;
    m_bComplete = bSets && m_bRecordCurrent;
    return bBuilt;
}

bool SStreamCodecHeader::BuildAvcHeader()
{
    TVX_STATE_SCOPE("MS::EV::SMP4VSH");
    if (!IsUnitDescribable(m_SpsBlock) || m_SpsBlock.GetSize() < SMALLEST_AVC_SPS ||
        !IsUnitDescribable(m_PpsBlock))
    {
        return false;
    }
    const int32_t iSize = m_SpsBlock.GetSize() + m_PpsBlock.GetSize() + AVC_RECORD_OVERHEAD;
    uint8_t* pRecord = m_HeaderBlock.Resize(iSize);
    if (pRecord == nullptr)
    {
        return false;
    }
    const uint8_t* pSps = m_SpsBlock.GetData();
    uint8_t* pCursor = pRecord;
    *pCursor++ = 1;
    *pCursor++ = pSps[1];
    *pCursor++ = pSps[2];
    *pCursor++ = pSps[3];
    *pCursor++ = 0xFF;
    *pCursor++ = 0xE1;
    pCursor = PutUint16(pCursor, m_SpsBlock.GetSize());
    pCursor = PutBytes(pCursor, m_SpsBlock);
    *pCursor++ = 1;
    pCursor = PutUint16(pCursor, m_PpsBlock.GetSize());
    PutBytes(pCursor, m_PpsBlock);
    m_pHeader = pRecord;
    m_iHeaderSize = iSize;
    return true;
}

bool SStreamCodecHeader::BuildHevcHeader()
{
    TVX_STATE_SCOPE("MS::EV::SHEVCVSH");
    uint8_t abyProfile[HEVC_PROFILE_LENGTH];
    if (!IsUnitDescribable(m_VpsBlock) || !IsUnitDescribable(m_SpsBlock) || !IsUnitDescribable(m_PpsBlock) ||
        !ReadHevcProfileBytes(m_VpsBlock, abyProfile))
    {
        return false;
    }
    const int32_t iSize =
        m_VpsBlock.GetSize() + m_SpsBlock.GetSize() + m_PpsBlock.GetSize() + HEVC_RECORD_OVERHEAD;
    uint8_t* pRecord = m_HeaderBlock.Resize(iSize);
    if (pRecord == nullptr)
    {
        return false;
    }
    uint8_t* pCursor = pRecord;
    *pCursor++ = 1;
    std::memcpy(pCursor, abyProfile, sizeof(abyProfile));
    pCursor += sizeof(abyProfile);
    std::memset(pCursor, 0xFF, 9);
    pCursor += 9;
    *pCursor++ = 3;
    pCursor = PutHevcArray(pCursor, HEVC_NAL_VPS, m_VpsBlock);
    pCursor = PutHevcArray(pCursor, HEVC_NAL_SPS, m_SpsBlock);
    PutHevcArray(pCursor, HEVC_NAL_PPS, m_PpsBlock);
    m_pHeader = pRecord;
    m_iHeaderSize = iSize;
    return true;
}

int32_t SStreamCodecHeader::GetHeader(const uint8_t** ppHeader) const
{
    if (!m_bComplete || m_pHeader == nullptr)
    {
        return 0;
    }
    if (ppHeader != nullptr)
    {
        *ppHeader = m_pHeader;
    }
    return m_iHeaderSize;
}

} // namespace tvx
