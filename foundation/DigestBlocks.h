// The block buffering and padding that MD5 and SHA-1 share.
//
// Both digests take the message in 64-byte blocks, count the blocks compressed so far in two
// words, and end the message with 0x80, zeros and its length in bits in the last 8 bytes of a
// block: MD5 writes that length little-endian, SHA-1 big-endian. A context type offers
// m_auiState, m_uiBlockCountLow, m_uiBlockCountHigh, m_abBuffer (64 bytes) and m_uiBufferedBytes;
// Transform compresses whole blocks into the state.
//
// Threads: a context belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tvx
{

constexpr size_t DIGEST_BLOCK_SIZE = 64;

using FDigestTransform = void (*)(uint32_t* puiState, const uint8_t* pBlocks, size_t nBlocks);

template <typename TContext>
uint64_t GetDigestBlockCount(const TContext* pContext)
{
    return (uint64_t(pContext->m_uiBlockCountHigh) << 32) | pContext->m_uiBlockCountLow;
}

template <typename TContext>
void AddDigestBlocks(TContext* pContext, uint64_t uiBlocks)
{
    const uint64_t uiCount = GetDigestBlockCount(pContext) + uiBlocks;
    pContext->m_uiBlockCountLow = uint32_t(uiCount);
    pContext->m_uiBlockCountHigh = uint32_t(uiCount >> 32);
}

// Adds n message bytes: whole blocks are compressed straight from the caller's bytes, a partial
// block waits in the context's buffer.
template <typename TContext, FDigestTransform Transform>
void UpdateDigestBlocks(TContext* pContext, size_t n, const void* pBytes)
{
    if (n == 0)
    {
        return;
    }
    const uint8_t* pData = static_cast<const uint8_t*>(pBytes);
    if (pContext->m_uiBufferedBytes > 0)
    {
        size_t nTake = DIGEST_BLOCK_SIZE - pContext->m_uiBufferedBytes;
        if (nTake > n)
        {
            nTake = n;
        }
        memcpy(pContext->m_abBuffer + pContext->m_uiBufferedBytes, pData, nTake);
        pContext->m_uiBufferedBytes += uint32_t(nTake);
        pData += nTake;
        n -= nTake;
        if (pContext->m_uiBufferedBytes < DIGEST_BLOCK_SIZE)
        {
            return;
        }
        Transform(pContext->m_auiState, pContext->m_abBuffer, 1);
        AddDigestBlocks(pContext, 1);
        pContext->m_uiBufferedBytes = 0;
    }
    const size_t nBlocks = n / DIGEST_BLOCK_SIZE;
    if (nBlocks > 0)
    {
        Transform(pContext->m_auiState, pData, nBlocks);
        AddDigestBlocks(pContext, nBlocks);
        pData += nBlocks * DIGEST_BLOCK_SIZE;
        n -= nBlocks * DIGEST_BLOCK_SIZE;
    }
    if (n > 0)
    {
        memcpy(pContext->m_abBuffer, pData, n);
        pContext->m_uiBufferedBytes = uint32_t(n);
    }
}

// Pads the message and compresses the last block or two; the state then holds the digest. The
// length in bits is taken modulo 2^64, as both standards ask.
template <typename TContext, FDigestTransform Transform>
void FinishDigestBlocks(TContext* pContext, bool bBigEndianLength)
{
    const uint64_t uiBits =
        GetDigestBlockCount(pContext) * (DIGEST_BLOCK_SIZE * 8) + uint64_t(pContext->m_uiBufferedBytes) * 8;
    uint32_t uiUsed = pContext->m_uiBufferedBytes;
    pContext->m_abBuffer[uiUsed++] = 0x80;
    if (uiUsed > DIGEST_BLOCK_SIZE - 8)
    {
        memset(pContext->m_abBuffer + uiUsed, 0, DIGEST_BLOCK_SIZE - uiUsed);
        Transform(pContext->m_auiState, pContext->m_abBuffer, 1);
        uiUsed = 0;
    }
    memset(pContext->m_abBuffer + uiUsed, 0, DIGEST_BLOCK_SIZE - 8 - uiUsed);
    for (size_t i = 0; i < 8; ++i)
    {
        const size_t iPlace = bBigEndianLength ? DIGEST_BLOCK_SIZE - 1 - i : DIGEST_BLOCK_SIZE - 8 + i;
        pContext->m_abBuffer[iPlace] = uint8_t(uiBits >> (8 * i));
    }
    Transform(pContext->m_auiState, pContext->m_abBuffer, 1);
}

} // namespace tvx
