// The message builders of RTMP and HTTP-FLV guests: RTMP chunking (chunk sizes, the extended
// timestamp in every chunk), FLV tags as HTTP chunks, the tag bodies of H.264 frames of several NAL
// units and of ADTS frames that are cut short or lie about their length, and the parameter sets the
// metadata reads from decoder configuration records that may be short.
#include <gtest/gtest.h>

#include <string>

#include "web/GuestFlvPackager.h"
#include "web/RtmpMetaData.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

std::string Bytes(std::initializer_list<int> Values)
{
    std::string Result;
    for (int iValue : Values)
        Result.push_back(static_cast<char>(iValue));
    return Result;
}

const uint8_t* Data(const std::string& Text)
{
    return reinterpret_cast<const uint8_t*>(Text.data());
}

// Reads an RTMP message of one chunk stream back as a peer does; false on any inconsistency.
bool ReadBack(const std::string& Message, uint32_t uiChunkSize, uint32_t& uiTimestamp, std::string& Body)
{
    if (Message.size() < 12)
        return false;
    const auto Byte = [&](size_t u) { return static_cast<uint32_t>(static_cast<uint8_t>(Message[u])); };
    const uint8_t byBasic = static_cast<uint8_t>(Message[0]);
    uint32_t uiLength = Byte(4) << 16 | Byte(5) << 8 | Byte(6);
    uiTimestamp = Byte(1) << 16 | Byte(2) << 8 | Byte(3);
    const bool bExtended = uiTimestamp == 0xFFFFFF;
    size_t uAt = 12;
    if (bExtended)
    {
        uiTimestamp = Byte(12) << 24 | Byte(13) << 16 | Byte(14) << 8 | Byte(15);
        uAt = 16;
    }
    Body.clear();
    while (Body.size() < uiLength)
    {
        if (!Body.empty())
        {
            if (uAt >= Message.size() || Byte(uAt) != (0xC0u | byBasic))
                return false;
            uAt += bExtended ? 5 : 1;
        }
        const size_t uPiece = std::min<size_t>(uiChunkSize, uiLength - Body.size());
        if (uAt + uPiece > Message.size())
            return false;
        Body += Message.substr(uAt, uPiece);
        uAt += uPiece;
    }
    return uAt == Message.size();
}

TEST(GuestFlvPackagerTest, RtmpMessagesAreChunkedWholeWithTheirTimestampInEveryChunk)
{
    struct SCase
    {
        int32_t m_iBody;
        uint32_t m_uiChunkSize;
        uint32_t m_uiTimestamp;
        size_t m_uExpectedSize;
    };
    const SCase aCases[] = {
        {0, 128, 0, 12},
        {128, 128, 40, 12 + 128},
        {129, 128, 40, 12 + 129 + 1},
        {1000, 1048576, 0xFFFFFE, 12 + 1000},
        {300, 128, 0xFFFFFF, 16 + 300 + 2 * 5},
        {300, 100, 0x12345678, 16 + 300 + 2 * 5},
    };
    for (const SCase& Case : aCases)
    {
        std::string Body(static_cast<size_t>(Case.m_iBody), '\0');
        for (size_t u = 0; u < Body.size(); ++u)
            Body[u] = static_cast<char>(u * 7);
        std::string Message;
        ASSERT_TRUE(CGuestFlvPackager::BuildRtmpMessage(4, Case.m_uiTimestamp, 9, 1, Data(Body), Case.m_iBody,
                                                        Case.m_uiChunkSize, Message));
        EXPECT_EQ(Message.size(), Case.m_uExpectedSize) << Case.m_iBody << " " << Case.m_uiChunkSize;
        uint32_t uiTimestamp = 0;
        std::string Read;
        EXPECT_TRUE(ReadBack(Message, Case.m_uiChunkSize, uiTimestamp, Read)) << Case.m_iBody;
        EXPECT_EQ(uiTimestamp, Case.m_uiTimestamp);
        EXPECT_EQ(Read, Body);
        EXPECT_EQ(Message.substr(7, 5), Bytes({9, 1, 0, 0, 0})) << "type and little-endian stream id";
    }
    std::string Message;
    EXPECT_FALSE(CGuestFlvPackager::BuildRtmpMessage(4, 0, 9, 1, nullptr, 0x1000000, 128, Message));
    EXPECT_FALSE(CGuestFlvPackager::BuildRtmpMessage(4, 0, 9, 1, Data("x"), 1, 0, Message));
}

TEST(GuestFlvPackagerTest, FlvTagsAreOneHttpChunkEach)
{
    const std::string Body = "\xAF\x01" + std::string(300, 'a');
    std::string Chunk;
    ASSERT_TRUE(CGuestFlvPackager::BuildFlvChunk(8, 0x01020304, Data(Body), static_cast<int32_t>(Body.size()),
                                                 Chunk));
    // 302 + 11 + 4 = 317 = 0x13D.
    EXPECT_EQ(Chunk.substr(0, 7), "\r\n13D\r\n");
    EXPECT_EQ(Chunk.size(), 7u + 317u);
    EXPECT_EQ(Chunk.substr(7, 11), Bytes({8, 0, 1, 0x2E, 2, 3, 4, 1, 0, 0, 0}));
    EXPECT_EQ(Chunk.substr(Chunk.size() - 4), Bytes({0, 0, 1, 0x39}));
    EXPECT_EQ(CGuestFlvPackager::BuildFlvFileHeader(true, false),
              Bytes({'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0}));
    EXPECT_EQ(CGuestFlvPackager::BuildFlvFileHeader(false, true)[4], 4);
    EXPECT_EQ(CGuestFlvPackager::BuildFlvFileHeader(true, true)[4], 5);
}

TEST(GuestFlvPackagerTest, EveryNalUnitOfAFrameGetsItsOwnLength)
{
    // SPS, PPS and an IDR slice behind four- and three-byte start codes.
    const std::string Frame = Bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 6});
    EXPECT_TRUE(CGuestFlvPackager::HoldsIdr(Data(Frame), static_cast<int32_t>(Frame.size())));
    std::string Body;
    ASSERT_TRUE(
        CGuestFlvPackager::BuildVideoBody(Data(Frame), static_cast<int32_t>(Frame.size()), true, Body));
    EXPECT_EQ(Body, Bytes({0x17, 1, 0, 0,    0, 0, 0, 0, 3, 0x67, 1, 2, 0,
                           0,    0, 2, 0x68, 3, 0, 0, 0, 4, 0x65, 4, 5, 6}));
    const std::string Slice = Bytes({0, 0, 0, 1, 0x41, 9, 9});
    EXPECT_FALSE(CGuestFlvPackager::HoldsIdr(Data(Slice), static_cast<int32_t>(Slice.size())));
    ASSERT_TRUE(
        CGuestFlvPackager::BuildVideoBody(Data(Slice), static_cast<int32_t>(Slice.size()), false, Body));
    EXPECT_EQ(Body, Bytes({0x27, 1, 0, 0, 0, 0, 0, 0, 3, 0x41, 9, 9}));
    const std::string Empty = Bytes({0, 0, 0, 1});
    EXPECT_FALSE(CGuestFlvPackager::BuildVideoBody(Data(Empty), 4, true, Body));
}

TEST(GuestFlvPackagerTest, AdtsFramesLoseTheirHeaderWithinTheirLength)
{
    // An ADTS header without CRC for a frame of iLength bytes, then payload bytes 1, 2, 3, ...
    const auto Adts = [](int iLength, int iBytes, bool bCrc)
    {
        std::string Frame = Bytes({0xFF, bCrc ? 0xF0 : 0xF1, 0x50, 0x80 | ((iLength >> 11) & 3),
                                   (iLength >> 3) & 0xFF, ((iLength & 7) << 5) | 0x1F, 0xFC});
        for (int i = 7; i < iBytes; ++i)
            Frame.push_back(static_cast<char>(i - 6));
        return Frame;
    };
    struct SCase
    {
        std::string m_Frame;
        bool m_bBuilt;
        std::string m_Expected;
    };
    const SCase aCases[] = {
        {Adts(10, 10, false), true, Bytes({0xAF, 1, 1, 2, 3})},
        // Bytes beyond the frame's own length stay out.
        {Adts(9, 12, false), true, Bytes({0xAF, 1, 1, 2})},
        // With a CRC the header is nine bytes.
        {Adts(11, 11, true), true, Bytes({0xAF, 1, 3, 4})},
        {Adts(20, 12, false), false, ""},
        {Adts(7, 7, false), false, ""},
        {Bytes({0xFF, 0xF1, 0x50}), false, ""},
        {"not adts at all", false, ""},
    };
    for (const SCase& Case : aCases)
    {
        std::string Body;
        EXPECT_EQ(CGuestFlvPackager::BuildAudioBody(Data(Case.m_Frame),
                                                    static_cast<int32_t>(Case.m_Frame.size()), Body),
                  Case.m_bBuilt);
        EXPECT_EQ(Body, Case.m_Expected);
    }
}

TEST(GuestFlvPackagerTest, ParameterSetsAreReadOnlyWithinTheRecord)
{
    // Version 1, profile 0x64, compatibility 0, level 0x1F, 0xFF, one SPS of 3 bytes, one PPS of 2.
    const std::string Record =
        Bytes({1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 3, 0x67, 0x64, 0x1F, 1, 0, 2, 0x68, 0xEE});
    std::string ProfileLevelId;
    std::string Sets;
    ASSERT_TRUE(CRtmpMetaData::ReadParameterSets(Record, ProfileLevelId, Sets));
    EXPECT_EQ(ProfileLevelId, "64001F");
    EXPECT_EQ(Sets, "Z2Qf,aO4=");
    for (size_t uCut = 0; uCut < Record.size(); ++uCut)
    {
        EXPECT_FALSE(CRtmpMetaData::ReadParameterSets(Record.substr(0, uCut), ProfileLevelId, Sets)) << uCut;
    }
    // An SPS length that runs past the end.
    std::string Lying = Record;
    Lying[7] = 100;
    EXPECT_FALSE(CRtmpMetaData::ReadParameterSets(Lying, ProfileLevelId, Sets));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
