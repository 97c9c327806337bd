// Compressed XML messages: any bytes given to the decompressor (which must refuse bombs without
// allocating for them), and the compressor's output for the same bytes, which must come back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "foundation/MemBlockPtr.h"
#include "protocol/packets/MessageCompression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > (1u << 20))
    {
        return 0;
    }
    const int32_t iSize = static_cast<int32_t>(uSize);

    tvx::CMemBlockPtr Text;
    int32_t iTextLength = -1;
    int iResult = tvx::UncompressMessage(pData, iSize, Text, &iTextLength);
    if (iResult == 0)
    {
        TVX_FUZZ_CHECK(iTextLength >= 0 && iTextLength <= tvx::MAX_UNCOMPRESSED_MESSAGE_SIZE);
        TVX_FUZZ_CHECK(iTextLength <= Text.GetSize());
    }

    // Level 1 never grows data by more than zlib's bound for stored blocks.
    std::vector<uint8_t> Compressed(uSize + uSize / 1000 + 64);
    int32_t iCompressed = static_cast<int32_t>(Compressed.size());
    TVX_FUZZ_CHECK(tvx::CompressMessage(Compressed.data(), &iCompressed, pData, iSize) == 0);
    tvx::CMemBlockPtr Back;
    int32_t iBackLength = -1;
    TVX_FUZZ_CHECK(tvx::UncompressMessage(Compressed.data(), iCompressed, Back, &iBackLength) == 0);
    TVX_FUZZ_CHECK(iBackLength == iSize);
    TVX_FUZZ_CHECK(iSize == 0 || std::memcmp(Back.GetData(), pData, uSize) == 0);

    // A tight output buffer gives "too small", never an overrun.
    if (iCompressed > 1)
    {
        std::vector<uint8_t> Short(static_cast<size_t>(iCompressed - 1));
        int32_t iShort = iCompressed - 1;
        TVX_FUZZ_CHECK(tvx::CompressMessage(Short.data(), &iShort, pData, iSize) != 0);
    }
    return 0;
}
