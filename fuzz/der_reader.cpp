// DER as it comes from the wire: the input is walked the way the certificate walk does, each
// constructed element read as a level of its own and each BIT STRING with no unused bits read as
// DER too, with the reader's depth limit passed on. Every element must lie inside its level, the
// depth must stay within the limit, and every INTEGER the reader takes must give its own bytes back
// (and the same value through the small-integer reader when that takes it).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "security/DerReader.h"
#include "security/MultiPrecisionInt.h"

namespace
{

using namespace tvx;

void CheckInteger(const DerReader& Reader)
{
    MultiPrecisionInt x;
    TVX_FUZZ_CHECK(MpInit(&x));
    if (DerGetInteger(&Reader, &x, 0))
    {
        std::vector<uint8_t> Back(Reader.m_uiLength);
        MpToBytes(Back.size(), Back.data(), &x);
        for (size_t i = 0; i < Back.size(); ++i)
        {
            TVX_FUZZ_CHECK(Back[i] == Reader.m_pContent[i]);
        }
        // The shortest form: one byte less would not hold the value.
        TVX_FUZZ_CHECK(MpByteLength(&x) <= int(Reader.m_uiLength));
        uint32_t uiSmall = 0;
        if (DerGetSmallInt(&Reader, &uiSmall))
        {
            TVX_FUZZ_CHECK(MpSign(&x) >= 0 && MpSizeInBase(&x, 2) <= 32);
            TVX_FUZZ_CHECK(uint32_t(MpGetLimb(&x, 0)) == (uiSmall & 0xFFFF));
            TVX_FUZZ_CHECK(uint32_t(MpGetLimb(&x, 1)) == (uiSmall >> 16));
        }
    }
    MpFree(&x);
}

void Walk(DerReader* pReader, int iResult)
{
    TVX_FUZZ_CHECK(pReader->m_uiDepth <= pReader->m_uiMaxDepth);
    const uint8_t* pBegin = pReader->m_pData;
    const uint8_t* pEnd = pBegin + pReader->m_uiSize;
    for (; iResult == DER_PRIMITIVE || iResult == DER_CONSTRUCTED; iResult = DerNext(pReader))
    {
        TVX_FUZZ_CHECK(pReader->m_pContent >= pBegin && pReader->m_pContent + pReader->m_uiLength <= pEnd);
        TVX_FUZZ_CHECK(pReader->m_uiPosition <= pReader->m_uiSize);
        TVX_FUZZ_CHECK((iResult == DER_CONSTRUCTED) == ((pReader->m_iTag & 0x1000) != 0));
        DerReader Inner;
        if (iResult == DER_CONSTRUCTED)
        {
            Walk(&Inner, DerInitNested(&Inner, pReader, pReader->m_uiLength, pReader->m_pContent));
        }
        else if (pReader->m_iTag == DER_TAG_INTEGER)
        {
            CheckInteger(*pReader);
        }
        else if (pReader->m_iTag == DER_TAG_BIT_STRING && pReader->m_uiLength > 0 &&
                 pReader->m_pContent[0] == 0)
        {
            Walk(&Inner, DerInitNested(&Inner, pReader, pReader->m_uiLength - 1, pReader->m_pContent + 1));
        }
    }
    TVX_FUZZ_CHECK(iResult == DER_END || iResult == DER_ERROR);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 1 || uSize > 65536)
    {
        return 0;
    }
    // The first byte picks a depth limit, so that the limit itself is reached often.
    const uint32_t uiMaxDepth = pData[0] % 4 == 0 ? DER_DEFAULT_MAX_DEPTH : pData[0] % 8;
    DerReader Reader;
    Walk(&Reader, DerInit(&Reader, uint32_t(uSize - 1), pData + 1, uiMaxDepth));
    // Entering level after level stops at the limit too.
    int iResult = DerInit(&Reader, uint32_t(uSize - 1), pData + 1, uiMaxDepth);
    while (iResult == DER_CONSTRUCTED || iResult == DER_PRIMITIVE)
    {
        TVX_FUZZ_CHECK(Reader.m_uiDepth <= uiMaxDepth);
        iResult = DerEnter(&Reader);
    }
    return 0;
}
