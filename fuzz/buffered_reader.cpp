// The buffered connection reader under a sequence of receives and reads as the connection
// readers use it: chunks arrive between reads, buffers are small enough that delimiters straddle
// refills. Every byte handed out is compared with the stream the connection delivered, and every
// delimiter found must be the first one in the stream.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/StickyPtr.h"
#include "tests/foundation/ScriptedConnection.h"

namespace
{

// The stream as delivered so far; the reader's consumed count is a position in it.
struct SStream
{
    // Holds every byte fed since the last reset, including chunks still queued in the connection,
    // so its size bounds what the reader can have consumed and buffered together.
    std::string m_Bytes;
    uint64_t m_uiBase = 0; // the consumed count that stands for the start of m_Bytes

    // A range that starts before the base or runs past the end counts as a mismatch, so a reader
    // that hands out more than was fed fails its check. With base 1000 and 10 bytes, position 1004
    // with count 6 compares offsets 4 to 9, while count 7 is refused.
    bool Matches(uint64_t uiPosition, const void* pData, size_t uCount) const
    {
        if (uiPosition < m_uiBase || uiPosition - m_uiBase + uCount > m_Bytes.size())
        {
            return false;
        }
        // The data pointer of an empty vector may be null, which memcmp must not be given even for
        // zero bytes.
        return uCount == 0 || std::memcmp(m_Bytes.data() + (uiPosition - m_uiBase), pData, uCount) == 0;
    }
    // The first occurrence of the delimiter at or after the position, as a stream position.
    uint64_t Find(uint64_t uiPosition, const std::string& Delimiter) const
    {
        // The position must not lie below m_uiBase, or the unsigned subtraction wraps; the check
        // that ends every pass of the loop keeps this true for the next one. An empty delimiter
        // matches at the position itself.
        size_t uFound = m_Bytes.find(Delimiter, static_cast<size_t>(uiPosition - m_uiBase));
        return uFound == std::string::npos ? UINT64_MAX : m_uiBase + uFound;
    }
};

} // namespace

// Each pass notes the consumed count, lets the input pick one operation, and compares its result
// with Stream, starting at that count. The checks after the switch then run whichever case was
// taken.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    FuzzedDataProvider Input(pData, uSize);
    const uint32_t uiBufferSize = Input.ConsumeIntegralInRange<uint32_t>(1, 600);
    // Hands out the queued chunks, at most one chunk (or the caller's capacity) per receive.
    tvx::CStickyPtr<tvx::CScriptedConnectionObject> pConnection(new tvx::CScriptedConnectionObject());
    // Declared after pConnection and so destroyed before it: the raw pointer given here stays
    // backed by that reference for the reader's whole life.
    tvx::CBufferedConnectionReader Reader(pConnection.Get(), uiBufferSize);
    SStream Stream;
    std::vector<uint8_t> Destination;
    int iOperations = 0;

    while (Input.remaining_bytes() > 0 && ++iOperations < 200)
    {
        const uint64_t uiBefore = Reader.GetConsumedBytes();
        const uint8_t bySelector = Input.ConsumeIntegral<uint8_t>();
        // Remainders 0 and 1 feed the connection, 2 to 8 each exercise one reading call, and 9
        // reaches the default case.
        switch (bySelector % 10)
        {
            case 0:
            case 1:
            {
                std::string Chunk = Input.ConsumeRandomLengthString(700);
                if (!Chunk.empty())
                {
                    // The copy into the stream has to come before the move, which leaves Chunk
                    // with unspecified contents.
                    Stream.m_Bytes += Chunk;
                    pConnection->m_Chunks.push_back(std::move(Chunk));
                }
                break;
            }
            case 2:
            {
                const int32_t iCount = Input.ConsumeIntegralInRange<int32_t>(0, 1500);
                // Refilling with zeros keeps bytes of an earlier operation from passing for
                // freshly read ones.
                Destination.assign(static_cast<size_t>(iCount), 0);
                // A short read is accepted, since the queue may hold less than iCount; what counts
                // is that the bytes are right and the consumed count moves by exactly their
                // number.
                const int32_t iRead = Reader.Read(Destination.data(), iCount, Input.ConsumeBool());
                TVX_FUZZ_CHECK(iRead >= 0 && iRead <= iCount);
                TVX_FUZZ_CHECK(Stream.Matches(uiBefore, Destination.data(), static_cast<size_t>(iRead)));
                TVX_FUZZ_CHECK(Reader.GetConsumedBytes() == uiBefore + static_cast<uint64_t>(iRead));
                break;
            }
            case 3:
            {
                const int32_t iCount = Input.ConsumeIntegralInRange<int32_t>(0, 700);
                Destination.assign(static_cast<size_t>(iCount), 0);
                const int32_t iRead = Reader.ReadWithoutAdvancing(Destination.data(), iCount);
                TVX_FUZZ_CHECK(iRead >= 0 && iRead <= iCount);
                TVX_FUZZ_CHECK(Stream.Matches(uiBefore, Destination.data(), static_cast<size_t>(iRead)));
                // Peeking must leave the position alone, so the next operation starts at the same
                // byte.
                TVX_FUZZ_CHECK(Reader.GetConsumedBytes() == uiBefore);
                break;
            }
            case 4:
            {
                const int32_t iCount = Input.ConsumeIntegralInRange<int32_t>(0, 1500);
                const int32_t iSkipped = Reader.Skip(iCount, Input.ConsumeBool());
                TVX_FUZZ_CHECK(iSkipped >= 0 && iSkipped <= iCount);
                // Skipped bytes are never seen here, but a skip that miscounts shows up when a
                // later read is compared at the wrong position.
                TVX_FUZZ_CHECK(Reader.GetConsumedBytes() == uiBefore + static_cast<uint64_t>(iSkipped));
                break;
            }
            case 5:
            {
                const uint8_t byValue = Input.ConsumeIntegral<uint8_t>();
                const bool bPastIt = Input.ConsumeBool();
                uint64_t ui64Counter = 0;
                if (Reader.ReadUntilChar(byValue, bPastIt, ui64Counter))
                {
                    const uint64_t uiFound =
                        Stream.Find(uiBefore, std::string(1, static_cast<char>(byValue)));
                    TVX_FUZZ_CHECK(uiFound != UINT64_MAX);
                    // With uiBefore 10 and the byte first found at 14, the count must be 14, or 15
                    // when the reader was asked to go past it.
                    TVX_FUZZ_CHECK(Reader.GetConsumedBytes() == uiFound + (bPastIt ? 1 : 0));
                }
                break;
            }
            case 6:
            {
                const std::string Delimiter = Input.ConsumeRandomLengthString(8);
                const int32_t iFreeSpace = Input.ConsumeIntegralInRange<int32_t>(0, 1500);
                Destination.assign(static_cast<size_t>(iFreeSpace), 0);
                // Starts at -1 so that a call that leaves the count unset fails the range check
                // below.
                int32_t iCopied = -1;
                const int iResult =
                    Reader.ReadBufferUntilText(Destination.data(), iFreeSpace, Delimiter.data(),
                                               static_cast<int32_t>(Delimiter.size()), &iCopied);
                TVX_FUZZ_CHECK(iResult >= tvx::etrBadDelimiter && iResult <= tvx::etrFound);
                TVX_FUZZ_CHECK(iCopied >= 0 && iCopied <= iFreeSpace);
                TVX_FUZZ_CHECK(Stream.Matches(uiBefore, Destination.data(), static_cast<size_t>(iCopied)));
                TVX_FUZZ_CHECK(Reader.GetConsumedBytes() == uiBefore + static_cast<uint64_t>(iCopied));
                if (iResult == tvx::etrFound)
                {
                    // The delimiter itself stays unread: for "abc" followed by CR LF at position
                    // 0, three bytes are copied, the count is 3, and the delimiter must start at
                    // 3.
                    TVX_FUZZ_CHECK(Stream.Find(uiBefore, Delimiter) ==
                                   uiBefore + static_cast<uint64_t>(iCopied));
                }
                break;
            }
            case 7:
            {
                const std::string Delimiter = Input.ConsumeRandomLengthString(8);
                int64_t i64Consumed = -1;
                const int iResult = Reader.ReadUntilText(
                    Delimiter.data(), static_cast<int32_t>(Delimiter.size()), &i64Consumed);
                TVX_FUZZ_CHECK(iResult >= tvx::etrBadDelimiter && iResult <= tvx::etrFound);
                if (iResult == tvx::etrFound)
                {
                    // Success leaves the reader on the first byte of the delimiter, not behind it.
                    TVX_FUZZ_CHECK(Stream.Find(uiBefore, Delimiter) == Reader.GetConsumedBytes());
                }
                break;
            }
            case 8:
            {
                std::string Delimiter = Input.ConsumeRandomLengthString(8);
                // The delimiter is passed as a C string, which ends at its first zero byte. Left
                // in, a zero would make the reader look for a shorter text than Find does.
                Delimiter.erase(std::remove(Delimiter.begin(), Delimiter.end(), '\0'), Delimiter.end());
                const bool bInclude = Input.ConsumeBool();
                const int32_t iLimit = Input.ConsumeIntegralInRange<int32_t>(-1, 1500);
                // The six characters already there must survive, which shows that the call
                // appends.
                std::string sText = "prefix";
                const int iResult = Reader.ReadStringEndingWith(sText, Delimiter.c_str(), bInclude, iLimit);
                TVX_FUZZ_CHECK(iResult >= tvx::etrBadDelimiter && iResult <= tvx::etrFound);
                // A line over the limit without its delimiter empties the string and the buffer.
                if (iResult == tvx::etrLimitReached && sText.empty())
                {
                    // Leaves only the switch, so the checks after it still run.
                    break;
                }
                TVX_FUZZ_CHECK(sText.compare(0, 6, "prefix") == 0);
                const std::string sRead = sText.substr(6);
                TVX_FUZZ_CHECK(Stream.Matches(uiBefore, sRead.data(), sRead.size()));
                if (iLimit > 0)
                {
                    // The limit covers the appended text alone: with a limit of 10, sText may
                    // reach 16 characters. Zero and -1 set no bound here.
                    TVX_FUZZ_CHECK(sText.size() <= static_cast<size_t>(iLimit) + 6);
                }
                if (iResult == tvx::etrFound && !Delimiter.empty())
                {
                    const uint64_t uiFound = Stream.Find(uiBefore, Delimiter);
                    TVX_FUZZ_CHECK(uiFound != UINT64_MAX);
                    // From position 20 with a two-byte delimiter at 25, the text has 5 bytes, or 7
                    // with the delimiter included.
                    TVX_FUZZ_CHECK(sRead.size() == uiFound - uiBefore + (bInclude ? Delimiter.size() : 0));
                }
                break;
            }
            default:
            {
                Reader.GetReadQueueState();
                TVX_FUZZ_CHECK(Reader.GetAvailableReadQueueSize() >= Reader.GetBufferedCount());
                if (Input.ConsumeIntegralInRange<int>(0, 7) == 0)
                {
                    // A reset drops what is buffered: the stream starts again after what the reader
                    // has already received.
                    const uint64_t uiOffset = Input.ConsumeIntegralInRange<uint64_t>(0, 1000);
                    // Counts the bytes still queued, which the reader has not received and which
                    // therefore outlive the reset.
                    size_t uPending = 0;
                    for (const std::string& Chunk : pConnection->m_Chunks)
                    {
                        uPending += Chunk.size();
                    }
                    Reader.ResetWithOffset(uiOffset);
                    // With 100 bytes in the stream and 30 of them queued, the last 30 remain;
                    // after a reset to offset 500, the first of them is position 500. Text and
                    // base must change together, because positions are translated through both.
                    Stream.m_Bytes = Stream.m_Bytes.substr(Stream.m_Bytes.size() - uPending);
                    Stream.m_uiBase = uiOffset;
                }
                break;
            }
        }
        const uint64_t uiConsumed = Reader.GetConsumedBytes();
        // Must precede the next check, whose unsigned subtraction would wrap for a count below the
        // base.
        TVX_FUZZ_CHECK(uiConsumed >= Stream.m_uiBase);
        TVX_FUZZ_CHECK(uiConsumed - Stream.m_uiBase + static_cast<uint64_t>(Reader.GetBufferedCount()) <=
                       Stream.m_Bytes.size());
        // The buffered count stays strictly below the buffer size, so a buffer of size 1 must hold
        // nothing between operations.
        TVX_FUZZ_CHECK(Reader.GetBufferedCount() >= 0 &&
                       Reader.GetBufferedCount() < static_cast<int32_t>(uiBufferSize));
    }
    return 0;
}
