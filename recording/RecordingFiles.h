// CRecordingFiles: the file family of one recording and the operations on a stored one. A
// recording is a media file, its frame index ".mif" (or the older ".index"), the XML description
// ".mfd" and optional companions (".header", ".sig", ".WAV", unfinished ".partial" copies), all
// sharing one base path (folder + '/' + base name). This class makes the base names, chooses the
// file format and media extension, writes and reads the description, summarises a recording,
// tells which device a stored file belongs to, and renames and deletes whole families.
//
// Contract: base names are "hh_mm_ss_dddd_c" (numeric; device id, channel index + 1) or, with
// names in files, "hh_mm_ss_<device>_<channel>" with every character that is not an ASCII letter
// or digit turned into '_' (falling back to the numeric form outside 1 to 119 characters). The
// media extension read back from a description is taken only when it is plain (empty, or a dot
// and 1 to 16 ASCII letters and digits); any other makes the description unusable, so a crafted
// description can never lead a joined path out of its folder. Rename and delete take plain names
// only (no separator, not "." or ".."), and touch only regular files (links are not followed).
// Times: this system keeps no creation time, so a summary starts at the description's
// "tvx:StartingTime" and ends at the end record of the ".mif" (time since the file's first
// element), falling back to the index file's last write; durations of 1 to 86,399 s give the
// ending time as start + duration, others give duration 0 and the last write time in local time.
// A new recording never reuses a base name that is taken (IsBaseNameTaken): its opens truncate.
//
// Threads: static functions without shared state; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/DateTime.h"
#include "records/ChannelDescriptors.h"
#include "records/MediaEnumerations.h"

namespace tvx
{

class CCaptureDeviceStatus;
class CMediaRecorderConfiguration;
class ILogger;

// What a description holds, in the order it is written.
struct SMediaFileDescription
{
    bool m_bLocalDevice = false;
    std::wstring m_wsMediaFileExtension;
    int32_t m_iDeviceID = 0;
    SDateTime m_StartingTime;
    bool m_bEncryption = false;
    bool m_bHasAudio = false;
    SAudioChannelDescriptor m_AudioChannel;
    bool m_bHasVideo = false;
    SVideoChannelDescriptor m_VideoChannel;
    EMediaFileType m_emftType = emftUndefined;
};

// A recording's summary as its description and frame index tell it (its end from the index).
struct SRecordingSummary
{
    int32_t m_iType = 0;
    std::wstring m_wsStartingTime;
    std::wstring m_wsEndingTime;
    int32_t m_iDuration = 0;
    std::wstring m_wsExtension;
    int32_t m_iDeviceID = 0;
    int32_t m_iVideoIndex = -1;
    int32_t m_iAudioIndex = -1;
    bool m_bLocalDevice = false;
};

class CRecordingFiles
{
public:
    static std::wstring MakeNumericBaseName(const SDateTime& Local, int32_t iDeviceID, int32_t iChannelIndex);
    // With names: the device name (or the id) and the channel name (or index + 1).
    static std::wstring MakeBaseName(const SDateTime& Local, int32_t iDeviceID, int32_t iChannelIndex,
                                     bool bUseNamesInFiles, const std::wstring& wsDeviceName,
                                     const std::wstring& wsChannelName);
    // The format and media extension for the recorded channels (an index below 0: no channel);
    // the video compression name is read from parameter set iVideoSet.
    static EMediaFileFormat ChooseFileFormat(int32_t iAudioIndex, int32_t iVideoIndex,
                                             const CMediaRecorderConfiguration& Configuration,
                                             const CCaptureDeviceStatus& Status, int32_t iVideoSet,
                                             std::wstring& wsExtension);

    static bool WriteMediaFileDescription(const std::wstring& wsPath,
                                          const SMediaFileDescription& Description);
    static bool ReadMediaFileExtension(const std::wstring& wsBasePath, std::wstring& wsExtension);
    static bool GetMediaFileSummary(const std::wstring& wsBasePath, SRecordingSummary& Summary,
                                    ILogger* pLogger = nullptr);
    static bool GetMediaInfoFromBaseFileName(const std::wstring& wsBaseName, int32_t& iHour, int32_t& iMinute,
                                             int32_t& iSecond, int32_t& iDeviceID, int32_t& iChannelIndex);
    // The device and the feature whose right governs a stored file.
    static bool IdentifyStoredFile(const std::wstring& wsPath, int32_t& iDeviceID, int32_t& iFeature);
    static bool RenameRecordingFiles(const std::wstring& wsFolder, const std::wstring& wsOldName,
                                     const std::wstring& wsNewName);
    static bool DeleteRecordingFiles(const std::wstring& wsFolder, const std::wstring& wsName);
    // True when anything at all (a file, an empty one, a link, a folder) stands at a name of the
    // family of wsBasePath with media extension wsMediaExtension: a new recording must not open
    // there, since opening its files would truncate what they hold.
    static bool IsBaseNameTaken(const std::wstring& wsBasePath, const std::wstring& wsMediaExtension);
    // A name that stays inside its folder: not empty, no separator, not "." or "..".
    static bool IsPlainFileName(const std::wstring& wsName);
};

} // namespace tvx
