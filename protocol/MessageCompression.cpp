#include "protocol/MessageCompression.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "foundation/MemBlockPtr.h"
#include "foundation/Sha1.h"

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
    if (piOutputLength == nullptr || iInputLength < 0 || (pInput == nullptr && iInputLength > 0))
    {
        return Z_STREAM_ERROR;
    }
    *piOutputLength = 0;
    if (iInputLength == 0)
    {
        // No stream at all is no empty message: inflate reports it as a stream cut before it began,
        // whatever room the block has.
        return Z_BUF_ERROR;
    }
    z_stream Stream;
    std::memset(&Stream, 0, sizeof(Stream));
    int iResult = inflateInit(&Stream);
    if (iResult != Z_OK)
    {
        return iResult;
    }
    int32_t iWanted = std::min(iInputLength, MAX_UNCOMPRESSED_MESSAGE_SIZE);
    if (Output.GetSize() < iWanted && Output.EnsureSize(iWanted) == nullptr)
    {
        inflateEnd(&Stream);
        return UNCOMPRESS_BLOCK_CANNOT_GROW;
    }
    // A block larger than the limit (reused from elsewhere) is used only up to the limit.
    int32_t iRoom = std::min(Output.GetSize(), MAX_UNCOMPRESSED_MESSAGE_SIZE);
    Stream.next_in = static_cast<Bytef*>(const_cast<void*>(pInput));
    Stream.avail_in = static_cast<uInt>(iInputLength);
    for (;;)
    {
        Stream.next_out = Output.GetData() + Stream.total_out;
        Stream.avail_out = static_cast<uInt>(iRoom - static_cast<int32_t>(Stream.total_out));
        iResult = inflate(&Stream, Z_NO_FLUSH);
        if (iResult == Z_STREAM_END)
        {
            break;
        }
        // Z_BUF_ERROR only says that no progress was possible: with a full block it is grown below.
        if (iResult != Z_OK && iResult != Z_BUF_ERROR)
        {
            inflateEnd(&Stream);
            return iResult;
        }
        // Input used up with room to spare: the stream was cut short, keep what it gave. With
        // the block full, inflate may still hold output, so the block grows even then.
        if (Stream.avail_out != 0)
        {
            break;
        }
        if (iRoom >= MAX_UNCOMPRESSED_MESSAGE_SIZE)
        {
            inflateEnd(&Stream);
            return UNCOMPRESS_BLOCK_CANNOT_GROW;
        }
        int32_t iNewRoom = static_cast<int32_t>(
            std::min<int64_t>(std::max<int64_t>(int64_t{iRoom} * 2, 256), MAX_UNCOMPRESSED_MESSAGE_SIZE));
        if (Output.GetSize() < iNewRoom && Output.EnsureSize(iNewRoom) == nullptr)
        {
            inflateEnd(&Stream);
            return UNCOMPRESS_BLOCK_CANNOT_GROW;
        }
        iRoom = iNewRoom;
    }
    *piOutputLength = static_cast<int32_t>(Stream.total_out);
    return inflateEnd(&Stream);
}

uint32_t CalculateCrc32(const void* pData, size_t uLength)
{
    if (pData == nullptr || uLength == 0)
    {
        return 0;
    }
    return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef*>(pData), uLength));
}

void Sha1Digest(const void* pData, size_t uLength, uint8_t* pResult)
{
    SSha1Context Context;
    Sha1Init(&Context);
    Sha1Update(&Context, uLength, pData);
    Sha1Final(&Context, SHA1_DIGEST_SIZE, pResult);
}

} // namespace tvx
