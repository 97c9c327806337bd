// The media-file signature: the curve constants checked with our own point code, the number
// reading and hex edge cases, and signatures checked by an independent Python verifier.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "security/MediaFileSignature.h"
#include "security/MediaSignatureCurve.h"
#include "security/MediaSigningKeyFile.h"
#include "tests/foundation/FileTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Checks the signature code from the bottom up: curve points, multi-digit numbers, the digest
// number, and then whole signatures. Bytes are fed to a context in pieces, and finishing it with
// the key text yields the signature as text. For the whole signatures a fixture creates a key file
// in a temporary directory, and the media, the signature and the public point go as files to a
// Python script whose exit status is the verdict. Numbers are rows of 16-bit digits, the lowest
// first.
const std::string kVerifier = std::string(TVX_SOURCE_DIR) + "/tests/security/verify_media_signature.py";

// Splits the value into four 16-bit digits from the low end: 0x123456789 gives 6789, 2345, 0001
// and 0. Zero digits at the top do not count in the result, as the hex text of small numbers
// shows.
SMediaSignatureNumber Small(uint64_t uiValue)
{
    const uint16_t auiDigits[4] = {uint16_t(uiValue), uint16_t(uiValue >> 16), uint16_t(uiValue >> 32),
                                   uint16_t(uiValue >> 48)};
    return SMediaSignatureNumber::FromDigits(auiDigits, 4);
}

std::string SignBytes(const std::string& sBytes, const std::string& sKey)
{
    SMediaSignatureContext* pContext = CreateMediaSignatureContext();
    EXPECT_NE(pContext, nullptr);
    // Fed in uneven pieces, as a writer feeds it.
    for (size_t i = 0; i < sBytes.size(); i += 37)
    {
        // The last piece is cut to what is left: 5000 bytes make 135 pieces of 37 and one of 5.
        // Empty input makes no call here at all.
        UpdateMediaSignature(pContext, sBytes.data() + i, std::min<size_t>(37, sBytes.size() - i));
    }
    std::string sSignature;
    EXPECT_TRUE(FinishMediaSignature(pContext, sKey, sSignature));
    return sSignature;
}

TEST(MediaSignatureCurve, BasePointLiesOnTheCurveAndHasThePrimeOrder)
{
    // The tables are acquired before any curve call, and the test ends here if that fails.
    ASSERT_TRUE(AcquireMediaSignatureTables());
    const SMediaSignaturePoint& G = GetMediaSignatureBasePoint();
    const SMediaSignatureNumber& n = GetMediaSignatureOrder();
    EXPECT_TRUE(IsOnMediaSignatureCurve(G));
    // Sixteen digits of 16 bits, so the order has between 241 and 256 bits.
    EXPECT_EQ(n.m_uiCount, 16);
    // Reaching infinity shows only that the order of G divides n; as n is prime and G is not
    // infinity, the order is n itself.
    EXPECT_TRUE(MultiplyCurvePoint(n, G).IsInfinity());
    // (n - 1) G = -G, and a point off the curve is told apart.
    SMediaSignatureNumber NMinusOne;
    ASSERT_TRUE(SubtractSignatureNumbers(n, Small(1), NMinusOne));
    const SMediaSignaturePoint MinusG = MultiplyCurvePoint(NMinusOne, G);
    EXPECT_TRUE(MinusG.m_X == NegateCurvePoint(G).m_X && MinusG.m_Y == NegateCurvePoint(G).m_Y);
    SMediaSignaturePoint Off = G;
    Off.m_Y.m_auiCoefficients[0] ^= 1;
    EXPECT_FALSE(IsOnMediaSignatureCurve(Off));
    // The signed-digit walk agrees with plain additions.
    SMediaSignaturePoint Sum;
    // Sum starts as a default point, which has to act as infinity: the first addition must give G.
    for (int i = 0; i < 7; ++i)
    {
        Sum = AddCurvePoints(Sum, G);
    }
    // In signed digits 7 can be written as 8 - 1, so this small factor can reach the subtracting
    // step too.
    const SMediaSignaturePoint Seven = MultiplyCurvePoint(Small(7), G);
    EXPECT_TRUE(Seven.m_X == Sum.m_X && Seven.m_Y == Sum.m_Y);
    SMediaSignatureFieldElement Inverse;
    // Zero has no inverse, so the call has to return false instead of a value.
    EXPECT_FALSE(InvertFieldElement(SMediaSignatureFieldElement(), Inverse));
    ASSERT_TRUE(InvertFieldElement(G.m_X, Inverse));
    SMediaSignatureFieldElement One;
    // The one of the field has 1 in its lowest coefficient and 0 elsewhere.
    One.m_auiCoefficients[0] = 1;
    EXPECT_TRUE(MultiplyFieldElements(Inverse, G.m_X) == One);
}

TEST(MediaSignatureNumber, KeyTextReadingAndHexText)
{
    struct SCase
    {
        const char* m_szKey;
        uint64_t m_uiValue;
    };
    // Each character read multiplies the value by 16 and adds its own, with letters running from a
    // = 10 to z = 35; zz is 35 x 16 + 35 = 595. A dot ends the reading as a hyphen does. The
    // literal with \xff is split in two because the b after it would otherwise be taken as part of
    // the escape.
    const SCase aCases[] = {
        {"", 0},
        {"10", 0x10},
        {"ab", 0xab},
        {"AB", 0xab},
        {"g", 16},         // beyond 'f' the value overlaps the next place
        {"1g", 0x10 + 16}, // 1 x 16 + 16
        {"zz", 35 * 16 + 35},
        {"ab-cd", 0xab},    // a hyphen ends the reading
        {" a\tb \n", 0xab}, // blanks and controls are skipped anywhere
        {"a\x80\xff"
         "b",
         0xab}, // so are bytes from 0x80
        {"12.34", 0x12},
    };
    for (const SCase& Case : aCases)
    {
        SMediaSignatureNumber Value;
        ASSERT_TRUE(ReadSigningKeyNumber(Case.m_szKey, Value)) << Case.m_szKey;
        EXPECT_EQ(CompareSignatureNumbers(Value, Small(Case.m_uiValue)), 0) << Case.m_szKey;
    }
    // Text is written in whole digits of four hex characters: 0xab fills one, 0x123456789 needs
    // three, and zero has no digits and thus no text.
    EXPECT_EQ(FormatSignatureNumber(Small(0xAB)), "00ab");
    EXPECT_EQ(FormatSignatureNumber(Small(0)), "");
    EXPECT_EQ(FormatSignatureNumber(Small(0x123456789ull)), "000123456789");
}

TEST(MediaSignatureNumber, ModularArithmeticAgreesWithWideIntegers)
{
    // The values sit at the edges of a 16-bit digit and of 64 bits, where carries start. Modulus 1
    // must turn any product into 0.
    const uint64_t aValues[] = {0, 1, 2, 0xFFFF, 0x10000, 0x123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull, 977};
    const uint64_t aModuli[] = {1, 7, 0xFFFF, 0x10001, 0xFFFFFFFFFFFFFFC5ull};
    for (uint64_t a : aValues)
    {
        for (uint64_t b : aValues)
        {
            for (uint64_t m : aModuli)
            {
                SMediaSignatureNumber Product;
                ASSERT_TRUE(MultiplySignatureNumbersModulo(Small(a), Small(b), Small(m), Product));
                // The cast applies to a before the multiplication; without it the product would be
                // cut to 64 bits and the expected value would be wrong.
                const uint64_t uiExpected = uint64_t((unsigned __int128)a * b % m);
                EXPECT_EQ(CompareSignatureNumbers(Product, Small(uiExpected)), 0)
                    << a << " " << b << " " << m;
            }
        }
    }
}

TEST(MediaSignatureDigest, TheHighHalfOfTheLastWordDoesNotCount)
{
    uint8_t abDigest[20];
    for (int i = 0; i < 20; ++i)
    {
        abDigest[i] = uint8_t(17 * i + 3);
    }
    const SMediaSignatureNumber h = GetMediaSignatureDigestNumber(abDigest);
    // Twenty bytes hold ten 16-bit halves, and dropping one leaves nine digits.
    EXPECT_EQ(h.m_uiCount, 9);
    // H0 = 03 14 25 36: its low half is the least significant digit.
    EXPECT_EQ(h.m_auiDigits[0], 0x2536);
    EXPECT_EQ(h.m_auiDigits[1], 0x0314);
    // Bytes 16 and 17 are the high half of the last word, so changing them leaves the number as it
    // was, while byte 19 lies in the low half.
    abDigest[16] ^= 0xFF;
    abDigest[17] ^= 0x0F;
    EXPECT_EQ(CompareSignatureNumbers(GetMediaSignatureDigestNumber(abDigest), h), 0);
    abDigest[19] ^= 1;
    EXPECT_NE(CompareSignatureNumbers(GetMediaSignatureDigestNumber(abDigest), h), 0);
}

TEST(MediaSignatureDigest, FinishWithoutAContextFails)
{
    std::string sOutput = "untouched";
    EXPECT_FALSE(FinishMediaSignature(nullptr, "key", sOutput));
    // A failed call leaves the output string as it was.
    EXPECT_EQ(sOutput, "untouched");
}

class MediaSigningTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!test::HasProgram("python3"))
        {
            // The skip returns from SetUp, so no key is made and the test body does not run.
            GTEST_SKIP() << "python3 is not installed";
        }
        // The directory is new, so the key must be created and not loaded. The call also writes
        // the public point file that Verify passes to the script.
        ASSERT_EQ(CMediaSigningKeyFile::LoadOrCreate(m_Directory.Narrow("signing.key"), m_sKey),
                  CMediaSigningKeyFile::emskCreated);
    }

    // Writes both inputs over those of the previous call and returns the exit status: 0 when the
    // signature holds, 1 when it does not.
    int Verify(const std::string& sMedia, const std::string& sSignature)
    {
        test::WriteWholeFile(m_Directory.Narrow("media"), std::vector<uint8_t>(sMedia.begin(), sMedia.end()));
        test::WriteWholeFile(m_Directory.Narrow("media.sig"),
                             std::vector<uint8_t>(sSignature.begin(), sSignature.end()));
        // Starts at a value that is neither verdict, so a status that was never set cannot pass
        // for success.
        int iExit = -1;
        test::RunShell("python3 " + kVerifier + " verify " + m_Directory.Narrow("media") + " " +
                           m_Directory.Narrow("media.sig") + " " + m_Directory.Narrow("signing.key.pub"),
                       &iExit);
        return iExit;
    }

    test::CTemporaryDirectory m_Directory;
    std::string m_sKey;
};

TEST_F(MediaSigningTest, SignaturesVerifyIndependentlyAndAFlippedByteFails)
{
    std::string sMedia;
    for (int i = 0; i < 5000; ++i)
    {
        // A multiple of 31 alone would repeat after 256 bytes; the added i >> 7 shifts the pattern
        // as it goes on.
        sMedia.push_back(char(i * 31 + (i >> 7)));
    }
    const std::string sSignature = SignBytes(sMedia, m_sKey);
    // R ":" S in whole 16-bit digits.
    const size_t nColon = sSignature.find(':');
    ASSERT_NE(nColon, std::string::npos);
    EXPECT_EQ(nColon % 4, 0u);
    // The 1 taken off is the colon, so this is the length of S alone.
    EXPECT_EQ((sSignature.size() - nColon - 1) % 4, 0u);
    EXPECT_EQ(Verify(sMedia, sSignature), 0);
    std::string sChanged = sMedia;
    sChanged[1234] ^= 0x01;
    EXPECT_EQ(Verify(sChanged, sSignature), 1);
    // A fresh k each time: two signatures of the same bytes differ and both hold.
    const std::string sAgain = SignBytes(sMedia, m_sKey);
    EXPECT_NE(sAgain, sSignature);
    EXPECT_EQ(Verify(sMedia, sAgain), 0);
}

TEST_F(MediaSigningTest, AnEmptyInputIsSignedOverTheDigestOfNothing)
{
    EXPECT_EQ(Verify("", SignBytes("", m_sKey)), 0);
}

TEST_F(MediaSigningTest, KeyFileIsPrivateReloadsAndItsPublicPointMatchesTheVerifiers)
{
    const std::string sPath = m_Directory.Narrow("signing.key");
    struct stat Status = {};
    ASSERT_EQ(stat(sPath.c_str(), &Status), 0);
    // Only the owner may read and write the key; the mask removes the file type bits.
    EXPECT_EQ(Status.st_mode & 0777, 0600u);
    EXPECT_TRUE(CMediaSigningKeyFile::IsWellFormedKeyText(m_sKey));
    std::string sReloaded;
    EXPECT_EQ(CMediaSigningKeyFile::LoadOrCreate(sPath, sReloaded), CMediaSigningKeyFile::emskLoaded);
    EXPECT_EQ(sReloaded, m_sKey);

    const std::string sPython = test::RunCommand("python3 " + kVerifier + " public " + m_sKey);
    const std::string sPublicPath = CMediaSigningKeyFile::GetPublicPointPath(sPath);
    const std::vector<uint8_t> Public = test::ReadWholeFile(sPublicPath);
    // Python computes the point from the secret text, and its output has to equal the file byte
    // for byte.
    EXPECT_EQ(std::string(Public.begin(), Public.end()), sPython);
    // A lost public point file comes back at the next start.
    ASSERT_EQ(unlink(sPublicPath.c_str()), 0);
    EXPECT_EQ(CMediaSigningKeyFile::LoadOrCreate(sPath, sReloaded), CMediaSigningKeyFile::emskLoaded);
    // The point is computed again from the key, so the new file equals the lost one.
    EXPECT_TRUE(test::ReadWholeFile(sPublicPath) == Public);

    // A key others can read, or one of another form, is refused and left alone.
    chmod(sPath.c_str(), 0644);
    EXPECT_EQ(CMediaSigningKeyFile::LoadOrCreate(sPath, sReloaded), CMediaSigningKeyFile::emskUnsafeFile);
    const std::string sOdd = m_Directory.Narrow("odd.key");
    test::WriteWholeFile(sOdd, {'a', 'b', 'c', '\n'});
    // With owner-only permissions the file can be refused only for its content.
    chmod(sOdd.c_str(), 0600);
    EXPECT_EQ(CMediaSigningKeyFile::LoadOrCreate(sOdd, sReloaded), CMediaSigningKeyFile::emskMalformed);
    // Still four bytes: the refused file was not replaced by a new key.
    EXPECT_EQ(test::ReadWholeFile(sOdd).size(), 4u);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
