// The SDP fmtp text of a guest viewer's video from a decoder configuration record: the first byte
// chooses H.264 or HEVC, the rest is the record. Whatever the lengths inside it, the builder reads
// nothing beyond the record, and it answers either false with an empty text or the text of its
// codec.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "manager/monitors/GuestMonitorChannel.h"
#include "manager/streams/StreamCodecHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize == 0 || uSize > 0x10000)
    {
        return 0;
    }
    const int32_t iCodec = (pData[0] & 1) != 0 ? tvx::CODEC_HEVC : tvx::CODEC_H264;
    // A copy of exactly the record's size, so that the sanitizer sees any read beyond it.
    const std::vector<uint8_t> Record(pData + 1, pData + uSize);
    std::string sFormat = "previous";
    const bool bBuilt = tvx::CGuestMonitorChannel::GetSDPVideoCodecConfigurationFormat(
        iCodec, Record.empty() ? nullptr : Record.data(), static_cast<int32_t>(Record.size()), sFormat);
    if (!bBuilt)
    {
        TVX_FUZZ_CHECK(sFormat.empty());
        return 0;
    }
    const char* szStart = iCodec == tvx::CODEC_H264 ? "packetization-mode=1;profile-level-id=" : "sprop-vps=";
    TVX_FUZZ_CHECK(sFormat.compare(0, std::string(szStart).size(), szStart) == 0);
    return 0;
}
