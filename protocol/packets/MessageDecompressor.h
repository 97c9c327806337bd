// CMessageDecompressor: one zlib inflate stream used for message after message, so that a reader
// of many small compressed messages does not set up and tear down zlib's state for each (the
// state is reset between messages instead).
//
// Contract: Uncompress keeps UncompressMessage's contract exactly (block growth, the size limit,
// a stream cut short, the results); nothing of one message carries over to the next. The stream's
// memory (zlib's state, and its window once a message did not fit its block in one go) is held
// until Release or destruction. ForThisThread gives the calling thread's own decompressor, freed
// when the thread ends: a conversation does not hold zlib's memory between its messages, and the
// few reading threads keep one each.
//
// Threads: one thread at a time; ForThisThread's object belongs to the thread that asked for it.
#pragma once

#include <cstdint>

struct z_stream_s;

namespace tvx
{

class CMemBlockPtr;

class CMessageDecompressor
{
public:
    CMessageDecompressor() = default;
    ~CMessageDecompressor();
    CMessageDecompressor(const CMessageDecompressor&) = delete;
    CMessageDecompressor& operator=(const CMessageDecompressor&) = delete;

    // The calling thread's decompressor.
    static CMessageDecompressor& ForThisThread();

    // UncompressMessage (MessageCompression.h) through this object's stream.
    int Uncompress(const void* pInput, int32_t iInputLength, CMemBlockPtr& Output, int32_t* piOutputLength);
    // Frees zlib's state; the next Uncompress makes it again.
    void Release();

private:
    // Readies the stream for a new message; a zlib error code when it cannot be made.
    int Start();

    z_stream_s* m_pStream = nullptr;
};

} // namespace tvx
