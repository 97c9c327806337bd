#include "foundation/CodecTable.h"

namespace tvx
{

// G726 and AAC share the dynamic payload type 96; the types 96 to 100 are fixed here for good.
const SCodecTableRow CodecTable[CODEC_TABLE_SIZE] = {
    {0, ecmkNone, -1, L"Undefined"}, {1, ecmkAudio, 8, L"PCMA"},    {2, ecmkAudio, 0, L"PCMU"},
    {3, ecmkAudio, 96, L"G726"},     {4, ecmkAudio, 10, L"PCM"},    {5, ecmkAudio, 96, L"AAC"},
    {6, ecmkVideo, 26, L"JPEG"},     {7, ecmkVideo, 97, L"H264"},   {8, ecmkVideo, 98, L"VP8"},
    {9, ecmkVideo, 99, L"VP9"},      {10, ecmkVideo, 100, L"HEVC"},
};

const SRecordingFileFormatRow RecordingFileFormatTable[RECORDING_FILE_FORMAT_TABLE_SIZE] = {
    {0, L"Any"}, {1, L"Raw"}, {2, L"FLV"}, {3, L"AVI"}, {4, L"MP4"}, {5, L"WAV"},
};

const wchar_t* GetCodecName(int32_t iCode)
{
    for (const SCodecTableRow& Row : CodecTable)
    {
        if (Row.m_iCode == iCode)
        {
            return Row.m_wszName;
        }
    }
    return nullptr;
}

} // namespace tvx
