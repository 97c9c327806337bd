// The decrypting direction of triple DES in CBC (see C3DESEncoderBase).
//
// Threads: one session's, one thread at a time.
#pragma once

#include "security/3DESEncoderBase.h"

namespace tvx
{

class C3DESBlockDecoder : public C3DESEncoderBase
{
public:
    C3DESBlockDecoder()
        : C3DESEncoderBase(MODE_DECRYPT)
    {
    }
};

} // namespace tvx
