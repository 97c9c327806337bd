// One decompressor kept for message after message: each message decodes as if it were alone,
// whatever the one before left behind (an error, a stream cut short, a stream asking for a
// dictionary, a block grown far beyond its first size, a message over the size limit); each
// thread has its own.
#include "protocol/packets/MessageDecompressor.h"

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "foundation/MemBlockPtr.h"
#include "protocol/packets/MessageCompression.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Equal arguments give equal texts, which lets a test build the expected text again on another
// thread. The seed shifts the values: the first one is 7919 for seed 1 and 31676 for seed 4.
std::string XmlText(size_t uSize, int iSeed)
{
    std::string Text = "<tvx:Message xmlns:tvx=\"urn:tvx\">";
    for (int i = 0; Text.size() < uSize; ++i)
    {
        Text += "<tvx:Value tvx:Name=\"Port" + std::to_string(i) + "\">" +
                std::to_string((i + iSeed) * 7919 % 100003) + "</tvx:Value>";
    }
    return Text + "</tvx:Message>";
}

// zlib at the given level, with a preset dictionary when one is given.
std::string Deflate(const std::string& Text, int iLevel, const std::string& Dictionary = std::string())
{
    z_stream Stream;
    // Null allocator fields make deflateInit use zlib's own.
    std::memset(&Stream, 0, sizeof(Stream));
    EXPECT_EQ(deflateInit(&Stream, iLevel), Z_OK);
    // Must come after deflateInit and before the first deflate call. The stream's header then says
    // that a dictionary is needed, and inflate stops to ask for it.
    if (!Dictionary.empty())
    {
        EXPECT_EQ(deflateSetDictionary(&Stream, reinterpret_cast<const Bytef*>(Dictionary.data()),
                                       static_cast<uInt>(Dictionary.size())),
                  Z_OK);
    }
    // Asked after the dictionary is set, so the bound covers it. With this much room a single
    // Z_FINISH call must reach Z_STREAM_END; another result means the stream is incomplete.
    std::string Out(deflateBound(&Stream, static_cast<uLong>(Text.size())), '\0');
    Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Text.data()));
    Stream.avail_in = static_cast<uInt>(Text.size());
    Stream.next_out = reinterpret_cast<Bytef*>(Out.data());
    Stream.avail_out = static_cast<uInt>(Out.size());
    EXPECT_EQ(deflate(&Stream, Z_FINISH), Z_STREAM_END);
    Out.resize(Stream.total_out);
    deflateEnd(&Stream);
    return Out;
}

// Only the decompressor lives on from case to case; the block and the length are new each time. A
// wrong result after a failing case therefore comes from state that the decompressor kept.
TEST(MessageDecompressorTest, EachMessageDecodesAsIfItWereAlone)
{
    const std::string Small = XmlText(1000, 1);
    const std::string Large = XmlText(300000, 2);
    const std::string LargeStream = Deflate(Large, 1);
    struct SCase
    {
        const char* m_szName;
        std::string m_Stream;
        int m_iResult;
        std::string m_Text; // for result 0: the text, or (m_bPrefix) a text it is a prefix of
        bool m_bPrefix;
    };
    std::string Broken = Deflate(XmlText(3000, 3), 1);
    // Damages two bytes in the middle, so decoding starts well and fails on the way, unlike the
    // "not zlib" case, which fails at the header.
    Broken[Broken.size() / 2] ^= 0x55;
    Broken[Broken.size() / 2 + 1] ^= 0x55;
    // The good small message follows the cases that could leave something behind. When adding a
    // case that fails or stops early, put a good one after it, or its leftovers go unchecked.
    const SCase aCases[] = {
        {"small", Deflate(Small, 1), 0, Small, false},
        {"not zlib", "<tvx:Message/>", Z_DATA_ERROR, "", false},
        {"large, the block grows", LargeStream, 0, Large, false},
        {"small after large", Deflate(Small, 9), 0, Small, false},
        {"cut short", LargeStream.substr(0, LargeStream.size() / 2), 0, Large, true},
        {"small after a cut", Deflate(Small, 1), 0, Small, false},
        {"asks for a dictionary", Deflate(Small, 1, "tvx:Value"), Z_NEED_DICT, "", false},
        {"small after the dictionary", Deflate(Small, 1), 0, Small, false},
        {"over the size limit", Deflate(std::string(size_t{MAX_UNCOMPRESSED_MESSAGE_SIZE} + 1, 'x'), 9),
         UNCOMPRESS_BLOCK_CANNOT_GROW, "", false},
        {"empty", "", Z_BUF_ERROR, "", false},
        {"small after the limit", Deflate(Small, 1), 0, Small, false},
    };
    CMessageDecompressor Decompressor;
    // Twice through, and once more after the stream was let go.
    for (int iPass = 0; iPass < 3; ++iPass)
    {
        // The decompressor must work again after Release without any other call to prepare it.
        if (iPass == 2)
            Decompressor.Release();
        for (const SCase& Case : aCases)
        {
            SCOPED_TRACE(Case.m_szName);
            CMemBlockPtr Block;
            int32_t iLength = -1;
            const int iResult = Decompressor.Uncompress(
                Case.m_Stream.data(), static_cast<int32_t>(Case.m_Stream.size()), Block, &iLength);
            // Damaged data may be reported with either code, so only this expectation is loosened;
            // the other results must match exactly.
            if (Case.m_iResult == Z_DATA_ERROR)
            {
                EXPECT_TRUE(iResult == Z_DATA_ERROR || iResult == Z_STREAM_ERROR) << iResult;
            }
            else
            {
                EXPECT_EQ(Case.m_iResult, iResult);
            }
            if (iResult != 0)
            {
                // Any failure must report a length of 0, even if some output had already been
                // decoded, as with the message over the limit.
                EXPECT_EQ(0, iLength);
                continue;
            }
            const std::string Text(reinterpret_cast<const char*>(Block.GetData()),
                                   static_cast<size_t>(iLength));
            // A cut stream gives result 0, so the case checks for a non-empty, shorter text that
            // equals the start of the full one.
            if (Case.m_bPrefix)
            {
                EXPECT_GT(iLength, 0);
                EXPECT_LT(Text.size(), Case.m_Text.size());
                EXPECT_EQ(Case.m_Text.substr(0, Text.size()), Text);
            }
            else
            {
                EXPECT_EQ(Case.m_Text, Text);
            }
        }
        // A broken stream, then the small one.
        CMemBlockPtr Block;
        int32_t iLength = 0;
        // Ends the pass in a failed state: the second pass then starts with the small message
        // right after it, and the third with Release in between.
        const int iBroken =
            Decompressor.Uncompress(Broken.data(), static_cast<int32_t>(Broken.size()), Block, &iLength);
        EXPECT_TRUE(iBroken == Z_DATA_ERROR || iBroken == Z_STREAM_ERROR) << iBroken;
    }
}

// Two calls on one thread must give the same object and another thread a different one, which must
// also decode on its own.
TEST(MessageDecompressorTest, EachThreadHasItsOwn)
{
    CMessageDecompressor* pMine = &CMessageDecompressor::ForThisThread();
    EXPECT_EQ(pMine, &CMessageDecompressor::ForThisThread());
    CMessageDecompressor* pOther = nullptr;
    std::string OtherText;
    std::thread Other(
        [&]
        {
            pOther = &CMessageDecompressor::ForThisThread();
            const std::string Stream = Deflate(XmlText(500, 4), 1);
            CMemBlockPtr Block;
            int32_t iLength = 0;
            // A failure here leaves OtherText empty, and the comparison after the join reports it.
            if (pOther->Uncompress(Stream.data(), static_cast<int32_t>(Stream.size()), Block, &iLength) == 0)
                OtherText.assign(reinterpret_cast<const char*>(Block.GetData()),
                                 static_cast<size_t>(iLength));
        });
    // The join makes the other thread's writes to pOther and OtherText visible here. From then on
    // pOther is only compared, not used, as its object belonged to the thread that ended.
    Other.join();
    EXPECT_NE(pMine, pOther);
    EXPECT_EQ(XmlText(500, 4), OtherText);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
