// Triple DES with three independent keys (encrypt-decrypt-encrypt) in CBC: block 8, key 24, IV 8.
//
// Contract: as IBlockCipher; the encoder is a C3DESBlockEncoder, the decoder a C3DESBlockDecoder.
//
// Threads: constants only; any thread.
#pragma once

#include "security/IBlockCipher.h"

namespace tvx
{

class C3DESCipher : public IBlockCipher
{
public:
    size_t GetBlockSize() const override { return 8; }
    size_t GetKeySize() const override { return 24; }
    size_t GetIVSize() const override { return 8; }
    IBlockEncoder* CreateEncoder() const override;
    IBlockEncoder* CreateDecoder() const override;
};

} // namespace tvx
