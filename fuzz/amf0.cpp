// AMF0 values of RTMP commands on their own: whatever the decoder takes is encoded again, and that
// encoding must decode into values that encode the same way.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "protocol/conversations/AMF0Value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > 65536)
    {
        return 0;
    }
    const std::vector<uint8_t> Bytes(pData, pData + uSize);
    const int iEnd = static_cast<int>(Bytes.size());
    tvx::AMF0ValueList Values;
    const int iPosition = Values.Decode(Bytes.data(), 0, iEnd);
    TVX_FUZZ_CHECK(iPosition <= iEnd);
    if (iPosition < 0)
    {
        return 0;
    }

    // Decoded text never grows by more than its headers when written again; a short buffer is
    // refused rather than overrun.
    std::vector<uint8_t> Encoded(2 * uSize + 64);
    const int iEncoded = Values.Encode(Encoded.data(), 0, static_cast<int>(Encoded.size()));
    if (iEncoded < 0)
    {
        return 0;
    }
    TVX_FUZZ_CHECK(iEncoded <= static_cast<int>(Encoded.size()));
    if (iEncoded > 0)
    {
        std::vector<uint8_t> Short(static_cast<size_t>(iEncoded - 1));
        TVX_FUZZ_CHECK(Values.Encode(Short.data(), 0, iEncoded - 1) < 0);
    }

    tvx::AMF0ValueList Again;
    TVX_FUZZ_CHECK(Again.Decode(Encoded.data(), 0, iEncoded) == iEncoded);
    std::vector<uint8_t> Reencoded(static_cast<size_t>(iEncoded) + 64);
    TVX_FUZZ_CHECK(Again.Encode(Reencoded.data(), 0, static_cast<int>(Reencoded.size())) == iEncoded);
    TVX_FUZZ_CHECK(std::memcmp(Reencoded.data(), Encoded.data(), static_cast<size_t>(iEncoded)) == 0);
    return 0;
}
