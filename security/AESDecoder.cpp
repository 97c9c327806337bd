/*
 * Decrypts whole AES blocks in CBC; SetKey must come first, as it builds the decryption schedule
 * and restarts the chain.
 */
#include "security/AESDecoder.h"

#include <cstring>

namespace tvx
{

void CAESDecoder::SetKey(const uint8_t* pKey, const uint8_t* pIV)
{
    memcpy(m_abChain, pIV, AES_BLOCK_SIZE);
    AesExpandDecryptKey(&m_Schedule, m_iKeyLength, pKey);
}

void CAESDecoder::Process(const uint8_t* pInput, uint8_t* pOutput, size_t n)
{
    AesCbcDecrypt(&m_Schedule, m_abChain, pInput, pOutput, n / AES_BLOCK_SIZE);
}

} // namespace tvx
