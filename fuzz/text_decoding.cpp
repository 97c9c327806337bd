// The decoders of outside text: UTF-8 to wide, Base64 (8-bit and wide) and URL decoding. Each
// must stay inside its output buffer, and what the encoders make of the result must decode back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "foundation/TextUtilities.h"

namespace
{

void FuzzUtf8(const char* pText, size_t uSize)
{
    std::wstring wsWide;
    ptrdiff_t iBad = 0;
    size_t uUnits = tvx::Utf8ToWideChecked(pText, uSize, wsWide, &iBad);
    TVX_FUZZ_CHECK(uUnits == wsWide.size());
    TVX_FUZZ_CHECK(uUnits <= uSize);
    TVX_FUZZ_CHECK(iBad >= -1 && iBad < static_cast<ptrdiff_t>(uSize));
    // The decoder gives only code points that have a UTF-8 form, so encoding and decoding again
    // must give the same units.
    std::string sBack;
    TVX_FUZZ_CHECK(tvx::WideToUtf8(wsWide.data(), wsWide.size(), sBack) == sBack.size());
    TVX_FUZZ_CHECK(tvx::GetUtf8LengthW(wsWide.data(), wsWide.size()) == sBack.size());
    std::wstring wsAgain;
    ptrdiff_t iAgainBad = 0;
    tvx::Utf8ToWideChecked(sBack.data(), sBack.size(), wsAgain, &iAgainBad);
    TVX_FUZZ_CHECK(iAgainBad == -1);
    TVX_FUZZ_CHECK(wsAgain == wsWide);

    // A buffer one byte short of the whole form takes whole sequences only.
    if (!sBack.empty())
    {
        std::vector<char> Buffer(sBack.size());
        size_t uWritten = tvx::WideToUtf8Buffer(wsWide.data(), wsWide.size(), Buffer.data(), Buffer.size());
        TVX_FUZZ_CHECK(uWritten < Buffer.size());
        TVX_FUZZ_CHECK(Buffer[uWritten] == 0);
        TVX_FUZZ_CHECK(std::memcmp(Buffer.data(), sBack.data(), uWritten) == 0);
    }
}

void FuzzBase64(const char* pText, size_t uSize, size_t uCapacity)
{
    // The guard bytes after the capacity must stay untouched.
    std::vector<uint8_t> Buffer(uCapacity + 8, 0xA5);
    size_t uDecoded = tvx::Base64Decode(pText, uSize, Buffer.data(), uCapacity);
    TVX_FUZZ_CHECK(uDecoded <= uCapacity);
    for (size_t i = uCapacity; i < Buffer.size(); ++i)
    {
        TVX_FUZZ_CHECK(Buffer[i] == 0xA5);
    }

    std::wstring wsText(pText, pText + uSize);
    std::vector<uint8_t> WideBuffer(uCapacity + 8, 0xA5);
    size_t uWideDecoded = tvx::Base64DecodeW(wsText.data(), wsText.size(), WideBuffer.data(), uCapacity);
    TVX_FUZZ_CHECK(uWideDecoded == uDecoded);
    TVX_FUZZ_CHECK(std::memcmp(WideBuffer.data(), Buffer.data(), uDecoded) == 0);

    // Encoding the decoded bytes and decoding that gives them back.
    std::string sEncoded;
    tvx::Base64EncodeToString(Buffer.data(), uDecoded, sEncoded);
    TVX_FUZZ_CHECK(sEncoded.size() == 4 * ((uDecoded + 2) / 3));
    std::vector<uint8_t> Again(uDecoded + 1);
    TVX_FUZZ_CHECK(tvx::Base64Decode(sEncoded.data(), sEncoded.size(), Again.data(), Again.size()) ==
                   uDecoded);
    TVX_FUZZ_CHECK(std::memcmp(Again.data(), Buffer.data(), uDecoded) == 0);
}

void FuzzUrl(const char* pText, size_t uSize)
{
    std::string sText(pText, uSize);
    size_t uLength = tvx::UrlDecode(sText);
    TVX_FUZZ_CHECK(uLength == sText.size());
    TVX_FUZZ_CHECK(uLength <= uSize);
    std::string sEncoded = sText;
    TVX_FUZZ_CHECK(tvx::UrlEncode(sEncoded) == sEncoded.size());
    std::string sDecoded = sEncoded;
    tvx::UrlDecode(sDecoded);
    TVX_FUZZ_CHECK(sDecoded == sText);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 1)
    {
        return 0;
    }
    const uint8_t bySelector = pData[0];
    const char* pText = reinterpret_cast<const char*>(pData + 1);
    const size_t uTextSize = uSize - 1;
    switch (bySelector % 3)
    {
        case 0:
            FuzzUtf8(pText, uTextSize);
            break;
        case 1:
            // The upper bits choose a buffer that may be shorter than the decoded bytes.
            FuzzBase64(pText, uTextSize,
                       bySelector / 3 == 0 ? uTextSize : static_cast<size_t>(bySelector / 3));
            break;
        default:
            FuzzUrl(pText, uTextSize);
            break;
    }
    return 0;
}
