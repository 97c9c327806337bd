/*
 * Creates AES encoders and decoders with the cipher's key length; the caller owns them and gets
 * null when memory runs out.
 */
#include "security/AESCipher.h"

#include <new>

#include "security/AESDecoder.h"
#include "security/AESEncoder.h"

namespace tvx
{

IBlockEncoder* CAESCipher::CreateEncoder() const
{
    return new (std::nothrow) CAESEncoder(static_cast<int>(m_nKeyLength));
}

IBlockEncoder* CAESCipher::CreateDecoder() const
{
    return new (std::nothrow) CAESDecoder(static_cast<int>(m_nKeyLength));
}

} // namespace tvx
