// Digest descriptors and the keyed MAC (HMAC, RFC 2104) over either digest.
//
// HashDescriptor is one constant record per digest ("md5", "sha1") with the sizes and the three
// context functions, so that the HMAC and the TLS PRF are written once for both. HmacContext keeps
// the outer and inner contexts after SetKey, so each message costs two compressions less, and
// Final leaves it ready to MAC the next message under the same key.
//
// Contract: SetHash once (false when the memory cannot be had), SetKey before Update and Final;
// Final writes the first n bytes of the MAC (at most the digest size) and answers false when no
// hash or key was given. Size limits (block above 128 or digest above 64 bytes) are reported
// through FatalProgramError ("invalid allocation") and the operation goes no further.
//
// Threads: an HmacContext belongs to one thread at a time; the descriptors are constant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/MemBlockPtr.h"

namespace tvx
{

struct HashDescriptor
{
    const char* m_szName;
    size_t m_nContextSize;
    size_t m_nDigestSize;
    size_t m_nBlockSize;
    void (*m_pfnInit)(void* pContext);
    void (*m_pfnUpdate)(void* pContext, size_t n, const void* pBytes);
    void (*m_pfnFinal)(void* pContext, size_t n, uint8_t* pOutput);
};

extern const HashDescriptor g_Md5HashDescriptor;
extern const HashDescriptor g_Sha1HashDescriptor;

// The largest block and digest the HMAC functions take.
constexpr size_t HMAC_MAX_BLOCK_SIZE = 128;
constexpr size_t HMAC_MAX_DIGEST_SIZE = 64;

// The three contexts are each of the descriptor's context size.
bool HmacInit(void* pOuter, void* pInner, void* pWork, const HashDescriptor* pDescriptor, size_t nKey,
              const void* pKey);
void HmacUpdate(void* pWork, const HashDescriptor* pDescriptor, size_t n, const void* pBytes);
bool HmacFinal(void* pOuter, void* pInner, void* pWork, const HashDescriptor* pDescriptor, size_t n,
               uint8_t* pOutput);

class HmacContext
{
public:
    HmacContext() = default;
    ~HmacContext();
    HmacContext(const HmacContext&) = delete;
    HmacContext& operator=(const HmacContext&) = delete;

    bool SetHash(const HashDescriptor* pDescriptor);
    bool SetKey(size_t nKey, const void* pKey);
    void Update(size_t n, const void* pBytes);
    bool Final(size_t n, uint8_t* pOutput);

    const HashDescriptor* GetHash() const { return m_pDescriptor; }

private:
    void Wipe();

    CMemBlockPtr m_Contexts;
    void* m_pOuter = nullptr;
    void* m_pInner = nullptr;
    void* m_pWork = nullptr;
    const HashDescriptor* m_pDescriptor = nullptr;
    bool m_bKeyed = false;
};

} // namespace tvx
