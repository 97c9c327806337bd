// CPlaybackRecording: the file side of playing a stored recording back: its description (".mfd"),
// its frame index (".mif", or the older untimed ".index"), its codec header (".header", or the
// media bytes before the first frame) and its media file, read frame by frame in index order with
// the XOR obfuscation undone, positioned by frame number or by time, and the pacing of the frames.
//
// Contract: Open needs a plain base name (no separator, not "." or ".."), a readable description
// with a plain media extension and a starting time, a usable key when the recording is obfuscated,
// a bit rate above 0, an index and a media file. ReadNextFrame gives the frame at the position and
// moves on. A frame's size comes from its own index record (kind 0 records have none: the distance
// to the next record, or to the end of the media file for the last); a frame that lies beyond the
// media file or is larger than MAX_FRAME_SIZE is skipped with a log and never allocated. The end
// record (type 8) ends playback. An index that ends without one answers "index ends": a recording
// still being written grows, and the caller asks again later.
//
// Threads: no lock; owned and used by one playback agent under its lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "recording/RecordingFiles.h"

namespace tvx
{

class ILogger;
struct SRecorderEncryptionSettings;

enum EPlaybackReadResult : int32_t
{
    eprrFrame = 0,
    // The end record: playback ends.
    eprrEnd = 1,
    // No record at the position yet.
    eprrIndexEnds = 2,
    // The record's frame cannot be read from the media file now.
    eprrReadFailed = 3,
    // The record names a frame that cannot be real: it was passed over.
    eprrSkipped = 4,
};

struct SPlaybackFrame
{
    // Index entry type: 1 video, 2 audio, 8 end.
    int32_t m_iType = 0;
    // Microseconds since the recording's first element (0 for an untimed index).
    uint64_t m_uiTime = 0;
    uint64_t m_uiOffset = 0;
    uint32_t m_uiNumber = 0;
    uint32_t m_uiSize = 0;
    // The frame's plain bytes, valid until the next read.
    const uint8_t* m_pData = nullptr;
};

class CPlaybackRecording
{
public:
    // No recorded frame comes near this; an index claiming more is not believed.
    static constexpr uint32_t MAX_FRAME_SIZE = 16 * 1024 * 1024;
    // A ".header" or the bytes before the first frame, at most.
    static constexpr uint32_t MAX_HEADER_SIZE = 1024 * 1024;

    CPlaybackRecording();
    ~CPlaybackRecording();
    CPlaybackRecording(const CPlaybackRecording&) = delete;
    CPlaybackRecording& operator=(const CPlaybackRecording&) = delete;

    // Not owned; the process logger when none is set.
    void SetLogger(ILogger* pLogger) { m_pLogger = pLogger; }
    // wsFolder ends with or without a separator; pEncryption may be null (no key).
    bool Open(const std::wstring& wsFolder, const std::wstring& wsName,
              const SRecorderEncryptionSettings* pEncryption);
    void Close();

    const SMediaFileDescription& GetDescription() const { return m_Description; }
    const std::wstring& GetFolder() const { return m_wsFolder; }
    const std::wstring& GetName() const { return m_wsName; }
    // The starting time as a UTC file time.
    uint64_t GetStartingFileTime() const { return m_uiStartingFileTime; }
    const SDateTime& GetIndexFileTime() const { return m_IndexFileTime; }
    bool IsTimed() const { return m_iIndexKind >= 1; }
    int32_t GetIndexKind() const { return m_iIndexKind; }
    uint32_t GetFrameCount() const { return m_uiFrameCount; }
    uint64_t GetMediaFileSize() const { return m_uiMediaFileSize; }
    uint64_t GetFirstFrameTime() const { return m_uiFirstFrameTime; }
    uint64_t GetLastFrameTime() const { return m_uiLastFrameTime; }
    uint64_t GetDuration() const
    {
        return m_uiLastFrameTime > m_uiFirstFrameTime ? m_uiLastFrameTime - m_uiFirstFrameTime : 0;
    }
    const std::vector<uint8_t>& GetHeaderBytes() const { return m_HeaderBytes; }
    int32_t GetTotalBitRate() const { return m_iAudioBitRate + m_iVideoBitRate; }
    // min(1 s, the time 32,768 bytes take at the recording's bit rate), in microseconds.
    uint64_t GetLead() const { return m_uiLead; }

    uint32_t GetPosition() const { return m_uiPosition; }
    bool SetPosition(uint32_t uiFrame);
    // Moves to the first frame at or after iSeconds after the first frame; false (position
    // unchanged) for an untimed index, a negative time or one beyond the last frame.
    bool FindTime(int32_t iSeconds);
    int32_t ReadNextFrame(SPlaybackFrame& Frame);
    // The type and time of the record at the position, without moving; false when there is none.
    bool PeekNextRecord(int32_t& iType, uint64_t& uiTime);
    // Counts the index again (a recording still being written); true when it grew.
    bool CheckGrowth();

    // Pacing: microseconds between a frame of type iType at t0 and the next at t1.
    uint64_t GetSleepTimeMicroseconds(int32_t iType, uint64_t uiTime0, uint64_t uiTime1,
                                      uint32_t uiSize) const;
    // False, nothing changed, for a speed not above 0.
    bool SetSpeed(double dSpeed);
    double GetSpeed() const { return m_dSpeed; }
    void SetFrameRate(int32_t iFrameRate) { m_iVideoFrameRate = iFrameRate; }

private:
    bool ReadDescription(const SRecorderEncryptionSettings* pEncryption);
    bool OpenIndexFile();
    void ReadHeaderFile();
    bool ReadEntry(uint32_t uiNumber, struct SMediaIndexEntry& Entry);
    void Deobfuscate(uint8_t* pBytes, uint32_t uiCount, uint64_t uiOffset) const;
    ILogger* GetLogger() const;

    ILogger* m_pLogger = nullptr;
    std::wstring m_wsFolder;
    std::wstring m_wsName;
    SMediaFileDescription m_Description;
    uint64_t m_uiStartingFileTime = 0;
    SDateTime m_IndexFileTime;
    std::string m_sKey;
    int32_t m_iIndexKind = 0;
    uint32_t m_uiFrameCount = 0;
    uint64_t m_uiMediaFileSize = 0;
    uint64_t m_uiFirstFrameTime = 0;
    uint64_t m_uiLastFrameTime = 0;
    int32_t m_iVideoFrameRate = 0;
    int32_t m_iVideoBitRate = 0;
    int32_t m_iAudioBitRate = 0;
    uint64_t m_uiLead = 0;
    double m_dSpeed = 1.0;
    std::wstring m_wsIndexPath;
    CFileAccess m_IndexFile;
    CFileAccess m_MediaFile;
    std::vector<uint8_t> m_HeaderBytes;
    std::vector<uint8_t> m_FrameBuffer;
    uint32_t m_uiPosition = 0;
};

} // namespace tvx
