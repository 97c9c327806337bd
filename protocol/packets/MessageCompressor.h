// CMessageCompressor: level-1 compression of messages that remembers the last text it compressed
// and its stream, so that one message handed to many conversations in a row (a device's statistics
// to each of its monitors every second) is compressed once instead of once per conversation: zlib's
// set-up for each message costs far more than a comparison of the text.
//
// Contract: Compress keeps CompressMessage's contract exactly (MessageCompression.h): the same
// bytes, results and failures, whatever it compressed before. A remembered stream is used only for
// a text equal byte for byte to the one it came from and only when it fits the caller's room; any
// other call compresses. Texts longer than MEMO_LIMIT are compressed and not remembered, so the
// object never holds more than about twice that. The zlib stream is set up at the first
// compression and reset for each next one (the same bytes as a fresh stream, without its set-up's
// allocations), so a compressor that compressed anything holds zlib's state (about 270 KB) until it
// is destroyed. ForThisThread gives the calling thread's own compressor, freed when the thread ends.
//
// Threads: one thread at a time; ForThisThread's object belongs to the thread that asked for it.
#pragma once

#include <cstdint>
#include <vector>

struct z_stream_s;

namespace tvx
{

class CMessageCompressor
{
public:
    // The longest text remembered; longer ones are rare and worth their own compression.
    static constexpr int32_t MEMO_LIMIT = 16 * 1024;

    // The calling thread's compressor.
    static CMessageCompressor& ForThisThread();

    CMessageCompressor() = default;
    CMessageCompressor(const CMessageCompressor&) = delete;
    CMessageCompressor& operator=(const CMessageCompressor&) = delete;
    ~CMessageCompressor();

    int Compress(void* pOutput, int32_t* piOutputSize, const void* pInput, int32_t iInputLength);

private:
    int Deflate(void* pOutput, int32_t* piOutputSize, const void* pInput, int32_t iInputLength);

    z_stream_s* m_pDeflater = nullptr; // set up at the first compression
    std::vector<uint8_t> m_Text;
    std::vector<uint8_t> m_Stream;
    bool m_bRemembered = false;
};

} // namespace tvx
