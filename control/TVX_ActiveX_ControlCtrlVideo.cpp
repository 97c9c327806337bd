// The control's live video path and local recording: media packets of the control's device are
// rebuilt into frames on the polling thread, shown through the shared video player and, while the
// host records, appended to the data file with a frame index and a description beside it.
#include "control/TVX_ActiveX_ControlCtrl.h"

#include "control/AudioStreamPlayer.h"
#include "control/PlaybackThread.h"
#include "foundation/CodecTable.h"
#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/FrameAssembler.h"
#include "foundation/Logger.h"
#include "foundation/MediaIndexEntry.h"
#include "foundation/MediaPacketDescriptor.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"
#include "manager/MessagingProtocolManagement.h"
#include "records/CaptureDeviceStatus.h"
#include "records/ChannelDescriptors.h"
#include "records/MediaEnumerations.h"
#include "records/RecordSync.h"

namespace tvx
{

namespace
{

constexpr int32_t MEDIA_TYPE_VIDEO = 1;
constexpr int32_t MEDIA_TYPE_AUDIO = 2;

// Splits a recording name at its last '.', '\' or '/': a '.' there after the first character
// gives the base (before it) and the extension (from it on); any other name has no extension.
bool SplitRecordingName(const std::wstring& Name, std::wstring& Base, std::wstring& Extension)
{
    const size_t uAt = Name.find_last_of(L".\\/");
    if (uAt == std::wstring::npos || uAt == 0 || Name[uAt] != L'.')
        return false;
    Base = Name.substr(0, uAt);
    Extension = Name.substr(uAt);
    return true;
}

} // namespace

void CTVX_ActiveX_ControlCtrl::HandleMediaPacket(const SMediaPacketDescriptor& Packet)
{
    if (!m_bDeviceReady.load() || m_bTornDown.load() ||
        static_cast<int32_t>(Packet.m_uiDeviceId) != m_iDeviceID)
        return;
    // Audio of the chosen channel is played only while live and playing; other types are not the
    // control's.
    if (Packet.m_iMediaType == MEDIA_TYPE_VIDEO)
        HandleVideoPacket(Packet);
    else if (Packet.m_iMediaType == MEDIA_TYPE_AUDIO && Packet.m_iChannelIndex == m_iAudioChannelIndex &&
             m_iMode.load() == MODE_LIVE && m_iPlayState.load() == PLAY_STATE_PLAYING && m_pAudioStreamPlayer)
        m_pAudioStreamPlayer->HandleMediaPacket(Packet);
}

void CTVX_ActiveX_ControlCtrl::HandleVideoPacket(const SMediaPacketDescriptor& Packet)
{
    if (Packet.m_iChannelIndex != m_iVideoChannelIndex || !m_pFrameAssembler)
        return;
    if (!m_pFrameAssembler->AddPacket(Packet))
        return;
    const uint8_t* pFrame = nullptr;
    int32_t iSize = 0;
    if (!m_pFrameAssembler->GetAssembledFrame(&pFrame, &iSize))
        return;

    if (m_iMode.load() == 1 && m_iPlayState.load() == 2 && m_iHandOversPending.load() == 0)
    {
        CStickyPtr<IMediaStreamPlayer> Player = m_VideoPlayer.Get();
        if (Player)
        {
            if (m_bFitPlayer.load())
                AttachPlayerToWindow();
            // The playback thread may have made or set up the shared player (its codec, its pace,
            // no live option): the live path sets its own settings before it feeds again.
            bool bFlush = false;
            if (!m_bLivePlayerConfigured.exchange(true))
            {
                if (!ConfigurePlayerForLive(*Player))
                    m_bLivePlayerConfigured.store(false);
                bFlush = true;
            }
            // The playback thread paused the shared player when live mode was left.
            const bool bResume = m_bResumePending.exchange(false);
            if (bFlush || bResume)
                Player->Flush();
            if (bResume)
                Player->Resume();
        }
        else
        {
            Init();
            if (CreateVideoPlayer())
            {
                Player = m_VideoPlayer.Get();
                AttachPlayerToWindow();
                Player->Start();
            }
        }
        if (Player)
            Player->Feed(pFrame, iSize, Packet.m_uiFlags, Packet.m_ui64Timestamp);
    }

    {
        std::lock_guard<std::mutex> Guard(m_RecordingLock);
        if (m_bRecording.load())
            RecordFrame(pFrame, iSize, Packet.m_iMediaType);
        ++m_iRecordedFrameCount;
        ++m_iLastRecordedFrameIndex;
        // The file being recorded is also being played: it has this many frames now.
        if (m_pPlaybackThread && !m_InputMediaFileName.empty() &&
            m_InputMediaFileName == m_OutputMediaFileName)
            m_pPlaybackThread->SetFrameCount(m_iRecordedFrameCount.load());
    }
    m_pFrameAssembler->Reset();
}

bool CTVX_ActiveX_ControlCtrl::GetDeviceStatus(CCaptureDeviceStatus& Status)
{
    IHasLastDeviceStatus* pSource = GetRecordSource();
    return pSource != nullptr && pSource->GetLastDeviceStatus(m_iDeviceID.load(), Status);
}

std::string CTVX_ActiveX_ControlCtrl::GetLiveCodecName()
{
    CCaptureDeviceStatus Status;
    if (!GetDeviceStatus(Status))
        return std::string();
    const wchar_t* wszCodec = GetCodecName(Status.GetVideoChannelCompression(m_iVideoChannelIndex, 0));
    return wszCodec != nullptr ? WideToUtf8(std::wstring(wszCodec)) : std::string();
}

bool CTVX_ActiveX_ControlCtrl::ConfigurePlayerForLive(IMediaStreamPlayer& Player)
{
    const std::string Codec = GetLiveCodecName();
    if (Codec.empty())
        return false;
    // Live pictures show as they arrive, and a full queue drops its oldest.
    Player.SetOption(1);
    Player.SetFrameRate(0.0);
    return Player.SetCodec(0, Codec.c_str());
}

bool CTVX_ActiveX_ControlCtrl::CreateVideoPlayer()
{
    if (m_VideoPlayer.Get())
        return true;
    if (GetLiveCodecName().empty())
        return false;
    CStickyPtr<IMediaStreamPlayer> Player(CreateMediaStreamPlayer());
    if (!Player)
        return false;
    // A codec the player cannot decode counts as no player: a later frame, perhaps after a new
    // status, tries again.
    if (!ConfigurePlayerForLive(*Player))
    {
        Player->Close();
        return false;
    }
    // The playback thread may have made one meanwhile: the first one stays and is shared (and is
    // set up for live with the next frame).
    if (m_VideoPlayer.SetIfNone(Player.Get()).Get() != Player.Get())
        Player->Close();
    else
        m_bLivePlayerConfigured.store(true);
    return true;
}

bool CTVX_ActiveX_ControlCtrl::AttachPlayerToWindow()
{
    m_bFitPlayer.store(false);
    CStickyPtr<IMediaStreamPlayer> Player = m_VideoPlayer.Get();
    const uintptr_t hWnd = m_hPlayerWindow.load();
    const uint64_t uiSize = m_uiPlayerWindowSize.load();
    if (!Player || hWnd == 0)
        return false;
    return Player->AttachToWindow(hWnd, 0, 0, static_cast<int32_t>(uiSize >> 32),
                                  static_cast<int32_t>(uiSize & 0xFFFFFFFFu));
}

void CTVX_ActiveX_ControlCtrl::TakeOverPlayer()
{
    m_bLivePlayerConfigured.store(false);
    // The last outstanding hand-over lets the live path have the player.
    if (m_iHandOversPending.fetch_sub(1) == 1)
        m_bResumePending.store(true);
}

void CTVX_ActiveX_ControlCtrl::UpdatePlayerWindow()
{
    if (m_pWindow && !m_pWindow->IsDestroyed())
    {
        const SRect Client = m_pWindow->GetClientRect();
        m_uiPlayerWindowSize.store(static_cast<uint64_t>(static_cast<uint32_t>(Client.GetWidth())) << 32 |
                                   static_cast<uint32_t>(Client.GetHeight()));
        m_hPlayerWindow.store(m_pWindow->GetHandle());
    }
    else
        m_hPlayerWindow.store(0);
}

void CTVX_ActiveX_ControlCtrl::SaveImage(const wchar_t* wszFileName)
{
    if (CStickyPtr<IMediaStreamPlayer> Player = m_VideoPlayer.Get())
        Player->SaveImage(wszFileName);
}

int64_t CTVX_ActiveX_ControlCtrl::CalculateVideoLatency()
{
    CStickyPtr<IMediaStreamPlayer> Player = m_VideoPlayer.Get();
    if (!Player || m_iPlayState.load() != 2 || m_iMode.load() != 1 || !m_Engine.m_Manager)
        return -1;
    int64_t iLatency = 0;
    if (!m_Engine.m_Manager->CalculateLatency(m_iDeviceID, static_cast<int64_t>(Player->GetShownFrameTime()),
                                              static_cast<int64_t>(GetSystemTimeMicroseconds()), iLatency))
        return -1;
    return iLatency;
}

// ---- Local recording ----

std::wstring CTVX_ActiveX_ControlCtrl::GetOutputMediaFileName() const
{
    std::lock_guard<std::mutex> Guard(m_RecordingLock);
    return m_OutputMediaFileName;
}

bool CTVX_ActiveX_ControlCtrl::SetOutputMediaFileName(const wchar_t* wszName)
{
    std::lock_guard<std::mutex> Guard(m_RecordingLock);
    if (!m_pOutputMediaFile || !m_pFrameIndexFile)
        return false;
    if (wszName == nullptr || *wszName == L'\0')
    {
        EndRecording();
        m_OutputMediaFileName.clear();
        return false;
    }
    m_OutputMediaFileName = wszName;
    m_bDescriptionWritten.store(false);
    m_pFrameIndexFile->Close();
    m_RecordingExtension.clear();
    m_RecordingDescriptionName.clear();
    if (!m_pOutputMediaFile->Open(wszName, efomCreateAlways, true))
    {
        // The previous recording's file went with the open: nothing records now.
        m_bRecording.store(false);
        return false;
    }
    m_bRecording.store(true);
    m_uiRecordingPosition = 0;
    m_iLastRecordedFrameIndex.store(-1);
    m_iRecordedFrameCount.store(0);
    std::wstring Base;
    std::wstring Extension;
    if (SplitRecordingName(m_OutputMediaFileName, Base, Extension))
    {
        m_RecordingExtension = Extension;
        m_RecordingDescriptionName = Base + L".mfd";
        m_bDescriptionWritten.store(WriteMediaFileDescription(Extension, m_RecordingDescriptionName));
        // Without its index the recording goes on as a plain data file.
        m_pFrameIndexFile->Open((Base + L".index").c_str(), efomCreateAlways, true);
    }
    return true;
}

void CTVX_ActiveX_ControlCtrl::RecordFrame(const uint8_t* pFrame, int32_t iSize, int32_t iMediaType)
{
    if (!m_pOutputMediaFile->IsOpen())
        return;
    // The recording alone appends to its file, so it knows the position without asking for it.
    const uint64_t uiPosition = m_uiRecordingPosition;
    const bool bIndexed = m_pFrameIndexFile->IsOpen();
    if (bIndexed && uiPosition + static_cast<uint64_t>(iSize) > m_uiIndexedRecordingLimit.load())
    {
        // Past the limit the index would hold wrong offsets: the recording ends whole instead.
        LogFormatted(GetProcessLogger(), ellError,
                     "The recording %ls ended at %llu bytes: its index cannot address a larger data file",
                     m_OutputMediaFileName.c_str(), static_cast<unsigned long long>(uiPosition));
        EndRecording();
        return;
    }
    if (bIndexed)
    {
        SMediaIndexEntry Entry;
        Entry.Clear();
        Entry.m_iType = iMediaType;
        Entry.m_uiFileOffset = uiPosition;
        if (!Entry.Write(m_pFrameIndexFile.get()))
        {
            LogFormatted(GetProcessLogger(), ellError,
                         "The recording %ls ended: its index could not be written",
                         m_OutputMediaFileName.c_str());
            EndRecording();
            return;
        }
    }
    // A frame written in part would leave the next index record pointing into it.
    if (m_pOutputMediaFile->Write(pFrame, iSize) != iSize)
    {
        LogFormatted(GetProcessLogger(), ellError,
                     "The recording %ls ended: its data file could not be written",
                     m_OutputMediaFileName.c_str());
        EndRecording();
        return;
    }
    m_uiRecordingPosition += static_cast<uint64_t>(iSize);
}

void CTVX_ActiveX_ControlCtrl::EndRecording()
{
    m_bRecording.store(false);
    if (m_pOutputMediaFile)
        m_pOutputMediaFile->Close();
    if (m_pFrameIndexFile)
        m_pFrameIndexFile->Close();
    m_RecordingExtension.clear();
    m_RecordingDescriptionName.clear();
}

bool CTVX_ActiveX_ControlCtrl::RetryMediaFileDescription()
{
    std::lock_guard<std::mutex> Guard(m_RecordingLock);
    if (!m_bRecording.load() || m_RecordingExtension.empty())
        return false;
    if (!m_bDescriptionWritten.load())
        m_bDescriptionWritten.store(
            WriteMediaFileDescription(m_RecordingExtension, m_RecordingDescriptionName));
    return m_bDescriptionWritten.load();
}

bool CTVX_ActiveX_ControlCtrl::WriteMediaFileDescription(const std::wstring& Extension,
                                                         const std::wstring& FileName)
{
    CCaptureDeviceStatus Status;
    if (!GetDeviceStatus(Status))
        return false;
    XmlDocument Document;
    XmlElement Root = Document.CreateRoot(L"tvx:MediaFileDescription", TVX_NAMESPACE_URI);
    Root.AddChild(L"tvx:MediaFileExtension", TVX_NAMESPACE_URI).SetText(Extension);
    Root.AddChild(L"tvx:StartingTime", TVX_NAMESPACE_URI).SetText(DateTimeToStringW(GetLocalDateTime()));
    int32_t iType = emftUndefined;
    if (m_iAudioChannelIndex >= 0)
    {
        SAudioChannelDescriptor Audio;
        if (!Status.GetAudioChannelDescriptor(m_iAudioChannelIndex, Audio))
            return false;
        Audio.ToXML(Root);
        iType |= emftAudioFile;
    }
    if (m_iVideoChannelIndex >= 0)
    {
        SVideoChannelDescriptor Video;
        if (!Status.GetVideoChannelDescriptor(m_iVideoChannelIndex, 0, Video))
            return false;
        Video.ToXML(Root);
        iType |= emftVideoFile;
    }
    auto eType = static_cast<EMediaFileType>(iType);
    SyncEnumElement(Root, L"tvx:MediaFileType", TVX_NAMESPACE_URI, true, eType, MediaFileTypeTable);
    return Document.SaveToFile(FileName.c_str());
}

} // namespace tvx
