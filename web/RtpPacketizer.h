// CRtpPacketizer: turns one assembled media frame into RTP packets (RFC 3550) for a guest viewer:
// H.264 (RFC 6184) and HEVC (RFC 7798) frames are split at their start codes and each NAL unit
// goes out alone when it fits MAX_RTP_PAYLOAD, else in fragmentation units (FU-A for H.264, FU for
// HEVC); AAC frames lose their ADTS header and go out one access unit per packet behind the
// AAC-hbr AU header section (RFC 3640). The marker is set on a video frame's last packet and on
// every audio packet. Sequence numbers come from the caller's counter, one per packet.
//
// Contract: every length is checked against the frame: a frame with no NAL unit, an ADTS header
// that is cut short or claims more bytes than the frame holds, or an access unit of 8,192 bytes or
// more (the 13-bit AU size) sends nothing more and answers false; packets already handed to the
// sink stay sent. A sink that answers false stops the frame (false). Packets are built in the
// caller's scratch block, with PREFIX_ROOM bytes free in front of each for an interleaved header,
// so no video packet exceeds 12 + 3 + MAX_RTP_PAYLOAD bytes.
//
// Threads: no shared state.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/MemBlockPtr.h"

namespace tvx
{

struct SRtpPacketHeader
{
    int32_t m_iPayloadType = 0;
    uint32_t m_uiTimestamp = 0;
    uint32_t m_uiSsrc = 0;
};

// Receives each built packet: pPacket has PREFIX_ROOM writable bytes in front of it.
using RtpPacketSink = bool (*)(void* pSinkContext, uint8_t* pPacket, int32_t iSize);

class CRtpPacketizer
{
public:
    static constexpr int32_t RTP_HEADER_SIZE = 12;
    static constexpr int32_t MAX_RTP_PAYLOAD = 1400;
    static constexpr int32_t PREFIX_ROOM = 4;
    static constexpr int32_t AAC_SAMPLES_PER_FRAME = 1024;

    struct SNalUnit
    {
        const uint8_t* m_pData = nullptr;
        int32_t m_iSize = 0;
    };

    // The NAL units of an Annex B frame (00 00 01 or 00 00 00 01 before each; the zero bytes
    // before the next start code are not part of a unit). False when there is none.
    static bool SplitNalUnits(const uint8_t* pFrame, int32_t iSize, std::vector<SNalUnit>& Units);

    // The low 32 bits of trunc(ui64Microseconds * iClockRate / 1e6), without overflow.
    static uint32_t ToRtpTime(uint64_t ui64Microseconds, int32_t iClockRate);

    // iCodec 7 (H.264) or 10 (HEVC); any other video codec goes out as one payload per packet
    // (cut into MAX_RTP_PAYLOAD pieces) behind no header of its own.
    static bool PacketizeVideoFrame(int32_t iCodec, const SRtpPacketHeader& Header, uint16_t& uiSequence,
                                    const uint8_t* pFrame, int32_t iSize, CMemBlockPtr& Scratch,
                                    RtpPacketSink pSink, void* pSinkContext);
    // One or more ADTS frames; the timestamp advances by iSamplesPerFrame per access unit.
    static bool PacketizeAacFrame(const SRtpPacketHeader& Header, uint16_t& uiSequence, const uint8_t* pFrame,
                                  int32_t iSize, CMemBlockPtr& Scratch, RtpPacketSink pSink,
                                  void* pSinkContext);

private:
    static uint8_t* PrepareScratch(CMemBlockPtr& Scratch);
    static void WriteHeader(uint8_t* pPacket, const SRtpPacketHeader& Header, bool bMarker,
                            uint16_t uiSequence, uint32_t uiTimestamp);
};

} // namespace tvx
