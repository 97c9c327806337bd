// CAnnexBFrame: the NAL units of one video frame as a device sends it (each unit after a 3- or
// 4-byte start code), and the same units rewritten as FLV and MP4 store them: each unit after a
// 4-byte big-endian length of its own, so that a frame holding parameter sets, an IDR slice and
// further slices decodes.
//
// Contract: Parse keeps pointers into the caller's bytes, valid while those bytes are. A frame
// that begins with no start code is one unit as it stands; a frame shorter than a start code, or
// one whose start codes enclose nothing, holds no unit and Parse answers false. Zero bytes in front
// of a start code belong to no unit. Parameter sets are SPS and PPS of H.264 (types 7, 8) and VPS,
// SPS and PPS of HEVC (types 32 to 34).
//
// Threads: none of its own; one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace tvx
{

class CMemBlockPtr;

class CAnnexBFrame
{
public:
    struct SNalUnit
    {
        const uint8_t* m_pData;
        int32_t m_iSize;
    };

    bool Parse(const void* pFrame, int32_t iSize, bool bHevc);
    const std::vector<SNalUnit>& GetUnits() const { return m_Units; }
    bool IsParameterSet(const SNalUnit& Unit) const;
    // True when the first unit is the stream's first parameter set (H.264 SPS; HEVC VPS or SPS).
    bool BeginsWithSequenceParameterSet() const;
    // Bytes of the length-prefixed units, with or without the parameter sets; -1 when they would
    // come within 1,024 bytes of the int32 range.
    int32_t GetLengthPrefixedSize(bool bParameterSets) const;
    // Writes them at pOut (GetLengthPrefixedSize bytes); answers the bytes written.
    int32_t WriteLengthPrefixed(uint8_t* pOut, bool bParameterSets) const;
    // The parameter sets alone, length-prefixed, into Block; answers their size (0 when none).
    int32_t CopyParameterSets(CMemBlockPtr& Block) const;

private:
    int32_t GetUnitType(const SNalUnit& Unit) const;

    std::vector<SNalUnit> m_Units;
    bool m_bHevc = false;
};

} // namespace tvx
