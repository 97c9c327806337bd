/*
 * Splits a video frame into NAL units by searching for start codes, then sizes, filters and copies
 * these units with 4-byte lengths in front. Parse has to come first: the other methods work on the
 * unit list and the codec flag it leaves behind. The units are pointers, so the frame's bytes must
 * outlive every later call.
 */
#include "recording/AnnexBFrame.h"

#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/MemBlockPtr.h"

namespace tvx
{

namespace
{

// Where the next start code 00 00 01 begins at or after p, or pEnd.
const uint8_t* FindStartCode(const uint8_t* p, const uint8_t* pEnd)
{
    // Searches for the 1 and then checks the two bytes before it, which passes over long stretches
    // quickly. In 00 05 01 00 00 01 the first 1 fails, the search resumes behind it and the answer
    // is offset 3.
    while (pEnd - p >= 3)
    {
        const void* pOne = memchr(p + 2, 1, size_t(pEnd - p - 2));
        if (pOne == nullptr)
        {
            return pEnd;
        }
        const uint8_t* pCandidate = static_cast<const uint8_t*>(pOne) - 2;
        if (pCandidate[0] == 0 && pCandidate[1] == 0)
        {
            return pCandidate;
        }
        p = pCandidate + 1;
    }
    return pEnd;
}

} // namespace

bool CAnnexBFrame::Parse(const void* pFrame, int32_t iSize, bool bHevc)
{
    // Cleared before any check, so a failed Parse leaves no pointers to an earlier frame.
    m_Units.clear();
    m_bHevc = bHevc;
    const uint8_t* p = static_cast<const uint8_t*>(pFrame);
    if (p == nullptr || iSize < 4)
    {
        return false;
    }
    const uint8_t* pEnd = p + iSize;
    const uint8_t* pStart = FindStartCode(p, pEnd);
    // Only zero bytes may stand in front of the first start code; otherwise the frame is one unit.
    for (const uint8_t* q = p; q < pStart; ++q)
    {
        if (*q != 0)
        {
            m_Units.push_back({p, iSize});
            return true;
        }
    }
    // In 00 00 00 01 67 42 00 00 00 01 68 the units are 67 42 and 68; the third zero before the
    // second start code is trimmed from the first unit.
    while (pStart < pEnd)
    {
        const uint8_t* pUnit = pStart + 3;
        const uint8_t* pNext = FindStartCode(pUnit, pEnd);
        const uint8_t* pUnitEnd = pNext;
        while (pUnitEnd > pUnit && pUnitEnd[-1] == 0)
        {
            --pUnitEnd;
        }
        // Empty units are left out, so each stored unit has the first byte that GetUnitType reads.
        if (pUnitEnd > pUnit)
        {
            m_Units.push_back({pUnit, int32_t(pUnitEnd - pUnit)});
        }
        pStart = pNext;
    }
    return !m_Units.empty();
}

// The type sits in different bits: 0x67 & 0x1F is 7 in H.264, and 0x40 >> 1 is 32 in HEVC.
int32_t CAnnexBFrame::GetUnitType(const SNalUnit& Unit) const
{
    return m_bHevc ? (Unit.m_pData[0] >> 1) & 0x3F : Unit.m_pData[0] & 0x1F;
}

bool CAnnexBFrame::IsParameterSet(const SNalUnit& Unit) const
{
    const int32_t iType = GetUnitType(Unit);
    return m_bHevc ? iType >= 32 && iType <= 34 : iType == 7 || iType == 8;
}

bool CAnnexBFrame::BeginsWithSequenceParameterSet() const
{
    if (m_Units.empty())
    {
        return false;
    }
    const int32_t iType = GetUnitType(m_Units.front());
    return m_bHevc ? iType == 32 || iType == 33 : iType == 7;
}

int32_t CAnnexBFrame::GetLengthPrefixedSize(bool bParameterSets) const
{
    // Summed in 64 bits so that the range check below sees the true total.
    int64_t iTotal = 0;
    for (const SNalUnit& Unit : m_Units)
    {
        if (bParameterSets || !IsParameterSet(Unit))
        {
            iTotal += 4 + int64_t(Unit.m_iSize);
        }
    }
    // Room is left for the container's own framing around the units.
    return iTotal > int64_t(INT32_MAX) - 1024 ? -1 : int32_t(iTotal);
}

// Does not check the room at pOut; the caller must size it with the same bParameterSets value.
int32_t CAnnexBFrame::WriteLengthPrefixed(uint8_t* pOut, bool bParameterSets) const
{
    uint8_t* p = pOut;
    for (const SNalUnit& Unit : m_Units)
    {
        if (bParameterSets || !IsParameterSet(Unit))
        {
            WriteUInt32BE(p, uint32_t(Unit.m_iSize));
            memcpy(p + 4, Unit.m_pData, size_t(Unit.m_iSize));
            p += 4 + Unit.m_iSize;
        }
    }
    return int32_t(p - pOut);
}

int32_t CAnnexBFrame::CopyParameterSets(CMemBlockPtr& Block) const
{
    int32_t iSize = 0;
    for (const SNalUnit& Unit : m_Units)
    {
        if (IsParameterSet(Unit))
        {
            iSize += 4 + Unit.m_iSize;
        }
    }
    uint8_t* p = iSize > 0 ? Block.EnsureSize(iSize) : nullptr;
    // Also reached when the block cannot be had, so 0 does not prove that the frame lacks
    // parameter sets.
    if (p == nullptr)
    {
        return 0;
    }
    for (const SNalUnit& Unit : m_Units)
    {
        if (IsParameterSet(Unit))
        {
            WriteUInt32BE(p, uint32_t(Unit.m_iSize));
            memcpy(p + 4, Unit.m_pData, size_t(Unit.m_iSize));
            p += 4 + Unit.m_iSize;
        }
    }
    return iSize;
}

} // namespace tvx
