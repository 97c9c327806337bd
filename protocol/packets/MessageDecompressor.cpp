#include "protocol/packets/MessageDecompressor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <zlib.h>

#include "foundation/MemBlockPtr.h"
#include "protocol/packets/MessageCompression.h"

namespace tvx
{

CMessageDecompressor::~CMessageDecompressor()
{
    Release();
}

CMessageDecompressor& CMessageDecompressor::ForThisThread()
{
    static thread_local CMessageDecompressor Decompressor;
    return Decompressor;
}

void CMessageDecompressor::Release()
{
    if (m_pStream != nullptr)
    {
        inflateEnd(m_pStream);
        delete m_pStream;
        m_pStream = nullptr;
    }
}

int CMessageDecompressor::Start()
{
    if (m_pStream != nullptr)
    {
        return inflateReset(m_pStream);
    }
    m_pStream = new (std::nothrow) z_stream;
    if (m_pStream == nullptr)
    {
        return Z_MEM_ERROR;
    }
    std::memset(m_pStream, 0, sizeof(*m_pStream));
    const int iResult = inflateInit(m_pStream);
    if (iResult != Z_OK)
    {
        // zlib leaves nothing allocated when its initialisation fails.
        delete m_pStream;
        m_pStream = nullptr;
    }
    return iResult;
}

int CMessageDecompressor::Uncompress(const void* pInput, int32_t iInputLength, CMemBlockPtr& Output,
                                     int32_t* piOutputLength)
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
    int iResult = Start();
    if (iResult != Z_OK)
    {
        return iResult;
    }
    z_stream& Stream = *m_pStream;
    int32_t iWanted = std::min(iInputLength, MAX_UNCOMPRESSED_MESSAGE_SIZE);
    if (Output.GetSize() < iWanted && Output.EnsureSize(iWanted) == nullptr)
    {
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
        // Z_FINISH: a message that fits its block is decoded without zlib's window (no window to
        // allocate, no copy of the text into it); one that does not goes on as with Z_NO_FLUSH.
        iResult = inflate(&Stream, Z_FINISH);
        if (iResult == Z_STREAM_END)
        {
            break;
        }
        // Z_BUF_ERROR only says that the stream did not end: with a full block it is grown below.
        if (iResult != Z_OK && iResult != Z_BUF_ERROR)
        {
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
            return UNCOMPRESS_BLOCK_CANNOT_GROW;
        }
        int32_t iNewRoom = static_cast<int32_t>(
            std::min<int64_t>(std::max<int64_t>(int64_t{iRoom} * 2, 256), MAX_UNCOMPRESSED_MESSAGE_SIZE));
        if (Output.GetSize() < iNewRoom && Output.EnsureSize(iNewRoom) == nullptr)
        {
            return UNCOMPRESS_BLOCK_CANNOT_GROW;
        }
        iRoom = iNewRoom;
    }
    *piOutputLength = static_cast<int32_t>(Stream.total_out);
    return Z_OK;
}

} // namespace tvx
