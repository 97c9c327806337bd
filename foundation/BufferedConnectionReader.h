// CBufferedConnectionReader: reads exact sizes, looks ahead, skips, and reads up to a byte or a
// delimiting text from any IConnection (a TCP connection, a secure session, a packet stream or a
// file connection), refilling its buffer with one receive of everything the connection has.
//
// Contract: at most buffer size - 1 bytes are buffered, followed by a zero byte. Reads that run
// the source dry return short counts, false (ReadUntilChar) or ETextReadResult 3, and keep the
// unconsumed bytes buffered for the next call; nothing blocks unless the connection does. Reads of
// at least the buffer size go straight into the caller's memory. Delimiters must be shorter than
// the buffer; the text searches keep only delimiter length - 1 bytes between refills and find a
// delimiter wherever it lies in the data, zero bytes included.
//
// Threads: no lock; one thread at a time, its owner guarding it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Connection.h"

namespace tvx
{

// Results of the reads up to a text.
enum ETextReadResult : int
{
    etrBadDelimiter = 1,
    etrLimitReached = 2,
    etrNoMoreData = 3,
    etrFound = 4,
};

// The buffer size every stream reader of the engine uses.
constexpr uint32_t DEFAULT_READER_BUFFER_SIZE = 0x20000;

class CBufferedConnectionReader
{
public:
    // Takes a reference on pConnection (may be null).
    CBufferedConnectionReader(IConnection* pConnection, uint32_t uiBufferSize);
    // Disconnects the connection first when asked to (SetDisconnectOnDestroy), then releases it.
    ~CBufferedConnectionReader();
    CBufferedConnectionReader(const CBufferedConnectionReader&) = delete;
    CBufferedConnectionReader& operator=(const CBufferedConnectionReader&) = delete;

    // Replaces the connection; the buffered bytes are kept.
    void SetConnection(IConnection* pConnection);
    IConnection* GetConnection() const { return m_pConnection; }
    void SetDisconnectOnDestroy(bool bDisconnect) { m_bDisconnectOnDestroy = bDisconnect; }

    // Drops the buffered bytes and zeroes the total (or sets it to ui64Offset).
    void Reset();
    void ResetWithOffset(uint64_t ui64Offset);
    // Bytes handed to callers or skipped since the last reset.
    uint64_t GetConsumedBytes() const;
    int32_t GetBufferedCount() const { return m_iDataEnd - m_iReadPosition; }
    // The GetBufferedCount bytes from the read position, in place: valid until the next call that
    // reads, looks ahead or refills (Skip without bContinue only moves past them).
    const uint8_t* GetBufferedData() const { return m_pbyBuffer + m_iReadPosition; }

    // Refills the buffer from iOffset with what the connection has; returns the bytes received.
    int32_t ReadBuffer(int32_t iOffset);
    // Copies up to iCount bytes; with bWaitForAll keeps receiving until all came or the
    // connection runs dry. Returns the bytes delivered.
    int32_t Read(void* pDestination, int32_t iCount, bool bWaitForAll);
    // Copies up to iCount buffered bytes without consuming them (refilling once when empty).
    int32_t ReadWithoutAdvancing(void* pDestination, int32_t iCount);
    // Drops up to iCount bytes, refilling while bContinue is set; returns the bytes dropped.
    int32_t Skip(int32_t iCount, bool bContinue);
    // Moves to the next byte equal to byValue (past it with bPastIt), adding the bytes passed to
    // ui64Counter; false when the connection ran dry first.
    bool ReadUntilChar(uint8_t byValue, bool bPastIt, uint64_t& ui64Counter);
    // ETextReadResult: copies the bytes before the delimiter into pDestination (iFreeSpace bytes),
    // leaving the delimiter unread; *piCopied counts the bytes copied.
    int ReadBufferUntilText(void* pDestination, int32_t iFreeSpace, const void* pDelimiter,
                            int32_t iDelimiterLength, int32_t* piCopied);
    // ETextReadResult: consumes the bytes before the delimiter, leaving it unread; *pi64Consumed
    // counts them.
    int ReadUntilText(const void* pDelimiter, int32_t iDelimiterLength, int64_t* pi64Consumed);
    // ETextReadResult: appends the bytes up to the delimiter (and the delimiter with
    // bIncludeDelimiter) to sText; iLimit (when above 0) bounds the whole string.
    int ReadStringEndingWith(std::string& sText, const char* szDelimiter, bool bIncludeDelimiter,
                             int32_t iLimit);

    // 4 with bytes buffered, else the connection's read-queue state (2 without a connection).
    int GetReadQueueState();
    // Buffered bytes plus what the connection has.
    int32_t GetAvailableReadQueueSize();

private:
    int32_t Buffered() const { return m_iDataEnd - m_iReadPosition; }
    // Moves the unread bytes from iFrom to the start of the buffer.
    void Compact(int32_t iFrom);
    // Refills after the unread bytes until at least iWanted bytes are buffered; false (the
    // unread bytes kept) when the connection runs dry first.
    bool FillTo(int32_t iWanted);

    IConnection* m_pConnection;
    uint8_t* m_pbyBuffer;
    bool m_bBuffered;
    bool m_bDisconnectOnDestroy;
    uint32_t m_uiBufferSize;
    int32_t m_iDataEnd;
    int32_t m_iReadPosition;
    uint64_t m_ui64TotalLoaded;
};

} // namespace tvx
