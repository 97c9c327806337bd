// The connection that runs the secure session over another connection, against a session of its
// own as the peer: packets cut from the raw stream by their length (bytes one at a time, several
// at once), several whole packets in one read, decoded bytes read out in pieces, short and
// overlong packets, the failed state until a reset, and the write queue while data waits for the
// handshake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/StickyPtr.h"
#include "foundation/StreamInterfaces.h"
#include "platform/statereport/StateReport.h"
#include "security/SecureInternetConnection.h"
#include "security/SecureSession.h"
#include "security/SecureSessionHandler.h"
#include "tests/foundation/ScriptedConnection.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// The inner connection: hands out what the test adds and keeps what is sent.
class CPipeConnection : public CScriptedConnection
{
public:
    int Send(const void* pData, int iLength, IDataTransportHandler*) override
    {
        m_Sent.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        return m_bRefuse ? 0 : iLength;
    }
    int GetAvailableWriteQueueLength() override { return 5000; }

    std::string m_Sent;
    bool m_bRefuse = false;
};

class CPeerHandler : public ISecureSessionHandler
{
public:
    int SendSessionData(const uint8_t* pData, int32_t iLength, bool) override
    {
        m_Sent.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
        return iLength;
    }
    void DeliverData(const uint8_t* pData, int32_t iLength) override
    {
        m_Delivered.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    }
    void LogInformation(const char*) override {}
    void ReportError(const char* szText) override { m_Errors.emplace_back(szText); }

    std::string m_Sent;
    std::string m_Delivered;
    std::vector<std::string> m_Errors;
};

class CCountingHandler : public IDataTransportHandler
{
public:
    bool HandleDataTransport(const void*, int iLength, int iResult) override
    {
        m_Reports.push_back({iLength, iResult});
        return true;
    }
    std::vector<std::pair<int, int>> m_Reports;
};

uint32_t PacketLength(const std::string& Bytes)
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(Bytes[3])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(Bytes[4])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(Bytes[5])) << 8) | static_cast<uint8_t>(Bytes[6]);
}

class SecureInternetConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pInner = new AutoDeleteSimpleObjectImpl<CPipeConnection>();
        m_pReader = std::make_unique<CBufferedConnectionReader>(m_pInner.Get(), DEFAULT_READER_BUFFER_SIZE);
        m_Connection = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
        m_Connection->SetConnection(m_pInner.Get(), m_pReader.get());
        m_Peer.SetHandler(&m_PeerHandler);
        m_iReports = GetFatalProgramErrorCount();
    }
    void TearDown() override { EXPECT_EQ(m_iReports, GetFatalProgramErrorCount()); }

    // The peer's packets reach the connection (in pieces of nPiece bytes, 0 whole) and the
    // connection's reach the peer, until both are quiet.
    void Pump(size_t nPiece = 0)
    {
        for (int i = 0; i < 20 && (!m_PeerHandler.m_Sent.empty() || !m_pInner->m_Sent.empty()); ++i)
        {
            if (!m_PeerHandler.m_Sent.empty())
            {
                m_pInner->Add(m_PeerHandler.m_Sent, nPiece);
                m_PeerHandler.m_Sent.clear();
            }
            for (int j = 0; j < 100000 && !m_pInner->m_Chunks.empty() &&
                            m_Connection->GetReadQueueState() == erqsOpenNothingSignalled;
                 ++j)
            {
            }
            std::string Sent;
            Sent.swap(m_pInner->m_Sent);
            for (size_t n = 0; n < Sent.size();)
            {
                const uint32_t uiLength = PacketLength(Sent.substr(n));
                m_Peer.ReceiveSecurePacket(reinterpret_cast<const uint8_t*>(Sent.data() + n),
                                           static_cast<int32_t>(uiLength));
                n += uiLength;
            }
        }
    }
    // The peer starts the handshake with its first data; the connection answers.
    void Handshake(const std::string& First)
    {
        m_Peer.SendSecurePacket(First.data(), static_cast<int32_t>(First.size()));
        Pump();
        ASSERT_EQ(SecureEncryptedData, m_Peer.GetStage());
    }
    std::string ReadAll()
    {
        std::string Text;
        char ach[300];
        for (int n; (n = m_Connection->Receive(ach, sizeof(ach))) > 0;)
            Text.append(ach, static_cast<size_t>(n));
        return Text;
    }
    std::string PeerData(const std::string& Data)
    {
        m_Peer.SendSecurePacket(Data.data(), static_cast<int32_t>(Data.size()));
        std::string Packet;
        Packet.swap(m_PeerHandler.m_Sent);
        return Packet;
    }

    CStickyPtr<CPipeConnection> m_pInner;
    std::unique_ptr<CBufferedConnectionReader> m_pReader;
    CStickyPtr<CSecureInternetConnection> m_Connection;
    CPeerHandler m_PeerHandler;
    SecureSession m_Peer;
    int m_iReports = 0;
};

TEST_F(SecureInternetConnectionTest, APacketArrivingByteByByteIsDecodedOnlyWhenWhole)
{
    Handshake("start");
    EXPECT_EQ("start", ReadAll());
    const std::string Packet = PeerData("one at a time");
    m_pInner->Add(Packet, 1);
    // The raw bytes come in over many calls; the state stays 3 until the last one is in.
    std::vector<int> States;
    while (States.size() < 100 && (States.empty() || States.back() != erqsOpenDataSignalled))
        States.push_back(m_Connection->GetReadQueueState());
    EXPECT_TRUE(m_pInner->m_Chunks.empty());
    EXPECT_GT(States.size(), 10u);
    EXPECT_EQ(std::vector<int>(States.size() - 1, erqsOpenNothingSignalled),
              std::vector<int>(States.begin(), States.end() - 1));
    EXPECT_EQ(erqsOpenDataSignalled, States.back());
    EXPECT_EQ(13, m_Connection->GetAvailableReadQueueLength());
    EXPECT_EQ("one at a time", ReadAll());
}

TEST_F(SecureInternetConnectionTest, DecodedBytesAreReadInPiecesAndTheNextPacketWaits)
{
    Handshake("start");
    EXPECT_EQ("start", ReadAll());
    const std::string First = PeerData(std::string(250, 'a'));
    const std::string Second = PeerData(std::string(30, 'b'));
    m_pInner->Add(First + Second);
    char ach[100];
    EXPECT_EQ(100, m_Connection->Receive(ach, 100));
    EXPECT_EQ(150, m_Connection->GetAvailableReadQueueLength());
    EXPECT_EQ(100, m_Connection->Receive(ach, 100));
    EXPECT_EQ(50, m_Connection->Receive(ach, 100));
    EXPECT_EQ(std::string(50, 'a'), std::string(ach, 50));
    // The second packet is decoded only now.
    EXPECT_EQ(30, m_Connection->Receive(ach, 100));
    EXPECT_EQ('b', ach[0]);
    EXPECT_EQ(0, m_Connection->Receive(ach, 100));

    // Writes: the transport handler hears at once, and the peer decodes them.
    CCountingHandler Handler;
    EXPECT_EQ(5, m_Connection->Send("reply", 5, &Handler));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{5, 0}}), Handler.m_Reports);
    Pump();
    EXPECT_EQ("reply", m_PeerHandler.m_Delivered);
}

TEST_F(SecureInternetConnectionTest, WholePacketsAreReadTogetherAsFarAsTheyFit)
{
    Handshake("start");
    EXPECT_EQ("start", ReadAll());
    const std::string A = PeerData(std::string(40, 'a'));
    const std::string B = PeerData(std::string(50, 'b'));
    // A packet whose checksum does not match is dropped between the others.
    std::string Bad = PeerData(std::string(20, 'x'));
    Bad[8] = static_cast<char>(Bad[8] + 1);
    if (Bad[7] == 0 && Bad[8] == 0)
        Bad[8] = 1;
    const std::string C = PeerData(std::string(60, 'c'));
    const std::string D = PeerData(std::string(200, 'd'));
    m_pInner->Add(A + B + Bad + C + D);
    EXPECT_EQ(erqsOpenDataSignalled, m_Connection->GetReadQueueState());
    // The first packet is decoded; the whole ones behind it count with their payloads.
    EXPECT_EQ(40 + 50 + 20 + 60 + 200, m_Connection->GetAvailableReadQueueLength());
    char ach[300];
    ASSERT_EQ(150, m_Connection->Receive(ach, 300));
    EXPECT_EQ(std::string(40, 'a') + std::string(50, 'b') + std::string(60, 'c'), std::string(ach, 150));
    // The packet that did not fit comes whole with the next read.
    ASSERT_EQ(200, m_Connection->Receive(ach, 300));
    EXPECT_EQ(std::string(200, 'd'), std::string(ach, 200));
    EXPECT_EQ(0, m_Connection->Receive(ach, 300));
    EXPECT_FALSE(m_Connection->IsFailed());
}

TEST_F(SecureInternetConnectionTest, AReaderOverTheConnectionGetsEveryByteInOrder)
{
    Handshake("start");
    EXPECT_EQ("start", ReadAll());
    // Payloads below and above the reader's room, arriving in pieces that cut packets anywhere.
    std::string Expected;
    std::string Raw;
    for (int i = 0; i < 60; ++i)
    {
        std::string Payload(static_cast<size_t>(1 + (i * 397) % 3000), '\0');
        for (size_t n = 0; n < Payload.size(); ++n)
            Payload[n] = static_cast<char>('A' + (i + n) % 26);
        Expected += Payload;
        Raw += PeerData(Payload);
    }
    m_pInner->Add(Raw, 1777);
    CBufferedConnectionReader Reader(m_Connection.Get(), 2048);
    std::string Got;
    char ach[700];
    for (int iIdle = 0; Got.size() < Expected.size() && iIdle < 1000;)
    {
        const int32_t iRead = Reader.Read(ach, sizeof(ach), false);
        iIdle = iRead > 0 ? 0 : iIdle + 1;
        Got.append(ach, static_cast<size_t>(std::max(iRead, 0)));
    }
    EXPECT_EQ(Expected.size(), Got.size());
    EXPECT_TRUE(Expected == Got);
    EXPECT_FALSE(m_Connection->IsFailed());
}

TEST_F(SecureInternetConnectionTest, ShortPacketsAreDroppedAndTheStreamGoesOn)
{
    Handshake("start");
    ReadAll();
    // Total lengths 8 and 16: read whole, not decoded.
    std::string Eight = PeerData("x").substr(0, 8);
    Eight[6] = 8;
    std::string Sixteen = PeerData("y").substr(0, 16);
    Sixteen[6] = 16;
    m_pInner->Add(Eight + Sixteen);
    EXPECT_EQ(erqsOpenNothingSignalled, m_Connection->GetReadQueueState());
    EXPECT_FALSE(m_Connection->IsFailed());
    EXPECT_EQ(1, m_Connection->Send("z", 1, nullptr));
}

TEST_F(SecureInternetConnectionTest, AFailedConnectionStaysFailedUntilReset)
{
    Handshake("start");
    ReadAll();
    std::string Huge = PeerData("h").substr(0, 8);
    Huge[3] = 0;
    Huge[4] = 2;
    Huge[5] = 0;
    Huge[6] = 1;
    std::string Tiny = PeerData("t").substr(0, 8);
    Tiny[6] = 7;
    for (const std::string& Bytes : {Huge, Tiny})
    {
        m_pInner->Add(Bytes);
        EXPECT_EQ(erqsClosed, m_Connection->GetReadQueueState());
        EXPECT_TRUE(m_Connection->IsFailed());
        EXPECT_EQ(-1, m_Connection->Send("abc", 3, nullptr));
        EXPECT_EQ(0, m_Connection->GetAvailableReadQueueLength());
        EXPECT_EQ(0, m_Connection->GetAvailableWriteQueueLength());
        m_Connection->Reconnect();
        EXPECT_FALSE(m_Connection->IsFailed());
        EXPECT_NE(-1, m_Connection->Send("abc", 3, nullptr));
        m_pInner->m_Sent.clear();
        m_Connection->Disconnect();
        m_pInner->m_Chunks.clear();
    }
    // An oversized send fails it too; the inner connection taking less fails only that send.
    m_Connection->Disconnect();
    m_pInner->m_bRefuse = true;
    EXPECT_EQ(-1, m_Connection->Send("abc", 3, nullptr));
    EXPECT_FALSE(m_Connection->IsFailed());
    m_pInner->m_bRefuse = false;
    const std::string Big(0x20000, 'b');
    EXPECT_EQ(-1, m_Connection->Send(Big.data(), static_cast<int>(Big.size()), nullptr));
    EXPECT_TRUE(m_Connection->IsFailed());
    m_Connection->Disconnect();
    EXPECT_FALSE(m_Connection->IsFailed());
}

TEST_F(SecureInternetConnectionTest, NothingCanBeWrittenWhileDataWaitsForTheHandshake)
{
    EXPECT_EQ(5000 - 17, m_Connection->GetAvailableWriteQueueLength());
    EXPECT_EQ(4, m_Connection->Send("wait", 4, nullptr));
    EXPECT_EQ(0, m_Connection->GetAvailableWriteQueueLength());
    // The connection started the handshake itself; the peer answers it.
    ASSERT_EQ(17u, m_pInner->m_Sent.size());
    Pump();
    EXPECT_EQ("wait", m_PeerHandler.m_Delivered);
    EXPECT_EQ(5000 - 17, m_Connection->GetAvailableWriteQueueLength());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
