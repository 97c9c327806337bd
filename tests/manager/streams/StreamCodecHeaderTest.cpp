/*
 * Checks how a stream's codec header is built from the media packets passing through it: an AVC or
 * HEVC configuration record from parameter sets, or a two-byte AudioSpecificConfig from an ADTS
 * header. Helpers assemble payloads and wrap them in descriptors, one SStreamCodecHeader is fed
 * packet after packet, and the header it hands out is compared with bytes built independently. The
 * codec object keeps its sets between calls, so the order of packets within a test matters. The
 * last suite repeats the check on whole streams encoded by ffmpeg.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MediaPacketDescriptor.h"
#include "manager/streams/StreamCodecHeader.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/manager/TestMedia.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CBytes;
using test::EMediaKind;

const CBytes START = {0, 0, 0, 1};
// The Baseline SPS and PPS x264 writes for 320x240.
const CBytes AVC_SPS = {0x67, 0x42, 0xC0, 0x0D, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10, 0x00, 0x00,
                        0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xF1, 0x42, 0xA4, 0x80};
const CBytes AVC_PPS = {0x68, 0xCB, 0x83, 0xCB, 0x20};
// The low five bits of the first byte give the H.264 unit type: 0x65 gives 5, a key-frame slice,
// so it must not be taken for a parameter set.
const CBytes AVC_IDR = {0x65, 0x88, 0x84, 0x00, 0x33};
// The Main-profile VPS x265 writes: its compatibility and constraint flags carry 03 escapes.
const CBytes HEVC_VPS = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                         0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3C, 0x95, 0x98, 0x09};
const CBytes HEVC_SPS = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90,
                         0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3C, 0xA0, 0x0A,
                         0x08, 0x0F, 0x16, 0x59, 0x59, 0xA4, 0x93, 0x2B, 0xC0};
const CBytes HEVC_PPS = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
const CBytes HEVC_IDR = {0x26, 0x01, 0xAF, 0x06, 0xB8};
// The twelve profile bytes expected in the record: HEVC_VPS from its byte 6 on, with the three 03
// escapes dropped.
const CBytes HEVC_PROFILE = {0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3C};

// Every unit gets a four-byte start code, the first one included, so the result is four bytes
// longer per unit than the units themselves.
CBytes Join(std::initializer_list<CBytes> Units)
{
    CBytes Payload;
    for (const CBytes& Unit : Units)
    {
        Payload.insert(Payload.end(), START.begin(), START.end());
        Payload.insert(Payload.end(), Unit.begin(), Unit.end());
    }
    return Payload;
}

CBytes Concat(std::initializer_list<CBytes> Parts)
{
    CBytes Bytes;
    for (const CBytes& Part : Parts)
        Bytes.insert(Bytes.end(), Part.begin(), Part.end());
    return Bytes;
}

// High byte first, as the records store lengths: 24 becomes 00 18. Only 16 bits survive, so 65,536
// would come out as 00 00.
CBytes Be16(size_t uValue)
{
    return {static_cast<uint8_t>(uValue >> 8), static_cast<uint8_t>(uValue)};
}

// The descriptor only points at the payload. A temporary passed here lives until the end of the
// full expression, which is enough for a nested Extract call but not for a descriptor kept in a
// variable. The default flag marks the start of a frame, without which video payloads are not
// examined.
SMediaPacketDescriptor Describe(const CBytes& Payload, uint32_t uiFlags = MEDIA_FLAG_FIRST_FRAGMENT,
                                uint32_t uiIndex = 0)
{
    SMediaPacketDescriptor Descriptor;
    Descriptor.m_pPayload = Payload.data();
    Descriptor.m_uiPayloadLength = static_cast<uint32_t>(Payload.size());
    Descriptor.m_uiFlags = uiFlags;
    Descriptor.m_uiSequenceNumber = uiIndex;
    return Descriptor;
}

// Copies the header out, so the result stays valid when the codec object changes later. No header
// gives an empty vector, which tests compare with CBytes().
CBytes Header(const SStreamCodecHeader& Codec)
{
    const uint8_t* pHeader = nullptr;
    const int32_t iSize = Codec.GetHeader(&pHeader);
    return iSize > 0 ? CBytes(pHeader, pHeader + iSize) : CBytes();
}

// The expected AVC record: version 1, SPS bytes 1 to 3, 0xFF for four-byte unit lengths, 0xE1 for
// one SPS, then each set behind its 16-bit length. Sps must have at least four bytes. With the
// 24-byte SPS and 5-byte PPS above this makes 6 + 2 + 24 + 1 + 2 + 5 = 40 bytes.
CBytes AvcRecord(const CBytes& Sps, const CBytes& Pps)
{
    return Concat(
        {{1, Sps[1], Sps[2], Sps[3], 0xFF, 0xE1}, Be16(Sps.size()), Sps, {1}, Be16(Pps.size()), Pps});
}

TEST(StreamCodecHeaderTest, AnH264KeyFrameBuildsTheRecordOnceAndMarksEveryParameterSetPacket)
{
    SStreamCodecHeader Codec;
    Codec.m_iCodec = CODEC_H264;
    const CBytes KeyFrame = Join({AVC_SPS, AVC_PPS, AVC_IDR});
    SBinaryPacketFields First;
    // A flag set beforehand shows that marking adds to the packet's flags and does not replace
    // them.
    First.m_uiFlags = MEDIA_FLAG_FIRST_FRAGMENT;
    EXPECT_TRUE(Codec.ExtractStreamHeader(Describe(KeyFrame), &First));
    EXPECT_EQ(AvcRecord(AVC_SPS, AVC_PPS), Header(Codec));
    EXPECT_EQ(MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_PARAMETER_SETS, First.m_uiFlags);

    // The same sets again: nothing new is built, the packet is still marked.
    SBinaryPacketFields Second;
    // The return value tells whether a header was built, not whether sets were seen; the packet's
    // flag tells the latter.
    EXPECT_FALSE(Codec.ExtractH264Header(Describe(KeyFrame), &Second));
    EXPECT_EQ(MEDIA_FLAG_PARAMETER_SETS, Second.m_uiFlags);
    EXPECT_EQ(AvcRecord(AVC_SPS, AVC_PPS), Header(Codec));

    // A frame without sets leaves the packet unmarked.
    SBinaryPacketFields Third;
    EXPECT_FALSE(Codec.ExtractH264Header(Describe(Join({AVC_IDR})), &Third));
    EXPECT_EQ(0u, Third.m_uiFlags);
}

// Units are split at three- and four-byte start codes alike: a payload may start with either or
// none, a unit ends before the zero bytes of the next start code, and each unit is taken alone.
TEST(StreamCodecHeaderTest, UnitsAreSplitAtThreeAndFourByteStartCodes)
{
    const CBytes SHORT = {0, 0, 1};
    const CBytes Sei = {0x06, 0x05, 0x11};
    // The first payload starts with no start code and has two in a row, leaving an empty unit
    // between them. The third puts two more zero bytes before a four-byte code, and the PPS must
    // still end at its own last byte, 0x20.
    const CBytes Payloads[] = {
        Concat({AVC_SPS, START, AVC_PPS, SHORT, Sei, START, START, AVC_IDR}),
        Concat({START, AVC_SPS, SHORT, AVC_PPS, SHORT, Sei, SHORT, AVC_IDR}),
        Concat({SHORT, AVC_SPS, SHORT, AVC_PPS, {0, 0}, START, Sei, SHORT, AVC_IDR}),
    };
    for (const CBytes& Payload : Payloads)
    {
        SStreamCodecHeader Codec;
        // Null packet fields are accepted: the sets are still collected, there is just no packet
        // to mark.
        ASSERT_TRUE(Codec.ExtractH264Header(Describe(Payload), nullptr));
        EXPECT_EQ(AVC_SPS, CBytes(Codec.m_SpsBlock.GetData(),
                                  Codec.m_SpsBlock.GetData() + Codec.m_SpsBlock.GetSize()));
        EXPECT_EQ(AVC_PPS, CBytes(Codec.m_PpsBlock.GetData(),
                                  Codec.m_PpsBlock.GetData() + Codec.m_PpsBlock.GetSize()));
        EXPECT_EQ(AvcRecord(AVC_SPS, AVC_PPS), Header(Codec));
    }
}

TEST(StreamCodecHeaderTest, OnlyPacketsThatStartAFrameAreExamined)
{
    SStreamCodecHeader Codec;
    const CBytes KeyFrame = Join({AVC_SPS, AVC_PPS, AVC_IDR});
    SBinaryPacketFields Packet;
    // The payload holds everything a record needs; the missing first-fragment flag alone keeps it
    // from being read.
    EXPECT_FALSE(Codec.ExtractH264Header(Describe(KeyFrame, MEDIA_FLAG_LAST_FRAGMENT), &Packet));
    EXPECT_EQ(0u, Packet.m_uiFlags);
    // With a null argument GetHeader just reports the size, 0 while there is no header to give.
    EXPECT_EQ(0, Codec.GetHeader(nullptr));
    EXPECT_EQ(0, Codec.m_SpsBlock.GetSize());
}

TEST(StreamCodecHeaderTest, ANewSpsEmptiesThePpsAndNoHeaderIsHandedOutUntilTheNewPpsComes)
{
    SStreamCodecHeader Codec;
    ASSERT_TRUE(Codec.ExtractH264Header(Describe(Join({AVC_SPS, AVC_PPS})), nullptr));
    // One changed byte is enough to make it a new SPS. Byte 3 is also copied into the record, so a
    // stale SPS would show in the final comparison.
    CBytes NewSps = AVC_SPS;
    NewSps[3] = 0x1E; // another level
    EXPECT_FALSE(Codec.ExtractH264Header(Describe(Join({NewSps, AVC_IDR})), nullptr));
    EXPECT_EQ(0, Codec.m_PpsBlock.GetSize());
    EXPECT_EQ(CBytes(), Header(Codec));
    // The PPS arrives alone, so the record can only be complete if the SPS from the previous
    // payload was kept.
    EXPECT_TRUE(Codec.ExtractH264Header(Describe(Join({AVC_PPS})), nullptr));
    EXPECT_EQ(AvcRecord(NewSps, AVC_PPS), Header(Codec));
}

TEST(StreamCodecHeaderTest, HevcVpsChangeEmptiesSpsAndPpsAndARecordIsBuiltFromAllThree)
{
    SStreamCodecHeader Codec;
    Codec.m_iCodec = CODEC_HEVC;
    SBinaryPacketFields Packet;
    ASSERT_TRUE(Codec.ExtractStreamHeader(Describe(Join({HEVC_VPS, HEVC_SPS, HEVC_PPS, HEVC_IDR})), &Packet));
    EXPECT_EQ(MEDIA_FLAG_PARAMETER_SETS, Packet.m_uiFlags);
    // After the version come the profile bytes, nine bytes of 0xFF and the array count 3. Each
    // array then has a type byte, a unit count of 1, a length and the unit; the type byte is 0x80
    // plus the unit type, so 32, 33 and 34 give 0xA0, 0xA1 and 0xA2.
    const CBytes Expected = Concat({{1},
                                    HEVC_PROFILE,
                                    CBytes(9, 0xFF),
                                    {3, 0xA0, 0, 1},
                                    Be16(HEVC_VPS.size()),
                                    HEVC_VPS,
                                    {0xA1, 0, 1},
                                    Be16(HEVC_SPS.size()),
                                    HEVC_SPS,
                                    {0xA2, 0, 1},
                                    Be16(HEVC_PPS.size()),
                                    HEVC_PPS});
    EXPECT_EQ(Expected, Header(Codec));
    // The 38 bytes around the units are 1 + 12 + 9 + 1 for the fixed part and 3 + 2 for each of
    // three arrays; with 24, 29 and 7 bytes of units the record has 98.
    EXPECT_EQ(HEVC_VPS.size() + HEVC_SPS.size() + HEVC_PPS.size() + 38, Expected.size());

    CBytes NewVps = HEVC_VPS;
    NewVps[20] = 0x5D; // another level
    // SPS and PPS depend on the VPS, so the old ones are dropped and must arrive again before a
    // header exists.
    EXPECT_FALSE(Codec.ExtractHevcHeader(Describe(Join({NewVps})), nullptr));
    EXPECT_EQ(0, Codec.m_SpsBlock.GetSize());
    EXPECT_EQ(0, Codec.m_PpsBlock.GetSize());
    EXPECT_EQ(CBytes(), Header(Codec));
    EXPECT_TRUE(Codec.ExtractHevcHeader(Describe(Join({NewVps, HEVC_SPS, HEVC_PPS})), nullptr));
    // VPS byte 20 loses three escapes and the six bytes before the profile, which makes it profile
    // byte 11; the version byte in front moves it to record byte 12.
    EXPECT_EQ(0x5D, Header(Codec)[12]);
}

// The profile fields are read with the escapes taken out; the VPS in the record keeps them.
TEST(StreamCodecHeaderTest, HevcProfileBytesAreReadWithoutEmulationPrevention)
{
    SStreamCodecHeader Codec;
    ASSERT_TRUE(Codec.ExtractHevcHeader(Describe(Join({HEVC_VPS, HEVC_SPS, HEVC_PPS})), nullptr));
    const test::SHevcConfiguration Parsed = test::ParseHevcRecord(Header(Codec));
    EXPECT_EQ(HEVC_PROFILE, Parsed.m_Profile);
    EXPECT_EQ(HEVC_VPS, Parsed.m_Vps);
}

TEST(StreamCodecHeaderTest, UnitsTheRecordCannotDescribeBuildNoHeader)
{
    // Unit lengths take 16 bits in a record, so 65,535 bytes is the longest unit it can describe.
    // The cases below try both sides of that limit.
    const CBytes Long = Concat({{0x68}, CBytes(65535, 0x55)});    // 65,536 bytes
    const CBytes Longest = Concat({{0x68}, CBytes(65534, 0x55)}); // 65,535 bytes
    const CBytes LongHevcPps = Concat({{0x44, 0x01}, CBytes(65534, 0x55)});
    // A VPS that ends inside its profile fields once the escapes are out (18 bytes with two 03s).
    const CBytes ShortVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00,
                             0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00};
    // ShortVps keeps 16 bytes without its escapes. The profile fields take bytes 6 to 17, so only
    // ten of the twelve are there.
    struct SCase
    {
        const char* m_szName;
        bool m_bHevc;
        CBytes m_Payload;
        bool m_bBuilds;
    };
    // An SPS needs four bytes because the record copies its bytes 1 to 3. Each refused shape has
    // an accepted neighbour, so a refusal can be put down to the length alone.
    const SCase Cases[] = {
        {"SPS of 3 bytes", false, Join({{0x67, 0x42, 0xC0}, AVC_PPS}), false},
        {"SPS of 4 bytes", false, Join({{0x67, 0x42, 0xC0, 0x0D}, AVC_PPS}), true},
        {"PPS of 65,536 bytes", false, Join({AVC_SPS, Long}), false},
        {"PPS of 65,535 bytes", false, Join({AVC_SPS, Longest}), true},
        {"SPS of 65,536 bytes", false,
         Join({Concat({AVC_SPS, CBytes(65536 - AVC_SPS.size(), 0x55)}), AVC_PPS}), false},
        {"VPS cut in its profile fields", true, Join({ShortVps, HEVC_SPS, HEVC_PPS}), false},
        {"VPS of 24 bytes", true, Join({HEVC_VPS, HEVC_SPS, HEVC_PPS}), true},
        {"HEVC PPS of 65,536 bytes", true, Join({HEVC_VPS, HEVC_SPS, LongHevcPps}), false},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        SStreamCodecHeader Codec;
        Codec.m_iCodec = Case.m_bHevc ? CODEC_HEVC : CODEC_H264;
        // The return value, the size and the completion flag must agree: a refused unit must not
        // leave the stream looking complete.
        EXPECT_EQ(Case.m_bBuilds, Codec.ExtractStreamHeader(Describe(Case.m_Payload), nullptr));
        EXPECT_EQ(Case.m_bBuilds, Codec.GetHeader(nullptr) > 0);
        EXPECT_EQ(Case.m_bBuilds, Codec.m_bComplete);
    }
}

TEST(StreamCodecHeaderTest, AdtsHeadersGiveTheAudioSpecificConfig)
{
    struct SCase
    {
        const char* m_szName;
        CBytes m_Payload;
        uint32_t m_uiIndex;
        CBytes m_Expected;
    };
    // For 50 80 the profile bits give 1, stored as object type 2, the rate index is 4 and the
    // channels are 2. That packs into 2 << 3 | 4 >> 1 = 0x12 and (4 & 1) << 7 | 2 << 3 = 0x10.
    // With 0x51 the low bit adds 4 to the channels, giving 6 and 0x30. The channels spill into the
    // fourth byte, so three bytes are too few.
    const SCase Cases[] = {
        {"LC 44.1 kHz stereo", {0xFF, 0xF1, 0x50, 0x80, 0x00}, 0, {0x12, 0x10}},
        {"six channels", {0xFF, 0xF1, 0x51, 0x80, 0x00}, 7, {0x12, 0x30}},
        {"LC 48 kHz mono", {0xFF, 0xF9, 0x4C, 0x40, 0x00}, 0, {0x11, 0x88}},
        {"only 3 bytes", {0xFF, 0xF1, 0x50}, 0, {}},
        {"no sync word", {0xFF, 0xE1, 0x50, 0x80, 0x00}, 0, {}},
        {"no 0xFF", {0xFE, 0xF1, 0x50, 0x80, 0x00}, 0, {}},
    };
    for (const SCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        SStreamCodecHeader Codec;
        Codec.m_iCodec = CODEC_AAC;
        // The flags are 0 here: unlike video, audio is read without a first-fragment flag. While
        // no header is complete, any packet index will do, as the case with index 7 shows.
        EXPECT_EQ(!Case.m_Expected.empty(),
                  Codec.ExtractStreamHeader(Describe(Case.m_Payload, 0, Case.m_uiIndex), nullptr));
        EXPECT_EQ(Case.m_Expected, Header(Codec));
    }
}

TEST(StreamCodecHeaderTest, ACompleteAacHeaderIsTakenAgainOnlyFromPacketZero)
{
    SStreamCodecHeader Codec;
    // Index 5 is taken because nothing is complete yet; from then on index 6 is passed over and
    // index 0 replaces the header.
    ASSERT_TRUE(Codec.ExtractAacHeader(Describe({0xFF, 0xF1, 0x50, 0x80, 0x00}, 0, 5)));
    const CBytes Mono48 = {0xFF, 0xF9, 0x4C, 0x40, 0x00};
    EXPECT_FALSE(Codec.ExtractAacHeader(Describe(Mono48, 0, 6)));
    EXPECT_EQ(CBytes({0x12, 0x10}), Header(Codec));
    EXPECT_TRUE(Codec.ExtractAacHeader(Describe(Mono48, 0, 0)));
    EXPECT_EQ(CBytes({0x11, 0x88}), Header(Codec));
    // A cleared flag (the stream lost its targets) takes the next frame's header.
    Codec.m_bComplete = false;
    EXPECT_TRUE(Codec.ExtractAacHeader(Describe({0xFF, 0xF1, 0x50, 0x80, 0x00}, 0, 9)));
    EXPECT_EQ(CBytes({0x12, 0x10}), Header(Codec));
}

TEST(StreamCodecHeaderTest, OtherCodecsExtractNothing)
{
    SStreamCodecHeader Codec;
    // Both payloads would build a header under H.264 or AAC, so the codec number alone makes these
    // calls fail.
    for (int32_t iCodec : {0, 1, 6, 8, 9})
    {
        Codec.m_iCodec = iCodec;
        EXPECT_FALSE(Codec.ExtractStreamHeader(Describe(Join({AVC_SPS, AVC_PPS})), nullptr));
        EXPECT_FALSE(Codec.ExtractStreamHeader(Describe({0xFF, 0xF1, 0x50, 0x80, 0x00}), nullptr));
    }
    EXPECT_EQ(0, Codec.GetHeader(nullptr));
}

// Streams made by ffmpeg, fed as a device sends them; the records are compared with what
// `ffmpeg -c copy` writes into MP4 for the same stream.
class StreamCodecHeaderMediaTest : public testing::TestWithParam<EMediaKind>
{
};

// Works out the expected mark through the test's own splitter, apart from the code under test.
bool HasParameterSet(const CBytes& Fragment, bool bHevc)
{
    for (const CBytes& Unit : test::SplitAnnexB(Fragment))
    {
        // HEVC keeps the type in bits 1 to 6 of the first byte, H.264 in the low five: 0x42 gives
        // 33 and 0x67 gives 7. An empty unit gets -1, which matches neither range.
        const int iType = Unit.empty() ? -1 : bHevc ? (Unit[0] >> 1) & 0x3F : Unit[0] & 0x1F;
        if (bHevc ? (iType >= 32 && iType <= 34) : (iType == 7 || iType == 8))
            return true;
    }
    return false;
}

TEST_P(StreamCodecHeaderMediaTest, RecordsMatchTheExtradataFfmpegWritesIntoMp4)
{
    // GTEST_SKIP returns from the test, so nothing below runs without the tools.
    if (!test::HasMediaTools())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/bootstrap installs it)";
    const EMediaKind eKind = GetParam();
    const bool bHevc = eKind == EMediaKind::Hevc;
    test::CTemporaryDirectory Directory;
    const test::SMadeMedia Made = test::MakeMedia(Directory.Path().string(), eKind);
    ASSERT_TRUE(Made.m_sError.empty()) << Made.m_sError;
    // Each unit after 00 00 00 01, and as the encoders write them (00 00 01 after a frame's first).
    for (const bool bShortStartCodes : {false, true})
    {
        SCOPED_TRACE(bShortStartCodes ? "three-byte start codes" : "four-byte start codes");
        const std::vector<test::SMediaFragment> Fragments =
            test::DeviceFragments(eKind, Made.m_Stream, bShortStartCodes);
        ASSERT_GT(Fragments.size(), 40u);

        // A new object for each start-code form, so both passes must build the header from
        // nothing.
        SStreamCodecHeader Codec;
        Codec.m_iCodec = bHevc ? CODEC_HEVC : test::IsVideo(eKind) ? CODEC_H264 : CODEC_AAC;
        int iBuilt = 0;
        int iMarked = 0;
        uint32_t uiIndex = 0;
        for (const test::SMediaFragment& Fragment : Fragments)
        {
            SBinaryPacketFields Packet;
            // The packet starts with the fragment's own flags, as the mark is added to them.
            Packet.m_uiFlags = Fragment.m_uiFlags;
            iBuilt +=
                Codec.ExtractStreamHeader(Describe(Fragment.m_Bytes, Fragment.m_uiFlags, uiIndex++), &Packet)
                    ? 1
                    : 0;
            // Audio never expects a mark, and neither does a video fragment that does not start a
            // frame, even if it holds sets.
            const bool bSets = test::IsVideo(eKind) &&
                               (Fragment.m_uiFlags & MEDIA_FLAG_FIRST_FRAGMENT) != 0 &&
                               HasParameterSet(Fragment.m_Bytes, bHevc);
            // uiIndex has already moved on in the call above, hence the - 1 in the message.
            EXPECT_EQ(bSets, (Packet.m_uiFlags & MEDIA_FLAG_PARAMETER_SETS) != 0) << "packet " << uiIndex - 1;
            iMarked += bSets ? 1 : 0;
        }
        // Sets repeated later in the stream must not build the header again, and for AAC the
        // packets after the first must leave it alone.
        EXPECT_EQ(1, iBuilt);
        const CBytes Ours = Header(Codec);
        ASSERT_FALSE(Ours.empty());

        switch (eKind)
        {
            case EMediaKind::H264Baseline:
                // At least two marked packets prove that the sets repeat and that marking goes on
                // after the record is built.
                EXPECT_GE(iMarked, 2);
                EXPECT_EQ(test::FindBox(Made.m_Mp4, "avcC"), Ours);
                break;
            case EMediaKind::H264High:
            {
                // ffmpeg adds the chroma and bit-depth fields of the High profiles after the PPS.
                const CBytes AvcC = test::FindBox(Made.m_Mp4, "avcC");
                // Ours must be strictly shorter; otherwise the prefix taken below would not show
                // that ffmpeg's extra fields are the only difference.
                ASSERT_GT(AvcC.size(), Ours.size());
                EXPECT_EQ(CBytes(AvcC.begin(), AvcC.begin() + static_cast<std::ptrdiff_t>(Ours.size())),
                          Ours);
                // Byte 1 of the record is the SPS profile number, 100 for High, so the stream
                // really was encoded with that profile.
                EXPECT_EQ(100, Ours[1]);
                break;
            }
            case EMediaKind::Hevc:
            {
                // The records are compared by profile and sets, not byte for byte, so the fields
                // between them may differ.
                const test::SHevcConfiguration Theirs =
                    test::ParseHevcRecord(test::FindBox(Made.m_Mp4, "hvcC"));
                const test::SHevcConfiguration Parsed = test::ParseHevcRecord(Ours);
                // Without this check and the one on the VPS below, two failed parses could compare
                // equal as empty vectors.
                ASSERT_EQ(12u, Theirs.m_Profile.size());
                EXPECT_EQ(Theirs.m_Profile, Parsed.m_Profile);
                EXPECT_EQ(Theirs.m_Vps, Parsed.m_Vps);
                EXPECT_EQ(Theirs.m_Sps, Parsed.m_Sps);
                EXPECT_EQ(Theirs.m_Pps, Parsed.m_Pps);
                EXPECT_FALSE(Theirs.m_Vps.empty());
                break;
            }
            case EMediaKind::AacStereo44:
            case EMediaKind::AacMono48:
                EXPECT_EQ(test::ParseEsdsConfig(test::FindBox(Made.m_Mp4, "esds")), Ours);
                break;
        }
    }
}

// The enum value is the array index, so the names must stay in the order of EMediaKind and a new
// kind needs an entry here. GoogleTest accepts only letters, digits and underscores in such names,
// and they must be unique.
std::string MediaKindName(const testing::TestParamInfo<EMediaKind>& Info)
{
    static const char* const aszNames[] = {"H264Baseline", "H264High", "Hevc", "AacStereo44", "AacMono48"};
    return aszNames[static_cast<int>(Info.param)];
}

// Each kind listed needs a case in the switch of the test above; without one, only the build
// count, the marks and a non-empty header would be checked.
INSTANTIATE_TEST_SUITE_P(Ffmpeg, StreamCodecHeaderMediaTest,
                         testing::Values(EMediaKind::H264Baseline, EMediaKind::H264High, EMediaKind::Hevc,
                                         EMediaKind::AacStereo44, EMediaKind::AacMono48),
                         MediaKindName);

} // namespace TVX_FILE_LOCAL
} // namespace tvx
