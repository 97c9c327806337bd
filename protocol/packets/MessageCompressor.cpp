#include "protocol/packets/MessageCompressor.h"

#include <cstring>

#include <zlib.h>

#include "protocol/packets/MessageCompression.h"

namespace tvx
{

namespace
{

int Deflate(void* pOutput, int32_t* piOutputSize, const void* pInput, int32_t iInputLength)
{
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

} // namespace

CMessageCompressor& CMessageCompressor::ForThisThread()
{
    static thread_local CMessageCompressor Compressor;
    return Compressor;
}

int CMessageCompressor::Compress(void* pOutput, int32_t* piOutputSize, const void* pInput,
                                 int32_t iInputLength)
{
    if (pOutput == nullptr || piOutputSize == nullptr || *piOutputSize < 0 || iInputLength < 0 ||
        (pInput == nullptr && iInputLength > 0))
    {
        return Z_STREAM_ERROR;
    }
    const size_t uLength = static_cast<size_t>(iInputLength);
    if (m_bRemembered && m_Text.size() == uLength && m_Stream.size() <= static_cast<size_t>(*piOutputSize) &&
        (uLength == 0 || std::memcmp(m_Text.data(), pInput, uLength) == 0))
    {
        if (!m_Stream.empty())
        {
            std::memcpy(pOutput, m_Stream.data(), m_Stream.size());
        }
        *piOutputSize = static_cast<int32_t>(m_Stream.size());
        return 0;
    }
    const int iResult = Deflate(pOutput, piOutputSize, pInput, iInputLength);
    m_bRemembered = false;
    if (iResult == 0 && iInputLength <= MEMO_LIMIT)
    {
        const uint8_t* pText = static_cast<const uint8_t*>(pInput);
        const uint8_t* pStream = static_cast<const uint8_t*>(pOutput);
        m_Text.assign(pText, pText + uLength);
        m_Stream.assign(pStream, pStream + *piOutputSize);
        m_bRemembered = true;
    }
    return iResult;
}

} // namespace tvx
