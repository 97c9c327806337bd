// One direction of a block cipher in CBC mode: a key schedule and the running chaining value.
//
// Contract: SetKey takes the cipher's key size and IV size in bytes (IBlockCipher tells them) and sets
// the chaining value to the IV. Process works through n bytes of whole blocks from pInput to pOutput,
// which may be the same buffer; a trailing part of a block is neither read nor written. The chaining
// value is left at the last ciphertext block, so consecutive calls continue one CBC stream. GetIV
// answers the chaining value's address; the caller may read it and overwrite it (block size bytes).
// The destructor wipes the key schedule and the chaining value.
//
// Threads: an encoder belongs to one session, which calls it on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

class IBlockEncoder
{
public:
    virtual void SetKey(const uint8_t* pKey, const uint8_t* pIV) = 0;
    virtual void Process(const uint8_t* pInput, uint8_t* pOutput, size_t n) = 0;
    virtual uint8_t* GetIV() = 0;
    virtual ~IBlockEncoder() = default;
};

} // namespace tvx
