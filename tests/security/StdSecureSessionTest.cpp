// The secure session's record layer, buffering and Finished exchange, between two sessions over
// an in-memory pipe with key material set directly, and against records of the test's own making.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/security/TlsTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CClientRecordSealer;
using test::CPipeEnd;
using test::CPipeEndObject;
using test::STestKeys;

// Standard TLS suite numbers, all with CBC encryption and a 20-byte HMAC-SHA1. The AES suites work
// in 16-byte blocks and 3DES in 8-byte blocks, which is what sets the record sizes expected below.
constexpr uint16_t AES128_SHA = 0x002F;
constexpr uint16_t AES256_SHA = 0x0035;
constexpr uint16_t DES3_SHA = 0x000A;

// The handshake messages both sides hash in the tests (any bytes will do: only agreement counts).
const std::string HANDSHAKE_MESSAGES = std::string("\x01\x00\x00\x02hi\x02\x00\x00\x01!", 10);

// Joins a client and a server session through two pipe ends and skips the key exchange by
// installing the same master secret and randoms in both. Tests then either jump to the established
// state with Establish or play the end of the handshake with ClientFinishes.
class StdSecureSessionTest : public ::testing::Test
{
protected:
    // Tests that loop over cases, or need a second start, call this again for new pipes, logs and
    // sessions. m_Keys is not touched, so a sealer made from it earlier still fits the new
    // sessions.
    void SetUp() override
    {
        m_ClientPipe = new CPipeEndObject();
        m_ServerPipe = new CPipeEndObject();
        // Each end points at the other, so what one session sends becomes the other's input.
        m_ClientPipe->m_pPeer = m_ServerPipe.Get();
        m_ServerPipe->m_pPeer = m_ClientPipe.Get();
        m_ClientLog = new CRecordingLoggerObject(0);
        m_ServerLog = new CRecordingLoggerObject(0);
        m_Client = test::MakeSession(m_ClientPipe.Get(), false, m_ClientLog.Get());
        m_Server = test::MakeSession(m_ServerPipe.Get(), true, m_ServerLog.Get());
    }

    // The order matters: the verify data is derived from the master secret and the handshake hash,
    // so keys and messages must be in place first. Both sides hash the same bytes, or their
    // Finished messages would not match. A minor version of 1 means TLS 1.0, 0 means SSL 3.0.
    void InstallKeys(uint16_t usSuite, int iMinor = 1)
    {
        for (CStdSecureSession* pSession : {m_Client.Get(), m_Server.Get()})
        {
            ASSERT_TRUE(pSession->InstallKeys(iMinor, usSuite, m_Keys.m_abyClientRandom,
                                              m_Keys.m_abyServerRandom, m_Keys.m_abyMaster));
            pSession->UpdateHandshakeHash(reinterpret_cast<const uint8_t*>(HANDSHAKE_MESSAGES.data()),
                                          static_cast<int>(HANDSHAKE_MESSAGES.size()));
            pSession->ComputeVerifyData();
        }
    }

    // Goes straight to the data stage, with no change cipher spec or Finished sent, so pipe
    // contents and sequence numbers start at nothing.
    void Establish(uint16_t usSuite = AES128_SHA)
    {
        InstallKeys(usSuite);
        m_Client->AssumeEstablished();
        m_Server->AssumeEstablished();
    }

    // The client's side of the end of a handshake: its change cipher spec and Finished.
    void ClientFinishes()
    {
        // The change cipher spec goes first because the Finished must already be sealed under the
        // new keys.
        m_Client->SendChangeCipherSpec();
        ASSERT_TRUE(m_Client->SendFinished(true));
        // The server's Finished also covers the client's, so the value the client expects has to
        // be computed again now that its own has been sent.
        m_Client->ComputeVerifyData();
    }

    // Everything the session has to read, as text.
    static std::string ReadAll(CStdSecureSession* pSession)
    {
        // Receive also processes handshake records and alerts, so tests call this to drive a
        // session even when no data is due. An empty result may mean nothing to read or a failed
        // session; callers check the state to tell which.
        std::string Text;
        char ach[70000];
        for (int n; (n = pSession->Receive(ach, sizeof(ach))) > 0;)
            Text.append(ach, static_cast<size_t>(n));
        return Text;
    }

    static int CountLogged(CRecordingLogger* pLogger, const std::string& Text)
    {
        // Counts the messages that contain the text; one message counts once however often the
        // text occurs in it.
        int iCount = 0;
        for (const auto& Message : pLogger->Messages())
            iCount += Message.m_sText.find(Text) != std::string::npos ? 1 : 0;
        return iCount;
    }

    // The body length field of each record in a block of records.
    static std::vector<int> RecordLengths(const std::string& Blocks)
    {
        std::vector<int> Lengths;
        // A record is a 5-byte header (type, two version bytes, big-endian length) and its body,
        // so each step moves on by 5 plus the length. A tail too short for a header is ignored.
        for (size_t i = 0; i + 5 <= Blocks.size();)
        {
            const int iLength =
                (static_cast<uint8_t>(Blocks[i + 3]) << 8) | static_cast<uint8_t>(Blocks[i + 4]);
            Lengths.push_back(iLength);
            i += 5 + static_cast<size_t>(iLength);
        }
        return Lengths;
    }

    static std::string Joined(const std::vector<std::string>& Blocks)
    {
        std::string All;
        for (const auto& Block : Blocks)
            All += Block;
        return All;
    }

    // The sessions are declared last and so are released before the pipes and logs they were made
    // with.
    STestKeys m_Keys;
    CStickyPtr<CPipeEnd> m_ClientPipe;
    CStickyPtr<CPipeEnd> m_ServerPipe;
    CStickyPtr<CRecordingLogger> m_ClientLog;
    CStickyPtr<CRecordingLogger> m_ServerLog;
    CStickyPtr<CStdSecureSession> m_Client;
    CStickyPtr<CStdSecureSession> m_Server;
};

TEST_F(StdSecureSessionTest, RecordBodiesArePaddedToWholeBlocksAndOpenOnTheOtherSide)
{
    struct SCase
    {
        uint16_t m_usSuite;
        int m_iData;
        int m_iBody;
    };
    // A body is the data, 20 bytes of MAC and at least one padding byte, rounded up to the block
    // size. With AES, 11 + 21 = 32 fits exactly while 12 + 21 = 33 needs 48; with 3DES, 0 + 21
    // gives 24 and 4 + 21 = 25 gives 32.
    const SCase Cases[] = {{AES128_SHA, 0, 32},  {AES128_SHA, 11, 32}, {AES128_SHA, 12, 48},
                           {AES256_SHA, 27, 48}, {DES3_SHA, 0, 24},    {DES3_SHA, 4, 32}};
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(testing::Message() << "suite " << Case.m_usSuite << ", " << Case.m_iData << " bytes");
        // A new pair for each case, since sequence numbers, chaining values and the recorded
        // blocks would otherwise carry over.
        SetUp();
        Establish(Case.m_usSuite);
        const std::string Data(static_cast<size_t>(Case.m_iData), 'd');
        ASSERT_TRUE(m_Client->EncryptAndSendRecord(etctApplicationData, Case.m_iData,
                                                   reinterpret_cast<const uint8_t*>(Data.data()), nullptr));
        ASSERT_EQ(m_ClientPipe->m_Sent.size(), 1u);
        EXPECT_EQ(RecordLengths(m_ClientPipe->m_Sent[0]), std::vector<int>{Case.m_iBody});
        EXPECT_EQ(ReadAll(m_Server.Get()), Data);
        EXPECT_EQ(m_Server->GetReadSequence(), 1u);
        EXPECT_EQ(m_Server->GetHandshakeState(), ethsEstablished);
    }
}

TEST_F(StdSecureSessionTest, LargeSendsAreCutIntoRecordsWithTheHandlerOnTheLast)
{
    Establish();
    std::string Data(40000, '\0');
    // Bytes 256 apart differ by one, so the pattern does not repeat within the 40,000 bytes, and a
    // record lost, doubled or out of place would show in the comparison.
    for (size_t i = 0; i < Data.size(); ++i)
        Data[i] = static_cast<char>(i * 31 + i / 256);
    // Any recognisable non-null address will do: the test only compares the pointer with what the
    // pipe recorded.
    auto* pHandler = reinterpret_cast<IDataTransportHandler*>(&Data);
    EXPECT_EQ(m_Client->Send(Data.data(), static_cast<int>(Data.size()), pHandler), 40000);
    ASSERT_EQ(m_ClientPipe->m_Sent.size(), 3u);
    // 16,384 + 21 and 7,232 + 21 bytes, padded to 16.
    EXPECT_EQ(RecordLengths(Joined(m_ClientPipe->m_Sent)), (std::vector<int>{16416, 16416, 7264}));
    // Only the last record carries the handler, which ties it to the end of the whole send and not
    // to a part of it.
    EXPECT_EQ(m_ClientPipe->m_Handlers, (std::vector<IDataTransportHandler*>{nullptr, nullptr, pHandler}));
    EXPECT_EQ(ReadAll(m_Server.Get()), Data);
}

TEST_F(StdSecureSessionTest, ARefusedRecordIsUndoneAndItsFailureLoggedOncePerRun)
{
    Establish();
    const std::string First = "first", Second = "second";
    m_ClientPipe->m_bRefuse = true;
    EXPECT_EQ(m_Client->Send(First.data(), 5, nullptr), 0);
    EXPECT_EQ(m_Client->Send(First.data(), 5, nullptr), 0);
    // Two refusals in a row make one log entry; the success further down ends the run, so the next
    // refusal is logged again and the count becomes 2.
    EXPECT_EQ(CountLogged(m_ClientLog.Get(), "Failed to send encrypted record"), 1);
    // The MAC covers the sequence number and the encryption chains from record to record. Had
    // either moved on for a record that never left, the server could not open the next one.
    EXPECT_EQ(m_Client->GetWriteSequence(), 0u);
    m_ClientPipe->m_bRefuse = false;
    // Sent now under the sequence number and chaining value the refused one had: the peer opens it.
    EXPECT_EQ(m_Client->Send(First.data(), 5, nullptr), 5);
    m_ClientPipe->m_bRefuse = true;
    EXPECT_EQ(m_Client->Send(Second.data(), 6, nullptr), 0);
    EXPECT_EQ(CountLogged(m_ClientLog.Get(), "Failed to send encrypted record"), 2);
    m_ClientPipe->m_bRefuse = false;
    EXPECT_EQ(m_Client->Send(Second.data(), 6, nullptr), 6);
    EXPECT_EQ(ReadAll(m_Server.Get()), First + Second);
    EXPECT_EQ(m_Server->GetHandshakeState(), ethsEstablished);
}

TEST_F(StdSecureSessionTest, DataHeldBackDuringTheHandshakeFollowsEachSidesFinished)
{
    InstallKeys(AES128_SHA);
    std::string sDescription;
    m_Server->GetDescription(sDescription);
    EXPECT_EQ(sDescription, "SSL Handshake");
    // Enough room for one byte of data once the session is established; the 0 expected next is
    // therefore due to the handshake and not to the transport.
    m_ServerPipe->m_iRoom = 22;
    EXPECT_EQ(m_Server->GetAvailableWriteQueueLength(), 0);
    // Held data is reported as sent in full, so the caller must not send it again.
    EXPECT_EQ(m_Server->Send("early reply", 11, nullptr), 11);
    EXPECT_EQ(m_Client->Send("0123456789", 10, nullptr), 10);
    EXPECT_TRUE(m_ClientPipe->m_Sent.empty());
    EXPECT_TRUE(m_ServerPipe->m_Sent.empty());

    ClientFinishes();
    // The server verifies the client's Finished and answers with its change cipher spec and its
    // own Finished in one transport call, then the held data.
    EXPECT_EQ(ReadAll(m_Server.Get()), "");
    EXPECT_EQ(m_Server->GetHandshakeState(), ethsEstablished);
    ASSERT_EQ(m_ServerPipe->m_Sent.size(), 2u);
    ASSERT_GT(m_ServerPipe->m_Sent[0].size(), 6u);
    EXPECT_EQ(m_ServerPipe->m_Sent[0].substr(0, 6), std::string("\x14\x03\x01\x00\x01\x01", 6));
    // A 4-byte message header, 12 bytes of verify data and 20 of MAC make 36; with padding that is
    // 48.
    EXPECT_EQ(RecordLengths(m_ServerPipe->m_Sent[0].substr(6)), std::vector<int>{48});
    // The change cipher spec record takes 6 bytes, so index 6 is the content type of the record
    // behind it.
    EXPECT_EQ(m_ServerPipe->m_Sent[0][6], etctHandshake);

    // The client verifies it; its own held bytes leave at once as one record.
    EXPECT_EQ(ReadAll(m_Client.Get()), "early reply");
    EXPECT_EQ(m_Client->GetHandshakeState(), ethsEstablished);
    // Two calls came from ClientFinishes, so the held data is the third, at index 2. Its 10 bytes
    // plus 21 pad to 32.
    ASSERT_EQ(m_ClientPipe->m_Sent.size(), 3u);
    EXPECT_EQ(RecordLengths(m_ClientPipe->m_Sent[2]), std::vector<int>{32});
    EXPECT_EQ(ReadAll(m_Server.Get()), "0123456789");

    m_Server->GetDescription(sDescription);
    EXPECT_EQ(sDescription, "TLS 1.0 with AES-128");
    // 21 of the 22 bytes are set aside for the MAC and the smallest padding, leaving 1. A room of
    // 21 leaves 0, and a room of 0 must give 0 as well, not a negative number.
    EXPECT_EQ(m_Server->GetAvailableWriteQueueLength(), 1);
    m_ServerPipe->m_iRoom = 21;
    EXPECT_EQ(m_Server->GetAvailableWriteQueueLength(), 0);
    m_ServerPipe->m_iRoom = 0;
    EXPECT_EQ(m_Server->GetAvailableWriteQueueLength(), 0);
    EXPECT_EQ(CountLogged(m_ServerLog.Get(), "Finished Handshake Verified"), 1);
    EXPECT_EQ(CountLogged(m_ClientLog.Get(), "Finished Handshake Verified"), 1);
}

TEST_F(StdSecureSessionTest, AFinishedThatDoesNotMatchFailsTheHandshake)
{
    InstallKeys(AES128_SHA);
    // The client hashed one byte more than the server.
    m_Client->UpdateHandshakeHash(reinterpret_cast<const uint8_t*>("x"), 1);
    // InstallKeys computed the verify data before the extra byte was hashed, so it is computed
    // again to take in the difference.
    m_Client->ComputeVerifyData();
    ClientFinishes();
    EXPECT_EQ(ReadAll(m_Server.Get()), "");
    EXPECT_EQ(CountLogged(m_ServerLog.Get(), "Failed to verify finished message"), 1);
    EXPECT_EQ(m_Server->GetHandshakeState(), ethsFailed);
    EXPECT_FALSE(m_Server->IsAlive());
    EXPECT_EQ(m_ServerPipe->m_iDisconnects, 1);
    ASSERT_EQ(m_ServerPipe->m_Sent.size(), 1u);
    // A fatal alert (level 2) with code 0x33 = 51, decrypt_error. It is readable here because the
    // server has not yet changed its own write cipher.
    EXPECT_EQ(m_ServerPipe->m_Sent[0], std::string("\x15\x03\x01\x00\x02\x02\x33", 7));
    // After a failure data is refused, not held back as it is during a handshake.
    EXPECT_EQ(m_Server->Send("late", 4, nullptr), 0);
    EXPECT_EQ(m_Server->GetConnectionState(), ecsClosed);
}

TEST_F(StdSecureSessionTest, TheSsl3FinishedAndDescriptionNeedTheSetting)
{
    // Minor version 0 is SSL 3.0; while the setting is off, even installing its keys directly
    // fails.
    EXPECT_FALSE(m_Client->InstallKeys(0, DES3_SHA, m_Keys.m_abyClientRandom, m_Keys.m_abyServerRandom,
                                       m_Keys.m_abyMaster));
    EXPECT_FALSE(m_Server->IsProtocolVersionUsable(3, 0));
    EXPECT_TRUE(m_Server->IsProtocolVersionUsable(3, 1));
    EXPECT_FALSE(m_Server->IsProtocolVersionUsable(3, 2));
    m_Client->SetSsl3Allowed(true);
    m_Server->SetSsl3Allowed(true);
    // The setting has to outlive a reset, because it is configuration and not state of one
    // connection.
    m_Server->Reset();
    EXPECT_TRUE(m_Server->IsSsl3Allowed());
    InstallKeys(DES3_SHA, 0);
    ClientFinishes();
    EXPECT_EQ(ReadAll(m_Server.Get()), "");
    EXPECT_EQ(ReadAll(m_Client.Get()), "");
    EXPECT_EQ(m_Client->GetHandshakeState(), ethsEstablished);
    std::string sDescription;
    m_Client->GetDescription(sDescription);
    EXPECT_EQ(sDescription, "SSL 3.0 with 3DES");
    EXPECT_EQ(m_Client->Send("ssl", 3, nullptr), 3);
    EXPECT_EQ(ReadAll(m_Server.Get()), "ssl");
}

TEST_F(StdSecureSessionTest, AWarningAlertIsOnlyLoggedAndResetStartsAfresh)
{
    Establish();
    // Level warning with code 0, which the TLS standard calls close_notify. This session logs it
    // and goes on reading, so the data behind it still arrives.
    const uint8_t abyWarning[2] = {etalWarning, 0};
    ASSERT_TRUE(m_Client->EncryptAndSendContent(etctAlert, 2, abyWarning, nullptr));
    EXPECT_EQ(m_Client->Send("after", 5, nullptr), 5);
    EXPECT_EQ(ReadAll(m_Server.Get()), "after");
    EXPECT_TRUE(m_Server->IsAlive());
    EXPECT_EQ(CountLogged(m_ServerLog.Get(), "Received alert"), 1);

    m_Server->Reset();
    EXPECT_EQ(m_Server->GetHandshakeState(), ethsNotStarted);
    EXPECT_FALSE(m_Server->IsEstablished());
    EXPECT_EQ(m_Server->GetWriteSequence(), 0u);
    std::string sDescription;
    m_Server->GetDescription(sDescription);
    EXPECT_EQ(sDescription, "SSL Handshake");
    // Held back again until a new handshake ends.
    EXPECT_EQ(m_Server->Send("held", 4, nullptr), 4);
    // A server does not open a handshake by itself: it keeps the bytes and waits for the client,
    // so nothing reaches the pipe.
    EXPECT_EQ(m_ServerPipe->m_Sent.size(), 0u);
}

// Records a session must refuse, each followed by a good record that must stay unread.
TEST_F(StdSecureSessionTest, HostileRecordsAreRefusedByTheirAlertAndReadingStops)
{
    struct SCase
    {
        const char* m_szName;
        // Takes the sealer as an argument so that the record is made under the sequence number and
        // chaining value the server expects at that point.
        std::function<std::string(CClientRecordSealer&)> m_Make;
        uint8_t m_byAlert;
        const char* m_szLogged;
    };
    // Captures by value, since the inner function is stored in the table and runs after this
    // call's Body is gone.
    auto Sealed = [](uint8_t byType, std::vector<uint8_t> Body)
    { return [=](CClientRecordSealer& Sealer) { return Sealer.Seal(byType, Body); }; };
    // The last byte claims 200 bytes of padding in a body of only 64.
    const std::vector<uint8_t> Bad200 = []
    {
        std::vector<uint8_t> Body(64, 200);
        return Body;
    }();
    // Each record breaks one rule and keeps those checked before it, so that the logged text
    // proves which check refused it: 40 bytes are no multiple of 16, while 16 bytes are a whole
    // block but cannot hold a 20-byte MAC. Padding and MAC failures share one alert; only the
    // local log tells them apart.
    std::vector<SCase> Cases = {
        {"not a whole number of blocks",
         [](CClientRecordSealer& S) { return S.Seal(23, std::vector<uint8_t>(40, 1)); }, etadBadRecordMac,
         "Invalid encryption data length"},
        {"shorter than a MAC", [](CClientRecordSealer& S) { return S.Seal(23, std::vector<uint8_t>(16, 0)); },
         etadBadRecordMac, "Invalid encryption data length"},
        {"padding count beyond the body", Sealed(23, Bad200), etadBadRecordMac,
         "Invalid encryption padding length"},
        {"a padding byte unlike the count",
         [](CClientRecordSealer& S)
         {
             // 5 data bytes, 20 of MAC, 6 of padding and the count make 32. Index 29, changed
             // next, lies inside the padding.
             auto Body = S.Body(23, "hello", 6);
             Body[Body.size() - 3] ^= 1;
             return S.Seal(23, Body);
         },
         etadBadRecordMac, "Invalid encryption padding length"},
        {"a bad MAC",
         [](CClientRecordSealer& S)
         {
             auto Body = S.Body(23, "hello", 6);
             // Index 5 is the first MAC byte, right behind "hello".
             Body[5] ^= 0x80;
             return S.Seal(23, Body);
         },
         etadBadRecordMac, "Invalid record hash value"},
        {"data changed under its MAC",
         [](CClientRecordSealer& S)
         {
             // 5 + 20 + 22 + 1 = 48, a whole block more padding than needed. That is allowed, so
             // the record gets past the padding check and fails on the changed data.
             auto Body = S.Body(23, "hello", 22);
             Body[0] ^= 1;
             return S.Seal(23, Body);
         },
         etadBadRecordMac, "Invalid record hash value"},
        {"over-long",
         [](CClientRecordSealer& S) { return S.Seal(23, std::vector<uint8_t>(TLS_MAX_CIPHERTEXT + 16, 0)); },
         etadRecordOverflow, "Record too long"},
        {"a truncated alert", [](CClientRecordSealer& S) { return S.SealData(21, std::string(1, '\x02')); },
         etadDecodeError, "Truncated alert"},
        {"a handshake message longer than its record",
         [](CClientRecordSealer& S) { return S.SealData(22, std::string("\x14\x00\x00\x0c\x01\x02", 6)); },
         etadDecodeError, "Truncated handshake message"},
        {"a handshake record shorter than a message header",
         [](CClientRecordSealer& S) { return S.SealData(22, std::string("\x14\x00", 2)); }, etadDecodeError,
         "Truncated handshake message"},
        {"an unknown content type", [](CClientRecordSealer& S) { return S.SealData(24, "what"); },
         etadUnexpectedMessage, "Unknown TLS content type"},
        {"an unknown handshake message",
         [](CClientRecordSealer& S) { return S.SealData(22, std::string("\x63\x00\x00\x00", 4)); },
         etadUnexpectedMessage, "Handshake Message Arrived"},
        {"a server's message sent to a server",
         [](CClientRecordSealer& S) { return S.SealData(22, std::string("\x0e\x00\x00\x00", 4)); },
         etadUnexpectedMessage, "Sent Alert"},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        SetUp();
        InstallKeys(AES128_SHA);
        // The client has changed its cipher; the server has not answered yet.
        m_ClientPipe->m_Sent.clear();
        // Switches on decryption for what the server reads, while its writes stay plain; the alert
        // can then be compared byte for byte.
        m_ServerPipe->m_Inbound = std::string("\x14\x03\x01\x00\x01\x01", 6);
        // The good record follows under the next sequence number and the running chain.
        CClientRecordSealer Sealer(m_Keys);
        const std::string Record = Case.m_Make(Sealer);
        // Sealed after the bad record because the sealer's sequence and chain run on. It would
        // open if the server went on reading, so the empty result shows that it stopped.
        const std::string Good = Sealer.SealData(23, "fine");
        m_ServerPipe->m_Inbound += Record + Good;
        EXPECT_EQ(ReadAll(m_Server.Get()), "");
        EXPECT_EQ(m_Server->GetHandshakeState(), ethsFailed);
        EXPECT_EQ(m_Server->GetReadState(), etrsStopped);
        EXPECT_GE(CountLogged(m_ServerLog.Get(), Case.m_szLogged), 1);
        ASSERT_EQ(m_ServerPipe->m_Sent.size(), 1u);
        EXPECT_EQ(m_ServerPipe->m_Sent[0],
                  std::string("\x15\x03\x01\x00\x02\x02", 6) + static_cast<char>(Case.m_byAlert));
        // A failing server disconnects, whereas a failing client reconnects.
        EXPECT_EQ(m_ServerPipe->m_iDisconnects, 1);
        // Nothing past the refused record was taken (the reader buffered it, but it stays unread).
        EXPECT_EQ(m_Server->Receive(nullptr, 0), 0);
        EXPECT_EQ(ReadAll(m_Server.Get()), "");
    }
}

TEST_F(StdSecureSessionTest, AnEmptyApplicationRecordIsAcceptedAndPlainDataRefused)
{
    InstallKeys(AES128_SHA);
    // Not used until the second half; it still fits there because SetUp keeps m_Keys.
    CClientRecordSealer Sealer(m_Keys);
    // Plain application data before the cipher change is no data of the session's.
    m_ServerPipe->m_Inbound = std::string("\x17\x03\x01\x00\x04", 5) + "fake";
    EXPECT_EQ(ReadAll(m_Server.Get()), "");
    EXPECT_EQ(m_Server->GetHandshakeState(), ethsFailed);

    SetUp();
    InstallKeys(AES128_SHA);
    m_ServerPipe->m_Inbound = std::string("\x14\x03\x01\x00\x01\x01", 6);
    // An empty record must not end the reading: Receive has to pass over the first one to reach
    // "x", or ReadAll would stop at its 0.
    for (const char* szData : {"", "x", ""})
        m_ServerPipe->m_Inbound += Sealer.SealData(23, szData);
    EXPECT_EQ(ReadAll(m_Server.Get()), "x");
    // No Finished was exchanged, so the server is not established either; the point is only that
    // empty records did not fail it.
    EXPECT_NE(m_Server->GetHandshakeState(), ethsFailed);
    // Empty records count too, or the next MAC would not match.
    EXPECT_EQ(m_Server->GetReadSequence(), 3u);
}

TEST_F(StdSecureSessionTest, AClientResetByItsFatalAlertStaysFreshForANewHandshake)
{
    Establish();
    CClientRecordSealer Sealer(m_Keys);
    // A record the client cannot open: its reconnection resets it, and the reading step leaves it so.
    m_ClientPipe->m_Inbound = Sealer.Seal(23, std::vector<uint8_t>(40, 1));
    EXPECT_EQ(ReadAll(m_Client.Get()), "");
    EXPECT_EQ(m_ClientPipe->m_iReconnects, 1);
    EXPECT_EQ(m_Client->GetHandshakeState(), ethsNotStarted);
    // The reset happens inside the reading step. If that step then stored its own "stopped" state,
    // the client could never read the answer to a new handshake.
    EXPECT_EQ(m_Client->GetReadState(), etrsHeader);
    EXPECT_TRUE(m_Client->IsAlive());
    // A new handshake starts with the next write.
    EXPECT_EQ(m_Client->Send("again", 5, nullptr), 5);
    // Unlike the server, a client opens the handshake when it has data to send; the 5 bytes are
    // accepted meanwhile.
    EXPECT_EQ(m_Client->GetHandshakeState(), ethsInProgress);
}

TEST_F(StdSecureSessionTest, TheKeyBlockOfAes256IsLaidOutAsMacSecretsKeysAndIVs)
{
    InstallKeys(AES256_SHA);
    m_Server->AssumeEstablished();
    ASSERT_EQ(m_Server->Send("layout", 6, nullptr), 6);
    // Two MAC secrets of 20 bytes, two keys of 32 and two IVs of 16 make 136, with the client's
    // part first in each pair. That puts the client key at 40 and the client IV at 104.
    const std::vector<uint8_t> KeyBlock = m_Keys.KeyBlock(136);
    // Server write key at 72, server IV at 120, server MAC secret at 20.
    std::unique_ptr<IBlockEncoder> pDecoder(CAESCipher(32).CreateDecoder());
    pDecoder->SetKey(KeyBlock.data() + 72, KeyBlock.data() + 120);
    std::string Record = m_ServerPipe->m_Sent.at(0);
    ASSERT_EQ(Record.size(), 5u + 32u);
    std::vector<uint8_t> Body(Record.begin() + 5, Record.end());
    pDecoder->Process(Body.data(), Body.data(), Body.size());
    EXPECT_EQ(std::string(Body.begin(), Body.begin() + 6), "layout");
    // 6 data bytes and 20 of MAC leave 6 of the 32: five of padding and the count, whose value is
    // 5.
    EXPECT_EQ(Body.back(), 5);
    HmacContext Mac;
    Mac.SetHash(&g_Sha1HashDescriptor);
    Mac.SetKey(20, KeyBlock.data() + 20);
    // What the MAC covers ahead of the data: the 8-byte sequence number (0 for this first record),
    // type 23, version 3.1 and the length 6. That length is the data's, not the padded body's.
    const uint8_t abyHead[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 1, 0, 6};
    Mac.Update(13, abyHead);
    Mac.Update(6, "layout");
    uint8_t abyMac[20];
    Mac.Final(20, abyMac);
    EXPECT_EQ(std::vector<uint8_t>(Body.begin() + 6, Body.begin() + 26),
              std::vector<uint8_t>(abyMac, abyMac + 20));
}

// Without the SSL 3.0 setting a hello of version 3.0 is unusable in either role: alert 40.
TEST_F(StdSecureSessionTest, AnSsl3HelloIsRefusedWithoutTheSetting)
{
    const std::string Random(32, 'r');
    // The message length 0x22 = 34 is 2 version bytes and 32 of random; with the 4-byte header
    // that makes the record length 0x26 = 38. Nothing follows the random, so the version has to be
    // judged before the later fields are read.
    const std::string ClientHello = std::string("\x01\x00\x00\x22\x03\x00", 6) + Random;
    const std::string ServerHello = std::string("\x02\x00\x00\x22\x03\x00", 6) + Random;
    m_ServerPipe->m_Inbound = std::string("\x16\x03\x00\x00\x26", 5) + ClientHello;
    m_ClientPipe->m_Inbound = std::string("\x16\x03\x00\x00\x26", 5) + ServerHello;
    EXPECT_EQ(ReadAll(m_Server.Get()), "");
    EXPECT_EQ(ReadAll(m_Client.Get()), "");
    EXPECT_EQ(CountLogged(m_ServerLog.Get(), "Unusable protocol version"), 1);
    EXPECT_EQ(CountLogged(m_ClientLog.Get(), "Unusable protocol version"), 1);
    ASSERT_EQ(m_ServerPipe->m_Sent.size(), 1u);
    EXPECT_EQ(m_ServerPipe->m_Sent[0], std::string("\x15\x03\x00\x00\x02\x02\x28", 7));
    EXPECT_EQ(m_Server->GetHandshakeState(), ethsFailed);
    EXPECT_EQ(m_ServerPipe->m_iDisconnects, 1);
    ASSERT_EQ(m_ClientPipe->m_Sent.size(), 1u);
    EXPECT_EQ(m_ClientPipe->m_Sent[0], std::string("\x15\x03\x00\x00\x02\x02\x28", 7));
    // The client reconnected and stays fresh.
    EXPECT_EQ(m_ClientPipe->m_iReconnects, 1);
    // The client had sent no hello of its own, and after the reconnection it waits for its next
    // write to start one.
    EXPECT_EQ(m_Client->GetHandshakeState(), ethsNotStarted);
    // A hello too short for its version and random: alert 50.
    SetUp();
    // The message claims 2 bytes and holds only the version, so it is complete as a message but
    // too short as a hello.
    m_ServerPipe->m_Inbound = std::string("\x16\x03\x01\x00\x06\x01\x00\x00\x02\x03\x01", 11);
    EXPECT_EQ(ReadAll(m_Server.Get()), "");
    ASSERT_EQ(m_ServerPipe->m_Sent.size(), 1u);
    // 0x32 = 50 is decode_error. The alert carries version 3.0 although the record said 3.1, since
    // no version has been agreed yet.
    EXPECT_EQ(m_ServerPipe->m_Sent[0], std::string("\x15\x03\x00\x00\x02\x02\x32", 7));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
