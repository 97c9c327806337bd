// CMediaRecorder: records one media stream of one device (a video channel, an audio channel, or
// both) into a sequence of files. It names and opens each file with its ".mfd" description, feeds
// video through a frame assembler into the file format writer, and ends a file on size, on
// duration, on a changed image size or audio form, on request (midnight, clock set, configuration
// change) and on a write failure; the next file begins only where it can be decoded on its own
// (a packet flagged as a switch point, when the stream marks them). A file is named by the second
// it opens in, so a split (size, duration, request) waits while the clock still reads the current
// file's second. A file never opens on a name that is taken (a close and reopen within the second:
// close all, a write failure, stop then start): it takes the next free second's name instead, up
// to MAX_FILE_NAME_SECONDS_AHEAD seconds ahead, and fails the open beyond.
//
// Contract: HandleMediaPacket answers the bytes the media file grew by, 0 for a packet that is not
// the recorder's or wrote nothing, and -1 when no file could be opened or a write failed. An
// unknown device (no configuration or status yet) and an invalid local clock (before 2013 or after
// 2112) answer -1 without the open-failed mark, so the next packet tries again; any later failure
// of an open sets the mark, and packets are ignored until a switch is requested, the configuration
// changes or ClearOpenFailed is called. The writer matches the chosen file format: a configuration
// change to another format replaces it and re-attaches the assembler. Audio the chosen container
// cannot carry is left to the writer (kept where this engine's playback reads it, logged once);
// the container and the description stay the configured ones. The configuration is handed over as
// an immutable copy, never read while it is being written; the encryption key in it is never logged.
//
// Threads: every public member takes the recorder's own lock, so calls may come from several
// polling threads and the block buffer's flush job. Lock order: the recorders collection's lock
// before a recorder's lock, and a recorder's lock before the manager's records (through
// IMediaRecorderSource); a recorder never calls back into its collection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/DateTime.h"
#include "foundation/FrameAssembler.h"
#include "foundation/MediaPacketDescriptor.h"
#include "foundation/Sticky.h"
#include "foundation/StickyPtr.h"
#include "recording/FileFormatStreamWriter.h"
#include "recording/MediaRecorderSource.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MediaEnumerations.h"
#include "records/MediaRecorderConfiguration.h"

namespace tvx
{

// Why a recorder runs; a recorder lives while any bit is set.
enum ERecordingReason : uint32_t
{
    errManual = 1,
    errMotion = 2,
    errInputPort = 4,
    errRecordingDestination = 8,
    errGeofenceAlarm = 16,
};

// How many seconds past the clock a new file's name may move to find a free name: more than any
// burst of closes and reopens of one stream, few enough that a name never strays far from its time.
constexpr int32_t MAX_FILE_NAME_SECONDS_AHEAD = 60;

class CMediaRecorder : public ISticky
{
public:
    using LocalClock = SDateTime (*)();
    using ConfigurationPtr = std::shared_ptr<const CMediaRecorderConfiguration>;

    CMediaRecorder();
    CMediaRecorder(const CMediaRecorder&) = delete;
    CMediaRecorder& operator=(const CMediaRecorder&) = delete;

    // A new writer of the format with count 0 (the caller takes the first reference); null for an
    // unknown format.
    static CFileFormatStreamWriter* CreateFileFormatWriter(EMediaFileFormat emffFormat);

    // Set by the collection before the first packet.
    void SetRecorderID(int32_t iRecorderID);
    void SetDeviceID(int32_t iDeviceID);
    void SetVideoChannel(int32_t iIndex);
    void SetAudioChannel(int32_t iIndex);
    void SetLocalDevice(bool bLocal);
    // Takes the new reference before dropping the old.
    void SetManager(IMediaRecorderSource* pManager);
    void SetConfiguration(ConfigurationPtr pConfiguration);
    // The signing key text for ".sig" files when the configuration asks for signing.
    void SetSigningKey(const std::string& sKeyText);
    // The local clock (a seam for tests); GetLocalDateTime by default.
    void SetClock(LocalClock pClock);

    int32_t HandleMediaPacket(const SMediaPacketDescriptor& Packet);
    void CloseCurrentFile();
    void Close();
    void CloseAfterDisconnection();
    // Closes the file; the next packet opens one under the new configuration. A file opened in the
    // current second is ended at the first switch point after that second instead.
    void HandleConfigurationChange(ConfigurationPtr pConfiguration);
    void HandleDeviceStatusUpdate(int32_t iDeviceID, const CCaptureDeviceStatus& Status);
    // True when a bit was added.
    bool AddReasons(uint32_t uiReasons);
    // True when some of the bits were set.
    bool RemoveReasons(uint32_t uiReasons);
    bool MatchesPacket(const SMediaPacketDescriptor& Packet);
    bool IsWritingFile(const std::wstring& wsRelativeFolder, const std::wstring& wsName);
    // Requests a new file at the next packet where one may begin.
    void RequestSwitch();
    void ClearOpenFailed();
    void SetStreamingRequested(bool bRequested);

    uint32_t GetReasons();
    int32_t GetRecorderID();
    int32_t GetDeviceID();
    int32_t GetVideoChannel();
    int32_t GetAudioChannel();
    bool IsLocalDevice();
    bool IsStreamingRequested();
    bool IsOpenFailed();
    // The current file's folder below the root and its media file name; empty without a file.
    void GetCurrentFile(std::wstring& wsRelativeFolder, std::wstring& wsFileName);

protected:
    ~CMediaRecorder() override;

private:
    bool CanSwitchFileAt(const SMediaPacketDescriptor& Packet) const;
    // Whether Now is still the second the open file's name was made from.
    bool IsFileNameSecond(const SDateTime& Now) const;
    bool MatchesPacketLocked(const SMediaPacketDescriptor& Packet) const;
    bool OpenNewFile();
    void CloseCurrentFileLocked();
    void CloseLocked();
    bool WriteMediaFileDescription(const std::wstring& wsPath, const std::wstring& wsExtension,
                                   const SDateTime& Start);
    // Parameter set of the video channel's descriptors: 1 for a local device whose channel does not
    // use a single encoder, else 0.
    int32_t VideoParameterSet() const;
    void SetWriter(CFileFormatStreamWriter* pWriter, EMediaFileFormat emffFormat);

    std::mutex m_Mutex;
    uint32_t m_uiSeenVideoFlags = 0;
    uint32_t m_uiReasons = 0;
    int32_t m_iRecorderID = -1;
    int32_t m_iDeviceID = -1;
    int32_t m_iAudioChannelIndex = -1;
    int32_t m_iVideoChannelIndex = -1;
    bool m_bStreamingRequested = false;
    bool m_bOpenFailed = false;
    bool m_bSwitchRequested = false;
    bool m_bLocalDevice = false;
    EMediaFileFormat m_emffFileFormat = emffAny;
    // The format the writer object was made for.
    EMediaFileFormat m_emffWriterFormat = emffAny;
    uint64_t m_uiFileLength = 0;
    // The local time the current file's name was made from.
    SDateTime m_FileNameTime;
    std::wstring m_wsPath;
    std::wstring m_wsRelativeFolder;
    std::wstring m_wsExtension;
    std::wstring m_wsFileName;
    std::wstring m_wsIndexFileName;
    CStickyPtr<CFileFormatStreamWriter> m_pWriter;
    std::unique_ptr<CFrameAssembler> m_pFrameAssembler;
    ConfigurationPtr m_pConfiguration;
    CStickyPtr<IMediaRecorderSource> m_pManager;
    std::string m_sSigningKeyText;
    LocalClock m_pClock = &GetLocalDateTime;
    CCaptureDeviceConfiguration m_DeviceConfiguration;
    CCaptureDeviceStatus m_DeviceStatus;
    CCaptureDeviceRules m_DeviceRules;
};

} // namespace tvx
