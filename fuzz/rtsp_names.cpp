// What a guest viewer's RTSP requests name: the first byte chooses a stream name (as DESCRIBE reads
// it from "/stream/<name>.sdp") or a SETUP's Transport value in either role, the rest is the text.
// Whatever the text, a stream name that parses asks for a known transport, and a Transport value
// gives only ports and interleave channels in their ranges.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "web/RtspTransport.h"
#include "web/StreamSourceIdentifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize == 0 || uSize > 0x10000)
    {
        return 0;
    }
    const uint8_t uchKind = pData[0] % 3;
    // A copy of exactly the text's size, so that the sanitizer sees any read beyond it.
    const std::vector<char> Text(pData + 1, pData + uSize);
    if (uchKind == 0)
    {
        tvx::SStreamSourceIdentifier Identifier;
        if (tvx::SStreamSourceIdentifier::Parse(Text.empty() ? "" : Text.data(), Text.size(), Identifier))
        {
            TVX_FUZZ_CHECK(Identifier.m_iTransport >= 0 && Identifier.m_iTransport <= 2);
        }
        return 0;
    }
    const tvx::SRtspTransport Transport =
        tvx::SRtspTransport::Parse(std::string(Text.begin(), Text.end()), uchKind == 1);
    TVX_FUZZ_CHECK(Transport.m_iClientPort >= 0 && Transport.m_iClientPort <= 65535);
    TVX_FUZZ_CHECK(Transport.m_iInterleavedChannel >= -1 && Transport.m_iInterleavedChannel <= 255);
    TVX_FUZZ_CHECK(Transport.m_Destination.size() < uSize);
    return 0;
}
