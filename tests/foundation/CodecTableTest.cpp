/*
 * Pins the codec table and the recording file format table to literal copies of their rows, so a
 * changed, moved or added row shows up here. The row tests walk table and copy by the same index,
 * while the lookup test asks GetCodecName for codes inside and outside the table. The tests share
 * no state and can run in any order.
 */
#include "foundation/CodecTable.h"

#include <gtest/gtest.h>

#include <string>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(CodecTable, HoldsExactlyTheProductRowsInOrder)
{
    const SCodecTableRow Expected[] = {
        {0, 0, -1, L"Undefined"}, {1, 2, 8, L"PCMA"}, {2, 2, 0, L"PCMU"},    {3, 2, 96, L"G726"},
        {4, 2, 10, L"PCM"},       {5, 2, 96, L"AAC"}, {6, 1, 26, L"JPEG"},   {7, 1, 97, L"H264"},
        {8, 1, 98, L"VP8"},       {9, 1, 99, L"VP9"}, {10, 1, 100, L"HEVC"},
    };
    // Stops the build when a row is added or removed, so the loop below cannot read past the end
    // of Expected.
    static_assert(sizeof(Expected) / sizeof(Expected[0]) == CODEC_TABLE_SIZE);
    for (int i = 0; i < CODEC_TABLE_SIZE; ++i)
    {
        SCOPED_TRACE(i);
        // Codes equal row indexes: the web front end reads payload types by index.
        EXPECT_EQ(CodecTable[i].m_iCode, i);
        EXPECT_EQ(CodecTable[i].m_iCode, Expected[i].m_iCode);
        EXPECT_EQ(CodecTable[i].m_iMediaKind, Expected[i].m_iMediaKind);
        EXPECT_EQ(CodecTable[i].m_iRtpPayloadType, Expected[i].m_iRtpPayloadType);
        // Wrapping one side in std::wstring compares the characters; two plain pointers would
        // compare addresses.
        EXPECT_EQ(std::wstring(CodecTable[i].m_wszName), Expected[i].m_wszName);
    }
    // Ties the literal 2 to ecmkAudio. AAC and G726 share payload type 96, so that number alone
    // does not identify a codec.
    EXPECT_EQ(CodecTable[5].m_iMediaKind, ecmkAudio);
    EXPECT_EQ(CodecTable[5].m_iRtpPayloadType, CodecTable[3].m_iRtpPayloadType);
}

TEST(CodecTable, RecordingFileFormatsAreExactlyTheProductRows)
{
    const SRecordingFileFormatRow Expected[] = {{0, L"Any"}, {1, L"Raw"}, {2, L"FLV"},
                                                {3, L"AVI"}, {4, L"MP4"}, {5, L"WAV"}};
    static_assert(sizeof(Expected) / sizeof(Expected[0]) == RECORDING_FILE_FORMAT_TABLE_SIZE);
    for (int i = 0; i < RECORDING_FILE_FORMAT_TABLE_SIZE; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(RecordingFileFormatTable[i].m_iValue, Expected[i].m_iValue);
        EXPECT_EQ(std::wstring(RecordingFileFormatTable[i].m_wszName), Expected[i].m_wszName);
    }
}

TEST(CodecTable, GetCodecNameFindsKnownCodesAndNothingElse)
{
    struct
    {
        int32_t iCode;
        const wchar_t* wszName;
    } const Cases[] = {{7, L"H264"},  {0, L"Undefined"}, {10, L"HEVC"},
                       {11, nullptr}, {-1, nullptr},     {INT32_MIN, nullptr}};
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.iCode);
        const wchar_t* wszName = GetCodecName(Case.iCode);
        if (Case.wszName == nullptr)
        {
            EXPECT_EQ(wszName, nullptr);
        }
        else
        {
            // Ends the test on null, since building a std::wstring from a null pointer is
            // undefined.
            ASSERT_NE(wszName, nullptr);
            EXPECT_EQ(std::wstring(wszName), Case.wszName);
        }
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
