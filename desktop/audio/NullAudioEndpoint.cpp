/*
 * Discards output by leaving the buffer untouched, and answers input with zeroed bytes.
 */
#include "desktop/audio/NullAudioEndpoint.h"

#include <cstring>

namespace tvx
{

bool CNullAudioEndpoint::Transfer(uint8_t* pbData, int iSize)
{
    if (!m_bOutput && iSize > 0)
        std::memset(pbData, 0, static_cast<size_t>(iSize));
    return true;
}

} // namespace tvx
