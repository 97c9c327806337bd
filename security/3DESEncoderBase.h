// The triple DES CBC object: three DES key schedules, the chaining value and the direction.
//
// Contract: SetKey takes 24 key bytes (keys 1, 2 and 3 in turn; weak DES keys are accepted) and an
// 8-byte IV. Process encrypts with mode 1 (EDE per block) and decrypts with mode 0 (DED per block);
// any other mode is reported through FatalProgramError ("Invalid encryption option") and nothing is
// read or written. Otherwise as IBlockEncoder.
//
// Threads: one session's, one thread at a time.
#pragma once

#include "security/Des.h"
#include "security/IBlockEncoder.h"

namespace tvx
{

class C3DESEncoderBase : public IBlockEncoder
{
public:
    static constexpr int MODE_DECRYPT = 0;
    static constexpr int MODE_ENCRYPT = 1;

    explicit C3DESEncoderBase(int iMode)
        : m_iMode(iMode)
    {
    }
    ~C3DESEncoderBase() override;
    C3DESEncoderBase(const C3DESEncoderBase&) = delete;
    C3DESEncoderBase& operator=(const C3DESEncoderBase&) = delete;

    void SetKey(const uint8_t* pKey, const uint8_t* pIV) override;
    void Process(const uint8_t* pInput, uint8_t* pOutput, size_t n) override;
    uint8_t* GetIV() override { return m_abChain; }

private:
    int m_iMode;
    SDesKeySchedule m_aSchedules[3] = {};
    uint8_t m_abChain[DES_BLOCK_SIZE] = {};
};

} // namespace tvx
