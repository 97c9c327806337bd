// Codec headers taken in band from device media packets: the first byte chooses H.264, HEVC or AAC,
// then packets follow, each a flags byte, a 16-bit length and that many payload bytes. Whatever the
// units, a header handed out is a well-formed record of the stored sets.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "foundation/MediaPacketDescriptor.h"
#include "manager/streams/StreamCodecHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    tvx::fuzz::CFuzzInput Input(pData, uSize);
    static const int32_t aiCodecs[3] = {tvx::CODEC_H264, tvx::CODEC_HEVC, tvx::CODEC_AAC};
    tvx::SStreamCodecHeader Codec;
    Codec.m_iCodec = aiCodecs[Input.Byte() % 3];
    uint32_t uiIndex = 0;
    while (!Input.Empty())
    {
        tvx::SMediaPacketDescriptor Descriptor;
        Descriptor.m_uiFlags = Input.Byte();
        const uint16_t uiLength = Input.Word();
        size_t uTaken = 0;
        Descriptor.m_pPayload = Input.Bytes(uiLength, &uTaken);
        Descriptor.m_uiPayloadLength = static_cast<uint32_t>(uTaken);
        Descriptor.m_uiSequenceNumber = uiIndex++;
        Codec.ExtractStreamHeader(Descriptor, nullptr);

        const uint8_t* pHeader = nullptr;
        const int32_t iSize = Codec.GetHeader(&pHeader);
        TVX_FUZZ_CHECK(iSize >= 0);
        if (iSize == 0)
        {
            continue;
        }
        if (Codec.m_iCodec == tvx::CODEC_AAC)
        {
            TVX_FUZZ_CHECK(iSize == 2);
            continue;
        }
        const int32_t iSps = Codec.m_SpsBlock.GetSize();
        const int32_t iPps = Codec.m_PpsBlock.GetSize();
        if (Codec.m_iCodec == tvx::CODEC_H264)
        {
            TVX_FUZZ_CHECK(iSize == iSps + iPps + 11 && pHeader[0] == 1);
            TVX_FUZZ_CHECK(((pHeader[6] << 8) | pHeader[7]) == iSps);
            TVX_FUZZ_CHECK(std::memcmp(pHeader + 8, Codec.m_SpsBlock.GetData(), static_cast<size_t>(iSps)) ==
                           0);
        }
        else
        {
            const int32_t iVps = Codec.m_VpsBlock.GetSize();
            TVX_FUZZ_CHECK(iSize == iVps + iSps + iPps + 38 && pHeader[0] == 1 && pHeader[22] == 3);
            TVX_FUZZ_CHECK(((pHeader[26] << 8) | pHeader[27]) == iVps);
        }
    }
    return 0;
}
