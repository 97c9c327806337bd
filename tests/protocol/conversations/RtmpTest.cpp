// AMF0 values, RTMP chunks and the RTMP conversation over an in-memory connection.
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/BufferedConnectionReader.h"
#include "foundation/StickyPtr.h"
#include "tests/protocol/WebHostFixture.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CFakeConnectionObject;
using test::CStandInWebHandlers;
using test::CTestWebHost;

// Builds the string by appending, so zero bytes inside a message survive, where a plain string
// literal would end at the first one. Values above 127 are narrowed to the same bit pattern, which
// lets expected bytes be written in hex.
std::string Bytes(std::initializer_list<int> Values)
{
    std::string Result;
    for (int iValue : Values)
        Result += static_cast<char>(iValue);
    return Result;
}

// The buffer is exactly iSize bytes, so that limit is also the real end of the memory. Encoding
// starts at offset 0, which makes the returned end offset the encoded length. A negative result
// becomes "FAIL", so success and refusal can be compared with the same string check.
std::string Encode(const AMF0Value& Value, int iSize = 1000)
{
    std::vector<uint8_t> Buffer(static_cast<size_t>(iSize));
    int iEnd = Value.Encode(Buffer.data(), 0, iSize);
    return iEnd < 0 ? "FAIL"
                    : std::string(reinterpret_cast<const char*>(Buffer.data()), static_cast<size_t>(iEnd));
}

TEST(AMF0ValueTest, EncodingsOfEachKind)
{
    // A number is marker 0x00 followed by the double in big-endian order: 1.0 is 3F F0 and six
    // zero bytes.
    AMF0Value Number;
    Number.SetNumber(1.0);
    EXPECT_EQ(Encode(Number), Bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));

    // Even without properties an object is closed by an empty key (00 00) and the end marker 09.
    AMF0Value Empty;
    Empty.SetObject(AMF0Object());
    EXPECT_EQ(Encode(Empty), Bytes({0x03, 0x00, 0x00, 0x09}));

    // The four count bytes after marker 0x08 are expected to be 0 although one property follows,
    // so the array's end is found from the 00 00 09 marker. The lengths are 7 for the key and
    // 0x0A, ten characters, for the value.
    AMF0Object Data;
    AMF0Value Version;
    Version.SetString("3,5,7,7009");
    Data.AddProperty("version", std::move(Version));
    AMF0Value Ecma;
    Ecma.SetEcmaArray(nullptr, &Data);
    EXPECT_EQ(Encode(Ecma), Bytes({0x08, 0, 0, 0, 0, 0x00, 0x07}) + "version" + Bytes({0x02, 0x00, 0x0A}) +
                                "3,5,7,7009" + Bytes({0x00, 0x00, 0x09}));

    AMF0Value Flag;
    Flag.SetBoolean(1);
    EXPECT_EQ(Encode(Flag), Bytes({0x01, 0x01}));
    // A strict array, unlike the two kinds above, has a real count and no end marker: 0A, count 1,
    // then the null as the single byte 05.
    AMF0ValueList List;
    AMF0Value Null;
    Null.SetNull();
    List.Add(std::move(Null));
    AMF0Value Strict;
    Strict.SetStrictArray(std::move(List));
    EXPECT_EQ(Encode(Strict), Bytes({0x0A, 0, 0, 0, 1, 0x05}));
}

TEST(AMF0ValueTest, EncodingNeverPassesTheBufferSize)
{
    // Marker, two length bytes and six characters need 9 bytes, so sizes 1 to 8 must fail and 9
    // must fit exactly.
    AMF0Value Text;
    Text.SetString("abcdef");
    for (int iSize = 1; iSize < 9; ++iSize)
        EXPECT_EQ(Encode(Text, iSize), "FAIL") << iSize;
    EXPECT_EQ(Encode(Text, 9), Bytes({0x02, 0x00, 0x06}) + "abcdef");

    // The sizes add up to 16: object marker 1, key "a" with its length 3, number 9, end marker 3.
    AMF0Object Object;
    AMF0Value One;
    One.SetNumber(1);
    Object.AddProperty("a", std::move(One));
    AMF0Value Holder;
    Holder.SetObject(std::move(Object));
    // Room for the property but not for the end marker.
    EXPECT_EQ(Encode(Holder, 15), "FAIL");
    EXPECT_EQ(Encode(Holder, 16).size(), 16u);

    // 70000 characters exceed the 65535 that a 16-bit string length can hold. The buffer has room
    // to spare, so the refusal comes from the length, and no switch to the long string kind is
    // expected.
    AMF0Value TooLong;
    TooLong.SetStringFromString(std::string(70000, 'x'));
    EXPECT_EQ(Encode(TooLong, 80000), "FAIL");
}

TEST(AMF0ValueTest, DecodingEdges)
{
    // Null and undefined are one marker byte each, so the list takes both and returns the end
    // offset 2.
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
    // The first two inputs are complete but of kinds the decoder refuses. The next two promise
    // more bytes than they have: a number with 2 of its 8 bytes, and a string of 5 with 2 present.
    // The last two end early inside a container, which is accepted: the array claims 0x7FFFFFFF
    // elements but holds one null, and the object stops within its second key.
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
        // This holds for failures too, since they are negative. For the accepted short inputs it
        // shows that the returned offset never runs past the data.
        EXPECT_LE(iEnd, static_cast<int>(Case.m_Bytes.size())) << Case.m_szName;
    }
    // The truncated object keeps its whole property.
    AMF0Value Truncated;
    // Index 5 is the "truncated object" row, so adding or moving rows above it means changing this
    // index. The input is "a" with a null value, then a key that claims 5 bytes but has only 'b'.
    // Only "a" is kept.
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
    // Each round opens one more level: an object whose property "a" is the next object, and an
    // array whose single element is the next array. Nothing is ever closed, so the depth reaches
    // 100000.
    for (int i = 0; i < 100000; ++i)
    {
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
    // The input is an array holding an array holding null. Decoding must use all 11 bytes, and
    // encoding the result must give the same bytes back.
    AMF0Value Value;
    EXPECT_EQ(
        Value.Decode(reinterpret_cast<const uint8_t*>(Nested.data()), 0, static_cast<int>(Nested.size())),
        static_cast<int>(Nested.size()));
    EXPECT_EQ(Encode(Value), Nested);
}

class RtmpChunkTest : public ::testing::Test
{
protected:
    RtmpChunkTest()
        : m_Connection(new CFakeConnectionObject())
        , m_Reader(m_Connection.Get(), DEFAULT_READER_BUFFER_SIZE)
    {
    }
    // One call yields at most one message. On ercrPending the unfinished state stays in the
    // members, so the next call continues after more bytes are fed.
    int Read() { return m_Packet.RtmpChunkReader(m_Reader, m_Streams); }

    // Must stay declared before m_Reader: members are initialized in declaration order, and the
    // reader is constructed with this object's pointer.
    CStickyPtr<CFakeConnectionObject> m_Connection;
    CBufferedConnectionReader m_Reader;
    SRtmpPacket m_Packet;
    SRtmpChunkStreams m_Streams;
};

TEST_F(RtmpChunkTest, MessageAcrossChunksArrivingByteByByte)
{
    // Multiplying by 7 makes the bytes run through all 256 values before repeating, and bytes 128
    // apart differ, so a lost byte or swapped chunks would show in the final comparison.
    std::string Payload;
    for (int i = 0; i < 300; ++i)
        Payload += static_cast<char>(i * 7);
    // The length 0x00012C is 300, sent as pieces of 128, 128 and 44. The later pieces are preceded
    // by 0xC3 alone, which is format 3 on chunk stream 3.
    std::string Wire = Bytes({0x03, 0, 0, 0, 0x00, 0x01, 0x2C, 20, 1, 0, 0, 0}) + Payload.substr(0, 128) +
                       Bytes({0xC3}) + Payload.substr(128, 128) + Bytes({0xC3}) + Payload.substr(256);
    // The last byte is held back, so every cut, including those inside the 12-byte header and
    // around the 0xC3 bytes, has to report pending.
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
    // The message stream id is little-endian, unlike the other header fields: 78 56 34 12 reads as
    // 0x12345678.
    m_Connection->Feed(Bytes({0x04, 0, 0, 10, 0, 0, 2, 9, 0x78, 0x56, 0x34, 0x12, 'a', 'b'}));
    ASSERT_EQ(Read(), ercrMessage);
    EXPECT_EQ(m_Packet.m_uiMessageStreamId, 0x12345678u);
    // 0x44 is format 1 on chunk stream 4. Its header ends after the type, so the message stream id
    // must come from the previous message on that chunk stream.
    m_Connection->Feed(Bytes({0x44, 0, 0, 5, 0, 0, 3, 8, 'x', 'y', 'z'}));
    ASSERT_EQ(Read(), ercrMessage);
    EXPECT_EQ(m_Packet.m_uiMessageStreamId, 0x12345678u);
    EXPECT_EQ(m_Packet.m_uiTypeId, 8u);
    // The packet reports the timestamp field as sent, 5, and not the sum with the earlier 10.
    EXPECT_EQ(m_Packet.m_uiTimestamp, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_Packet.m_pPayload), 3), "xyz");
}

TEST_F(RtmpChunkTest, MessageOverTheLimitIsRefusedBeforeAllocation)
{
    // The header announces 0xFFFFFF bytes (16777215) and no payload follows, so the refusal can
    // only be based on the header.
    m_Connection->Feed(Bytes({0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 20, 0, 0, 0, 0}));
    EXPECT_EQ(Read(), ercrAllocationFailed);
}

TEST_F(RtmpChunkTest, HeaderWriting)
{
    // A full header takes 12 bytes: chunk stream 2, length 4, type 5, and zeros for timestamp and
    // message stream.
    SRtmpPacket Packet(2, 0, 4, 5, 0);
    uint8_t abyHeader[12];
    ASSERT_EQ(Packet.WriteChunkHeader(abyHeader), 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(abyHeader), 12),
              Bytes({0x02, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0}));
    // The relative form is 8 bytes because the message stream id is left out. 0x46 is format 1 (1
    // << 6) plus chunk stream 6, and timestamp and length take three big-endian bytes each.
    Packet.InitRelativeHeader(6, 0x010203, 0x0A0B0C, 9);
    ASSERT_EQ(Packet.WriteChunkHeader(abyHeader), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(abyHeader), 8),
              Bytes({0x46, 1, 2, 3, 0x0A, 0x0B, 0x0C, 9}));
}

// Chunk headers for the tables below.
std::string BasicHeader(int iFmt, int iId)
{
    // Ids must be 2 or more, because 0 and 1 in the low six bits announce the longer forms.
    if (iId < 64)
        return Bytes({(iFmt << 6) | iId});
    // One extra byte holds the id minus 64, which covers 64 to 319: 319 gives 0xFF.
    if (iId < 320)
        return Bytes({iFmt << 6, iId - 64});
    // Here the id minus 64 takes two bytes, low byte first: 320 gives 00 01, and 65599, the
    // highest id, gives FF FF.
    return Bytes({(iFmt << 6) | 1, (iId - 64) & 0xFF, (iId - 64) >> 8});
}

// Only the low 16 bits of uiStream are written and the length has three bytes, so callers must
// keep to those ranges.
std::string Fmt0(int iId, uint32_t uiTimestamp, int iLength, int iType, uint32_t uiStream)
{
    // A timestamp of 0xFFFFFF or more does not fit beside the marker value 0xFFFFFF, so the field
    // holds the marker and the real value follows the header. 0x12345678 becomes FF FF FF in the
    // field and 12 34 56 78 at the end.
    bool bExtended = uiTimestamp >= 0xFFFFFF;
    uint32_t uiField = bExtended ? 0xFFFFFF : uiTimestamp;
    std::string Header =
        BasicHeader(0, iId) +
        Bytes({static_cast<int>(uiField >> 16), static_cast<int>((uiField >> 8) & 0xFF),
               static_cast<int>(uiField & 0xFF), iLength >> 16, (iLength >> 8) & 0xFF, iLength & 0xFF, iType,
               static_cast<int>(uiStream & 0xFF), static_cast<int>((uiStream >> 8) & 0xFF), 0, 0});
    if (bExtended)
        Header += Bytes({static_cast<int>(uiTimestamp >> 24), static_cast<int>((uiTimestamp >> 16) & 0xFF),
                         static_cast<int>((uiTimestamp >> 8) & 0xFF), static_cast<int>(uiTimestamp & 0xFF)});
    return Header;
}

// The pattern repeats every 26 bytes, which does not divide 128, so neighbouring chunks differ and
// a wrong order would be noticed.
std::string Filled(size_t uLength, char chFirst)
{
    std::string Text;
    for (size_t i = 0; i < uLength; ++i)
        Text += static_cast<char>(chFirst + i % 26);
    return Text;
}

struct SChunkCase
{
    const char* m_szName;
    std::string m_Wire;
    // Each message expected in order: chunk stream, type, message stream, payload.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, std::string>> m_Messages;
    // The result that ends the reading: ercrPending when all input was used up, otherwise the
    // error that stopped it.
    int m_iLastResult;
};

TEST_F(RtmpChunkTest, ChunkStreamsKeepTheirOwnState)
{
    // The lengths are chosen around the initial chunk size of 128: 30 fits in one chunk, 300 needs
    // three and 200 needs two.
    const std::string Play = Filled(30, 'p');
    const std::string Long = Filled(300, 'a');
    const std::string Media = Filled(200, 'm');
    // Event type 3, stream 1 and a buffer length of 0x0BB8, which is 3000 milliseconds.
    const std::string BufferLength = Bytes({0, 3, 0, 0, 0, 1, 0, 0, 0x0B, 0xB8});
    // Sets the chunk size to 0x1000, or 4096.
    const std::string ChunkSize = Bytes({0, 0, 0x10, 0});
    std::vector<SChunkCase> Cases;
    // What rtmpdump sends after createStream: play on stream 8, then Set Buffer Length on stream 2
    // whose later repeats are format-3 chunks of that stream.
    Cases.push_back({"play then buffer length",
                     Fmt0(2, 0, 10, 4, 0) + BufferLength + Fmt0(8, 0, 30, 20, 1) + Play + BasicHeader(3, 2) +
                         BufferLength,
                     {{2, 4, 0, BufferLength}, {8, 20, 1, Play}, {2, 4, 0, BufferLength}},
                     ercrPending});
    // The short message on stream 2 arrives between chunks of stream 3, so it is complete first.
    // Stream 3 must then go on at byte 128 with its own length and type.
    Cases.push_back({"interleaved",
                     Fmt0(3, 0, 300, 20, 0) + Long.substr(0, 128) + Fmt0(2, 0, 10, 4, 0) + BufferLength +
                         BasicHeader(3, 3) + Long.substr(128, 128) + BasicHeader(3, 3) + Long.substr(256),
                     {{2, 4, 0, BufferLength}, {3, 20, 0, Long}},
                     ercrPending});
    // The new size has to apply to the very next message: its 300 bytes come in one piece with no
    // format-3 header, which a reader still at 128 would misread.
    Cases.push_back({"chunk size before connect",
                     Fmt0(2, 0, 4, 1, 0) + ChunkSize + Fmt0(3, 0, 300, 20, 0) + Long,
                     {{2, 1, 0, ChunkSize}, {3, 20, 0, Long}},
                     ercrPending});
    // The four timestamp bytes after the format-3 header belong to the header. Taken as payload,
    // they would shift the remaining 72 bytes of media.
    Cases.push_back({"extended timestamps, repeated in format-3 chunks",
                     Fmt0(6, 0x12345678, 200, 9, 1) + Media.substr(0, 128) + BasicHeader(3, 6) +
                         Bytes({0x12, 0x34, 0x56, 0x78}) + Media.substr(128),
                     {{6, 9, 1, Media}},
                     ercrPending});
    // The ids lie on the edges of the encodings: 64 and 319 for two bytes, 320 and 65599 for
    // three.
    Cases.push_back(
        {"two- and three-byte basic headers",
         Fmt0(64, 0, 30, 20, 0) + Play + Fmt0(319, 0, 10, 4, 0) + BufferLength + Fmt0(320, 0, 30, 20, 0) +
             Play + Fmt0(65599, 0, 10, 4, 0) + BufferLength,
         {{64, 20, 0, Play}, {319, 4, 0, BufferLength}, {320, 20, 0, Play}, {65599, 4, 0, BufferLength}},
         ercrPending});
    Cases.push_back({"format 3 without a message before", BasicHeader(3, 5) + "abc", {}, ercrProtocolError});
    // Format 2 carries only a timestamp. Length and type would have to come from an earlier
    // message on stream 5, and there is none.
    Cases.push_back({"format 2 without a length before",
                     BasicHeader(2, 5) + Bytes({0, 0, 1}) + "abc",
                     {},
                     ercrProtocolError});
    // The request is complete, yet it is expected as an error and not as a message.
    Cases.push_back({"chunk size 0", Fmt0(2, 0, 4, 1, 0) + Bytes({0, 0, 0, 0}), {}, ercrProtocolError});
    // Fills the table with ids from 2 upwards. Their messages are all finished, but the streams
    // still count, so one more new id is refused. This relies on MAX_RTMP_CHUNK_STREAMS being
    // below 999; otherwise 1000 would be among the ids already used.
    std::string ManyStreams;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, std::string>> ManyMessages;
    for (int iId = 2; iId < 2 + static_cast<int>(MAX_RTMP_CHUNK_STREAMS); ++iId)
    {
        ManyStreams += Fmt0(iId, 0, 10, 4, 0) + BufferLength;
        ManyMessages.emplace_back(iId, 4, 0, BufferLength);
    }
    Cases.push_back({"too many chunk streams", ManyStreams + Fmt0(1000, 0, 10, 4, 0) + BufferLength,
                     ManyMessages, ercrProtocolError});
    for (const SChunkCase& Case : Cases)
    {
        // Whole, and one byte at a time.
        for (bool bByteByByte : {false, true})
        {
            // Each run gets its own connection, reader, packet and streams instead of the
            // fixture's, so no header state or chunk size carries over from another case.
            CStickyPtr<CFakeConnectionObject> Connection(new CFakeConnectionObject());
            CBufferedConnectionReader Reader(Connection.Get(), DEFAULT_READER_BUFFER_SIZE);
            SRtmpPacket Packet;
            SRtmpChunkStreams Streams;
            size_t uFed = 0;
            size_t uMessage = 0;
            int iResult = ercrPending;
            // Reads before feeding, and feeds only on ercrPending. Several messages that arrived
            // in one piece are thus all taken out before more input is added.
            while (true)
            {
                iResult = Packet.RtmpChunkReader(Reader, Streams);
                if (iResult == ercrMessage)
                {
                    ASSERT_LT(uMessage, Case.m_Messages.size()) << Case.m_szName;
                    const auto& Expected = Case.m_Messages[uMessage++];
                    EXPECT_EQ(Packet.m_uiChunkStreamId, std::get<0>(Expected)) << Case.m_szName;
                    EXPECT_EQ(Packet.m_uiTypeId, std::get<1>(Expected)) << Case.m_szName;
                    EXPECT_EQ(Packet.m_uiMessageStreamId, std::get<2>(Expected)) << Case.m_szName;
                    EXPECT_EQ(
                        std::string(reinterpret_cast<const char*>(Packet.m_pPayload), Packet.m_uiLength),
                        std::get<3>(Expected))
                        << Case.m_szName;
                    continue;
                }
                if (iResult != ercrPending || uFed == Case.m_Wire.size())
                    break;
                size_t uPiece = bByteByByte ? 1 : Case.m_Wire.size();
                Connection->Feed(Case.m_Wire.substr(uFed, uPiece));
                uFed += uPiece;
            }
            EXPECT_EQ(uMessage, Case.m_Messages.size()) << Case.m_szName;
            EXPECT_EQ(iResult, Case.m_iLastResult) << Case.m_szName;
            // When the input ended cleanly every message was complete, so no bytes may still be
            // counted as pending. After an error a partial message may remain, so nothing is
            // checked.
            if (iResult == ercrPending)
            {
                EXPECT_EQ(Streams.m_iPendingBytes, 0) << Case.m_szName;
            }
        }
    }
}

TEST_F(RtmpChunkTest, MemoryIsReservedAsChunksArrive)
{
    // A message announcing 4 MiB reserves about what came, not what was announced.
    m_Connection->Feed(Fmt0(3, 0, MAX_RTMP_MESSAGE_LENGTH, 9, 1) + Filled(128, 'x'));
    EXPECT_EQ(Read(), ercrPending);
    EXPECT_LE(m_Streams.m_iPendingBytes, 128);
    // Partial messages on many streams together stay under their bound.
    int iResult = ercrPending;
    // Starts at 4 because stream 3 still holds the partial message from above. Every round uses a
    // new stream, so the partial messages add up until the reader refuses.
    for (int iId = 4; iId < 200 && iResult == ercrPending; ++iId)
    {
        std::string Wire = Fmt0(iId, 0, MAX_RTMP_MESSAGE_LENGTH, 9, 1);
        // Sends 512 KiB of the announced 4 MiB, so no message completes. The first chunk follows
        // the full header directly, and each later one needs a format-3 header.
        for (uint32_t i = 0; i < 512 * 1024 / RTMP_INPUT_CHUNK_SIZE; ++i)
            Wire += (i == 0 ? "" : BasicHeader(3, iId)) + Filled(RTMP_INPUT_CHUNK_SIZE, 'y');
        m_Connection->Feed(Wire);
        iResult = Read();
    }
    EXPECT_EQ(iResult, ercrAllocationFailed);
    // The count must respect the bound even after the refusal, so the bytes that were turned down
    // are not included.
    EXPECT_LE(m_Streams.m_iPendingBytes, MAX_RTMP_PENDING_BYTES);
}

class RtmpConversationTest : public test::CWebHostTest
{
};

TEST_F(RtmpConversationTest, ChunkFailureEndsTheConversationAndMessagesLeaveInOneSend)
{
    CRtmpConversation* pRtmp = m_Host.GetRtmpConversation();
    // Each message is one send, however many chunks it has.
    std::string Payload(10000, 'c');
    // Sends are compared with this starting count, so earlier output does not matter. The 10000
    // bytes need many chunks at the initial size but may raise the count by one only.
    int iSends = m_Host.m_iRawSends;
    ASSERT_TRUE(pRtmp->SendRtmpCommand(reinterpret_cast<const uint8_t*>(Payload.data()), 10000, 0));
    EXPECT_EQ(m_Host.m_iRawSends, iSends + 1);
    ASSERT_TRUE(pRtmp->SendRtmpSampleAccess(1));
    EXPECT_EQ(m_Host.m_iRawSends, iSends + 2);
    // Drops what was sent so far.
    NewOutput();

    // The version byte, C1 and C2 come together, which completes the handshake, so the bytes fed
    // next are read as chunks.
    std::string C1(RTMP_HANDSHAKE_SIZE, 'h');
    Feed(Bytes({0x03}) + C1 + std::string(RTMP_HANDSHAKE_SIZE, 'c'));
    ASSERT_FALSE(m_Host.m_bDisconnected);
    // A format-3 chunk of a stream that never had a header cannot be placed.
    m_Connection->Feed(BasicHeader(3, 9) + "garbage");
    // Conversation returns false once the connection is to end. No message was completed, so the
    // handlers must not have been called.
    EXPECT_FALSE(m_Host.Conversation());
    EXPECT_TRUE(m_Host.m_bDisconnected);
    EXPECT_TRUE(m_Handlers.Calls().empty());
}

TEST_F(RtmpConversationTest, HandshakeInPiecesThenConnect)
{
    // The pattern varies from byte to byte, so an echo that is shifted or cut would not match.
    std::string C1(RTMP_HANDSHAKE_SIZE, '\0');
    for (int i = 0; i < RTMP_HANDSHAKE_SIZE; ++i)
        C1[i] = static_cast<char>(i * 13 + 1);
    // Version byte plus the first 700 bytes of C1: the version is answered at once, without
    // waiting for the rest.
    m_Connection->Feed(Bytes({0x03}) + C1.substr(0, 700));
    EXPECT_TRUE(m_Host.Conversation());
    EXPECT_EQ(NewOutput(), Bytes({0x03}));
    // 700 + 835 is 1535, one byte short of a full C1, so nothing may be sent yet.
    m_Connection->Feed(C1.substr(700, 835));
    EXPECT_TRUE(m_Host.Conversation());
    EXPECT_EQ(NewOutput(), "");
    m_Connection->Feed(C1.substr(1535));
    EXPECT_TRUE(m_Host.Conversation());
    std::string Answer = NewOutput();
    // The last byte releases S1 and S2 together. The version byte is not repeated.
    ASSERT_EQ(Answer.size(), 2u * RTMP_HANDSHAKE_SIZE);
    const uint8_t* pS1 = m_Host.GetRtmpConversation()->GetS1();
    EXPECT_EQ(Answer.substr(0, RTMP_HANDSHAKE_SIZE),
              std::string(reinterpret_cast<const char*>(pS1), RTMP_HANDSHAKE_SIZE));
    EXPECT_EQ(Answer.substr(4, 4), std::string(4, '\0'));
    std::string S2 = Answer.substr(RTMP_HANDSHAKE_SIZE);
    // S2 returns C1 except for bytes 4 to 7, which are left out of the comparison.
    EXPECT_EQ(S2.substr(0, 4), C1.substr(0, 4));
    EXPECT_EQ(S2.substr(8), C1.substr(8));

    // C2, then a connect command in two chunks.
    AMF0ValueList Command;
    // The order in the list is the order on the wire: command name, transaction number, then the
    // object with the properties.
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
    // The 100 extra characters push the command over 128 bytes, so that it needs a second chunk.
    TcUrl.SetStringFromString("rtmp://127.0.0.1/live/" + std::string(100, 'x'));
    Properties.AddProperty("tcUrl", std::move(TcUrl));
    AMF0Value Object;
    Object.SetObject(std::move(Properties));
    Command.Add(std::move(Object));
    uint8_t abyPayload[400];
    int iLength = Command.Encode(abyPayload, 0, sizeof(abyPayload));
    ASSERT_GT(iLength, 128);
    std::string Payload(reinterpret_cast<char*>(abyPayload), static_cast<size_t>(iLength));
    // Only two length bytes are filled in, which is enough because the payload buffer holds 400
    // bytes.
    std::string Message = Bytes({0x03, 0, 0, 0, 0, iLength >> 8, iLength & 0xFF, 20, 0, 0, 0, 0}) +
                          Payload.substr(0, 128) + Bytes({0xC3}) + Payload.substr(128);
    // C2 and the command arrive in one piece, so a single Conversation call has to finish the
    // handshake and go on to the message.
    m_Connection->Feed(std::string(RTMP_HANDSHAKE_SIZE, 'c') + Message);
    EXPECT_TRUE(m_Host.Conversation());
    EXPECT_TRUE(m_Host.m_bConnected);
    auto Calls = m_Handlers.Calls();
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].m_Name, "RTMP 20");
    EXPECT_EQ(Calls[0].m_Url, "connect");
    EXPECT_EQ(Calls[0].m_Body, "live");

    std::string Replies = NewOutput();
    // The first reply is a type 5 message on chunk stream 2 with the value 0x001312D0, which is
    // 1250000.
    EXPECT_EQ(Replies.substr(0, 16), Bytes({0x02, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0x00, 0x13, 0x12, 0xD0}));
    // Searches with the string marker and length 7 included. That prefix and the name take 10
    // bytes, so the number compared at offset 10 is the transaction number 1 from the request.
    size_t uResult = Replies.find(Bytes({0x02, 0x00, 0x07}) + "_result");
    ASSERT_NE(uResult, std::string::npos);
    EXPECT_EQ(Replies.substr(uResult + 10, 9), Bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m_Host.GetRtmpConversation()->GetOutputChunkSize(), 4096u);
}

TEST_F(RtmpConversationTest, OutputChunking)
{
    CRtmpConversation* pRtmp = m_Host.GetRtmpConversation();
    std::string Payload300(300, 'a');
    // At the initial output size of 128 the payload is split into 128, 128 and 44 bytes, with 0xC3
    // before the second and third.
    ASSERT_TRUE(pRtmp->SendRtmpCommand(reinterpret_cast<const uint8_t*>(Payload300.data()), 300, 0));
    std::string Out = NewOutput();
    EXPECT_EQ(Out, Bytes({0x03, 0, 0, 0, 0x00, 0x01, 0x2C, 20, 0, 0, 0, 0}) + std::string(128, 'a') +
                       Bytes({0xC3}) + std::string(128, 'a') + Bytes({0xC3}) + std::string(44, 'a'));

    // The message announces 0x1000, and the messages sent after it must already use that size.
    ASSERT_TRUE(pRtmp->SendRtmpSetChunkSize(4096));
    EXPECT_EQ(NewOutput(), Bytes({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0x10, 0}));
    std::string Payload(10000, 'b');
    ASSERT_TRUE(pRtmp->SendRtmpCommand(reinterpret_cast<const uint8_t*>(Payload.data()), 10000, 0));
    Out = NewOutput();
    // 10000 is 4096 + 4096 + 1808. With the 12-byte header and two one-byte headers that makes
    // 10014 bytes, the short headers being at offsets 4108 and 8205.
    ASSERT_EQ(Out.size(), 12u + 4096 + 1 + 4096 + 1 + 1808);
    EXPECT_EQ(static_cast<uint8_t>(Out[12 + 4096]), 0xC3);
    EXPECT_EQ(static_cast<uint8_t>(Out[12 + 4096 + 1 + 4096]), 0xC3);
}

TEST_F(RtmpConversationTest, RepliesThatDoNotFitAreNotSent)
{
    CRtmpConversation* pRtmp = m_Host.GetRtmpConversation();
    std::string Long(600, 'n');
    // The reply with a 600-character name does not fit. It must fail as a whole, leaving no
    // partial message in the output.
    EXPECT_FALSE(pRtmp->SendRtmpPublish(Long.c_str(), "live", 1));
    EXPECT_EQ(NewOutput(), "");
    // A refused reply does not end the conversation: the following ones are still sent.
    EXPECT_TRUE(pRtmp->SendRtmpPublish("stream", "live", 1));
    EXPECT_TRUE(pRtmp->SendRtmpSampleAccess(1));
    EXPECT_TRUE(pRtmp->SendRtmpPlayStart(5, 1));
    EXPECT_NE(NewOutput().find("timecodeOffset"), std::string::npos);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
