// CPlaybackThread: the control's local playback thread ("Playback Thread"), started when the
// object is made. It plays a file of the control's recording layout (a data file of concatenated
// encoded frames, a ".index" of 5-byte records, optionally a ".mfd" description with the rates)
// through the control's shared video player, paced by the frame rate, and takes its work as
// thread messages: WM_USER+2 open and play, +3 seek (frame in the first parameter), +4 stop and
// rewind, +5 pause, +6 resume, WM_QUIT to end.
//
// Contract: the thread's message queue exists from construction and is bound to the thread's
// identifier before the constructor returns, so a message posted before the thread's loop runs is
// kept. WaitForEnd answers false, with a log line, when the thread did not end in time; the object
// must then not be deleted (its thread still uses it). PostQuit, DetachOwner, then WaitForEnd is
// the stop: once DetachOwner returned, the thread never reaches the control or its shared player
// field again, so an owner that gives up waiting may go while the thread finishes on its own. A
// quit request also ends an index rebuild between two batches (the partial index is removed).
// The destructor requires the thread to have ended (or never started).
// A raw ".h264" file without an index gets one rebuilt beside it, one record per start code; other
// files without an index show "Missing Frames Index", and a name without an extension "Bad File
// Name" (message boxes owned by the control's window, caption "TVX AV Player"). A frame is the
// bytes between two index records; one that runs beyond the end of the data file is skipped
// without being read or allocated, and playback goes on at the next record. The frame after the
// last record is never shown. Frames are fed at twice the frame rate, held back while less than
// 0.3 of the player's queue is free.
//
// Threads: made, stopped and deleted on the control's user-interface thread, which also calls
// OpenFile and reads and writes the rates, counters and flags (atomics). Only the playback thread
// reads the files. The player field is shared with the control's live path (it guards itself), and
// the player locks itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/ui/MessageQueue.h"
#include "foundation/FileAccess.h"
#include "foundation/MediaIndexEntry.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/SimpleThread.h"
#include "foundation/StickyPtr.h"
#include "records/ChannelDescriptors.h"

namespace tvx
{

class CSharedVideoPlayer;
class IActiveMediaControl;
class IMediaStreamPlayer;

class CPlaybackThread : public CSimpleThread
{
public:
    static constexpr uint32_t WM_PLAYBACK_OPEN = WM_USER + 2;
    static constexpr uint32_t WM_PLAYBACK_SEEK = WM_USER + 3;
    static constexpr uint32_t WM_PLAYBACK_STOP = WM_USER + 4;
    static constexpr uint32_t WM_PLAYBACK_PAUSE = WM_USER + 5;
    static constexpr uint32_t WM_PLAYBACK_RESUME = WM_USER + 6;
    // The first parameter of a pause that hands the player to the live path afterwards.
    static constexpr uintptr_t HAND_OVER_TO_LIVE = 1;
    // The codec of the recordings played: the shared player is set up with it, without the live
    // option and at the file's pace, when playback starts and when it resumes after the live path
    // had the player (which may have set it up for another codec).
    static constexpr const char* RECORDING_CODEC = "H264";
    static constexpr int32_t STATE_STOPPED = 1;
    static constexpr int32_t STATE_PLAYING = 2;
    // The wait for a message when there is nothing to show.
    static constexpr uint32_t IDLE_WAIT_MS = 1000;
    // The free share of the player's queue below which no frame is fed.
    static constexpr double READINESS_THRESHOLD = 0.3;
    static constexpr uint32_t REBUILD_READER_BUFFER = 131072;
    static constexpr const wchar_t* CAPTION = L"TVX AV Player";
    static constexpr const wchar_t* BAD_FILE_NAME = L"Bad File Name";
    static constexpr const wchar_t* MISSING_INDEX = L"Missing Frames Index";
    static constexpr const wchar_t* CANNOT_CREATE_INDEX = L"Cannot create frames index file";

    CPlaybackThread();
    ~CPlaybackThread() override;

    bool IsRunning() const { return m_bStarted; }
    // The thread's identifier as its start gave it to the owner (0 when it did not start).
    uint32_t GetPlaybackThreadId() const { return m_uiThreadId; }
    bool PostThreadMessage(uint32_t uiMessage, uintptr_t wParam, uintptr_t lParam);
    // Posts WM_QUIT by the thread's identifier, as any thread would address it, and asks a running
    // index rebuild to stop.
    void PostQuit();
    // Forgets the control and its shared player field; waits for a call the thread is making
    // through them to return.
    void DetachOwner();
    // Waits up to uiMilliseconds for the thread to end; false (logged) when it did not.
    bool WaitForEnd(uint32_t uiMilliseconds);

    // Set by the control before it posts anything: its window attachment and its video player
    // field, which the thread fills when it makes the player.
    void SetActiveMediaControl(IActiveMediaControl* pControl) { m_pControl.store(pControl); }
    void SetSharedPlayer(CSharedVideoPlayer* pShared) { m_pSharedPlayer.store(pShared); }
    void SetWindow(uintptr_t hWnd) { m_hWnd.store(hWnd, std::memory_order_release); }
    uintptr_t GetWindow() const { return m_hWnd.load(std::memory_order_acquire); }
    void SetFitPlayer(bool bFit) { m_bFitPlayer.store(bFit, std::memory_order_release); }
    bool GetFitPlayer() const { return m_bFitPlayer.load(std::memory_order_acquire); }

    // Stores the name and posts the open; a name without an extension shows "Bad File Name" and
    // posts nothing. False when nothing was posted.
    bool OpenFile(const std::wstring& FileName);

    // What the control reads and writes in playback mode.
    int32_t GetFrameRate() const { return m_iFrameRate.load(); }
    void SetFrameRate(int32_t iRate) { m_iFrameRate.store(iRate); }
    int32_t GetBitRate() const { return m_iBitRate.load(); }
    int32_t GetFrameCount() const { return m_iFrameCount.load(); }
    void SetFrameCount(int32_t iCount) { m_iFrameCount.store(iCount); }
    int32_t GetCurrentFrame() const { return m_iCurrentFrame.load(); }
    int32_t GetPlayState() const { return m_iPlayState.load(); }
    // The player the thread plays through (none before the first open), for the control's
    // FrameRate setter.
    CStickyPtr<IMediaStreamPlayer> GetPlayer() const;
    // The bytes the frame buffer holds: the largest frame read so far (for the thread's own tests
    // and state reports).
    int32_t GetFrameBufferSize() const { return m_FrameBuffer.GetSize(); }

    // The name up to its last '.' and the text after it; false when the last '.', '\' or '/' is no
    // '.' or stands first.
    static bool SplitFileName(const std::wstring& FileName, std::wstring& BaseName, std::wstring& Extension);
    // The wait after a frame of that index kind and size, in milliseconds.
    static uint32_t GetFrameInterval(int32_t iKind, uint32_t uiFrameSize, int32_t iFrameRate,
                                     int32_t iBitRate, int32_t iAudioBitRate);
    // Writes an index of kind-0 records for the start codes of the data file (from its start) into
    // the index file; false when a record could not be written, or when pStop is set before a
    // batch is written (then only whole batches were). Offsets from 4 GiB on cannot be recorded,
    // so the index ends before them.
    static bool BuildStartCodeIndex(CFileAccess& DataFile, CFileAccess& IndexFile,
                                    const std::atomic<bool>* pStop = nullptr);

protected:
    // For derived threads (tests): makes the queue without starting the thread, which the derived
    // constructor starts last (Start), so the thread never calls into a half-made object.
    explicit CPlaybackThread(bool bStart);
    bool Start();
    int ThreadMain(int iParameter) override;
    // One message of the loop other than WM_QUIT.
    virtual void HandleThreadMessage(const SMessage& Message);
    // Waits up to uiMilliseconds for a message; bBetweenFrames is set for the pacing wait.
    virtual void WaitForMessage(uint32_t uiMilliseconds, bool bBetweenFrames);

private:
    bool Open();
    bool ReadDescription();
    bool OpenIndex();
    bool RebuildIndex();
    bool ReadNextEntry();
    void StartPlayer();
    // The recording's settings on the shared player (the live path may have left its own).
    void SetUpPlayer(IMediaStreamPlayer& Player);
    // One step of the loop when no message waits.
    void PlayStep();
    bool ReadFrame(uint32_t uiFrameSize);
    void SkipToNextEntry();
    void ShowMessage(const wchar_t* wszText);

    std::shared_ptr<CMessageQueue> m_pQueue;
    std::atomic<int32_t> m_iPlayState{STATE_STOPPED};
    std::atomic<CSharedVideoPlayer*> m_pSharedPlayer{nullptr};
    // The thread's own reference on the shared player, so that it outlives a teardown that takes
    // it out of the control's field while a frame is being fed.
    mutable std::mutex m_PlayerLock;
    CStickyPtr<IMediaStreamPlayer> m_Player;
    CFileAccess m_IndexFile;
    CFileAccess m_DataFile;
    std::mutex m_NameLock;
    std::wstring m_FileName;
    std::wstring m_BaseName;
    std::wstring m_Extension;
    std::wstring m_IndexFileName;
    std::string m_ExtensionKey;
    std::atomic<int32_t> m_iFrameRate{0};
    std::atomic<int32_t> m_iBitRate{0};
    int32_t m_iAudioBitRate = 0;
    std::atomic<int32_t> m_iFrameCount{0};
    std::atomic<int32_t> m_iCurrentFrame{0};
    std::atomic<bool> m_bFitPlayer{true};
    std::atomic<uintptr_t> m_hWnd{0};
    uint64_t m_uiCurrentOffset = 0;
    int32_t m_iCurrentKind = 0;
    SMediaIndexEntry m_NextEntry{};
    SAudioChannelDescriptor m_AudioDescription;
    SVideoChannelDescriptor m_VideoDescription;
    std::atomic<IActiveMediaControl*> m_pControl{nullptr};
    // Held by the thread while it calls through m_pControl or m_pSharedPlayer, and by DetachOwner.
    std::mutex m_OwnerLock;
    std::atomic<bool> m_bQuitRequested{false};
    CMemBlockPtr m_FrameBuffer;
    uint32_t m_uiThreadId = 0;
    bool m_bStarted = false;
    bool m_bEnded = false;
    // The thread's own: the player was handed to the live path, which set it up for its pictures;
    // the next resume sets it up for the recording again.
    bool m_bHandedOver = false;
};

} // namespace tvx
