/*
 * Checks Base64 encoding and decoding against known groups, against the coreutils base64 program
 * in both directions, on damaged text and with buffers that are too small. Encode and Decode wrap
 * the pointer-and-length functions for use with strings, and CTemporaryFile hands bytes to the
 * outside program. The last test calls the narrow and wide functions directly, because there the
 * exact capacity matters.
 */
#include "foundation/Base64.h"

#include "FileTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::RunCommand;

// A temporary file that holds some bytes for an outside program.
class CTemporaryFile
{
public:
    // GetPath is empty when the file could not be made or filled. The file is closed before the
    // constructor ends, so the outside program finds the complete content.
    explicit CTemporaryFile(const std::string& sContent)
    {
        // A writable array, because mkstemp puts the name it chose in place of the six X
        // characters.
        char Name[] = "/tmp/tvx_base64_XXXXXX";
        const int iFile = mkstemp(Name);
        if (iFile >= 0)
        {
            m_sPath = Name;
            if (write(iFile, sContent.data(), sContent.size()) != static_cast<ssize_t>(sContent.size()))
            {
                m_sPath.clear();
            }
            close(iFile);
        }
    }
    ~CTemporaryFile()
    {
        if (!m_sPath.empty())
        {
            unlink(m_sPath.c_str());
        }
    }
    const std::string& GetPath() const { return m_sPath; }

private:
    std::string m_sPath;
};

std::string Encode(const std::string& sBytes)
{
    std::string sText;
    Base64EncodeToString(sBytes.data(), sBytes.size(), sText);
    return sText;
}

// Decoded bytes never outnumber the characters, and the extra byte leaves room for a terminator
// and keeps the buffer from being empty for empty text. The result is built from the returned
// length, so zero bytes in the data survive.
std::string Decode(const std::string& sText)
{
    std::vector<uint8_t> Buffer(sText.size() + 1);
    const size_t iLength = Base64Decode(sText.data(), sText.size(), Buffer.data(), Buffer.size());
    return std::string(reinterpret_cast<const char*>(Buffer.data()), iLength);
}

TEST(Base64Test, KnownGroups)
{
    // Three bytes become four 6-bit values: 0x61 0x62 0x63 splits into 24, 22, 9 and 35, which are
    // Y, W, J and j. One or two bytes are padded to four characters with "=".
    EXPECT_EQ(Encode("abc"), "YWJj");
    EXPECT_EQ(Encode("ab"), "YWI=");
    EXPECT_EQ(Encode("a"), "YQ==");
    EXPECT_EQ(Encode(""), "");
    EXPECT_EQ(Decode("YWJj"), "abc");
    EXPECT_EQ(Decode("YWI="), "ab");
    EXPECT_EQ(Decode("YQ=="), "a");
}

TEST(Base64Test, AgreesWithCoreutilsBothWays)
{
    // Every byte value, and lengths around the group boundaries.
    std::vector<std::string> Cases;
    std::string sAllBytes;
    for (int i = 0; i < 256; ++i)
    {
        sAllBytes.push_back(static_cast<char>(i));
    }
    for (size_t iLength : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 57u, 58u, 59u, 256u})
    {
        // Takes the end of the byte table, so short cases have high values: length 3 gives FD FE
        // FF, encoded as "/f7/". 57 bytes make exactly 76 characters, the width at which the
        // base64 program wraps by default.
        Cases.push_back(sAllBytes.substr(256 - iLength));
    }
    for (const std::string& sCase : Cases)
    {
        CTemporaryFile Bytes(sCase);
        ASSERT_FALSE(Bytes.GetPath().empty());
        // -w0 turns line wrapping off, so the output can be compared as one piece.
        const std::string sTheirs = RunCommand("base64 -w0 " + Bytes.GetPath());
        EXPECT_EQ(Encode(sCase), sTheirs) << sCase.size() << " bytes";
        EXPECT_EQ(Decode(sTheirs), sCase) << sCase.size() << " bytes";

        CTemporaryFile Text(Encode(sCase));
        EXPECT_EQ(RunCommand("base64 -d " + Text.GetPath()), sCase) << sCase.size() << " bytes";
    }
}

TEST(Base64Test, DecodingOfDamagedText)
{
    struct SCase
    {
        const char* m_szText;
        std::string m_sBytes;
    };
    // Two good characters carry 12 bits and so one whole byte, three carry 18 bits and two bytes.
    // That is why "YW!j" still yields "a" and "YWJ!" yields "ab" before the next group adds "abc".
    const SCase Cases[] = {
        {"YWJjYQ", "abc"},     // a trailing group of fewer than 4 is ignored
        {"YWJj!WJj", "abc"},   // a bad first character ends decoding
        {"Y!JjYWJj", "abc"},   // a bad second character drops its group only
        {"YQ==YWJj", "aabc"},  // "=" ends its group, decoding goes on
        {"YW!jYWJj", "aabc"},  // another character in place of the third
        {"YWJ!YWJj", "ababc"}, // ... and of the fourth
        {"", ""},
    };
    for (const SCase& Case : Cases)
    {
        EXPECT_EQ(Decode(Case.m_szText), Case.m_sBytes) << Case.m_szText;
    }
}

TEST(Base64Test, BuffersAreNeverOverrun)
{
    // Decoding stops when the buffer is full; the terminator only goes where there is room.
    uint8_t Bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The text holds six bytes but the capacity is 2. The third byte keeps its 0xEE, so no
    // terminator was written past the capacity.
    EXPECT_EQ(Base64Decode("YWJjZGVm", 8, Bytes, 2), 2u);
    EXPECT_EQ(Bytes[0], 'a');
    EXPECT_EQ(Bytes[1], 'b');
    EXPECT_EQ(Bytes[2], 0xEE);
    EXPECT_EQ(Base64Decode("YWJj", 4, Bytes, 4), 3u);
    EXPECT_EQ(Bytes[3], 0);

    char Text[8];
    std::fill(std::begin(Text), std::end(Text), 'X');
    // The full text would be "YWJjZA==". Six characters fill the capacity, so there is no
    // terminator and the seventh place keeps its X.
    EXPECT_EQ(Base64Encode("abcd", 4, Text, 6), 6u) << "the caller sees fewer than the 8 characters needed";
    EXPECT_EQ(std::string(Text, 6), "YWJjZA");
    EXPECT_EQ(Text[6], 'X');
    // Capacity 5 is just enough for four characters and the terminator, which is not counted in
    // the result.
    EXPECT_EQ(Base64Encode("abc", 3, Text, 5), 4u);
    EXPECT_STREQ(Text, "YWJj");

    wchar_t Wide[6];
    EXPECT_EQ(Base64EncodeW("ab", 2, Wide, 6), 4u);
    EXPECT_STREQ(Wide, L"YWI=");
    uint8_t FromWide[4] = {};
    EXPECT_EQ(Base64DecodeW(L"YWI=", 4, FromWide, sizeof(FromWide)), 2u);
    EXPECT_EQ(FromWide[0], 'a');
    // The character lies above the 8-bit range and must count as a bad first character, which ends
    // decoding with no bytes.
    EXPECT_EQ(Base64DecodeW(L"\u0100WI=", 4, FromWide, sizeof(FromWide)), 0u)
        << "no wide character is Base64";
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
