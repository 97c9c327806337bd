// Message compression against Python's zlib: level-1 output byte for byte (also for a text compressed
// again right after, changed in place or not), decompression of what
// Python compresses (also texts many times larger than their stream), the size limit that refuses
// compression bombs, streams cut short or broken, the CRC-32 of file blocks and one-call SHA-1.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "foundation/MemBlockPtr.h"
#include "protocol/packets/MessageCompression.h"
#include "protocol/packets/MessageCompressor.h"
#include "tests/protocol/ScriptRunner.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::RunPythonProgram;

// Whole items are added until the text has at least uSize characters, and the closing tag comes on
// top, so the result is longer than uSize. The opening tag alone has 33 characters: a uSize of 33
// or less gives a message without items. Equal sizes give equal texts, so a test can build its
// text again instead of keeping it.
std::string XmlMessage(size_t uSize)
{
    std::string Text = "<tvx:Message xmlns:tvx=\"urn:tvx\">";
    for (int i = 0; Text.size() < uSize; ++i)
    {
        // The battery value steps by 37 modulo 100 (0, 37, 74, 11 ...), so neighbouring items
        // differ in more than their running number.
        Text += "<tvx:CaptureDeviceStatus><tvx:DeviceId>" + std::to_string(1000 + i) +
                "</tvx:DeviceId><tvx:Battery>" + std::to_string(i * 37 % 100) +
                "</tvx:Battery><tvx:Connected>True</tvx:Connected></tvx:CaptureDeviceStatus>";
    }
    return Text + "</tvx:Message>";
}

// The C++ standard fixes what std::mt19937 yields for a seed, so one seed gives the same bytes in
// each run and a failure can be repeated. The cast keeps the low 8 bits of each number drawn.
std::string RandomBytes(size_t uSize, unsigned uSeed)
{
    std::mt19937 Generator(uSeed);
    std::string Bytes(uSize, '\0');
    for (char& c : Bytes)
    {
        c = static_cast<char>(Generator());
    }
    return Bytes;
}

// Gives CompressMessage a buffer of iRoom bytes and returns the stream cut to the size it reports.
// On failure the result is an empty string and the test is marked failed; ASSERT_EQ can't be used
// here because it needs a function that returns void.
std::string Compress(const std::string& Text, int32_t iRoom)
{
    std::string Output(static_cast<size_t>(iRoom), '\0');
    // Carries the room in and the stream's length out.
    int32_t iSize = iRoom;
    int iResult = CompressMessage(Output.data(), &iSize, Text.data(), static_cast<int32_t>(Text.size()));
    EXPECT_EQ(iResult, 0);
    Output.resize(iResult == 0 ? static_cast<size_t>(iSize) : 0);
    return Output;
}

// Frames texts for one Python run: a 4-byte little-endian length before each text.
std::string Frame(const std::vector<std::string>& Texts)
{
    std::string Framed;
    for (const std::string& Text : Texts)
    {
        uint32_t uiLength = static_cast<uint32_t>(Text.size());
        for (int i = 0; i < 4; ++i)
        {
            // Lowest byte first: a length of 1124 (0x464) goes out as 64 04 00 00 in hex. The cast
            // drops all but the low 8 bits.
            Framed += static_cast<char>(uiLength >> (8 * i));
        }
        Framed += Text;
    }
    return Framed;
}

// Reverses Frame. Fewer than 4 bytes at the end are ignored and a last text cut short comes back
// short, so callers check the number of texts before they index the result.
std::vector<std::string> Unframe(const std::string& Framed)
{
    std::vector<std::string> Texts;
    size_t uPosition = 0;
    while (uPosition + 4 <= Framed.size())
    {
        uint32_t uiLength = 0;
        for (int i = 0; i < 4; ++i)
        {
            // The step through uint8_t matters where char is signed: a byte of 0x80 or more would
            // otherwise be sign-extended and set the higher bits of the length.
            uiLength |= static_cast<uint32_t>(static_cast<uint8_t>(Framed[uPosition + i])) << (8 * i);
        }
        Texts.push_back(Framed.substr(uPosition + 4, uiLength));
        uPosition += 4 + uiLength;
    }
    return Texts;
}

// Python compresses each text at each level, in that order.
std::vector<std::string> PythonCompress(const std::vector<std::string>& Texts, const std::string& Levels)
{
    // Levels is pasted between the parentheses of a Python for loop, so a single level needs its
    // trailing comma: "(1,)" is a tuple, while "(1)" is a plain number that can't be looped over.
    // With n levels, stream i belongs to text i / n.
    return Unframe(
        RunPythonProgram("import sys, struct, zlib\n"
                         "data = sys.stdin.buffer.read()\n"
                         "pos = 0\n"
                         "while pos < len(data):\n"
                         "    (n,) = struct.unpack_from(\"<I\", data, pos)\n"
                         "    text = data[pos + 4:pos + 4 + n]\n"
                         "    pos += 4 + n\n"
                         "    for level in (" +
                             Levels +
                             "):\n"
                             "        out = zlib.compress(text, level)\n"
                             "        sys.stdout.buffer.write(struct.pack(\"<I\", len(out)) + out)\n",
                         Frame(Texts)));
}

// Compares whole streams, not just what they decode to, so a change of level, strategy or header
// in CompressMessage shows here even if the result still inflates.
TEST(MessageCompressionTest, LevelOneOutputIsPythonsByteForByte)
{
    // Covers no input, one byte, one long run, markup, markup longer than deflate's 32 KiB window,
    // and bytes that don't shrink.
    const std::vector<std::string> Texts = {
        "", "x", std::string(1024, 'a'), XmlMessage(5000), XmlMessage(70000), RandomBytes(3000, 1)};
    std::vector<std::string> Python = PythonCompress(Texts, "1,");
    ASSERT_EQ(Python.size(), Texts.size());
    for (size_t i = 0; i < Texts.size(); ++i)
    {
        SCOPED_TRACE(Texts[i].size());
        // The 100 spare bytes are for texts that grow: the zlib header, the checksum and the block
        // headers come on top of random bytes.
        EXPECT_EQ(Compress(Texts[i], static_cast<int32_t>(Texts[i].size()) + 100), Python[i]);
    }
    std::string Repeated = Compress(std::string(1024, 'a'), 1124);
    // Holds without Python's answer: a stream that merely stored the run would be longer than 1024
    // bytes.
    EXPECT_LT(Repeated.size(), 40u);
}

// All twelve streams are decoded into one block, so most calls find room left by the message
// before, and the reported length alone tells where the text ends.
TEST(MessageCompressionTest, DecompressesWhatPythonCompresses)
{
    CMemBlockPtr Block;
    const std::vector<std::string> Texts = {XmlMessage(5000), std::string(1, 'q'), RandomBytes(20000, 2),
                                            // Far larger than its stream: the block must grow many times.
                                            XmlMessage(3 * 1024 * 1024)};
    std::vector<std::string> Streams = PythonCompress(Texts, "1, 6, 9");
    ASSERT_EQ(Streams.size(), Texts.size() * 3);
    for (size_t i = 0; i < Streams.size(); ++i)
    {
        // Three levels per text: stream 7 is text 7 / 3 = 2 at level index 7 % 3 = 1, which is
        // level 6.
        const std::string& Text = Texts[i / 3];
        SCOPED_TRACE(std::to_string(i % 3) + " " + std::to_string(Text.size()));
        // No valid length, so a call that succeeds without setting it is noticed.
        int32_t iLength = -5;
        ASSERT_EQ(
            UncompressMessage(Streams[i].data(), static_cast<int32_t>(Streams[i].size()), Block, &iLength),
            0);
        // Must stop the test on a mismatch: the memcmp below reads Text.size() bytes from the
        // block.
        ASSERT_EQ(iLength, static_cast<int32_t>(Text.size()));
        EXPECT_EQ(std::memcmp(Block.GetData(), Text.data(), Text.size()), 0);
    }
}

TEST(MessageCompressionTest, TextsFarLargerThanTheirStreamComeBackWhole)
{
    // inflate takes input ahead of the output it still owes (bit buffer, pending match copies), so
    // the input can be used up while the block is full and output remains.
    CMemBlockPtr Block;
    for (size_t uSize : {4096u, 10000u, 65536u, 100000u, 1000000u})
    {
        SCOPED_TRACE(uSize);
        std::string Text(uSize, 'z');
        // One odd byte a third of the way in makes a lost or repeated piece of the run visible; a
        // text of equal characters would hide a shift.
        Text[uSize / 3] = 'y';
        std::string Stream = Compress(Text, static_cast<int32_t>(Text.size()) + 100);
        // Each text must go through the growth from the start; room kept from the text before
        // would skip the first steps.
        Block.Free();
        int32_t iLength = 0;
        ASSERT_EQ(UncompressMessage(Stream.data(), static_cast<int32_t>(Stream.size()), Block, &iLength), 0);
        ASSERT_EQ(iLength, static_cast<int32_t>(uSize));
        EXPECT_EQ(std::memcmp(Block.GetData(), Text.data(), uSize), 0);
    }
}

// A stream cut short gives everything its bytes decode to, as Python's decompressor does, also
// when its input runs out exactly while the block is full.
TEST(MessageCompressionTest, StreamCutShortGivesAllItDecodesTo)
{
    // The first number is divided by 20 to get the count of items (5039 gives 251), the second is
    // how many bytes of the stream are kept.
    const std::pair<size_t, size_t> Cases[] = {{5039, 82}, {13143, 213}, {13143, 100}, {50000, 400}};
    CMemBlockPtr Block;
    for (const auto& [uItems, uCut] : Cases)
    {
        SCOPED_TRACE(std::to_string(uItems) + " " + std::to_string(uCut));
        std::string Text;
        for (size_t i = 0; i < uItems / 20; ++i)
        {
            Text += "<tvx:Item>" + std::to_string(i % 50) + "</tvx:Item>";
        }
        // substr keeps the whole stream if it is shorter than the cut.
        std::string Stream = Compress(Text, static_cast<int32_t>(Text.size()) + 100).substr(0, uCut);
        // A decompressobj returns what it could decode and does not complain about a missing end,
        // whereas zlib.decompress would raise an error for the same bytes.
        std::string Python = RunPythonProgram(
            "import sys, zlib; "
            "sys.stdout.buffer.write(zlib.decompressobj().decompress(sys.stdin.buffer.read()))",
            Stream);
        Block.Free();
        int32_t iLength = 0;
        ASSERT_EQ(UncompressMessage(Stream.data(), static_cast<int32_t>(Stream.size()), Block, &iLength), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(Block.GetData()), static_cast<size_t>(iLength)),
                  Python);
    }
}

// Pins the growth rule itself: the first size is the length of the stream, and each further step
// doubles it. A stream of 600 bytes for this text of a little over 10000 would end at 600 * 2^5 =
// 19200.
TEST(MessageCompressionTest, EmptyBlockGrowsToTheInputThenDoubles)
{
    std::string Text = XmlMessage(10000);
    std::string Stream = Compress(Text, static_cast<int32_t>(Text.size()) + 100);
    CMemBlockPtr Block;
    int32_t iLength = 0;
    ASSERT_EQ(UncompressMessage(Stream.data(), static_cast<int32_t>(Stream.size()), Block, &iLength), 0);
    EXPECT_EQ(iLength, static_cast<int32_t>(Text.size()));
    int32_t iExpected = static_cast<int32_t>(Stream.size());
    // Stops at the first size that holds the text; a size equal to the text's length is enough and
    // is not doubled again.
    while (iExpected < iLength)
    {
        iExpected *= 2;
    }
    EXPECT_EQ(Block.GetSize(), iExpected);
    // The block is reused and does not shrink.
    ASSERT_EQ(UncompressMessage(Stream.data(), static_cast<int32_t>(Stream.size()), Block, &iLength), 0);
    EXPECT_EQ(Block.GetSize(), iExpected);
}

// The room is what iSize says, not what the buffer really has: Output is larger than either room
// passed. A refused call must leave iSize as it was.
TEST(MessageCompressionTest, OutputTooSmallFailsCleanly)
{
    std::string Random = RandomBytes(4000, 3);
    // Random bytes do not shrink: the stream needs a few bytes more than the text.
    std::string Output(4100, '\0');
    // The 2-byte zlib header and the 4-byte checksum alone bring 4000 incompressible bytes to
    // 4006, so 4005 is too small before any block header is counted.
    int32_t iSize = 4005;
    EXPECT_EQ(CompressMessage(Output.data(), &iSize, Random.data(), 4000), COMPRESS_OUTPUT_TOO_SMALL);
    EXPECT_EQ(iSize, 4005);
    iSize = 10;
    EXPECT_EQ(CompressMessage(Output.data(), &iSize, Random.data(), 4000), COMPRESS_OUTPUT_TOO_SMALL);
    iSize = 10;
    // A negative length and a null output are wrong arguments and get another code than a lack of
    // room.
    EXPECT_EQ(CompressMessage(Output.data(), &iSize, Random.data(), -1), Z_STREAM_ERROR);
    EXPECT_EQ(CompressMessage(nullptr, &iSize, Random.data(), 10), Z_STREAM_ERROR);
}

TEST(MessageCompressionTest, TextSentAgainGetsItsOwnStreamWhateverCameBefore)
{
    // One thread compresses texts one after the other, as a message handed to many conversations
    // is: each call must give the stream of its own text, even when the text is the one before
    // changed in place or the room no longer holds the stream.
    const std::string First = XmlMessage(600);
    std::string Changed = First;
    // Flips one bit and keeps the length, so neither the address nor the length of the text tells
    // it from First when both are compressed from the same buffer.
    Changed[Changed.size() / 2] ^= 1;
    // Longer than MEMO_LIMIT, so texts on both sides of that limit are compared, each twice in a
    // row.
    const std::string Long = XmlMessage(CMessageCompressor::MEMO_LIMIT + 5000);
    const std::vector<std::string> Texts = {First, Changed, "", Long};
    const std::vector<std::string> Python = PythonCompress(Texts, "1,");
    ASSERT_EQ(Python.size(), Texts.size());
    const int32_t iFirstStream = static_cast<int32_t>(Python[0].size());
    struct SCall
    {
        const char* m_szWhat;
        size_t m_uText;  // index in Texts
        bool m_bInPlace; // compressed from one buffer that each call rewrites
        int32_t m_iRoom; // 0: the text's length and a margin
        int m_iResult;
    };
    // The order of the rows is the test: each call depends on what the rows before it left behind.
    // The changed text must follow First in the same buffer, and the failed call must come between
    // two good ones. A new row belongs where its predecessor matters.
    const SCall aCalls[] = {
        {"first", 0, true, 0, 0},
        {"first again", 0, true, 0, 0},
        {"one byte changed in place", 1, true, 0, 0},
        {"first from another buffer", 0, false, 0, 0},
        {"room of exactly the stream", 0, false, iFirstStream, 0},
        {"room one byte short", 0, false, iFirstStream - 1, COMPRESS_OUTPUT_TOO_SMALL},
        {"first after the failure", 0, true, 0, 0},
        {"empty", 2, false, 0, 0},
        {"empty again", 2, false, 0, 0},
        {"long", 3, false, 0, 0},
        {"long again", 3, false, 0, 0},
        {"first after long", 0, true, 0, 0},
    };
    // Lives outside the loop so that the in-place calls reuse its storage; First and Changed have
    // the same length.
    std::string Buffer;
    for (const SCall& Call : aCalls)
    {
        SCOPED_TRACE(Call.m_szWhat);
        const std::string& Text = Texts[Call.m_uText];
        // Fresh for each call, so a text that is not compressed in place is read from storage
        // other than Buffer.
        std::string Copy = Text;
        if (Call.m_bInPlace)
        {
            Buffer.assign(Text);
        }
        const std::string& Input = Call.m_bInPlace ? Buffer : Copy;
        const int32_t iRoom = Call.m_iRoom > 0 ? Call.m_iRoom : static_cast<int32_t>(Text.size()) + 100;
        std::string Output(static_cast<size_t>(iRoom), '\0');
        int32_t iSize = iRoom;
        ASSERT_EQ(CompressMessage(Output.data(), &iSize, Input.data(), static_cast<int32_t>(Input.size())),
                  Call.m_iResult);
        if (Call.m_iResult != 0)
        {
            // Nothing was produced, so the size must still be the room passed in; there is no
            // stream to compare.
            EXPECT_EQ(iSize, iRoom);
            continue;
        }
        Output.resize(static_cast<size_t>(iSize));
        // Python compressed the texts in a process of its own, so a stream handed out for the
        // wrong text can't match by accident.
        EXPECT_EQ(Output, Python[Call.m_uText]);
    }
}

// Losing the end of a stream is not an error for UncompressMessage: half of it gives result 0 and
// some, but not all, of the text. A caller can't tell from the result alone that the message was
// complete.
TEST(MessageCompressionTest, StreamCutShortGivesAPrefix)
{
    std::string Text = XmlMessage(20000);
    std::string Stream = Compress(Text, static_cast<int32_t>(Text.size()) + 100);
    CMemBlockPtr Block;
    int32_t iLength = 0;
    ASSERT_EQ(UncompressMessage(Stream.data(), static_cast<int32_t>(Stream.size() / 2), Block, &iLength), 0);
    EXPECT_GT(iLength, 0);
    EXPECT_LT(iLength, static_cast<int32_t>(Text.size()));
    EXPECT_EQ(std::memcmp(Block.GetData(), Text.data(), static_cast<size_t>(iLength)), 0);
}

TEST(MessageCompressionTest, BrokenStreamsGiveTheZlibError)
{
    CMemBlockPtr Block;
    int32_t iLength = 7;
    // Refused at the header: the low four bits of the first byte must be 8 for deflate, and '<' is
    // 0x3C, which gives 12.
    const std::string NotZlib = "<tvx:Message/>";
    EXPECT_EQ(UncompressMessage(NotZlib.data(), static_cast<int32_t>(NotZlib.size()), Block, &iLength),
              Z_DATA_ERROR);
    EXPECT_EQ(iLength, 0);
    std::string Stream = Compress(XmlMessage(2000), 3000);
    // Two neighbouring bytes in the middle get every other bit flipped, while the header and the
    // checksum at the end stay as they were.
    Stream[Stream.size() / 2] ^= 0x55;
    Stream[Stream.size() / 2 + 1] ^= 0x55;
    int iResult = UncompressMessage(Stream.data(), static_cast<int32_t>(Stream.size()), Block, &iLength);
    // Either code is accepted because the damage, not this test, decides how decoding fails.
    EXPECT_TRUE(iResult == Z_DATA_ERROR || iResult == Z_STREAM_ERROR) << iResult;
    EXPECT_EQ(UncompressMessage(Stream.data(), -1, Block, &iLength), Z_STREAM_ERROR);
}

// No input is no message: the inflate error, as Python's zlib reports it, whatever room the block
// had from earlier messages.
TEST(MessageCompressionTest, EmptyInputIsATruncatedStreamWhateverTheBlock)
{
    std::string Stream = Compress(XmlMessage(2000), 3000);
    for (int32_t iBlock : {0, 1, 256, 1 << 20})
    {
        SCOPED_TRACE(iBlock);
        CMemBlockPtr Block;
        // Size 0 skips EnsureSize and leaves the block as it was constructed.
        if (iBlock > 0)
        {
            ASSERT_NE(Block.EnsureSize(iBlock), nullptr);
        }
        int32_t iLength = 7;
        EXPECT_EQ(UncompressMessage(Stream.data(), 0, Block, &iLength), Z_BUF_ERROR);
        EXPECT_EQ(iLength, 0);
        // With a length of 0 the pointer makes no difference: null gives the same error as a valid
        // address.
        EXPECT_EQ(UncompressMessage(nullptr, 0, Block, &iLength), Z_BUF_ERROR);
    }
    std::string Python = RunPythonProgram("import zlib\n"
                                          "try:\n"
                                          "    zlib.decompress(bytes())\n"
                                          "except zlib.error as e:\n"
                                          "    print(e)\n",
                                          "");
    // Python puts zlib's number into the message text, and -5 is Z_BUF_ERROR.
    EXPECT_NE(Python.find("Error -5"), std::string::npos) << Python;
}

// A zlib stream of uSize zeros at the best compression, fed a mebibyte at a time so that a bomb
// never sits in memory whole.
std::string CompressZeros(size_t uSize)
{
    const std::string Zeros(size_t{1} << 20, '\0');
    // Zeroed fields select zlib's own allocators and set avail_in to 0, which makes the first
    // round of the loop fetch input.
    z_stream Deflate{};
    EXPECT_EQ(deflateInit(&Deflate, 9), Z_OK);
    std::string Stream;
    char achOut[65536];
    size_t uLeft = uSize;
    int iResult = Z_OK;
    while (iResult == Z_OK)
    {
        // New input is set only when the old is used up; doing it earlier would drop bytes that
        // deflate has not read. The same buffer serves each time because all input is zeros.
        if (Deflate.avail_in == 0)
        {
            const size_t uTake = std::min(uLeft, Zeros.size());
            Deflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Zeros.data()));
            Deflate.avail_in = static_cast<uInt>(uTake);
            uLeft -= uTake;
        }
        Deflate.next_out = reinterpret_cast<Bytef*>(achOut);
        Deflate.avail_out = sizeof(achOut);
        // Z_FINISH goes along with the last piece already: 2.5 MiB is fed as 1, 1 and 0.5 MiB, and
        // uLeft is 0 at the third. It stays 0, so the later calls keep passing Z_FINISH, as zlib
        // requires until Z_STREAM_END.
        iResult = deflate(&Deflate, uLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
        // deflate lowers avail_out by what it wrote, so the difference is this round's output.
        Stream.append(achOut, sizeof(achOut) - Deflate.avail_out);
    }
    EXPECT_EQ(iResult, Z_STREAM_END);
    EXPECT_EQ(Deflate.total_in, uSize);
    deflateEnd(&Deflate);
    return Stream;
}

// The limit is inclusive: a message of exactly MAX_UNCOMPRESSED_MESSAGE_SIZE bytes decodes, and
// one byte more is refused with the same code as the bomb.
TEST(MessageCompressionTest, SizeLimitRefusesBombsAndAllowsTheLimit)
{
    // 256 MiB of zeros in about 256 KB: refused without allocating beyond the limit.
    std::string Bomb = CompressZeros(size_t{256} << 20);
    // Checks the premise: only a short stream with a huge result shows that the limit looks at the
    // output, not the input.
    ASSERT_LT(Bomb.size(), 300000u);
    CMemBlockPtr Block;
    int32_t iLength = 0;
    EXPECT_EQ(UncompressMessage(Bomb.data(), static_cast<int32_t>(Bomb.size()), Block, &iLength),
              UNCOMPRESS_BLOCK_CANNOT_GROW);
    EXPECT_LE(Block.GetSize(), MAX_UNCOMPRESSED_MESSAGE_SIZE);

    struct
    {
        int32_t m_iSize;
        int m_iExpected;
    } Cases[] = {{MAX_UNCOMPRESSED_MESSAGE_SIZE, 0},
                 {MAX_UNCOMPRESSED_MESSAGE_SIZE + 1, UNCOMPRESS_BLOCK_CANNOT_GROW}};
    for (const auto& Case : Cases)
    {
        std::string Stream = CompressZeros(static_cast<size_t>(Case.m_iSize));
        // A new block for each case, so the refusal does not depend on room from the case before.
        CMemBlockPtr Output;
        EXPECT_EQ(UncompressMessage(Stream.data(), static_cast<int32_t>(Stream.size()), Output, &iLength),
                  Case.m_iExpected);
        if (Case.m_iExpected == 0)
        {
            EXPECT_EQ(iLength, Case.m_iSize);
        }
    }
}

// Both sides print one decimal number per line and the whole outputs are compared, so a missing or
// extra line fails as well.
TEST(MessageCompressionTest, Crc32IsZlibs)
{
    const std::string Blocks[] = {"", "a", "123456789", RandomBytes(1600, 4), RandomBytes(100000, 5)};
    std::string Hex;
    std::string Ours;
    for (const std::string& Block : Blocks)
    {
        static const char* const s_szDigits = "0123456789abcdef";
        std::string Line;
        // unsigned char keeps both digit indexes within 0 to 15; a negative char would index
        // before the table.
        for (unsigned char c : Block)
        {
            Line += s_szDigits[c >> 4];
            Line += s_szDigits[c & 15];
        }
        // The blocks travel as hex because the program reads its input as text. An empty block is
        // sent as "-", since split() would drop an empty line and the outputs would no longer line
        // up.
        Hex += (Line.empty() ? "-" : Line) + "\n";
        Ours += std::to_string(CalculateCrc32(Block.data(), Block.size())) + "\n";
    }
    std::string Python = RunPythonProgram("import sys, zlib\n"
                                          "for h in sys.stdin.read().split():\n"
                                          "    print(zlib.crc32(b\"\" if h == \"-\" else bytes.fromhex(h)))",
                                          Hex);
    EXPECT_EQ(Ours, Python);
    // The widely published check value of this CRC, which needs no Python to confirm it.
    EXPECT_EQ(CalculateCrc32("123456789", 9), 0xCBF43926u);
}

// "abc" is the standard SHA-1 example with a known digest. The length of 3 leaves out the
// terminating zero, which would change the digest.
TEST(MessageCompressionTest, Sha1DigestOfAbc)
{
    uint8_t abyDigest[20];
    Sha1Digest("abc", 3, abyDigest);
    const uint8_t abyExpected[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                     0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(std::memcmp(abyDigest, abyExpected, 20), 0);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
