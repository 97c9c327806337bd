/*
 * Turns the media packets of one device, at most one video and one audio channel, into a series of
 * recording files. HandleMediaPacket filters each packet, decides whether the current file must
 * end, opens the next one when none is open and passes the payload on: video through the frame
 * assembler, audio straight to the writer. A file can end by size, by time or by a request that
 * waits for a suitable packet. Public calls take m_Mutex, and the private helpers they share
 * expect it to be held already.
 */
#include "recording/MediaRecorder.h"

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "recording/AVIFileFormatWriter.h"
#include "recording/FLVFileFormatWriter.h"
#include "recording/MP4FileFormatWriter.h"
#include "recording/RawFileFormatWriter.h"
#include "recording/RecordingFiles.h"
#include "recording/WAVFileFormatWriter.h"
#include "records/DeviceEnumerations.h"

namespace tvx
{
namespace
{

// Unsigned, so a packet's media type is cast before it is compared with these two.
constexpr uint32_t MEDIA_KIND_VIDEO = 1;
constexpr uint32_t MEDIA_KIND_AUDIO = 2;
constexpr uint64_t MICROSECONDS_PER_SECOND = 1000000;

// Device ids travel unsigned in packets; ids above INT32_MAX match no recorder.
bool IsDevice(const SMediaPacketDescriptor& Packet, int32_t iDeviceID)
{
    // The sign test comes first because -1, the cast applied, would become 4294967295 and match a
    // packet carrying that id.
    return iDeviceID >= 0 && Packet.m_uiDeviceId == static_cast<uint32_t>(iDeviceID);
}

// ASCII case ignored, '\' and '/' equal.
bool ComparePathsNoCase(const std::wstring& wsA, const std::wstring& wsB)
{
    // Lengths must agree before characters are compared, so "a/b" and "a/b/" are different paths,
    // while "A\B" and "a/b" are equal.
    if (wsA.size() != wsB.size())
    {
        return false;
    }
    for (size_t i = 0; i < wsA.size(); ++i)
    {
        wchar_t a = wsA[i] == L'\\' ? L'/' : wsA[i];
        wchar_t b = wsB[i] == L'\\' ? L'/' : wsB[i];
        a = (a >= L'A' && a <= L'Z') ? wchar_t(a - L'A' + L'a') : a;
        b = (b >= L'A' && b <= L'Z') ? wchar_t(b - L'A' + L'a') : b;
        if (a != b)
        {
            return false;
        }
    }
    return true;
}

} // namespace

CMediaRecorder::CMediaRecorder() = default;

CMediaRecorder::~CMediaRecorder()
{
    // The file is closed while the writer still exists, and the assembler goes before the writer
    // whose pointer it was given.
    std::lock_guard Lock(m_Mutex);
    CloseLocked();
    m_pFrameAssembler.reset();
    m_pWriter = nullptr;
    m_pManager = nullptr;
}

// The class made here must fit the format that SetWriter stores beside it, since OpenNewFile
// compares only the format to decide whether a writer can be reused. An unlisted format gives
// nullptr, which makes the open fail.
CFileFormatStreamWriter* CMediaRecorder::CreateFileFormatWriter(EMediaFileFormat emffFormat)
{
    switch (emffFormat)
    {
        case emffRaw:
            return new AutoDeleteThreadObjectImpl<CRawFileFormatWriter>();
        case emffFLV:
            return new AutoDeleteThreadObjectImpl<CFLVFileFormatWriter>();
        case emffAVI:
            return new AutoDeleteThreadObjectImpl<CAVIFileFormatWriter>();
        case emffMP4:
            return new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>();
        case emffWAV:
            return new AutoDeleteThreadObjectImpl<CWAVFileFormatWriter>();
        default:
            return nullptr;
    }
}

void CMediaRecorder::SetRecorderID(int32_t iRecorderID)
{
    std::lock_guard Lock(m_Mutex);
    m_iRecorderID = iRecorderID;
}

void CMediaRecorder::SetDeviceID(int32_t iDeviceID)
{
    std::lock_guard Lock(m_Mutex);
    m_iDeviceID = iDeviceID;
}

void CMediaRecorder::SetVideoChannel(int32_t iIndex)
{
    std::lock_guard Lock(m_Mutex);
    m_iVideoChannelIndex = iIndex;
}

void CMediaRecorder::SetAudioChannel(int32_t iIndex)
{
    std::lock_guard Lock(m_Mutex);
    m_iAudioChannelIndex = iIndex;
}

void CMediaRecorder::SetLocalDevice(bool bLocal)
{
    std::lock_guard Lock(m_Mutex);
    m_bLocalDevice = bLocal;
}

void CMediaRecorder::SetManager(IMediaRecorderSource* pManager)
{
    std::lock_guard Lock(m_Mutex);
    m_pManager = pManager;
}

// Swaps the settings without ending the open file. The split thresholds apply from the next
// packet, while folder, signing and encryption are read when a file opens.
// HandleConfigurationChange is the call that also ends the file.
void CMediaRecorder::SetConfiguration(ConfigurationPtr pConfiguration)
{
    std::lock_guard Lock(m_Mutex);
    m_pConfiguration = std::move(pConfiguration);
}

// Handed to the writer by OpenNewFile, so a new key takes effect with the next file, not the
// current one.
void CMediaRecorder::SetSigningKey(const std::string& sKeyText)
{
    std::lock_guard Lock(m_Mutex);
    m_sSigningKeyText = sKeyText;
}

void CMediaRecorder::SetClock(LocalClock pClock)
{
    std::lock_guard Lock(m_Mutex);
    // Null selects the local system time, so the clock can be called without a test after this.
    m_pClock = pClock != nullptr ? pClock : &GetLocalDateTime;
}

// A negative channel index means that this kind of media is not recorded. It is tested first so
// that a packet with the same negative index cannot match. Kinds other than video and audio match
// nothing.
bool CMediaRecorder::MatchesPacketLocked(const SMediaPacketDescriptor& Packet) const
{
    if (!IsDevice(Packet, m_iDeviceID))
    {
        return false;
    }
    if (static_cast<uint32_t>(Packet.m_iMediaType) == MEDIA_KIND_VIDEO)
    {
        return m_iVideoChannelIndex >= 0 && Packet.m_iChannelIndex == m_iVideoChannelIndex;
    }
    if (static_cast<uint32_t>(Packet.m_iMediaType) == MEDIA_KIND_AUDIO)
    {
        return m_iAudioChannelIndex >= 0 && Packet.m_iChannelIndex == m_iAudioChannelIndex;
    }
    return false;
}

bool CMediaRecorder::MatchesPacket(const SMediaPacketDescriptor& Packet)
{
    std::lock_guard Lock(m_Mutex);
    return MatchesPacketLocked(Packet);
}

// Once a video packet with the switch-point flag has been seen, only another such video packet may
// begin a file, so the new file does not start in the middle of dependent pictures. Until then, as
// with audio alone or video that never carries the flag, any packet will do; otherwise such a
// stream could never be split.
bool CMediaRecorder::CanSwitchFileAt(const SMediaPacketDescriptor& Packet) const
{
    if ((m_uiSeenVideoFlags & RECORDING_FLAG_SWITCH_POINT) == 0)
    {
        return true;
    }
    return static_cast<uint32_t>(Packet.m_iMediaType) == MEDIA_KIND_VIDEO &&
           (Packet.m_uiFlags & RECORDING_FLAG_SWITCH_POINT) != 0;
}

// Set 1 is used only for a local device whose video channel does not run on a single encoder;
// otherwise set 0. Format choice, description and status comparison all ask here, so that they
// look at the same set.
int32_t CMediaRecorder::VideoParameterSet() const
{
    return m_bLocalDevice && !m_DeviceStatus.GetVideoChannelUseSingleEncoder(m_iVideoChannelIndex) ? 1 : 0;
}

// The old file is closed before its writer is replaced, so that it is finished by the class that
// began it. The assembler must follow to the new writer, or video would go on to the old one.
void CMediaRecorder::SetWriter(CFileFormatStreamWriter* pWriter, EMediaFileFormat emffFormat)
{
    if (m_pWriter.Get() != nullptr && m_pWriter->IsOpen())
    {
        m_pWriter->CloseFile();
    }
    m_pWriter = pWriter;
    m_emffWriterFormat = emffFormat;
    if (m_pFrameAssembler != nullptr)
    {
        // The collected fragments belonged to the old writer's stream.
        m_pFrameAssembler->Reset();
        m_pFrameAssembler->SetWriter(pWriter);
    }
}

// Besides writing the description, this copies the channel descriptors into the writer, so it must
// run before Prepare and WriteFileHeader. It needs a writer and a configuration. A configured
// channel without a descriptor in the device status fails the call.
bool CMediaRecorder::WriteMediaFileDescription(const std::wstring& wsPath, const std::wstring& wsExtension,
                                               const SDateTime& Start)
{
    SMediaFileDescription Description;
    Description.m_bLocalDevice = m_pManager.Get() != nullptr && m_pManager->IsLocalDevice(m_iDeviceID);
    Description.m_wsMediaFileExtension = wsExtension;
    Description.m_iDeviceID = m_iDeviceID;
    Description.m_StartingTime = Start;
    // Encryption switched on with an empty key is described as no encryption.
    Description.m_bEncryption =
        m_pConfiguration->m_Encryption.m_bEnable && !m_pConfiguration->m_Encryption.m_wsKey.empty();
    if (m_iAudioChannelIndex >= 0)
    {
        if (!m_DeviceStatus.GetAudioChannelDescriptor(m_iAudioChannelIndex, Description.m_AudioChannel))
        {
            return false;
        }
        Description.m_bHasAudio = true;
        m_pWriter->m_AudioDescriptor = Description.m_AudioChannel;
    }
    if (m_iVideoChannelIndex >= 0)
    {
        if (!m_DeviceStatus.GetVideoChannelDescriptor(m_iVideoChannelIndex, VideoParameterSet(),
                                                      Description.m_VideoChannel))
        {
            return false;
        }
        // With rotation left to the viewer, the device rules may override the angle in the
        // descriptor. A negative value means there is no rule, and the descriptor's own angle
        // stays.
        if (m_DeviceConfiguration.m_evrsVideoRotation == evrsViewerOnly)
        {
            const int32_t iRotation = m_DeviceRules.GetVideoChannelRotation(m_iVideoChannelIndex);
            if (iRotation >= 0)
            {
                Description.m_VideoChannel.m_iRotation = iRotation;
            }
        }
        Description.m_bHasVideo = true;
        m_pWriter->m_VideoDescriptor = Description.m_VideoChannel;
    }
    // The last case also covers neither channel, but OpenNewFile turns that away before coming
    // here.
    Description.m_emftType = Description.m_bHasAudio && Description.m_bHasVideo ? emftMixedFile
                             : Description.m_bHasVideo                          ? emftVideoFile
                                                                                : emftAudioFile;
    return CRecordingFiles::WriteMediaFileDescription(wsPath, Description);
}

// Works in a fixed order: device data, format, free name, writer, file, settings, description,
// header. Returns true only when the header has been written and packets can follow.
bool CMediaRecorder::OpenNewFile()
{
    TVX_STATE_SCOPE("MR::ONF");
    const SDateTime Now = m_pClock();
    if (!IsValidDateTime(Now) || m_pManager.Get() == nullptr || m_pConfiguration == nullptr)
    {
        return false;
    }
    if (!m_pManager->GetLastDeviceConfiguration(m_iDeviceID, m_DeviceConfiguration) ||
        !m_pManager->GetLastDeviceStatus(m_iDeviceID, m_DeviceStatus))
    {
        return false;
    }
    // The result is not tested: a file can be opened without rules, which serve here only for the
    // rotation.
    m_pManager->GetLastDeviceRules(m_iDeviceID, m_DeviceRules);
    // Set ahead of the work, so that every failing return below leaves it standing.
    // HandleMediaPacket then drops packets instead of retrying on each one, until the flag is
    // cleared or a switch is requested. Failures above this line leave the flag as it was, so a
    // device whose status has not arrived yet is tried again with the next packet.
    m_bOpenFailed = true;

    const CMediaRecorderConfiguration& Configuration = *m_pConfiguration;
    std::wstring wsExtension;
    m_emffFileFormat =
        CRecordingFiles::ChooseFileFormat(m_iAudioChannelIndex, m_iVideoChannelIndex, Configuration,
                                          m_DeviceStatus, VideoParameterSet(), wsExtension);
    // A file with both kinds is named after its video channel; the audio channel counts only when
    // there is no video.
    const int32_t iChannel = m_iVideoChannelIndex >= 0 ? m_iVideoChannelIndex : m_iAudioChannelIndex;
    if (iChannel < 0)
    {
        return false;
    }
    std::wstring wsChannelName;
    if (m_iVideoChannelIndex >= 0)
    {
        m_DeviceStatus.GetVideoChannelName(m_iVideoChannelIndex, wsChannelName);
    }
    else
    {
        m_DeviceStatus.GetAudioChannelName(m_iAudioChannelIndex, wsChannelName);
    }
    // A file is named by the second it opens in. A name already taken (a file of this stream
    // closed and reopened within its second) gives way to the next free second, since opening a
    // taken name would truncate a recording; the description and the index keep the real times.
    SDateTime NameTime = Now;
    std::wstring wsBaseName;
    // Tries the current second and then up to MAX_FILE_NAME_SECONDS_AHEAD later ones. If the name
    // for 23:59:59 is taken, the next try is 00:00:00 of the following day, which is why the
    // folder is asked for again on each pass with the new time.
    for (int32_t iAhead = 0;; ++iAhead)
    {
        m_wsPath.clear();
        if (iAhead > MAX_FILE_NAME_SECONDS_AHEAD ||
            !Configuration.GetAndCreateRecordingFolder(essRecording, NameTime, m_iDeviceID,
                                                       m_wsRelativeFolder, m_wsPath))
        {
            return false;
        }
        wsBaseName =
            CRecordingFiles::MakeBaseName(NameTime, m_iDeviceID, iChannel, Configuration.m_bUseNamesInFiles,
                                          m_DeviceStatus.m_wsName, wsChannelName);
        if (!CRecordingFiles::IsBaseNameTaken(m_wsPath + GetPathSeparator() + wsBaseName, wsExtension))
        {
            break;
        }
        NameTime.FromEpochSeconds(NameTime.ToEpochSeconds() + 1);
    }
    // Kept for IsFileNameSecond, which has to compare with the second in the name, even when that
    // lies ahead of the opening.
    m_FileNameTime = NameTime;

    // The writer's class follows the chosen format: FLV bytes never land in an ".mp4".
    if (m_pWriter.Get() == nullptr || m_emffWriterFormat != m_emffFileFormat)
    {
        CFileFormatStreamWriter* pWriter = CreateFileFormatWriter(m_emffFileFormat);
        if (pWriter == nullptr)
        {
            return false;
        }
        SetWriter(pWriter, m_emffFileFormat);
    }
    // The assembler is made once and kept across files. SetWriter above reaches it only if it
    // already exists, so a new one is given the writer here.
    if (m_pFrameAssembler == nullptr)
    {
        m_pFrameAssembler = std::make_unique<CFrameAssembler>();
        m_pFrameAssembler->SetWriter(m_pWriter.Get());
    }

    // From here on m_wsPath is the full path without extension instead of the folder; ".mfd" for
    // the description is added to it below.
    m_wsPath += GetPathSeparator() + wsBaseName;
    m_wsExtension = wsExtension;
    m_wsFileName = wsBaseName + wsExtension;
    m_wsIndexFileName = wsBaseName + L".mif";
    CFileFormatStreamWriter& Writer = *m_pWriter.Get();
    if (!Writer.Create(m_wsPath, wsExtension, L".mif"))
    {
        return false;
    }
    // Signing, key and encryption must be in place before Prepare and WriteFileHeader, the first
    // steps that may depend on them.
    Writer.m_iFileType = m_emffFileFormat;
    Writer.SetManager(m_pManager.Get());
    Writer.SetStream(m_iDeviceID, m_iAudioChannelIndex, m_iVideoChannelIndex);
    Writer.m_bSign = Configuration.m_bSignFiles;
    Writer.SetSigningKey(m_sSigningKeyText);
    Writer.SetEncryption(Configuration.m_Encryption.m_bEnable, Configuration.m_Encryption.m_wsKey);
    // Zero also switches off the size test in HandleMediaPacket until something has been written,
    // so a threshold smaller than one packet cannot produce a chain of empty files.
    m_uiFileLength = 0;
    // A fresh reading of the clock, normally the same second as the base name.
    SDateTime Start = m_pClock();
    if (!IsValidDateTime(Start))
    {
        Start = Now;
    }
    if (!WriteMediaFileDescription(m_wsPath + L".mfd", wsExtension, Start))
    {
        // Without this the writer would stay open, and once the failure flag is cleared the next
        // packet would be written to a file that has no valid beginning.
        Writer.CloseFile();
        return false;
    }
    Writer.Prepare();
    if (!Writer.WriteFileHeader())
    {
        Writer.CloseFile();
        return false;
    }
    m_bOpenFailed = false;
    return true;
}

// Tells whether a file opened now would want the name of the file still open. False when none is
// open. Callers put off a switch while it is true.
bool CMediaRecorder::IsFileNameSecond(const SDateTime& Now) const
{
    return m_pWriter.Get() != nullptr && m_pWriter->IsOpen() && Now.m_iSecond == m_FileNameTime.m_iSecond &&
           Now.m_iMinute == m_FileNameTime.m_iMinute && Now.m_iHour == m_FileNameTime.m_iHour &&
           Now.m_iDay == m_FileNameTime.m_iDay && Now.m_iMonth == m_FileNameTime.m_iMonth &&
           Now.m_iYear == m_FileNameTime.m_iYear;
}

// Returns the bytes by which the file grew, 0 when the packet is not for this recorder or nothing
// was added yet, and -1 when opening or writing failed. Growth is the change of the writer's
// position, so a video packet that is only collected gives 0 and a later one accounts for the
// whole frame.
int32_t CMediaRecorder::HandleMediaPacket(const SMediaPacketDescriptor& Packet)
{
    TVX_STATE_SCOPE("MR::HMP");
    std::lock_guard Lock(m_Mutex);
    // After a failed open a requested switch still lets packets through, which gives the open one
    // more attempt.
    if (!IsDevice(Packet, m_iDeviceID) || (m_bOpenFailed && !m_bSwitchRequested) ||
        !MatchesPacketLocked(Packet))
    {
        return 0;
    }
    const bool bVideo = static_cast<uint32_t>(Packet.m_iMediaType) == MEDIA_KIND_VIDEO;
    if (bVideo)
    {
        // Recorded before the switch decision, so the first flagged packet already counts in
        // CanSwitchFileAt.
        m_uiSeenVideoFlags |= Packet.m_uiFlags;
    }

    bool bEndFile = m_bSwitchRequested;
    const int64_t llSizeThreshold =
        m_pConfiguration != nullptr ? m_pConfiguration->m_llFileSizeSplitThreshold : 0;
    const int32_t iTimeThreshold =
        m_pConfiguration != nullptr ? m_pConfiguration->m_iFileTimeSplitThreshold : 0;
    // Counts the bytes in the file, those the assembler still holds and this payload. With a
    // threshold of 1000, 900 written and 50 held, a payload of 50 still fits, while one of 51 ends
    // the file.
    if (!bEndFile && llSizeThreshold > 0 && m_uiFileLength != 0)
    {
        const uint64_t uiHeld =
            m_pFrameAssembler != nullptr ? uint64_t(m_pFrameAssembler->GetCollectedSize()) : 0;
        bEndFile =
            m_uiFileLength + uiHeld + Packet.m_uiPayloadLength > static_cast<uint64_t>(llSizeThreshold);
    }
    if (!bEndFile && m_pWriter.Get() != nullptr && iTimeThreshold > 0)
    {
        const uint64_t uiStart = m_pWriter->GetStartTime();
        // A start of 0 means no time is known yet. Requiring start < timestamp keeps the unsigned
        // difference from wrapping when time runs backwards. Whole seconds are compared, so with a
        // threshold of 60 a difference of 60.9 s stays and 61 s ends the file.
        bEndFile = uiStart != 0 && uiStart < Packet.m_ui64Timestamp &&
                   (Packet.m_ui64Timestamp - uiStart) / MICROSECONDS_PER_SECOND >
                       static_cast<uint64_t>(iTimeThreshold);
    }
    // If the packet or the clock does not allow the switch, this packet still goes to the old
    // file. Nothing is lost by waiting: the request stays set and the thresholds are tested again
    // with the next packet.
    if (bEndFile && CanSwitchFileAt(Packet) && !IsFileNameSecond(m_pClock()))
    {
        CloseCurrentFileLocked();
    }

    if (m_pWriter.Get() == nullptr || !m_pWriter->IsOpen())
    {
        if (!OpenNewFile())
        {
            return -1;
        }
    }
    CFileFormatStreamWriter& Writer = *m_pWriter.Get();
    // Write takes only data and size; type, time and flags reach the writer through these members,
    // so they must be set before either path below.
    Writer.m_iCurrentType = Packet.m_iMediaType;
    Writer.m_uiCurrentTime = Packet.m_ui64Timestamp;
    Writer.m_iCurrentFlags = static_cast<int32_t>(Packet.m_uiFlags);
    bool bWritten;
    if (bVideo)
    {
        bWritten = m_pFrameAssembler->AddPacket(Packet);
    }
    else
    {
        // Write takes an int size, so a larger payload is left out rather than passed on as a
        // negative number.
        bWritten = Packet.m_uiPayloadLength <= static_cast<uint32_t>(INT32_MAX) &&
                   Writer.Write(Packet.m_pPayload, static_cast<int>(Packet.m_uiPayloadLength)) != 0;
    }
    // Tested even when the packet reported success. The file is given up, but m_bOpenFailed stays
    // clear, so the next matching packet starts a new one.
    if (Writer.m_iWriteFailures != 0)
    {
        CloseCurrentFileLocked();
        return -1;
    }
    if (bWritten)
    {
        const uint64_t uiLength = Writer.GetPosition();
        if (uiLength != m_uiFileLength)
        {
            const uint64_t uiOld = m_uiFileLength;
            m_uiFileLength = uiLength;
            // A position that moved back is stored but reported as 0. From 5000 to 5400 the result
            // is 400; growth beyond INT32_MAX is reported as INT32_MAX.
            if (uiLength > uiOld)
            {
                const uint64_t uiGrowth = uiLength - uiOld;
                return uiGrowth > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX
                                                                   : static_cast<int32_t>(uiGrowth);
            }
        }
    }
    return 0;
}

// Ends the file but keeps the writer and assembler for the next one. This is where a switch
// request is used up. The names are cleared so that IsWritingFile no longer claims the finished
// file.
void CMediaRecorder::CloseCurrentFileLocked()
{
    if (m_pWriter.Get() != nullptr)
    {
        m_pWriter->CloseFile();
    }
    m_bSwitchRequested = false;
    m_wsPath.clear();
    m_wsRelativeFolder.clear();
    m_wsExtension.clear();
    m_wsFileName.clear();
    m_wsIndexFileName.clear();
}

void CMediaRecorder::CloseCurrentFile()
{
    std::lock_guard Lock(m_Mutex);
    CloseCurrentFileLocked();
}

// Ends the stream as well as the file, which a plain switch does not: the assembler is told that
// no more fragments follow.
void CMediaRecorder::CloseLocked()
{
    CloseCurrentFileLocked();
    if (m_pFrameAssembler != nullptr)
    {
        m_pFrameAssembler->SignalEndOfStream();
    }
}

void CMediaRecorder::Close()
{
    TVX_STATE_SCOPE("MR::Cl");
    std::lock_guard Lock(m_Mutex);
    CloseLocked();
}

// Both changes happen under one lock, so no other thread sees a closed recorder that still asks
// for streaming.
void CMediaRecorder::CloseAfterDisconnection()
{
    std::lock_guard Lock(m_Mutex);
    m_bStreamingRequested = false;
    CloseLocked();
}

// Clears an earlier open failure, since the new settings may cure it. A null pointer keeps the
// present settings but still ends the file.
void CMediaRecorder::HandleConfigurationChange(ConfigurationPtr pConfiguration)
{
    TVX_STATE_SCOPE("MR::HCC");
    std::lock_guard Lock(m_Mutex);
    m_bOpenFailed = false;
    if (pConfiguration != nullptr)
    {
        m_pConfiguration = std::move(pConfiguration);
    }
    // A file opened in this very second takes packets until the clock moves on, so that the next
    // file's name stays its own second rather than one ahead.
    if (IsFileNameSecond(m_pClock()))
    {
        m_bSwitchRequested = true;
        return;
    }
    CloseCurrentFileLocked();
}

// Without a writer there is nothing to compare, and OpenNewFile fetches the status itself.
// Otherwise the new status is kept, and a changed picture size, sample rate or channel count
// requests a new file. The file is not closed here, because the switch has to wait for a packet
// that can start the next one.
void CMediaRecorder::HandleDeviceStatusUpdate(int32_t iDeviceID, const CCaptureDeviceStatus& Status)
{
    TVX_STATE_SCOPE("MR::HDSU");
    std::lock_guard Lock(m_Mutex);
    if (iDeviceID != m_iDeviceID || m_pWriter.Get() == nullptr)
    {
        return;
    }
    m_DeviceStatus = Status;
    CFileFormatStreamWriter& Writer = *m_pWriter.Get();
    if (m_iVideoChannelIndex >= 0)
    {
        const int32_t iSet = VideoParameterSet();
        int32_t iWidth = 0;
        int32_t iHeight = 0;
        if (m_DeviceStatus.GetVideoChannelImageSize(m_iVideoChannelIndex, iSet, iWidth, iHeight) &&
            (iWidth != Writer.m_VideoDescriptor.m_iWidth || iHeight != Writer.m_VideoDescriptor.m_iHeight))
        {
            m_bSwitchRequested = true;
            // The writer's descriptor is what the next status is compared with, so it takes the
            // new values now.
            m_DeviceStatus.GetVideoChannelDescriptor(m_iVideoChannelIndex, iSet, Writer.m_VideoDescriptor);
        }
    }
    if (m_iAudioChannelIndex >= 0)
    {
        const int32_t iRate = m_DeviceStatus.GetAudioChannelSampleRate(m_iAudioChannelIndex);
        const int32_t iChannels = m_DeviceStatus.GetAudioChannelNumberOfChannels(m_iAudioChannelIndex);
        if (iRate != Writer.m_AudioDescriptor.m_iSampleRate ||
            iChannels != Writer.m_AudioDescriptor.m_iNumberOfChannels)
        {
            m_bSwitchRequested = true;
            m_DeviceStatus.GetAudioChannelDescriptor(m_iAudioChannelIndex, Writer.m_AudioDescriptor);
        }
    }
}

// True if at least one bit is new: with 1 held, adding 3 gives 3 and true, and adding 1 again
// gives false.
bool CMediaRecorder::AddReasons(uint32_t uiReasons)
{
    std::lock_guard Lock(m_Mutex);
    const uint32_t uiOld = m_uiReasons;
    m_uiReasons |= uiReasons;
    return m_uiReasons != uiOld;
}

// True if at least one of the bits was held: with 6 held, removing 3 leaves 4 and returns true.
// Whether any reason remains is for GetReasons to tell.
bool CMediaRecorder::RemoveReasons(uint32_t uiReasons)
{
    std::lock_guard Lock(m_Mutex);
    const bool bSome = (m_uiReasons & uiReasons) != 0;
    m_uiReasons &= ~uiReasons;
    return bSome;
}

bool CMediaRecorder::IsWritingFile(const std::wstring& wsRelativeFolder, const std::wstring& wsName)
{
    std::lock_guard Lock(m_Mutex);
    // The stored names are empty while no file is open, so an empty name would match them without
    // this test. Names are compared exactly, folders loosely.
    if (wsName.empty() || (wsName != m_wsIndexFileName && wsName != m_wsFileName))
    {
        return false;
    }
    return ComparePathsNoCase(wsRelativeFolder, m_wsRelativeFolder);
}

// Only sets the flag; the file ends in HandleMediaPacket, at the first matching packet that allows
// it.
void CMediaRecorder::RequestSwitch()
{
    std::lock_guard Lock(m_Mutex);
    m_bSwitchRequested = true;
}

// Allows another open with the next packet and, unlike RequestSwitch, leaves an open file alone.
void CMediaRecorder::ClearOpenFailed()
{
    std::lock_guard Lock(m_Mutex);
    m_bOpenFailed = false;
}

void CMediaRecorder::SetStreamingRequested(bool bRequested)
{
    std::lock_guard Lock(m_Mutex);
    m_bStreamingRequested = bRequested;
}

uint32_t CMediaRecorder::GetReasons()
{
    std::lock_guard Lock(m_Mutex);
    return m_uiReasons;
}

int32_t CMediaRecorder::GetRecorderID()
{
    std::lock_guard Lock(m_Mutex);
    return m_iRecorderID;
}

int32_t CMediaRecorder::GetDeviceID()
{
    std::lock_guard Lock(m_Mutex);
    return m_iDeviceID;
}

int32_t CMediaRecorder::GetVideoChannel()
{
    std::lock_guard Lock(m_Mutex);
    return m_iVideoChannelIndex;
}

int32_t CMediaRecorder::GetAudioChannel()
{
    std::lock_guard Lock(m_Mutex);
    return m_iAudioChannelIndex;
}

bool CMediaRecorder::IsLocalDevice()
{
    std::lock_guard Lock(m_Mutex);
    return m_bLocalDevice;
}

bool CMediaRecorder::IsStreamingRequested()
{
    std::lock_guard Lock(m_Mutex);
    return m_bStreamingRequested;
}

bool CMediaRecorder::IsOpenFailed()
{
    std::lock_guard Lock(m_Mutex);
    return m_bOpenFailed;
}

// Both are copied under one lock, so folder and name belong to the same file.
void CMediaRecorder::GetCurrentFile(std::wstring& wsRelativeFolder, std::wstring& wsFileName)
{
    std::lock_guard Lock(m_Mutex);
    wsRelativeFolder = m_wsRelativeFolder;
    wsFileName = m_wsFileName;
}

} // namespace tvx
