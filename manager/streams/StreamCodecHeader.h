// SStreamCodecHeader: the decoder configuration of one stream destination, extracted in band from
// the stream's in-order packets: the H.264 or HEVC parameter sets of key frames turned into the
// decoder configuration record that MP4, FLV, RTMP and RTSP consumers expect, or the AAC
// AudioSpecificConfig of an ADTS frame header.
//
// Contract: NAL units are separated by 00 00 01 or 00 00 00 01, each taken alone without the zero
// bytes before the next start code, and stored as they came (emulation-prevention bytes kept). A new SPS
// (H.264) or VPS or SPS (HEVC) empties the sets that depend on it, so no record mixes old and new sets. The
// header is complete only while a record built from the current sets stands in the header block; GetHeader
// answers nothing otherwise. A unit a record cannot describe (an SPS shorter than 4 bytes, a VPS whose
// profile fields are cut short, any unit longer than 65,535 bytes) builds no record and leaves the header
// incomplete. Parameter-set units mark the packet they came in (flag 0x10) whether they changed or not.
//
// Threads: none of its own; the owning stream's lock guards it.
#pragma once

#include <cstdint>

#include "foundation/MemBlockPtr.h"

namespace tvx
{

struct SBinaryPacketFields;
struct SMediaPacketDescriptor;

// Codes of the codec table that select an extraction.
constexpr int32_t CODEC_AAC = 5;
constexpr int32_t CODEC_H264 = 7;
constexpr int32_t CODEC_HEVC = 10;

// The packet flag that marks a packet carrying parameter sets.
constexpr uint32_t MEDIA_FLAG_PARAMETER_SETS = 0x10;

struct SStreamCodecHeader
{
    SStreamCodecHeader() = default;
    SStreamCodecHeader(const SStreamCodecHeader&) = delete;
    SStreamCodecHeader& operator=(const SStreamCodecHeader&) = delete;

    // By the codec: AAC, H.264 or HEVC; false for other codecs.
    bool ExtractStreamHeader(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket);
    // True when a header was built.
    bool ExtractAacHeader(const SMediaPacketDescriptor& Descriptor);
    // True when a new record was built; pPacket may be null.
    bool ExtractH264Header(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket);
    bool ExtractHevcHeader(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket);
    // Build the record from the stored sets; false when the sets cannot be described or the block
    // cannot grow (pointer and size are then left as they were).
    bool BuildAvcHeader();
    bool BuildHevcHeader();

    // The parameter sets of an H.264 or HEVC key frame; true when a new record was built.
    bool ExtractParameterSets(const SMediaPacketDescriptor& Descriptor, SBinaryPacketFields* pPacket,
                              bool bHevc);
    // The header's size, with its address in *ppHeader; 0 while it is not complete.
    int32_t GetHeader(const uint8_t** ppHeader) const;

    CMemBlockPtr m_HeaderBlock;
    CMemBlockPtr m_VpsBlock;
    CMemBlockPtr m_SpsBlock;
    CMemBlockPtr m_PpsBlock;
    const uint8_t* m_pHeader = nullptr;
    int32_t m_iHeaderSize = 0;
    bool m_bComplete = false;
    int32_t m_iCodec = 0;
    // The header block holds a record of the stored sets; cleared when a set changes.
    bool m_bRecordCurrent = false;
};

} // namespace tvx
