// The decrypting direction of AES in CBC (see CAESEncoderBase).
//
// Threads: one session's, one thread at a time.
#pragma once

#include "security/AESEncoderBase.h"

namespace tvx
{

class CAESDecoder : public CAESEncoderBase
{
public:
    explicit CAESDecoder(int iKeyLength)
        : CAESEncoderBase(iKeyLength)
    {
    }

    void SetKey(const uint8_t* pKey, const uint8_t* pIV) override;
    void Process(const uint8_t* pInput, uint8_t* pOutput, size_t n) override;
};

} // namespace tvx
