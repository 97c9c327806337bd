/*
 * Hashes a recording's bytes as they arrive and turns the digest into a text signature.
 * UpdateMediaSignature folds whole 64-byte blocks into the running SHA-1 state and buffers the
 * rest; FinishMediaSignature pads that state, reads the key and has SignMediaDigest try freshly
 * drawn multipliers until one gives a signature. A context goes from creation through its updates
 * to one finish or discard, which deletes it. The curve tables are acquired before a context
 * exists, because signing depends on them.
 */
#include "security/MediaFileSignature.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/Logger.h"
#include "foundation/Sha1.h"
#include "security/MediaSignatureCurve.h"

namespace tvx
{

struct SMediaSignatureContext
{
    uint32_t m_auiHash[5];
    uint32_t m_uiLengthLow;
    uint32_t m_uiLengthHigh;
    uint16_t m_uiBlockIndex;
    uint8_t m_abBlock[64];
    bool m_bComputed;
    bool m_bCorrupted;
};

namespace
{

// Sets the standard SHA-1 starting words. The context is allocated without value initialisation,
// so a new member must be set here too; m_abBlock can stay unset because index 0 marks it empty.
void InitialiseContext(SMediaSignatureContext* pContext)
{
    pContext->m_auiHash[0] = 0x67452301u;
    pContext->m_auiHash[1] = 0xEFCDAB89u;
    pContext->m_auiHash[2] = 0x98BADCFEu;
    pContext->m_auiHash[3] = 0x10325476u;
    pContext->m_auiHash[4] = 0xC3D2E1F0u;
    pContext->m_uiLengthLow = 0;
    pContext->m_uiLengthHigh = 0;
    pContext->m_uiBlockIndex = 0;
    pContext->m_bComputed = false;
    pContext->m_bCorrupted = false;
}

// Adds nBytes x 8 to the 64-bit bit length; false on overflow.
bool AddToLength(SMediaSignatureContext* pContext, uint64_t uiBytes)
{
    const uint64_t uiLength = (uint64_t(pContext->m_uiLengthHigh) << 32) | pContext->m_uiLengthLow;
    // Dividing the room that is left avoids an overflow in uiBytes * 8. At a length of 2^64 - 8
    // the room is 7 bits, 7 / 8 is 0, and even one byte is refused.
    if (uiBytes > (UINT64_MAX - uiLength) / 8)
    {
        return false;
    }
    const uint64_t uiNew = uiLength + uiBytes * 8;
    pContext->m_uiLengthLow = uint32_t(uiNew);
    pContext->m_uiLengthHigh = uint32_t(uiNew >> 32);
    return true;
}

void FinishDigest(SMediaSignatureContext* pContext)
{
    if (pContext->m_bComputed)
    {
        return;
    }
    uint32_t uiIndex = pContext->m_uiBlockIndex;
    pContext->m_abBlock[uiIndex++] = 0x80;
    // The last 8 bytes of the final block hold the bit length. With 55 buffered bytes the 0x80
    // marker makes 56 and one block is enough; with 56 it makes 57, so this block is zero-filled
    // and hashed and the length goes into a second one.
    if (uiIndex > 56)
    {
        memset(pContext->m_abBlock + uiIndex, 0, 64 - uiIndex);
        Sha1Transform(pContext->m_auiHash, pContext->m_abBlock);
        uiIndex = 0;
    }
    memset(pContext->m_abBlock + uiIndex, 0, 56 - uiIndex);
    const uint32_t auiLength[2] = {pContext->m_uiLengthHigh, pContext->m_uiLengthLow};
    WriteDigestBigEndian(8, pContext->m_abBlock + 56, auiLength);
    Sha1Transform(pContext->m_auiHash, pContext->m_abBlock);
    pContext->m_bComputed = true;
}

// A uniformly drawn k from 1 to n - 1.
bool DrawMultiplier(const SMediaSignatureNumber& n, SMediaSignatureNumber& k)
{
    const int iBits = n.CountBits();
    const int iBytes = (iBits + 7) / 8;
    uint8_t abRandom[2 * MEDIA_SIGNATURE_NUMBER_DIGITS];
    // Rejection sampling: below n with probability above 1/2 per draw; 256 draws fail only when
    // the random source does.
    for (int iTry = 0; iTry < 256; ++iTry)
    {
        ssize_t iGot = 0;
        while (iGot < iBytes)
        {
            const ssize_t iRead = getrandom(abRandom + iGot, size_t(iBytes - iGot), 0);
            if (iRead < 0)
            {
                if (errno == EINTR)
                {
                    continue;
                }
                return false;
            }
            iGot += iRead;
        }
        // The group order has 253 bits: 32 bytes are drawn, and 253 % 8 = 5 keeps the low 5 bits
        // of the first byte, so a candidate is below 2^253.
        if (iBits % 8 != 0)
        {
            abRandom[0] &= uint8_t((1u << (iBits % 8)) - 1);
        }
        SMediaSignatureNumber Candidate;
        // Unfit candidates are dropped, not reduced modulo n, because reduction would make small
        // values of k likelier.
        if (SMediaSignatureNumber::FromBigEndianBytes(abRandom, iBytes, Candidate) && !Candidate.IsZero() &&
            CompareSignatureNumbers(Candidate, n) < 0)
        {
            k = Candidate;
            return true;
        }
    }
    return false;
}

bool ReadPrivateNumber(std::string_view KeyText, SMediaSignatureNumber& d)
{
    return ReadSigningKeyNumber(KeyText, d) && CompareSignatureNumbers(d, GetMediaSignatureOrder()) < 0;
}

} // namespace

SMediaSignatureContext* CreateMediaSignatureContext()
{
    if (!AcquireMediaSignatureTables())
    {
        LogText(GetProcessLogger(), ellError,
                "Media file signature tables could not be allocated; files are not signed");
        return nullptr;
    }
    SMediaSignatureContext* pContext = new (std::nothrow) SMediaSignatureContext;
    if (pContext != nullptr)
    {
        InitialiseContext(pContext);
    }
    return pContext;
}

void UpdateMediaSignature(SMediaSignatureContext* pContext, const void* pData, size_t nSize)
{
    if (pContext == nullptr || nSize == 0)
    {
        return;
    }
    if (pContext->m_bComputed || pContext->m_bCorrupted)
    {
        pContext->m_bCorrupted = true;
        return;
    }
    // The length is counted before any hashing, so a refused call leaves hash and buffer as they
    // were.
    if (!AddToLength(pContext, nSize))
    {
        pContext->m_bCorrupted = true;
        return;
    }
    // With 10 bytes buffered and 200 arriving, 54 fill the block, two blocks are hashed straight
    // from the caller's memory and 18 bytes are kept.
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    if (pContext->m_uiBlockIndex > 0)
    {
        const size_t nTake =
            nSize < size_t(64 - pContext->m_uiBlockIndex) ? nSize : size_t(64 - pContext->m_uiBlockIndex);
        memcpy(pContext->m_abBlock + pContext->m_uiBlockIndex, pBytes, nTake);
        pContext->m_uiBlockIndex = uint16_t(pContext->m_uiBlockIndex + nTake);
        pBytes += nTake;
        nSize -= nTake;
        if (pContext->m_uiBlockIndex < 64)
        {
            return;
        }
        Sha1Transform(pContext->m_auiHash, pContext->m_abBlock);
        pContext->m_uiBlockIndex = 0;
    }
    for (; nSize >= 64; nSize -= 64, pBytes += 64)
    {
        Sha1Transform(pContext->m_auiHash, pBytes);
    }
    if (nSize > 0)
    {
        memcpy(pContext->m_abBlock, pBytes, nSize);
        pContext->m_uiBlockIndex = uint16_t(nSize);
    }
}

// Nine digits make 144 bits, well below the 253-bit order, so h needs no reduction. A digest
// starting 67 45 23 01 gives digit 0 = 0x2301 and digit 1 = 0x6745.
SMediaSignatureNumber GetMediaSignatureDigestNumber(const uint8_t* pDigest)
{
    uint16_t auiDigits[9];
    for (int i = 0; i < 9; ++i)
    {
        // Word i / 2, its low half first.
        const uint8_t* pWord = pDigest + 4 * (i / 2);
        const int iHalf = i % 2;
        auiDigits[i] =
            iHalf == 0 ? uint16_t((pWord[2] << 8) | pWord[3]) : uint16_t((pWord[0] << 8) | pWord[1]);
    }
    return SMediaSignatureNumber::FromDigits(auiDigits, 9);
}

// Computes r = (pack(x of k G) + h) mod n and s = (k - d r) mod n. With Q = d G, s G + r Q is k G
// again, which is what lets a verifier recover h from r.
bool SignMediaDigest(const SMediaSignatureNumber& h, const SMediaSignatureNumber& d,
                     const SMediaSignatureNumber& k, SMediaSignatureNumber& r, SMediaSignatureNumber& s)
{
    const SMediaSignatureNumber& n = GetMediaSignatureOrder();
    if (!AcquireMediaSignatureTables() || k.IsZero() || CompareSignatureNumbers(k, n) >= 0 ||
        CompareSignatureNumbers(d, n) >= 0)
    {
        return false;
    }
    const SMediaSignaturePoint Q = MultiplyCurvePoint(k, GetMediaSignatureBasePoint());
    SMediaSignatureNumber Sum;
    if (!AddSignatureNumbers(PackFieldElement(Q.m_X), h, Sum) || !ReduceSignatureNumber(Sum, n, r) ||
        r.IsZero())
    {
        return false;
    }
    SMediaSignatureNumber u;
    if (!MultiplySignatureNumbersModulo(d, r, n, u))
    {
        return false;
    }
    // k and u are both below n, so adding n once is enough to keep the difference from going
    // negative: with n = 11, k = 3 and u = 8 it is 3 + 11 - 8 = 6.
    SMediaSignatureNumber Value = k;
    if (CompareSignatureNumbers(u, Value) > 0 && !AddSignatureNumbers(Value, n, Value))
    {
        return false;
    }
    return SubtractSignatureNumbers(Value, u, s);
}

bool FinishMediaSignature(SMediaSignatureContext* pContext, std::string_view KeyText, std::string& sOutput)
{
    if (pContext == nullptr)
    {
        return false;
    }
    FinishDigest(pContext);
    uint8_t abDigest[SHA1_DIGEST_SIZE];
    WriteDigestBigEndian(SHA1_DIGEST_SIZE, abDigest, pContext->m_auiHash);
    // The digest is copied out first, so the context can go now and none of the returns below has
    // to free it; sOutput changes only on success.
    delete pContext;

    SMediaSignatureNumber d;
    if (!ReadPrivateNumber(KeyText, d))
    {
        return false;
    }
    const SMediaSignatureNumber h = GetMediaSignatureDigestNumber(abDigest);
    SMediaSignatureNumber r;
    SMediaSignatureNumber s;
    // r = 0 needs another k; it is so unlikely that a bounded number of draws always suffices.
    for (int iTry = 0; iTry < 16; ++iTry)
    {
        SMediaSignatureNumber k;
        if (!DrawMultiplier(GetMediaSignatureOrder(), k))
        {
            return false;
        }
        if (SignMediaDigest(h, d, k, r, s))
        {
            sOutput = FormatSignatureNumber(r) + ":" + FormatSignatureNumber(s);
            return true;
        }
    }
    return false;
}

void DiscardMediaSignatureContext(SMediaSignatureContext* pContext)
{
    delete pContext;
}

bool GetMediaSigningPublicPoint(std::string_view KeyText, std::string& sOutput)
{
    SMediaSignatureNumber d;
    // Zero is below n and passes ReadPrivateNumber, but it would give the point at infinity, whose
    // text is a colon alone.
    if (!AcquireMediaSignatureTables() || !ReadPrivateNumber(KeyText, d) || d.IsZero())
    {
        return false;
    }
    const SMediaSignaturePoint Q = MultiplyCurvePoint(d, GetMediaSignatureBasePoint());
    sOutput =
        FormatSignatureNumber(PackFieldElement(Q.m_X)) + ":" + FormatSignatureNumber(PackFieldElement(Q.m_Y));
    return true;
}

} // namespace tvx
