/*
 * Plays a recorded file on a thread of its own, steered by messages: other threads post open,
 * seek, stop, pause and resume, and ThreadMain handles what is queued before each PlayStep. A
 * frame is the stretch of the data file between two neighbouring index records, so the index
 * drives reading, seeking and frame numbers. A missing index is rebuilt for H.264 by scanning for
 * start codes. The player is shared with the live path; m_OwnerLock guards the control and the
 * shared player field, m_PlayerLock this thread's own reference, and m_NameLock the file names.
 */
#include "control/PlaybackThread.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "control/ActiveMediaControl.h"
#include "control/SharedVideoPlayer.h"
#include "desktop/player/MediaStreamPlayerInterfaces.h"
#include "desktop/ui/MessageBoxes.h"
#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/FileConnection.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "foundation/SystemUtilities.h"
#include "foundation/TextUtilities.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"
#include "records/MediaEnumerations.h"

namespace tvx
{

namespace
{

constexpr uint32_t MB_OK = 0;
// The four-byte form of the H.264 start code. A unit introduced by the three-byte form alone gets
// no index record and stays part of the frame before it.
constexpr uint8_t START_CODE[4] = {0, 0, 0, 1};
// Index records are written in batches of this many bytes.
constexpr int32_t INDEX_BATCH_BYTES = 64 * 1024;
// 4 GiB, or 4294967296: the rebuild stops at the first start code at or beyond this offset, so the
// last offset it can record is 4294967295.
constexpr uint64_t FIRST_UNINDEXABLE_OFFSET = uint64_t{1} << 32;

} // namespace

CPlaybackThread::CPlaybackThread()
    : CPlaybackThread(true)
{
}

// The queue exists before the thread does, so messages may be posted at once, even when bStart is
// false and Start comes later.
CPlaybackThread::CPlaybackThread(bool bStart)
    : m_pQueue(std::make_shared<CMessageQueue>())
{
    m_NextEntry.Clear();
    if (bStart)
        Start();
}

CPlaybackThread::~CPlaybackThread()
{
    // The system may reuse a thread identifier, so the binding must not outlive this object, or
    // messages for a later thread could land in this queue.
    if (m_uiThreadId != 0)
        CMessageQueue::UnbindThread(m_uiThreadId);
}

bool CPlaybackThread::Start()
{
    // The identifier comes from the start itself: the thread records its own only once it runs.
    m_bStarted = StartThread("Playback Thread", 0, &m_uiThreadId);
    // Binding has to wait for the identifier. Messages posted through this object in the meantime
    // are not lost, since PostThreadMessage uses m_pQueue directly.
    if (m_bStarted)
        CMessageQueue::BindToThread(m_uiThreadId, m_pQueue);
    return m_bStarted;
}

bool CPlaybackThread::PostThreadMessage(uint32_t uiMessage, uintptr_t wParam, uintptr_t lParam)
{
    return m_pQueue->Post(SMessage{0, uiMessage, wParam, lParam});
}

void CPlaybackThread::PostQuit()
{
    // The flag goes up before the message: an index rebuild does not look at the queue, and only
    // the flag can end it early. WM_QUIT then ends the loop in ThreadMain.
    m_bQuitRequested.store(true);
    if (m_bStarted)
        CMessageQueue::PostThreadMessage(m_uiThreadId, WM_QUIT, 0, 0);
}

void CPlaybackThread::DetachOwner()
{
    // Each use of the control or the shared player on the playback thread happens under this lock.
    // Taking it waits for a running use to finish, and afterwards the thread finds null, so the
    // owner can go away.
    std::lock_guard<std::mutex> Guard(m_OwnerLock);
    m_pControl.store(nullptr);
    m_pSharedPlayer.store(nullptr);
}

bool CPlaybackThread::WaitForEnd(uint32_t uiMilliseconds)
{
    // A thread that never started, or whose end was already seen, counts as ended and costs no
    // wait. A time-out answers false and may be followed by another try.
    if (!m_bStarted || m_bEnded)
        return true;
    if (!WaitForExit(uiMilliseconds))
    {
        LogFormatted(GetProcessLogger(), ellError, "Playback thread did not end within %u ms",
                     uiMilliseconds);
        return false;
    }
    m_bEnded = true;
    return true;
}

// ---- The user-interface side ----

bool CPlaybackThread::SplitFileName(const std::wstring& FileName, std::wstring& BaseName,
                                    std::wstring& Extension)
{
    // The last dot or path separator decides. "clips/cam.h264" splits into "clips/cam" and "h264",
    // while in "clips.old/cam" the slash comes last, so there is no extension and the answer is
    // false. A name whose only dot is its first character is refused too.
    const size_t uAt = FileName.find_last_of(L"./\\");
    if (uAt == std::wstring::npos || uAt == 0 || FileName[uAt] != L'.')
        return false;
    BaseName = FileName.substr(0, uAt);
    Extension = FileName.substr(uAt + 1);
    return true;
}

// True means only that the request was queued; opening happens later on the playback thread, which
// reads the names under the same lock. The message box for a bad name comes after the lock is
// released, so the playback thread is not held up while the box is open.
bool CPlaybackThread::OpenFile(const std::wstring& FileName)
{
    TVX_STATE_SCOPE("PT::OpenFile");
    {
        std::lock_guard<std::mutex> Guard(m_NameLock);
        m_FileName = FileName;
        if (!SplitFileName(m_FileName, m_BaseName, m_Extension))
        {
            m_BaseName.clear();
            m_Extension.clear();
        }
        else
        {
            return PostThreadMessage(WM_PLAYBACK_OPEN, 0, 0);
        }
    }
    ShowMessage(BAD_FILE_NAME);
    return false;
}

void CPlaybackThread::ShowMessage(const wchar_t* wszText)
{
    CMessageBoxes::Show(GetWindow(), wszText, CAPTION, MB_OK);
}

// ---- The thread ----

int CPlaybackThread::ThreadMain(int)
{
    SMessage Message;
    for (;;)
    {
        // Queued messages are all handled before the next frame, so a pause or seek takes effect
        // between frames and never inside one.
        if (m_pQueue->Peek(Message, true))
        {
            if (Message.m_uiMessage == WM_QUIT)
                return 0;
            HandleThreadMessage(Message);
            continue;
        }
        PlayStep();
    }
}

void CPlaybackThread::WaitForMessage(uint32_t uiMilliseconds, bool)
{
    m_pQueue->Wait(uiMilliseconds);
}

// Answers a counted reference taken under the lock, so the player stays alive for the caller even
// if m_Player is replaced meanwhile.
CStickyPtr<IMediaStreamPlayer> CPlaybackThread::GetPlayer() const
{
    std::lock_guard<std::mutex> Guard(m_PlayerLock);
    return m_Player;
}

void CPlaybackThread::HandleThreadMessage(const SMessage& Message)
{
    TVX_STATE_SCOPE("PT::HTM");
    const CStickyPtr<IMediaStreamPlayer> Player = GetPlayer();
    IMediaStreamPlayer* pPlayer = Player.Get();
    switch (Message.m_uiMessage)
    {
        case WM_PLAYBACK_OPEN:
            if (Open())
            {
                StartPlayer();
                m_iPlayState.store(STATE_PLAYING);
            }
            break;
        case WM_PLAYBACK_SEEK:
        {
            // Flushing drops what the player still holds from the old position.
            if (pPlayer != nullptr)
                pPlayer->Flush();
            // The frame is the host's number: negative ones never name a record.
            const int32_t iFrame = static_cast<int32_t>(static_cast<uint32_t>(Message.m_wParam));
            m_iCurrentFrame.store(iFrame);
            // For a frame of -1 the offset becomes the largest 64-bit number, fails the range
            // check below and ends in the stopped state at frame 0. The same check keeps the cast
            // to a signed position from overflowing.
            const uint64_t uiOffset =
                iFrame < 0 ? std::numeric_limits<uint64_t>::max()
                           : GetMediaIndexEntryOffset(emikUntimed, static_cast<uint64_t>(iFrame));
            if (uiOffset <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
                m_IndexFile.IsOpen() && m_IndexFile.SetPosition(static_cast<int64_t>(uiOffset)))
            {
                // The play state is left alone here, so a seek during a pause moves the position
                // and stays paused.
                ReadNextEntry();
            }
            else
            {
                m_iPlayState.store(STATE_STOPPED);
                m_iCurrentFrame.store(0);
            }
            break;
        }
        case WM_PLAYBACK_STOP:
            // Stop and pause both end in STATE_STOPPED; the position tells them apart. Stop goes
            // back to the first record, pause stays where it is, and a resume continues from
            // whichever was left.
            if (m_iPlayState.load() == STATE_PLAYING)
            {
                m_iCurrentFrame.store(0);
                if (m_IndexFile.SetPosition(0))
                    ReadNextEntry();
                if (pPlayer != nullptr)
                    pPlayer->Flush();
                m_iPlayState.store(STATE_STOPPED);
            }
            break;
        case WM_PLAYBACK_PAUSE:
        {
            const bool bPlaying = m_iPlayState.load() == STATE_PLAYING;
            if (bPlaying && pPlayer != nullptr)
                pPlayer->Pause();
            // Handed over before the state says stopped: whoever sees the pause done sees the
            // live path owning the player.
            if (Message.m_wParam == HAND_OVER_TO_LIVE)
            {
                // Noted even when nothing was playing, because the live path may set the player up
                // in its own way. The next resume then repeats SetUpPlayer and flushes before it
                // plays on.
                m_bHandedOver = true;
                std::lock_guard<std::mutex> Guard(m_OwnerLock);
                if (IActiveMediaControl* pControl = m_pControl.load())
                    pControl->TakeOverPlayer();
            }
            if (bPlaying)
                m_iPlayState.store(STATE_STOPPED);
            break;
        }
        case WM_PLAYBACK_RESUME:
            if (m_iPlayState.load() == STATE_STOPPED)
            {
                if (pPlayer != nullptr && m_bHandedOver)
                {
                    // After live use the player is set up again for the recording's codec and
                    // frame rate; an ordinary pause skips this and keeps the frames still queued.
                    SetUpPlayer(*pPlayer);
                    pPlayer->Flush();
                }
                m_bHandedOver = false;
                if (pPlayer != nullptr)
                    pPlayer->Resume();
                m_iPlayState.store(STATE_PLAYING);
            }
            break;
        default:
            break;
    }
}

void CPlaybackThread::PlayStep()
{
    TVX_STATE_SCOPE("PT::Play");
    const CStickyPtr<IMediaStreamPlayer> Player = GetPlayer();
    IMediaStreamPlayer* pPlayer = Player.Get();
    // The player's level is the fill of its queue: frames wait while too little of it is free.
    const double dFree = pPlayer != nullptr ? 1.0 - pPlayer->GetLevel() : 0.0;
    // Written as a negated comparison so that a level that is not a number also waits. Without a
    // player dFree is 0 and the state of the pointer decides.
    if (m_iPlayState.load() != STATE_PLAYING || pPlayer == nullptr || !(dFree >= READINESS_THRESHOLD))
    {
        WaitForMessage(IDLE_WAIT_MS, false);
        return;
    }
    m_NextEntry.Clear();
    m_NextEntry.m_iKind = emikUntimed;
    // The play state stays as it is at the end of the index, so each later step tries the read
    // again after an idle wait.
    if (!m_NextEntry.Read(&m_IndexFile))
    {
        // The end of the index: the last frame, after the last record, is not shown.
        WaitForMessage(IDLE_WAIT_MS, false);
        return;
    }
    // The subtraction below is unsigned: a record at 3000 after a current offset of 5000 would
    // wrap to a huge size. Such a record is passed over and the next step reads the one after it.
    if (m_NextEntry.m_uiFileOffset < m_uiCurrentOffset)
        return;
    // The next record's offset ends the current frame: with 5000 current and 12000 next, the frame
    // has 7000 bytes.
    const uint64_t uiSize = m_NextEntry.m_uiFileOffset - m_uiCurrentOffset;
    // A size beyond 32 bits is cut to the largest 32-bit value, which ReadFrame refuses, instead
    // of wrapping to a small size that looks valid.
    if (!ReadFrame(static_cast<uint32_t>(std::min<uint64_t>(uiSize, std::numeric_limits<uint32_t>::max()))))
    {
        SkipToNextEntry();
        return;
    }
    // The wait follows the kind of the frame just fed, so the next record's kind is taken over
    // only afterwards. The data file already stands at the next offset, because ReadFrame consumed
    // exactly uiSize bytes.
    WaitForMessage(GetFrameInterval(m_iCurrentKind, static_cast<uint32_t>(uiSize), m_iFrameRate.load(),
                                    m_iBitRate.load(), m_iAudioBitRate),
                   true);
    m_iCurrentFrame.fetch_add(1);
    m_iCurrentKind = m_NextEntry.m_iType;
    m_uiCurrentOffset = m_NextEntry.m_uiFileOffset;
}

// A frame that could not be read is passed over: playing goes on at the record that ends it, so
// its bytes are never taken for the start of the next frame.
void CPlaybackThread::SkipToNextEntry()
{
    // A skipped frame is still counted, so the frame number keeps step with the index records.
    m_iCurrentFrame.fetch_add(1);
    m_iCurrentKind = m_NextEntry.m_iType;
    m_uiCurrentOffset = m_NextEntry.m_uiFileOffset;
    m_DataFile.SetPosition(static_cast<int64_t>(m_uiCurrentOffset));
}

// Answers half the playing time of a frame, so feeding runs ahead and the level check in PlayStep
// holds it back. At 25 frames per second this is 1 / 50 s, or 20 ms, against 40 ms of video.
// Without a frame rate the size decides, at 4 bits per byte instead of 8: 5000 bytes at 1000000
// bits per second also give 20 ms. With no usable rate, or for another kind, it is one second.
uint32_t CPlaybackThread::GetFrameInterval(int32_t iKind, uint32_t uiFrameSize, int32_t iFrameRate,
                                           int32_t iBitRate, int32_t iAudioBitRate)
{
    double dSeconds = 1.0;
    if (iKind == emtVideo || iKind == emtPlaybackVideo)
    {
        if (iFrameRate > 0)
            dSeconds = 1.0 / (2.0 * iFrameRate);
        else if (iBitRate > 0)
            dSeconds = uiFrameSize * 4.0 / iBitRate;
    }
    else if ((iKind == emtAudio || iKind == emtPlaybackAudio) && iAudioBitRate > 0)
    {
        dSeconds = uiFrameSize * 4.0 / iAudioBitRate;
    }
    // A rate from a description can make the wait longer than any time-out: it stays finite.
    const double dMilliseconds = std::trunc(dSeconds * 1000.0);
    // INFINITE_WAIT itself would mean no time-out, so the longest answer is one less. The
    // comparison also keeps the conversion to 32 bits in range.
    return dMilliseconds >= CMessageQueue::INFINITE_WAIT - 1.0 ? CMessageQueue::INFINITE_WAIT - 1
                                                               : static_cast<uint32_t>(dMilliseconds);
}

bool CPlaybackThread::ReadFrame(uint32_t uiFrameSize)
{
    // The size comes from the index: a frame that runs beyond the data file is not read, and no
    // memory is taken for it.
    const int64_t iPosition = m_DataFile.GetPosition();
    const int64_t iFileSize = m_DataFile.GetSize();
    // The order matters: a failed position or a size below it is caught first, so the difference
    // after it cannot be negative.
    if (iPosition < 0 || iFileSize < iPosition ||
        uiFrameSize > static_cast<uint64_t>(iFileSize - iPosition) ||
        uiFrameSize > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    {
        return false;
    }
    const int32_t iSize = static_cast<int32_t>(uiFrameSize);
    if (iSize > 0 && m_FrameBuffer.EnsureSize(iSize) == nullptr)
        return false;
    int32_t iRead = 0;
    while (iRead < iSize)
    {
        // A read may deliver less than asked, so the loop goes on until the frame is whole; a file
        // that ends early makes the frame fail.
        const int32_t iCount = m_DataFile.Read(m_FrameBuffer.GetData() + iRead, iSize - iRead);
        if (iCount <= 0)
            return false;
        iRead += iCount;
    }
    // Without a player the frame still counts as read, and the file position has moved past it.
    const CStickyPtr<IMediaStreamPlayer> Player = GetPlayer();
    if (!Player)
        return true;
    // The exchange reads and clears the flag in one step, so one request attaches the player once,
    // and a request that arrives later is kept for the next frame.
    if (m_bFitPlayer.exchange(false))
    {
        std::lock_guard<std::mutex> Guard(m_OwnerLock);
        if (IActiveMediaControl* pControl = m_pControl.load())
            pControl->AttachPlayerToWindow();
    }
    Player->Feed(m_FrameBuffer.GetData(), iSize, 0, 0);
    return true;
}

// ---- Opening ----

bool CPlaybackThread::Open()
{
    TVX_STATE_SCOPE("PT::Open");
    std::wstring FileName;
    {
        // The names are copied under the lock and the files opened after it, so a call of OpenFile
        // on another thread does not wait for the disk.
        std::lock_guard<std::mutex> Guard(m_NameLock);
        FileName = m_FileName;
        m_IndexFileName = m_BaseName + L".index";
        m_ExtensionKey = WideToUtf8(m_Extension);
    }
    if (!m_DataFile.Open(FileName.c_str(), efomRead, true))
        return false;
    // OpenIndex compares the key with "h264", so "H264" has to become lower case first.
    ToLowerCase(m_ExtensionKey);
    // The result is not used: a recording without a readable description is still played.
    ReadDescription();
    if (!OpenIndex())
        return false;
    // A new file plays from its first frame.
    m_iCurrentFrame.store(0);
    // An index without a readable first record makes the open fail, so the player is not started
    // for it.
    return ReadNextEntry();
}

bool CPlaybackThread::ReadDescription()
{
    std::wstring DescriptionName;
    {
        std::lock_guard<std::mutex> Guard(m_NameLock);
        DescriptionName = m_BaseName + L".mfd";
    }
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromFile(DescriptionName.c_str());
    if (!Root.IsValid() || !Root.FindChildByName(L"tvx:MediaFileExtension").IsValid())
        return false;
    const bool bAudio = m_AudioDescription.FromXML(Root);
    if (m_VideoDescription.FromXML(Root))
    {
        m_iFrameRate.store(m_VideoDescription.m_iFrameRate);
        m_iBitRate.store(m_VideoDescription.m_iBitrate);
    }
    if (bAudio)
        m_iAudioBitRate = m_AudioDescription.m_iBitrate;
    return true;
}

bool CPlaybackThread::OpenIndex()
{
    if (!m_IndexFile.Open(m_IndexFileName.c_str(), efomRead, true))
    {
        // Rebuilding relies on start codes in the data, so it is tried for H.264 only; other
        // formats need the index file they were recorded with.
        if (m_ExtensionKey != "h264")
        {
            ShowMessage(MISSING_INDEX);
            return false;
        }
        if (!RebuildIndex())
        {
            // A rebuild broken off by PostQuit ends silently, since a message box would hold up
            // the thread's end.
            if (!m_bQuitRequested.load())
                ShowMessage(CANNOT_CREATE_INDEX);
            return false;
        }
    }
    const uint64_t uiCount =
        GetMediaIndexEntriesCount(emikUntimed, static_cast<uint64_t>(m_IndexFile.GetSize()));
    // The count is limited to the largest 32-bit signed number before the cast, so a huge index
    // cannot yield a negative frame count.
    m_iFrameCount.store(
        static_cast<int32_t>(std::min<uint64_t>(uiCount, std::numeric_limits<int32_t>::max())));
    return true;
}

bool CPlaybackThread::RebuildIndex()
{
    TVX_STATE_SCOPE("PT::RebIdx");
    if (!m_IndexFile.Open(m_IndexFileName.c_str(), efomCreateAlways, false))
        return false;
    const bool bBuilt = BuildStartCodeIndex(m_DataFile, m_IndexFile, &m_bQuitRequested);
    // The index is closed before anything else, so that it can be deleted after a failure or
    // opened again for reading. The scan has moved the data file, which goes back to its start.
    m_IndexFile.Close();
    m_DataFile.SetPosition(0);
    if (!bBuilt)
    {
        // A part of an index would be taken for the whole one at the next open.
        DeleteFileTraced(m_IndexFileName.c_str());
        return false;
    }
    return m_IndexFile.Open(m_IndexFileName.c_str(), efomRead, false);
}

// Writes one video record for each start code found, holding the offset of the code's first byte.
// With codes at 0 and 5000, the first search skips 0 bytes and records 0, the position moves to 4,
// and the next search skips 4996 and records 5000. False means a failed write or a requested stop,
// and the index is then incomplete.
bool CPlaybackThread::BuildStartCodeIndex(CFileAccess& DataFile, CFileAccess& IndexFile,
                                          const std::atomic<bool>* pStop)
{
    if (!DataFile.SetPosition(0))
        return false;
    CStickyPtr<CFileConnection> Connection(new AutoDeleteSimpleObjectImpl<CFileConnection>());
    Connection->AttachFile(&DataFile);
    CMemBlockPtr Batch;
    if (Batch.Resize(INDEX_BATCH_BYTES) == nullptr)
        return false;
    bool bWritten = true;
    {
        CBufferedConnectionReader Reader(Connection.Get(), REBUILD_READER_BUFFER);
        SMediaIndexEntry Entry;
        Entry.Clear();
        Entry.m_iType = emtVideo;
        uint64_t uiPosition = 0;
        int64_t iSkipped = 0;
        while (bWritten && Reader.ReadUntilText(START_CODE, sizeof(START_CODE), &iSkipped) == etrFound)
        {
            uiPosition += static_cast<uint64_t>(iSkipped);
            if (uiPosition >= FIRST_UNINDEXABLE_OFFSET)
                break;
            Entry.m_uiFileOffset = uiPosition;
            // The batch is written out before a record that would no longer fit, so the buffer
            // never holds part of a record. The stop flag is looked at here, once a batch, and
            // again after the loop.
            if (Batch.GetPosition() + static_cast<int64_t>(MEDIA_INDEX_RECORD_SIZE_KIND0) > INDEX_BATCH_BYTES)
            {
                if (pStop != nullptr && pStop->load())
                {
                    bWritten = false;
                    break;
                }
                bWritten = IndexFile.Write(Batch.GetData(), static_cast<int32_t>(Batch.GetPosition())) ==
                           static_cast<int32_t>(Batch.GetPosition());
                Batch.SetPosition(0);
            }
            bWritten = bWritten && Entry.Write(&Batch);
            Reader.Skip(sizeof(START_CODE), true);
            uiPosition += sizeof(START_CODE);
        }
    }
    // The connection only borrows the caller's data file and is detached before returning. The
    // reader, which uses the connection, has already gone with its scope.
    Connection->Disconnect();
    // Catches a stop that came during the last batch: answering false makes RebuildIndex delete
    // the file.
    if (bWritten && pStop != nullptr && pStop->load())
        return false;
    if (bWritten && Batch.GetPosition() > 0)
    {
        bWritten = IndexFile.Write(Batch.GetData(), static_cast<int32_t>(Batch.GetPosition())) ==
                   static_cast<int32_t>(Batch.GetPosition());
    }
    return bWritten;
}

// Reads one index record and moves the data file to the frame it names, which becomes the current
// frame. The index then stands at the following record, which PlayStep needs to find the frame's
// end. On failure the current kind and offset keep their old values.
bool CPlaybackThread::ReadNextEntry()
{
    m_NextEntry.Clear();
    m_NextEntry.m_iKind = emikUntimed;
    if (!m_NextEntry.Read(&m_IndexFile) ||
        !m_DataFile.SetPosition(static_cast<int64_t>(m_NextEntry.m_uiFileOffset)))
        return false;
    m_iCurrentKind = m_NextEntry.m_iType;
    m_uiCurrentOffset = m_NextEntry.m_uiFileOffset;
    return true;
}

void CPlaybackThread::StartPlayer()
{
    TVX_STATE_SCOPE("PT::Start");
    // The owner may detach meanwhile: it waits for this lock, so the field and the control stay
    // for the whole hand-out.
    std::unique_lock<std::mutex> OwnerGuard(m_OwnerLock);
    CSharedVideoPlayer* pShared = m_pSharedPlayer.load();
    CStickyPtr<IMediaStreamPlayer> Player = pShared != nullptr ? pShared->Get() : nullptr;
    if (!Player && pShared != nullptr)
    {
        CStickyPtr<IMediaStreamPlayer> Created(CreateMediaStreamPlayer());
        if (Created)
        {
            // When the live path made one meanwhile, both use that one. The control's field keeps
            // a reference and the control releases it at its teardown.
            Player = pShared->SetIfNone(Created.Get());
            {
                // Set before the control is called, so GetPlayer already answers the new player
                // while it is being attached to the window.
                std::lock_guard<std::mutex> Guard(m_PlayerLock);
                m_Player = Player;
            }
            if (IActiveMediaControl* pControl = m_pControl.load())
                pControl->AttachPlayerToWindow();
            m_bFitPlayer.store(false);
        }
    }
    // Released before the player is stopped and started, so a detaching owner does not wait for
    // that. The local reference keeps the player alive.
    OwnerGuard.unlock();
    {
        std::lock_guard<std::mutex> Guard(m_PlayerLock);
        // Also stores null when the owner has detached or no player could be made; PlayStep then
        // idles.
        m_Player = Player;
    }
    if (!Player)
        return;
    // The player may still be running for the live path or an earlier file, so it is stopped
    // before its codec and rate change, and old data is flushed before it starts.
    Player->Stop();
    SetUpPlayer(*Player);
    m_bHandedOver = false;
    Player->Flush();
    Player->Start();
}

// Shared by StartPlayer and the resume after live use, so both leave the player with the same
// settings. The frame rate is the latest one read from a description.
void CPlaybackThread::SetUpPlayer(IMediaStreamPlayer& Player)
{
    Player.SetOption(0);
    Player.SetCodec(0, RECORDING_CODEC);
    Player.SetFrameRate(static_cast<double>(m_iFrameRate.load()));
}

} // namespace tvx
