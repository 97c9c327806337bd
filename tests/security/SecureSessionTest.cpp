// The secure packet session in process: two sessions run the handshake through a relay, then the
// packet layouts, checksums, key-position flags, the store before the handshake, the size limits,
// and the bounds on the peer's handshake numbers (failures go to ReportError, never to a fatal
// report and never into arithmetic on them).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/statereport/StateReport.h"
#include "security/DecimalRsa.h"
#include "security/SecureSession.h"
#include "security/SecureSessionHandler.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Stands in for the connection on one side of a session. Each callback stores a copy of its bytes
// or text, because the session's pointers are only known to hold during the call. The tests read,
// edit or clear these lists between steps.
class CRecordingHandler : public ISecureSessionHandler
{
public:
    int SendSessionData(const uint8_t* pData, int32_t iLength, bool bHandshake) override
    {
        m_Sent.emplace_back(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
        m_Handshake.push_back(bHandshake);
        // Returning the full length tells the session that the transport took the whole packet.
        return iLength;
    }
    void DeliverData(const uint8_t* pData, int32_t iLength) override
    {
        m_Delivered.emplace_back(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    }
    void LogInformation(const char* szText) override { m_Information.emplace_back(szText); }
    void ReportError(const char* szText) override { m_Errors.emplace_back(szText); }

    // A deque, because Relay takes packets from the front while sessions append at the back. Tests
    // that forge or change a packet clear it first, so that whatever is in it afterwards is the
    // session's answer.
    std::deque<std::string> m_Sent;
    std::vector<bool> m_Handshake;
    std::vector<std::string> m_Delivered;
    std::vector<std::string> m_Information;
    std::vector<std::string> m_Errors;
};

// Reads a big-endian 16-bit field. The casts to uint8_t stop a byte of 0x80 or more from being
// sign-extended into the high bits. There is no range check, so nOffset + 1 must lie inside the
// packet.
uint16_t U16(const std::string& Packet, size_t nOffset)
{
    return static_cast<uint16_t>((static_cast<uint8_t>(Packet[nOffset]) << 8) |
                                 static_cast<uint8_t>(Packet[nOffset + 1]));
}

// Builds a plain packet by hand: signature in bytes 0-1, version in 2, total length in 3-6,
// checksum in 7-8, flags in 9-10, three zero bytes, type in 14-15, then the payload and one
// closing zero byte. The default checksum of 0 is one the session accepts for any payload, so
// callers need not compute it.
std::string MakePacket(uint16_t usType, const std::string& Payload, uint16_t usChecksum = 0,
                       uint16_t usFlags = 0)
{
    // 16 header bytes plus the closing zero byte: an empty payload gives 17, a payload of 3 gives
    // 20.
    const uint32_t uiTotal = static_cast<uint32_t>(Payload.size() + 17);
    std::string Packet = {'\xce',
                          '\xed',
                          '\x01',
                          static_cast<char>(uiTotal >> 24),
                          static_cast<char>(uiTotal >> 16),
                          static_cast<char>(uiTotal >> 8),
                          static_cast<char>(uiTotal),
                          static_cast<char>(usChecksum >> 8),
                          static_cast<char>(usChecksum),
                          static_cast<char>(usFlags >> 8),
                          static_cast<char>(usFlags),
                          0,
                          0,
                          0,
                          static_cast<char>(usType >> 8),
                          static_cast<char>(usType)};
    return Packet + Payload + '\0';
}

class SecureSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_A.SetHandler(&m_HandlerA);
        m_B.SetHandler(&m_HandlerB);
        // A baseline instead of zero, so reports raised before this test do not count against it;
        // TearDown compares with it.
        m_iReports = GetFatalProgramErrorCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(m_iReports, GetFatalProgramErrorCount()) << GetLastFatalReportText();
    }

    // Hands over one whole packet per call. The length passed is the real size of the string, so a
    // cut packet can disagree with its own length field.
    static void Feed(SecureSession& Session, const std::string& Packet)
    {
        Session.ReceiveSecurePacket(reinterpret_cast<const uint8_t*>(Packet.data()),
                                    static_cast<int32_t>(Packet.size()));
    }
    // Moves every packet sent by either side to the other until both are quiet.
    void Relay()
    {
        // Feeding one side may make it send an answer, so the outer loop goes round until a pass
        // leaves both queues empty. What A's handler recorded goes to session B, and the reverse.
        while (!m_HandlerA.m_Sent.empty() || !m_HandlerB.m_Sent.empty())
        {
            for (auto [pFrom, pTo] : {std::pair{&m_HandlerA, &m_B}, std::pair{&m_HandlerB, &m_A}})
            {
                while (!pFrom->m_Sent.empty())
                {
                    // Copied out before pop_front destroys the queued string, since Feed still
                    // needs the bytes.
                    const std::string Packet = pFrom->m_Sent.front();
                    pFrom->m_Sent.pop_front();
                    Feed(*pTo, Packet);
                }
            }
        }
    }
    void Send(SecureSession& Session, const std::string& Data)
    {
        Session.SendSecurePacket(Data.data(), static_cast<int32_t>(Data.size()));
    }
    // Lets the first Send start the key exchange and ends with both sides in the data stage.
    // "hello" travels as A's data packet 1, so a test's own first packet from A is number 2. The
    // delivery list is cleared so that tests count only their own data.
    void Handshake()
    {
        Send(m_A, "hello");
        Relay();
        ASSERT_EQ(SecureEncryptedData, m_A.GetStage());
        ASSERT_EQ(SecureEncryptedData, m_B.GetStage());
        ASSERT_EQ(std::vector<std::string>{"hello"}, m_HandlerB.m_Delivered);
        m_HandlerB.m_Delivered.clear();
    }

    // The sessions keep pointers to these handlers; being declared first, the handlers are
    // destroyed after the sessions.
    CRecordingHandler m_HandlerA;
    CRecordingHandler m_HandlerB;
    SecureSession m_A;
    SecureSession m_B;
    int m_iReports = 0;
};

TEST_F(SecureSessionTest, TheHandshakeRunsInFourPacketsAndDataFlowsBothWays)
{
    Send(m_A, "first");
    // An assertion that ends the test, since front() on an empty deque would be undefined.
    ASSERT_EQ(1u, m_HandlerA.m_Sent.size());
    // The connection request: exactly 17 bytes.
    EXPECT_EQ(std::string("\xce\xed\x01\x00\x00\x00\x11\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00", 17),
              m_HandlerA.m_Sent.front());
    // The stage names the packet type the session waits for next: having sent its connection
    // request, A now expects the key request.
    EXPECT_EQ(SecureKeyRequest, m_A.GetStage());
    EXPECT_TRUE(m_A.HasStoredData());
    // Sent in mid-handshake, so it joins "first" in the store; both must come out in order once
    // the keys are agreed.
    Send(m_A, "second");
    Relay();
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), m_HandlerB.m_Delivered);
    EXPECT_FALSE(m_A.HasStoredData());
    EXPECT_EQ(1024, m_A.GetKeySize());
    EXPECT_EQ(1024, m_B.GetKeySize());
    Send(m_B, "answer");
    Send(m_A, std::string(3000, 'q'));
    Relay();
    EXPECT_EQ(std::vector<std::string>{"answer"}, m_HandlerA.m_Delivered);
    EXPECT_EQ(std::string(3000, 'q'), m_HandlerB.m_Delivered.back());
    EXPECT_TRUE(m_HandlerA.m_Errors.empty());
    EXPECT_TRUE(m_HandlerB.m_Errors.empty());
}

TEST_F(SecureSessionTest, DataPacketsCarryChecksumsAndKeyStartFlags)
{
    Handshake();
    Send(m_A, "abc");
    ASSERT_EQ(1u, m_HandlerA.m_Sent.size());
    const std::string Packet = m_HandlerA.m_Sent.front();
    // 3 payload bytes plus the 17 of framing.
    EXPECT_EQ(20u, Packet.size());
    // The checksum is the sum of the plain bytes: 97 + 98 + 99 = 294 = 0x0126.
    EXPECT_EQ(0x0126, U16(Packet, 7));
    EXPECT_EQ(129, U16(Packet, 14));
    // The stored "hello" was data packet 1 and "abc" is packet 2; then packets 3 to 11.
    std::vector<int> Flags = {U16(Packet, 9) & 1};
    for (int i = 0; i < 9; ++i)
    {
        Send(m_A, "0123456789");
        // Only the lowest flag bit is kept. Flags[0] belongs to packet 2, so the 1 expected at
        // index 8 belongs to packet 10.
        Flags.push_back(U16(m_HandlerA.m_Sent.back(), 9) & 1);
    }
    // Packet 2 starts the stream again after packet 1, and packet 10 after packet 9.
    EXPECT_EQ((std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 1, 0}), Flags);
    Relay();
    // Packets 2 to 11 make ten deliveries; "hello" was cleared by Handshake.
    ASSERT_EQ(10u, m_HandlerB.m_Delivered.size());
    EXPECT_EQ("abc", m_HandlerB.m_Delivered[0]);
    EXPECT_EQ("0123456789", m_HandlerB.m_Delivered.back());

    // A checksum of 0 is taken whatever the payload sums to; a wrong one drops the payload.
    Send(m_A, "xyz");
    std::string Zeroed = m_HandlerA.m_Sent.back();
    // Taken off the queue so that B sees only the altered copy, never the packet as sent.
    m_HandlerA.m_Sent.clear();
    Zeroed[7] = Zeroed[8] = 0;
    Feed(m_B, Zeroed);
    EXPECT_EQ("xyz", m_HandlerB.m_Delivered.back());
    Send(m_A, "xyz");
    std::string Wrong = m_HandlerA.m_Sent.back();
    m_HandlerA.m_Sent.clear();
    // "xyz" sums to 363 = 0x016B, so this makes 0x016C: wrong, and not the 0 that would be
    // accepted.
    Wrong[8] = static_cast<char>(Wrong[8] + 1);
    Feed(m_B, Wrong);
    // The drop still reaches DeliverData, as a block of length 0; without that the last entry
    // would still be the "xyz" from before.
    EXPECT_EQ("", m_HandlerB.m_Delivered.back());
    EXPECT_EQ("Checksum failed - droping packet", m_HandlerB.m_Information.back());
}

TEST_F(SecureSessionTest, SizesUpTo131055BytesAreSentAndLargerOnesRefused)
{
    Handshake();
    Send(m_A, std::string(131055, 'x'));
    ASSERT_EQ(1u, m_HandlerA.m_Sent.size());
    // 131,055 + 17 = 131,072 = 0x20000, so one more payload byte would pass that packet size.
    EXPECT_EQ(0x20000u, m_HandlerA.m_Sent.front().size());
    Relay();
    EXPECT_EQ(131055u, m_HandlerB.m_Delivered.back().size());
    Send(m_A, std::string(131056, 'x'));
    EXPECT_TRUE(m_HandlerA.m_Sent.empty());
    // The refusal comes before anything is handed to the transport, so the error is the only trace
    // of it.
    EXPECT_EQ(std::vector<std::string>{"SendSecurePacket - buffer overflow"}, m_HandlerA.m_Errors);
    // 18 bytes more than the largest packet sent above. It has no valid signature either, yet the
    // size is what gets reported.
    const std::string Oversized(0x20012, '\0');
    Feed(m_B, Oversized);
    EXPECT_EQ(std::vector<std::string>{"ReceiveSecurePacket - buffer overflow"}, m_HandlerB.m_Errors);
}

TEST_F(SecureSessionTest, TheStoreDropsRepeatsAndAnEleventhEntryStartsTheRingAgain)
{
    Send(m_A, "same");
    Send(m_A, "same");
    // The repeat is not stored; the last packet built (the request) goes again.
    ASSERT_EQ(2u, m_HandlerA.m_Sent.size());
    EXPECT_EQ(m_HandlerA.m_Sent[0], m_HandlerA.m_Sent[1]);
    EXPECT_EQ("Resending last secure request packet", m_HandlerA.m_Information.back());
    // Leaves a single request in the queue, so that B does not receive the repeated one.
    m_HandlerA.m_Sent.pop_back();
    // With "same" these nine fill the ten places of the store. The next entry begins it anew and
    // the ten before it are lost, so only "eleventh" arrives.
    for (int i = 1; i < 10; ++i)
        Send(m_A, "entry " + std::to_string(i));
    Send(m_A, "eleventh");
    Relay();
    EXPECT_EQ(std::vector<std::string>{"eleventh"}, m_HandlerB.m_Delivered);
}

TEST_F(SecureSessionTest, UnexpectedShortAndForeignPacketsAreDropped)
{
    Feed(m_B, MakePacket(SecureKeyRequest, "123 3"));
    EXPECT_EQ("Unexpected content packet. Expected:1 Received:3", m_HandlerB.m_Information.back());
    EXPECT_EQ(SecureConnectionRequest, m_B.GetStage());
    std::string Version2 = MakePacket(SecureConnectionRequest, "");
    Version2[2] = 2;
    Feed(m_B, Version2);
    EXPECT_EQ("Unsupported packet version - droping packet", m_HandlerB.m_Information.back());
    // The header is complete but the closing zero byte is missing: 16 bytes, one short of the
    // smallest packet. It is dropped with the stage unchanged.
    Feed(m_B, MakePacket(SecureConnectionRequest, "").substr(0, 16));
    EXPECT_EQ(SecureConnectionRequest, m_B.GetStage());
    EXPECT_TRUE(m_HandlerB.m_Sent.empty());
    EXPECT_TRUE(m_HandlerB.m_Errors.empty());
    // A reset goes back to stage 1 with nothing stored.
    Send(m_A, "kept");
    m_A.Reset();
    EXPECT_EQ(SecureConnectionRequest, m_A.GetStage());
    EXPECT_FALSE(m_A.HasStoredData());
}

TEST_F(SecureSessionTest, KeyRequestsOutsideTheBoundsFailTheSession)
{
    const std::string Modulus512 = GenerateRsaKeyPair(512).m_PublicKey.m_Modulus.ToString();
    // About 2 x 10^1234, a little over 4,096 bits, made by arithmetic because generating a key of
    // that size would be slow.
    const std::string Modulus4100 = (BigInt("2") * BigInt(std::string(1234, '9'))).ToString();
    const std::string Modulus500 = GenerateRsaKeyPair(500).m_PublicKey.m_Modulus.ToString();
    // Modulus too short and too long; then an exponent that is even, zero, 2^32 + 1 (which would
    // pass for 1 if cut to 32 bits), not all digits, or empty; then no space between the numbers,
    // a negative modulus, and no text at all.
    const std::string Cases[] = {
        Modulus500 + " 65537",      Modulus4100 + " 65537",
        Modulus512 + " 65536",      Modulus512 + " 0",
        Modulus512 + " 4294967297", Modulus512 + " 6553x",
        Modulus512 + " ",           Modulus512 + "65537",
        "-" + Modulus512 + " 3",    "",
    };
    for (const std::string& Text : Cases)
    {
        CRecordingHandler Handler;
        SecureSession Session;
        Session.SetHandler(&Handler);
        // Data to send makes the session ask for a connection, which puts it in the stage where a
        // key request is expected. Without this the packet would be dropped as unexpected and no
        // error reported.
        Send(Session, "data");
        Handler.m_Sent.clear();
        Feed(Session, MakePacket(SecureKeyRequest, Text + '\0'));
        EXPECT_EQ(std::vector<std::string>{"Invalid secure key request"}, Handler.m_Errors) << Text;
        EXPECT_TRUE(Handler.m_Sent.empty()) << Text;
    }
    // Within the bounds, and without the zero byte, the request is answered.
    CRecordingHandler Handler;
    SecureSession Session;
    Session.SetHandler(&Handler);
    Send(Session, "data");
    Handler.m_Sent.clear();
    Feed(Session, MakePacket(SecureKeyRequest, Modulus512 + " 3"));
    EXPECT_TRUE(Handler.m_Errors.empty());
    ASSERT_EQ(1u, Handler.m_Sent.size());
    EXPECT_EQ(SecureKeyConfirm, U16(Handler.m_Sent.front(), 14));
}

TEST_F(SecureSessionTest, KeyConfirmationsOutsideTheBoundsFailTheSession)
{
    // The session decrypts confirmations with the private half of the process's key pair, so text
    // encrypted with this public half reaches the checks on the numbers.
    const DecimalRsaKey& Public = GetProcessRsaKeyPair().m_PublicKey;
    const std::string Modulus = Public.m_Modulus.ToString();
    struct SCase
    {
        std::string m_Cipher;
        const char* m_szError;
    };
    auto Encrypt = [&](const std::string& Plain) { return RsaEncryptText(Plain, Public); };
    // The first six decrypt properly and fail on their numbers: a first number above 1024 or zero,
    // a third of 1 or 2^32, a letter in the second, and a missing third. The rest fail as cipher
    // text: a value equal to the modulus or ten times it, a letter, a number with no space after
    // it, and only spaces.
    const SCase Cases[] = {
        {Encrypt("1025 4096 131072"), "Confirmation key overflow"},
        {Encrypt("0 4096 131072"), "Invalid secure key confirmation"},
        {Encrypt("1024 4096 1"), "Invalid secure key confirmation"},
        {Encrypt("1024 4096 4294967296"), "Invalid secure key confirmation"},
        {Encrypt("1024 4x96 131072"), "Invalid secure key confirmation"},
        {Encrypt("1024 4096"), "Invalid secure key confirmation"},
        {Modulus + " ", "Invalid secure key confirmation"},
        {Modulus + "0 ", "Invalid secure key confirmation"},
        {"12a4 ", "Invalid secure key confirmation"},
        {"123", "Invalid secure key confirmation"},
        {"  ", "Invalid secure key confirmation"},
    };
    for (const SCase& Case : Cases)
    {
        CRecordingHandler Handler;
        SecureSession Session;
        Session.SetHandler(&Handler);
        // Makes the session the answering side: it replies with its key request and then expects a
        // confirmation.
        Feed(Session, MakePacket(SecureConnectionRequest, ""));
        Handler.m_Sent.clear();
        Feed(Session, MakePacket(SecureKeyConfirm, Case.m_Cipher + '\0'));
        EXPECT_EQ(std::vector<std::string>{Case.m_szError}, Handler.m_Errors) << Case.m_Cipher;
        EXPECT_TRUE(Handler.m_Sent.empty()) << Case.m_Cipher;
        EXPECT_EQ(0, Session.GetKeySize());
        // No key stream: data is refused, never read past the key.
        Feed(Session, MakePacket(SecureEncryptedData, "abc"));
        EXPECT_TRUE(Handler.m_Delivered.empty());
    }
    // The smallest and largest accepted values, the text cut at the packet's end.
    CRecordingHandler Handler;
    SecureSession Session;
    Session.SetHandler(&Handler);
    Feed(Session, MakePacket(SecureConnectionRequest, ""));
    Feed(Session, MakePacket(SecureKeyConfirm, Encrypt("1 7 2")));
    EXPECT_TRUE(Handler.m_Errors.empty());
    EXPECT_EQ(1, Session.GetKeySize());
    // An accepted confirmation is answered by the connection confirmation, with the key size taken
    // from the first number of the text.
    EXPECT_EQ(SecureConnectionConfirm, U16(Handler.m_Sent.back(), 14));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
