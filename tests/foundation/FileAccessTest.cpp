/*
 * Checks CFileAccess and ReadTextFile against real files in a temporary directory: open modes,
 * reads and writes, positions, sharing and text decoding. A failed call shows in its return value;
 * tests also check the error number it stores and the lines it sends to the process logger, which
 * the fixture captures. Content is prepared and inspected with plain stream helpers, so the code
 * under test never confirms its own output. File objects often live in short blocks because an
 * open file can refuse a later open of the same path. Text decoding runs from a parameter table
 * and is then compared with what iconv writes.
 */
#include "foundation/FileAccess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "FileTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using testing::ElementsAre;
using testing::Pair;

// Expected messages are built from strerror at run time, so the tests don't depend on the wording
// of one C library.
std::string ErrorText(int iError)
{
    return std::strerror(iError);
}

// GoogleTest builds a new fixture for each test, so each starts with an empty directory and an
// empty log. Only one such logger can be active, since it registers itself for the whole process.
class FileAccessTest : public testing::Test
{
protected:
    test::CTemporaryDirectory m_Directory;
    test::CCapturingLogger m_Logger;
};

TEST_F(FileAccessTest, UnknownModeClosesAndFails)
{
    const std::wstring wsPath = m_Directory.Wide("a.bin");
    CFileAccess File;
    ASSERT_TRUE(File.Open(wsPath.c_str(), efomCreateAlways, false));
    // Mode 5 is none of the known modes. The call must still close the file opened above, so a
    // failed Open never leaves the previous file in use.
    EXPECT_FALSE(File.Open(wsPath.c_str(), 5, false));
    EXPECT_FALSE(File.IsOpen());
    EXPECT_FALSE(File.Open(wsPath.c_str(), 0, true));
    // The mode is rejected without a failing system call, so the stored error stays 0 and nothing
    // is logged.
    EXPECT_EQ(File.GetLastError(), 0u);
    EXPECT_TRUE(m_Logger.Lines().empty());
}

TEST_F(FileAccessTest, MissingFileStoresTheErrorAndLogsIt)
{
    const std::wstring wsPath = m_Directory.Wide("missing.bin");
    // These two modes never create a file, so both must report the missing one.
    for (int iMode : {efomRead, efomOpenExisting})
    {
        SCOPED_TRACE(iMode);
        // ElementsAre below demands exactly one line, so the line of the previous mode has to go
        // first.
        m_Logger.Clear();
        CFileAccess File;
        EXPECT_FALSE(File.Open(wsPath.c_str(), iMode, true));
        EXPECT_EQ(File.GetLastError(), static_cast<uint32_t>(ENOENT));
        EXPECT_THAT(
            m_Logger.Lines(),
            ElementsAre(Pair(ellError, "Error opening file " + m_Directory.Narrow("missing.bin") + ": (" +
                                           std::to_string(ENOENT) + ") " + ErrorText(ENOENT))));
    }
}

TEST_F(FileAccessTest, ModesCreateTruncateOrKeep)
{
    const std::string sPath = m_Directory.Narrow("m.bin");
    const std::wstring wsPath = m_Directory.Wide("m.bin");
    {
        CFileAccess File;
        // The file doesn't exist yet, so this mode has to create it. Each block ends its file
        // object before the next exclusive open of the same path, which would otherwise be
        // refused.
        ASSERT_TRUE(File.Open(wsPath.c_str(), efomOpenAlways, false));
        EXPECT_EQ(File.Write("hello", 5), 5);
    }
    EXPECT_EQ(test::ReadWholeFile(sPath), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    {
        // Opened or created: the content stays and writes go from the start.
        CFileAccess File;
        ASSERT_TRUE(File.Open(wsPath.c_str(), efomOpenAlways, false));
        EXPECT_EQ(File.GetSize(), 5);
        EXPECT_EQ(File.Write("J", 1), 1);
    }
    EXPECT_EQ(test::ReadWholeFile(sPath), (std::vector<uint8_t>{'J', 'e', 'l', 'l', 'o'}));
    {
        CFileAccess File;
        ASSERT_TRUE(File.Open(wsPath.c_str(), efomOpenExisting, false));
        // Position 5 is the end of "Jello", so the write appends and leaves the position at 6.
        ASSERT_TRUE(File.SetPosition(5));
        EXPECT_EQ(File.Write("!", 1), 1);
        EXPECT_EQ(File.GetPosition(), 6);
    }
    EXPECT_EQ(test::ReadWholeFile(sPath).size(), 6u);
    {
        CFileAccess File;
        ASSERT_TRUE(File.Open(wsPath.c_str(), efomCreateAlways, false));
        // The six bytes written before are gone as soon as the open succeeds, without any write.
        EXPECT_EQ(File.GetSize(), 0);
    }
    EXPECT_TRUE(test::ReadWholeFile(sPath).empty());
    EXPECT_TRUE(m_Logger.Lines().empty());
}

TEST_F(FileAccessTest, ReadOnlyFileRefusesWritesWithTheLoggedError)
{
    test::WriteWholeFile(m_Directory.Narrow("r.bin"), {1, 2, 3});
    const std::wstring wsPath = m_Directory.Wide("r.bin");
    CFileAccess File;
    ASSERT_TRUE(File.Open(wsPath.c_str(), efomRead, true));
    // A failed write returns 0, not -1; the reason is found only in GetLastError and the log.
    EXPECT_EQ(File.Write("x", 1), 0);
    EXPECT_EQ(File.GetLastError(), static_cast<uint32_t>(EBADF));
    EXPECT_THAT(m_Logger.Lines(),
                ElementsAre(Pair(ellError, "Error writing to file: (" + std::to_string(EBADF) + ") " +
                                               ErrorText(EBADF))));
    uint8_t Bytes[8] = {};
    // The refused write didn't move the position, so reading starts at byte 0. Asking for 8 bytes
    // of a 3-byte file gives the 3 that exist.
    EXPECT_EQ(File.Read(Bytes, 8), 3);
    EXPECT_EQ(Bytes[2], 3);
    // At the end a read gives 0 and is no error.
    EXPECT_EQ(File.Read(Bytes, 8), 0);
    // A negative length reads nothing and is not logged: the count below is still the one line
    // from the write.
    EXPECT_EQ(File.Read(Bytes, -4), 0);
    EXPECT_EQ(m_Logger.Lines().size(), 1u);
}

TEST_F(FileAccessTest, PositioningErrorsAreLogged)
{
    const std::wstring wsPath = m_Directory.Wide("p.bin");
    CFileAccess File;
    ASSERT_TRUE(File.Open(wsPath.c_str(), efomCreateAlways, false));
    // A position before the start is refused by the system with EINVAL.
    EXPECT_FALSE(File.SetPosition(-1));
    EXPECT_EQ(File.GetLastError(), static_cast<uint32_t>(EINVAL));
    File.Close();
    // On a closed file the result is 0, the same as at the start of an open one; only the stored
    // error tells them apart.
    EXPECT_EQ(File.GetPosition(), 0);
    EXPECT_EQ(File.GetLastError(), static_cast<uint32_t>(EBADF));
    EXPECT_THAT(m_Logger.Lines(),
                ElementsAre(Pair(ellError, "Error setting file position to -1: (" + std::to_string(EINVAL) +
                                               ") " + ErrorText(EINVAL)),
                            Pair(ellError, "Error getting file position: (" + std::to_string(EBADF) + ") " +
                                               ErrorText(EBADF))));
}

TEST_F(FileAccessTest, WriteAtAndByteOrderMark)
{
    const std::wstring wsPath = m_Directory.Wide("w.bin");
    {
        CFileAccess File;
        ASSERT_TRUE(File.Open(wsPath.c_str(), efomCreateAlways, false));
        ASSERT_TRUE(File.WriteUtf8ByteOrderMark());
        EXPECT_EQ(File.Write("abcdef", 6), 6);
        // Offsets of WriteAt count from the start of the file, mark included. The mark fills bytes
        // 0 to 2 and "abcdef" bytes 3 to 8, so offset 4 replaces 'b' and 'c'. The position then
        // stands behind the written bytes, at 4 + 2 = 6.
        IRandomPositionWriter& Writer = File;
        EXPECT_TRUE(Writer.WriteAt(4, 2, "XY"));
        EXPECT_EQ(File.GetPosition(), 6);
        // Beyond the end the file grows over the gap.
        EXPECT_TRUE(Writer.WriteAt(12, 1, "Z"));
        // Nine bytes were there, so bytes 9 to 11 become zeros and 'Z' is byte 12, which gives 13.
        EXPECT_EQ(File.GetSize(), 13);
        EXPECT_TRUE(File.Flush());
        // A negative offset fails and must leave the content alone, as the comparison after the
        // block confirms.
        EXPECT_FALSE(Writer.WriteAt(-5, 1, "Z"));
    }
    EXPECT_EQ(test::ReadWholeFile(m_Directory.Narrow("w.bin")),
              (std::vector<uint8_t>{0xEF, 0xBB, 0xBF, 'a', 'X', 'Y', 'd', 'e', 'f', 0, 0, 0, 'Z'}));
}

TEST_F(FileAccessTest, SharingBetweenOpens)
{
    const std::wstring wsPath = m_Directory.Wide("s.bin");
    test::WriteWholeFile(m_Directory.Narrow("s.bin"), {1});
    {
        CFileAccess Exclusive;
        ASSERT_TRUE(Exclusive.Open(wsPath.c_str(), efomOpenExisting, false));
        // Both objects belong to one process, so the exclusion has to hold between open files.
        // Locks owned by the process, such as classic fcntl record locks, would let this second
        // open through.
        CFileAccess Other;
        EXPECT_FALSE(Other.Open(wsPath.c_str(), efomRead, true));
        // The open fails at once with this error; it doesn't wait for the holder to close.
        EXPECT_EQ(Other.GetLastError(), static_cast<uint32_t>(EWOULDBLOCK));
        // A refused create-always open does not truncate the file held by the other.
        EXPECT_FALSE(Other.Open(wsPath.c_str(), efomCreateAlways, false));
        EXPECT_EQ(Exclusive.GetSize(), 1);
        Exclusive.Close();
        // The two refused opens leave the object usable, and closing the holder is enough to free
        // the path.
        EXPECT_TRUE(Other.Open(wsPath.c_str(), efomRead, false));
    }
    // Shared readers accept each other, but an exclusive open is refused while they hold the file.
    CFileAccess Reader1;
    CFileAccess Reader2;
    CFileAccess Writer;
    ASSERT_TRUE(Reader1.Open(wsPath.c_str(), efomRead, true));
    EXPECT_TRUE(Reader2.Open(wsPath.c_str(), efomRead, true));
    EXPECT_FALSE(Writer.Open(wsPath.c_str(), efomOpenExisting, false));
}

// The status flags of the one descriptor of this process open on sPath, from /proc; -1 if none.
long OpenFileFlags(const std::string& sPath)
{
    long lFlags = -1;
    // Descriptors are found by trying each number below 1024; one numbered higher would go unseen.
    for (int iHandle = 0; iHandle < 1024; ++iHandle)
    {
        char szTarget[4096];
        const ssize_t iLength =
            ::readlink(("/proc/self/fd/" + std::to_string(iHandle)).c_str(), szTarget, sizeof(szTarget) - 1);
        // readlink returns -1 for an unused number and adds no terminating zero, so the length
        // decides where the text ends. The link holds the resolved absolute path, so sPath must be
        // in that form.
        if (iLength <= 0 || std::string(szTarget, static_cast<size_t>(iLength)) != sPath)
            continue;
        std::ifstream Info("/proc/self/fdinfo/" + std::to_string(iHandle));
        std::string sField;
        while (Info >> sField)
        {
            // The file is read word by word as names and values, and the value after "flags:" is
            // octal. For example, 02100002 masked with O_ACCMODE gives 2, which is O_RDWR.
            if (sField == "flags:" && Info >> sField)
                lFlags = std::stol(sField, nullptr, 8);
        }
    }
    return lFlags;
}

// Every mode opens without blocking (a named pipe must not hold the open) and then hands out a
// blocking descriptor with the mode's access.
TEST_F(FileAccessTest, EveryModeGivesABlockingDescriptorWithItsAccess)
{
    const std::string sPath = m_Directory.Narrow("f.bin");
    const std::wstring wsPath = m_Directory.Wide("f.bin");
    // The creating mode comes first, so the file exists for the two modes that don't create one.
    for (const auto& [iMode, iAccess] :
         {std::pair{efomCreateAlways, O_RDWR}, std::pair{efomOpenAlways, O_RDWR},
          std::pair{efomOpenExisting, O_RDWR}, std::pair{efomRead, O_RDONLY}})
    {
        SCOPED_TRACE(iMode);
        CFileAccess File;
        ASSERT_TRUE(File.Open(wsPath.c_str(), iMode, true));
        const long lFlags = OpenFileFlags(sPath);
        // -1 has every bit set, so the mask checks below would mean nothing if no descriptor was
        // found.
        ASSERT_NE(lFlags, -1);
        EXPECT_EQ(lFlags & O_NONBLOCK, 0);
        EXPECT_EQ(lFlags & O_ACCMODE, iAccess);
        // O_APPEND must be clear, because on Linux it would send writes to the end regardless of
        // position and break WriteAt. O_CLOEXEC must be set so that programs started by this
        // process don't inherit the file.
        EXPECT_EQ(lFlags & (O_APPEND | O_CLOEXEC), O_CLOEXEC);
    }
}

TEST_F(FileAccessTest, DirectoryDoesNotOpen)
{
    CFileAccess File;
    // Linux itself allows a read-only open of a directory, so the refusal has to come from an
    // extra check in the class.
    EXPECT_FALSE(File.Open(m_Directory.Wide().c_str(), efomRead, true));
    EXPECT_EQ(File.GetLastError(), static_cast<uint32_t>(EISDIR));
    EXPECT_FALSE(File.Open(L"", efomRead, true));
    EXPECT_FALSE(File.Open(nullptr, efomRead, true));
}

TEST_F(FileAccessTest, NonAsciiPathsAreUtf8OnDisk)
{
    const std::wstring wsPath = m_Directory.Wide() + L"/caf\u00E9 \U0001F600.txt";
    {
        CFileAccess File;
        ASSERT_TRUE(File.Open(wsPath.c_str(), efomCreateAlways, false));
        EXPECT_EQ(File.Write("1", 1), 1);
    }
    // Opening by the raw UTF-8 bytes proves the name on disk: a missing file would read as empty,
    // not as one byte.
    EXPECT_EQ(test::ReadWholeFile(m_Directory.Narrow("caf\xC3\xA9 \xF0\x9F\x98\x80.txt")).size(), 1u);
}

struct STextCase
{
    // Becomes the end of the test's name, so it must be unique and hold only letters and digits or
    // underscores.
    const char* szName;
    std::vector<uint8_t> Bytes;
    bool bResult;
    // Compared only when bResult is true.
    std::wstring wsText;
};

class ReadTextFileTest : public FileAccessTest, public testing::WithParamInterface<STextCase>
{
};

TEST_P(ReadTextFileTest, DecodesByMarkOrGuess)
{
    const STextCase& Case = GetParam();
    test::WriteWholeFile(m_Directory.Narrow("t.txt"), Case.Bytes);
    // Old text must be replaced, not appended to: the OnlyTheMark case succeeds with an empty
    // result.
    std::wstring wsText = L"left over";
    EXPECT_EQ(ReadTextFile(m_Directory.Wide("t.txt").c_str(), wsText), Case.bResult);
    if (Case.bResult)
    {
        EXPECT_EQ(wsText, Case.wsText);
    }
    else
    {
        EXPECT_THAT(m_Logger.Lines(),
                    ElementsAre(Pair(ellWarning, "No detection of text encoding for file: " +
                                                     m_Directory.Narrow("t.txt"))));
    }
}

// Without a mark the cases differ in their first two bytes: 'A' 0 gives little endian, 0 'A' big
// endian, 'A' 'B' UTF-8, while two zeros or fewer than two bytes give no result. The units D83D
// DE00 are a surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600. The lone byte E9 is not
// valid UTF-8 and becomes one U+FFFD without stopping the text after it.
INSTANTIATE_TEST_SUITE_P(
    Encodings, ReadTextFileTest,
    testing::Values(
        STextCase{"Utf8WithMark",
                  {0xEF, 0xBB, 0xBF, 'h', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80},
                  true,
                  L"h\u00E9\U0001F600"},
        STextCase{"Utf8WithoutMark", {'A', 'B'}, true, L"AB"},
        STextCase{
            "Latin1ByteInUtf8", {'c', 'a', 'f', 0xE9, ' ', 'n', 'o', 'i', 'r'}, true, L"caf\uFFFD noir"},
        STextCase{"Utf16LeWithMark",
                  {0xFF, 0xFE, 'h', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE},
                  true,
                  L"h\u00E9\U0001F600"},
        STextCase{
            "Utf16BeWithMark", {0xFE, 0xFF, 0, 'h', 0xD8, 0x3D, 0xDE, 0x00, 0, '!'}, true, L"h\U0001F600!"},
        STextCase{"Utf16LeGuessed", {'A', 0, 'B', 0}, true, L"AB"},
        STextCase{"Utf16BeGuessed", {0, 'A', 0, 'B'}, true, L"AB"},
        STextCase{"OddLastByteDropped", {0xFF, 0xFE, 'A', 0, 'B'}, true, L"A"},
        STextCase{"OnlyTheMark", {0xEF, 0xBB, 0xBF}, true, L""}, STextCase{"Empty", {}, false, L""},
        STextCase{"OneByte", {'A'}, false, L""}, STextCase{"TwoZeroBytes", {0, 0, 'A'}, false, L""}),
    [](const testing::TestParamInfo<STextCase>& Info) { return std::string(Info.param.szName); });

TEST_F(FileAccessTest, ReadTextFileOfAMissingFileFails)
{
    std::wstring wsText;
    EXPECT_FALSE(ReadTextFile(m_Directory.Wide("none.txt").c_str(), wsText));
    EXPECT_TRUE(wsText.empty());
}

TEST_F(FileAccessTest, ReadTextFileRefusesAFileBeyondOneReadInsteadOfCuttingIt)
{
    // Sparse: the size is real, the disk holds almost nothing.
    const std::string sPath = m_Directory.Narrow("huge.txt");
    test::WriteWholeFile(sPath, {'A', 'B'});
    // One byte over the limit, 2147483648 in the message below, no longer fits a signed 32-bit
    // length. The leading "AB" would decode as UTF-8, so only the size can cause the refusal.
    ASSERT_EQ(::truncate(sPath.c_str(), MAX_TEXT_FILE_SIZE + 1), 0);
    std::wstring wsText = L"left over";
    EXPECT_FALSE(ReadTextFile(m_Directory.Wide("huge.txt").c_str(), wsText));
    EXPECT_TRUE(wsText.empty());
    EXPECT_THAT(m_Logger.Lines(),
                ElementsAre(Pair(ellWarning, "Text file too large (2147483648 bytes): " + sPath)));
}

TEST_F(FileAccessTest, ReadTextFileReadsWhatIconvWrites)
{
    // The literal is split because a hex escape takes every hex digit that follows: \x9F directly
    // before 'e' would be read as one longer escape.
    const std::string sText = "Gr\xC3\xBC\xC3\x9F"
                              "e \xF0\x9F\x98\x80 \xE2\x82\xAC";
    const std::wstring wsExpected = L"Gr\u00FC\u00DFe \U0001F600 \u20AC";
    // The LE and BE forms are written without a mark, so they go through the guess; the leading
    // 'G' supplies the zero byte it needs.
    for (const char* szEncoding : {"UTF-16", "UTF-16LE", "UTF-16BE", "UTF-8"})
    {
        SCOPED_TRACE(szEncoding);
        test::WriteWholeFile(m_Directory.Narrow("in.txt"), std::vector<uint8_t>(sText.begin(), sText.end()));
        int iStatus = 0;
        test::RunCommand(std::string("iconv -f UTF-8 -t ") + szEncoding + " '" +
                             m_Directory.Narrow("in.txt") + "' > '" + m_Directory.Narrow("out.txt") + "'",
                         iStatus);
        // The output is worth reading only if iconv succeeded, because the shell creates out.txt
        // even when the command fails.
        ASSERT_EQ(iStatus, 0);
        std::wstring wsText;
        ASSERT_TRUE(ReadTextFile(m_Directory.Wide("out.txt").c_str(), wsText));
        EXPECT_EQ(wsText, wsExpected);
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
