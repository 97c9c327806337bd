// CStandInMediaRecorderFiles: the stored-recordings services the manager uses until the recording
// layer is installed. It reads a recording's ".mfd" description for the summary and for the device
// a file belongs to, and renames and deletes a recording with its companion files; it cuts no
// sections (it answers false and leaves the message alone).
//
// Contract: see IMediaRecorderFiles. A recording whose description names no device takes the
// device from a numeric base name (hh_mm_ss_dddd_c). The family of a base name is its ".mfd",
// ".index", ".mif", the media file (the extension the description names), ".header", ".sig" and
// ".WAV"; deletion also removes the ".partial" files of an unfinished recording.
//
// Threads: any thread; no state.
#pragma once

#include "manager/seams/MediaRecorderFiles.h"

namespace tvx
{

class CStandInMediaRecorderFiles : public IMediaRecorderFiles
{
public:
    bool GetMediaFileSummary(const std::wstring& wsBasePath, SMediaFileSummary& Summary) override;
    bool RenameRecordingFiles(const std::wstring& wsFolder, const std::wstring& wsName,
                              const std::wstring& wsNewName) override;
    bool DeleteRecordingFiles(const std::wstring& wsFolder, const std::wstring& wsName) override;
    bool IdentifyStoredFile(const std::wstring& wsPath, int32_t& iDeviceID, int32_t& iFeature) override;
    bool ExtractMediaSection(const SCaptureDeviceCommand& Command,
                             CMediaRecorderConfiguration* pConfiguration, SMonitorMessage& Message) override;

    // hh_mm_ss_dddd_c: the device and the channel (c - 1) of a numeric base name.
    static bool GetMediaInfoFromBaseFileName(const std::wstring& wsBaseName, int32_t& iDeviceID,
                                             int32_t& iChannel);
    static bool ReadMediaFileExtension(const std::wstring& wsBasePath, std::wstring& wsExtension);
};

} // namespace tvx
