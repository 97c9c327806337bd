/*
 * Checks an RTMP chunk reader and an AMF0 reader against bytes whose meaning is known beforehand.
 * For the chunk reader, a table of SChunk records is turned into bytes by Write, fed in pieces by
 * Read and compared as text lines built by Line, so a mismatch shows the whole message. The same
 * table runs at several piece sizes, and separate tests cover the limits and the state after an
 * error. The AMF0 test reads back a written body, then tries each shorter cut of it and a set of
 * malformed values.
 */
#include "bench/RtmpChunkReader.h"
#include "bench/Amf0Reader.h"
#include "bench/Amf0Writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvx::bench
{
namespace TVX_FILE_LOCAL
{

using Bytes = std::vector<uint8_t>;

// Chunks written from the layout, independently of the reader: basic header, message header of
// the format, extended timestamp when asked for, body.
void Put(Bytes& Out, uint32_t uValue, int iBytes)
{
    // Most significant byte first: 0x1234 in three bytes goes out as 00 12 34.
    for (int iShift = 8 * (iBytes - 1); iShift >= 0; iShift -= 8)
        Out.push_back(static_cast<uint8_t>(uValue >> iShift));
}

// The format takes the top two bits and the low six select the form. Ids below 64 sit in those
// bits, 64 to 319 add one byte holding id - 64, and larger ids add two bytes, low byte first. Id
// 320 in format 0 gives 01 00 01, since 320 - 64 = 256; 65599 gives 01 FF FF, the largest that
// fits.
void Basic(Bytes& Out, unsigned uFormat, uint32_t uChunkStream)
{
    const uint8_t uTop = static_cast<uint8_t>(uFormat << 6);
    if (uChunkStream < 64)
        Out.push_back(static_cast<uint8_t>(uTop | uChunkStream));
    else if (uChunkStream < 320)
        Out.insert(Out.end(), {uTop, static_cast<uint8_t>(uChunkStream - 64)});
    else
        Out.insert(Out.end(),
                   {static_cast<uint8_t>(uTop | 1), static_cast<uint8_t>((uChunkStream - 64) & 0xFF),
                    static_cast<uint8_t>((uChunkStream - 64) >> 8)});
}

// One chunk, not one message: uLength is the length the header announces for the whole message,
// while Body is only this chunk's share. The tables fill the fields by position, so reordering
// them would change the cases.
struct SChunk
{
    unsigned uFormat = 0;
    uint32_t uChunkStream = 3;
    uint32_t uTimestamp = 0; // the timestamp (format 0) or its delta (1, 2); above 0xFFFFFE goes extended
    uint32_t uLength = 0;
    uint8_t uType = 0;
    uint32_t uStreamId = 0;
    std::string Body;
    // A format 3 chunk carries an extended timestamp (its chunk stream's last header had one).
    bool bExtendedAfterFormat3 = false;
};

// Nothing is split or validated here, so a case can describe a broken stream as easily as a good
// one. Each higher format leaves out more of the header: 1 has no stream id, 2 also no length or
// type, and 3 has none of the fields.
Bytes Write(const std::vector<SChunk>& Chunks)
{
    Bytes Out;
    for (const SChunk& Chunk : Chunks)
    {
        Basic(Out, Chunk.uFormat, Chunk.uChunkStream);
        // 0xFFFFFF itself must go extended, because that value in the three-byte field is the
        // marker. 0x01000000 is written as FF FF FF there and as 01 00 00 00 after the rest of the
        // header.
        const bool bExtended = Chunk.uFormat < 3 ? Chunk.uTimestamp >= 0xFFFFFF : Chunk.bExtendedAfterFormat3;
        if (Chunk.uFormat < 3)
            Put(Out, bExtended ? 0xFFFFFF : Chunk.uTimestamp, 3);
        if (Chunk.uFormat < 2)
        {
            Put(Out, Chunk.uLength, 3);
            Out.push_back(Chunk.uType);
        }
        // The message stream id is the one header field of RTMP sent low byte first, so Put cannot
        // write it.
        if (Chunk.uFormat == 0)
            for (int i = 0; i < 4; ++i)
                Out.push_back(static_cast<uint8_t>(Chunk.uStreamId >> (8 * i)));
        if (bExtended)
            Put(Out, Chunk.uTimestamp, 4);
        Out.insert(Out.end(), Chunk.Body.begin(), Chunk.Body.end());
    }
    return Out;
}

// The pattern repeats every 26 characters, which does not divide the chunk size of 128. The second
// chunk of a text from 'a' therefore starts with 'y' (128 % 26 = 24), and a lost or repeated chunk
// shows in the comparison.
std::string Text(size_t uLength, char cFirst)
{
    std::string Value;
    for (size_t i = 0; i < uLength; ++i)
        Value.push_back(static_cast<char>(cFirst + i % 26));
    return Value;
}

// What the reader delivered: one line per message, the body for messages it keeps.
struct SRead
{
    std::vector<std::string> Messages;
    bool bGood = true;
    std::string Error;
    uint32_t uChunkSize = 0;
};

// Feeds one new reader piece by piece and stops at the first failure, keeping the messages
// delivered before it. uPiece must not be 0, or the loop would never advance. The body is copied
// into the line inside the callback, so nothing relies on pBody afterwards.
SRead Read(const Bytes& Data, size_t uPiece)
{
    CRtmpChunkReader Reader;
    SRead Result;
    for (size_t uAt = 0; uAt < Data.size() && Result.bGood; uAt += uPiece)
    {
        const size_t uSize = std::min(uPiece, Data.size() - uAt);
        Result.bGood = Reader.Feed(
            Data.data() + uAt, uSize,
            [&](const CRtmpChunkReader::SMessage& Message)
            {
                Result.Messages.push_back(
                    "cs " + std::to_string(Message.uChunkStream) + " type " + std::to_string(Message.uType) +
                    " stream " + std::to_string(Message.uStreamId) + " time " +
                    std::to_string(Message.uTimestamp) + " length " + std::to_string(Message.uLength) +
                    " body " + std::string(Message.pBody->begin(), Message.pBody->end()));
            });
    }
    Result.Error = Reader.Error();
    Result.uChunkSize = Reader.ChunkSize();
    return Result;
}

// Must produce the same wording as the callback in Read, character for character, since the tests
// compare the two as strings.
std::string Line(uint32_t uChunkStream, int iType, uint32_t uStreamId, uint32_t uTime, size_t uLength,
                 const std::string& Body)
{
    return "cs " + std::to_string(uChunkStream) + " type " + std::to_string(iType) + " stream " +
           std::to_string(uStreamId) + " time " + std::to_string(uTime) + " length " +
           std::to_string(uLength) + " body " + Body;
}

// The length is given because the text begins with a zero byte, which would otherwise end it at
// once. The bytes are 0x00001000 = 4096.
const std::string CHUNK_SIZE_4096("\x00\x00\x10\x00", 4);

// uChunkSize is the reader's chunk size after the last byte, and szError needs to be only a part
// of the message reported.
struct SCase
{
    const char* szName;
    std::vector<SChunk> Chunks;
    std::vector<std::string> Expected;
    uint32_t uChunkSize;
    const char* szError; // empty: none
};

// Chunk bodies are cut by hand at the chunk size in force, 128 until a type 1 message changes it:
// 300 bytes go as 128 + 128 + 44. Control messages are expected in the output too, except those
// the reader refuses.
std::vector<SCase> Cases()
{
    const std::string A200 = Text(200, 'a');
    const std::string B300 = Text(300, 'b');
    // In the first case the times run 1000, 1000 + 40 = 1040, 1040 + 20 = 1060 and, with the delta
    // repeated by format 3, 1080. In the extended case a delta of 40 on 0x01000000 gives
    // 0x01000028. The last case sends a header without any body, so the refusal has to come from
    // the announced length alone.
    return {
        {"every format, a format 3 header starting a message repeats the last delta",
         {{0, 3, 1000, 10, 20, 0, "0123456789"},
          {1, 3, 40, 4, 18, 0, "abcd"},
          {2, 3, 20, 0, 0, 0, "wxyz"},
          {3, 3, 0, 0, 0, 0, "pqrs"}},
         {Line(3, 20, 0, 1000, 10, "0123456789"), Line(3, 18, 0, 1040, 4, "abcd"),
          Line(3, 18, 0, 1060, 4, "wxyz"), Line(3, 18, 0, 1080, 4, "pqrs")},
         128,
         ""},
        {"a message over two chunks, then a larger chunk size for the next message",
         {{0, 4, 5, 200, 18, 1, A200.substr(0, 128)},
          {3, 4, 0, 0, 0, 0, A200.substr(128)},
          {0, 2, 0, 4, 1, 0, CHUNK_SIZE_4096},
          {1, 4, 7, 300, 18, 0, B300}},
         {Line(4, 18, 1, 5, 200, A200), Line(2, 1, 0, 0, 4, CHUNK_SIZE_4096), Line(4, 18, 1, 12, 300, B300)},
         4096,
         ""},
        {"chunk streams interleaved: a command between the chunks of a video message, which is not kept",
         {{0, 6, 80, 300, 9, 1, B300.substr(0, 128)},
          {0, 3, 0, 5, 20, 0, "hello"},
          {3, 6, 0, 0, 0, 0, B300.substr(128, 128)},
          {3, 6, 0, 0, 0, 0, B300.substr(256)}},
         {Line(3, 20, 0, 0, 5, "hello"), Line(6, 9, 1, 80, 300, "")},
         128,
         ""},
        {"extended timestamps: present on format 3 chunks only after a header that had one",
         {{0, 5, 0x01000000, 200, 18, 0, A200.substr(0, 128)},
          {3, 5, 0x01000000, 0, 0, 0, A200.substr(128), true},
          {2, 5, 40, 0, 0, 0, B300.substr(0, 128)},
          {3, 5, 0, 0, 0, 0, B300.substr(128, 72)}},
         {Line(5, 18, 0, 0x01000000, 200, A200), Line(5, 18, 0, 0x01000028, 200, B300.substr(0, 200))},
         128,
         ""},
        {"two- and three-byte basic headers",
         {{0, 64, 1, 1, 18, 0, "x"},
          {0, 319, 2, 1, 18, 0, "y"},
          {0, 320, 3, 1, 18, 0, "z"},
          {0, 65599, 4, 1, 18, 0, "w"}},
         {Line(64, 18, 0, 1, 1, "x"), Line(319, 18, 0, 2, 1, "y"), Line(320, 18, 0, 3, 1, "z"),
          Line(65599, 18, 0, 4, 1, "w")},
         128,
         ""},
        {"a message of no bytes is whole with its header",
         {{0, 3, 9, 0, 20, 0, ""}},
         {Line(3, 20, 0, 9, 0, "")},
         128,
         ""},
        {"an abort drops the message begun on its chunk stream",
         {{0, 4, 0, 200, 18, 0, A200.substr(0, 128)},
          {0, 2, 0, 4, 2, 0, std::string("\x00\x00\x00\x04", 4)},
          {0, 4, 0, 5, 18, 0, "after"}},
         {Line(2, 2, 0, 0, 4, std::string("\x00\x00\x00\x04", 4)), Line(4, 18, 0, 0, 5, "after")},
         128,
         ""},
        {"a chunk stream that begins with a format 1 header",
         {{1, 7, 0, 3, 18, 0, "abc"}},
         {},
         128,
         "chunk stream 7 begins with a format 1 header"},
        {"a format 1 header inside a message",
         {{0, 4, 0, 200, 18, 0, A200.substr(0, 128)}, {1, 4, 0, 72, 18, 0, A200.substr(128)}},
         {},
         128,
         "a format 1 header inside a message of chunk stream 4"},
        {"a chunk size of 0",
         {{0, 2, 0, 4, 1, 0, std::string(4, '\0')}, {0, 3, 0, 1, 18, 0, "x"}},
         {},
         128,
         "a chunk size of 0"},
        {"a Set Chunk Size message too short to hold one",
         {{0, 2, 0, 2, 1, 0, std::string("\x10\x00", 2)}},
         {},
         128,
         "a control message of type 1 with 2 bytes"},
        {"a kept message above the limit",
         {{0, 3, 0, CRtmpChunkReader::MAX_KEPT_LENGTH + 1, 18, 0, ""}},
         {},
         128,
         "above"},
    };
}

class RtmpChunkReaderTest : public ::testing::TestWithParam<size_t>
{
};

// Each case read whole, byte by byte and in pieces of 7 (cutting headers anywhere) reads the same.
TEST_P(RtmpChunkReaderTest, ReadsEveryCaseTheSameWhereverItsBytesAreCut)
{
    for (const SCase& Case : Cases())
    {
        SCOPED_TRACE(Case.szName);
        const SRead Result = Read(Write(Case.Chunks), GetParam());
        EXPECT_EQ(Result.Messages, Case.Expected);
        EXPECT_EQ(Result.uChunkSize, Case.uChunkSize);
        if (std::string(Case.szError).empty())
        {
            EXPECT_TRUE(Result.bGood);
            EXPECT_EQ(Result.Error, "");
        }
        else
        {
            EXPECT_FALSE(Result.bGood);
            EXPECT_NE(Result.Error.find(Case.szError), std::string::npos) << Result.Error;
        }
    }
}

// 1 << 30 is larger than any stream in the table, so Read passes the whole of it in one call.
INSTANTIATE_TEST_SUITE_P(Pieces, RtmpChunkReaderTest,
                         ::testing::Values(size_t(1), size_t(7), size_t(1) << 30));

TEST(RtmpChunkReaderLimitsTest, CountsMediaOfAnyLengthButStopsAtTheSixtyFifthChunkStream)
{
    // A video message of 2 MiB in chunks of the largest size: delivered with its length, not kept.
    std::vector<SChunk> Media = {{0, 2, 0, 4, 1, 0, std::string("\x00\xFF\xFF\xFF", 4)}};
    const uint32_t uLength = 2u << 20;
    // 2 MiB is 2097152, below the chunk size of 0xFFFFFF = 16777215 set by the first message, so
    // the body goes as a single chunk. The choice keeps the chunk legal if uLength is ever raised.
    Media.push_back({0, 6, 0, uLength, 9, 1, std::string(0xFFFFFF < uLength ? 0xFFFFFF : uLength, 'v')});
    const SRead Read2MiB = Read(Write(Media), size_t(1) << 16);
    ASSERT_TRUE(Read2MiB.bGood) << Read2MiB.Error;
    // The Set Chunk Size message is delivered first, so the video is at index 1. The assertion
    // stops the test before that index could be out of range.
    ASSERT_EQ(Read2MiB.Messages.size(), 2u);
    EXPECT_EQ(Read2MiB.Messages[1], Line(6, 9, 1, 0, uLength, ""));

    std::vector<SChunk> Streams;
    // Ids 3 to 67 make 65 chunk streams. Each carries an empty message that is complete with its
    // header, so 64 are delivered before the last one is refused.
    for (uint32_t uStream = 3; uStream < 3 + CRtmpChunkReader::MAX_CHUNK_STREAMS + 1; ++uStream)
        Streams.push_back({0, uStream, 0, 0, 20, 0, ""});
    const SRead Many = Read(Write(Streams), size_t(1) << 30);
    EXPECT_FALSE(Many.bGood);
    EXPECT_EQ(Many.Messages.size(), CRtmpChunkReader::MAX_CHUNK_STREAMS);
    EXPECT_EQ(Many.Error, "more than 64 chunk streams");
}

// The second input is valid by itself and would be delivered by a new reader. Its refusal shows
// that the error stays with the object.
TEST(RtmpChunkReaderLimitsTest, TakesNothingAfterAnError)
{
    CRtmpChunkReader Reader;
    int iMessages = 0;
    const auto Count = [&](const CRtmpChunkReader::SMessage&) { ++iMessages; };
    const Bytes Bad = Write({{1, 7, 0, 3, 18, 0, "abc"}});
    EXPECT_FALSE(Reader.Feed(Bad.data(), Bad.size(), Count));
    const Bytes Good = Write({{0, 3, 0, 1, 18, 0, "x"}});
    EXPECT_FALSE(Reader.Feed(Good.data(), Good.size(), Count));
    EXPECT_EQ(iMessages, 0);
}

// AMF0 as commands carry it: what the writer writes the reader reads back, and a body that breaks
// the layout anywhere makes the reader fail rather than read past its end.
TEST(Amf0ReaderTest, ReadsWhatTheWriterWroteAndFailsOnEveryBrokenBody)
{
    Bytes Body;
    CAmf0Writer(Body)
        .String("_result")
        .Number(2)
        .BeginObject()
        .Name("level")
        .String("status")
        .Name("flag")
        .Boolean(true)
        .Name("none")
        .Null()
        .EndObject()
        .Number(1);
    CAmf0Reader Reader(Body.data(), Body.size());
    std::string Name;
    double dTransaction = 0;
    double dStream = 0;
    ASSERT_TRUE(Reader.ReadString(Name));
    ASSERT_TRUE(Reader.ReadNumber(dTransaction));
    // Skip has to pass the whole object with its three members; otherwise the next read would not
    // find the final number.
    ASSERT_TRUE(Reader.Skip());
    ASSERT_TRUE(Reader.ReadNumber(dStream));
    EXPECT_EQ(Name, "_result");
    EXPECT_EQ(dTransaction, 2);
    EXPECT_EQ(dStream, 1);
    EXPECT_TRUE(Reader.AtEnd());

    // Every cut of the body fails at some read, and never reads past the cut.
    for (size_t uCut = 0; uCut < Body.size(); ++uCut)
    {
        // An exact copy, so the vector ends at the cut. Even the longest one lacks the final
        // number's last byte, so the chain must fail somewhere.
        const Bytes Cut(Body.begin(), Body.begin() + static_cast<std::ptrdiff_t>(uCut));
        CAmf0Reader Short(Cut.data(), Cut.size());
        const bool bWhole = Short.ReadString(Name) && Short.ReadNumber(dTransaction) && Short.Skip() &&
                            Short.ReadNumber(dStream);
        EXPECT_FALSE(bWhole) << uCut;
    }

    struct SBroken
    {
        const char* szName;
        Bytes Body;
    };
    // Objects nested one deeper than the limit, whole otherwise.
    Bytes Deep;
    // Each round opens an object whose single key is 'k', and the null after the loop is the
    // innermost value. The second loop runs equally often to close them all, which leaves the
    // depth as the only reason to fail.
    for (int i = 0; i <= CAmf0Reader::MAX_DEPTH + 1; ++i)
        Deep.insert(Deep.end(), {0x03, 0x00, 0x01, 'k'});
    Deep.push_back(0x05);
    for (int i = 0; i <= CAmf0Reader::MAX_DEPTH + 1; ++i)
        Deep.insert(Deep.end(), {0x00, 0x00, 0x09});
    // The lengths and counts of 0xFFFFFFFF also check that the reader compares them with the bytes
    // left before using them.
    const SBroken BROKEN[] = {
        {"an unknown marker", {0x0D}},
        {"a string longer than its body", {0x02, 0x00, 0x05, 'a', 'b'}},
        {"a long string longer than its body", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
        {"a strict array counting more values than there are", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x05}},
        {"an object without its end", {0x03, 0x00, 0x01, 'k', 0x05}},
        {"objects nested too deep", Deep},
    };
    for (const SBroken& Broken : BROKEN)
    {
        SCOPED_TRACE(Broken.szName);
        CAmf0Reader Bad(Broken.Body.data(), Broken.Body.size());
        EXPECT_FALSE(Bad.Skip());
        // A failed reader must not report its end either, so a caller testing only AtEnd does not
        // take a broken body for a complete one.
        EXPECT_FALSE(Bad.AtEnd());
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::bench
