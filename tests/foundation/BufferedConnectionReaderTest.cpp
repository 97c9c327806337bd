// The buffered connection reader: exact reads, look-ahead, skips, reads up to a byte or a text
// that arrive split across many receives (also over a real loopback TCP connection), the limits
// and bad delimiters, and the read-queue queries.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/BufferedConnectionReader.h"
#include "foundation/StickyPtr.h"
#include "tests/foundation/ScriptedConnection.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Four characters without the terminating zero, hence the length 4 passed along with it.
const char s_szHeaderEnd[] = "\r\n\r\n";

// Each test gets one scripted connection and builds readers over it. The reader is declared after
// the connection and is therefore destroyed first, while the connection is still held.
class BufferedConnectionReaderTest : public ::testing::Test
{
protected:
    // Replaces the previous reader, so a reference returned earlier is no longer valid and the
    // bytes it had buffered are lost. Data not yet received stays in the connection, which is why
    // some tests clear m_Chunks first.
    CBufferedConnectionReader& Reader(uint32_t uiBufferSize = DEFAULT_READER_BUFFER_SIZE)
    {
        m_pReader = std::make_unique<CBufferedConnectionReader>(m_pConnection.Get(), uiBufferSize);
        return *m_pReader;
    }

    CStickyPtr<CScriptedConnectionObject> m_pConnection{new CScriptedConnectionObject()};
    std::unique_ptr<CBufferedConnectionReader> m_pReader;
};

TEST_F(BufferedConnectionReaderTest, BufferedBytesAreServedWithoutTheConnection)
{
    m_pConnection->Add("0123456789");
    CBufferedConnectionReader& R = Reader();
    char ab[16] = {};
    // Looking ahead has to fill the empty buffer and takes in all ten bytes, but the consumed
    // count stays at 0.
    ASSERT_EQ(R.ReadWithoutAdvancing(ab, 4), 4);
    EXPECT_EQ(std::string(ab, 4), "0123");
    EXPECT_EQ(R.GetConsumedBytes(), 0u);
    // Noted after the look-ahead, so the next check proves that Read was served from the buffer
    // alone.
    int iReceives = m_pConnection->m_iReceives;
    ASSERT_EQ(R.Read(ab, 4, false), 4);
    EXPECT_EQ(std::string(ab, 4), "0123");
    EXPECT_EQ(m_pConnection->m_iReceives, iReceives);
    EXPECT_EQ(R.GetConsumedBytes(), 4u);
    // Look-ahead never gives more than is buffered.
    EXPECT_EQ(R.ReadWithoutAdvancing(ab, 16), 6);
    EXPECT_EQ(R.ReadWithoutAdvancing(ab, 0), 0);
    EXPECT_EQ(R.Read(ab, 0, true), 0);
}

TEST_F(BufferedConnectionReaderTest, ReadsGatherAcrossReceives)
{
    // Arrives as abc, def, ghi and j.
    m_pConnection->Add("abcdefghij", 3);
    CBufferedConnectionReader& R = Reader();
    char ab[16] = {};
    // Without wait-for-all one refill at most; with it, until all came or the source ran dry.
    EXPECT_EQ(R.Read(ab, 5, false), 3);
    // Takes def and then gh from the next piece, leaving i in the buffer. The following read adds
    // j to it and returns 2, because the source is then dry.
    EXPECT_EQ(R.Read(ab, 5, true), 5);
    EXPECT_EQ(std::string(ab, 5), "defgh");
    EXPECT_EQ(R.Read(ab, 5, true), 2);
    EXPECT_EQ(std::string(ab, 2), "ij");
    EXPECT_EQ(R.GetConsumedBytes(), 10u);
}

TEST_F(BufferedConnectionReaderTest, LargeReadsBypassTheBuffer)
{
    // The marker in the last byte shows that the pieces of 30, 30, 30 and 10 bytes were placed one
    // behind the other.
    std::string Data(100, 'x');
    Data[99] = 'y';
    m_pConnection->Add(Data, 30);
    // The request is far larger than the 16-byte buffer, so the bytes go straight to the caller.
    // They still count as consumed, and nothing is left in the buffer.
    CBufferedConnectionReader& R = Reader(16);
    std::vector<char> Out(100);
    EXPECT_EQ(R.Read(Out.data(), 100, true), 100);
    EXPECT_EQ(Out[99], 'y');
    EXPECT_EQ(R.GetBufferedCount(), 0);
    EXPECT_EQ(R.GetConsumedBytes(), 100u);

    m_pConnection->Add(Data, 30);
    EXPECT_EQ(R.Read(Out.data(), 100, false), 30); // one direct receive of what is there
}

TEST_F(BufferedConnectionReaderTest, SkipDropsAcrossRefillsOnlyWhenAsked)
{
    // Arrives as abcd, efgh and ij. After a is read, a skip of 6 without refill can drop only bcd.
    // With refill, the skip of 3 fetches the next piece and drops efg, so h comes next.
    m_pConnection->Add("abcdefghij", 4);
    CBufferedConnectionReader& R = Reader();
    char c = 0;
    ASSERT_EQ(R.Read(&c, 1, false), 1);
    EXPECT_EQ(R.Skip(6, false), 3);
    EXPECT_EQ(R.Skip(3, true), 3);
    ASSERT_EQ(R.Read(&c, 1, false), 1);
    EXPECT_EQ(c, 'h');
    EXPECT_EQ(R.Skip(0, true), 0);
    // Fewer bytes than asked for are left: only i and j can be dropped, and the skip returns
    // instead of waiting.
    EXPECT_EQ(R.Skip(10, true), 2);
}

TEST_F(BufferedConnectionReaderTest, ReadUntilCharCountsWhatItPasses)
{
    // Three single bytes and then a piece with the colon in it, so the count of 5 for abcde is
    // gathered over several receives.
    m_pConnection->Add("abc", 1);
    m_pConnection->Add("de:fg");
    CBufferedConnectionReader& R = Reader();
    uint64_t uiCount = 0;
    ASSERT_TRUE(R.ReadUntilChar(':', false, uiCount));
    EXPECT_EQ(uiCount, 5u);
    char c = 0;
    ASSERT_EQ(R.ReadWithoutAdvancing(&c, 1), 1);
    EXPECT_EQ(c, ':');
    uiCount = 0;
    // The colon is now first in line. It is consumed this time but not counted, so the count is 0
    // and f follows.
    ASSERT_TRUE(R.ReadUntilChar(':', true, uiCount));
    EXPECT_EQ(uiCount, 0u);
    ASSERT_EQ(R.Read(&c, 1, false), 1);
    EXPECT_EQ(c, 'f');
    // Without a match the bytes passed over are consumed all the same: g is gone and counted.
    EXPECT_FALSE(R.ReadUntilChar('!', true, uiCount));
    EXPECT_EQ(uiCount, 1u);
}

TEST_F(BufferedConnectionReaderTest, HeaderEndFoundHoweverTheBytesArrive)
{
    // 349 bytes in all, more than five times the 64-byte buffer used below. The text must
    // therefore be copied out in parts while a delimiter that straddles two fills is still
    // recognised.
    const std::string Header =
        "GET /index.html HTTP/1.1\r\nHost: example\r\nX-Long: " + std::string(300, 'v');
    for (size_t uPiece : {0, 1, 2, 3, 7, 64})
    {
        SCOPED_TRACE(uPiece);
        CStickyPtr<CScriptedConnectionObject> pConnection(new CScriptedConnectionObject());
        pConnection->Add(Header + s_szHeaderEnd + "body", uPiece);
        CBufferedConnectionReader R(pConnection.Get(), 64);
        std::vector<char> Out(1000);
        int32_t iCopied = -1;
        ASSERT_EQ(R.ReadBufferUntilText(Out.data(), 1000, s_szHeaderEnd, 4, &iCopied), etrFound);
        EXPECT_EQ(std::string(Out.data(), static_cast<size_t>(iCopied)), Header);
        char ab[8] = {};
        // The delimiter itself was not consumed, so its four bytes come before the body.
        ASSERT_EQ(R.Read(ab, 8, true), 8);
        EXPECT_EQ(std::string(ab, 8), "\r\n\r\nbody");
    }
}

TEST_F(BufferedConnectionReaderTest, ReadBufferUntilTextResults)
{
    {
        m_pConnection->Add("ab\r\n\r\nx");
        CBufferedConnectionReader& R = Reader();
        char ab[16] = {};
        int32_t iCopied = 0;
        EXPECT_EQ(R.ReadBufferUntilText(ab, 16, s_szHeaderEnd, 4, &iCopied), etrFound);
        EXPECT_EQ(iCopied, 2);
        char c = 0;
        ASSERT_EQ(R.ReadWithoutAdvancing(&c, 1), 1);
        EXPECT_EQ(c, '\r');
    }
    {
        // Drops what the previous case left in the connection. The new reader below starts with an
        // empty buffer.
        m_pConnection->m_Chunks.clear();
        m_pConnection->Add("abcdef\r\n\r\n");
        CBufferedConnectionReader& R = Reader();
        char ab[3] = {};
        int32_t iCopied = 0;
        // The limit is the size of the destination: three bytes are copied and the call stops,
        // although a delimiter follows later in the data.
        EXPECT_EQ(R.ReadBufferUntilText(ab, 3, s_szHeaderEnd, 4, &iCopied), etrLimitReached);
        EXPECT_EQ(iCopied, 3);
        EXPECT_EQ(std::string(ab, 3), "abc");
    }
    {
        // Split delimiter: CR LF in one receive, CR LF in the next.
        m_pConnection->m_Chunks.clear();
        m_pConnection->Add("ab\r\n");
        m_pConnection->Add("\r\nz");
        CBufferedConnectionReader& R = Reader();
        char ab[16] = {};
        int32_t iCopied = 0;
        EXPECT_EQ(R.ReadBufferUntilText(ab, 16, s_szHeaderEnd, 4, &iCopied), etrFound);
        EXPECT_EQ(iCopied, 2);
    }
    {
        // The source runs dry: result 3, the partial tail stays buffered for the next call.
        m_pConnection->m_Chunks.clear();
        m_pConnection->Add("abc\r\n");
        CBufferedConnectionReader& R = Reader();
        char ab[16] = {};
        int32_t iCopied = 0;
        EXPECT_EQ(R.ReadBufferUntilText(ab, 16, s_szHeaderEnd, 4, &iCopied), etrNoMoreData);
        // Of the five bytes, the last three could be the start of the four-byte delimiter and are
        // held back, so just ab is copied.
        EXPECT_EQ(iCopied, 2);
        m_pConnection->Add("\r\n");
        int32_t iMore = 0;
        // The held bytes c, CR, LF join the new CR, LF to complete the delimiter. One more byte is
        // copied behind the first two, which gives abc.
        EXPECT_EQ(R.ReadBufferUntilText(ab + iCopied, 14, s_szHeaderEnd, 4, &iMore), etrFound);
        EXPECT_EQ(std::string(ab, static_cast<size_t>(iCopied + iMore)), "abc");
    }
    {
        // A delimiter must be shorter than the buffer: 16 bytes in a 16-byte buffer are refused,
        // as are a negative and a zero length. The copied count is set to 0 even then, overwriting
        // the 5.
        CBufferedConnectionReader& R = Reader(16);
        char ab[16];
        int32_t iCopied = 5;
        EXPECT_EQ(R.ReadBufferUntilText(ab, 16, "0123456789abcdef", 16, &iCopied), etrBadDelimiter);
        EXPECT_EQ(iCopied, 0);
        EXPECT_EQ(R.ReadBufferUntilText(ab, 16, "x", -1, &iCopied), etrBadDelimiter);
        EXPECT_EQ(R.ReadUntilText("0123456789abcdef", 16, nullptr), etrBadDelimiter);
        std::string Text;
        EXPECT_EQ(R.ReadStringEndingWith(Text, "0123456789abcdef", true, 0), etrBadDelimiter);
        EXPECT_EQ(R.ReadStringEndingWith(Text, "", true, 0), etrBadDelimiter);
    }
}

// Bytes already consumed never come back when a short buffer is topped up for a delimiter.
TEST_F(BufferedConnectionReaderTest, ConsumedBytesStayConsumedWhenTheBufferIsToppedUp)
{
    // After x is read only y is buffered, too little to hold the delimiter, so more must be
    // fetched behind it. The result has to be yz, without the x that was already delivered.
    m_pConnection->Add("xy");
    m_pConnection->Add("z\r\n\r\n");
    CBufferedConnectionReader& R = Reader();
    char c = 0;
    ASSERT_EQ(R.Read(&c, 1, false), 1);
    EXPECT_EQ(c, 'x');
    char ab[16] = {};
    int32_t iCopied = 0;
    ASSERT_EQ(R.ReadBufferUntilText(ab, 16, s_szHeaderEnd, 4, &iCopied), etrFound);
    EXPECT_EQ(std::string(ab, static_cast<size_t>(iCopied)), "yz");
    // x, y and z are consumed. The delimiter is still unread and not counted.
    EXPECT_EQ(R.GetConsumedBytes(), 3u);
}

TEST_F(BufferedConnectionReaderTest, ReadUntilTextConsumesUpToTheDelimiter)
{
    // The text before the delimiter is 16 bytes long and the delimiter 12. Pieces of 5 bytes split
    // the delimiter over several receives.
    m_pConnection->Add("skip these bytes--BOUNDARY--rest", 5);
    CBufferedConnectionReader& R = Reader(32);
    int64_t i64Consumed = 0;
    ASSERT_EQ(R.ReadUntilText("--BOUNDARY--", 12, &i64Consumed), etrFound);
    EXPECT_EQ(i64Consumed, 16);
    EXPECT_EQ(R.GetConsumedBytes(), 16u);
    EXPECT_EQ(R.ReadUntilText("never", 5, &i64Consumed), etrNoMoreData);
    // The count is for this call alone and does not include the 16 bytes of the first one.
    EXPECT_EQ(i64Consumed, 12); // "--BOUNDARY--rest" less the 4 bytes that might begin "never"
}

TEST_F(BufferedConnectionReaderTest, ReadStringEndingWithLimitAndDelimiter)
{
    m_pConnection->Add("GET / HTTP/1.1\r\nHost: a\r\n");
    CBufferedConnectionReader& R = Reader();
    std::string Line;
    // With true the delimiter is consumed and becomes part of the string. With false it is left
    // out and stays unread, as the read of two bytes further down confirms.
    EXPECT_EQ(R.ReadStringEndingWith(Line, "\r\n", true, 100), etrFound);
    EXPECT_EQ(Line, "GET / HTTP/1.1\r\n");
    Line.clear();
    EXPECT_EQ(R.ReadStringEndingWith(Line, "\r\n", false, 100), etrFound);
    EXPECT_EQ(Line, "Host: a");
    char ab[2];
    EXPECT_EQ(R.Read(ab, 2, false), 2); // the delimiter was left unread

    m_pConnection->Add(std::string(150, 'L'), 40);
    // Shows that a call stopped by the limit leaves the string empty, not with its former content.
    Line = "kept?";
    EXPECT_EQ(R.ReadStringEndingWith(Line, "\r\n", true, 100), etrLimitReached);
    EXPECT_EQ(Line, "");

    // A line longer than the limit with its delimiter: consumed, nothing appended.
    CStickyPtr<CScriptedConnectionObject> pLong(new CScriptedConnectionObject());
    pLong->Add(std::string(120, 'a') + "\r\nnext\r\n");
    CBufferedConnectionReader LongReader(pLong.Get(), 1024);
    Line.clear();
    EXPECT_EQ(LongReader.ReadStringEndingWith(Line, "\r\n", true, 100), etrLimitReached);
    EXPECT_EQ(Line, "");
    // Works only because the overlong line was consumed with its line end: the reader is at the
    // start of the next line.
    EXPECT_EQ(LongReader.ReadStringEndingWith(Line, "\r\n", true, 100), etrFound);
    EXPECT_EQ(Line, "next\r\n");
}

TEST_F(BufferedConnectionReaderTest, DelimiterAfterAZeroByteIsFound)
{
    // The length 17 covers the 14 characters of the tag and the three bytes after it. Without it
    // the string would end at the zero byte. The search must likewise go by length and not stop at
    // a zero.
    const std::string Data = std::string("<tvx:Message/>\0\x01\x02", 17) + "<tvx:Message>b</tvx:Message>";
    m_pConnection->Add(Data);
    CBufferedConnectionReader& R = Reader();
    std::string Text;
    ASSERT_EQ(R.ReadStringEndingWith(Text, "</tvx:Message>", true, 1 << 20), etrFound);
    EXPECT_EQ(Text, Data);
}

TEST_F(BufferedConnectionReaderTest, ReadQueueQueries)
{
    CBufferedConnectionReader& R = Reader();
    EXPECT_EQ(R.GetReadQueueState(), erqsOpenNothingSignalled);
    EXPECT_EQ(R.GetAvailableReadQueueSize(), 0);
    m_pConnection->Add("abcd");
    m_pConnection->Add("ef");
    // The connection reports its front piece alone, so 4 of the 6 bytes are seen.
    EXPECT_EQ(R.GetAvailableReadQueueSize(), 4);
    EXPECT_EQ(R.GetReadQueueState(), erqsOpenDataSignalled);
    char c;
    ASSERT_EQ(R.Read(&c, 1, false), 1);
    // Bytes still in the buffer and bytes waiting in the connection are added: three left from
    // abcd, and two of ef.
    EXPECT_EQ(R.GetAvailableReadQueueSize(), 3 + 2);

    // A reader without a connection counts as closed and empty, and even a read that waits for all
    // returns 0 at once.
    CBufferedConnectionReader Detached(nullptr, 64);
    EXPECT_EQ(Detached.GetReadQueueState(), erqsClosed);
    EXPECT_EQ(Detached.GetAvailableReadQueueSize(), 0);
    EXPECT_EQ(Detached.Read(&c, 1, true), 0);
}

TEST_F(BufferedConnectionReaderTest, ConnectionReferencesAndResets)
{
    {
        // A local reader instead of the fixture's, because its destructor must run before the
        // check at the end.
        CBufferedConnectionReader R(m_pConnection.Get(), 64);
        R.SetDisconnectOnDestroy(true);
        m_pConnection->Add("abcdef");
        char ab[2];
        ASSERT_EQ(R.Read(ab, 2, false), 2);
        // A new connection keeps what was buffered from the old one.
        CStickyPtr<CScriptedConnectionObject> pOther(new CScriptedConnectionObject());
        // Setting the same connection twice must not drop the reference that the reader holds.
        R.SetConnection(pOther.Get());
        R.SetConnection(pOther.Get());
        EXPECT_EQ(R.Read(ab, 2, false), 2);
        EXPECT_EQ(std::string(ab, 2), "cd");
        // The buffered e and f are discarded and the consumed count starts again at the given
        // value.
        R.ResetWithOffset(1000);
        EXPECT_EQ(R.GetBufferedCount(), 0);
        EXPECT_EQ(R.GetConsumedBytes(), 1000u);
        // The first connection is put back so that the reader's destructor disconnects it. The
        // total of 1 also shows that swapping it out earlier did not disconnect it.
        R.SetConnection(m_pConnection.Get());
    }
    EXPECT_EQ(m_pConnection->m_iDisconnects, 1);
}

// A connection over a non-blocking loopback TCP socket: what the kernel has is what it offers.
class CSocketConnection : public IConnection
{
public:
    // Takes over the socket, which the destructor closes.
    explicit CSocketConnection(int iSocket)
        : m_iSocket(iSocket)
    {
    }
    ~CSocketConnection() override { close(m_iSocket); }
    void Disconnect() override {}
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void*, int, IDataTransportHandler*) override { return 0; }
    // Nothing waiting, a closed peer and an error all come back as 0. The reader therefore sees a
    // dry source and not an end, and the caller must decide how long to keep trying. Receives that
    // bring bytes are the only ones counted.
    int Receive(void* pDestination, int iCapacity) override
    {
        // MSG_DONTWAIT makes this one call non-blocking, whatever the mode of the socket.
        ssize_t iCount = recv(m_iSocket, pDestination, static_cast<size_t>(iCapacity), MSG_DONTWAIT);
        if (iCount > 0)
        {
            ++m_iReceives;
        }
        return iCount > 0 ? static_cast<int>(iCount) : 0;
    }
    int GetConnectionState() override { return ecsOpen; }
    int Reconnect() override { return errCannotReopen; }
    int GetReadQueueState() override { return GetAvailableReadQueueLength() > 0 ? 4 : 3; }
    int GetAvailableReadQueueLength() override
    {
        int iAvailable = 0;
        return ioctl(m_iSocket, FIONREAD, &iAvailable) == 0 ? iAvailable : 0;
    }
    int GetAvailableWriteQueueLength() override { return 0; }
    int GetMaximumWriteQueueLength() override { return 0; }
    uint64_t GetOldestQueuedDataTime() override { return 0; }

    // Waits up to iMilliseconds for bytes to read.
    bool WaitReadable(int iMilliseconds)
    {
        pollfd Poll{m_iSocket, POLLIN, 0};
        return poll(&Poll, 1, iMilliseconds) > 0;
    }

    std::atomic<int> m_iReceives{0};

private:
    int m_iSocket;
};

TEST(BufferedConnectionReaderTcpTest, LinesSplitAcrossManySmallTcpReceives)
{
    int iListener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(iListener, 0);
    // The port stays 0, which lets the kernel choose a free one. getsockname then reads it back
    // for the client to connect to.
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(iListener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
    socklen_t uLength = sizeof(Address);
    ASSERT_EQ(getsockname(iListener, reinterpret_cast<sockaddr*>(&Address), &uLength), 0);
    ASSERT_EQ(listen(iListener, 1), 0);
    int iClient = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accept works in a single thread because the kernel completes the
    // connection in the listener's backlog.
    ASSERT_EQ(connect(iClient, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
    int iServer = accept(iListener, nullptr, nullptr);
    ASSERT_GE(iServer, 0);
    close(iListener);
    int iOne = 1;
    // Without this the kernel could hold small pieces back and join them, and fewer reads would
    // find a line cut in two.
    setsockopt(iClient, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));

    std::vector<std::string> Lines;
    std::string Stream;
    for (int i = 0; i < 40; ++i)
    {
        // The lengths vary from line to line, so the 5-byte pieces cut the lines and their ends at
        // changing places.
        Lines.push_back("Header-" + std::to_string(i) + ": " +
                        std::string(static_cast<size_t>(i * 7 % 50), 'v'));
        Stream += Lines.back() + "\r\n";
    }
    // The empty line tells the reading loop that everything has arrived.
    Stream += "\r\n";
    // The writer sends a few bytes at a time and lets each piece leave before the next.
    std::thread Writer(
        [&]
        {
            for (size_t i = 0; i < Stream.size(); i += 5)
            {
                std::string Piece = Stream.substr(i, 5);
                // MSG_NOSIGNAL turns a broken connection into an error result. Without it the
                // signal would end the whole test program.
                if (send(iClient, Piece.data(), Piece.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(Piece.size()))
                {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });

    auto* pConnection = new AutoDeleteSimpleObjectImpl<CSocketConnection>(iServer);
    // Holds the connection for the whole test, so its receive count can still be read at the end.
    // The reader is declared later and goes first.
    CStickyPtr<AutoDeleteSimpleObjectImpl<CSocketConnection>> Holder(pConnection);
    CBufferedConnectionReader Reader(pConnection, DEFAULT_READER_BUFFER_SIZE);
    std::vector<std::string> Received;
    // Bounds both loops, so lost data fails the test instead of hanging it.
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < Deadline)
    {
        std::string Line;
        int iResult = Reader.ReadStringEndingWith(Line, "\r\n", false, 1000);
        // A line cut off by a dry connection is read again whole once its end has come.
        while (iResult == etrNoMoreData && std::chrono::steady_clock::now() < Deadline)
        {
            pConnection->WaitReadable(100);
            iResult = Reader.ReadStringEndingWith(Line, "\r\n", false, 1000);
        }
        ASSERT_EQ(iResult, etrFound);
        ASSERT_EQ(Reader.Skip(2, true), 2) << "the line end stays unread until skipped";
        if (Line.empty())
        {
            break;
        }
        Received.push_back(Line);
    }
    // The writer uses the client socket and Stream by reference, so it must have finished before
    // the socket is closed.
    Writer.join();
    close(iClient);
    EXPECT_EQ(Received, Lines);
    // More receives with data than there are lines: the stream really came in small parts.
    EXPECT_GT(pConnection->m_iReceives.load(), 40);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
