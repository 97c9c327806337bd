// MD5 and SHA-1 against the published vectors and against md5sum/sha1sum on files of the lengths

#include "FileTestSupport.h"
// around the padding boundaries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/Md5.h"
#include "foundation/Sha1.h"
#include "tests/foundation/HexText.h"

namespace TVX_FILE_LOCAL
{

using namespace tvx;
using test::ToHex;

// Feeds the message in pieces of varying sizes so the buffering paths are all taken.
std::string Md5Hex(const std::string& sMessage, size_t nPiece = 0)
{
    // An empty message skips the loop, so its digest comes from Init and Final alone.
    SMd5Context Context;
    Md5Init(&Context);
    size_t i = 0;
    size_t nStep = nPiece;
    while (i < sMessage.size())
    {
        // A piece size of 0 hands over the whole message in one call. Otherwise the last piece is
        // cut to what is left.
        size_t n = nPiece == 0 ? sMessage.size() : std::min(nStep, sMessage.size() - i);
        Md5Update(&Context, n, sMessage.data() + i);
        i += n;
        // Makes each step differ from the one before: 13 gives 13, 26, 39 and so on up to 104,
        // then 104 % 97 + 13 = 20. The pieces thus meet the 64-byte block at changing offsets. A
        // piece size above 0 keeps the step above 0, so the loop ends.
        nStep = nStep % 97 + nPiece;
    }
    uint8_t abDigest[MD5_DIGEST_SIZE];
    Md5Final(&Context, sizeof(abDigest), abDigest);
    return ToHex(abDigest, sizeof(abDigest));
}

std::string Sha1Hex(const std::string& sMessage, size_t nPiece = 0)
{
    SSha1Context Context;
    Sha1Init(&Context);
    size_t i = 0;
    size_t nStep = nPiece;
    while (i < sMessage.size())
    {
        size_t n = nPiece == 0 ? sMessage.size() : std::min(nStep, sMessage.size() - i);
        Sha1Update(&Context, n, sMessage.data() + i);
        i += n;
        // The same step pattern as in Md5Hex; a start of 1 runs through 1 to 97 and then begins
        // again at 1.
        nStep = nStep % 97 + nPiece;
    }
    uint8_t abDigest[SHA1_DIGEST_SIZE];
    Sha1Final(&Context, sizeof(abDigest), abDigest);
    return ToHex(abDigest, sizeof(abDigest));
}

// A null digest means that the list has no value for that algorithm, and the test skips it.
struct SVector
{
    std::string sMessage;
    const char* szMd5;
    const char* szSha1;
};

TEST(Digest, PublishedVectors)
{
    const std::string sDigits = "1234567890";
    // Eighty characters fill one 64-byte block and leave 16 for the next, so a block is completed
    // while data is still waiting.
    std::string sEighty;
    for (int i = 0; i < 8; ++i)
    {
        sEighty += sDigits;
    }
    const SVector aVectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", nullptr},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
         nullptr},
        {sEighty, "57edf4a22be3c955ac49da2e2107b67a", nullptr},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const SVector& Vector : aVectors)
    {
        SCOPED_TRACE("length " + std::to_string(Vector.sMessage.size()));
        // 0 is the single call, 1 and 13 fill the buffer bit by bit, and 64 starts with exactly
        // one block before the steps move off the block boundary.
        for (size_t nPiece : {size_t(0), size_t(1), size_t(13), size_t(64)})
        {
            if (Vector.szMd5 != nullptr)
            {
                EXPECT_EQ(Md5Hex(Vector.sMessage, nPiece), Vector.szMd5) << "piece " << nPiece;
            }
            if (Vector.szSha1 != nullptr)
            {
                EXPECT_EQ(Sha1Hex(Vector.sMessage, nPiece), Vector.szSha1) << "piece " << nPiece;
            }
        }
    }
}

// Runs a command and gives its standard output.
using test::RunCommand;

// Gives each test its own temporary folder and removes it afterwards. Files have to be made
// through WriteFile, because TearDown deletes only the paths recorded there and rmdir fails on a
// folder that is not empty.
class DigestFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* szTemp = getenv("TMPDIR");
        std::string sTemplate = std::string(szTemp != nullptr ? szTemp : "/tmp") + "/tvx-digest-XXXXXX";
        // mkdtemp replaces the six X in place, so it needs the writable buffer of the string;
        // sTemplate then holds the real path.
        ASSERT_NE(mkdtemp(sTemplate.data()), nullptr);
        m_sFolder = sTemplate;
    }
    void TearDown() override
    {
        for (const std::string& sPath : m_Files)
        {
            unlink(sPath.c_str());
        }
        rmdir(m_sFolder.c_str());
    }
    std::string WriteFile(const std::string& sContent)
    {
        // The number of files so far makes the name unique: f0, f1 and so on. This relies on the
        // push_back below running on every call.
        std::string sPath = m_sFolder + "/f" + std::to_string(m_Files.size());
        FILE* pFile = fopen(sPath.c_str(), "wb");
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_NE(pFile, nullptr);
        if (pFile != nullptr)
        {
            EXPECT_EQ(fwrite(sContent.data(), 1, sContent.size(), pFile), sContent.size());
            fclose(pFile);
        }
        m_Files.push_back(sPath);
        return sPath;
    }

    std::string m_sFolder;
    std::vector<std::string> m_Files;
};

TEST_F(DigestFiles, MatchCoreutilsAroundPaddingBoundaries)
{
    // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
    std::mt19937 Generator(20260214);
    // Padding adds one byte and an 8-byte length. 55 + 9 = 64 just fits one block, while 56 needs
    // a second; 119 and 120 repeat this one block later. The last length is large and not a
    // multiple of 64.
    const size_t anLengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, (1 << 20) + 13};
    for (size_t nLength : anLengths)
    {
        SCOPED_TRACE("length " + std::to_string(nLength));
        std::string sContent(nLength, '\0');
        for (char& ch : sContent)
        {
            ch = static_cast<char>(Generator());
        }
        std::string sPath = WriteFile(sContent);
        // The tool prints the digest first and the file name after it, so the first 32 characters
        // are kept, or 40 for SHA-1. The size checks below stop the test if the tool gave no
        // answer.
        std::string sMd5 = RunCommand("md5sum '" + sPath + "'").substr(0, 32);
        std::string sSha1 = RunCommand("sha1sum '" + sPath + "'").substr(0, 40);
        ASSERT_EQ(sMd5.size(), 32u);
        ASSERT_EQ(sSha1.size(), 40u);
        EXPECT_EQ(Md5Hex(sContent), sMd5);
        EXPECT_EQ(Md5Hex(sContent, 7), sMd5);
        EXPECT_EQ(Sha1Hex(sContent), sSha1);
        EXPECT_EQ(Sha1Hex(sContent, 7), sSha1);
    }
}

TEST(Digest, ShortOutputWritesOnlyThePrefixAndResetsTheContext)
{
    const std::string sAbc = "abc";
    SSha1Context Sha1;
    Sha1Init(&Sha1);
    Sha1Update(&Sha1, 3, sAbc.data());
    // Four bytes more than a digest, filled with 0xEE, so that a write past the requested length
    // shows.
    uint8_t abOutput[SHA1_DIGEST_SIZE + 4];
    memset(abOutput, 0xEE, sizeof(abOutput));
    Sha1Final(&Sha1, 12, abOutput);
    EXPECT_EQ(ToHex(abOutput, 12), "a9993e364706816aba3e2571");
    for (size_t i = 12; i < sizeof(abOutput); ++i)
    {
        EXPECT_EQ(abOutput[i], 0xEE) << i;
    }
    // No Sha1Init: Final left the context ready for the next message.
    Sha1Update(&Sha1, 3, sAbc.data());
    Sha1Final(&Sha1, SHA1_DIGEST_SIZE, abOutput);
    EXPECT_EQ(ToHex(abOutput, SHA1_DIGEST_SIZE), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // A request beyond the digest writes the digest and no more.
    memset(abOutput, 0xEE, sizeof(abOutput));
    Sha1Update(&Sha1, 3, sAbc.data());
    // The size asked for is capped at the 20 bytes of the digest; the 0xEE right behind it has to
    // survive.
    Sha1Final(&Sha1, 100, abOutput);
    EXPECT_EQ(ToHex(abOutput, SHA1_DIGEST_SIZE), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(abOutput[SHA1_DIGEST_SIZE], 0xEE);

    SMd5Context Md5;
    Md5Init(&Md5);
    Md5Update(&Md5, 3, sAbc.data());
    memset(abOutput, 0xEE, sizeof(abOutput));
    Md5Final(&Md5, 7, abOutput);
    // Seven digest bytes are followed by the untouched 0xEE; a full digest would have b0 in that
    // place.
    EXPECT_EQ(ToHex(abOutput, 8), "900150983cd24fee");
    // No Md5Init here either: a shortened Final has also reset the context.
    Md5Update(&Md5, 3, sAbc.data());
    Md5Final(&Md5, MD5_DIGEST_SIZE, abOutput);
    EXPECT_EQ(ToHex(abOutput, MD5_DIGEST_SIZE), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, WriteDigestWordOrders)
{
    const uint32_t auiWords[2] = {0x01020304u, 0xA1B2C3D4u};
    uint8_t abOutput[8];
    memset(abOutput, 0, sizeof(abOutput));
    // The length counts bytes and may end inside a word. Seven bytes take the first word and three
    // bytes of the second, highest byte first, and the eighth stays 0.
    WriteDigestBigEndian(7, abOutput, auiWords);
    EXPECT_EQ(ToHex(abOutput, 8), "01020304a1b2c300");
    memset(abOutput, 0, sizeof(abOutput));
    // Lowest byte first, so the two bytes taken from 0xA1B2C3D4 are d4 and c3.
    WriteDigestLittleEndian(6, abOutput, auiWords);
    EXPECT_EQ(ToHex(abOutput, 8), "04030201d4c30000");
}

TEST(Digest, BlockCountCarriesIntoTheHighWord)
{
    SSha1Context Context;
    Sha1Init(&Context);
    // Set by hand, since reaching this count honestly would take 256 GiB of input.
    Context.m_uiBlockCountLow = 0xFFFFFFFFu;
    const std::string sBlock(SHA1_BLOCK_SIZE, 'x');
    // One full block is counted during Update, without waiting for Final: 0xFFFFFFFF + 1 wraps to
    // 0 and carries 1 into the high word.
    Sha1Update(&Context, sBlock.size(), sBlock.data());
    EXPECT_EQ(Context.m_uiBlockCountLow, 0u);
    EXPECT_EQ(Context.m_uiBlockCountHigh, 1u);
}

TEST(Md5Hex, CaseFlagAndTextEncoding)
{
    // Filled beforehand to show that the result replaces the old text and is not appended to it.
    std::string sHex = "left over";
    ComputeMd5Hex("", 0, 1, sHex);
    EXPECT_EQ(sHex, "D41D8CD98F00B204E9800998ECF8427E");
    // Only the value 1 asks for upper case; other nonzero values give lower case just as 0 does.
    for (int iFlag : {0, 2, -1})
    {
        ComputeMd5Hex("", 0, iFlag, sHex);
        EXPECT_EQ(sHex, "d41d8cd98f00b204e9800998ecf8427e") << iFlag;
    }

    // e-acute digests as its two UTF-8 bytes.
    std::string sExpected;
    ComputeMd5Hex("\xC3\xA9", 2, 1, sExpected);
    std::string sNarrow;
    ComputeMd5HexOfText(L"\u00E9", 1, sNarrow);
    EXPECT_EQ(sNarrow, sExpected);
    std::wstring sWide;
    ComputeMd5HexW(L"\u00E9", 1, sWide);
    // The wide result holds the same hex digits, which are plain ASCII, so widening them one by
    // one gives an equal string.
    EXPECT_EQ(sWide, std::wstring(sExpected.begin(), sExpected.end()));

    // A character outside the BMP is one 4-byte sequence.
    ComputeMd5Hex("\xF0\x9F\x98\x80", 4, 0, sExpected);
    ComputeMd5HexOfText(L"\U0001F600", 0, sNarrow);
    EXPECT_EQ(sNarrow, sExpected);

    // A stored digest in lower case never matches the upper-case result.
    ComputeMd5HexW(L"secret", 1, sWide);
    std::wstring sLower;
    ComputeMd5HexW(L"secret", 0, sLower);
    EXPECT_NE(sWide, sLower);
    EXPECT_EQ(sWide.size(), 32u);
}

} // namespace TVX_FILE_LOCAL
