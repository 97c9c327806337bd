/*
 * Builds RTP packets one after another in the same scratch block and hands each to the sink before
 * the next overwrites it, so a sink must be done with the bytes, or have copied them, when it
 * returns. Video is first divided into units, which are then sent whole or in pieces; audio is
 * walked from one ADTS header to the next. Both paths share WriteHeader and the caller's sequence
 * counter, which advances for each packet built, even one the sink refuses.
 */
#include "web/RtpPacketizer.h"

#include <algorithm>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/StateScope.h"

namespace tvx
{

namespace
{

// 4 + 12 + 4 + 1400 = 1420 bytes. Fragmentation headers count within MAX_RTP_PAYLOAD, so they need
// no further room.
constexpr int32_t SCRATCH_SIZE =
    CRtpPacketizer::PREFIX_ROOM + CRtpPacketizer::RTP_HEADER_SIZE + 4 + CRtpPacketizer::MAX_RTP_PAYLOAD;
constexpr int32_t CODEC_H264 = 7;
constexpr int32_t CODEC_HEVC = 10;
constexpr int32_t AAC_LARGEST_ACCESS_UNIT = (1 << 13) - 1;

// The position of the next start code at or after uFrom (its first zero byte), and its length.
bool FindStartCode(const uint8_t* p, int32_t iSize, int32_t iFrom, int32_t& iAt, int32_t& iLength)
{
    // The bound keeps p[i + 2] inside the buffer. Without a match iAt and iLength stay unchanged.
    for (int32_t i = iFrom; i + 2 < iSize; ++i)
    {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
        {
            // In 00 00 00 01 65 the match is at i = 1 and the byte before it is zero, giving iAt 0
            // and iLength 4. The test i > iFrom keeps the look back from reaching in front of the
            // search range.
            const bool bFour = i > iFrom && p[i - 1] == 0;
            iAt = bFour ? i - 1 : i;
            iLength = bFour ? 4 : 3;
            return true;
        }
    }
    return false;
}

} // namespace

bool CRtpPacketizer::SplitNalUnits(const uint8_t* pFrame, int32_t iSize, std::vector<SNalUnit>& Units)
{
    Units.clear();
    if (pFrame == nullptr || iSize <= 0)
    {
        return false;
    }
    int32_t iAt = 0;
    int32_t iLength = 0;
    if (!FindStartCode(pFrame, iSize, 0, iAt, iLength))
    {
        return false;
    }
    // Bytes in front of the first start code are skipped.
    int32_t iStart = iAt + iLength;
    while (iStart < iSize)
    {
        int32_t iEnd = iSize;
        int32_t iNextLength = 0;
        const bool bNext = FindStartCode(pFrame, iSize, iStart, iAt, iNextLength);
        if (bNext)
        {
            iEnd = iAt;
        }
        // Trailing zero bytes belong to no unit.
        int32_t iUnitEnd = iEnd;
        // FindStartCode claims at most one zero in front of 00 00 01, so longer runs are left at
        // the end of the unit. NAL units do not end in a zero byte, so nothing of them is lost.
        while (iUnitEnd > iStart && pFrame[iUnitEnd - 1] == 0)
        {
            --iUnitEnd;
        }
        // Two start codes in a row leave an empty unit, which is dropped.
        if (iUnitEnd > iStart)
        {
            // Points into pFrame without copying, so the units are valid only as long as the
            // frame.
            Units.push_back({pFrame + iStart, iUnitEnd - iStart});
        }
        if (!bNext)
        {
            break;
        }
        iStart = iAt + iNextLength;
    }
    return !Units.empty();
}

uint32_t CRtpPacketizer::ToRtpTime(uint64_t ui64Microseconds, int32_t iClockRate)
{
    if (iClockRate <= 0)
    {
        return 0;
    }
    // The product can exceed 64 bits. Multiplying first keeps the precision: 33,333 microseconds
    // at 90,000 Hz are 2,999.97, cut to 2,999 ticks.
    const unsigned __int128 uiTicks =
        static_cast<unsigned __int128>(ui64Microseconds) * static_cast<uint32_t>(iClockRate) / 1000000u;
    return static_cast<uint32_t>(uiTicks);
}

uint8_t* CRtpPacketizer::PrepareScratch(CMemBlockPtr& Scratch)
{
    uint8_t* pBlock = static_cast<uint8_t*>(Scratch.EnsureSize(SCRATCH_SIZE));
    return pBlock != nullptr ? pBlock + PREFIX_ROOM : nullptr;
}

void CRtpPacketizer::WriteHeader(uint8_t* pPacket, const SRtpPacketHeader& Header, bool bMarker,
                                 uint16_t uiSequence, uint32_t uiTimestamp)
{
    // Version 2, with no padding, extension or contributing sources, hence the fixed 12 bytes.
    pPacket[0] = 0x80;
    // The mask keeps the payload type out of the marker bit: type 96 with the marker gives 0xE0.
    pPacket[1] = static_cast<uint8_t>((bMarker ? 0x80 : 0) | (Header.m_iPayloadType & 0x7F));
    WriteUInt16BE(pPacket + 2, uiSequence);
    WriteUInt32BE(pPacket + 4, uiTimestamp);
    WriteUInt32BE(pPacket + 8, Header.m_uiSsrc);
}

bool CRtpPacketizer::PacketizeVideoFrame(int32_t iCodec, const SRtpPacketHeader& Header, uint16_t& uiSequence,
                                         const uint8_t* pFrame, int32_t iSize, CMemBlockPtr& Scratch,
                                         RtpPacketSink pSink, void* pSinkContext)
{
    TVX_STATE_SCOPE("RTPP::PVF");
    uint8_t* pPacket = PrepareScratch(Scratch);
    if (pPacket == nullptr || pSink == nullptr || pFrame == nullptr || iSize <= 0)
    {
        return false;
    }
    std::vector<SNalUnit> Units;
    const bool bNal = iCodec == CODEC_H264 || iCodec == CODEC_HEVC;
    if (bNal)
    {
        if (!SplitNalUnits(pFrame, iSize, Units))
        {
            return false;
        }
    }
    else
    {
        Units.push_back({pFrame, iSize});
    }
    const int32_t iNalHeader = iCodec == CODEC_HEVC ? 2 : 1;
    for (size_t uUnit = 0; uUnit < Units.size(); ++uUnit)
    {
        const SNalUnit& Unit = Units[uUnit];
        const bool bLastUnit = uUnit + 1 == Units.size();
        // For H.264 and HEVC the loop below runs once, as the unit fits. Only other codecs are cut
        // there: 3,000 bytes become 1,400, 1,400 and 200.
        if (Unit.m_iSize <= MAX_RTP_PAYLOAD || !bNal || Unit.m_iSize <= iNalHeader)
        {
            // Whole units, or pieces of a payload that has no fragmentation format of its own.
            for (int32_t iDone = 0; iDone < Unit.m_iSize;)
            {
                const int32_t iPiece = std::min(MAX_RTP_PAYLOAD, Unit.m_iSize - iDone);
                const bool bLast = bLastUnit && iDone + iPiece == Unit.m_iSize;
                WriteHeader(pPacket, Header, bLast, uiSequence++, Header.m_uiTimestamp);
                memcpy(pPacket + RTP_HEADER_SIZE, Unit.m_pData + iDone, static_cast<size_t>(iPiece));
                if (!pSink(pSinkContext, pPacket, RTP_HEADER_SIZE + iPiece))
                {
                    return false;
                }
                iDone += iPiece;
            }
            continue;
        }
        // Fragmentation units: the unit's header goes into the FU header, the rest is cut up.
        const uint8_t byNal0 = Unit.m_pData[0];
        const int32_t iFuHeader = iNalHeader + 1;
        // Leaves 1,398 bytes for H.264 and 1,397 for HEVC.
        const int32_t iRoom = MAX_RTP_PAYLOAD - iFuHeader;
        const uint8_t* pBody = Unit.m_pData + iNalHeader;
        // The NAL header is left out because the receiver rebuilds it from the FU bytes. An H.264
        // unit of 3,000 bytes has a body of 2,999, sent as 1,398, 1,398 and 203.
        const int32_t iBody = Unit.m_iSize - iNalHeader;
        for (int32_t iDone = 0; iDone < iBody;)
        {
            const int32_t iPiece = std::min(iRoom, iBody - iDone);
            const bool bFirst = iDone == 0;
            const bool bEnd = iDone + iPiece == iBody;
            WriteHeader(pPacket, Header, bLastUnit && bEnd, uiSequence++, Header.m_uiTimestamp);
            uint8_t* pFu = pPacket + RTP_HEADER_SIZE;
            // Start and end bits. Units here exceed 1,400 bytes, so there are at least two
            // fragments and no packet carries both bits, which the formats forbid.
            const uint8_t byEdges = static_cast<uint8_t>((bFirst ? 0x80 : 0) | (bEnd ? 0x40 : 0));
            if (iCodec == CODEC_H264)
            {
                // Keeps the top three bits and puts type 28 in place of the unit's own, which
                // moves to the next byte: 0x65 becomes 0x7C, then 0x85 in the first fragment.
                pFu[0] = static_cast<uint8_t>((byNal0 & 0xE0) | 28);
                pFu[1] = static_cast<uint8_t>(byEdges | (byNal0 & 0x1F));
            }
            else
            {
                // The type is the six bits in the middle, so 0x81 keeps the bits around it. A
                // first byte of 0x26, type 19, becomes 0x62, with 0x93 as the first fragment's FU
                // header.
                pFu[0] = static_cast<uint8_t>((byNal0 & 0x81) | (49 << 1));
                pFu[1] = Unit.m_pData[1];
                pFu[2] = static_cast<uint8_t>(byEdges | ((byNal0 >> 1) & 0x3F));
            }
            memcpy(pFu + iFuHeader, pBody + iDone, static_cast<size_t>(iPiece));
            if (!pSink(pSinkContext, pPacket, RTP_HEADER_SIZE + iFuHeader + iPiece))
            {
                return false;
            }
            iDone += iPiece;
        }
    }
    return true;
}

bool CRtpPacketizer::PacketizeAacFrame(const SRtpPacketHeader& Header, uint16_t& uiSequence,
                                       const uint8_t* pFrame, int32_t iSize, CMemBlockPtr& Scratch,
                                       RtpPacketSink pSink, void* pSinkContext)
{
    TVX_STATE_SCOPE("RTPP::PAF");
    // Larger than the video scratch, since an access unit is never fragmented here and travels
    // whole.
    uint8_t* pBlock = static_cast<uint8_t*>(
        Scratch.EnsureSize(PREFIX_ROOM + RTP_HEADER_SIZE + 4 + AAC_LARGEST_ACCESS_UNIT));
    uint8_t* pPacket = pBlock != nullptr ? pBlock + PREFIX_ROOM : nullptr;
    if (pPacket == nullptr || pSink == nullptr || pFrame == nullptr || iSize <= 0)
    {
        return false;
    }
    uint32_t uiTimestamp = Header.m_uiTimestamp;
    int32_t iPos = 0;
    while (iPos < iSize)
    {
        const uint8_t* p = pFrame + iPos;
        const int32_t iLeft = iSize - iPos;
        // Seven bytes are the shortest ADTS header and cover the reads up to p[5]; the first
        // twelve bits must all be set.
        if (iLeft < 7 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0)
        {
            return false;
        }
        // A clear lowest bit means that a two-byte checksum follows the header.
        const int32_t iHeader = (p[1] & 0x01) != 0 ? 7 : 9;
        // The 13-bit length includes the header. With low bits 0 in p[3], 0x2E in p[4] and 0x7F in
        // p[5] it is 368 + 3 = 371, leaving a unit of 364 after a 7-byte header.
        const int32_t iFrameLength = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
        // Guarantees at least one byte of payload, so iPos always advances, and keeps the copy
        // within the frame.
        if (iFrameLength <= iHeader || iFrameLength > iLeft)
        {
            return false;
        }
        const int32_t iUnit = iFrameLength - iHeader;
        if (iUnit > AAC_LARGEST_ACCESS_UNIT)
        {
            return false;
        }
        WriteHeader(pPacket, Header, true, uiSequence++, uiTimestamp);
        uint8_t* pAu = pPacket + RTP_HEADER_SIZE;
        // 16 is the length in bits of the one AU header that follows: 13 bits of size, then a
        // 3-bit index of 0. A unit of 364 bytes is written as 0x0B60.
        pAu[0] = 0x00;
        pAu[1] = 0x10;
        WriteUInt16BE(pAu + 2, static_cast<uint16_t>(iUnit << 3));
        memcpy(pAu + 4, p + iHeader, static_cast<size_t>(iUnit));
        if (!pSink(pSinkContext, pPacket, RTP_HEADER_SIZE + 4 + iUnit))
        {
            return false;
        }
        // Advances a local copy; the caller sets the start time of the next call itself.
        uiTimestamp += AAC_SAMPLES_PER_FRAME;
        iPos += iFrameLength;
    }
    return true;
}

} // namespace tvx
