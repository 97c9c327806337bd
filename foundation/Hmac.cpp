/*
 * Computes HMACs over a digest chosen at run time through a table of function pointers. HmacInit
 * absorbs the key into an outer and an inner context, HmacUpdate feeds the message to a working
 * copy of the inner one, and HmacFinal combines both and restores the working copy. HmacContext
 * holds the three contexts in a single memory block and enforces the order SetHash, SetKey,
 * Update, Final through its descriptor and keyed flag.
 */
#include "foundation/Hmac.h"

#include <cstring>

#include "foundation/Md5.h"
#include "foundation/Sha1.h"
#include "platform/statereport/StateReport.h"

namespace tvx
{

namespace
{

// Keys and pads are secrets; the compiler must not drop their erasure as a dead store.
void WipeSecret(void* pBytes, size_t n)
{
    if (n > 0)
    {
        explicit_bzero(pBytes, n);
    }
}

} // namespace

// Lambdas without captures convert to plain function pointers. Each casts the untyped context
// back, so callers must pass memory of at least m_nContextSize bytes.
const HashDescriptor g_Md5HashDescriptor = {
    "md5",
    sizeof(SMd5Context),
    MD5_DIGEST_SIZE,
    MD5_BLOCK_SIZE,
    [](void* pContext) { Md5Init(static_cast<SMd5Context*>(pContext)); },
    [](void* pContext, size_t n, const void* pBytes)
    { Md5Update(static_cast<SMd5Context*>(pContext), n, pBytes); },
    [](void* pContext, size_t n, uint8_t* pOutput)
    { Md5Final(static_cast<SMd5Context*>(pContext), n, pOutput); },
};

const HashDescriptor g_Sha1HashDescriptor = {
    "sha1",
    sizeof(SSha1Context),
    SHA1_DIGEST_SIZE,
    SHA1_BLOCK_SIZE,
    [](void* pContext) { Sha1Init(static_cast<SSha1Context*>(pContext)); },
    [](void* pContext, size_t n, const void* pBytes)
    { Sha1Update(static_cast<SSha1Context*>(pContext), n, pBytes); },
    [](void* pContext, size_t n, uint8_t* pOutput)
    { Sha1Final(static_cast<SSha1Context*>(pContext), n, pOutput); },
};

bool HmacInit(void* pOuter, void* pInner, void* pWork, const HashDescriptor* pDescriptor, size_t nKey,
              const void* pKey)
{
    const size_t nBlock = pDescriptor->m_nBlockSize;
    // abPad has a fixed size, so a larger block would overrun it.
    if (nBlock > HMAC_MAX_BLOCK_SIZE)
    {
        FatalProgramError("invalid allocation");
        return false;
    }
    pDescriptor->m_pfnInit(pOuter);
    pDescriptor->m_pfnInit(pInner);

    uint8_t abKeyDigest[HMAC_MAX_DIGEST_SIZE];
    const uint8_t* pKeyBytes = static_cast<const uint8_t*>(pKey);
    // A key longer than the block is replaced by its digest: with SHA-1, a 100-byte key becomes 20
    // bytes. pWork is free to serve as scratch here because it receives its real content only at
    // the end.
    if (nKey > nBlock)
    {
        if (pDescriptor->m_nDigestSize > HMAC_MAX_DIGEST_SIZE)
        {
            FatalProgramError("invalid allocation");
            return false;
        }
        pDescriptor->m_pfnInit(pWork);
        pDescriptor->m_pfnUpdate(pWork, nKey, pKey);
        pDescriptor->m_pfnFinal(pWork, pDescriptor->m_nDigestSize, abKeyDigest);
        pKeyBytes = abKeyDigest;
        nKey = pDescriptor->m_nDigestSize;
    }

    uint8_t abPad[HMAC_MAX_BLOCK_SIZE];
    memset(abPad, 0x5C, nBlock);
    // Pad bytes beyond the key keep 0x5C, which equals padding the key with zeros. A key byte of
    // 0x0B gives 0x57 here and 0x3D in the inner pad.
    for (size_t i = 0; i < nKey; ++i)
    {
        abPad[i] ^= pKeyBytes[i];
    }
    pDescriptor->m_pfnUpdate(pOuter, nBlock, abPad);
    memset(abPad, 0x36, nBlock);
    for (size_t i = 0; i < nKey; ++i)
    {
        abPad[i] ^= pKeyBytes[i];
    }
    pDescriptor->m_pfnUpdate(pInner, nBlock, abPad);
    WipeSecret(abPad, sizeof(abPad));
    WipeSecret(abKeyDigest, sizeof(abKeyDigest));

    // Contexts are duplicated byte by byte here and in HmacFinal, so a digest's context must be
    // plain data without pointers into itself.
    memcpy(pWork, pInner, pDescriptor->m_nContextSize);
    return true;
}

void HmacUpdate(void* pWork, const HashDescriptor* pDescriptor, size_t n, const void* pBytes)
{
    pDescriptor->m_pfnUpdate(pWork, n, pBytes);
}

bool HmacFinal(void* pOuter, void* pInner, void* pWork, const HashDescriptor* pDescriptor, size_t n,
               uint8_t* pOutput)
{
    const size_t nDigest = pDescriptor->m_nDigestSize;
    if (nDigest > HMAC_MAX_DIGEST_SIZE)
    {
        FatalProgramError("invalid allocation");
        return false;
    }
    uint8_t abInnerHash[HMAC_MAX_DIGEST_SIZE];
    // The inner digest is taken at full length and saved, since the next line overwrites pWork
    // with the outer context. Only the final output is cut to n bytes.
    pDescriptor->m_pfnFinal(pWork, nDigest, abInnerHash);
    memcpy(pWork, pOuter, pDescriptor->m_nContextSize);
    pDescriptor->m_pfnUpdate(pWork, nDigest, abInnerHash);
    pDescriptor->m_pfnFinal(pWork, n < nDigest ? n : nDigest, pOutput);
    // Ready for the next message under the same key.
    memcpy(pWork, pInner, pDescriptor->m_nContextSize);
    WipeSecret(abInnerHash, sizeof(abInnerHash));
    return true;
}

HmacContext::~HmacContext()
{
    // The destructor body runs before m_Contexts is destroyed, so the memory is still there to
    // erase.
    Wipe();
}

void HmacContext::Wipe()
{
    if (m_pOuter != nullptr && m_pDescriptor != nullptr)
    {
        // m_pOuter is the start of the block, so three context sizes cover the inner and working
        // contexts too.
        WipeSecret(m_pOuter, 3 * m_pDescriptor->m_nContextSize);
    }
    m_bKeyed = false;
}

bool HmacContext::SetHash(const HashDescriptor* pDescriptor)
{
    // Must come before the descriptor is replaced, because the old context size determines how
    // much is erased.
    Wipe();
    m_pDescriptor = nullptr;
    m_pOuter = m_pInner = m_pWork = nullptr;
    if (pDescriptor == nullptr)
    {
        return false;
    }
    const size_t nContext = pDescriptor->m_nContextSize;
    // For a context size of 96 the block has 288 bytes, with the contexts at offsets 0, 96 and
    // 192.
    uint8_t* pBlock = m_Contexts.Resize(static_cast<int32_t>(3 * nContext));
    if (pBlock == nullptr)
    {
        return false;
    }
    m_pDescriptor = pDescriptor;
    m_pOuter = pBlock;
    m_pInner = pBlock + nContext;
    m_pWork = pBlock + 2 * nContext;
    return true;
}

bool HmacContext::SetKey(size_t nKey, const void* pKey)
{
    if (m_pDescriptor == nullptr)
    {
        return false;
    }
    // May be called again to change the key, as HmacInit starts the contexts afresh. A failure
    // leaves the object unkeyed.
    m_bKeyed = HmacInit(m_pOuter, m_pInner, m_pWork, m_pDescriptor, nKey, pKey);
    return m_bKeyed;
}

void HmacContext::Update(size_t n, const void* pBytes)
{
    // Without a key the bytes are silently ignored; the caller learns of it when Final returns
    // false.
    if (m_bKeyed)
    {
        HmacUpdate(m_pWork, m_pDescriptor, n, pBytes);
    }
}

bool HmacContext::Final(size_t n, uint8_t* pOutput)
{
    if (!m_bKeyed)
    {
        return false;
    }
    return HmacFinal(m_pOuter, m_pInner, m_pWork, m_pDescriptor, n, pOutput);
}

} // namespace tvx
