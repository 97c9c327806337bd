// The key derivation and MACs of the secure session against reference implementations written in
// Python from RFC 2246 (TLS 1.0) and RFC 6101 (SSL 3.0): the PRF and its secret split, the SSL 3.0
// derivation, master secrets, key blocks, record MACs and Finished values; and the constant-time
// check of received record bodies over every padding count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Hmac.h"
#include "foundation/StickyPtr.h"
#include "security/3DESCipher.h"
#include "security/IBlockEncoder.h"
#include "security/RecordMac.h"
#include "security/StdSecureSession.h"
#include "security/TlsPseudoRandom.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/security/OpensslTool.h"
#include "tests/security/TlsTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Checks key derivation, MACs and Finished values by giving the same inputs to the C++ code and,
// as hex arguments, to a Python script, then comparing the hex results. Reference runs one script
// command and returns its output, Pattern makes repeatable input bytes and Hex turns them into
// shell arguments. The record check needs no script: it builds decrypted bodies with the MAC class
// itself and then alters them. The last two tests drive a whole client session, first through its
// handshake calls in order, then by decrypting a record it wrote to a pipe.
std::string Reference(const std::string& sArguments)
{
    int iExit = 0;
    std::string sOutput = test::RunCommand(
        "timeout 60 python3 " TVX_SOURCE_DIR "/tests/security/tls_reference.py " + sArguments + " 2>&1",
        iExit);
    // EXPECT rather than ASSERT, because ASSERT can only return from a void function. Error text
    // merged in by 2>&1 is returned as well, so the caller's comparison shows it.
    EXPECT_EQ(iExit, 0) << sOutput;
    // The script's closing line break would otherwise make the comparison with bare hex fail.
    while (!sOutput.empty() && (sOutput.back() == '\n' || sOutput.back() == '\r'))
        sOutput.pop_back();
    return sOutput;
}

// Byte i is seed + 13i + i/8, modulo 256: seed 1 starts 1, 14, 27, and byte 8 is 1 + 104 + 1 =
// 106. The i/8 term keeps the bytes from repeating after 256. Different seeds keep secrets, seeds
// and data apart, so swapped arguments show up.
std::vector<uint8_t> Pattern(size_t n, int iSeed)
{
    std::vector<uint8_t> Bytes(n);
    for (size_t i = 0; i < n; ++i)
        Bytes[i] = static_cast<uint8_t>(iSeed + i * 13 + (i >> 3));
    return Bytes;
}

std::string Hex(const std::vector<uint8_t>& Bytes)
{
    // Quotes keep an empty value as an argument of its own; without them the shell would drop it
    // and the later arguments would move up by one.
    return Bytes.empty() ? "''" : test::ToHex(Bytes);
}

TEST(TlsKeyDerivationTest, ThePrfMatchesTheReferenceForEvenAndOddSecrets)
{
    struct SCase
    {
        size_t m_nSecret;
        const char* m_szLabel;
        size_t m_nSeed;
        size_t m_nOutput;
    };
    // 48: halves 0-23 and 24-47; 47: 0-23 and 23-46, sharing the middle byte.
    const SCase Cases[] = {{48, "master secret", 64, 48},
                           {47, "key expansion", 64, 136},
                           {1, "client finished", 36, 12},
                           {20, "x", 0, 65},
                           {48, "key expansion", 64, 104}};
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(testing::Message() << Case.m_nSecret << " byte secret, " << Case.m_nOutput << " bytes");
        const std::vector<uint8_t> Secret = Pattern(Case.m_nSecret, 1), Seed = Pattern(Case.m_nSeed, 7);
        std::vector<uint8_t> Output(Case.m_nOutput);
        ASSERT_TRUE(TlsPrf(Secret.data(), Secret.size(), Case.m_szLabel, Seed.data(), Seed.size(),
                           Output.data(), Output.size()));
        // The label is quoted for the shell because it may contain a space.
        EXPECT_EQ(test::ToHex(Output), Reference("prf " + Hex(Secret) + " '" + Case.m_szLabel + "' " +
                                                 Hex(Seed) + " " + std::to_string(Case.m_nOutput)));
    }
}

TEST(TlsKeyDerivationTest, TheSsl3DerivationMatchesTheReference)
{
    const std::vector<uint8_t> First = Pattern(32, 3), Second = Pattern(32, 90);
    // The derivation yields 16 bytes per MD5 round: 16 and 48 end on a round, while 104 (6 rounds
    // and 8 bytes) and 136 (8 rounds and 8 bytes) must cut the last one short.
    for (size_t n : {16u, 48u, 104u, 136u})
    {
        const std::vector<uint8_t> Secret = Pattern(48, static_cast<int>(n));
        std::vector<uint8_t> Output(n);
        // Only the secret and the output have a length here; the two randoms are 32 bytes each.
        ASSERT_TRUE(PrfSsl(Secret.data(), Secret.size(), First.data(), Second.data(), Output.data(), n));
        EXPECT_EQ(test::ToHex(Output), Reference("ssl3-prf " + Hex(Secret) + " " + Hex(First) + " " +
                                                 Hex(Second) + " " + std::to_string(n)));
    }
}

TEST(TlsKeyDerivationTest, RecordMacsMatchTheReferenceAndHmac)
{
    const std::vector<uint8_t> Secret = Pattern(20, 5);
    // Covers an empty record, sizes near SHA-1's 64-byte block, and 300, which needs both bytes of
    // the length field.
    for (size_t n : {0u, 1u, 55u, 64u, 300u})
    {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> Data = Pattern(n, 11);
        uint8_t abyMac[20];
        CRecordMac Ssl3;
        Ssl3.SetSecret(Secret.data(), 0);
        // Eight different bytes in the sequence number make a wrong byte order visible. The script
        // gets the same number in decimal.
        Ssl3.Compute(0x0102030405060708ull, 23, Data.data(), n, abyMac);
        EXPECT_EQ(test::ToHex(abyMac, 20),
                  Reference("ssl3-mac " + Hex(Secret) + " " + std::to_string(0x0102030405060708ull) + " 23 " +
                            Hex(Data)));
        CRecordMac Tls;
        Tls.SetSecret(Secret.data(), 1);
        // TLS 1.0 uses plain HMAC-SHA1, so the expected value comes from HmacContext instead of
        // the script.
        Tls.Compute(7, 22, Data.data(), n, abyMac);
        HmacContext Hmac;
        Hmac.SetHash(&g_Sha1HashDescriptor);
        Hmac.SetKey(20, Secret.data());
        // The header that TLS 1.0 MACs ahead of the data: 8-byte sequence number 7, type 22,
        // version 3.1 and the length, high byte first. For n = 300 the length bytes are 1 and 44.
        const uint8_t abyHead[13] = {
            0, 0, 0, 0, 0, 0, 0, 7, 22, 3, 1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        Hmac.Update(13, abyHead);
        Hmac.Update(n, Data.data());
        uint8_t abyExpected[20];
        Hmac.Final(20, abyExpected);
        EXPECT_EQ(test::ToHex(abyMac, 20), test::ToHex(abyExpected, 20));
    }
}

// Bodies of data, MAC and padding for every padding count: the constant-time check finds exactly
// the right plaintext, and refuses a changed padding byte (TLS only) or a changed MAC.
TEST(TlsKeyDerivationTest, TheRecordCheckFindsThePlaintextForEveryPaddingCount)
{
    const std::vector<uint8_t> Secret = Pattern(20, 9);
    for (int iMinor : {0, 1})
    {
        CRecordMac Mac;
        Mac.SetSecret(Secret.data(), iMinor);
        // Takes the counts 0 to 20 one by one, then steps of 17: 37, 54 and on to 241.
        for (int iPadding = 0; iPadding < 256; iPadding += (iPadding < 20 ? 1 : 17))
        {
            for (size_t nData : {0u, 3u, 70u, 400u})
            {
                SCOPED_TRACE(testing::Message()
                             << "minor " << iMinor << ", padding " << iPadding << ", data " << nData);
                std::vector<uint8_t> Body = Pattern(nData, iPadding);
                // Makes room first, so that Compute can write the MAC directly behind the data it
                // covers.
                Body.resize(nData + 20);
                Mac.Compute(42, 23, Body.data(), nData, Body.data() + nData);
                // SSL 3.0 padding bytes may hold anything.
                Body.insert(Body.end(), static_cast<size_t>(iPadding),
                            static_cast<uint8_t>(iMinor == 0 ? 0xA5 : iPadding));
                // The last byte holds the count and is not part of it: a count of 5 in TLS gives
                // six bytes of 05. The body need not be a whole number of cipher blocks, as the
                // check works on decrypted bytes.
                Body.push_back(static_cast<uint8_t>(iPadding));
                SRecordCheck Check = Mac.CheckRecord(42, 23, Body.data(), Body.size());
                EXPECT_TRUE(Check.m_bPaddingValid);
                EXPECT_TRUE(Check.m_bMacValid);
                EXPECT_EQ(Check.m_nPlaintextLength, nData);
                // The MAC covers the sequence number, so the same body under 43 instead of 42 must
                // fail.
                EXPECT_FALSE(Mac.CheckRecord(43, 23, Body.data(), Body.size()).m_bMacValid);
                std::vector<uint8_t> Changed = Body;
                // Last byte of the MAC, which lies at nData to nData + 19. The test asks only that
                // the two flags are not both set, whichever of them drops.
                Changed[nData + 19] ^= 0x01;
                Check = Mac.CheckRecord(42, 23, Changed.data(), Changed.size());
                EXPECT_FALSE(Check.m_bPaddingValid && Check.m_bMacValid);
                // With no padding, index nData + 20 would be the count byte itself, and changing
                // it would test something else.
                if (iPadding > 0)
                {
                    Changed = Body;
                    Changed[nData + 20] ^= 0x40;
                    Check = Mac.CheckRecord(42, 23, Changed.data(), Changed.size());
                    // Only TLS fixes the value of the padding bytes, so the same change must pass
                    // for minor 0 and fail for minor 1.
                    EXPECT_EQ(Check.m_bPaddingValid && Check.m_bMacValid, iMinor == 0);
                }
            }
        }
        // A count beyond the body.
        std::vector<uint8_t> Short(32, 31);
        // Each byte is 31, so the padding looks consistent and only the length is wrong: 31 + 1 +
        // 20 bytes of MAC need 52, and the body has 32.
        EXPECT_FALSE(Mac.CheckRecord(0, 23, Short.data(), Short.size()).m_bPaddingValid);
    }
}

// Gives each test a session in the client role that writes to a pipe end, where the test can read
// what was sent. m_Pipe is declared before m_Session, which gets its raw pointer, so the session
// is released first.
class TlsFinishedTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Pipe = new test::CPipeEndObject();
        m_Session = test::MakeSession(m_Pipe.Get(), false, nullptr);
    }
    CStickyPtr<test::CPipeEnd> m_Pipe;
    CStickyPtr<CStdSecureSession> m_Session;
    test::STestKeys m_Keys;
    const std::vector<uint8_t> m_Messages = Pattern(300, 77);
    const std::vector<uint8_t> m_PreMaster = Pattern(48, 21);
};

TEST_F(TlsFinishedTest, FinishedValuesFromAPreMasterSecretMatchTheReference)
{
    for (int iMinor : {1, 0})
    {
        SCOPED_TRACE(iMinor);
        // One session serves both rounds, so it is reset between them, and SSL 3.0 is allowed only
        // in the round that selects minor 0.
        m_Session->SetSsl3Allowed(iMinor == 0);
        m_Session->Reset();
        ASSERT_TRUE(m_Session->SetProtocolMinor(iMinor));
        m_Session->SetRandoms(m_Keys.m_abyClientRandom, m_Keys.m_abyServerRandom);
        ASSERT_TRUE(m_Session->SetPreMasterSecret(m_PreMaster.data(), 48));
        // Needs the version, both randoms and the pre-master secret set above. The verify data in
        // turn needs this master secret and the hash of the messages, which is why it is computed
        // last.
        ASSERT_TRUE(m_Session->ComputeMasterSecret());
        m_Session->UpdateHandshakeHash(m_Messages.data(), static_cast<int>(m_Messages.size()));
        m_Session->ComputeVerifyData();
        // 128 hex digits, client random first. The TLS PRF takes them as one seed; the SSL 3.0
        // derivation takes two arguments, so they are split at digit 64.
        const std::string sRandoms =
            Hex(std::vector<uint8_t>(m_Keys.m_abyClientRandom, m_Keys.m_abyClientRandom + 32)) +
            Hex(std::vector<uint8_t>(m_Keys.m_abyServerRandom, m_Keys.m_abyServerRandom + 32));
        const std::string sMaster =
            iMinor == 1 ? Reference("prf " + Hex(m_PreMaster) + " 'master secret' " + sRandoms + " 48")
                        : Reference("ssl3-prf " + Hex(m_PreMaster) + " " + sRandoms.substr(0, 64) + " " +
                                    sRandoms.substr(64) + " 48");
        // Room for the longer SSL 3.0 value, a 16-byte MD5 and a 20-byte SHA-1 hash; TLS 1.0 gives
        // 12 bytes.
        uint8_t abyValue[36];
        // One ComputeVerifyData call serves both sides. Their values differ because the label, or
        // the sender mark in SSL 3.0, goes into the hash.
        for (bool bClient : {true, false})
        {
            const int iSize = m_Session->GetVerifyData(bClient, abyValue);
            EXPECT_EQ(iSize, iMinor == 1 ? 12 : 36);
            const std::string sExpected =
                iMinor == 1 ? Reference("tls-finished " + Hex(m_Messages) + " " + sMaster +
                                        (bClient ? " 'client finished'" : " 'server finished'"))
                            : Reference("ssl3-finished " + Hex(m_Messages) + " " + sMaster +
                                        (bClient ? " CLNT" : " SRVR"));
            EXPECT_EQ(test::ToHex(abyValue, static_cast<size_t>(iSize)), sExpected);
        }
    }
}

TEST_F(TlsFinishedTest, Ssl3RecordsCarryTheReferenceMacUnderTheReferenceKeyBlock)
{
    m_Session->SetSsl3Allowed(true);
    m_Session->Reset();
    // Suite 0x000A is 3DES in CBC mode with SHA-1. Installing the keys and assuming the session
    // established lets Send work without a handshake.
    ASSERT_TRUE(m_Session->InstallKeys(0, 0x000A, m_Keys.m_abyClientRandom, m_Keys.m_abyServerRandom,
                                       m_Keys.m_abyMaster));
    m_Session->AssumeEstablished();
    ASSERT_EQ(m_Session->Send("ssl three", 9, nullptr), 9);
    const std::vector<uint8_t> Master(m_Keys.m_abyMaster, m_Keys.m_abyMaster + 48);
    // The key block takes the server random first, the reverse of the order for the master secret.
    // Its 104 bytes are two 20-byte MAC secrets, two 24-byte keys and two 8-byte IVs.
    const std::vector<uint8_t> KeyBlock = test::FromHex(Reference(
        "ssl3-prf " + Hex(Master) + " " +
        Hex(std::vector<uint8_t>(m_Keys.m_abyServerRandom, m_Keys.m_abyServerRandom + 32)) + " " +
        Hex(std::vector<uint8_t>(m_Keys.m_abyClientRandom, m_Keys.m_abyClientRandom + 32)) + " 104"));
    ASSERT_EQ(KeyBlock.size(), 104u);
    // The client writes with the key at 40 and the IV at 88, and MACs with the secret at 0.
    std::unique_ptr<IBlockEncoder> pDecoder(C3DESCipher().CreateDecoder());
    pDecoder->SetKey(KeyBlock.data() + 40, KeyBlock.data() + 88);
    const std::string& Record = m_Pipe->m_Sent.at(0);
    // Type 23, version 3.0, length 32: 9 bytes of text, 20 of MAC, 2 of padding and the count byte
    // make four 8-byte blocks. The explicit 5 is needed because the literal contains zero bytes.
    EXPECT_EQ(Record.substr(0, 5), std::string("\x17\x03\x00\x00\x20", 5));
    std::vector<uint8_t> Body(Record.begin() + 5, Record.end());
    pDecoder->Process(Body.data(), Body.data(), Body.size());
    EXPECT_EQ(std::string(Body.begin(), Body.begin() + 9), "ssl three");
    // The sequence number is 0 because this is the first record sent under these keys. The MAC
    // follows the 9 bytes of text; the 3 bytes behind it are not compared.
    EXPECT_EQ(test::ToHex(Body.data() + 9, 20),
              Reference("ssl3-mac " + Hex(std::vector<uint8_t>(KeyBlock.begin(), KeyBlock.begin() + 20)) +
                        " 0 23 " + Hex(std::vector<uint8_t>(Body.begin(), Body.begin() + 9))));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
