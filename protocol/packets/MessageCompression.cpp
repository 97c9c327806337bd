/*
 * Entry points that hand message bytes to a compressor, a decompressor or the checksum routines.
 * Only compression keeps state between calls, in an object owned by the calling thread.
 */
#include "protocol/packets/MessageCompression.h"

#include <cstring>

#include <zlib.h>

#include "foundation/Crc32.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/Sha1.h"
#include "protocol/packets/MessageCompressor.h"
#include "protocol/packets/MessageDecompressor.h"

namespace tvx
{

int CompressMessage(void* pOutput, int32_t* piOutputSize, const void* pInput, int32_t iInputLength)
{
    return CMessageCompressor::ForThisThread().Compress(pOutput, piOutputSize, pInput, iInputLength);
}

int UncompressMessage(const void* pInput, int32_t iInputLength, CMemBlockPtr& Output, int32_t* piOutputLength)
{
    // A stream of its own, set up and torn down for this one message.
    CMessageDecompressor Decompressor;
    return Decompressor.Uncompress(pInput, iInputLength, Output, piOutputLength);
}

uint32_t CalculateCrc32(const void* pData, size_t uLength)
{
    // Null data gives 0 even with a non-zero length, the same result as an empty block, so a
    // caller cannot tell the two apart from the result.
    if (pData == nullptr || uLength == 0)
    {
        return 0;
    }
    return UpdateCrc32(0, pData, uLength);
}

void Sha1Digest(const void* pData, size_t uLength, uint8_t* pResult)
{
    SSha1Context Context;
    Sha1Init(&Context);
    Sha1Update(&Context, uLength, pData);
    Sha1Final(&Context, SHA1_DIGEST_SIZE, pResult);
}

} // namespace tvx
