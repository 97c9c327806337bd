// The enumerations of media, recordings and storage that records carry by name, and their name tables.
//
// Contract: each table is constant; a value without a row is never written, and names are compared
// exactly, case included (records/NameTable.h).
//
// Threads: read-only data; any thread.
#pragma once

#include <cstdint>

#include "records/NameTable.h"

namespace tvx
{

// The values run from 0 to 15 without a gap, and each has a row in MediaTypeTable. A new type
// needs an enumerator, a row and a larger table size together.
enum EMediaType : int32_t
{
    emtUndefined = 0,
    emtVideo = 1,
    emtAudio = 2,
    emtPlaybackVideo = 3,
    emtPlaybackAudio = 4,
    emtMixed = 5,
    emtVideoOut = 6,
    emtAudioOut = 7,
    emtEndOfStream = 8,
    emtECGStream = 9,
    emtDiagnosticStream = 10,
    emtGeneral = 11,
    emtTemperature = 12,
    emtSerialPort = 13,
    emtSerialPortOut = 14,
    emtEthernet = 15,
};

// One row for each value including zero: the highest value 15 plus 1 gives 16.
constexpr int MEDIA_TYPE_TABLE_SIZE = 16;
// A namespace-scope const array has internal linkage by default; extern makes the single
// definition in the source file visible to every includer.
extern const SNameTableRow MediaTypeTable[MEDIA_TYPE_TABLE_SIZE];

enum EMediaFileType : int32_t
{
    emftUndefined = 0,
    emftAudioFile = 1,
    emftVideoFile = 2,
    emftMixedFile = 3,
    emftFilesFolder = 4,
    emftLocationsLog = 5,
    emftJPEGImageFile = 6,
    emftEventsLog = 7,
    emftDebugLog = 8,
    emftTransfersList = 9,
    emftModemDiagnosticLog = 10,
};

constexpr int MEDIA_FILE_TYPE_TABLE_SIZE = 11;
extern const SNameTableRow MediaFileTypeTable[MEDIA_FILE_TYPE_TABLE_SIZE];

// There is no undefined member, so a zero-initialized value already means broadcast.
enum EMediaStreamDestination : int32_t
{
    emsdBroadcast = 0,
    emsdRecording = 1,
};

constexpr int MEDIA_STREAM_DESTINATION_TABLE_SIZE = 2;
extern const SNameTableRow MediaStreamDestinationTable[MEDIA_STREAM_DESTINATION_TABLE_SIZE];

enum EPlaybackType : int32_t
{
    eptUndefined = 0,
    eptMedia = 1,
    eptLocation = 2,
};

constexpr int PLAYBACK_TYPE_TABLE_SIZE = 3;
extern const SNameTableRow PlaybackTypeTable[PLAYBACK_TYPE_TABLE_SIZE];

// Selects the directory rules in CMediaRecorderConfiguration: essDownloads may have its own root,
// while the other values use the recording root. SMaintenanceMessage also sends it by name as the
// file transfer category.
enum EStorageSource : int32_t
{
    essUndefined = 0,
    essRecording = 1,
    essSoftwareUpdate = 2,
    essDownloads = 3,
};

constexpr int STORAGE_SOURCE_TABLE_SIZE = 4;
extern const SNameTableRow StorageSourceTable[STORAGE_SOURCE_TABLE_SIZE];

// emffAny is zero, yet the recorder configuration does not start there: it defaults to raw for
// separate audio and video and to FLV for the combined format.
enum EMediaFileFormat : int32_t
{
    emffAny = 0,
    emffRaw = 1,
    emffFLV = 2,
    emffAVI = 3,
    emffMP4 = 4,
    emffWAV = 5,
};

// EMediaFileFormat travels by the names of RecordingFileFormatTable (foundation/CodecTable.h).

enum ERemoteFileSystemType : int32_t
{
    erfsNone = 0,
    erfsSMB = 1,
    erfsNFS = 2,
    erfsUSB = 3,
};

constexpr int REMOTE_FILE_SYSTEM_TYPE_TABLE_SIZE = 4;
extern const SNameTableRow RemoteFileSystemTypeTable[REMOTE_FILE_SYSTEM_TYPE_TABLE_SIZE];

enum EStorageFunctionalState : int32_t
{
    esfsUnknown = 0,
    esfsOK = 1,
    esfsReadOnly = 2,
    esfsFull = 3,
    esfsLimited = 4,
    esfsFaulty = 5,
    esfsMissing = 6,
};

// Highest value 6 plus the zero row gives 7.
constexpr int STORAGE_FUNCTIONAL_STATE_TABLE_SIZE = 7;
extern const SNameTableRow StorageFunctionalStateTable[STORAGE_FUNCTIONAL_STATE_TABLE_SIZE];

enum EStorageHostType : int32_t
{
    eshtUndefined = 0,
    eshtDevice = 1,
    eshtNode = 2,
    eshtMonitor = 3,
};

constexpr int STORAGE_HOST_TYPE_TABLE_SIZE = 4;
extern const SNameTableRow StorageHostTypeTable[STORAGE_HOST_TYPE_TABLE_SIZE];

// The name of a media type; null when the value has no row.
inline const wchar_t* GetMediaTypeName(int32_t iMediaType)
{
    return FindEnumName(MediaTypeTable, iMediaType);
}
// Returns false when no row matches. "Playback Video" gives 3, but "playback video" fails because
// case counts.
inline bool ParseMediaTypeName(const wchar_t* wszName, EMediaType& emtType)
{
    return FindEnumValueByName(MediaTypeTable, wszName, emtType);
}
// Delivers the codec as a plain integer, not as an enumeration type like the neighbouring parsers.
inline bool ParseCompressionAlgorithmName(const wchar_t* wszName, int32_t& iCodec)
{
    return FindEnumValueByName(CodecTable, wszName, iCodec);
}
inline bool ParseFileFormatName(const wchar_t* wszName, EMediaFileFormat& emffFormat)
{
    return FindEnumValueByName(RecordingFileFormatTable, wszName, emffFormat);
}

} // namespace tvx
