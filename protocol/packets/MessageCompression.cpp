#include "protocol/packets/MessageCompression.h"

#include <cstring>

#include <zlib.h>

#include "foundation/Crc32.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/Sha1.h"
#include "protocol/packets/MessageDecompressor.h"

namespace tvx
{

int CompressMessage(void* pOutput, int32_t* piOutputSize, const void* pInput, int32_t iInputLength)
{
    if (pOutput == nullptr || piOutputSize == nullptr || *piOutputSize < 0 || iInputLength < 0 ||
        (pInput == nullptr && iInputLength > 0))
    {
        return Z_STREAM_ERROR;
    }
    z_stream Stream;
    std::memset(&Stream, 0, sizeof(Stream));
    int iResult = deflateInit(&Stream, 1);
    if (iResult != Z_OK)
    {
        return iResult;
    }
    Stream.next_in = static_cast<Bytef*>(const_cast<void*>(pInput));
    Stream.avail_in = static_cast<uInt>(iInputLength);
    Stream.next_out = static_cast<Bytef*>(pOutput);
    Stream.avail_out = static_cast<uInt>(*piOutputSize);

    iResult = deflate(&Stream, Z_NO_FLUSH);
    if (iResult != Z_OK || Stream.avail_in != 0)
    {
        deflateEnd(&Stream);
        return iResult != Z_OK ? iResult : COMPRESS_OUTPUT_TOO_SMALL;
    }
    if (deflate(&Stream, Z_FINISH) != Z_STREAM_END)
    {
        deflateEnd(&Stream);
        return COMPRESS_OUTPUT_TOO_SMALL;
    }
    *piOutputSize = static_cast<int32_t>(Stream.total_out);
    return deflateEnd(&Stream);
}

int UncompressMessage(const void* pInput, int32_t iInputLength, CMemBlockPtr& Output, int32_t* piOutputLength)
{
    // A stream of its own, set up and torn down for this one message.
    CMessageDecompressor Decompressor;
    return Decompressor.Uncompress(pInput, iInputLength, Output, piOutputLength);
}

uint32_t CalculateCrc32(const void* pData, size_t uLength)
{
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
