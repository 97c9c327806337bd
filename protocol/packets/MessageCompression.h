// zlib wrappers for XML messages (level-1 compression into a caller's buffer, decompression into
// a growable block), the CRC-32 of file blocks and a one-call SHA-1 digest.
//
// Contract: CompressMessage writes a complete zlib stream (the same bytes as any zlib at level 1
// with the default window and memory settings) or fails without leaving zlib state behind.
// UncompressMessage grows the block while it is full and input remains, never beyond
// MAX_UNCOMPRESSED_MESSAGE_SIZE, so a small stream that claims to unpack to gigabytes is refused
// before anything of that size is allocated; a stream cut short yields what it decoded so far, and
// empty input is refused with Z_BUF_ERROR.
//
// Threads: any thread, each on its own buffers; CompressMessage goes through the calling thread's
// own CMessageCompressor, which compresses a text sent again right after once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

class CMemBlockPtr;

// The largest text UncompressMessage produces. Real messages stay far below it: an XML message
// on a text conversation is limited to 1 MiB and binary attachments travel in blocks of a few KB.
constexpr int32_t MAX_UNCOMPRESSED_MESSAGE_SIZE = 16 * 1024 * 1024;

// CompressMessage: the output did not fit or some input was left over.
constexpr int COMPRESS_OUTPUT_TOO_SMALL = 1;
// UncompressMessage: the block could not grow (allocation failed or the size limit was reached).
constexpr int UNCOMPRESS_BLOCK_CANNOT_GROW = -1;

// Compresses iInputLength bytes of pInput at level 1 into pOutput, which has *piOutputSize bytes.
// Returns 0 and stores the compressed length in *piOutputSize; COMPRESS_OUTPUT_TOO_SMALL when
// the stream did not fit; otherwise a zlib error code (bad arguments give Z_STREAM_ERROR).
int CompressMessage(void* pOutput, int32_t* piOutputSize, const void* pInput, int32_t iInputLength);

// Decompresses the zlib stream of iInputLength bytes at pInput into Output, which grows first to
// the input length and then doubles while it is full. Returns 0 with the text length in
// *piOutputLength; a zlib error code for a broken or empty stream; UNCOMPRESS_BLOCK_CANNOT_GROW when the
// text does not fit in the block and the block cannot grow.
int UncompressMessage(const void* pInput, int32_t iInputLength, CMemBlockPtr& Output,
                      int32_t* piOutputLength);

// The zlib CRC-32 (started from 0) of uLength bytes, as file blocks carry it.
uint32_t CalculateCrc32(const void* pData, size_t uLength);

// SHA-1 of uLength bytes of pData into the 20 bytes at pResult.
void Sha1Digest(const void* pData, size_t uLength, uint8_t* pResult);

} // namespace tvx
