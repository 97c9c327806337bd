// IMediaRecorderFiles: what the manager asks of the recording layer about the recordings already
// stored: the summary of a recording's description, renaming and deleting a recording with its
// companion files, the device a stored file belongs to, and cutting a section out of a recording.
//
// Contract: paths are wide text; a base path is a folder, a separator and a base name without
// suffix. GetMediaFileSummary answers true when the ".mfd" description loads and names a known
// media file type. RenameRecordingFiles and DeleteRecordingFiles act inside the given folder only.
// IdentifyStoredFile answers false for a file that belongs to nothing it knows. ExtractMediaSection
// fills the reply message and answers whether it is to be sent.
//
// Threads: any thread; the operations hold no state.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class CMediaRecorderConfiguration;
struct SCaptureDeviceCommand;
struct SMonitorMessage;

struct SMediaFileSummary
{
    int32_t m_iMediaFileType = 0;
    std::wstring m_wsStartingTime;
    std::wstring m_wsEndingTime;
    int32_t m_iDuration = 0;
    std::wstring m_wsMediaFileExtension;
    int32_t m_iDeviceID = 0;
    int32_t m_iVideoChannel = -1;
    int32_t m_iAudioChannel = -1;
    bool m_bLocalDevice = false;
};

class IMediaRecorderFiles
{
public:
    virtual bool GetMediaFileSummary(const std::wstring& wsBasePath, SMediaFileSummary& Summary) = 0;
    virtual bool RenameRecordingFiles(const std::wstring& wsFolder, const std::wstring& wsName,
                                      const std::wstring& wsNewName) = 0;
    virtual bool DeleteRecordingFiles(const std::wstring& wsFolder, const std::wstring& wsName) = 0;
    // The device id (0 for none) and the device feature that governs access to the file.
    virtual bool IdentifyStoredFile(const std::wstring& wsPath, int32_t& iDeviceID, int32_t& iFeature) = 0;
    virtual bool ExtractMediaSection(const SCaptureDeviceCommand& Command,
                                     CMediaRecorderConfiguration* pConfiguration,
                                     SMonitorMessage& Message) = 0;

protected:
    virtual ~IMediaRecorderFiles() = default;
};

} // namespace tvx
