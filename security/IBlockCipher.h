// A block cipher of the secure session's suites: its sizes and its two CBC directions.
//
// Contract: the sizes are in bytes. CreateEncoder and CreateDecoder answer a new encrypting or
// decrypting IBlockEncoder that the caller owns and deletes, or null when no memory could be had.
//
// Threads: a cipher holds only constants and may be used from any thread.
#pragma once

#include <cstddef>

namespace tvx
{

class IBlockEncoder;

class IBlockCipher
{
public:
    virtual size_t GetBlockSize() const = 0;
    virtual size_t GetKeySize() const = 0;
    virtual size_t GetIVSize() const = 0;
    virtual IBlockEncoder* CreateEncoder() const = 0;
    virtual IBlockEncoder* CreateDecoder() const = 0;
    virtual ~IBlockCipher() = default;
};

} // namespace tvx
