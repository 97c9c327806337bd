/*
 * Performs the RSA private operation on a big-endian input with OpenSSL, blinding the base and
 * verifying the result before any byte is written. Create converts the key once through Prepare,
 * which also decides between the CRT path and the plain exponent d, and hands out an object only
 * when everything it needs was built. Decrypt then works on its own temporaries and only reads
 * those numbers and Montgomery contexts. The one state that changes between calls is the blinding
 * pair, which TakeBlinding renews or squares under a mutex and copies out.
 */
#include "security/RsaPrivateOperation.h"

#include <cstdlib>
#include <cstring>

#include "platform/statereport/StateReport.h"
#include "security/OpenSslThreadStateRelease.h"

namespace tvx
{

namespace
{

// Uses of one blinding pair before a new random one is drawn.
constexpr int BLINDING_USES = 32;

// A BIGNUM of a non-negative x, flagged for constant-time use when bSecret; null when x is
// negative or memory runs out.
BIGNUM* ToBignum(const MultiPrecisionInt& x, bool bSecret)
{
    if (MpSign(&x) < 0)
    {
        return nullptr;
    }
    const int nBytes = MpByteLength(&x);
    // Zero has no bytes, and malloc(0) may return null, which would be reported as running out of
    // memory.
    if (nBytes == 0)
    {
        BIGNUM* pZero = BN_new();
        if (pZero != nullptr)
        {
            BN_zero(pZero);
        }
        return pZero;
    }
    uint8_t* pBytes = static_cast<uint8_t*>(malloc(static_cast<size_t>(nBytes)));
    if (pBytes == nullptr)
    {
        FatalProgramError("Out of memory");
        return nullptr;
    }
    MpToBytes(static_cast<size_t>(nBytes), pBytes, &x);
    BIGNUM* pNumber = BN_bin2bn(pBytes, nBytes, nullptr);
    // The buffer may hold a prime or a secret exponent, so it is wiped before the heap gets it
    // back.
    explicit_bzero(pBytes, static_cast<size_t>(nBytes));
    free(pBytes);
    if (pNumber != nullptr && bSecret)
    {
        BN_set_flags(pNumber, BN_FLG_CONSTTIME);
    }
    return pNumber;
}

// The modulus must be odd, as Montgomery arithmetic requires; Prepare tests n, p and q before it
// calls this. Answers null on failure, with nothing left to free.
BN_MONT_CTX* NewMontgomery(const BIGNUM* pModulus, BN_CTX* pContext)
{
    BN_MONT_CTX* pMont = BN_MONT_CTX_new();
    if (pMont != nullptr && BN_MONT_CTX_set(pMont, pModulus, pContext) != 1)
    {
        BN_MONT_CTX_free(pMont);
        pMont = nullptr;
    }
    return pMont;
}

} // namespace

std::shared_ptr<CRsaPrivateOperation> CRsaPrivateOperation::Create(const RsaPublicKey& PublicKey,
                                                                   const RsaPrivateKey& PrivateKey)
{
    std::shared_ptr<CRsaPrivateOperation> pOperation(new CRsaPrivateOperation());
    // On failure the shared pointer destroys the partly prepared object, and its destructor
    // releases what was already built.
    if (!pOperation->Prepare(PublicKey, PrivateKey))
    {
        return nullptr;
    }
    return pOperation;
}

bool CRsaPrivateOperation::Prepare(const RsaPublicKey& PublicKey, const RsaPrivateKey& PrivateKey)
{
    m_iKeyBytes = RsaKeyBytes(&PublicKey.m_N);
    if (m_iKeyBytes == 0 || MpSign(&PublicKey.m_E) <= 0 || (MpGetLimb(&PublicKey.m_N, 0) & 1) == 0)
    {
        return false;
    }
    // A first guess only: the CRT values are present. The product test further down can still turn
    // this off, so m_pD and the contexts for p and q are chosen after it.
    m_bCrt = MpSign(&PrivateKey.m_DP) > 0 && MpSign(&PrivateKey.m_DQ) > 0 && MpSign(&PrivateKey.m_P) > 0 &&
             MpSign(&PrivateKey.m_Q) > 0;
    m_pN = ToBignum(PublicKey.m_N, false);
    m_pE = ToBignum(PublicKey.m_E, false);
    m_pBlind = BN_new();
    m_pUnblind = BN_new();
    if (m_pN == nullptr || m_pE == nullptr || m_pBlind == nullptr || m_pUnblind == nullptr)
    {
        return false;
    }
    if (m_bCrt)
    {
        m_pP = ToBignum(PrivateKey.m_P, true);
        m_pQ = ToBignum(PrivateKey.m_Q, true);
        m_pDP = ToBignum(PrivateKey.m_DP, true);
        m_pDQ = ToBignum(PrivateKey.m_DQ, true);
        m_pQInv = ToBignum(PrivateKey.m_QInv, true);
        if (m_pP == nullptr || m_pQ == nullptr || m_pDP == nullptr || m_pDQ == nullptr ||
            m_pQInv == nullptr || !BN_is_odd(m_pP) || !BN_is_odd(m_pQ))
        {
            return false;
        }
        // A key of more than two primes carries p and q of which n is not the product: its CRT
        // values would fail every check, so it takes the plain exponent.
        BN_CTX* pContext = BN_CTX_new();
        BIGNUM* pProduct = BN_new();
        // A failed allocation or multiplication also ends in the plain path, which needs d but
        // gives the same result.
        m_bCrt = pContext != nullptr && pProduct != nullptr && BN_mul(pProduct, m_pP, m_pQ, pContext) == 1 &&
                 BN_cmp(pProduct, m_pN) == 0;
        BN_clear_free(pProduct);
        BN_CTX_free(pContext);
    }
    if (!m_bCrt)
    {
        m_pD = ToBignum(PrivateKey.m_D, true);
        if (m_pD == nullptr || BN_is_zero(m_pD))
        {
            return false;
        }
    }
    BN_CTX* pContext = BN_CTX_new();
    if (pContext == nullptr)
    {
        return false;
    }
    m_pMontN = NewMontgomery(m_pN, pContext);
    if (m_bCrt)
    {
        m_pMontP = NewMontgomery(m_pP, pContext);
        m_pMontQ = NewMontgomery(m_pQ, pContext);
    }
    BN_CTX_free(pContext);
    // The context for n is needed on both paths, since drawing a blinding pair and the final check
    // work modulo n.
    return m_pMontN != nullptr && (!m_bCrt || (m_pMontP != nullptr && m_pMontQ != nullptr));
}

CRsaPrivateOperation::~CRsaPrivateOperation()
{
    for (BIGNUM* x : {m_pN, m_pE, m_pD, m_pP, m_pQ, m_pDP, m_pDQ, m_pQInv, m_pBlind, m_pUnblind})
    {
        // The numbers include the secret exponents and primes, so they are wiped as they are
        // freed.
        BN_clear_free(x);
    }
    for (BN_MONT_CTX* pMont : {m_pMontN, m_pMontP, m_pMontQ})
    {
        BN_MONT_CTX_free(pMont);
    }
}

// Hands out copies of a pair that satisfies A = r^e and Ai = r^-1 mod n. With n = 33, e = 3 and r
// = 2 the pair is 8 and 17; squaring gives 31 and 25, which is the pair for r = 4, so the relation
// survives each reuse.
bool CRsaPrivateOperation::TakeBlinding(BIGNUM* pBlind, BIGNUM* pUnblind, BN_CTX* pContext)
{
    // Held until the copies are made, so that no other thread can change one half of the pair in
    // between.
    std::lock_guard<std::mutex> Lock(m_BlindingMutex);
    bool bReady;
    // A count of 0 means there is no valid pair, either at the start or after a failure. A fresh
    // pair counts as use 1 and is squared for uses 2 to 32; the next call draws again.
    if (m_iBlindingUses == 0 || m_iBlindingUses >= BLINDING_USES)
    {
        // A new pair: r random below n and invertible, A = r^e, Ai = r^-1.
        const SOpenSslThreadStateRelease Release;
        // The flag makes BN_mod_inverse take its constant-time route for the secret r.
        BN_set_flags(m_pBlind, BN_FLG_CONSTTIME);
        BN_set_flags(m_pUnblind, BN_FLG_CONSTTIME);
        bReady = false;
        for (int iTry = 0; iTry < 32 && !bReady; ++iTry)
        {
            bReady = BN_priv_rand_range(m_pBlind, m_pN) == 1 && !BN_is_zero(m_pBlind) &&
                     BN_mod_inverse(m_pUnblind, m_pBlind, m_pN, pContext) != nullptr;
        }
        // The inverse must already have been taken, because this overwrites r with r^e.
        bReady = bReady && BN_mod_exp_mont(m_pBlind, m_pBlind, m_pE, m_pN, pContext, m_pMontN) == 1;
        m_iBlindingUses = bReady ? 1 : 0;
    }
    else
    {
        // Each further use squares both, so that successive bases see unrelated factors.
        bReady = BN_mod_mul(m_pBlind, m_pBlind, m_pBlind, m_pN, pContext) == 1 &&
                 BN_mod_mul(m_pUnblind, m_pUnblind, m_pUnblind, m_pN, pContext) == 1;
        m_iBlindingUses = bReady ? m_iBlindingUses + 1 : 0;
    }
    return bReady && BN_copy(pBlind, m_pBlind) != nullptr && BN_copy(pUnblind, m_pUnblind) != nullptr;
}

bool CRsaPrivateOperation::Decrypt(size_t nLength, uint8_t* pOutput, const uint8_t* pCipher, size_t nCipher)
{
    // Both lengths are cast to int for OpenSSL below; these limits keep the casts in range.
    if (nCipher > static_cast<size_t>(m_iKeyBytes) || nLength > static_cast<size_t>(2 * MP_MAX_LIMBS))
    {
        return false;
    }
    BN_CTX* pContext = BN_CTX_new();
    BIGNUM* pC = BN_bin2bn(pCipher, static_cast<int>(nCipher), nullptr);
    BIGNUM* pBlind = BN_new();
    BIGNUM* pUnblind = BN_new();
    BIGNUM* pBlinded = BN_new();
    BIGNUM* pM1 = BN_new();
    BIGNUM* pM2 = BN_new();
    BIGNUM* pH = BN_new();
    BIGNUM* pCheck = BN_new();
    // The input must be below n: one of the right length can still be too large, and the final
    // comparison with a value reduced mod n could then never match.
    bool bResult = pContext != nullptr && pC != nullptr && pBlind != nullptr && pUnblind != nullptr &&
                   pBlinded != nullptr && pM1 != nullptr && pM2 != nullptr && pH != nullptr &&
                   pCheck != nullptr && BN_cmp(pC, m_pN) < 0;
    if (bResult)
    {
        for (BIGNUM* pSecret : {pC, pBlind, pUnblind, pBlinded, pM1, pM2, pH})
        {
            BN_set_flags(pSecret, BN_FLG_CONSTTIME);
        }
        // The base is blinded by A = r^e, so that the secret exponents see a value the peer does
        // not know; the result is multiplied by r^-1 and checked with the public exponent.
        bResult =
            TakeBlinding(pBlind, pUnblind, pContext) && BN_mod_mul(pBlinded, pC, pBlind, m_pN, pContext) == 1;
        if (bResult && m_bCrt)
        {
            // Recombines the halves as m2 + q * ((m1 - m2) * qinv mod p). With p = 11, q = 3, dp =
            // 7, dq = 1, qinv = 4 and a blinded base of 32, m1 is 10 and m2 is 2, so h is 8 * 4
            // mod 11 = 10 and the result 10 * 3 + 2 = 32.
            bResult = BN_mod(pM1, pBlinded, m_pP, pContext) == 1 &&
                      BN_mod_exp_mont_consttime(pM1, pM1, m_pDP, m_pP, pContext, m_pMontP) == 1 &&
                      BN_mod(pM2, pBlinded, m_pQ, pContext) == 1 &&
                      BN_mod_exp_mont_consttime(pM2, pM2, m_pDQ, m_pQ, pContext, m_pMontQ) == 1 &&
                      BN_mod_sub(pH, pM1, pM2, m_pP, pContext) == 1 &&
                      BN_mod_mul(pH, pH, m_pQInv, m_pP, pContext) == 1 &&
                      BN_mul(pH, pH, m_pQ, pContext) == 1 && BN_add(pH, pH, pM2) == 1;
        }
        else if (bResult)
        {
            bResult = BN_mod_exp_mont_consttime(pH, pBlinded, m_pD, m_pN, pContext, m_pMontN) == 1;
        }
        // Continuing with n = 33 and the pair 8 and 17: input 4 was blinded to 32, and 32 * 17 mod
        // 33 gives 16. The check 16^3 mod 33 returns 4, the input. It comes before the output is
        // written because a wrong CRT half could reveal a factor of n. BN_bn2binpad fills the
        // front with zeros and fails when the result needs more than nLength bytes.
        bResult = bResult && BN_mod_mul(pH, pH, pUnblind, m_pN, pContext) == 1 &&
                  BN_mod_exp_mont(pCheck, pH, m_pE, m_pN, pContext, m_pMontN) == 1 &&
                  BN_cmp(pCheck, pC) == 0 &&
                  BN_bn2binpad(pH, pOutput, static_cast<int>(nLength)) == static_cast<int>(nLength);
    }
    BN_CTX_free(pContext);
    // Reached on success and failure alike, so no path leaves the result or the blinding values in
    // freed memory.
    for (BIGNUM* x : {pC, pBlind, pUnblind, pBlinded, pM1, pM2, pH, pCheck})
    {
        BN_clear_free(x);
    }
    return bResult;
}

} // namespace tvx
