// RSA keys in PKCS#1 DER: the input (after a byte that picks the structure and the bit limit) is
// parsed as a public or a private key, or (bit 2 of that byte) walked as a certificate for its
// public key as the TLS client does. A key taken must be usable as the TLS roles use it: a
// positive modulus of 12 bytes or more within the limit, a positive exponent, and, for small
// exponents, a public operation that answers a value below the modulus in exactly the key's size.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "FuzzCheck.h"
#include "security/DerReader.h"
#include "security/MultiPrecisionInt.h"
#include "security/RsaKeys.h"
#include "security/StdSecureSession.h"

namespace
{

using namespace tvx;

void CheckPublicKey(const RsaPublicKey& Key, uint32_t uiMaxBits)
{
    TVX_FUZZ_CHECK(Key.m_iBytes >= 12 && Key.m_iBytes == MpByteLength(&Key.m_N));
    TVX_FUZZ_CHECK(MpSign(&Key.m_N) > 0 && MpSign(&Key.m_E) > 0);
    TVX_FUZZ_CHECK(uiMaxBits == 0 || uint32_t(MpSizeInBase(&Key.m_N, 2)) <= uiMaxBits);
    if (MpSizeInBase(&Key.m_E, 2) > 32 || Key.m_iBytes > 512)
    {
        return;
    }
    MultiPrecisionInt Value;
    std::vector<uint8_t> Block(size_t(Key.m_iBytes), 0x5A);
    Block[0] = 0;
    TVX_FUZZ_CHECK(MpInitImportUnsigned(&Value, Block.size(), Block.data()));
    TVX_FUZZ_CHECK(MpModExp(&Value, &Value, &Key.m_E, &Key.m_N));
    TVX_FUZZ_CHECK(MpSign(&Value) >= 0 && MpByteLength(&Value) <= Key.m_iBytes);
    std::vector<uint8_t> Result(size_t(Key.m_iBytes));
    MpToBytes(Result.size(), Result.data(), &Value);
    MpFree(&Value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 1 || uSize > 65536)
    {
        return 0;
    }
    if ((pData[0] & 4) != 0)
    {
        // A whole certificate, its key found as the TLS client finds the server's.
        RsaPublicKey Found;
        TVX_FUZZ_CHECK(RsaPublicKeyInit(&Found));
        if (CStdSecureSession::FindPublicKey(pData + 1, int(uSize - 1), &Found))
        {
            // The TLS client takes keys of up to 4,096 bits.
            CheckPublicKey(Found, 4096);
        }
        RsaPublicKeyFree(&Found);
        return 0;
    }
    const bool bPrivate = (pData[0] & 1) != 0;
    const uint32_t uiMaxBits = (pData[0] & 2) != 0 ? 4096 : 0;
    DerReader Reader;
    if (DerInit(&Reader, uint32_t(uSize - 1), pData + 1) != DER_CONSTRUCTED)
    {
        return 0;
    }
    RsaPublicKey Public;
    TVX_FUZZ_CHECK(RsaPublicKeyInit(&Public));
    if (!bPrivate)
    {
        const int iParsed = ParseRsaPublicKey(&Public, uiMaxBits, &Reader);
        TVX_FUZZ_CHECK(iParsed == 0 || iParsed == 1);
        TVX_FUZZ_CHECK(iParsed == 1 || Public.m_iBytes == 0);
        if (iParsed == 1)
        {
            CheckPublicKey(Public, uiMaxBits);
        }
        RsaPublicKeyFree(&Public);
        return 0;
    }
    RsaPrivateKey Private;
    TVX_FUZZ_CHECK(RsaPrivateKeyInit(&Private));
    const int iParsed = ParseRsaPrivateKey(&Public, &Private, uiMaxBits, &Reader);
    TVX_FUZZ_CHECK(iParsed == 0 || iParsed == 1);
    TVX_FUZZ_CHECK(iParsed == 1 || (Public.m_iBytes == 0 && Private.m_iBytes == 0));
    if (iParsed == 1)
    {
        CheckPublicKey(Public, uiMaxBits);
        TVX_FUZZ_CHECK(Private.m_iBytes >= 12);
        for (const MultiPrecisionInt* x :
             {&Private.m_D, &Private.m_P, &Private.m_Q, &Private.m_DP, &Private.m_DQ, &Private.m_QInv})
        {
            TVX_FUZZ_CHECK(MpSign(x) > 0);
        }
        // The private operation refuses rather than writes past its output.
        if (MpSizeInBase(&Private.m_D, 2) <= 64 && Public.m_iBytes <= 512)
        {
            std::vector<uint8_t> Output(size_t(Private.m_iBytes));
            MultiPrecisionInt Value;
            TVX_FUZZ_CHECK(MpInitSetUInt(&Value, 0x1234567));
            MpModExpSecret(Output.size(), Output.data(), &Value, &Private.m_D, &Public.m_N);
            MpFree(&Value);
        }
    }
    RsaPrivateKeyFree(&Private);
    RsaPublicKeyFree(&Public);
    return 0;
}
