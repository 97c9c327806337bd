// The CRC-32 of zlib (reflected polynomial 0xEDB88320, register inverted before and after), as
// file blocks and PNG chunks carry it.
//
// Contract: UpdateCrc32 continues a CRC over more bytes (start from 0; the result of one call is
// the uiCrc of the next), giving exactly what zlib's crc32 gives. Stretches of 64 bytes and more
// are folded with carry-less multiplication where the processor has it (checked once at run
// time); the rest goes through zlib.
//
// Threads: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

uint32_t UpdateCrc32(uint32_t uiCrc, const void* pData, size_t uLength);

} // namespace tvx
