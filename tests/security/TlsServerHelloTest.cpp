// The server role's answer to hand-made ClientHello messages, over an in-memory pipe: the agreed
// version and suite, the 51-byte ServerHello or the 58-byte one with the renegotiation indication
// for a client that asked, the Certificate and ServerHelloDone records, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/StickyPtr.h"
#include "security/TlsServerIdentity.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/security/TlsTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CPipeEnd;
using test::CPipeEndObject;

// High byte first, as TLS carries its 16-bit numbers: 300 gives 01 2C. Bits above the sixteenth
// are dropped.
std::string Be16(int i)
{
    return {static_cast<char>(i >> 8), static_cast<char>(i & 0xFF)};
}

// A ClientHello record: version, an empty session identifier, the suites, null compression and,
// when given, the extensions block as it stands.
std::string ClientHello(int iMajor, int iMinor, const std::vector<int>& Suites,
                        const std::string& Extensions = "")
{
    // With one suite and no extensions the body comes to 41 bytes: version 2, random 32,
    // identifier length 1, suites length 2, suite 2, compression 2.
    std::string Body = {static_cast<char>(iMajor), static_cast<char>(iMinor)};
    Body += std::string(32, 'r') + '\0' + Be16(static_cast<int>(Suites.size() * 2));
    for (int iSuite : Suites)
        Body += Be16(iSuite);
    // The explicit length keeps the zero byte, at which a plain literal would end. The same holds
    // for the other binary strings here.
    Body += std::string("\x01\x00", 2) + Extensions;
    // The zero after the message type is the top byte of a 24-bit length, so the body must stay
    // below 65,536 bytes.
    const std::string Message = std::string("\x01\x00", 2) + Be16(static_cast<int>(Body.size())) + Body;
    // The record header says 3.1 whatever version the hello itself carries, so the version cases
    // differ in the body alone.
    return std::string("\x16\x03\x01", 3) + Be16(static_cast<int>(Message.size())) + Message;
}

class TlsServerHelloTest : public ::testing::Test
{
protected:
    // Tests also call this between cases: a refused or half-finished handshake must not leak into
    // the next one, and the counts of sent blocks and logged messages must start from zero.
    void SetUp() override
    {
        // Any 1,776 bytes stand for the certificate's DER here: the session sends it as it is.
        std::string Der(1776, '\0');
        for (size_t i = 0; i < Der.size(); ++i)
            Der[i] = static_cast<char>(i * 13);
        std::string Base64;
        Base64EncodeToString(Der.data(), Der.size(), Base64);
        // The second argument does not give a usable private key. Hellos are answered without one,
        // and the key exchange test below relies on its absence.
        m_Identity.Set(Base64, "AAAA");
        m_Pipe = new CPipeEndObject();
        m_Log = new CRecordingLoggerObject(0);
        m_Session = test::MakeSession(m_Pipe.Get(), true, m_Log.Get());
        m_Session->SetServerIdentity(&m_Identity);
    }
    // One Receive call works through all the queued records, so several messages can be delivered
    // at once. Its result is ignored because the tests look at what was sent and logged.
    void Deliver(const std::string& Bytes)
    {
        m_Pipe->m_Inbound += Bytes;
        char ach[64];
        m_Session->Receive(ach, sizeof(ach));
    }
    // Counts messages, not occurrences: a message holding the text twice adds one.
    int CountLogged(const std::string& Text)
    {
        int iCount = 0;
        for (const auto& Message : m_Log->Messages())
            iCount += Message.m_sText.find(Text) != std::string::npos ? 1 : 0;
        return iCount;
    }

    // Declared before the session, which is given its address, so that it is destroyed after the
    // session member.
    CTlsServerIdentity m_Identity;
    CStickyPtr<CPipeEnd> m_Pipe;
    CStickyPtr<CRecordingLogger> m_Log;
    CStickyPtr<CStdSecureSession> m_Session;
};

TEST_F(TlsServerHelloTest, TheAnswerFollowsTheServerOrderAndWhatTheClientAsked)
{
    // Extension type FF01, length 1, then a zero inner length: the empty renegotiation_info. The
    // cases put the length of the whole extensions block in front, 5 when it stands alone and 9
    // after a 4-byte extension.
    const std::string Renegotiation("\xff\x01\x00\x01\x00", 5);
    struct SCase
    {
        const char* m_szName;
        int m_iMinor;
        std::vector<int> m_Suites;
        std::string m_Extensions;
        int m_iSuite;
        bool m_bIndication;
    };
    const SCase Cases[] = {
        {"client order ignored", 1, {0x000A, 0x002F}, "", 0x002F, false},
        {"3.2 answered 3.1", 2, {0x0035, 0x000A}, "", 0x0035, false},
        {"3DES alone", 1, {0x0004, 0x000A}, "", 0x000A, false},
        {"signalling suite", 1, {0x002F, 0x00FF}, "", 0x002F, true},
        {"empty extension", 1, {0x002F}, Be16(5) + Renegotiation, 0x002F, true},
        {"other extensions only",
         1,
         {0x002F},
         Be16(8) + std::string("\x00\x17\x00\x00\x00\x23\x00\x00", 8),
         0x002F,
         false},
        {"among other extensions",
         1,
         {0x002F},
         Be16(9) + std::string("\x00\x17\x00\x00", 4) + Renegotiation,
         0x002F,
         true},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        SetUp();
        Deliver(ClientHello(3, Case.m_iMinor, Case.m_Suites, Case.m_Extensions));
        // One transport call carries the three records.
        ASSERT_EQ(m_Pipe->m_Sent.size(), 1u);
        const std::string& Flight = m_Pipe->m_Sent[0];
        // 51 is record header 5, message header 4, version 2, random 32, identifier length 1,
        // identifier 4, suite 2 and compression 1. The indication adds a 2-byte block length and
        // the 5-byte extension.
        const size_t nHello = Case.m_bIndication ? 58u : 51u;
        ASSERT_EQ(Flight.size(), nHello + 1791 + 9);
        const std::string Hello = Flight.substr(0, nHello);
        // The record length leaves out its 5-byte header and the message length 4 bytes more: 46
        // and 42 for the plain hello, 53 and 49 with the indication. Each fits in the low byte.
        EXPECT_EQ(Hello.substr(0, 11), std::string("\x16\x03\x01\x00", 4) +
                                           static_cast<char>(Hello.size() - 5) +
                                           std::string("\x02\x00\x00", 3) +
                                           static_cast<char>(Hello.size() - 9) + std::string("\x03\x01", 2));
        // Offset 43 is 5 + 4 + 2 + 32, the identifier's length. Its 4 bytes end at 47, which puts
        // the suite at 48 and the compression method at 50.
        EXPECT_EQ(Hello[43], 4);
        EXPECT_EQ(Hello.substr(48, 3), Be16(Case.m_iSuite) + '\0');
        if (Case.m_bIndication)
        {
            EXPECT_EQ(Hello.substr(51), Be16(5) + Renegotiation);
        }
        // Certificate: D + 15 bytes, with its three lengths; then ServerHelloDone.
        const std::string Certificate = Flight.substr(nHello, 1791);
        ASSERT_EQ(Certificate.size(), 1791u);
        // Each length counts what follows it: 06FA is 1,786 for the record, 06F6 is 1,782 for the
        // message, 06F3 is 1,779 for the list and 06F0 is 1,776 for the certificate.
        EXPECT_EQ(Certificate.substr(0, 15),
                  std::string("\x16\x03\x01\x06\xfa\x0b\x00\x06\xf6\x00\x06\xf3\x00\x06\xf0", 15));
        EXPECT_EQ(Flight.substr(nHello + 1791), std::string("\x16\x03\x01\x00\x04\x0e\x00\x00\x00", 9));
        EXPECT_EQ(m_Session->GetHandshakeState(), ethsInProgress);
        EXPECT_EQ(CountLogged("Received Client Hello"), 1);
    }
}

TEST_F(TlsServerHelloTest, UnusableHellosAreRefused)
{
    struct SCase
    {
        const char* m_szName;
        std::string m_Record;
        uint8_t m_byAlert;
        const char* m_szLogged;
    };
    const std::string Hello = ClientHello(3, 1, {0x002F});
    std::string ShortSuites = Hello;
    // Skips the record header, the message header, and the version, random and identifier length,
    // to reach the high byte of the suites length. 0002 becomes 4002, or 16,386 bytes, where only
    // 4 remain.
    ShortSuites[5 + 4 + 35] = 0x40;
    const SCase Cases[] = {
        {"no known suite", ClientHello(3, 1, {0x0005}), 40, "Client Hello: Failed to find cipher"},
        {"version 2", ClientHello(2, 0, {0x002F}), 40, "Client hello incompatible version"},
        {"suites beyond the message", ShortSuites, 50, "Truncated handshake message"},
        {"extensions beyond the message", ClientHello(3, 1, {0x002F}, Be16(20) + std::string(4, '\0')), 50,
         "Truncated handshake message"},
        {"renegotiation info not empty",
         ClientHello(3, 1, {0x002F}, Be16(6) + std::string("\xff\x01\x00\x02\x01\x00", 6)), 40,
         "Invalid renegotiation info"},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        SetUp();
        Deliver(Case.m_Record);
        ASSERT_EQ(m_Pipe->m_Sent.size(), 1u);
        // Skips the content type and version. The rest must be exactly length 2, level 2 (fatal)
        // and the alert's number, with nothing after it.
        EXPECT_EQ(m_Pipe->m_Sent[0].substr(3),
                  std::string("\x00\x02\x02", 3) + static_cast<char>(Case.m_byAlert));
        EXPECT_EQ(CountLogged(Case.m_szLogged), 1);
        EXPECT_EQ(m_Session->GetHandshakeState(), ethsFailed);
        EXPECT_EQ(m_Pipe->m_iDisconnects, 1);
    }
}

// A second hello in the same handshake, and a key exchange before any hello, are unexpected.
TEST_F(TlsServerHelloTest, MessagesOutOfOrderAreUnexpected)
{
    // The first hello gets its normal flight, so the alert for the second is the second block
    // sent.
    Deliver(ClientHello(3, 1, {0x002F}) + ClientHello(3, 1, {0x002F}));
    ASSERT_EQ(m_Pipe->m_Sent.size(), 2u);
    EXPECT_EQ(m_Pipe->m_Sent[1], std::string("\x15\x03\x01\x00\x02\x02\x0a", 7));
    SetUp();
    Deliver(std::string("\x16\x03\x01\x00\x06\x10\x00\x00\x02\x00\x00", 11));
    ASSERT_EQ(m_Pipe->m_Sent.size(), 1u);
    EXPECT_EQ(m_Pipe->m_Sent[0].substr(3), std::string("\x00\x02\x02\x0a", 4));
}

// Without a usable key the key exchange is refused at once with alert 51.
TEST_F(TlsServerHelloTest, AKeyExchangeWithoutAUsableKeyIsRefused)
{
    Deliver(ClientHello(3, 1, {0x002F}));
    ASSERT_EQ(m_Pipe->m_Sent.size(), 1u);
    // The framing is sound, record 8, message 4 and cipher length 2 with two bytes after it, so
    // the refusal comes from the key and not from a length check.
    Deliver(std::string("\x16\x03\x01\x00\x08\x10\x00\x00\x04\x00\x02\xab\xcd", 13));
    ASSERT_EQ(m_Pipe->m_Sent.size(), 2u);
    EXPECT_EQ(m_Pipe->m_Sent[1], std::string("\x15\x03\x01\x00\x02\x02\x33", 7));
    // Either message will do, but just one of the two may be logged, and only once.
    EXPECT_EQ(CountLogged("Failed to read private key using iterator") +
                  CountLogged("Failed to initialize private key iterator"),
              1);
}

// A length field that claims more than the message holds is refused before any key is used.
TEST_F(TlsServerHelloTest, AKeyExchangeLongerThanItsMessageIsRefusedAtOnce)
{
    Deliver(ClientHello(3, 1, {0x002F}));
    // Claims 300 bytes of cipher where 256 follow. The record and message lengths, 262 and 258,
    // are true, so only this inner field is wrong.
    const std::string Body = Be16(300) + std::string(256, '\x5a');
    Deliver(std::string("\x16\x03\x01", 3) + Be16(4 + 258) + std::string("\x10\x00", 2) + Be16(258) + Body);
    ASSERT_EQ(m_Pipe->m_Sent.size(), 2u);
    EXPECT_EQ(m_Pipe->m_Sent[1], std::string("\x15\x03\x01\x00\x02\x02\x33", 7));
    EXPECT_EQ(CountLogged("Invalid cipher length"), 1);
    // Alert 51 also answers an unusable key, so the log has to tell the two apart: no attempt to
    // read the key shows that the length was checked first.
    EXPECT_EQ(CountLogged("Failed to read private key"), 0);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
