// The constant codec table and recording file format table shared by every subsystem.
//
// Contract: codecs are identified by a small integer code, equal to the row index of CodecTable;
// each row gives the media kind, the RTP payload type (-1 for none) and the name used in XML
// records, web pages and towards the player library. RecordingFileFormatTable is a {value, name}
// name table of the recording file formats. Lookups take the first row whose code matches.
//
// Threads: read-only data; any thread.
#pragma once

#include <cstdint>

namespace tvx
{

enum ECodecMediaKind : int32_t
{
    ecmkNone = 0,
    ecmkVideo = 1,
    ecmkAudio = 2,
};

struct SCodecTableRow
{
    int32_t m_iCode;
    int32_t m_iMediaKind;
    int32_t m_iRtpPayloadType;
    const wchar_t* m_wszName;
};

// {value, name}, the shape of the engine's enumeration name tables.
struct SRecordingFileFormatRow
{
    int32_t m_iValue;
    const wchar_t* m_wszName;
};

constexpr int CODEC_TABLE_SIZE = 11;
constexpr int RECORDING_FILE_FORMAT_TABLE_SIZE = 6;

extern const SCodecTableRow CodecTable[CODEC_TABLE_SIZE];
extern const SRecordingFileFormatRow RecordingFileFormatTable[RECORDING_FILE_FORMAT_TABLE_SIZE];

// The name of the first row whose code equals iCode; null when no row has that code.
const wchar_t* GetCodecName(int32_t iCode);

} // namespace tvx
