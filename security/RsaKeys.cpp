/*
 * Walks a DER reader through an RSA key's integers in their encoded order and derives the byte
 * size that marks the key as usable. Both parsers share the step that reads n and e; the private
 * one reads a version before it and six secret integers after it. The init functions must run
 * first, because the parsers write into existing integers. The size field carries the verdict:
 * init, free and a refused parse all set it to 0.
 */
#include "security/RsaKeys.h"

#include <initializer_list>

#include "security/DerReader.h"

namespace tvx
{

namespace
{

constexpr int MIN_KEY_BYTES = 12;

// The current element as a positive INTEGER; the reader then moves to the next element.
bool ReadPositive(DerReader* pReader, MultiPrecisionInt* x, uint32_t uiMaxBits)
{
    // Zero and negative values are refused here, so a parsed key holds only positive integers.
    // Moving past the last element must not count as an error; the callers test for the end
    // themselves.
    return DerGetInteger(pReader, x, uiMaxBits) && MpSign(x) > 0 && DerNext(pReader) != DER_ERROR;
}

bool EnterSequence(DerReader* pReader)
{
    return pReader->m_iTag == DER_TAG_SEQUENCE && DerEnter(pReader) != DER_ERROR;
}

// n and e, then the public byte size.
bool ReadPublicPart(RsaPublicKey* pKey, uint32_t uiMaxBits, DerReader* pReader)
{
    if (!ReadPositive(pReader, &pKey->m_N, uiMaxBits) || !ReadPositive(pReader, &pKey->m_E, uiMaxBits))
    {
        return false;
    }
    pKey->m_iBytes = RsaKeyBytes(&pKey->m_N);
    return pKey->m_iBytes != 0;
}

} // namespace

bool RsaPublicKeyInit(RsaPublicKey* pKey)
{
    pKey->m_iBytes = 0;
    const bool bN = MpInit(&pKey->m_N);
    const bool bE = MpInit(&pKey->m_E);
    return bN && bE;
}

void RsaPublicKeyFree(RsaPublicKey* pKey)
{
    pKey->m_iBytes = 0;
    MpFree(&pKey->m_N);
    MpFree(&pKey->m_E);
}

bool RsaPrivateKeyInit(RsaPrivateKey* pKey)
{
    pKey->m_iBytes = 0;
    bool bResult = true;
    for (MultiPrecisionInt* x : {&pKey->m_D, &pKey->m_P, &pKey->m_Q, &pKey->m_DP, &pKey->m_DQ, &pKey->m_QInv})
    {
        // MpInit stands before bResult so that it still runs after an earlier failure, leaving no
        // integer uninitialised for RsaPrivateKeyFree.
        bResult = MpInit(x) && bResult;
    }
    return bResult;
}

void RsaPrivateKeyFree(RsaPrivateKey* pKey)
{
    pKey->m_iBytes = 0;
    for (MultiPrecisionInt* x : {&pKey->m_D, &pKey->m_P, &pKey->m_Q, &pKey->m_DP, &pKey->m_DQ, &pKey->m_QInv})
    {
        MpFree(x);
    }
}

int RsaKeyBytes(const MultiPrecisionInt* n)
{
    const int iBytes = MpByteLength(n);
    return iBytes >= MIN_KEY_BYTES ? iBytes : 0;
}

int ParseRsaPublicKey(RsaPublicKey* pKey, uint32_t uiMaxBits, DerReader* pReader)
{
    // Nothing may follow e: the reader must have no current element and stand at its end.
    if (!EnterSequence(pReader) || !ReadPublicPart(pKey, uiMaxBits, pReader) || pReader->m_iTag != -1 ||
        pReader->m_uiPosition != pReader->m_uiSize)
    {
        pKey->m_iBytes = 0;
        return 0;
    }
    return 1;
}

namespace
{

bool ReadPrivateKey(RsaPublicKey* pPublicKey, RsaPrivateKey* pPrivateKey, uint32_t uiMaxBits,
                    DerReader* pReader)
{
    uint32_t uiVersion = 0;
    if (!EnterSequence(pReader) || !DerGetSmallInt(pReader, &uiVersion) || uiVersion > 1 ||
        DerNext(pReader) == DER_ERROR || !ReadPublicPart(pPublicKey, uiMaxBits, pReader))
    {
        return false;
    }
    for (MultiPrecisionInt* x : {&pPrivateKey->m_D, &pPrivateKey->m_P, &pPrivateKey->m_Q, &pPrivateKey->m_DP,
                                 &pPrivateKey->m_DQ, &pPrivateKey->m_QInv})
    {
        if (!ReadPositive(pReader, x, uiMaxBits))
        {
            return false;
        }
    }
    // The size comes from p x q, not from n. With three 512-bit primes n has 192 bytes but this
    // size is 128.
    MultiPrecisionInt Product;
    const bool bProduct = MpInit(&Product) && MpMul(&Product, &pPrivateKey->m_P, &pPrivateKey->m_Q);
    const int iBytes = bProduct ? RsaKeyBytes(&Product) : 0;
    MpFree(&Product);
    if (iBytes == 0)
    {
        return false;
    }
    // Version 1 carries the other primes' information, which is not used.
    if (uiVersion == 1)
    {
        if (pReader->m_iTag != DER_TAG_SEQUENCE || DerNext(pReader) == DER_ERROR)
        {
            return false;
        }
    }
    if (pReader->m_iTag != -1 || pReader->m_uiPosition != pReader->m_uiSize)
    {
        return false;
    }
    pPrivateKey->m_iBytes = iBytes;
    return true;
}

} // namespace

int ParseRsaPrivateKey(RsaPublicKey* pPublicKey, RsaPrivateKey* pPrivateKey, uint32_t uiMaxBits,
                       DerReader* pReader)
{
    pPrivateKey->m_iBytes = 0;
    if (!ReadPrivateKey(pPublicKey, pPrivateKey, uiMaxBits, pReader))
    {
        // ReadPublicPart may already have set the public size before a later element failed, so
        // both sizes are cleared.
        pPublicKey->m_iBytes = 0;
        pPrivateKey->m_iBytes = 0;
        return 0;
    }
    return 1;
}

} // namespace tvx
