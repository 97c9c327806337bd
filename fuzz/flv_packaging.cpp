// What RTMP and HTTP-FLV guests are sent from a device's bytes: the first byte chooses the
// decoder configuration record read for the metadata's profile and parameter sets, an H.264 frame
// turned into a tag body (one 4-byte length per NAL unit), an ADTS frame turned into an AAC tag
// body, or a body chunked into an RTMP message or wrapped as an FLV tag in an HTTP chunk. Whatever
// the bytes, what is built stays within what the input holds and reads back as it was written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "foundation/Base64.h"
#include "web/GuestFlvPackager.h"
#include "web/RtmpMetaData.h"

namespace
{

uint32_t BigEndian(const std::string& Text, size_t uAt, size_t uBytes)
{
    uint32_t uiValue = 0;
    for (size_t u = 0; u < uBytes; ++u)
    {
        uiValue = uiValue << 8 | static_cast<uint8_t>(Text[uAt + u]);
    }
    return uiValue;
}

void ReadRecord(const std::string& Record)
{
    std::string ProfileLevelId;
    std::string Sets;
    if (!tvx::CRtmpMetaData::ReadParameterSets(Record, ProfileLevelId, Sets))
    {
        return;
    }
    TVX_FUZZ_CHECK(ProfileLevelId.size() == 6);
    const size_t uComma = Sets.find(',');
    TVX_FUZZ_CHECK(uComma != std::string::npos && Sets.find(',', uComma + 1) == std::string::npos);
    // Both sets decode back to bytes of the record, no more than it holds.
    std::vector<uint8_t> Sps(Record.size() + 3);
    std::vector<uint8_t> Pps(Record.size() + 3);
    const size_t uSps = tvx::Base64Decode(Sets.data(), uComma, Sps.data(), Sps.size());
    const size_t uPps =
        tvx::Base64Decode(Sets.data() + uComma + 1, Sets.size() - uComma - 1, Pps.data(), Pps.size());
    TVX_FUZZ_CHECK(8 + uSps + 3 + uPps <= Record.size());
}

void BuildVideo(const std::string& Frame, bool bKey)
{
    const auto* pFrame = reinterpret_cast<const uint8_t*>(Frame.data());
    const int32_t iSize = static_cast<int32_t>(Frame.size());
    tvx::CGuestFlvPackager::HoldsIdr(pFrame, iSize);
    std::string Body;
    if (!tvx::CGuestFlvPackager::BuildVideoBody(pFrame, iSize, bKey, Body))
    {
        return;
    }
    TVX_FUZZ_CHECK(Body.size() >= 5 && static_cast<uint8_t>(Body[0]) == (bKey ? 0x17 : 0x27));
    // The units walk the body exactly, each behind its length; start codes are left out, so the
    // units never hold more than the frame.
    size_t uAt = 5;
    size_t uUnits = 0;
    while (uAt < Body.size())
    {
        TVX_FUZZ_CHECK(uAt + 4 <= Body.size());
        const size_t uLength = BigEndian(Body, uAt, 4);
        TVX_FUZZ_CHECK(uLength > 0 && uAt + 4 + uLength <= Body.size());
        uAt += 4 + uLength;
        uUnits += uLength;
    }
    TVX_FUZZ_CHECK(uUnits <= Frame.size());
}

void BuildAudio(const std::string& Frame)
{
    std::string Body;
    if (tvx::CGuestFlvPackager::BuildAudioBody(reinterpret_cast<const uint8_t*>(Frame.data()),
                                               static_cast<int32_t>(Frame.size()), Body))
    {
        TVX_FUZZ_CHECK(Body.size() > 2 && Body.size() + 7 - 2 <= Frame.size());
    }
}

void BuildMessages(tvx::fuzz::CFuzzInput& Input, const std::string& Body)
{
    const uint32_t uiTimestamp = Input.Long();
    const uint32_t uiChunkSize = Input.Word();
    const auto* pBody = reinterpret_cast<const uint8_t*>(Body.data());
    const int32_t iBody = static_cast<int32_t>(Body.size());
    std::string Message;
    if (tvx::CGuestFlvPackager::BuildRtmpMessage(4, uiTimestamp, 9, 1, pBody, iBody, uiChunkSize, Message))
    {
        TVX_FUZZ_CHECK(uiChunkSize > 0);
        const bool bExtended = uiTimestamp >= 0xFFFFFF;
        const size_t uChunks = Body.empty() ? 1 : (Body.size() + uiChunkSize - 1) / uiChunkSize;
        const size_t uHeaders = bExtended ? 16 + (uChunks - 1) * 5 : 12 + (uChunks - 1);
        TVX_FUZZ_CHECK(Message.size() == uHeaders + Body.size());
        TVX_FUZZ_CHECK(BigEndian(Message, 4, 3) == Body.size());
    }
    std::string Chunk;
    if (tvx::CGuestFlvPackager::BuildFlvChunk(9, uiTimestamp, pBody, iBody, Chunk))
    {
        const size_t uTag = 11 + Body.size() + 4;
        const size_t uEnd = Chunk.find("\r\n", 2);
        TVX_FUZZ_CHECK(Chunk.compare(0, 2, "\r\n") == 0 && uEnd != std::string::npos);
        TVX_FUZZ_CHECK(std::stoul(Chunk.substr(2, uEnd - 2), nullptr, 16) == uTag);
        TVX_FUZZ_CHECK(Chunk.size() == uEnd + 2 + uTag);
        TVX_FUZZ_CHECK(BigEndian(Chunk, Chunk.size() - 4, 4) == 11 + Body.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize == 0 || uSize > 0x10000)
    {
        return 0;
    }
    tvx::fuzz::CFuzzInput Input(pData, uSize);
    const uint8_t uchKind = Input.Byte();
    if (uchKind % 5 == 4)
    {
        // Six bytes of times and chunk size first.
        tvx::fuzz::CFuzzInput Head(pData + 1, uSize - 1);
        const size_t uSkip = std::min<size_t>(uSize - 1, 6);
        BuildMessages(Head, std::string(pData + 1 + uSkip, pData + uSize));
        return 0;
    }
    const std::string Bytes(pData + 1, pData + uSize);
    switch (uchKind % 5)
    {
        case 0:
            ReadRecord(Bytes);
            break;
        case 1:
        case 2:
            BuildVideo(Bytes, uchKind % 5 == 1);
            break;
        default:
            BuildAudio(Bytes);
            break;
    }
    return 0;
}
