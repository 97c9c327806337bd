/*
 * Runs triple DES in CBC over whole blocks; SetKey must come before Process, which works from the
 * schedules and chaining value stored there.
 */
#include "security/3DESEncoderBase.h"

#include <cstring>

#include "platform/statereport/StateReport.h"

namespace tvx
{

C3DESEncoderBase::~C3DESEncoderBase()
{
    // explicit_bzero is not optimised away, as a memset on a dying object may be.
    explicit_bzero(m_aSchedules, sizeof(m_aSchedules));
    explicit_bzero(m_abChain, sizeof(m_abChain));
}

void C3DESEncoderBase::SetKey(const uint8_t* pKey, const uint8_t* pIV)
{
    // A weak key is the peer's choice to make; the cipher takes it.
    for (int i = 0; i < 3; ++i)
    {
        DesSetKey(&m_aSchedules[i], pKey + DES_KEY_SIZE * i);
    }
    memcpy(m_abChain, pIV, DES_BLOCK_SIZE);
}

void C3DESEncoderBase::Process(const uint8_t* pInput, uint8_t* pOutput, size_t n)
{
    if (m_iMode == MODE_ENCRYPT)
    {
        // Only whole blocks count: n = 20 gives 2 blocks and leaves 4 bytes unprocessed.
        TripleDesCbcEncrypt(m_aSchedules, m_abChain, pInput, pOutput, n / DES_BLOCK_SIZE);
    }
    else if (m_iMode == MODE_DECRYPT)
    {
        TripleDesCbcDecrypt(m_aSchedules, m_abChain, pInput, pOutput, n / DES_BLOCK_SIZE);
    }
    else
    {
        FatalProgramError("Invalid encryption option");
    }
}

} // namespace tvx
