// The file connection: reads through the key in any piece sizes, read-queue states at and before
// the end, sends with their completion reports, owned and attached files on disconnect and
// reconnect, and the reader on top of it.
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/FileAccess.h"
#include "foundation/FileConnection.h"
#include "foundation/StickyPtr.h"
#include "foundation/StreamInterfaces.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using CFileConnectionObject = AutoDeleteSimpleObjectImpl<CFileConnection>;

class FileConnectionTest : public ::testing::Test
{
protected:
    // A failed ASSERT here makes GoogleTest skip the test body. mkstemp writes the chosen name
    // into its argument, so the path has to be a writable array, not a pointer to a literal.
    void SetUp() override
    {
        char szPath[] = "/tmp/tvx_file_connection_XXXXXX";
        int iFd = mkstemp(szPath);
        ASSERT_GE(iFd, 0);
        ASSERT_EQ(write(iFd, m_Content.data(), m_Content.size()), static_cast<ssize_t>(m_Content.size()));
        close(iFd);
        m_Path = szPath;
        // Widening byte by byte is correct only because the path is plain ASCII.
        m_wsPath.assign(m_Path.begin(), m_Path.end());
    }
    // One test removes the file itself; unlink then just fails, and the result is ignored.
    void TearDown() override { unlink(m_Path.c_str()); }

    // 58 bytes: the first line takes 45 with its line break, the second 13.
    const std::string m_Content = "The quick brown fox jumps over the lazy dog\r\nsecond line\r\n";
    std::string m_Path;
    std::wstring m_wsPath;
    CStickyPtr<CFileConnectionObject> m_pConnection{new CFileConnectionObject()};
};

TEST_F(FileConnectionTest, KeyRunsOnWhateverThePieceSizes)
{
    // Each byte is XORed with the key byte at its position modulo 3.
    const uint8_t abyKey[3] = {0x11, 0x5A, 0xC3};
    std::string Expected = m_Content.substr(0, 7);
    for (size_t i = 0; i < Expected.size(); ++i)
    {
        Expected[i] = static_cast<char>(Expected[i] ^ abyKey[i % 3]);
    }
    // Each list adds up to 7 bytes but cuts them elsewhere. With pieces 1, 2, 4 the second piece
    // starts at byte 1 and needs 0x5A; a key restarted on every Receive would use 0x11 and fail.
    for (const std::vector<int>& Pieces :
         {std::vector<int>{7}, std::vector<int>{1, 2, 4}, std::vector<int>{3, 3, 1}})
    {
        // A new file and connection for each list start position and byte counter at 0. The file
        // is declared first, so it outlives the connection attached to it.
        CFileAccess File;
        ASSERT_TRUE(File.Open(m_wsPath.c_str(), efomRead, true));
        CStickyPtr<CFileConnectionObject> pConnection(new CFileConnectionObject());
        pConnection->AttachFile(&File);
        pConnection->SetKey(abyKey, 3);
        std::string Read;
        for (int iPiece : Pieces)
        {
            char ab[8];
            ASSERT_EQ(pConnection->Receive(ab, iPiece), iPiece);
            Read.append(ab, static_cast<size_t>(iPiece));
        }
        EXPECT_EQ(Read, Expected);
        EXPECT_EQ(pConnection->GetByteCounter(), 7u);
    }
}

TEST_F(FileConnectionTest, KeyFollowsTheFilePositionOfAnAttachedFile)
{
    const uint8_t abyKey[2] = {0x01, 0x02};
    CFileAccess File;
    ASSERT_TRUE(File.Open(m_wsPath.c_str(), efomRead, true));
    // The connection hasn't read the first five bytes itself. If it counted the key from its own
    // first byte, 'u' would become 't' (^ 0x01); counted from the file position it becomes 'w' (^
    // 0x02).
    ASSERT_TRUE(File.SetPosition(5));
    m_pConnection->AttachFile(&File);
    m_pConnection->SetKey(abyKey, 2);
    char c = 0;
    ASSERT_EQ(m_pConnection->Receive(&c, 1), 1);
    EXPECT_EQ(c, static_cast<char>(m_Content[5] ^ 0x02)); // byte 5 takes key byte 5 % 2
}

TEST_F(FileConnectionTest, ReadQueueStatesAndReconnectOfAnAttachedFile)
{
    EXPECT_EQ(m_pConnection->GetReadQueueState(), erqsClosed);
    EXPECT_EQ(m_pConnection->GetConnectionState(), ecsClosed);
    char ab[256];
    // Without a file both directions return -1, which differs from the 0 that Receive gives at the
    // end of an open file.
    EXPECT_EQ(m_pConnection->Receive(ab, 4), -1);
    EXPECT_EQ(m_pConnection->Send("x", 1, nullptr), -1);
    EXPECT_EQ(m_pConnection->GetAvailableWriteQueueLength(), 0);

    CFileAccess File;
    ASSERT_TRUE(File.Open(m_wsPath.c_str(), efomRead, true));
    m_pConnection->AttachFile(&File);
    EXPECT_EQ(m_pConnection->GetConnectionState(), ecsOpen);
    EXPECT_EQ(m_pConnection->GetReadQueueState(), erqsOpenDataSignalled);
    EXPECT_EQ(m_pConnection->GetAvailableReadQueueLength(), static_cast<int>(m_Content.size()));
    // An open file gives -1 for both write queue lengths, while the closed connection gave 0
    // above, so callers must not take a negative value for a full queue.
    EXPECT_EQ(m_pConnection->GetAvailableWriteQueueLength(), -1);
    EXPECT_EQ(m_pConnection->GetMaximumWriteQueueLength(), -1);
    ASSERT_EQ(m_pConnection->Receive(ab, sizeof(ab)), static_cast<int>(m_Content.size()));
    // Reaching the end doesn't close the connection: the state stays open with nothing to read.
    EXPECT_EQ(m_pConnection->GetReadQueueState(), erqsOpenNothingSignalled);
    EXPECT_EQ(m_pConnection->GetAvailableReadQueueLength(), 0);
    EXPECT_EQ(m_pConnection->Receive(ab, sizeof(ab)), 0);
    // AttachFile passes no path, so there is nothing the connection could open again.
    EXPECT_EQ(m_pConnection->Reconnect(), errCannotReopen);
    // Disconnect forgets an attached file and leaves it open for its owner.
    m_pConnection->Disconnect();
    EXPECT_TRUE(File.IsOpen());
    EXPECT_EQ(m_pConnection->GetConnectionState(), ecsClosed);
}

// Keeps the length and result of each completion report, so tests can check both how many arrived
// and what they said.
class CCountingHandler : public IDataTransportHandler
{
public:
    bool HandleDataTransport(const void*, int iLength, int iResult) override
    {
        m_Reports.emplace_back(iLength, iResult);
        return true;
    }
    std::vector<std::pair<int, int>> m_Reports;
};

TEST_F(FileConnectionTest, SendsWriteAndReportCompletion)
{
    CFileAccess File;
    // This mode empties the file the fixture filled, so the final text holds only what is sent
    // here.
    ASSERT_TRUE(File.Open(m_wsPath.c_str(), efomCreateAlways, false));
    m_pConnection->AttachFile(&File);
    CCountingHandler Handler;
    EXPECT_EQ(m_pConnection->Send("hello", 5, &Handler), 5);
    // Without a handler the data is still written and counted (5 + 6 = 11), but no report is made.
    EXPECT_EQ(m_pConnection->Send(" world", 6, nullptr), 6);
    EXPECT_EQ(m_pConnection->GetByteCounter(), 11u);
    ASSERT_EQ(Handler.m_Reports.size(), 1u);
    EXPECT_EQ(Handler.m_Reports[0], std::make_pair(5, 0));
    // The owner closes the file while it is still attached, so Send returns 0, not the -1 of a
    // connection without a file. The report carries the 3 bytes offered, not the number written.
    File.Close();
    // A file that takes nothing reports the short write as result 1.
    EXPECT_EQ(m_pConnection->Send("abc", 3, &Handler), 0);
    ASSERT_EQ(Handler.m_Reports.size(), 2u);
    EXPECT_EQ(Handler.m_Reports[1], std::make_pair(3, 1));
    std::wstring wsText;
    ASSERT_TRUE(ReadTextFile(m_wsPath.c_str(), wsText));
    EXPECT_EQ(wsText, L"hello world");
}

TEST_F(FileConnectionTest, OwnedFileClosesOnDisconnectAndReopensOnReconnect)
{
    // Here the connection opens the file itself and so owns it, unlike with AttachFile.
    ASSERT_TRUE(m_pConnection->OpenFile(m_wsPath.c_str(), efomRead, true));
    char ab[4];
    ASSERT_EQ(m_pConnection->Receive(ab, 4), 4);
    m_pConnection->Disconnect();
    EXPECT_EQ(m_pConnection->GetConnectionState(), ecsClosed);
    // Success is reported as errConnecting even though the state is already open on return.
    EXPECT_EQ(m_pConnection->Reconnect(), errConnecting);
    EXPECT_EQ(m_pConnection->GetConnectionState(), ecsOpen);
    // The reopened file is read from its start: "The " comes again, not "quic", which would follow
    // in the first pass.
    ASSERT_EQ(m_pConnection->Receive(ab, 4), 4);
    EXPECT_EQ(std::string(ab, 4), "The ");
    m_pConnection->Disconnect();
    // Reconnect opens by path, so removing the file makes it fail.
    unlink(m_Path.c_str());
    EXPECT_EQ(m_pConnection->Reconnect(), errFailed);

    // A file that cannot be opened leaves the connection closed.
    CFileConnectionObject* pRaw = m_pConnection.Get();
    EXPECT_FALSE(pRaw->OpenFile(L"/nonexistent/tvx/file", efomRead, true));
    EXPECT_EQ(pRaw->GetConnectionState(), ecsClosed);
}

TEST_F(FileConnectionTest, BufferedReaderReadsLinesFromAFile)
{
    ASSERT_TRUE(m_pConnection->OpenFile(m_wsPath.c_str(), efomRead, true));
    CBufferedConnectionReader Reader(m_pConnection.Get(), 16);
    std::string Line;
    // With true the line break stays in the text; with false, as in the second read, it is left
    // out.
    ASSERT_EQ(Reader.ReadStringEndingWith(Line, "\r\n", true, 0), etrFound);
    EXPECT_EQ(Line, "The quick brown fox jumps over the lazy dog\r\n");
    Line.clear();
    ASSERT_EQ(Reader.ReadStringEndingWith(Line, "\r\n", false, 0), etrFound);
    EXPECT_EQ(Line, "second line");
    // The left-out line break was not consumed either: it is the last two bytes of the file, so
    // Skip could not return 2 otherwise. The total is then 45 + 11 + 2 = 58.
    EXPECT_EQ(Reader.Skip(2, true), 2);
    EXPECT_EQ(Reader.GetReadQueueState(), erqsOpenNothingSignalled);
    EXPECT_EQ(Reader.GetConsumedBytes(), m_Content.size());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
