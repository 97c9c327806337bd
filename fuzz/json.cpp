// JSON text from WebSocket clients and the push service. Whatever parses is written, and the
// written form must read back to a value that is written the same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "foundation/JsonObjectPtr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    tvx::CJSONObjectPtr Value;
    if (!Value.FromUtf8Text(reinterpret_cast<const char*>(pData), uSize))
    {
        return 0;
    }
    std::wstring wsText;
    TVX_FUZZ_CHECK(Value.ToText(wsText));
    std::string sText;
    TVX_FUZZ_CHECK(Value.ToUtf8Text(sText));

    // Doubles that are no finite number are written as null, which a struct drops on reading, so
    // the written text may lose such members once; from then on it must stay the same.
    tvx::CJSONObjectPtr Again;
    TVX_FUZZ_CHECK(Again.FromText(wsText.c_str()));
    std::wstring wsAgain;
    TVX_FUZZ_CHECK(Again.ToText(wsAgain));
    tvx::CJSONObjectPtr Third;
    TVX_FUZZ_CHECK(Third.FromText(wsAgain.c_str()));
    std::wstring wsThird;
    TVX_FUZZ_CHECK(Third.ToText(wsThird));
    TVX_FUZZ_CHECK(wsThird == wsAgain);
    return 0;
}
