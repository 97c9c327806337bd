// AMF0 values, RTMP chunks and the RTMP conversation over an in-memory connection.
#include <gtest/gtest.h>

#include "foundation/BufferedConnectionReader.h"
#include "foundation/StickyPtr.h"
#include "tests/protocol/WebHostFixture.h"

namespace tvx
{
namespace
{

using test::CFakeConnectionObject;
using test::CStandInWebHandlers;
using test::CTestWebHost;

// Takes integers so that values above 0x7F need no cast at the call, and appends one by one so
// that zero bytes are kept.
std::string Bytes(std::initializer_list<int> Values)
{
    std::string Result;
    for (int iValue : Values)
        Result += static_cast<char>(iValue);
    return Result;
}

// Encodes into a buffer of exactly iSize bytes. The encoder returns the offset behind its last
// byte, which is the length here because it starts at 0; a negative result becomes the text FAIL.
std::string Encode(const AMF0Value& Value, int iSize = 1000)
{
    std::vector<uint8_t> Buffer(static_cast<size_t>(iSize));
    int iEnd = Value.Encode(Buffer.data(), 0, iSize);
    return iEnd < 0 ? "FAIL"
                    : std::string(reinterpret_cast<const char*>(Buffer.data()), static_cast<size_t>(iEnd));
}

TEST(AMF0ValueTest, EncodingsOfEachKind)
{
    AMF0Value Number;
    Number.SetNumber(1.0);
    // The marker 0x00 is followed by the eight bytes of the double, highest byte first; 1.0 is 3F
    // F0 and six zeros.
    EXPECT_EQ(Encode(Number), Bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));

    AMF0Value Empty;
    Empty.SetObject(AMF0Object());
    // An object without properties is its marker and the end marker: an empty key (00 00) followed
    // by 09.
    EXPECT_EQ(Encode(Empty), Bytes({0x03, 0x00, 0x00, 0x09}));

    AMF0Object Data;
    AMF0Value Version;
    Version.SetString("3,5,7,7009");
    Data.AddProperty("version", std::move(Version));
    AMF0Value Ecma;
    Ecma.SetEcmaArray(nullptr, &Data);
    // The four count bytes are zero although a property follows; the end marker closes the array.
    // The key has a two-byte length but no type marker, unlike the string value behind it.
    EXPECT_EQ(Encode(Ecma), Bytes({0x08, 0, 0, 0, 0, 0x00, 0x07}) + "version" + Bytes({0x02, 0x00, 0x0A}) +
                                "3,5,7,7009" + Bytes({0x00, 0x00, 0x09}));

    AMF0Value Flag;
    Flag.SetBoolean(1);
    EXPECT_EQ(Encode(Flag), Bytes({0x01, 0x01}));
    AMF0ValueList List;
    AMF0Value Null;
    Null.SetNull();
    List.Add(std::move(Null));
    AMF0Value Strict;
    Strict.SetStrictArray(std::move(List));
    // A strict array has no end marker, so its count of 1 must be exact.
    EXPECT_EQ(Encode(Strict), Bytes({0x0A, 0, 0, 0, 1, 0x05}));
}

TEST(AMF0ValueTest, EncodingNeverPassesTheBufferSize)
{
    AMF0Value Text;
    Text.SetString("abcdef");
    // The string needs 1 marker byte, 2 length bytes and 6 characters, so 8 bytes are still too
    // few and 9 are enough.
    for (int iSize = 1; iSize < 9; ++iSize)
        EXPECT_EQ(Encode(Text, iSize), "FAIL") << iSize;
    EXPECT_EQ(Encode(Text, 9), Bytes({0x02, 0x00, 0x06}) + "abcdef");

    AMF0Object Object;
    AMF0Value One;
    One.SetNumber(1);
    Object.AddProperty("a", std::move(One));
    AMF0Value Holder;
    Holder.SetObject(std::move(Object));
    // Room for the property but not for the end marker.
    EXPECT_EQ(Encode(Holder, 15), "FAIL");
    // 1 byte for the object marker, 3 for the key, 9 for the number and 3 for the end marker make
    // 16.
    EXPECT_EQ(Encode(Holder, 16).size(), 16u);

    AMF0Value TooLong;
    // A string length has 16 bits, at most 65535. The buffer of 80000 has room for the text, so
    // the failure comes from the length.
    TooLong.SetStringFromString(std::string(70000, 'x'));
    EXPECT_EQ(Encode(TooLong, 80000), "FAIL");
}

TEST(AMF0ValueTest, DecodingEdges)
{
    std::string Input = Bytes({0x05, 0x06});
    AMF0ValueList List;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(Input.data());
    EXPECT_EQ(List.Decode(p, 0, 2), 2);
    ASSERT_EQ(List.GetCount(), 2u);
    EXPECT_EQ(List[0].GetType(), eamfNull);
    EXPECT_EQ(List[1].GetType(), eamfUndefined);

    struct SCase
    {
        const char* m_szName;
        std::string m_Bytes;
        bool m_bFails;
    };
    // Unsupported markers and values cut short must fail, while a container that ends early is
    // accepted with what it holds. The array claims 0x7FFFFFFF elements but has a single null, so
    // its count cannot be taken at face value.
    const SCase CASES[] = {
        {"reference", Bytes({0x07, 0x00, 0x01}), true},
        {"long string", Bytes({0x0C, 0, 0, 0, 1, 'a'}), true},
        {"short number", Bytes({0x00, 0x3F, 0xF0}), true},
        {"string past the end", Bytes({0x02, 0x00, 0x05, 'a', 'b'}), true},
        {"array count past the end", Bytes({0x0A, 0x7F, 0xFF, 0xFF, 0xFF, 0x05}), false},
        {"truncated object", Bytes({0x03, 0x00, 0x01, 'a', 0x05, 0x00, 0x05, 'b'}), false},
    };
    for (const SCase& Case : CASES)
    {
        AMF0Value Value;
        int iEnd = Value.Decode(reinterpret_cast<const uint8_t*>(Case.m_Bytes.data()), 0,
                                static_cast<int>(Case.m_Bytes.size()));
        EXPECT_EQ(iEnd < 0, Case.m_bFails) << Case.m_szName;
        // Success or not, the reported end must stay within the input, because a caller goes on
        // reading from there.
        EXPECT_LE(iEnd, static_cast<int>(Case.m_Bytes.size())) << Case.m_szName;
    }
    // The truncated object keeps its whole property.
    AMF0Value Truncated;
    // Index 5 is the truncated object, so keep it in step with the table. Its key "a" has a null
    // value; the next key claims 5 characters and has one, so it is dropped.
    std::string Bytes7 = CASES[5].m_Bytes;
    Truncated.Decode(reinterpret_cast<const uint8_t*>(Bytes7.data()), 0, static_cast<int>(Bytes7.size()));
    ASSERT_NE(Truncated.GetObject(), nullptr);
    EXPECT_EQ(Truncated.GetObject()->GetProperties().size(), 1u);
    EXPECT_NE(Truncated.GetObject()->Find("a"), nullptr);
}

TEST(AMF0ValueTest, DeepNestingIsRefusedNotRecursedInto)
{
    // Objects and strict arrays nested far deeper than any command: the decoder stops at its
    // bound instead of exhausting the stack.
    std::string Objects;
    std::string Arrays;
    for (int i = 0; i < 100000; ++i)
    {
        // The value of key "a" is the next object, so each round adds a level that is not closed;
        // the arrays below do the same with their single element.
        Objects += Bytes({0x03, 0x00, 0x01, 'a'});
        Arrays += Bytes({0x0A, 0, 0, 0, 1});
    }
    for (const std::string* pInput : {&Objects, &Arrays})
    {
        AMF0Value Value;
        EXPECT_LT(Value.Decode(reinterpret_cast<const uint8_t*>(pInput->data()), 0,
                               static_cast<int>(pInput->size())),
                  0);
    }
    // Within the bound, nesting round-trips.
    std::string Nested = Bytes({0x0A, 0, 0, 0, 1, 0x0A, 0, 0, 0, 1, 0x05});
    AMF0Value Value;
    EXPECT_EQ(
        Value.Decode(reinterpret_cast<const uint8_t*>(Nested.data()), 0, static_cast<int>(Nested.size())),
        static_cast<int>(Nested.size()));
    EXPECT_EQ(Encode(Value), Nested);
}

// Feeds raw chunk bytes to the packet reader. The packet and the header table are kept from one
// Read to the next, since a message may arrive over many calls and a later chunk may leave out
// fields that an earlier one on its stream gave.
class RtmpChunkTest : public ::testing::Test
{
protected:
    RtmpChunkTest()
        : m_Connection(new CFakeConnectionObject())
        , m_Reader(m_Connection.Get(), DEFAULT_READER_BUFFER_SIZE)
    {
    }
    int Read() { return m_Packet.RtmpChunkReader(m_Reader, m_aHeaders); }

    // Has to be declared before m_Reader, which is constructed on it.
    CStickyPtr<CFakeConnectionObject> m_Connection;
    CBufferedConnectionReader m_Reader;
    SRtmpPacket m_Packet;
    SRtmpChunkStreamHeader m_aHeaders[RTMP_CHUNK_STREAMS];
};

TEST_F(RtmpChunkTest, MessageAcrossChunksArrivingByteByByte)
{
    std::string Payload;
    for (int i = 0; i < 300; ++i)
        Payload += static_cast<char>(i * 7);
    // The length 0x00012C is 300, split at the chunk size of 128 into 128, 128 and 44 bytes. 0xC3
    // is format 3 on chunk stream 3: one byte that continues the message without repeating its
    // header.
    std::string Wire = Bytes({0x03, 0, 0, 0, 0x00, 0x01, 0x2C, 20, 1, 0, 0, 0}) + Payload.substr(0, 128) +
                       Bytes({0xC3}) + Payload.substr(128, 128) + Bytes({0xC3}) + Payload.substr(256);
    // Stops one byte short of the end. Each read before that must report pending and keep its
    // place, wherever in a header or payload the input breaks off.
    for (size_t i = 0; i + 1 < Wire.size(); ++i)
    {
        m_Connection->Feed(Wire.substr(i, 1));
        ASSERT_EQ(Read(), ercrPending) << i;
    }
    m_Connection->Feed(Wire.substr(Wire.size() - 1));
    ASSERT_EQ(Read(), ercrMessage);
    EXPECT_EQ(m_Packet.m_uiLength, 300u);
    EXPECT_EQ(m_Packet.m_uiTypeId, 20u);
    EXPECT_EQ(m_Packet.m_uiMessageStreamId, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_Packet.m_pPayload), 300), Payload);
}

TEST_F(RtmpChunkTest, RelativeHeaderKeepsTheStreamId)
{
    // The message stream id is sent lowest byte first, unlike the length and timestamp: 78 56 34
    // 12 reads as 0x12345678.
    m_Connection->Feed(Bytes({0x04, 0, 0, 10, 0, 0, 2, 9, 0x78, 0x56, 0x34, 0x12, 'a', 'b'}));
    ASSERT_EQ(Read(), ercrMessage);
    EXPECT_EQ(m_Packet.m_uiMessageStreamId, 0x12345678u);
    // 0x44 is format 1 on chunk stream 4, whose header has no stream id, so the id comes from the
    // message before. The timestamp is reported as sent, 5 and not 10 + 5.
    m_Connection->Feed(Bytes({0x44, 0, 0, 5, 0, 0, 3, 8, 'x', 'y', 'z'}));
    ASSERT_EQ(Read(), ercrMessage);
    EXPECT_EQ(m_Packet.m_uiMessageStreamId, 0x12345678u);
    EXPECT_EQ(m_Packet.m_uiTypeId, 8u);
    EXPECT_EQ(m_Packet.m_uiTimestamp, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_Packet.m_pPayload), 3), "xyz");
}

TEST_F(RtmpChunkTest, MessageOverTheLimitIsRefusedBeforeAllocation)
{
    // Only the header is fed, with a length of 0xFFFFFF, so the refusal cannot depend on payload
    // bytes.
    m_Connection->Feed(Bytes({0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 20, 0, 0, 0, 0}));
    EXPECT_EQ(Read(), ercrAllocationFailed);
}

TEST_F(RtmpChunkTest, HeaderWriting)
{
    SRtmpPacket Packet(2, 0, 4, 5, 0);
    uint8_t abyHeader[12];
    ASSERT_EQ(Packet.WriteChunkHeader(abyHeader), 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(abyHeader), 12),
              Bytes({0x02, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0}));
    // Format 1 sets 0x40 beside chunk stream 6, giving 0x46, and leaves out the four bytes of the
    // stream id, so 8 bytes remain of 12.
    Packet.InitRelativeHeader(6, 0x010203, 0x0A0B0C, 9);
    ASSERT_EQ(Packet.WriteChunkHeader(abyHeader), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(abyHeader), 8),
              Bytes({0x46, 1, 2, 3, 0x0A, 0x0B, 0x0C, 9}));
}

class RtmpConversationTest : public test::CWebHostTest
{
};

TEST_F(RtmpConversationTest, HandshakeInPiecesThenConnect)
{
    std::string C1(RTMP_HANDSHAKE_SIZE, '\0');
    // A changing pattern, so that an echo from a wrong offset would show.
    for (int i = 0; i < RTMP_HANDSHAKE_SIZE; ++i)
        C1[i] = static_cast<char>(i * 13 + 1);
    m_Connection->Feed(Bytes({0x03}) + C1.substr(0, 700));
    EXPECT_TRUE(m_Host.Conversation());
    EXPECT_EQ(NewOutput(), Bytes({0x03}));
    // 700 + 835 is 1535, one byte short of the whole C1. The version byte was answered at once,
    // but S1 and S2 have to wait for the rest.
    m_Connection->Feed(C1.substr(700, 835));
    EXPECT_TRUE(m_Host.Conversation());
    EXPECT_EQ(NewOutput(), "");
    m_Connection->Feed(C1.substr(1535));
    EXPECT_TRUE(m_Host.Conversation());
    std::string Answer = NewOutput();
    ASSERT_EQ(Answer.size(), 2u * RTMP_HANDSHAKE_SIZE);
    const uint8_t* pS1 = m_Host.GetRtmpConversation()->GetS1();
    EXPECT_EQ(Answer.substr(0, RTMP_HANDSHAKE_SIZE),
              std::string(reinterpret_cast<const char*>(pS1), RTMP_HANDSHAKE_SIZE));
    EXPECT_EQ(Answer.substr(4, 4), std::string(4, '\0'));
    std::string S2 = Answer.substr(RTMP_HANDSHAKE_SIZE);
    // S2 repeats C1 except for bytes 4 to 7, which the comparison skips because the answering side
    // puts its own time there.
    EXPECT_EQ(S2.substr(0, 4), C1.substr(0, 4));
    EXPECT_EQ(S2.substr(8), C1.substr(8));

    // C2, then a connect command in two chunks.
    AMF0ValueList Command;
    AMF0Value Name;
    Name.SetString("connect");
    Command.Add(std::move(Name));
    AMF0Value Transaction;
    Transaction.SetNumber(1);
    Command.Add(std::move(Transaction));
    AMF0Object Properties;
    AMF0Value App;
    App.SetString("live");
    Properties.AddProperty("app", std::move(App));
    AMF0Value TcUrl;
    // The long address brings the command to 167 bytes, which makes a second chunk of 39
    // necessary; the hand-made framing below relies on a length above 128 and up to 256.
    TcUrl.SetStringFromString("rtmp://127.0.0.1/live/" + std::string(100, 'x'));
    Properties.AddProperty("tcUrl", std::move(TcUrl));
    AMF0Value Object;
    Object.SetObject(std::move(Properties));
    Command.Add(std::move(Object));
    uint8_t abyPayload[400];
    int iLength = Command.Encode(abyPayload, 0, sizeof(abyPayload));
    ASSERT_GT(iLength, 128);
    std::string Payload(reinterpret_cast<char*>(abyPayload), static_cast<size_t>(iLength));
    std::string Message = Bytes({0x03, 0, 0, 0, 0, iLength >> 8, iLength & 0xFF, 20, 0, 0, 0, 0}) +
                          Payload.substr(0, 128) + Bytes({0xC3}) + Payload.substr(128);
    // C2 is filler rather than a copy of S1. The command comes right behind it, so a single pass
    // has to finish the handshake and handle the message.
    m_Connection->Feed(std::string(RTMP_HANDSHAKE_SIZE, 'c') + Message);
    EXPECT_TRUE(m_Host.Conversation());
    EXPECT_TRUE(m_Host.m_bConnected);
    auto Calls = m_Handlers.Calls();
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].m_Name, "RTMP 20");
    EXPECT_EQ(Calls[0].m_Url, "connect");
    EXPECT_EQ(Calls[0].m_Body, "live");

    std::string Replies = NewOutput();
    // The first reply is a window acknowledgement size (type 5) on chunk stream 2, with the value
    // 0x001312D0, or 1250000.
    EXPECT_EQ(Replies.substr(0, 16), Bytes({0x02, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0x00, 0x13, 0x12, 0xD0}));
    size_t uResult = Replies.find(Bytes({0x02, 0x00, 0x07}) + "_result");
    ASSERT_NE(uResult, std::string::npos);
    // The name takes 3 + 7 = 10 bytes; behind it stands the transaction number 1 that the connect
    // command was sent with.
    EXPECT_EQ(Replies.substr(uResult + 10, 9), Bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m_Host.GetRtmpConversation()->GetOutputChunkSize(), 4096u);
}

TEST_F(RtmpConversationTest, OutputChunking)
{
    CRtmpConversation* pRtmp = m_Host.GetRtmpConversation();
    std::string Payload300(300, 'a');
    // No connect has run on this host, so output is still cut at 128 bytes.
    ASSERT_TRUE(pRtmp->SendRtmpCommand(reinterpret_cast<const uint8_t*>(Payload300.data()), 300, 0));
    std::string Out = NewOutput();
    EXPECT_EQ(Out, Bytes({0x03, 0, 0, 0, 0x00, 0x01, 0x2C, 20, 0, 0, 0, 0}) + std::string(128, 'a') +
                       Bytes({0xC3}) + std::string(128, 'a') + Bytes({0xC3}) + std::string(44, 'a'));

    // The new size applies to the messages after this one: 10000 bytes then go out as 4096, 4096
    // and 1808, with a 12-byte header and two continuation bytes.
    ASSERT_TRUE(pRtmp->SendRtmpSetChunkSize(4096));
    EXPECT_EQ(NewOutput(), Bytes({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0x10, 0}));
    std::string Payload(10000, 'b');
    ASSERT_TRUE(pRtmp->SendRtmpCommand(reinterpret_cast<const uint8_t*>(Payload.data()), 10000, 0));
    Out = NewOutput();
    ASSERT_EQ(Out.size(), 12u + 4096 + 1 + 4096 + 1 + 1808);
    EXPECT_EQ(static_cast<uint8_t>(Out[12 + 4096]), 0xC3);
    EXPECT_EQ(static_cast<uint8_t>(Out[12 + 4096 + 1 + 4096]), 0xC3);
}

TEST_F(RtmpConversationTest, RepliesThatDoNotFitAreNotSent)
{
    CRtmpConversation* pRtmp = m_Host.GetRtmpConversation();
    std::string Long(600, 'n');
    // A reply that is too long must leave no partial output behind, and the shorter ones after it
    // must still go out.
    EXPECT_FALSE(pRtmp->SendRtmpPublish(Long.c_str(), "live", 1));
    EXPECT_EQ(NewOutput(), "");
    EXPECT_TRUE(pRtmp->SendRtmpPublish("stream", "live", 1));
    EXPECT_TRUE(pRtmp->SendRtmpSampleAccess(1));
    EXPECT_TRUE(pRtmp->SendRtmpPlayStart(5, 1));
    EXPECT_NE(NewOutput().find("timecodeOffset"), std::string::npos);
}

} // namespace
} // namespace tvx
