// RSA keys made by the openssl program: the PKCS#1 DER forms parse into the integers openssl prints,
// and the public and private operations interoperate with openssl pkeyutl, padded and raw.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "security/DerReader.h"
#include "security/MultiPrecisionInt.h"
#include "security/RsaKeys.h"
#include "security/RsaPrivateOperation.h"
#include "security/TlsServerIdentity.h"
#include "tests/security/MpTestSupport.h"

namespace TVX_FILE_LOCAL
{

using namespace tvx;
using test::CTemporaryDirectory;
using test::FromHex;
using test::MpHex;
using test::ReadWholeFile;
using test::RunOpenssl;
using test::SMp;
using test::StripLeadingZeros;
using test::ToHex;
using test::WriteWholeFile;

// The value after "label:" in the text of openssl rsa -text: hex lines below it, or "(0x...)".
std::string PrintedValue(const std::string& sText, const std::string& sLabel)
{
    std::istringstream Lines(sText);
    std::string sLine;
    while (std::getline(Lines, sLine))
    {
        // The match must begin at column 0 and include the colon, so a label is not found inside a
        // longer name or in the middle of a line.
        if (sLine.rfind(sLabel + ":", 0) != 0)
            continue;
        const size_t uOpen = sLine.find("(0x");
        // The number starts three characters past the bracket. In "publicExponent: 65537
        // (0x10001)" the bracket is at 22 and the closing one at 30, so five characters from 25 on
        // are taken: 10001.
        if (uOpen != std::string::npos)
            return StripLeadingZeros(sLine.substr(uOpen + 3, sLine.find(')') - uOpen - 3));
        std::string sHex;
        // The hex block has no end mark: it is over at the first line not indented by four spaces.
        // That line is consumed too, which does no harm because the function returns right after.
        while (std::getline(Lines, sLine) && sLine.rfind("    ", 0) == 0)
        {
            for (char ch : sLine)
            {
                if (ch != ' ' && ch != ':')
                    sHex += ch;
            }
        }
        // openssl prints a 00 byte ahead of a number whose top bit is set. Stripping leading zeros
        // removes it, so that the text can equal what MpHex gives for the same integer.
        return StripLeadingZeros(sHex);
    }
    // No hex number equals this text, so a label that openssl did not print fails the caller's
    // comparison and shows up by name in the message.
    return "missing " + sLabel;
}

// One generated key. sPem and sPublicPem are paths, handed to later openssl commands, while the
// two DER members and sText hold contents already read. sName is also parsed by the tests: its
// first four characters are the modulus size in bits, and the word "three" marks the key with
// three primes.
struct SKeyFiles
{
    std::string sName;
    std::string sPem;
    std::string sPublicPem;
    std::vector<uint8_t> PrivateDer;
    std::vector<uint8_t> PublicDer;
    std::string sText;
};

// A parsed key pair that frees itself.
struct SParsedKey
{
    RsaPublicKey m_Public;
    RsaPrivateKey m_Private;
    // Stays 0 when the bytes do not open as a constructed DER element, since the parser is then
    // not called. The tests require 1 before they use either key.
    int m_iParsed = 0;
    // Both structures are initialised before any parsing, because the destructor frees them
    // however far the parse came.
    explicit SParsedKey(const std::vector<uint8_t>& Der)
    {
        RsaPublicKeyInit(&m_Public);
        RsaPrivateKeyInit(&m_Private);
        DerReader Reader;
        if (DerInit(&Reader, uint32_t(Der.size()), Der.data()) == DER_CONSTRUCTED)
            m_iParsed = ParseRsaPrivateKey(&m_Public, &m_Private, 0, &Reader);
    }
    ~SParsedKey()
    {
        RsaPrivateKeyFree(&m_Private);
        RsaPublicKeyFree(&m_Public);
    }
};

// Makes the keys once for the whole suite, since generating them is slow, and shares them through
// static pointers. The tests only read the keys. Null pointers mean that openssl is absent; fewer
// than four keys mean that one of its commands failed.
class RsaKeys : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Leaves s_pKeys null, which SetUp takes as the sign to skip each test.
        if (!test::HasProgram("openssl"))
            return;
        s_pDirectory = new CTemporaryDirectory();
        s_pKeys = new std::vector<SKeyFiles>();
        for (const char* szKind : {"1024", "2048", "4096", "1024 three primes"})
        {
            SKeyFiles Files;
            Files.sName = szKind;
            // The number in the file name is the count of keys finished so far: key0, key1 and so
            // on. A kind that fails does not raise it, so the next kind writes over the files of
            // the failed one.
            const std::string sBase = s_pDirectory->Narrow("key" + std::to_string(s_pKeys->size()));
            Files.sPem = sBase + ".pem";
            Files.sPublicPem = sBase + ".pub.pem";
            // The kind text steers the generation: "1024 three primes" gives bThree true and sBits
            // "1024".
            const bool bThree = std::string(szKind).find("three") != std::string::npos;
            const std::string sBits = std::string(szKind).substr(0, 4);
            // The commands run in order and stop at the first failure, as the later ones read the
            // PEM file the first one writes. -traditional and -RSAPublicKey_out select the PKCS#1
            // forms that the parsers take, while -pubout writes the general public key form that
            // pkeyutl reads with -pubin. A failed kind is left out, and SetUp then notices the
            // short list.
            if (!RunOpenssl("genrsa " + std::string(bThree ? "-primes 3 " : "") + "-out " + Files.sPem + " " +
                            sBits) ||
                !RunOpenssl("rsa -in " + Files.sPem + " -traditional -outform DER -out " + sBase + ".der") ||
                !RunOpenssl("rsa -in " + Files.sPem + " -RSAPublicKey_out -outform DER -out " + sBase +
                            ".pub.der") ||
                !RunOpenssl("rsa -in " + Files.sPem + " -pubout -out " + Files.sPublicPem))
                continue;
            Files.PrivateDer = ReadWholeFile(sBase + ".der");
            Files.PublicDer = ReadWholeFile(sBase + ".pub.der");
            Files.sText = test::RunCommand("openssl rsa -in " + Files.sPem + " -text -noout");
            s_pKeys->push_back(Files);
        }
    }

    static void TearDownTestSuite()
    {
        // Deleting null does nothing, so this also holds when openssl was absent. Setting the
        // pointers back to null lets a repeated run of the suite start from the same state.
        delete s_pKeys;
        s_pKeys = nullptr;
        delete s_pDirectory;
        s_pDirectory = nullptr;
    }

    // A skip or a fatal failure here keeps the test body from running, so the bodies may
    // dereference s_pKeys and index its entries without checking.
    void SetUp() override
    {
        if (s_pKeys == nullptr)
            GTEST_SKIP() << "openssl is not installed";
        ASSERT_EQ(s_pKeys->size(), 4u) << "openssl could not make every key";
    }

    // Path of a scratch file in the shared directory. The tests use the same names for each key,
    // so a file is valid only until the next key's round writes it again.
    std::string File(const std::string& sName) const { return s_pDirectory->Narrow(sName); }

    static CTemporaryDirectory* s_pDirectory;
    static std::vector<SKeyFiles>* s_pKeys;
};

CTemporaryDirectory* RsaKeys::s_pDirectory = nullptr;
std::vector<SKeyFiles>* RsaKeys::s_pKeys = nullptr;

TEST_F(RsaKeys, IntegersAreThoseOpensslPrints)
{
    for (const SKeyFiles& Key : *s_pKeys)
    {
        SParsedKey Parsed(Key.PrivateDer);
        ASSERT_EQ(Parsed.m_iParsed, 1) << Key.sName;
        // Pairs each label of the openssl text with the parsed integer it must equal, so the
        // private file alone is checked for both the public and the private half.
        const struct
        {
            const char* szLabel;
            const MultiPrecisionInt* x;
        } aFields[] = {
            {"modulus", &Parsed.m_Public.m_N},          {"publicExponent", &Parsed.m_Public.m_E},
            {"privateExponent", &Parsed.m_Private.m_D}, {"prime1", &Parsed.m_Private.m_P},
            {"prime2", &Parsed.m_Private.m_Q},          {"exponent1", &Parsed.m_Private.m_DP},
            {"exponent2", &Parsed.m_Private.m_DQ},      {"coefficient", &Parsed.m_Private.m_QInv},
        };
        for (const auto& Field : aFields)
        {
            EXPECT_EQ(MpHex(Field.x), PrintedValue(Key.sText, Field.szLabel))
                << Key.sName << " " << Field.szLabel;
        }
        // For "1024 three primes" this reads 1024, so the modulus must take 128 bytes.
        const int iBits = std::stoi(Key.sName.substr(0, 4));
        EXPECT_EQ(Parsed.m_Public.m_iBytes, iBits / 8) << Key.sName;
        // Three primes: p x q is two thirds of the modulus.
        if (Key.sName.find("three") == std::string::npos)
            EXPECT_EQ(Parsed.m_Private.m_iBytes, iBits / 8) << Key.sName;
        else
            EXPECT_LT(Parsed.m_Private.m_iBytes, iBits / 8) << Key.sName;

        RsaPublicKey Public;
        RsaPublicKeyInit(&Public);
        DerReader Reader;
        ASSERT_EQ(DerInit(&Reader, uint32_t(Key.PublicDer.size()), Key.PublicDer.data()), DER_CONSTRUCTED);
        EXPECT_EQ(ParseRsaPublicKey(&Public, 4096, &Reader), 1) << Key.sName;
        // The integers from the private file were compared with the openssl text above, so
        // equality here ties the public file to that text as well.
        EXPECT_EQ(MpHex(&Public.m_N), MpHex(&Parsed.m_Public.m_N)) << Key.sName;
        EXPECT_EQ(MpHex(&Public.m_E), MpHex(&Parsed.m_Public.m_E)) << Key.sName;
        EXPECT_EQ(Public.m_iBytes, iBits / 8) << Key.sName;
        RsaPublicKeyFree(&Public);
    }
}

// k bytes of the public operation on a block, as the client writes them.
std::vector<uint8_t> PublicOperation(const RsaPublicKey& Key, const std::vector<uint8_t>& Block)
{
    // The import both initialises Value and loads it, so there is no separate initialisation, and
    // MpFree must be called by hand at the end. The exponentiation then uses Value as both base
    // and result.
    MultiPrecisionInt Value;
    EXPECT_TRUE(MpInitImportUnsigned(&Value, Block.size(), Block.data()));
    EXPECT_TRUE(MpModExp(&Value, &Value, &Key.m_E, &Key.m_N));
    // The result has the length of the modulus, not of the number: a small result is written with
    // leading zero bytes, which the comparisons with openssl output depend on.
    std::vector<uint8_t> Result(static_cast<size_t>(Key.m_iBytes));
    MpToBytes(Result.size(), Result.data(), &Value);
    MpFree(&Value);
    return Result;
}

// k bytes of the private operation, as the server computes them.
std::vector<uint8_t> PrivateOperation(const SParsedKey& Key, const std::vector<uint8_t>& Input)
{
    // Uses only d and n, none of the CRT values. That makes it the reference for the CRT and the
    // prepared operation, and lets it work for a three-prime key too.
    SMp Value;
    EXPECT_TRUE(MpFromBytes(&Value, Input.data(), Input.size()));
    std::vector<uint8_t> Result(static_cast<size_t>(Key.m_Public.m_iBytes));
    EXPECT_TRUE(MpModExpSecret(Result.size(), Result.data(), &Value, &Key.m_Private.m_D, &Key.m_Public.m_N));
    return Result;
}

TEST_F(RsaKeys, PaddedBlocksBothWays)
{
    // The fixed seed repeats the same secrets and padding in each run, but the keys are new each
    // time, so the blocks sent to openssl still differ.
    std::mt19937 Random(48);
    for (const SKeyFiles& Key : *s_pKeys)
    {
        if (Key.sName.find("three") != std::string::npos)
            continue;
        SParsedKey Parsed(Key.PrivateDer);
        ASSERT_EQ(Parsed.m_iParsed, 1);
        const size_t k = size_t(Parsed.m_Public.m_iBytes);
        std::vector<uint8_t> Secret(48);
        for (uint8_t& b : Secret)
            b = static_cast<uint8_t>(Random());

        // Block type 2 made here, opened by openssl.
        std::vector<uint8_t> Block{0x00, 0x02};
        // Fills up to the place of the separator. With k = 128 and a 48-byte secret the loop stops
        // at 79 bytes: the two header bytes and 77 of padding. The separator and the secret then
        // bring the block to 128. Padding bytes are drawn from 1 to 255, because the first zero
        // after the header ends the padding.
        while (Block.size() < k - Secret.size() - 1)
            Block.push_back(static_cast<uint8_t>(1 + Random() % 255));
        Block.push_back(0x00);
        Block.insert(Block.end(), Secret.begin(), Secret.end());
        WriteWholeFile(File("ours.bin"), PublicOperation(Parsed.m_Public, Block));
        ASSERT_TRUE(RunOpenssl("pkeyutl -decrypt -inkey " + Key.sPem + " -in " + File("ours.bin") + " -out " +
                               File("opened.bin")));
        EXPECT_EQ(ToHex(ReadWholeFile(File("opened.bin"))), ToHex(Secret)) << Key.sName;

        // Made by openssl, opened here.
        WriteWholeFile(File("secret.bin"), Secret);
        ASSERT_TRUE(RunOpenssl("pkeyutl -encrypt -pubin -inkey " + Key.sPublicPem + " -in " +
                               File("secret.bin") + " -out " + File("theirs.bin")));
        const std::vector<uint8_t> Opened = PrivateOperation(Parsed, ReadWholeFile(File("theirs.bin")));
        ASSERT_EQ(Opened.size(), k);
        EXPECT_EQ(Opened[0], 0x00);
        EXPECT_EQ(Opened[1], 0x02);
        // Takes one byte more than the secret, 49 in all, so that the zero separator is checked
        // along with it. The padding before it is random and chosen by openssl, so it is not
        // compared.
        const std::vector<uint8_t> Tail(Opened.end() - long(Secret.size()) - 1, Opened.end());
        EXPECT_EQ(ToHex(Tail), "00" + ToHex(Secret)) << Key.sName;
    }
}

// The private operation through the CRT values (blinded, checked) gives what the plain
// exponentiation with d gives, also for values that begin with zero bytes; a value not below n and
// a key whose CRT values do not belong to it are refused.
TEST_F(RsaKeys, TheCrtOperationEqualsThePlainOne)
{
    std::mt19937 Random(2048);
    for (const SKeyFiles& Key : *s_pKeys)
    {
        // With three primes, p x q is not the whole modulus, so a result put together from p and q
        // alone would not be the one modulo n.
        if (Key.sName.find("three") != std::string::npos)
            continue;
        SParsedKey Parsed(Key.PrivateDer);
        ASSERT_EQ(Parsed.m_iParsed, 1);
        const size_t k = size_t(Parsed.m_Public.m_iBytes);
        for (int iRound = 0; iRound < 4; ++iRound)
        {
            std::vector<uint8_t> Input(k);
            for (uint8_t& b : Input)
                b = static_cast<uint8_t>(Random());
            // The modulus fills all k bytes, so its first byte is not zero; a zero here therefore
            // keeps the random value below n. Round 1 clears the second byte as well, to cover a
            // shorter number.
            Input[0] = 0;
            if (iRound == 1)
                Input[1] = 0;
            SMp Value;
            ASSERT_TRUE(MpFromBytes(&Value, Input.data(), Input.size()));
            std::vector<uint8_t> Crt(k);
            ASSERT_TRUE(MpRsaPrivateCrt(k, Crt.data(), &Value, &Parsed.m_Public.m_N, &Parsed.m_Public.m_E,
                                        &Parsed.m_Private.m_P, &Parsed.m_Private.m_Q, &Parsed.m_Private.m_DP,
                                        &Parsed.m_Private.m_DQ, &Parsed.m_Private.m_QInv));
            EXPECT_EQ(ToHex(Crt), ToHex(PrivateOperation(Parsed, Input))) << Key.sName;
        }
        std::vector<uint8_t> Output(k);
        // The modulus itself is the smallest value that is not below n, so this tests the exact
        // limit.
        EXPECT_FALSE(MpRsaPrivateCrt(k, Output.data(), &Parsed.m_Public.m_N, &Parsed.m_Public.m_N,
                                     &Parsed.m_Public.m_E, &Parsed.m_Private.m_P, &Parsed.m_Private.m_Q,
                                     &Parsed.m_Private.m_DP, &Parsed.m_Private.m_DQ,
                                     &Parsed.m_Private.m_QInv));
        // Two is well within range, so the refusal below can only come from the key values: DQ is
        // passed in the place of DP and DP in the place of DQ.
        SMp Two;
        ASSERT_TRUE(MpSetUInt(&Two, 2));
        EXPECT_FALSE(MpRsaPrivateCrt(k, Output.data(), &Two, &Parsed.m_Public.m_N, &Parsed.m_Public.m_E,
                                     &Parsed.m_Private.m_P, &Parsed.m_Private.m_Q, &Parsed.m_Private.m_DQ,
                                     &Parsed.m_Private.m_DP, &Parsed.m_Private.m_QInv));
    }
}

// The prepared operation (shared Montgomery contexts, a blinding pair squared per use and drawn
// afresh every 32 uses) gives what the plain exponentiation with d gives, over enough uses to pass
// a refresh, for two-prime keys through the CRT values and for a three-prime key through d; a value
// not below n, a ciphertext longer than the key and an output too short for the result are refused.
TEST_F(RsaKeys, ThePreparedOperationEqualsThePlainOne)
{
    std::mt19937 Random(1024);
    for (const SKeyFiles& Key : *s_pKeys)
    {
        SParsedKey Parsed(Key.PrivateDer);
        ASSERT_EQ(Parsed.m_iParsed, 1);
        const std::shared_ptr<CRsaPrivateOperation> pOperation =
            CRsaPrivateOperation::Create(Parsed.m_Public, Parsed.m_Private);
        ASSERT_NE(pOperation, nullptr) << Key.sName;
        const size_t k = size_t(Parsed.m_Public.m_iBytes);
        ASSERT_EQ(size_t(pOperation->GetKeyBytes()), k);
        // Both counts pass the refresh after 32 uses: 34 goes past it once, 70 goes past it at 32
        // and again at 64. The largest key gets the lower count because each of its
        // exponentiations costs far more.
        const int iUses = Key.sName == "4096" ? 34 : 70;
        for (int iUse = 0; iUse < iUses; ++iUse)
        {
            std::vector<uint8_t> Input(k);
            for (uint8_t& b : Input)
                b = static_cast<uint8_t>(Random());
            Input[0] = 0;
            // Hits uses 1, 9, 17 and so on, among them use 33, which lies beyond the first
            // refresh.
            if (iUse % 8 == 1)
                Input[1] = 0;
            // The fill is not zero, so a leading zero byte of the result that was never written
            // would show up in the comparison.
            std::vector<uint8_t> Output(k, 0xAA);
            ASSERT_TRUE(pOperation->Decrypt(k, Output.data(), Input.data(), k))
                << Key.sName << " use " << iUse;
            ASSERT_EQ(ToHex(Output), ToHex(PrivateOperation(Parsed, Input))) << Key.sName << " use " << iUse;
        }
        std::vector<uint8_t> N(k);
        MpToBytes(k, N.data(), &Parsed.m_Public.m_N);
        // The spare byte lets the same buffer serve as the ciphertext of k + 1 bytes in the second
        // call.
        std::vector<uint8_t> Output(k + 1);
        EXPECT_FALSE(pOperation->Decrypt(k, Output.data(), N.data(), k)) << Key.sName;
        EXPECT_FALSE(pOperation->Decrypt(k, Output.data(), Output.data(), k + 1)) << Key.sName;
    }
}

// The identity prepares the key's operation once and keeps it until the key is set again or
// cleared; a handshake still holding the old one keeps it usable, and the last holder frees it.
TEST_F(RsaKeys, TheIdentityKeepsOnePreparedOperationPerKey)
{
    CTlsServerIdentity Identity;
    int iStatus = -1;
    EXPECT_EQ(Identity.GetPrivateOperation(iStatus), nullptr);
    EXPECT_EQ(iStatus, etksNoKeyStructure);
    std::string sFirst;
    std::string sSecond;
    // Key 0 has 1024 bits and key 1 has 2048, so the sizes 128 and 256 below tell which key an
    // operation belongs to.
    Base64EncodeToString((*s_pKeys)[0].PrivateDer.data(), (*s_pKeys)[0].PrivateDer.size(), sFirst);
    Base64EncodeToString((*s_pKeys)[1].PrivateDer.data(), (*s_pKeys)[1].PrivateDer.size(), sSecond);
    Identity.Set("AAAA", sFirst);
    std::shared_ptr<CRsaPrivateOperation> pFirst = Identity.GetPrivateOperation(iStatus);
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(iStatus, etksReady);
    // Compares pointers: a second request must hand back the same object, not an equal new one.
    EXPECT_EQ(Identity.GetPrivateOperation(iStatus), pFirst);
    EXPECT_EQ(pFirst->GetKeyBytes(), 128);
    // A weak pointer does not keep the operation alive, so it can show later whether some holder
    // is left.
    const std::weak_ptr<CRsaPrivateOperation> pWatch = pFirst;
    Identity.Set("AAAA", sSecond);
    const std::shared_ptr<CRsaPrivateOperation> pSecond = Identity.GetPrivateOperation(iStatus);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_NE(pSecond, pFirst);
    EXPECT_EQ(pSecond->GetKeyBytes(), 256);
    // The zero first byte keeps the value below the 1024-bit modulus. The call shows that the old
    // operation still works after the identity has moved on to the second key.
    std::vector<uint8_t> Input(128, 0x11);
    Input[0] = 0;
    std::vector<uint8_t> Output(128);
    EXPECT_TRUE(pFirst->Decrypt(Output.size(), Output.data(), Input.data(), Input.size()));
    // pFirst is the last holder by now. Were the identity still keeping a reference to the old
    // operation, pWatch would not have expired.
    pFirst.reset();
    EXPECT_TRUE(pWatch.expired());
    // A key text that is no key: refused each time, nothing kept.
    for (const std::string& sBad : {std::string("AAAA"), std::string("MAMCAQA=")})
    {
        Identity.Set("AAAA", sBad);
        EXPECT_EQ(Identity.GetPrivateOperation(iStatus), nullptr) << sBad;
        EXPECT_NE(iStatus, etksReady) << sBad;
    }
    // A good key after the refused ones must work again, which also gives Clear a prepared
    // operation to drop.
    Identity.Set("AAAA", sFirst);
    EXPECT_NE(Identity.GetPrivateOperation(iStatus), nullptr);
    Identity.Clear();
    EXPECT_EQ(Identity.GetPrivateOperation(iStatus), nullptr);
}

// The bare exponentiation in both directions equals openssl's without padding, also when the result
// begins with zero bytes: it keeps its full length.
TEST_F(RsaKeys, RawOperationsKeepTheirLength)
{
    std::mt19937 Random(4096);
    for (const SKeyFiles& Key : *s_pKeys)
    {
        if (Key.sName.find("three") != std::string::npos)
            continue;
        SParsedKey Parsed(Key.PrivateDer);
        ASSERT_EQ(Parsed.m_iParsed, 1);
        const size_t k = size_t(Parsed.m_Public.m_iBytes);
        std::vector<uint8_t> Message(k);
        for (uint8_t& b : Message)
            b = static_cast<uint8_t>(Random());
        // Keeps the value below n; otherwise the round trip would return the remainder modulo n
        // instead of the message.
        Message[0] = 0;
        // A value whose public result is known to start with two zero bytes: the private result of it.
        std::vector<uint8_t> Small(k, 0);
        // Bytes 0 and 1 stay zero and byte 2 is 0x7F, so the number is below n and its full-length
        // form begins with exactly two zero bytes.
        Small[k - 1] = 0x23;
        Small[k - 2] = 0x01;
        Small[2] = 0x7F;
        for (const std::vector<uint8_t>& Input : {Message, PrivateOperation(Parsed, Small)})
        {
            WriteWholeFile(File("raw.bin"), Input);
            // Without padding, openssl takes an input exactly as long as the modulus, which is why
            // both inputs have k bytes, leading zeros included.
            ASSERT_TRUE(RunOpenssl("pkeyutl -encrypt -pubin -inkey " + Key.sPublicPem +
                                   " -pkeyopt rsa_padding_mode:none -in " + File("raw.bin") + " -out " +
                                   File("raw.public")));
            const std::vector<uint8_t> Theirs = ReadWholeFile(File("raw.public"));
            const std::vector<uint8_t> Ours = PublicOperation(Parsed.m_Public, Input);
            EXPECT_EQ(ToHex(Ours), ToHex(Theirs)) << Key.sName;
            ASSERT_TRUE(RunOpenssl("pkeyutl -decrypt -inkey " + Key.sPem +
                                   " -pkeyopt rsa_padding_mode:none -in " + File("raw.public") + " -out " +
                                   File("raw.private")));
            EXPECT_EQ(ToHex(ReadWholeFile(File("raw.private"))), ToHex(Input)) << Key.sName;
            // Opens the bytes openssl made, so the private direction is checked against its output
            // and not only against our own public operation.
            EXPECT_EQ(ToHex(PrivateOperation(Parsed, Theirs)), ToHex(Input)) << Key.sName;
        }
        // Confirms the premise of the second input: the public operation turns it back into Small,
        // with both leading zero bytes in place.
        EXPECT_EQ(ToHex(PublicOperation(Parsed.m_Public, PrivateOperation(Parsed, Small))), ToHex(Small));
    }
}

} // namespace TVX_FILE_LOCAL
