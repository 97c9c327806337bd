// RSA on decimal text: the byte encoding, chunking, generated pairs checked with Python's pow, the
// text form against a Python implementation of it both ways, the short-modulus reports, and the
// one process pair that two threads asking at once both get.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/statereport/StateReport.h"
#include "security/DecimalRsa.h"
#include "security/SecureSession.h"
#include "tests/security/DecimalOracle.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Runs the decimal-text RSA code and compares its results with fixed numbers or with answers from
// a Python program. Requests go to that program as lines of text, with bytes written in hex and
// numbers in decimal, and the answers are matched by position, so the order of the requests
// matters. Encrypted text is a row of decimal numbers, one per chunk. The report checks read a
// counter shared by the whole process, so they compare it with a value taken just before the call.
std::string Hex(const std::string& Bytes)
{
    static const char* HEX = "0123456789abcdef";
    std::string Text;
    // The loop variable is unsigned because a byte from 0x80 up held in a signed char would give a
    // negative index into HEX.
    for (unsigned char c : Bytes)
    {
        Text.push_back(HEX[c >> 4]);
        Text.push_back(HEX[c & 15]);
    }
    return Text;
}

// A blank follows the number of each encrypted chunk, the last one included, so the blanks in an
// encrypted text give its chunk count.
size_t CountBlanks(const std::string& Text)
{
    return static_cast<size_t>(std::count(Text.begin(), Text.end(), ' '));
}

TEST(DecimalRsaTest, BytesBecomeNumbersWithALeadingOne)
{
    // Read from the lowest digit up, 1660560 gives 065, 066 and then the leading 1: three digits
    // for A, three for B.
    EXPECT_EQ("1660560", BytesToBigInt("AB").ToString());
    EXPECT_EQ("AB", BigIntToBytes(BigInt("1660560")));
    // Without bytes only the leading one is left, so the empty string has a number of its own and
    // comes back as empty.
    EXPECT_EQ("1", BytesToBigInt("").ToString());
    EXPECT_EQ("", BigIntToBytes(BigInt("1")));
    const std::string AllBytes = []
    {
        std::string s;
        // Counting down puts byte 0 last, right under the leading one. Its three zero digits are
        // the highest ones there and would be lost without that one.
        for (int i = 255; i >= 0; --i)
            s.push_back(static_cast<char>(i));
        return s;
    }();
    EXPECT_EQ(AllBytes, BigIntToBytes(BytesToBigInt(AllBytes)));
    const std::vector<std::string> Answers =
        test::AskDecimalOracle({"encode " + Hex(AllBytes), "encode 000001"});
    ASSERT_EQ(2u, Answers.size());
    EXPECT_EQ(Answers[0], BytesToBigInt(AllBytes).ToString());
    // The length is given because the literal holds zero bytes, and a plain C string would end at
    // the first.
    EXPECT_EQ(Answers[1], BytesToBigInt(std::string("\0\0\1", 3)).ToString());
}

TEST(DecimalRsaTest, TheTextFormMatchesAPythonImplementationBothWays)
{
    // A 23-digit modulus takes 7-byte chunks: ten bytes are two chunks.
    DecimalRsaKeyPair Small;
    // At most 20 pairs are tried, and the assertion below ends the test if none has 23 digits.
    // Seven bytes make 3 x 7 + 1 = 22 digits, which stays below such a modulus, while eight would
    // make 25.
    for (int i = 0; i < 20 && Small.m_PublicKey.m_Modulus.GetLength() != 23; ++i)
        Small = GenerateRsaKeyPair(76);
    ASSERT_EQ(23u, Small.m_PublicKey.m_Modulus.GetLength());
    const DecimalRsaKeyPair Large = GenerateRsaKeyPair(512);
    // Two factors of 256 bits multiply to 511 or 512 bits, so both lengths are right.
    EXPECT_LE(GetBitCount(Large.m_PublicKey.m_Modulus), 512);
    EXPECT_GE(GetBitCount(Large.m_PublicKey.m_Modulus), 511);

    const std::string Ten = "0123456789";
    const std::string Long =
        std::string("\0\xff", 2) + " secure text of more than one chunk \x01" + std::string(200, 'z');
    struct SCase
    {
        const DecimalRsaKeyPair* m_pPair;
        std::string m_Bytes;
    };
    // These are two chunks on the small key, a single short chunk, a long text with bytes 0x00 and
    // 0xff on the large key, and no bytes.
    const SCase Cases[] = {{&Small, Ten}, {&Small, "x"}, {&Large, Long}, {&Large, ""}};
    std::vector<std::string> Requests;
    for (const SCase& Case : Cases)
    {
        const DecimalRsaKey& Public = Case.m_pPair->m_PublicKey;
        const DecimalRsaKey& Private = Case.m_pPair->m_PrivateKey;
        // Three requests go out per case, so the answers of case i stand at 3 * i, 3 * i + 1 and 3
        // * i + 2.
        Requests.push_back("pair " + Public.m_Modulus.ToString() + " " + Public.m_Exponent.ToString() + " " +
                           Private.m_Exponent.ToString());
        Requests.push_back("encrypt " + Public.m_Modulus.ToString() + " " + Public.m_Exponent.ToString() +
                           " " + Hex(Case.m_Bytes));
        // The encrypted text contains blanks itself and is therefore the last field of the
        // request.
        Requests.push_back("decrypt " + Private.m_Modulus.ToString() + " " + Private.m_Exponent.ToString() +
                           " " + RsaEncryptText(Case.m_Bytes, Public));
    }
    const std::vector<std::string> Answers = test::AskDecimalOracle(Requests);
    // The loop below indexes the answers without a check, so a wrong count has to end the test
    // here.
    ASSERT_EQ(Requests.size(), Answers.size()) << "python3 did not answer";
    for (size_t i = 0; i < std::size(Cases); ++i)
    {
        const SCase& Case = Cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ("ok", Answers[3 * i]);
        // Encryption has no randomness: both sides write the same text.
        EXPECT_EQ(Answers[3 * i + 1], RsaEncryptText(Case.m_Bytes, Case.m_pPair->m_PublicKey));
        EXPECT_EQ(Hex(Case.m_Bytes), Answers[3 * i + 2]);
        // Python's text is decrypted here, and Python was given ours above, so each side reads
        // what the other wrote.
        EXPECT_EQ(Case.m_Bytes, RsaDecryptText(Answers[3 * i + 1], Case.m_pPair->m_PrivateKey));
    }
    // Ten bytes split into chunks of 7 and 3.
    EXPECT_EQ(2u, CountBlanks(RsaEncryptText(Ten, Small.m_PublicKey)));
    EXPECT_EQ("", RsaEncryptText("", Small.m_PublicKey));
}

TEST(DecimalRsaTest, OnlyChunksFollowedByABlankAreDecrypted)
{
    // The modulus is far above 1660560, so reducing by it changes nothing.
    const DecimalRsaKey Key(BigInt("10000000000000000000000007"), BigInt("1"));
    // Exponent 1 leaves the numbers as they are: 1660560 is "AB", and 456 after the last blank is
    // ignored.
    EXPECT_EQ("AB", RsaDecryptText("1660560 456", Key));
    EXPECT_EQ("ABAB", RsaDecryptText("1660560 1660560 ", Key));
}

TEST(DecimalRsaTest, ShortModuliAreReportedAndTheShortestGiveNothing)
{
    // Seven digits are one short of the eight that encryption asks for.
    const DecimalRsaKey Seven(BigInt("1000003"), BigInt("3"));
    int iReports = GetFatalProgramErrorCount();
    const std::string Cipher = RsaEncryptText("abc", Seven);
    // One report is made per call and not per chunk: three chunks are encrypted here.
    EXPECT_EQ(iReports + 1, GetFatalProgramErrorCount());
    EXPECT_EQ("Error RSA01: Keys must be at least 8 digits long.", GetLastFatalReportText());
    // Seven digits still hold one byte a chunk: three chunks.
    EXPECT_EQ(3u, CountBlanks(Cipher));
    // Even one byte needs four digits: a is 097 and becomes 1790, which is above 1009. The 0 is a
    // modulus that nothing can be divided by.
    for (const char* szModulus : {"1009", "7", "0"})
    {
        const DecimalRsaKey Tiny(BigInt(szModulus), BigInt("3"));
        iReports = GetFatalProgramErrorCount();
        EXPECT_EQ("", RsaEncryptText("abc", Tiny));
        EXPECT_EQ("", RsaDecryptText("12 34 ", Tiny));
        // Encryption and decryption each report once.
        EXPECT_EQ(iReports + 2, GetFatalProgramErrorCount());
    }
    const DecimalRsaKey Eight(BigInt("10000019"), BigInt("1"));
    iReports = GetFatalProgramErrorCount();
    // The number has eight digits like the modulus but is larger than it, and no encrypted chunk
    // can be, since it is a remainder.
    RsaDecryptText("99999999 ", Eight);
    EXPECT_EQ("Error RSA02: Chunk too large.", GetLastFatalReportText());
}

TEST(DecimalRsaTest, TheProcessPairIsMadeOnceWhileTwoThreadsAsk)
{
    // Each thread writes its own element, and the elements are read only after both joins, so no
    // lock is needed.
    const DecimalRsaKeyPair* apPairs[2] = {nullptr, nullptr};
    std::thread First([&] { apPairs[0] = &GetProcessRsaKeyPair(); });
    std::thread Second([&] { apPairs[1] = &GetProcessRsaKeyPair(); });
    First.join();
    Second.join();
    // Comparing addresses shows that both threads got the same object and not two equal pairs.
    ASSERT_EQ(apPairs[0], apPairs[1]);
    EXPECT_EQ(apPairs[0], &GetProcessRsaKeyPair());
    const DecimalRsaKeyPair& Pair = *apPairs[0];
    EXPECT_LE(GetBitCount(Pair.m_PublicKey.m_Modulus), 1024);
    EXPECT_GE(GetBitCount(Pair.m_PublicKey.m_Modulus), 1023);
    EXPECT_EQ("65537", Pair.m_PublicKey.m_Exponent.ToString());
    EXPECT_EQ(Pair.m_PublicKey.m_Modulus, Pair.m_PrivateKey.m_Modulus);
    const std::vector<std::string> Answers =
        test::AskDecimalOracle({"pair " + Pair.m_PublicKey.m_Modulus.ToString() + " 65537 " +
                                Pair.m_PrivateKey.m_Exponent.ToString()});
    ASSERT_EQ(1u, Answers.size());
    EXPECT_EQ("ok", Answers[0]);
}

TEST(DecimalRsaTest, ModularSquaringMatchesForSmallAndLargeValues)
{
    std::vector<std::string> Requests = {"keystream 1024 4096 131072", "keystream 1024 6143 135167",
                                         "keystream 40 123456789012345678901234567890 4294967291"};
    const std::vector<std::string> Answers = test::AskDecimalOracle(Requests);
    ASSERT_EQ(3u, Answers.size());
    // Sizes and parameters repeat the requests above in the same order; a change in one place
    // needs the same change in the other.
    const std::pair<const char*, const char*> Parameters[] = {
        {"4096", "131072"}, {"6143", "135167"}, {"123456789012345678901234567890", "4294967291"}};
    const int32_t aiSizes[] = {1024, 1024, 40};
    for (size_t i = 0; i < 3; ++i)
    {
        // MakeKeyStream gets only a pointer and a size, so the buffer must have its full length
        // beforehand.
        std::vector<uint8_t> Key(static_cast<size_t>(aiSizes[i]));
        SecureSession::MakeKeyStream(aiSizes[i], BigInt(Parameters[i].first), BigInt(Parameters[i].second),
                                     Key.data());
        EXPECT_EQ(Answers[i], Hex(std::string(Key.begin(), Key.end()))) << i;
    }
    // (-12) squared is 144, which leaves 4. A modulus of 0 gives 0 instead of a division, and 3 to
    // the 4th is 81, which leaves 1.
    EXPECT_EQ("4", ModSquare(BigInt("-12"), BigInt("10")).ToString());
    EXPECT_EQ("0", ModSquare(BigInt("12"), BigInt("0")).ToString());
    EXPECT_EQ("1", ModPow(BigInt("3"), BigInt("4"), BigInt("10")).ToString());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
