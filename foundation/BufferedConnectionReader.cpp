/*
 * Reads an IConnection through one buffer, whose unread bytes lie from m_iReadPosition up to
 * m_iDataEnd. ReadBuffer alone loads it: at offset 0 it replaces the content, so callers finish
 * with the unread bytes first, while FillTo moves them to the front and loads behind them. The
 * delimiter searches rest on FillTo, so a delimiter split between two loads is still found.
 * m_ui64TotalLoaded also counts the bytes that Read receives past the buffer.
 */
#include "foundation/BufferedConnectionReader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "foundation/StateScope.h"
#include "foundation/TextUtilities.h"

namespace tvx
{

// Takes its own reference on the connection, which may be null. The size is capped because
// positions are int32_t. With size 0, or when the memory is not there, m_uiBufferSize is 0:
// ReadBuffer then loads nothing and Read goes straight to the connection.
CBufferedConnectionReader::CBufferedConnectionReader(IConnection* pConnection, uint32_t uiBufferSize)
    : m_pConnection(pConnection)
    , m_pbyBuffer(nullptr)
    , m_bBuffered(true)
    , m_bDisconnectOnDestroy(false)
    , m_uiBufferSize(std::min<uint32_t>(uiBufferSize, INT32_MAX))
    , m_iDataEnd(0)
    , m_iReadPosition(0)
    , m_ui64TotalLoaded(0)
{
    if (m_pConnection != nullptr)
    {
        m_pConnection->AddRef();
    }
    if (m_uiBufferSize > 0)
    {
        m_pbyBuffer = new (std::nothrow) uint8_t[m_uiBufferSize];
        if (m_pbyBuffer == nullptr)
        {
            m_uiBufferSize = 0;
        }
        else
        {
            m_pbyBuffer[0] = 0;
        }
    }
}

CBufferedConnectionReader::~CBufferedConnectionReader()
{
    if (m_pConnection != nullptr)
    {
        // Disconnect comes before Release, which may drop the last reference.
        if (m_bDisconnectOnDestroy)
        {
            m_pConnection->Disconnect();
        }
        m_pConnection->Release();
    }
    delete[] m_pbyBuffer;
}

// Unread bytes and the byte count stay as they are; call Reset to start afresh on the new
// connection. The old one is released last, when the member no longer points to it.
void CBufferedConnectionReader::SetConnection(IConnection* pConnection)
{
    if (pConnection == m_pConnection)
    {
        return;
    }
    if (pConnection != nullptr)
    {
        pConnection->AddRef();
    }
    IConnection* pOld = m_pConnection;
    m_pConnection = pConnection;
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

void CBufferedConnectionReader::Reset()
{
    ResetWithOffset(0);
}

// Drops the unread bytes without touching the connection. GetConsumedBytes gives ui64Offset right
// afterwards, so counting can go on from a known place in a stream.
void CBufferedConnectionReader::ResetWithOffset(uint64_t ui64Offset)
{
    m_iDataEnd = 0;
    m_iReadPosition = 0;
    m_bBuffered = true;
    m_ui64TotalLoaded = ui64Offset;
}

// Loaded but unread bytes do not count: 100 loaded with 30 unread gives 70.
uint64_t CBufferedConnectionReader::GetConsumedBytes() const
{
    return m_ui64TotalLoaded - static_cast<uint64_t>(Buffered());
}

// Does one load at iOffset and sets the read position to 0, so whatever lies before iOffset counts
// as unread again. It asks for the available length first and does not call Receive when that is 0
// or less; a result of 0 therefore means that nothing came, not that the connection is closed.
int32_t CBufferedConnectionReader::ReadBuffer(int32_t iOffset)
{
    TVX_STATE_SCOPE("BCR::RB");
    TVX_STATE_VARIABLE(iOffset, esvtInt32);
    if (m_pConnection == nullptr || m_uiBufferSize == 0 || iOffset < 0 ||
        iOffset >= static_cast<int32_t>(m_uiBufferSize) - 1)
    {
        return 0;
    }
    int iAvailable = m_pConnection->GetAvailableReadQueueLength();
    if (iAvailable <= 0)
    {
        return 0;
    }
    // One byte stays free for the closing zero: a buffer of 4096 takes at most 4095 bytes at
    // offset 0.
    int32_t iRoom = static_cast<int32_t>(m_uiBufferSize) - iOffset - 1;
    int iReceived = m_pConnection->Receive(m_pbyBuffer + iOffset, std::min(iAvailable, iRoom));
    // A count outside the room is taken as nothing received, which keeps m_iDataEnd and the zero
    // written there inside the buffer.
    if (iReceived < 1 || iReceived > iRoom)
    {
        iReceived = 0;
    }
    m_iDataEnd = iOffset + iReceived;
    m_iReadPosition = 0;
    m_pbyBuffer[m_iDataEnd] = 0;
    m_ui64TotalLoaded += static_cast<uint64_t>(iReceived);
    return iReceived;
}

// Makes the bytes from iFrom on the whole content: with the end at 10 and iFrom 6, 4 bytes move to
// the front and the end becomes 4. The ranges may overlap, hence memmove.
void CBufferedConnectionReader::Compact(int32_t iFrom)
{
    int32_t iKept = m_iDataEnd - iFrom;
    if (iFrom > 0 && iKept > 0)
    {
        std::memmove(m_pbyBuffer, m_pbyBuffer + iFrom, static_cast<size_t>(iKept));
    }
    m_iDataEnd = iKept > 0 ? iKept : 0;
    m_iReadPosition = 0;
    if (m_pbyBuffer != nullptr)
    {
        m_pbyBuffer[m_iDataEnd] = 0;
    }
}

bool CBufferedConnectionReader::FillTo(int32_t iWanted)
{
    if (Buffered() >= iWanted)
    {
        return true;
    }
    // The unread bytes move to the front first, so that a refill behind them never brings
    // consumed bytes back into view.
    Compact(m_iReadPosition);
    // The read position is 0 here, so m_iDataEnd is the number of unread bytes. iWanted must be
    // below the buffer size, or ReadBuffer refuses before it is reached. On false the bytes
    // gathered so far stay unread for a later call.
    while (m_iDataEnd < iWanted)
    {
        if (ReadBuffer(m_iDataEnd) == 0)
        {
            return false;
        }
    }
    return true;
}

// Gives the buffered bytes first, then gets the rest by one of two ways. The result can be below
// iCount even with bWaitForAll, since a load or Receive that brings nothing ends the read.
int32_t CBufferedConnectionReader::Read(void* pDestination, int32_t iCount, bool bWaitForAll)
{
    TVX_STATE_SCOPE("BCR::Rd");
    int32_t iBytesToRead = iCount;
    int32_t iBytesRead = 0;
    TVX_STATE_VARIABLE(iBytesToRead, esvtInt32);
    TVX_STATE_VARIABLE(iBytesRead, esvtInt32);
    if (iCount < 1 || pDestination == nullptr)
    {
        return 0;
    }
    uint8_t* pOut = static_cast<uint8_t*>(pDestination);
    auto CopyBuffered = [&]
    {
        int32_t iCopy = std::min(iCount - iBytesRead, Buffered());
        if (iCopy > 0)
        {
            std::memcpy(pOut + iBytesRead, m_pbyBuffer + m_iReadPosition, static_cast<size_t>(iCopy));
            m_iReadPosition += iCopy;
            iBytesRead += iCopy;
        }
    };
    CopyBuffered();
    // A rest below the buffer size fits into one load; a larger one goes directly to the
    // destination and saves a copy. With a buffer of 4096, a rest of 4095 is buffered and one of
    // 4096 is not.
    if (iBytesRead < iCount && iCount - iBytesRead < static_cast<int32_t>(m_uiBufferSize) && m_bBuffered)
    {
        do
        {
            if (ReadBuffer(0) == 0)
            {
                break;
            }
            CopyBuffered();
        } while (bWaitForAll && iBytesRead < iCount);
    }
    else if (iBytesRead < iCount && m_pConnection != nullptr)
    {
        if (bWaitForAll)
        {
            while (iBytesRead < iCount)
            {
                int iReceived = m_pConnection->Receive(pOut + iBytesRead, iCount - iBytesRead);
                if (iReceived < 1 || iReceived > iCount - iBytesRead)
                {
                    break;
                }
                // These bytes bypass ReadBuffer, so they are counted here.
                m_ui64TotalLoaded += static_cast<uint64_t>(iReceived);
                iBytesRead += iReceived;
            }
        }
        else
        {
            int iAvailable = m_pConnection->GetAvailableReadQueueLength();
            if (iAvailable != 0)
            {
                int32_t iRequest = iCount - iBytesRead;
                // The request is cut to what is there; a negative length does not cut it, and the
                // whole rest is asked for.
                if (iAvailable > 0 && iAvailable < iRequest)
                {
                    iRequest = iAvailable;
                }
                int iReceived = m_pConnection->Receive(pOut + iBytesRead, iRequest);
                if (iReceived > 0 && iReceived <= iRequest)
                {
                    m_ui64TotalLoaded += static_cast<uint64_t>(iReceived);
                    iBytesRead += iReceived;
                }
            }
        }
    }
    return iBytesRead;
}

int32_t CBufferedConnectionReader::ReadWithoutAdvancing(void* pDestination, int32_t iCount)
{
    TVX_STATE_SCOPE("BCR::RWA");
    if (iCount < 1 || pDestination == nullptr)
    {
        return 0;
    }
    // Loads only when nothing is unread, as a load at 0 would overwrite it. The result can thus be
    // short although the connection holds more.
    if (Buffered() <= 0)
    {
        ReadBuffer(0);
    }
    int32_t iCopy = std::min(iCount, Buffered());
    if (iCopy <= 0)
    {
        return 0;
    }
    std::memcpy(pDestination, m_pbyBuffer + m_iReadPosition, static_cast<size_t>(iCopy));
    return iCopy;
}

int32_t CBufferedConnectionReader::Skip(int32_t iCount, bool bContinue)
{
    TVX_STATE_SCOPE("BCR::Sk");
    if (iCount < 1)
    {
        return 0;
    }
    int32_t iDropped = std::min(iCount, Buffered());
    m_iReadPosition += iDropped;
    // The buffer is used up whenever the loop goes on, so loading at 0 loses nothing. With 10
    // unread bytes, Skip(25, true) and a load of 20, it drops 10 + 15 and leaves 5.
    while (iDropped < iCount && bContinue && ReadBuffer(0) > 0)
    {
        int32_t iMore = std::min(iCount - iDropped, Buffered());
        m_iReadPosition += iMore;
        iDropped += iMore;
    }
    return iDropped;
}

// Adds to ui64Counter without clearing it first. The character itself is not counted, even when
// bPastIt steps over it: finding "c" in "abcd" adds 2 and moves the position by 2 or 3.
bool CBufferedConnectionReader::ReadUntilChar(uint8_t byValue, bool bPastIt, uint64_t& ui64Counter)
{
    TVX_STATE_SCOPE("BCR::RUC");
    for (;;)
    {
        int32_t iAvailable = Buffered();
        const uint8_t* pStart = m_pbyBuffer + m_iReadPosition;
        const void* pFound =
            iAvailable > 0 ? std::memchr(pStart, byValue, static_cast<size_t>(iAvailable)) : nullptr;
        if (pFound != nullptr)
        {
            int32_t iBefore = static_cast<int32_t>(static_cast<const uint8_t*>(pFound) - pStart);
            ui64Counter += static_cast<uint64_t>(iBefore);
            m_iReadPosition += iBefore + (bPastIt ? 1 : 0);
            return true;
        }
        ui64Counter += static_cast<uint64_t>(iAvailable > 0 ? iAvailable : 0);
        if (ReadBuffer(0) == 0)
        {
            return false;
        }
    }
}

// Copies the bytes before the delimiter and leaves the delimiter unread. The delimiter must be
// shorter than the buffer to fit in whole beside the closing zero. On etrNoMoreData, what was
// copied stays reported in piCopied, and fewer bytes than the delimiter has remain unread.
int CBufferedConnectionReader::ReadBufferUntilText(void* pDestination, int32_t iFreeSpace,
                                                   const void* pDelimiter, int32_t iDelimiterLength,
                                                   int32_t* piCopied)
{
    TVX_STATE_SCOPE("BCR::RBUT");
    int32_t iCopiedLocal = 0;
    int32_t& iCopied = piCopied != nullptr ? *piCopied : iCopiedLocal;
    iCopied = 0;
    if (iDelimiterLength < 0 || iDelimiterLength >= static_cast<int32_t>(m_uiBufferSize) ||
        (pDelimiter == nullptr && iDelimiterLength > 0) || iFreeSpace < 0 ||
        (pDestination == nullptr && iFreeSpace > 0))
    {
        return etrBadDelimiter;
    }
    uint8_t* pOut = static_cast<uint8_t*>(pDestination);
    auto CopyOut = [&](int32_t iCount)
    {
        if (iCount > 0)
        {
            std::memcpy(pOut + iCopied, m_pbyBuffer + m_iReadPosition, static_cast<size_t>(iCount));
            m_iReadPosition += iCount;
            iCopied += iCount;
            iFreeSpace -= iCount;
        }
    };
    for (;;)
    {
        if (!FillTo(iDelimiterLength))
        {
            return etrNoMoreData;
        }
        int32_t iAvailable = Buffered();
        ptrdiff_t iFound = FindBytes(m_pbyBuffer + m_iReadPosition, iAvailable, pDelimiter, iDelimiterLength);
        if (iFound >= 0)
        {
            int32_t iCopy = std::min(static_cast<int32_t>(iFound), iFreeSpace);
            CopyOut(iCopy);
            return iCopy == iFound ? etrFound : etrLimitReached;
        }
        // The last iDelimiterLength - 1 bytes may begin a delimiter whose end is not loaded yet.
        // With 10 unread bytes and a delimiter of 4, 7 can go out and 3 wait for the next FillTo.
        int32_t iCannotBegin = iAvailable - (iDelimiterLength - 1);
        int32_t iCopy = std::min(iCannotBegin, iFreeSpace);
        CopyOut(iCopy);
        // CopyOut has lowered iFreeSpace, so a destination filled exactly ends here as well.
        if (iCopy < iCannotBegin || iFreeSpace == 0)
        {
            return etrLimitReached;
        }
    }
}

// Searches as ReadBufferUntilText does but drops the bytes. It stops in front of the delimiter, so
// the caller must skip it before searching for the next one.
int CBufferedConnectionReader::ReadUntilText(const void* pDelimiter, int32_t iDelimiterLength,
                                             int64_t* pi64Consumed)
{
    TVX_STATE_SCOPE("BCR::RUT");
    int64_t i64ConsumedLocal = 0;
    int64_t& i64Consumed = pi64Consumed != nullptr ? *pi64Consumed : i64ConsumedLocal;
    i64Consumed = 0;
    if (iDelimiterLength < 0 || iDelimiterLength >= static_cast<int32_t>(m_uiBufferSize) ||
        (pDelimiter == nullptr && iDelimiterLength > 0))
    {
        return etrBadDelimiter;
    }
    for (;;)
    {
        if (!FillTo(iDelimiterLength))
        {
            return etrNoMoreData;
        }
        int32_t iAvailable = Buffered();
        ptrdiff_t iFound = FindBytes(m_pbyBuffer + m_iReadPosition, iAvailable, pDelimiter, iDelimiterLength);
        int32_t iConsume = iFound >= 0 ? static_cast<int32_t>(iFound) : iAvailable - (iDelimiterLength - 1);
        m_iReadPosition += iConsume;
        i64Consumed += iConsume;
        if (iFound >= 0)
        {
            return etrFound;
        }
    }
}

// Appends to sText, so after etrNoMoreData a further call with the same string carries on. iLimit
// covers the whole string, earlier content included; 0 or less means no limit. Without
// bIncludeDelimiter the delimiter stays unread.
int CBufferedConnectionReader::ReadStringEndingWith(std::string& sText, const char* szDelimiter,
                                                    bool bIncludeDelimiter, int32_t iLimit)
{
    TVX_STATE_SCOPE("BCR::RSEW");
    size_t uDelimiterLength = szDelimiter != nullptr ? std::strlen(szDelimiter) : 0;
    if (uDelimiterLength == 0 || uDelimiterLength >= m_uiBufferSize)
    {
        return etrBadDelimiter;
    }
    int32_t iDelimiterLength = static_cast<int32_t>(uDelimiterLength);
    for (;;)
    {
        if (!FillTo(iDelimiterLength))
        {
            return etrNoMoreData;
        }
        int32_t iAvailable = Buffered();
        // Taken anew in each round, because FillTo may have moved the bytes.
        const char* pStart = reinterpret_cast<const char*>(m_pbyBuffer + m_iReadPosition);
        ptrdiff_t iFound = FindBytes(pStart, iAvailable, szDelimiter, iDelimiterLength);
        if (iFound >= 0)
        {
            int32_t iTake = static_cast<int32_t>(iFound) + (bIncludeDelimiter ? iDelimiterLength : 0);
            m_iReadPosition += iTake;
            if (iLimit > 0 && sText.size() + static_cast<size_t>(iTake) > static_cast<size_t>(iLimit))
            {
                return etrLimitReached;
            }
            sText.append(pStart, static_cast<size_t>(iTake));
            return etrFound;
        }
        // With a limit of 100, 80 characters held and 30 bytes unread, the text and the buffer are
        // both dropped; the dropped bytes count as consumed.
        if (iLimit > 0 && sText.size() + static_cast<size_t>(iAvailable) > static_cast<size_t>(iLimit))
        {
            sText.clear();
            m_iDataEnd = 0;
            m_iReadPosition = 0;
            return etrLimitReached;
        }
        int32_t iTake = iAvailable - (iDelimiterLength - 1);
        sText.append(pStart, static_cast<size_t>(iTake));
        m_iReadPosition += iTake;
    }
}

int CBufferedConnectionReader::GetReadQueueState()
{
    TVX_STATE_SCOPE("BCR::GRQS");
    CBufferedConnectionReader* pbcrThis = this;
    TVX_STATE_VARIABLE(pbcrThis, esvtPointer);
    if (Buffered() > 0)
    {
        return erqsOpenDataSignalled;
    }
    if (m_pConnection == nullptr)
    {
        return erqsClosed;
    }
    int iState = m_pConnection->GetReadQueueState();
    // Nothing is unread here, so a load at 0 is allowed. A connection that signals data but yields
    // none is reported as closed; otherwise the bytes loaded wait for the next read.
    if (iState == erqsOpenDataSignalled && ReadBuffer(0) == 0)
    {
        return erqsClosed;
    }
    return iState;
}

int32_t CBufferedConnectionReader::GetAvailableReadQueueSize()
{
    TVX_STATE_SCOPE("BCR::GARQS");
    CBufferedConnectionReader* pbcrThis = this;
    TVX_STATE_VARIABLE(pbcrThis, esvtPointer);
    // Asked before any load, so the length returned at the end still includes the bytes that
    // ReadBuffer moves into the buffer.
    int iConnection = m_pConnection != nullptr ? m_pConnection->GetAvailableReadQueueLength() : 0;
    int32_t iBuffered = Buffered();
    if (iBuffered > 0)
    {
        // The sum is made in 64 bits and capped, as two int32_t values can overflow; a negative
        // connection length adds nothing.
        int64_t iTotal = int64_t{iBuffered} + (iConnection > 0 ? iConnection : 0);
        return iTotal > INT32_MAX ? INT32_MAX : static_cast<int32_t>(iTotal);
    }
    if (iConnection != 0 && ReadBuffer(0) == 0)
    {
        return 0;
    }
    return iConnection;
}

} // namespace tvx
