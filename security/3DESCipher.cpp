/*
 * Creates the two triple DES directions on the heap; the caller owns the object and gets null when
 * memory runs out.
 */
#include "security/3DESCipher.h"

#include <new>

#include "security/3DESBlockDecoder.h"
#include "security/3DESBlockEncoder.h"

namespace tvx
{

IBlockEncoder* C3DESCipher::CreateEncoder() const
{
    return new (std::nothrow) C3DESBlockEncoder();
}

IBlockEncoder* C3DESCipher::CreateDecoder() const
{
    return new (std::nothrow) C3DESBlockDecoder();
}

} // namespace tvx
