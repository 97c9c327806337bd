#include "protocol/context/MessagingConnectionContext.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "foundation/BufferedConnectionReader.h"
#include "foundation/ByteOrder.h"
#include "protocol/context/ProductSecureLayersFactory.h"
#include "protocol/context/QueuedMessagesPool.h"
#include "protocol/context/SecureLayersFactory.h"
#include "protocol/packets/MessageCompression.h"
#include "records/MonitorIdentification.h"
#include "security/SecureSession.h"
#include "security/SecureSessionHandler.h"
#include "tests/foundation/LoggedTexts.h"
#include "tests/foundation/RecordingLogger.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/MessageTexts.h"
#include "tests/protocol/PassThroughLayer.h"
#include "transport/PacketsSender.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CFakeConnection;
using test::CFakeConnectionObject;
using test::CompressText;
using test::CPassThroughLayerFactory;
using test::CStandInManager;
using test::CStandInManagerObject;
using test::CTestRecord;
using test::Frame;
using test::SHandledElement;
using test::UncompressText;

using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;

// One child with a handler and one without: the message counts as handled, and just the status
// handler is called.
const std::string STATUS_AND_UNKNOWN =
    "<tvx:Message xmlns:tvx=\"urn:tvx-test\"><tvx:CaptureDeviceStatusUpdate "
    "tvx:Type=\"3\"/><tvx:SomethingNew/></tvx:Message>";
const std::string EVENT_MESSAGE =
    "<tvx:Message xmlns:tvx=\"urn:tvx-test\"><tvx:CaptureDeviceEvent/></tvx:Message>";

// Records every completion it is told of.
class CCompletionRecorder : public IDataTransportHandler
{
public:
    // The data pointer is ignored; tests compare the reported length and the result, where 0
    // stands for success.
    bool HandleDataTransport(const void*, int iLength, int iResult) override
    {
        m_Results.push_back({iLength, iResult});
        return true;
    }
    std::vector<std::pair<int, int>> m_Results;
};

// A datagram sender that keeps what it is given and reports each send at once.
class CFakePacketsSender : public IPacketsSender
{
public:
    void Disconnect() override { m_bDisconnected = true; }
    bool SetTarget(const char*, bool, bool, int) override { return true; }
    // Copies the leading part and appends the trailing parts, so each call leaves one whole
    // datagram. iLength grows along the way: 20 bytes with trailing parts of 100 and 30 are
    // reported and returned as 150.
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
             const SDatagramParts* pTrailing) override
    {
        m_Datagrams.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        for (int i = 0; pTrailing != nullptr && i < pTrailing->m_iCount; ++i)
        {
            m_Datagrams.back().append(static_cast<const char*>(pTrailing->m_apData[i]),
                                      static_cast<size_t>(pTrailing->m_aiLengths[i]));
            iLength += pTrailing->m_aiLengths[i];
        }
        // With m_bDefer set the handler is parked instead of called, which keeps the send in
        // flight until the test calls m_pDeferred itself.
        if (pHandler != nullptr && !m_bDefer)
            pHandler->HandleDataTransport(pData, iLength, 0);
        else if (pHandler != nullptr)
            m_pDeferred = pHandler;
        return iLength;
    }
    const char* GetTargetAddress() override { return "127.0.0.1"; }
    int GetPort() override { return 12655; }
    bool IsValid() override { return true; }

    std::vector<std::string> m_Datagrams;
    bool m_bDisconnected = false;
    bool m_bDefer = false;
    // There is one slot, so a second deferred send with a handler replaces the first.
    IDataTransportHandler* m_pDeferred = nullptr;
};

// Each test gets its own logger, manager, connection and context. The context has its logger and
// manager from the start but no connection until Accept() or Open() hands it one.
class MessagingConnectionContextTest : public ::testing::Test
{
protected:
    MessagingConnectionContextTest()
        : m_pLogger(new CRecordingLoggerObject(ellDebug))
        , m_pManager(new CStandInManagerObject())
        , m_pConnection(new CFakeConnectionObject())
        , m_pContext(new CContextObject())
    {
        m_pContext->SetLogger(m_pLogger.Get());
        m_pContext->SetProtocolManager(m_pManager.Get());
    }
    // Disconnect must come before the count, because it releases packets still queued in the
    // context. It may follow a Disconnect made by the test itself, since a second call does
    // nothing more.
    ~MessagingConnectionContextTest() override
    {
        m_pContext->Disconnect();
        EXPECT_EQ(0, m_pManager->m_Pool.GetInUseCount()) << "a pool packet was not given back";
    }

    // An incoming conversation: the flag after the connection is true, and ecfUnknown leaves the
    // format to be found from the first byte.
    void Accept()
    {
        m_pContext->StartTcpClientProtocol(m_pManager.Get(), m_pConnection.Get(), true, nullptr, nullptr, 0,
                                           false, m_pLogger.Get(), nullptr, ecfUnknown, false);
    }
    // An outgoing TCP conversation of the given format whose peer speaks TCP.
    void Open(int32_t iFormat)
    {
        m_pContext->SetTransportProtocol(etpTCP);
        m_pContext->StartTcpClientProtocol(m_pManager.Get(), m_pConnection.Get(), false, nullptr, nullptr, 0,
                                           false, m_pLogger.Get(), nullptr, iFormat, false);
        // The client reads once its conversation has started.
        m_pContext->StartClientConversation();
    }
    // Counts over the whole life of m_pLogger, so a test that expects 1 in each round of a loop
    // needs a new logger per round or a text that occurs in one round only.
    int Logged(const std::string& Text) { return test::CountLogged(*m_pLogger, Text); }
    // Handler names in call order since the manager was made. Nothing clears the list, so later
    // checks see the earlier calls too.
    std::vector<std::string> Handlers()
    {
        std::vector<std::string> Names;
        for (const auto& Element : m_pManager->Handled())
            Names.push_back(Element.m_Handler);
        return Names;
    }
    // A pool packet built as a satellites-count packet, sent once, reporting to Recorder.
    SBinaryPacketFields* TakePacket(CCompletionRecorder& Recorder)
    {
        // The packet belongs to the pool and must find its way back through the send under test,
        // whether that succeeds or fails; otherwise the fixture's destructor reports it.
        SBinaryPacketFields* pPacket = m_pManager->AllocateBinaryPacket(ebptSatellitesCount);
        EXPECT_NE(nullptr, pPacket);
        EXPECT_TRUE(pPacket->CreateSatellitesCountPacket(77, 9));
        // One pending send with eppsSendOnce makes the first completed or failed send the last
        // use. Tests that go through SendSinglePacket set eppsLocked instead.
        pPacket->m_iPendingSends = 1;
        pPacket->m_ppsPoolStatus = eppsSendOnce;
        // The packet keeps the bare address, so the recorder must live until the send has
        // completed or the context is disconnected.
        pPacket->m_pCompletionHandler = &Recorder;
        return pPacket;
    }

    CStickyPtr<CRecordingLoggerObject> m_pLogger;
    CStickyPtr<CStandInManagerObject> m_pManager;
    CStickyPtr<CFakeConnectionObject> m_pConnection;
    CStickyPtr<CContextObject> m_pContext;
};

// ---------------------------------------------------------------------------------------------
// First-byte detection

struct SDetectionCase
{
    const char* m_szName;
    std::string m_FirstBytes;
    // These two are copied to the manager: whether plain links and whether secure links are
    // accepted.
    bool m_bInsecure;
    bool m_bSecure;
    // What one Conversation() pass returns.
    bool m_bResult;
    // The format after that pass. Together with a false result, ecfUnknown means the byte was
    // refused, while a known format means it was recognised and the conversation then ended.
    int32_t m_iFormat;
    const char* m_szLog;
};

// Each case feeds a fresh context its first bytes and makes one pass, then compares the result,
// the format, the log line and whether the connection was closed.
TEST_F(MessagingConnectionContextTest, FirstByteDecidesOrRefusesTheFormat)
{
    // The refused plain formats have m_bInsecure false; the two secure openings, 0x16 and 0xCE,
    // have m_bSecure false instead. The TLS case without a layer is allowed by both flags and
    // still refused, because the manager has no layer factory set.
    const SDetectionCase aCases[] = {
        {"binary", "\x01", true, true, true, ecfTvxBin, "New TVX Binary TCP Connection"},
        {"xml", "<", true, true, true, ecfTvxXml, "New TVX XML Connection"},
        {"binary refused", "\x01", false, true, false, ecfUnknown, "Insecure TVX connection ignored"},
        {"xml refused", "<", false, true, false, ecfUnknown, "Insecure XML connection ignored"},
        {"rtmp refused", "\x03", false, true, false, ecfUnknown, "Insecure RTMP connection ignored"},
        {"tracker refused", "*", false, true, false, ecfUnknown, "Insecure tracker connection ignored"},
        {"http refused", "G", false, true, false, ecfUnknown, "Insecure default HTTP connection ignored"},
        {"tls refused", "\x16", true, false, false, ecfUnknown, "SSL connection ignored"},
        {"secure session refused", "\xCE", true, false, false, ecfUnknown,
         "Legacy secure reliable connection ignored"},
        {"tls without a layer", "\x16", true, true, false, ecfUnknown,
         "SSL connection ignored - no TLS layer"},
        // No reader for these yet: the conversation ends.
        {"http", "GET / HTTP/1.1\r\n", true, true, false, ecfHttp, "New Default HTTP Connection"},
        {"rtmp", "\x03", true, true, false, ecfRtmp, "New RTMP Connection"},
        {"tracker", "*", true, true, false, ecfTrackerTcp, "Tracker TCP Session Beginning"},
    };
    for (const SDetectionCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_szName);
        // The old context is ended before it is replaced. A chosen format stays with its context,
        // and a new logger keeps each expected count at 1.
        m_pContext->Disconnect();
        m_pContext = new CContextObject();
        m_pConnection = new CFakeConnectionObject();
        m_pLogger = new CRecordingLoggerObject(ellDebug);
        m_pContext->SetLogger(m_pLogger.Get());
        m_pContext->SetProtocolManager(m_pManager.Get());
        // The manager is shared by all cases, so both flags are set anew each time and no case
        // inherits them from the one before.
        m_pManager->m_bInsecure = Case.m_bInsecure;
        m_pManager->m_bSecure = Case.m_bSecure;
        Accept();
        m_pConnection->Feed(Case.m_FirstBytes);
        EXPECT_EQ(Case.m_bResult, m_pContext->Conversation());
        EXPECT_EQ(Case.m_iFormat, m_pContext->GetConnectionFormat());
        EXPECT_EQ(1, Logged(Case.m_szLog));
        // Refusal alone leaves the connection open. For "xml refused" the format is ecfUnknown, so
        // bEnded is false; for "rtmp" the format is known and the result false, so bEnded is true;
        // for "binary" the result is true, so it is false again.
        bool bEnded = Case.m_iFormat != ecfUnknown && !Case.m_bResult;
        EXPECT_EQ(bEnded, m_pConnection->m_bDisconnected);
    }
}

// A refusal only peeks at the byte. Were it consumed, the second pass would decide by the next
// byte of the frame and the later, permitted pass could not read the frame.
TEST_F(MessagingConnectionContextTest, RefusedFirstByteStaysUnreadForTheNextPass)
{
    m_pManager->m_bInsecure = false;
    Accept();
    m_pConnection->Feed(Frame(STATUS_AND_UNKNOWN));
    EXPECT_FALSE(m_pContext->Conversation());
    EXPECT_FALSE(m_pContext->Conversation());
    // Two passes, two lines: the same byte was judged twice.
    EXPECT_EQ(2, Logged("Insecure TVX connection ignored"));
    EXPECT_FALSE(m_pConnection->m_bDisconnected);

    // The flag is asked for on each pass, so a change in the manager takes effect on a
    // conversation that was refused before.
    m_pManager->m_bInsecure = true;
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(ecfTvxBin, m_pContext->GetConnectionFormat());
    EXPECT_EQ(std::vector<std::string>{"HandleCaptureDeviceStatusMessage"}, Handlers());
}

// An empty read is no end by itself: the pass returns true while the connection is open or
// connecting and false once it is closed. The format stays undecided throughout.
TEST_F(MessagingConnectionContextTest, NoByteYetAnswersByTheConnectionState)
{
    Accept();
    EXPECT_TRUE(m_pContext->Conversation());
    m_pConnection->m_iState = ecsConnecting;
    EXPECT_TRUE(m_pContext->Conversation());
    m_pConnection->m_iState = ecsClosed;
    EXPECT_FALSE(m_pContext->Conversation());
    EXPECT_EQ(ecfUnknown, m_pContext->GetConnectionFormat());
}

TEST_F(MessagingConnectionContextTest, WithoutManagerOrConnectionNothingIsRead)
{
    // The fixture has already set the manager, so only the connection is lacking in this first
    // call.
    EXPECT_FALSE(m_pContext->Conversation());
    Accept();
    m_pConnection->Feed("<");
    // After the release the waiting '<' must not be looked at, which the format still being
    // ecfUnknown shows.
    m_pContext->ReleaseResources();
    EXPECT_FALSE(m_pContext->Conversation());
    EXPECT_EQ(ecfUnknown, m_pContext->GetConnectionFormat());
}

// The first 0x16 makes the context put a layer on the connection. The layer's handshake takes that
// byte, and the detection runs a second time on what the layer delivers, here the '<' of the
// message.
TEST_F(MessagingConnectionContextTest, TlsLayerDecidesByTheDecryptedFirstByte)
{
    CPassThroughLayerFactory Factory(true);
    m_pManager->m_pSecureLayers = &Factory;
    Accept();
    m_pConnection->Feed("\x16" + EVENT_MESSAGE);
    EXPECT_TRUE(m_pContext->Conversation());
    // One layer was made although the first byte was looked at twice, outside and inside the
    // layer.
    EXPECT_EQ(1u, Factory.m_Made.size());
    EXPECT_EQ(1, Logged("New SSL Connection"));
    EXPECT_EQ(ecfTvxXml, m_pContext->GetConnectionFormat());
    EXPECT_EQ(std::vector<std::string>{"HandleCaptureDeviceEvent"}, Handlers());
    std::string Security;
    m_pContext->GetSecurityName(Security);
    // The name comes through from the layer in use; a context without one answers "None".
    EXPECT_EQ("Pass-through", Security);
}

// With plain links switched off, a layer lifts the refusal for HTTP but not for the tracker. A
// second 0x16 inside the layer starts no further layer; it falls to the default, HTTP.
TEST_F(MessagingConnectionContextTest, InsideTlsSecondHandshakeByteIsAnyOtherByteAndTrackerStaysRefused)
{
    CPassThroughLayerFactory Factory(true);
    m_pManager->m_pSecureLayers = &Factory;
    m_pManager->m_bInsecure = false;
    Accept();
    // The handshake takes the 0x16, so '*' is the byte that decides.
    m_pConnection->Feed("\x16*");
    EXPECT_FALSE(m_pContext->Conversation());
    EXPECT_EQ(1, Logged("Insecure tracker connection ignored"));

    // A new context is needed for the second half, since the first one already has its layer. The
    // factory is kept, so its count runs on to 2.
    m_pContext = new CContextObject();
    m_pConnection = new CFakeConnectionObject();
    m_pContext->SetLogger(m_pLogger.Get());
    m_pContext->SetProtocolManager(m_pManager.Get());
    Accept();
    m_pConnection->Feed("\x16\x16");
    EXPECT_FALSE(m_pContext->Conversation()); // HTTP has no reader yet
    EXPECT_EQ(ecfHttp, m_pContext->GetConnectionFormat());
    EXPECT_EQ(2u, Factory.m_Made.size()) << "one layer per context";
}

TEST_F(MessagingConnectionContextTest, SecureSessionByteInsideTheSecureSessionIsBinary)
{
    CPassThroughLayerFactory Factory(true);
    m_pManager->m_pSecureLayers = &Factory;
    Accept();
    // Behind the byte taken by the handshake comes the 0x01 that opens the frame, so this first
    // half is the ordinary binary start inside a layer.
    m_pConnection->Feed("\xCE" + Frame(EVENT_MESSAGE));
    // The pass-through layer's handshake eats the 0xCE; a second 0xCE is taken as 0x01.
    m_pConnection->Feed("");
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(ecfTvxBin, m_pContext->GetConnectionFormat());
    std::string Security;
    m_pContext->GetSecurityName(Security);
    // The same factory gave "Pass-through" for a link opened by 0x16; a link opened by 0xCE
    // reports this name instead.
    EXPECT_EQ("Random XOR", Security);

    // The second half needs its own context and connection. It runs without a logger, so only the
    // format is checked.
    CStickyPtr<CContextObject> Second(new CContextObject());
    CStickyPtr<CFakeConnectionObject> Connection(new CFakeConnectionObject());
    Second->SetProtocolManager(m_pManager.Get());
    Second->StartTcpClientProtocol(m_pManager.Get(), Connection.Get(), true, nullptr, nullptr, 0, false,
                                   nullptr, nullptr, ecfUnknown, false);
    // No frame follows the two bytes, and the pass still returns true: the format is settled and
    // the reader waits for the rest of a header.
    Connection->Feed("\xCE\xCE");
    EXPECT_TRUE(Second->Conversation());
    EXPECT_EQ(ecfTvxBin, Second->GetConnectionFormat());
    // The fixture's destructor disconnects m_pContext only, so a test ends the further contexts it
    // made.
    Second->Disconnect();
}

// ---------------------------------------------------------------------------------------------
// Binary reader

TEST_F(MessagingConnectionContextTest, FramesOfEveryKindInOneWriteAndGarbageBetween)
{
    Accept();
    // Lives on the stack and serves only to produce bytes; the context takes its own packet from
    // the manager's pool when the frame arrives.
    SBinaryPacketFields Packet;
    ASSERT_TRUE(Packet.CreateSatellitesCountPacket(5, 11));
    std::string PacketBytes(reinterpret_cast<const char*>(Packet.m_pPacketStart),
                            static_cast<size_t>(Packet.m_iPacketLength));
    // Three frames in one write: a packet, a plain text with two messages, and a compressed
    // message. The reader tells them apart by their content, and it must skip "xyz" to find the
    // second header.
    m_pConnection->Feed(Frame(PacketBytes) + "xyz" + Frame(STATUS_AND_UNKNOWN + EVENT_MESSAGE) +
                        Frame(CompressText(EVENT_MESSAGE)));
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(std::vector<std::string>{PacketBytes}, m_pManager->Packets());
    // The first two names come from the second frame and the last from the compressed one. The
    // unknown child of the status message adds no name.
    EXPECT_EQ((std::vector<std::string>{"HandleCaptureDeviceStatusMessage", "HandleCaptureDeviceEvent",
                                        "HandleCaptureDeviceEvent"}),
              Handlers());
    // Nothing is left over, so the reader is back to looking for a header.
    EXPECT_EQ(ersSeekHeader, m_pContext->GetReadState());
}

TEST_F(MessagingConnectionContextTest, FrameArrivingByteByByteAndHeaderSplitOverTwoPasses)
{
    Accept();
    // Small reads force the header and the compressed payload to be gathered over many reads
    // within a single pass.
    m_pConnection->m_iChunk = 1;
    m_pConnection->Feed(Frame(CompressText(EVENT_MESSAGE)));
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(1u, Handlers().size());

    std::string Second = Frame(EVENT_MESSAGE);
    // Reads are large again, so from here on the splits come only from how the test feeds the
    // bytes.
    m_pConnection->m_iChunk = 1 << 20;
    // A header has 8 bytes: four fixed ones and the payload length. Five of them leave the reader
    // in ersReadHeader, the next three complete it and move it to ersReadPayload, and the rest
    // delivers the message.
    m_pConnection->Feed(Second.substr(0, 5));
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(ersReadHeader, m_pContext->GetReadState());
    m_pConnection->Feed(Second.substr(5, 3));
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(ersReadPayload, m_pContext->GetReadState());
    m_pConnection->Feed(Second.substr(8));
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(2u, Handlers().size());
}

// A frame whose payload cannot be used costs only itself. The reader already knows its length, so
// it steps over it and finds the next header.
TEST_F(MessagingConnectionContextTest, BrokenFramesAreDroppedAndReadingGoesOn)
{
    Accept();
    // The letters TVX and type 27 mark it as a packet, but it stops after one further byte and
    // cannot be parsed.
    std::string BadPacket = "TVX\x1B\x02";
    // An empty frame is no empty message: it fails as the truncated stream it is.
    m_pConnection->Feed(Frame("abc") + Frame(BadPacket) + Frame(CompressText("<tvx:Message>no end")) +
                        Frame(std::string(40, 'x')) + Frame("") + Frame(EVENT_MESSAGE));
    EXPECT_TRUE(m_pContext->Conversation());
    // The three are "abc", the forty x and the empty frame: none is recognised as text or packet,
    // so each is tried as compressed data.
    EXPECT_EQ(3, Logged("Message decompression failure"));
    // The empty frame comes last among the failures, so the last line logged is its own, and the
    // result of -5 belongs to it.
    EXPECT_NE(std::string::npos, test::LastLogged(*m_pLogger, "Message decompression failure")
                                     .find("tvx:Name=\"Result\" tvx:Value=\"-5\""));
    EXPECT_EQ(1, Logged("Invalid embedded packet"));
    // This is the compressed frame: it unpacks well, but its text has no closing message tag.
    EXPECT_EQ(1, Logged("Missing end of message"));
    EXPECT_EQ(std::vector<std::string>{"HandleCaptureDeviceEvent"}, Handlers());
    EXPECT_TRUE(m_pManager->Packets().empty());
}

TEST_F(MessagingConnectionContextTest, EveryMessageEndIsFoundWhereverItFalls)
{
    // Message ends are looked for sixteen places at a time. Messages of every length across three such
    // blocks, each with a start tag whose '<' and '>' lie as far apart as the end's, put the end at
    // every place of a block: one text holding them all, then each alone in its frame (its end the
    // last bytes of the text), then each cut before its last byte.
    Accept();
    std::vector<std::string> Messages;
    std::string AllInOne;
    // 48 is three blocks of sixteen, so the padding moves the end tag through each place of a
    // block three times.
    for (size_t i = 0; i < 48; ++i)
    {
        // "<tvx:Pad12345>" and "</tvx:Message>" both have 14 characters, so their brackets lie 13
        // apart. A search that compared only the brackets would stop at the padding's start tag.
        Messages.push_back("<tvx:Message xmlns:tvx=\"u\"><tvx:CaptureDeviceEvent><tvx:Pad12345>" +
                           std::string(i, 'x') + "</tvx:Pad12345></tvx:CaptureDeviceEvent></tvx:Message>");
        AllInOne += Messages.back();
    }
    // This frame holds all 48 messages back to back, so each end must be found exactly for the
    // next message to start at its '<'.
    std::string Frames = Frame(AllInOne);
    for (const std::string& Message : Messages)
        Frames += Frame(Message);
    // Without the final '>' there is no end tag. Each such frame must be reported and dropped, not
    // read beyond its last byte.
    for (const std::string& Message : Messages)
        Frames += Frame(Message.substr(0, Message.size() - 1));
    m_pConnection->Feed(Frames);
    EXPECT_TRUE(m_pContext->Conversation());
    std::vector<std::string> Dispatched;
    for (const auto& Element : m_pManager->Handled())
        Dispatched.push_back(Element.m_Message);
    // Each message is expected twice, first from the common frame and then from its own: 96 texts
    // in order. Comparing whole texts also catches an end found a byte too early or too late.
    std::vector<std::string> Expected = Messages;
    Expected.insert(Expected.end(), Messages.begin(), Messages.end());
    EXPECT_EQ(Expected, Dispatched);
    EXPECT_EQ(static_cast<int>(Messages.size()), Logged("Missing end of message"));
}

TEST_F(MessagingConnectionContextTest, OversizedLengthEndsTheConversationWithoutAllocating)
{
    Accept();
    // Behind the four fixed bytes stands the length, lowest byte first: F0 FF FF FF is 4294967280,
    // or -16 when taken as a signed 32-bit number. It must be refused in either reading.
    std::string Header("\x01\x2A\x53\xE8\xF0\xFF\xFF\xFF", 8);
    m_pConnection->Feed(Header + std::string(64, 'z'));
    EXPECT_FALSE(m_pContext->Conversation());
    EXPECT_EQ(1, m_pContext->GetOversizedFrames());
    // The buffer stays small, so the length was judged before any memory was taken for it.
    EXPECT_LT(m_pContext->GetMainBuffer()->m_BinaryBlock.GetSize(), 1024);
    // Unlike a broken payload, a length like this gives no place to go on reading, so the
    // connection is closed and the manager told once.
    EXPECT_TRUE(m_pConnection->m_bDisconnected);
    EXPECT_EQ(1, m_pManager->m_iTerminations.load());
    EXPECT_EQ(1, Logged("Binary message too big!"));

    // The largest accepted length still goes through.
    CStickyPtr<CContextObject> Context(new CContextObject());
    // The first conversation has ended, so the accepted length is tried on a new context and
    // connection.
    CStickyPtr<CFakeConnectionObject> Connection(new CFakeConnectionObject());
    Context->SetProtocolManager(m_pManager.Get());
    Context->StartTcpClientProtocol(m_pManager.Get(), Connection.Get(), true, nullptr, nullptr, 0, false,
                                    nullptr, nullptr, ecfUnknown, false);
    std::string Big = EVENT_MESSAGE;
    // The padding goes in before the first "/>", which closes the event element. The message thus
    // stays well-formed and grows by a little more than 6 MiB.
    Big.insert(Big.find("/>"), " tvx:Pad=\"" + std::string(6 * 1024 * 1024, 'p') + "\"");
    Connection->Feed(Frame(Big));
    EXPECT_TRUE(Context->Conversation());
    // The list is shared with the first context through the manager; one entry means the refused
    // frame handed nothing on.
    EXPECT_EQ(1u, Handlers().size());
    Context->Disconnect();
}

TEST_F(MessagingConnectionContextTest, ManagerThatKeepsAPacketGivesItBackItself)
{
    Accept();
    std::vector<SBinaryPacketFields*> Kept;
    SBinaryPacketFields Packet;
    ASSERT_TRUE(Packet.CreateSatellitesCountPacket(5, 11));
    std::string PacketBytes(reinterpret_cast<const char*>(Packet.m_pPacketStart),
                            static_cast<size_t>(Packet.m_iPacketLength));
    // Two packets in one pass: both are recorded by the manager, and both are back in the pool
    // when the pass is over.
    m_pConnection->Feed(Frame(PacketBytes) + Frame(PacketBytes));
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(2u, m_pManager->Packets().size());
    EXPECT_EQ(0, m_pManager->m_Pool.GetInUseCount());

    // An empty pool costs the packet, not the conversation: the frame is dropped with a log line
    // and the pass still returns true.
    m_pManager->m_bPoolEmpty = true;
    m_pConnection->Feed(Frame(PacketBytes));
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(1, Logged("Failed to allocate embedded packet"));
}

// ---------------------------------------------------------------------------------------------
// Dispatch

TEST_F(MessagingConnectionContextTest, DispatchCallsOneHandlerPerKnownChild)
{
    // The messages are put into the buffer by hand below, so the connection carries nothing; a
    // fixed format takes the detection out of the test.
    Open(ecfTvxBin);
    struct SCase
    {
        std::string m_Text;
        bool m_bResult;
        std::vector<std::string> m_Handlers;
        const char* m_szLog;
    };
    // A message counts as handled when at least one child has a handler. Text that is not
    // well-formed gives "Invalid message (1)", a root other than tvx:Message gives "(2)", and a
    // lone unknown child gives false without such a line. The last case names eight known children
    // in a row.
    const SCase aCases[] = {
        {STATUS_AND_UNKNOWN, true, {"HandleCaptureDeviceStatusMessage"}, nullptr},
        {"<tvx:Message xmlns:tvx=\"u\"><tvx:New/></tvx:Message>", false, {}, nullptr},
        {"<Message><tvx:CaptureDeviceEvent xmlns:tvx=\"u\"/></Message>", false, {}, "Invalid message (2)"},
        {"<tvx:Message xmlns:tvx=\"u\"><tvx:CaptureDeviceEvent></tvx:Message>",
         false,
         {},
         "Invalid message (1)"},
        {"<tvx:Message "
         "xmlns:tvx=\"u\"><tvx:CaptureDeviceConfig/><tvx:CaptureDeviceStatus/><tvx:CaptureDeviceRules/>"
         "<tvx:MonitorIdentification/><tvx:CaptureDeviceCommand/><tvx:MonitorCommand/"
         "><tvx:MaintenanceMessage/>"
         "<tvx:CaptureDeviceStatusExtension/></tvx:Message>",
         true,
         {"HandleCaptureDeviceConfigMessage", "HandleCaptureDeviceStatusMessage",
          "HandleCaptureDeviceRulesMessage", "HandleMonitorIdentificationMessage",
          "HandleCaptureDeviceCommandMessage", "HandleMonitorMessage", "HandleMaintenanceXMLMessage",
          "HandleCaptureDeviceStatusExtensionMessage"},
         nullptr},
    };
    // Marks how many handler names the earlier cases left behind, so each case compares only its
    // own.
    size_t uiSeen = 0;
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.m_Text);
        SReceivedMessageBuffer* pBuffer = m_pContext->GetMainBuffer();
        // Stands in for the reader, which otherwise fills this text before a message is
        // dispatched.
        pBuffer->m_CurrentMessageText = Case.m_Text;
        EXPECT_EQ(Case.m_bResult, m_pContext->HandleXmlMessage(pBuffer));
        std::vector<std::string> Names = Handlers();
        EXPECT_EQ(Case.m_Handlers, std::vector<std::string>(Names.begin() + uiSeen, Names.end()));
        uiSeen = Names.size();
        if (Case.m_szLog != nullptr)
        {
            // Each of these texts belongs to a single case, so the count of 1 holds although the
            // logger is shared.
            EXPECT_EQ(1, Logged(Case.m_szLog));
        }
    }
    // The status handler ran in the first and in the last case, but for elements of different
    // names; only the first bears this one.
    EXPECT_EQ(1, Logged("Received: tvx:CaptureDeviceStatusUpdate"));
}

TEST_F(MessagingConnectionContextTest, UnhandledMessageInAFrameIsLogged)
{
    Accept();
    // An unknown message is logged but does not end the conversation.
    m_pConnection->Feed(Frame("<tvx:Message xmlns:tvx=\"u\"><tvx:New/></tvx:Message>"));
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(1, Logged("Message not handled."));
}

TEST_F(MessagingConnectionContextTest, AttachmentBehindTheTextIsReadByTheHandler)
{
    m_pContext->SetConnectionFormat(ecfExternalMessaging);
    // The handler asks for more than there is: 16 bytes wanted, 4 present. It must get the 4 and
    // no bytes beyond them.
    m_pManager->m_iAttachmentRequest = 16;
    // A zero byte separates the text from its attachment. The length of 5 has to be given, since
    // the literal would otherwise end at that zero.
    std::string Message = EVENT_MESSAGE + std::string("\0\x01\x02\x03\x04", 5);
    EXPECT_TRUE(m_pContext->HandleExternalXmlMessage(reinterpret_cast<const uint8_t*>(Message.data()),
                                                     static_cast<int32_t>(Message.size())));
    // What is left behind the message text: the separating zero and four bytes.
    EXPECT_EQ(5, m_pContext->GetMainBuffer()->m_iTextLength);
    EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), m_pManager->m_Attachment);

    // The same inside a frame: the attachment follows the text in the frame's payload.
    m_pManager->m_Attachment.clear();
    CStickyPtr<CContextObject> Context(new CContextObject());
    Context->SetProtocolManager(m_pManager.Get());
    Context->StartTcpClientProtocol(m_pManager.Get(), m_pConnection.Get(), true, nullptr, nullptr, 0, false,
                                    nullptr, nullptr, ecfUnknown, false);
    // The second frame carries no attachment. Its handler asks as well and gets nothing, so the
    // bytes recorded from the first stay as they were.
    m_pConnection->Feed(Frame(CompressText(Message)) + Frame(EVENT_MESSAGE));
    EXPECT_TRUE(Context->Conversation());
    EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), m_pManager->m_Attachment);
    // One call from the external message above and two from the frames; the manager is the same.
    EXPECT_EQ(3u, Handlers().size());
    Context->Disconnect();
}

TEST_F(MessagingConnectionContextTest, XmlTextAttachmentIsReadOnlyWhereOneFollows)
{
    // A handler that asks for an attachment where none follows must leave the next message whole.
    // (A handler asks for the size its record announced: here all three ask for 3 bytes.)
    Accept();
    // The three bytes behind the first message are a space, CR and LF, exactly as many as the
    // handler asks for. They are no attachment, because no zero byte comes first.
    m_pManager->m_iAttachmentRequest = 3;
    m_pConnection->Feed(EVENT_MESSAGE + " \r\n" + EVENT_MESSAGE + std::string("\0\x01\x02\x03", 4) +
                        EVENT_MESSAGE);
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(3u, Handlers().size());
    // Only the second message has one. The third asks too, at the end of the input, and adds
    // nothing.
    EXPECT_EQ(std::string("\x01\x02\x03", 3), m_pManager->m_Attachment);
    // Had a handler been given bytes of the following message, the rest of that message would no
    // longer parse.
    EXPECT_EQ(0, Logged("Invalid message (1)"));
}

// However the peer's bytes are split over reads, the attachment reaches the handler whole and the
// message behind it is handled once, as itself.
TEST_F(MessagingConnectionContextTest, XmlTextAttachmentSplitAtEveryPointArrivesWhole)
{
    // Seven bytes chosen to mislead: a '<' and "tvx" that look like text, and a zero that looks
    // like the separator. The length is given because of that zero.
    const std::string Attachment("\x01<\x00\x02tvx", 7);
    const std::string NEXT = "<tvx:Message xmlns:tvx=\"urn:tvx-test\"><tvx:MonitorCommand/></tvx:Message>";
    const std::string Bytes = EVENT_MESSAGE + std::string(1, '\0') + Attachment + NEXT;
    // From 1 to size minus 1, so both parts hold at least one byte. The cuts fall in the text,
    // right before and after the zero, in the attachment and in the next message.
    for (size_t uSplit = 1; uSplit < Bytes.size(); ++uSplit)
    {
        SCOPED_TRACE(uSplit);
        // New objects for each cut, since both the reader's state and the manager's record would
        // carry over.
        CStickyPtr<CStandInManagerObject> Manager(new CStandInManagerObject());
        CStickyPtr<CFakeConnectionObject> Connection(new CFakeConnectionObject());
        CStickyPtr<CContextObject> Context(new CContextObject());
        Context->StartTcpClientProtocol(Manager.Get(), Connection.Get(), true, nullptr, nullptr, 0, false,
                                        m_pLogger.Get(), nullptr, ecfUnknown, false);
        // The event's handler asks for its attachment; the command's for none.
        std::string Whole;
        Manager->SetOnElement(
            [&](CMessagingConnectionContext* pContext, const SHandledElement& Element)
            {
                if (Element.m_Handler != "HandleCaptureDeviceEvent")
                    return;
                // The buffer has 16 bytes and 7 are asked for, so the buffer has room beyond what
                // the answer should fill.
                std::string Read(16, '\0');
                int iRead = pContext->ReadAvailableData(pContext->GetMainBuffer(), Read.data(),
                                                        static_cast<int32_t>(Attachment.size()));
                // A negative answer is turned into an empty string, as its conversion to size_t
                // would give a huge length.
                Whole = Read.substr(0, static_cast<size_t>(std::max(iRead, 0)));
                // All or nothing: a part of the attachment is wrong at any cut. Whole keeps the
                // last call's bytes, so a call that got none may be followed by one that gets all
                // 7.
                EXPECT_TRUE(iRead == 0 || iRead == static_cast<int>(Attachment.size())) << iRead;
            });
        // The first pass may end in the middle of anything and must still return true; the second
        // supplies the rest.
        Connection->Feed(Bytes.substr(0, uSplit));
        EXPECT_TRUE(Context->Conversation());
        Connection->Feed(Bytes.substr(uSplit));
        EXPECT_TRUE(Context->Conversation());
        EXPECT_EQ(Attachment, Whole);
        std::vector<SHandledElement> Handled = Manager->Handled();
        ASSERT_FALSE(Handled.empty());
        EXPECT_EQ("HandleMonitorMessage", Handled.back().m_Handler);
        EXPECT_EQ(NEXT, Handled.back().m_Message);
        // Counts only the command behind the attachment. A second one would mean its bytes were
        // read again.
        EXPECT_EQ(1, std::count_if(Handled.begin(), Handled.end(),
                                   [](const SHandledElement& Element)
                                   { return Element.m_Handler == "HandleMonitorMessage"; }));
        Context->Disconnect();
    }
}

// In a block of several messages, a handler that asks for an attachment its message does not carry
// gets nothing, and the next message keeps its own.
TEST_F(MessagingConnectionContextTest, FramedAttachmentIsReadOnlyByItsOwnMessage)
{
    const std::string Attachment("\x01\x02\x03", 3);
    // Two equal messages, then a zero and three bytes, which belong to the second message alone.
    const std::string Block = EVENT_MESSAGE + EVENT_MESSAGE + std::string(1, '\0') + Attachment;
    std::vector<std::string> Seen;
    m_pManager->m_iAttachmentRequest = 3;
    // Notes what the manager has recorded at each element, so the first entry shows whether the
    // earlier message took the bytes.
    m_pManager->SetOnElement([&](CMessagingConnectionContext*, const SHandledElement&)
                             { Seen.push_back(m_pManager->m_Attachment); });
    // The same block goes through the framed reader and through the two formats that are handed
    // compressed data directly.
    for (int32_t iFormat : {ecfTvxBin, ecfFcm, ecfExternalMessaging})
    {
        SCOPED_TRACE(iFormat);
        // Both records are emptied for each format; otherwise the first entry would still show the
        // attachment of the round before.
        Seen.clear();
        m_pManager->m_Attachment.clear();
        m_pContext->SetConnectionFormat(iFormat);
        if (iFormat == ecfTvxBin)
        {
            Accept();
            m_pConnection->Feed(Frame(CompressText(Block)));
            EXPECT_TRUE(m_pContext->Conversation());
        }
        else
        {
            std::string Data = CompressText(Block);
            EXPECT_TRUE(m_pContext->HandleExternalCompressedMessage(
                reinterpret_cast<const uint8_t*>(Data.data()), static_cast<int32_t>(Data.size())));
        }
        EXPECT_EQ((std::vector<std::string>{"", Attachment}), Seen);
    }
}

TEST_F(MessagingConnectionContextTest, ExternalCompressedMessageAndItsFailure)
{
    // Two messages in one compressed block, and both must be dispatched.
    std::string Data = CompressText(EVENT_MESSAGE + EVENT_MESSAGE);
    EXPECT_TRUE(m_pContext->HandleExternalCompressedMessage(reinterpret_cast<const uint8_t*>(Data.data()),
                                                            static_cast<int32_t>(Data.size())));
    EXPECT_EQ(2u, Handlers().size());
    // Three bytes that are no compressed data give false and a log line of their own, different
    // from the one for frames.
    EXPECT_FALSE(m_pContext->HandleExternalCompressedMessage(reinterpret_cast<const uint8_t*>("xyz"), 3));
    EXPECT_EQ(1, Logged("External message decompression failure"));
}

// ---------------------------------------------------------------------------------------------
// XML text reader

TEST_F(MessagingConnectionContextTest, XmlTextAcrossPassesWithBytesBeforeEachMessage)
{
    Accept();
    std::string Text = EVENT_MESSAGE + "\r\n  junk " + STATUS_AND_UNKNOWN;
    // The cut after 20 characters falls inside the namespace attribute of the first message. The
    // reader has to keep this piece and wait in ersReadXmlText.
    m_pConnection->Feed(Text.substr(0, 20));
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(ersReadXmlText, m_pContext->GetReadState());
    m_pConnection->Feed(Text.substr(20));
    EXPECT_TRUE(m_pContext->Conversation());
    // The line break, the blanks and "junk" before the second message are passed over.
    EXPECT_EQ((std::vector<std::string>{"HandleCaptureDeviceEvent", "HandleCaptureDeviceStatusMessage"}),
              Handlers());
}

TEST_F(MessagingConnectionContextTest, XmlTextOverTheLimitIsDroppedAndReadingResumes)
{
    Accept();
    std::string Open = "<tvx:Message xmlns:tvx=\"u\"><tvx:CaptureDeviceEvent>";
    // 600 KiB without an end tag are still accepted; the 500 KiB of the next write bring the open
    // message to about 1100 KiB, over the limit.
    m_pConnection->Feed(Open + std::string(600 * 1024, 'a'));
    EXPECT_TRUE(m_pContext->Conversation());
    m_pConnection->Feed(std::string(500 * 1024, 'b') + "</tvx:CaptureDeviceEvent></tvx:Message>" +
                        EVENT_MESSAGE);
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(std::vector<std::string>{"HandleCaptureDeviceEvent"}, Handlers());
    // Comparing the text shows that the tail of the dropped message, which ends in a proper end
    // tag, was not joined to the next one.
    EXPECT_EQ(EVENT_MESSAGE, m_pManager->Handled()[0].m_Message);
}

// ---------------------------------------------------------------------------------------------
// Sending

TEST_F(MessagingConnectionContextTest, TheRingOfSentMessagesKeepsNoPassword)
{
    // The ring keeps recently sent texts in readable form, so a secret in it would outlive the
    // send.
    Open(ecfTvxBin);
    CMonitorIdentification Login;
    Login.m_wsUserName = L"viewer";
    Login.m_wsPassword = L"hunter2-secret";
    ASSERT_TRUE(m_pContext->SendXmlMessage(Login, 0));
    // The peer gets the password; the ring keeps the user name only.
    std::string Text = UncompressText(m_pConnection->Output().substr(8));
    EXPECT_NE(std::string::npos, Text.find("hunter2-secret")) << Text;
    const std::string& Kept = m_pContext->GetSentRing().m_aTexts[0];
    // Looks for the first part of the password only, so a value kept in part fails the test as
    // well.
    EXPECT_EQ(std::string::npos, Kept.find("hunter2")) << Kept;
    EXPECT_NE(std::string::npos, Kept.find("viewer")) << Kept;
    EXPECT_NE(std::string::npos, Kept.find("***")) << Kept;
}

TEST_F(MessagingConnectionContextTest, XmlMessageTravelsInTheConversationsFormat)
{
    Open(ecfTvxBin);
    CTestRecord Record(L"tvx:MonitorCommand", 12, L"hello");
    ASSERT_TRUE(m_pContext->SendXmlMessage(Record, 0));
    std::string Output = m_pConnection->Output();
    // The checks below cut at byte 8, which needs at least a full header; substr throws when its
    // start lies beyond the end.
    ASSERT_GT(Output.size(), 8u);
    EXPECT_EQ(std::string("\x01\x2A\x53\xE8", 4), Output.substr(0, 4));
    // The length field counts the payload alone: for an output of 108 bytes it reads 100.
    EXPECT_EQ(Output.size() - 8, ReadUInt32LE(Output.data() + 4));
    std::string Text = UncompressText(Output.substr(8));
    EXPECT_NE(std::string::npos, Text.find("<tvx:MonitorCommand")) << Text;
    // The ring holds the text as it was before compression, not the framed bytes.
    EXPECT_EQ(Text, m_pContext->GetSentRing().m_aTexts[0]);
    EXPECT_EQ(1, Logged("Sent: tvx:MonitorCommand"));

    CStickyPtr<CContextObject> Plain(new CContextObject());
    CStickyPtr<CFakeConnectionObject> Connection(new CFakeConnectionObject());
    Plain->SetProtocolManager(m_pManager.Get());
    Plain->StartTcpClientProtocol(m_pManager.Get(), Connection.Get(), false, nullptr, nullptr, 0, false,
                                  nullptr, nullptr, ecfTvxXml, false);
    Plain->StartClientConversation();
    // In the XML format the texts go out one after the other, with neither header nor compression,
    // as the reader on the other side finds the ends by itself.
    ASSERT_TRUE(Plain->SendXmlTextMessages({Text, Text}, 0));
    EXPECT_EQ(Text + Text, Connection->Output());
    Plain->Disconnect();
}

TEST_F(MessagingConnectionContextTest, FailedXmlSendIsLoggedAsSuch)
{
    Open(ecfTvxBin);
    // The record is turned into text as usual, and the failure comes only from the connection. The
    // log must then say so instead of "Sent".
    m_pConnection->m_bRefuseSends = true;
    CTestRecord Record(L"tvx:MonitorCommand", 12);
    EXPECT_FALSE(m_pContext->SendXmlMessage(Record, 0));
    EXPECT_EQ(1, Logged("Failed to send: tvx:MonitorCommand"));
}

struct SPacketSendCase
{
    const char* m_szName;
    // Runs on an opened conversation, just before the packet is taken, and brings about the state
    // under test.
    std::function<void(CMessagingConnectionContext&, CFakeConnection&)> m_Arrange;
    // 0 means that the send must succeed; other values are the one error the recorder must hear.
    int m_iExpectedError;
    bool m_bWritten;
};

// Whatever stops the send, the completion is told exactly once and the pool gets its packet. A
// missed call would leave a sender waiting, and a second one could release the packet twice.
TEST_F(MessagingConnectionContextTest, PacketSendsReportTheirCompletionOnceAndGiveThePacketBack)
{
    // The errors arise at different stages: before the connection is used, by its state, by the
    // room in its queue (20 bytes do not hold this packet and its header), by the connection's own
    // refusal, and by a format that has no way to carry packets.
    const SPacketSendCase aCases[] = {
        {"sent", [](CMessagingConnectionContext&, CFakeConnection&) {}, 0, true},
        {"no connection",
         [](CMessagingConnectionContext& Context, CFakeConnection&) { Context.ReleaseResources(); },
         esrNoConnection, false},
        {"not open",
         [](CMessagingConnectionContext&, CFakeConnection& Connection)
         { Connection.m_iState = ecsConnecting; },
         esrConnectionNotOpen, false},
        {"queue too short",
         [](CMessagingConnectionContext&, CFakeConnection& Connection) { Connection.m_iWriteRoom = 20; },
         esrWriteQueueTooShort, false},
        {"refused",
         [](CMessagingConnectionContext&, CFakeConnection& Connection) { Connection.m_bRefuseSends = true; },
         esrConnectionRefused, false},
        {"http",
         [](CMessagingConnectionContext& Context, CFakeConnection&) { Context.SetConnectionFormat(ecfHttp); },
         esrFormatCannotCarryPacket, false},
    };
    // Each case runs with the completion told by the context and again with it left to the
    // transport.
    for (bool bHandOver : {false, true})
    {
        for (const SPacketSendCase& Case : aCases)
        {
            SCOPED_TRACE(std::string(Case.m_szName) + (bHandOver ? " handed to the transport" : ""));
            // The cases leave the context without a connection or in another format, so the next
            // one starts with new objects.
            m_pContext = new CContextObject();
            m_pConnection = new CFakeConnectionObject();
            m_pContext->SetLogger(m_pLogger.Get());
            m_pContext->SetProtocolManager(m_pManager.Get());
            Open(ecfTvxBin);
            Case.m_Arrange(*m_pContext, *m_pConnection);
            CCompletionRecorder Recorder;
            SBinaryPacketFields* pPacket = TakePacket(Recorder);
            pPacket->m_bNotifyAfterTransport = bHandOver;
            // Read before the send, because afterwards the packet is back in the pool and its
            // fields may no longer be looked at.
            int32_t iLength = pPacket->m_iPacketLength;
            EXPECT_EQ(Case.m_iExpectedError == 0, m_pContext->SendPacketWithHandler(pPacket, pPacket, false));
            ASSERT_EQ(1u, Recorder.m_Results.size());
            EXPECT_EQ(Case.m_iExpectedError, Recorder.m_Results[0].second);
            // The transport reports the whole frame it sent.
            int32_t iReported = bHandOver ? iLength + 8 : iLength;
            // For a packet of n bytes the context reports n, while the transport, which sees the
            // frame with its 8-byte header, reports n + 8. A failure reports 0 in both.
            EXPECT_EQ(Case.m_iExpectedError == 0 ? iReported : 0, Recorder.m_Results[0].first);
            EXPECT_EQ(Case.m_bWritten, !m_pConnection->Output().empty());
            EXPECT_EQ(0, m_pManager->m_Pool.GetInUseCount());
            m_pContext->Disconnect();
        }
    }
}

TEST_F(MessagingConnectionContextTest, PacketWithPayloadByReferenceIsFramedWithItsTrailingBuffer)
{
    Open(ecfTvxBin);
    // The packet will only point to this string, so it must outlive the send.
    std::string Payload(3000, 'q');
    SBinaryPacketFields Packet;
    SMediaPacketDescriptor Media{};
    Media.m_uiDeviceId = 5;
    Media.m_iMediaType = ebptVideo;
    Media.m_iChannelIndex = 0;
    Media.m_pPayload = reinterpret_cast<const uint8_t*>(Payload.data());
    Media.m_uiPayloadLength = static_cast<uint32_t>(Payload.size());
    // Has to be set before CreateMediaPacket, which decides by it whether the payload goes into
    // the packet or stays where it is.
    Packet.m_bPayloadInline = false;
    ASSERT_TRUE(Packet.CreateMediaPacket(Media));
    EXPECT_TRUE(m_pContext->SendPacketFields(&Packet, false));
    std::string Output = m_pConnection->Output();
    // With the payload outside, m_iPacketLength covers only the packet's own bytes. The frame is
    // therefore 8 + m_iPacketLength + 3000 bytes long, and the payload comes last.
    ASSERT_EQ(8u + static_cast<size_t>(Packet.m_iPacketLength) + Payload.size(), Output.size());
    EXPECT_EQ(Payload, Output.substr(Output.size() - Payload.size()));
}

TEST_F(MessagingConnectionContextTest, CompletionHandedToTheTransportComesWhenTheFrameLeft)
{
    Open(ecfTvxBin);
    // The connection now holds completions back until CompleteDeferred, which separates accepting
    // a frame from having sent it.
    m_pConnection->m_bDeferCompletions = true;
    CCompletionRecorder Recorder;
    SBinaryPacketFields* pPacket = TakePacket(Recorder);
    pPacket->m_bNotifyAfterTransport = true;
    EXPECT_TRUE(m_pContext->SendPacketWithHandler(pPacket, pPacket, false));
    // The send has returned true, yet nothing is reported and the packet is still in use: its
    // memory must not be reused while the transport may need it.
    EXPECT_TRUE(Recorder.m_Results.empty());
    EXPECT_EQ(1, m_pManager->m_Pool.GetInUseCount());
    m_pConnection->CompleteDeferred(0);
    ASSERT_EQ(1u, Recorder.m_Results.size());
    EXPECT_EQ(0, m_pManager->m_Pool.GetInUseCount());
}

TEST_F(MessagingConnectionContextTest, SinglePacketIsSentFromTheSchedulerOrReportedUnscheduled)
{
    CCompletionRecorder Recorder;
    Open(ecfTvxBin);
    SBinaryPacketFields* pPacket = TakePacket(Recorder);
    // The packet stays locked to its scheduled send until the task has run or has been given up.
    pPacket->m_ppsPoolStatus = eppsLocked;
    // The manager has no scheduler yet, so nothing can be queued. The call itself must report the
    // error and return the packet.
    EXPECT_FALSE(m_pContext->SendSinglePacket(pPacket, true));
    ASSERT_EQ(1u, Recorder.m_Results.size());
    EXPECT_EQ(esrCannotSchedule, Recorder.m_Results[0].second);
    EXPECT_EQ(0, m_pManager->m_Pool.GetInUseCount());

    m_pManager->m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    // The manager is set a second time so that the context takes up the scheduler that has just
    // been added.
    m_pContext->SetProtocolManager(m_pManager.Get());
    pPacket = TakePacket(Recorder);
    pPacket->m_ppsPoolStatus = eppsLocked;
    EXPECT_TRUE(m_pContext->SendSinglePacket(pPacket, true));
    // SendSinglePacket only queues the task; nothing is written before the scheduler is polled.
    EXPECT_TRUE(m_pConnection->Output().empty());
    m_pManager->m_pScheduler->Poll();
    ASSERT_EQ(2u, Recorder.m_Results.size());
    EXPECT_EQ(0, Recorder.m_Results[1].second);
    EXPECT_FALSE(m_pConnection->Output().empty());
    EXPECT_EQ(0, m_pManager->m_Pool.GetInUseCount());

    // A task still queued when the conversation ends gives its packet back, and its completion
    // hears of the failure (a sender may hold a reference for it).
    pPacket = TakePacket(Recorder);
    EXPECT_TRUE(m_pContext->SendSinglePacket(pPacket, false));
    // The scheduler is not polled for this packet, so Disconnect is what has to settle it. It is
    // called here while Recorder still exists, as the fixture's destructor would come too late for
    // that.
    m_pContext->Disconnect();
    EXPECT_EQ(0, m_pManager->m_Pool.GetInUseCount());
    ASSERT_EQ(3u, Recorder.m_Results.size());
    EXPECT_EQ(esrNoConnection, Recorder.m_Results[2].second);
    // Let go only after the disconnect, when the context has no task left in it.
    m_pManager->m_pScheduler = nullptr;
}

TEST_F(MessagingConnectionContextTest, CopiedStreamSendAllowsOneInFlight)
{
    Open(ecfTvxXml);
    // With this option the context sends from a copy of its own. There is room for one, so it is
    // taken until the transport reports completion.
    m_pContext->SetSendCopyOptions(SEND_COPY_STREAM);
    m_pConnection->m_bDeferCompletions = true;
    std::string Text = EVENT_MESSAGE;
    const uint8_t* pText = reinterpret_cast<const uint8_t*>(Text.data());
    EXPECT_TRUE(m_pContext->SendRawMessage(pText, static_cast<int32_t>(Text.size()), nullptr));
    EXPECT_EQ(etsStreamCopy, m_pContext->GetTransportSource());
    // Refused while the first copy is in flight; writing over it would change bytes that the
    // connection has not sent yet.
    EXPECT_FALSE(m_pContext->SendRawMessage(pText, static_cast<int32_t>(Text.size()), nullptr));
    m_pConnection->CompleteDeferred(0);
    EXPECT_EQ(etsNone, m_pContext->GetTransportSource());
    EXPECT_TRUE(m_pContext->SendRawMessage(pText, static_cast<int32_t>(Text.size()), nullptr));
    m_pConnection->CompleteDeferred(0);
    // Three sends were tried and two texts arrived: the refused one left nothing in the output.
    EXPECT_EQ(Text + Text, m_pConnection->Output());
}

TEST_F(MessagingConnectionContextTest, DatagramConversationSendsMessagePacketsOrQueuesThem)
{
    CStickyPtr<AutoDeleteThreadObjectImpl<CFakePacketsSender>> Sender(
        new AutoDeleteThreadObjectImpl<CFakePacketsSender>());
    // No conversation is started here. The format, the carrier and a sender are enough for
    // datagrams.
    m_pContext->SetConnectionFormat(ecfTvxBin);
    m_pContext->SetMessageCarrier(emcDatagram);
    m_pContext->SetPacketSender(Sender.Get());
    std::vector<std::string> Texts{EVENT_MESSAGE};
    ASSERT_TRUE(m_pContext->SendXmlTextMessages(Texts, 0));
    ASSERT_EQ(1u, Sender->m_Datagrams.size());
    SBinaryPacketFields Parsed;
    // The datagram starts directly with the packet. The 8-byte header of the stream format is not
    // there, as a datagram has its own bounds.
    ASSERT_EQ(eppValid, Parsed.Parse(reinterpret_cast<const uint8_t*>(Sender->m_Datagrams[0].data()),
                                     static_cast<int32_t>(Sender->m_Datagrams[0].size())));
    EXPECT_EQ(ebptRawMessage, Parsed.m_bptPacketType);
    EXPECT_EQ(EVENT_MESSAGE, UncompressText(std::string(reinterpret_cast<const char*>(Parsed.m_pPayloadPtr),
                                                        static_cast<size_t>(Parsed.m_iPayloadLength))));
    EXPECT_EQ(0, m_pManager->m_Pool.GetInUseCount());

    // With this pool and FRAGMENT_FLAG_SESSION_START the messages are queued instead of being sent
    // as single packets.
    m_pContext->CreateQueuedMessagesPool();
    // Takes each record of the pool. Nothing acknowledges them, so they all stay in use.
    for (int i = 0; i < CQueuedMessagesPool::RECORD_COUNT; ++i)
        m_pContext->SendXmlTextMessages(Texts, FRAGMENT_FLAG_SESSION_START);
    CQueuedMessagesPool* pPool = m_pContext->GetQueuedMessagesPool();
    EXPECT_EQ(CQueuedMessagesPool::RECORD_COUNT, pPool->GetInUseCount());
    // A peer that stops acknowledging: each further message fails, one line says so.
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(m_pContext->SendXmlTextMessages(Texts, FRAGMENT_FLAG_SESSION_START));
    EXPECT_EQ(1, Logged("Message Queue Full"));
    // The first queued message went out at once as a fragment; the others wait behind it.
    EXPECT_EQ(2u, Sender->m_Datagrams.size());
}

TEST_F(MessagingConnectionContextTest, QueuedRecordCarriesSerialValidFlag)
{
    m_pContext->SetConnectionFormat(ecfTvxBin);
    m_pContext->SetMessageCarrier(emcDatagram);
    m_pContext->CreateQueuedMessagesPool();
    // The result is not looked at, since no sender is set; the test is about the record that is
    // left behind.
    m_pContext->SendXmlTextMessages({EVENT_MESSAGE}, FRAGMENT_FLAG_SESSION_START);
    CQueuedMessagesPool* pPool = m_pContext->GetQueuedMessagesPool();
    ASSERT_EQ(1, pPool->GetInUseCount());
    // Strict mode hands out the records in ring order, so the one taken is the first.
    SQueuedMessage* pFirst = pPool->TakeRecord();
    ASSERT_NE(nullptr, pFirst);
    // Record 0 is in use, so the one just taken is record 1, and the queued message lies directly
    // before it in the array. This holds only while exactly one record is in use.
    SQueuedMessage* pQueued = pFirst - 1;
    // The caller passed the session start flag alone; queueing added the one that marks the serial
    // number as valid.
    EXPECT_EQ(FRAGMENT_FLAG_SESSION_START | FRAGMENT_FLAG_SERIAL_VALID, pQueued->m_uiFragmentFlags);
    EXPECT_EQ(EVENT_MESSAGE, UncompressText(std::string(reinterpret_cast<const char*>(pQueued->m_pData),
                                                        static_cast<size_t>(pQueued->m_iTotalLength))));
    // Without a sender the first send was tried at once: the fragment packet is built.
    EXPECT_FALSE(pQueued->m_bPacketNeedsBuilding);
    // Serial numbers begin at 1 for the first queued message.
    EXPECT_EQ(1u, pQueued->m_uiSerialNumber);
    EXPECT_EQ(FRAGMENT_FLAG_SESSION_START | FRAGMENT_FLAG_SERIAL_VALID, pQueued->m_Packet.m_uiFlags);
    // The record was taken only to find its neighbour and goes back unused.
    pPool->ReturnRecord(pFirst);
}

TEST_F(MessagingConnectionContextTest, DatagramSendsWithoutSenderOrWhileACopyIsInFlight)
{
    m_pContext->SetConnectionFormat(ecfTvxBin);
    m_pContext->SetMessageCarrier(emcDatagram);
    CCompletionRecorder Recorder;
    SBinaryPacketFields* pPacket = TakePacket(Recorder);
    // Without a sender the packet must still be reported and returned, as on a stream without a
    // connection.
    EXPECT_FALSE(m_pContext->SendPacketWithHandler(pPacket, pPacket, false));
    ASSERT_EQ(1u, Recorder.m_Results.size());
    EXPECT_EQ(esrNoConnection, Recorder.m_Results[0].second);
    pPacket = TakePacket(Recorder);
    EXPECT_FALSE(m_pContext->SendPacketWithHandler(pPacket, pPacket, false));
    // Two packets failed but one line was written, so a run of failures does not flood the log.
    EXPECT_EQ(1, Logged("Packet sending failed - missing packet sender object!")) << "once an episode";

    CStickyPtr<AutoDeleteThreadObjectImpl<CFakePacketsSender>> Sender(
        new AutoDeleteThreadObjectImpl<CFakePacketsSender>());
    // Completions are parked from here on, so the copy made by the next send stays in flight.
    Sender->m_bDefer = true;
    m_pContext->SetPacketSender(Sender.Get());
    m_pContext->SetSendCopyOptions(SEND_COPY_DATAGRAM);
    std::string Bytes(100, 'd');
    const uint8_t* pBytes = reinterpret_cast<const uint8_t*>(Bytes.data());
    // SendPacket returns the number of bytes accepted: 100 for this call and 0 for the next, which
    // finds the copy still in use.
    EXPECT_EQ(100, m_pContext->SendPacket(pBytes, 100, nullptr, nullptr, true));
    EXPECT_EQ(etsDatagramCopy, m_pContext->GetTransportSource());
    EXPECT_EQ(0, m_pContext->SendPacket(pBytes, 100, nullptr, nullptr, true));
    EXPECT_EQ(1, Logged("Packet sending rejected - busy"));
    ASSERT_NE(nullptr, Sender->m_pDeferred);
    // Plays the sender's part and reports the parked send as finished, which frees the copy.
    Sender->m_pDeferred->HandleDataTransport(nullptr, 100, 0);
    EXPECT_EQ(etsNone, m_pContext->GetTransportSource());
    Sender->m_bDefer = false;
}

TEST_F(MessagingConnectionContextTest, FcmAndExternalSendsLeaveTheFrameHeaderOff)
{
    // Keeps each message before it answers, so a refused one is recorded too.
    class CExternal : public IExternalMessagingTransport
    {
    public:
        bool SendExternalMessage(const uint8_t* pbyData, int32_t iLength) override
        {
            m_Sent.emplace_back(reinterpret_cast<const char*>(pbyData), static_cast<size_t>(iLength));
            return m_bAccept;
        }
        std::vector<std::string> m_Sent;
        bool m_bAccept = true;
    } External;
    CCompletionRecorder Recorder;
    const uint8_t* pText = reinterpret_cast<const uint8_t*>(EVENT_MESSAGE.data());
    int32_t iLength = static_cast<int32_t>(EVENT_MESSAGE.size());

    m_pContext->SetConnectionFormat(ecfFcm);
    m_pContext->SetMessageCarrier(emcFcm);
    // Neither path has a connection. The completion is told before the call returns, with 0 or
    // esrSendFailed after the receiver's answer.
    EXPECT_TRUE(m_pContext->SendFormattedData(pText, iLength, &Recorder, 0));
    ASSERT_EQ(1u, m_pManager->FcmMessages().size());
    // The recorded bytes unpack from their very first byte, so no frame header precedes them.
    EXPECT_EQ(EVENT_MESSAGE, UncompressText(m_pManager->FcmMessages()[0]));
    m_pManager->m_bFcmAccepts = false;
    EXPECT_FALSE(m_pContext->SendFormattedData(pText, iLength, &Recorder, 0));

    m_pContext->SetConnectionFormat(ecfExternalMessaging);
    // The context uses External by its address, so the object has to live as long as messages are
    // sent through it.
    m_pContext->SetExternalTransport(&External);
    EXPECT_TRUE(m_pContext->SendFormattedData(pText, iLength, &Recorder, 0));
    ASSERT_EQ(1u, External.m_Sent.size());
    EXPECT_EQ(EVENT_MESSAGE, UncompressText(External.m_Sent[0]));
    External.m_bAccept = false;
    EXPECT_FALSE(m_pContext->SendFormattedData(pText, iLength, &Recorder, 0));
    std::vector<int> Errors;
    for (auto& Result : Recorder.m_Results)
        Errors.push_back(Result.second);
    // Four sends gave four completions in order, two for each path: accepted, then refused.
    EXPECT_EQ((std::vector<int>{0, esrSendFailed, 0, esrSendFailed}), Errors);
}

// ---------------------------------------------------------------------------------------------
// Names and measures

TEST_F(MessagingConnectionContextTest, DisplayAndSecurityNames)
{
    struct SCase
    {
        int32_t m_iFormat;
        int32_t m_iTransport;
        const char* m_szName;
    };
    // The binary and XML formats share the name "TVX" and add UDP or TCP when that is known; the
    // value 7 adds nothing. The other two formats have fixed names whatever the transport.
    const SCase aCases[] = {
        {ecfTvxBin, etpUDP, "TVX UDP"},
        {ecfTvxXml, etpTCP, "TVX TCP"},
        {ecfTvxBin, 7, "TVX"},
        {ecfWebSocket, etpAny, "WebSocket"},
        {ecfExternalMessaging, etpAny, "External Messaging"},
    };
    for (const SCase& Case : aCases)
    {
        CStickyPtr<CContextObject> Context(new CContextObject());
        Context->SetConnectionFormat(Case.m_iFormat);
        Context->SetTransportProtocol(Case.m_iTransport);
        std::string Name;
        Context->GetProtocolDisplayName(Name);
        EXPECT_EQ(Case.m_szName, Name);
    }
    std::string Security;
    m_pContext->GetSecurityName(Security);
    // The context of the fixture has no connection and no secure layer.
    EXPECT_EQ("None", Security);
}

TEST_F(MessagingConnectionContextTest, TransportProtocolKeepsTheFirstAndResetsOnAConflict)
{
    // The first value is kept and repeating it changes nothing. A different one does not replace
    // it but drops back to etpAny, since the two reports contradict each other; a third report
    // would then start anew.
    m_pContext->SetTransportProtocol(etpUDP);
    EXPECT_EQ(etpUDP, m_pContext->GetTransportProtocol());
    m_pContext->SetTransportProtocol(etpUDP);
    EXPECT_EQ(etpUDP, m_pContext->GetTransportProtocol());
    m_pContext->SetTransportProtocol(etpTCP);
    EXPECT_EQ(etpAny, m_pContext->GetTransportProtocol());
    // The protocol noted for the peer does not touch the way messages are carried.
    EXPECT_EQ(emcStream, m_pContext->GetMessageCarrier());
}

TEST_F(MessagingConnectionContextTest, QueueMeasuresFollowTheConnection)
{
    // Without a connection there is no room to write, the round trip counts as very long, and the
    // saturation is -1, which cannot be mistaken for a real share.
    EXPECT_EQ(0, m_pContext->GetAvailableWriteQueueLength());
    EXPECT_EQ(1000000, m_pContext->GetLastRoundTripTime());
    EXPECT_DOUBLE_EQ(-1.0, m_pContext->GetQueueSaturation());
    EXPECT_TRUE(m_pContext->IsAvailableForFileData());
    Open(ecfTvxBin);
    m_pConnection->m_iWriteRoom = 0x30000;
    EXPECT_EQ(0x30000, m_pContext->GetAvailableWriteQueueLength());
    EXPECT_EQ(0, m_pContext->GetLastRoundTripTime());
    // 0x30000 is 196608 bytes of free room. The result fits a full queue of 262144 bytes: 1 -
    // 196608 / 262144 = 0.25.
    EXPECT_DOUBLE_EQ(0.25, m_pContext->GetQueueSaturation());
    EXPECT_TRUE(m_pContext->IsAvailableForFileData());
    // So little free room is not enough for file data, although the connection is open.
    m_pConnection->m_iWriteRoom = 3299;
    EXPECT_FALSE(m_pContext->IsAvailableForFileData());
}

// Both calls are made on purpose: the manager is told once, so a context ended by its reader and
// again by its owner is not counted twice.
TEST_F(MessagingConnectionContextTest, DisconnectEndsOnceAndTellsTheManager)
{
    Accept();
    CStickyPtr<CFakeConnectionObject> Connection = m_pConnection;
    m_pContext->Disconnect();
    m_pContext->Disconnect();
    EXPECT_TRUE(Connection->m_bDisconnected);
    EXPECT_EQ(1, m_pManager->m_iTerminations.load());
    EXPECT_FALSE(m_pContext->IsActive());
    CStickyPtr<IInternetConnection> Holder;
    // The context has let go of the connection, so a caller gets null and has to check for it.
    EXPECT_EQ(nullptr, m_pContext->GetConnection(Holder));
}

// The peer's side of the product's secure session: its packets are collected for the context.
class CSessionPeer : public ISecureSessionHandler
{
public:
    // The session keeps a pointer to this object, so the peer must stay where it was made.
    CSessionPeer() { m_Session.SetHandler(this); }
    // Collects the bytes and claims to have sent them all. The test hands m_Out to the context
    // when the next round begins.
    int SendSessionData(const uint8_t* pData, int32_t iLength, bool) override
    {
        m_Out.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
        return iLength;
    }
    void DeliverData(const uint8_t*, int32_t) override {}
    void LogInformation(const char*) override {}
    void ReportError(const char*) override {}
    // Hands the context's bytes from uiFrom on to the session, packet by packet.
    void Take(const std::string& Bytes, size_t& uiFrom)
    {
        // The length ends at the seventh byte, so fewer than 7 bytes cannot be judged yet.
        while (Bytes.size() >= uiFrom + 7)
        {
            // Bytes 3 to 6 hold the length, highest byte first: 00 00 01 20 gives 288. Each goes
            // through uint8_t first, because a signed char such as 0x90 would otherwise fill the
            // upper bits with ones.
            const uint32_t uiLength = (static_cast<uint32_t>(static_cast<uint8_t>(Bytes[uiFrom + 3])) << 24) |
                                      (static_cast<uint32_t>(static_cast<uint8_t>(Bytes[uiFrom + 4])) << 16) |
                                      (static_cast<uint32_t>(static_cast<uint8_t>(Bytes[uiFrom + 5])) << 8) |
                                      static_cast<uint8_t>(Bytes[uiFrom + 6]);
            // Returns without moving uiFrom, so a packet that has only partly arrived is looked at
            // again on the next call. A length below 17 is not handed on at all.
            if (uiLength < 17 || Bytes.size() < uiFrom + uiLength)
                return;
            m_Session.ReceiveSecurePacket(reinterpret_cast<const uint8_t*>(Bytes.data() + uiFrom),
                                          static_cast<int32_t>(uiLength));
            // uiFrom belongs to the caller and lasts over the rounds. The connection's output only
            // grows, so without it old packets would be given to the session again.
            uiFrom += uiLength;
        }
    }

    SecureSession m_Session;
    std::string m_Out;
};

TEST_F(MessagingConnectionContextTest, TheProductSecureSessionCarriesMessagesButIsNoSecureLink)
{
    // The real layer replaces the pass-through one, so the handshake and the encryption are
    // carried out by both sides.
    m_pManager->m_pSecureLayers = &CProductSecureLayersFactory::GetInstance();
    // The permitted round comes first. Handler names pile up in the shared manager, and the second
    // round is not meant to add one.
    for (const bool bInsecure : {true, false})
    {
        m_pManager->m_bInsecure = bInsecure;
        m_pContext = new CContextObject();
        m_pConnection = new CFakeConnectionObject();
        m_pContext->SetLogger(m_pLogger.Get());
        m_pContext->SetProtocolManager(m_pManager.Get());
        Accept();
        CSessionPeer Peer;
        const std::string Framed = Frame(EVENT_MESSAGE);
        // This gives the loop its first bytes; with m_Out empty it would not run at all.
        Peer.m_Session.SendSecurePacket(Framed.data(), static_cast<int32_t>(Framed.size()));
        size_t uiRead = 0;
        // Each round carries the peer's bytes to the context and the answers back. It ends when
        // the peer has nothing more to say, and the limit of 10 stops two sides that keep
        // answering each other.
        for (int i = 0; i < 10 && !Peer.m_Out.empty(); ++i)
        {
            m_pConnection->Feed(Peer.m_Out);
            Peer.m_Out.clear();
            // The result is left unchecked, because in the second round the pass that meets the
            // refused first byte returns false.
            m_pContext->Conversation();
            Peer.Take(m_pConnection->Output(), uiRead);
        }
        // The exchange is completed in both rounds: the refusal concerns what is carried inside
        // the session, not the session itself.
        EXPECT_EQ(SecureEncryptedData, Peer.m_Session.GetStage());
        std::string Security;
        m_pContext->GetSecurityName(Security);
        EXPECT_EQ("Random XOR", Security);
        // Its key stream is found in at most 2^23 tries: it counts as a plain link.
        EXPECT_FALSE(m_pContext->IsLinkSecure());
        if (bInsecure)
        {
            EXPECT_EQ(ecfTvxBin, m_pContext->GetConnectionFormat());
            EXPECT_EQ(std::vector<std::string>{"HandleCaptureDeviceEvent"}, Handlers());
        }
        else
        {
            EXPECT_EQ(ecfUnknown, m_pContext->GetConnectionFormat());
            // The logger serves both rounds, so the count of 1 also shows that the first round
            // wrote no such line.
            EXPECT_EQ(1, Logged("Insecure TVX connection ignored"));
        }
        m_pContext->Disconnect();
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
