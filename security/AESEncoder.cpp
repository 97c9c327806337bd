/*
 * Encrypts whole AES blocks in CBC; SetKey must come first, as it builds the encryption schedule
 * and restarts the chain.
 */
#include "security/AESEncoder.h"

#include <cstring>

namespace tvx
{

void CAESEncoder::SetKey(const uint8_t* pKey, const uint8_t* pIV)
{
    memcpy(m_abChain, pIV, AES_BLOCK_SIZE);
    AesExpandKey(&m_Schedule, m_iKeyLength, pKey);
}

void CAESEncoder::Process(const uint8_t* pInput, uint8_t* pOutput, size_t n)
{
    AesCbcEncrypt(&m_Schedule, m_abChain, pInput, pOutput, n / AES_BLOCK_SIZE);
}

} // namespace tvx
