// What both AES CBC directions hold: the key schedule, the key length and the chaining value.
//
// Contract: as IBlockEncoder; the derived classes build their schedule in SetKey and run their
// direction in Process. The destructor wipes the schedule and the chaining value.
//
// Threads: one session's, one thread at a time.
#pragma once

#include "security/Aes.h"
#include "security/IBlockEncoder.h"

namespace tvx
{

class CAESEncoderBase : public IBlockEncoder
{
public:
    explicit CAESEncoderBase(int iKeyLength)
        : m_iKeyLength(iKeyLength)
    {
    }
    ~CAESEncoderBase() override;
    CAESEncoderBase(const CAESEncoderBase&) = delete;
    CAESEncoderBase& operator=(const CAESEncoderBase&) = delete;

    uint8_t* GetIV() override { return m_abChain; }

protected:
    SAesKeySchedule m_Schedule = {};
    int m_iKeyLength;
    uint8_t m_abChain[AES_BLOCK_SIZE] = {};
};

} // namespace tvx
