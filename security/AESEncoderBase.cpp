/*
 * Wipes key material with explicit_bzero, which the compiler may not drop.
 */
#include "security/AESEncoderBase.h"

#include <cstring>

namespace tvx
{

CAESEncoderBase::~CAESEncoderBase()
{
    explicit_bzero(&m_Schedule, sizeof(m_Schedule));
    explicit_bzero(m_abChain, sizeof(m_abChain));
}

} // namespace tvx
