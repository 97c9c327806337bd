/*
 * Turns a message into a complete zlib stream, or copies out the previous one when the same text
 * comes again. Compress checks the arguments and the remembered pair first; on a miss Deflate runs
 * the long-lived zlib stream, and a short enough result replaces the pair.
 */
#include "protocol/packets/MessageCompressor.h"

#include <cstring>

#include <zlib.h>

#include "protocol/packets/MessageCompression.h"

namespace tvx
{

CMessageCompressor::~CMessageCompressor()
{
    if (m_pDeflater)
    {
        deflateEnd(m_pDeflater);
        delete m_pDeflater;
    }
}

int CMessageCompressor::Deflate(void* pOutput, int32_t* piOutputSize, const void* pInput,
                                int32_t iInputLength)
{
    // A stream that will not reset (its state was broken) is set up anew.
    if (m_pDeflater && deflateReset(m_pDeflater) != Z_OK)
    {
        deflateEnd(m_pDeflater);
        delete m_pDeflater;
        m_pDeflater = nullptr;
    }
    if (!m_pDeflater)
    {
        // Zeroed fields make zlib use its default allocators. The member is set only after
        // deflateInit succeeds, so the destructor never ends a stream that was not set up.
        z_stream* pStream = new z_stream{};
        const int iResult = deflateInit(pStream, 1);
        if (iResult != Z_OK)
        {
            delete pStream;
            return iResult;
        }
        m_pDeflater = pStream;
    }
    z_stream& Stream = *m_pDeflater;
    Stream.next_in = static_cast<Bytef*>(const_cast<void*>(pInput));
    Stream.avail_in = static_cast<uInt>(iInputLength);
    Stream.next_out = static_cast<Bytef*>(pOutput);
    Stream.avail_out = static_cast<uInt>(*piOutputSize);

    const int iResult = deflate(&Stream, Z_NO_FLUSH);
    if (iResult != Z_OK || Stream.avail_in != 0)
    {
        return iResult != Z_OK ? iResult : COMPRESS_OUTPUT_TOO_SMALL;
    }
    // Z_OK here means output is still pending for lack of room. The stream is left half-finished,
    // and the deflateReset of the next call discards it.
    if (deflate(&Stream, Z_FINISH) != Z_STREAM_END)
    {
        return COMPRESS_OUTPUT_TOO_SMALL;
    }
    *piOutputSize = static_cast<int32_t>(Stream.total_out);
    return Z_OK;
}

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
    // Length is compared before content, and memcmp is skipped for empty text, whose pointer may
    // be null. If the remembered stream exceeds the caller's room, Deflate runs and reports the
    // failure.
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
    // Cleared before the vectors change, so an assign that throws cannot leave a mismatched text
    // and stream marked as valid.
    m_bRemembered = false;
    // A text of 16384 bytes is still remembered, one of 16385 is not. By now Deflate has replaced
    // *piOutputSize with the compressed length, which bounds the copy below.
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
