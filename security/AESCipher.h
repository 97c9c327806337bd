// AES in CBC: block 16, IV 16, and the key length given at construction (16 for AES-128, 32 for
// AES-256; 24 gives AES-192).
//
// Contract: as IBlockCipher; the encoder is a CAESEncoder, the decoder a CAESDecoder, both with the
// cipher's key length.
//
// Threads: constants only; any thread.
#pragma once

#include "security/IBlockCipher.h"

namespace tvx
{

class CAESCipher : public IBlockCipher
{
public:
    explicit CAESCipher(size_t nKeyLength)
        : m_nKeyLength(nKeyLength)
    {
    }

    size_t GetBlockSize() const override { return 16; }
    size_t GetKeySize() const override { return m_nKeyLength; }
    size_t GetIVSize() const override { return 16; }
    IBlockEncoder* CreateEncoder() const override;
    IBlockEncoder* CreateDecoder() const override;

private:
    size_t m_nKeyLength;
};

} // namespace tvx
