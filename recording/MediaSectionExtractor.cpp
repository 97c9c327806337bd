#include "recording/MediaSectionExtractor.h"

#include <algorithm>
#include <cwchar>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MediaIndexEntry.h"
#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"
#include "recording/FileFormatStreamWriter.h"
#include "recording/PlaybackStoragePath.h"
#include "recording/RecordingFiles.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"

namespace tvx
{
namespace
{

constexpr int64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr uint32_t INDEX_KEY_FRAME_BIT = 1;
constexpr uint32_t INDEX_SWITCH_POINT_BIT = 2;
// A frame larger than this is not a frame of a recording; the copy stops before allocating it.
constexpr uint32_t MAX_FRAME_SIZE = 16 * 1024 * 1024;
// Copied bytes leave for the new media file in writes of about this size.
constexpr size_t WRITE_CHUNK = 1024 * 1024;
constexpr size_t FLV_TAG_HEADER_SIZE = 11;

std::wstring LowerAscii(std::wstring wsText)
{
    for (wchar_t& wc : wsText)
    {
        if (wc >= L'A' && wc <= L'Z')
        {
            wc = static_cast<wchar_t>(wc - L'A' + L'a');
        }
    }
    return wsText;
}

void LogRefusal(ILogger* pLogger, const wchar_t* wszText, const std::wstring& wsBasePath)
{
    LogRecordIfEnabled(pLogger, ellWarning, wszText,
                       [&](SLogRecord& Record) { Record.AddStringParameter(L"File", wsBasePath); });
}

// The files of one section being written; those of an attempt that does not finish are removed.
class CSectionFiles
{
public:
    explicit CSectionFiles(const std::wstring& wsBasePath, const std::wstring& wsExtension)
        : m_wsIndexPath(wsBasePath + L".mif")
        , m_wsMediaPath(wsBasePath + wsExtension)
        , m_wsDescriptionPath(wsBasePath + L".mfd")
    {
    }
    ~CSectionFiles()
    {
        if (m_bKeep)
        {
            return;
        }
        m_Index.Close();
        m_Media.Close();
        for (const std::wstring* pPath : {&m_wsIndexPath, &m_wsMediaPath, &m_wsDescriptionPath})
        {
            if (m_bCreated)
            {
                ::tvx::DeleteFileTraced(pPath->c_str());
            }
        }
    }
    CSectionFiles(const CSectionFiles&) = delete;
    CSectionFiles& operator=(const CSectionFiles&) = delete;

    bool Create()
    {
        m_bCreated = true;
        return m_Index.Open(m_wsIndexPath.c_str(), efomCreateAlways, true) &&
               m_Media.Open(m_wsMediaPath.c_str(), efomCreateAlways, true);
    }
    // Appends to the pending media bytes; writes them out once a chunk gathered (or when bAll).
    bool AppendMedia(const uint8_t* pData, size_t nSize)
    {
        m_Pending.insert(m_Pending.end(), pData, pData + nSize);
        return m_Pending.size() < WRITE_CHUNK || FlushMedia();
    }
    bool FlushMedia()
    {
        size_t nDone = 0;
        while (nDone < m_Pending.size())
        {
            const int32_t iCount = int32_t(std::min<size_t>(m_Pending.size() - nDone, WRITE_CHUNK));
            if (m_Media.Write(m_Pending.data() + nDone, iCount) != iCount)
            {
                return false;
            }
            nDone += size_t(iCount);
        }
        m_Pending.clear();
        return true;
    }
    void Keep() { m_bKeep = true; }

    CFileAccess m_Index;
    CFileAccess m_Media;
    const std::wstring m_wsIndexPath;
    const std::wstring m_wsMediaPath;
    const std::wstring m_wsDescriptionPath;

private:
    std::vector<uint8_t> m_Pending;
    bool m_bCreated = false;
    bool m_bKeep = false;
};

// Index records read in blocks from one position on.
class CIndexCursor
{
public:
    CIndexCursor(CFileAccess& File, int32_t iKind)
        : m_File(File)
        , m_iKind(iKind)
    {
    }

    bool ReadAt(uint64_t uiNumber, SMediaIndexEntry& Entry)
    {
        const uint64_t uiOffset = GetMediaIndexEntryOffset(m_iKind, uiNumber);
        if (uiOffset > uint64_t(INT64_MAX) || !m_File.SetPosition(int64_t(uiOffset)))
        {
            return false;
        }
        return ReadEntry(Entry);
    }
    bool ReadEntry(SMediaIndexEntry& Entry)
    {
        Entry.Clear();
        Entry.m_iKind = m_iKind;
        return Entry.Read(&m_File);
    }

private:
    CFileAccess& m_File;
    int32_t m_iKind;
};

struct SSource
{
    std::wstring wsBasePath;
    std::wstring wsBaseName;
    SRecordingSummary Summary;
    SDateTime Start;
    SDateTime End;
};

struct SSectionRequest
{
    const SCaptureDeviceCommand& Command;
    bool bHasTime;
    SDateTime Moment;
    std::wstring wsFolder;
    ILogger* pLogger;
};

// The entry number whose whole second is the target (or one bracketing it), searched by
// interpolation between the first and the last entry.
bool LocateSecond(CIndexCursor& Cursor, uint64_t uiEntries, int64_t iFirst, int64_t iTarget,
                  uint64_t& uiFound)
{
    SMediaIndexEntry Entry;
    if (uiEntries == 0 || !Cursor.ReadAt(uiEntries - 1, Entry))
    {
        return false;
    }
    const int64_t iLastSeconds = int64_t(Entry.m_uiTime / MICROSECONDS_PER_SECOND);
    if (iLastSeconds < iTarget)
    {
        return false;
    }
    uint64_t uiLo = 0;
    uint64_t uiHi = uiEntries - 1;
    int64_t iLoT = iFirst;
    int64_t iHiT = iLastSeconds;
    auto Probe = [&]() -> uint64_t
    {
        if (iHiT <= iLoT || iTarget <= iLoT)
        {
            return uiLo;
        }
        if (iTarget >= iHiT)
        {
            return uiHi;
        }
        const long double dFraction =
            static_cast<long double>(iTarget - iLoT) / static_cast<long double>(iHiT - iLoT);
        const uint64_t uiStep = static_cast<uint64_t>(dFraction * static_cast<long double>(uiHi - uiLo));
        return uiLo + std::min(uiStep, uiHi - uiLo);
    };
    uint64_t uiM = Probe();
    bool bInSecond = false;
    // Each round moves lo or hi strictly inwards, so at most as many rounds as entries.
    while (uiLo < uiM && uiM < uiHi && Cursor.ReadAt(uiM, Entry))
    {
        const int64_t iSeconds = int64_t(Entry.m_uiTime / MICROSECONDS_PER_SECOND);
        if (iSeconds == iTarget)
        {
            bInSecond = true;
            break;
        }
        if (iSeconds < iTarget)
        {
            uiLo = uiM;
            iLoT = iSeconds;
        }
        else
        {
            uiHi = uiM;
            iHiT = iSeconds;
        }
        uiM = Probe();
    }
    // The probe may land anywhere in the target second: its first entry is found by halving
    // between lo (an earlier second, or the first entry) and the probe (or hi, a later second).
    uint64_t uiFirst = uiLo;
    uint64_t uiLast = bInSecond ? uiM : uiHi;
    while (uiFirst < uiLast)
    {
        const uint64_t uiMiddle = uiFirst + (uiLast - uiFirst) / 2;
        if (!Cursor.ReadAt(uiMiddle, Entry))
        {
            return false;
        }
        if (int64_t(Entry.m_uiTime / MICROSECONDS_PER_SECOND) < iTarget)
        {
            uiFirst = uiMiddle + 1;
        }
        else
        {
            uiLast = uiMiddle;
        }
    }
    uiFound = uiLast;
    return true;
}

// FLV tags carry their own times; a section's start at 0.
void RebaseFlvTag(uint8_t* pTag, size_t nSize, uint64_t uiRelativeTime)
{
    if (nSize < FLV_TAG_HEADER_SIZE + 4 || (pTag[0] != 8 && pTag[0] != 9 && pTag[0] != 18) ||
        ReadUInt24BE(pTag + 1) + FLV_TAG_HEADER_SIZE + 4 != nSize)
    {
        return;
    }
    const uint32_t uiMilliseconds = uint32_t(uiRelativeTime / 1000);
    WriteUInt24BE(pTag + 4, uiMilliseconds & 0xFFFFFF);
    pTag[7] = uint8_t(uiMilliseconds >> 24);
}

// One recording tried as the source: true when the section was written.
bool TrySource(const SSectionRequest& Request, const SSource& Source, SMonitorMessage& Reply)
{
    const SCaptureDeviceCommand& Command = Request.Command;
    const std::wstring& wsExtension = Source.Summary.m_wsExtension;
    const std::wstring wsLower = LowerAscii(wsExtension);
    if (wsLower == L".mp4" || wsLower == L".avi")
    {
        LogRefusal(Request.pLogger, L"Media section of an MP4 or AVI recording is not made",
                   Source.wsBasePath);
        return false;
    }
    XmlDocument Description;
    const XmlElement Root = Description.LoadFromFile((Source.wsBasePath + L".mfd").c_str());
    if (!Root.IsValid())
    {
        return false;
    }
    const XmlElement Encryption = Root.FindChildByName(L"tvx:Encryption");
    bool bEncrypted = false;
    if (Encryption.IsValid() && (!Encryption.GetAttributeBool(L"tvx:Enable", bEncrypted) || bEncrypted))
    {
        LogRefusal(Request.pLogger, L"Media section of an encrypted recording is not made",
                   Source.wsBasePath);
        return false;
    }
    CFileAccess Media;
    CFileAccess IndexFile;
    if (!Media.Open((Source.wsBasePath + wsExtension).c_str(), efomRead, true) ||
        !IndexFile.Open((Source.wsBasePath + L".mif").c_str(), efomRead, true))
    {
        return false;
    }
    SMediaIndexEntry Header;
    Header.Clear();
    if (!Header.ReadFileHeader(&IndexFile) || Header.m_iKind == emikUntimed)
    {
        return false;
    }
    const int32_t iKind = Header.m_iKind;
    CIndexCursor Cursor(IndexFile, iKind);
    SMediaIndexEntry First;
    if (!Cursor.ReadEntry(First))
    {
        return false;
    }

    // The section's start, and the reply's time.
    SDateTime SectionStart = Request.Moment;
    std::wstring wsReplyTime = Source.Summary.m_wsStartingTime;
    if (!Request.bHasTime)
    {
        if (Command.m_llTimestamp < int64_t(First.m_uiTime))
        {
            return false;
        }
        const int64_t iOffset = (Command.m_llTimestamp - int64_t(First.m_uiTime)) / MICROSECONDS_PER_SECOND;
        SectionStart = Source.Start;
        if (iOffset > 86399 || !SectionStart.SetTimeOfDay(int32_t(Source.Start.GetSecondsOfDay() + iOffset)))
        {
            return false;
        }
        wsReplyTime = DateTimeToStringW(SectionStart);
    }

    // The section's name: device, then the recorded channel.
    const int32_t iChannel = Source.Summary.m_iVideoIndex >= 0   ? Source.Summary.m_iVideoIndex + 1
                             : Source.Summary.m_iAudioIndex >= 0 ? Source.Summary.m_iAudioIndex + 1
                                                                 : 0;
    wchar_t Buffer[120];
    const int iLength =
        std::swprintf(Buffer, 120, L"Section_%02d_%02d_%02d_%04d_%d", SectionStart.m_iHour,
                      SectionStart.m_iMinute, SectionStart.m_iSecond, Source.Summary.m_iDeviceID, iChannel);
    if (iLength <= 0)
    {
        return false;
    }
    const std::wstring wsSectionName(Buffer, size_t(iLength));
    if (wsSectionName == Source.wsBaseName)
    {
        LogRefusal(Request.pLogger, L"Media section would replace its own source", Source.wsBasePath);
        return false;
    }

    // Where the section starts in the index.
    const int64_t iFirstSeconds = int64_t(First.m_uiTime / MICROSECONDS_PER_SECOND);
    const int64_t iTarget = iFirstSeconds + (SectionStart.ToEpochSeconds() - Source.Start.ToEpochSeconds());
    const uint64_t uiEntries = GetMediaIndexEntriesCount(iKind, uint64_t(IndexFile.GetSize()));
    uint64_t uiStartEntry = 0;
    if (!LocateSecond(Cursor, uiEntries, iFirstSeconds, iTarget, uiStartEntry) ||
        !IndexFile.SetPosition(int64_t(GetMediaIndexEntryOffset(iKind, uiStartEntry))))
    {
        return false;
    }

    CSectionFiles Files(Request.wsFolder + wsSectionName, wsExtension);
    if (!Files.Create() || !Header.WriteFileHeader(&Files.m_Index))
    {
        return false;
    }
    const int64_t iMediaSize = Media.GetSize();
    uint64_t uiNewLength = 0;
    if (First.m_uiFileOffset > 0)
    {
        // The container's header: the bytes before the first frame.
        if (First.m_uiFileOffset > uint64_t(iMediaSize) || First.m_uiFileOffset > MAX_FRAME_SIZE)
        {
            return false;
        }
        std::vector<uint8_t> Head(size_t(First.m_uiFileOffset));
        if (!Media.SetPosition(0) || Media.Read(Head.data(), int32_t(Head.size())) != int32_t(Head.size()) ||
            !Files.AppendMedia(Head.data(), Head.size()))
        {
            return false;
        }
        uiNewLength = First.m_uiFileOffset;
    }
    const bool bContainer = First.m_uiFileOffset > 0;
    const bool bFlv = wsLower == L".flv";
    const bool bHasVideo = Source.Summary.m_iType != emftAudioFile;

    bool bStarted = false;
    uint64_t uiCopied = 0;
    uint64_t uiFirstTime = 0;
    uint64_t uiLastTime = 0;
    uint64_t uiEndTime = 0;
    int64_t iMediaPosition = -1;
    std::vector<uint8_t> Frame;
    SMediaIndexEntry Entry;
    for (uint64_t uiNumber = uiStartEntry; uiNumber < uiEntries && Cursor.ReadEntry(Entry); ++uiNumber)
    {
        if (Entry.m_iType == erptEndOfFile)
        {
            break;
        }
        if (!bStarted)
        {
            // Frames of the seconds before the requested one are never a start.
            if (int64_t(Entry.m_uiTime / MICROSECONDS_PER_SECOND) < iTarget)
            {
                continue;
            }
            if (bHasVideo)
            {
                const uint32_t uiStartBit = bContainer ? INDEX_KEY_FRAME_BIT : INDEX_SWITCH_POINT_BIT;
                if (Entry.m_iType != erptVideo || (Entry.m_uiFlags & uiStartBit) == 0)
                {
                    continue;
                }
            }
            bStarted = true;
            uiFirstTime = Entry.m_uiTime;
            uiEndTime = Entry.m_uiTime + uint64_t(std::max(Command.m_iTime, 0)) * MICROSECONDS_PER_SECOND;
        }
        else if (Entry.m_uiTime > uiEndTime)
        {
            break;
        }
        if (Entry.m_uiTime < uiFirstTime)
        {
            continue;
        }
        if (Entry.m_uiSize > MAX_FRAME_SIZE || Entry.m_uiFileOffset > uint64_t(iMediaSize) ||
            Entry.m_uiSize > uint64_t(iMediaSize) - Entry.m_uiFileOffset)
        {
            break;
        }
        if (iMediaPosition != int64_t(Entry.m_uiFileOffset) &&
            !Media.SetPosition(int64_t(Entry.m_uiFileOffset)))
        {
            break;
        }
        Frame.resize(Entry.m_uiSize);
        if (Entry.m_uiSize > 0 &&
            Media.Read(Frame.data(), int32_t(Entry.m_uiSize)) != int32_t(Entry.m_uiSize))
        {
            break;
        }
        iMediaPosition = int64_t(Entry.m_uiFileOffset + Entry.m_uiSize);
        if (bFlv)
        {
            RebaseFlvTag(Frame.data(), Frame.size(), Entry.m_uiTime - uiFirstTime);
        }
        SMediaIndexEntry Copy = Entry;
        Copy.m_uiFileOffset = uiNewLength;
        Copy.m_uiTime = Entry.m_uiTime - uiFirstTime;
        if (!Copy.Write(&Files.m_Index) || !Files.AppendMedia(Frame.data(), Frame.size()))
        {
            return false;
        }
        uiNewLength += Entry.m_uiSize;
        uiLastTime = Entry.m_uiTime;
        ++uiCopied;
    }
    if (uiCopied == 0)
    {
        return false;
    }
    // The end record: the span copied and the end of the media data.
    SMediaIndexEntry EndRecord;
    EndRecord.Clear();
    EndRecord.m_iKind = iKind;
    EndRecord.m_iType = erptEndOfFile;
    EndRecord.m_uiFileOffset = uiNewLength;
    EndRecord.m_uiTime = uiLastTime - uiFirstTime;
    if (!EndRecord.Write(&Files.m_Index) || !Files.FlushMedia())
    {
        return false;
    }
    SDateTime SectionEnd;
    SectionEnd.FromEpochSeconds(SectionStart.ToEpochSeconds() +
                                int64_t((uiLastTime - uiFirstTime) / MICROSECONDS_PER_SECOND));
    Root.GetChild(L"tvx:StartingTime", nullptr, true).SetText(DateTimeToStringW(SectionStart));
    if (!Description.SaveToFile(Files.m_wsDescriptionPath.c_str()))
    {
        return false;
    }
    Files.m_Index.Close();
    Files.m_Media.Close();
    uint64_t uiEndFileTime = 0;
    if (LocalDateTimeToFileTime(SectionEnd, uiEndFileTime))
    {
        for (const std::wstring* pPath :
             {&Files.m_wsIndexPath, &Files.m_wsMediaPath, &Files.m_wsDescriptionPath})
        {
            SetFileTimes(pPath->c_str(), nullptr, &uiEndFileTime, &uiEndFileTime);
        }
    }
    Files.Keep();
    Reply.m_wsStartingTime = wsReplyTime;
    Reply.m_wsName = wsSectionName;
    Reply.m_wsMediaFileExtension = wsExtension;
    return true;
}

} // namespace

bool CMediaSectionExtractor::Extract(const SCaptureDeviceCommand& Command,
                                     const CMediaRecorderConfiguration& Configuration, SMonitorMessage& Reply,
                                     ILogger* pLogger)
{
    TVX_STATE_SCOPE("MR::EMS");
    SSectionRequest Request{Command, false, SDateTime(), std::wstring(), pLogger};
    Request.bHasTime = ParseDateTime(Command.m_wsTimeText, Request.Moment);
    if (!Request.bHasTime && Command.m_llTimestamp == -1)
    {
        return false;
    }
    std::wstring wsDirectory = Command.m_wsDirectory;
    if (!Command.m_wsDirectory.empty() || !Command.m_wsName.empty())
    {
        if (!MakePlaybackFolder(Configuration.GetRootDirectory(Command.m_essStorageSource),
                                Command.m_wsDirectory, Request.wsFolder))
        {
            return false;
        }
    }
    else
    {
        // Without a time, the day of the timestamp is not known: today's folder.
        const SDateTime Day = Request.bHasTime ? Request.Moment : GetLocalDateTime();
        std::wstring wsFull;
        if (!Configuration.GetRecordingFolder(Command.m_essStorageSource, Day, Command.m_iSourceDeviceID,
                                              wsDirectory, wsFull))
        {
            return false;
        }
        Request.wsFolder = wsFull;
        if (Request.wsFolder.empty() || Request.wsFolder.back() != GetPathSeparator())
        {
            Request.wsFolder += GetPathSeparator();
        }
    }

    Reply.Clear();
    Reply.m_emmtType = emmtNewMediaSection;
    Reply.m_wsMonitorsChain = Command.m_wsMonitorsChain;
    Reply.m_eshtStorageHostType = static_cast<EStorageHostType>(Command.GetMachineRoleCode());
    Reply.m_essStorageSource = Command.m_essStorageSource;
    Reply.m_iDeviceID = Command.m_iDeviceID;
    Reply.m_iIndex = Command.m_iIndex;
    Reply.m_wsDirectory = wsDirectory;

    std::vector<std::wstring> Names;
    ListFiles(Request.wsFolder.c_str(), L".mfd", Names);
    for (const std::wstring& wsFile : Names)
    {
        if (wsFile.size() <= 4)
        {
            continue;
        }
        SSource Source;
        Source.wsBaseName = wsFile.substr(0, wsFile.size() - 4);
        if (!Command.m_wsName.empty() && Source.wsBaseName != Command.m_wsName)
        {
            continue;
        }
        Source.wsBasePath = Request.wsFolder + Source.wsBaseName;
        if (!CRecordingFiles::GetMediaFileSummary(Source.wsBasePath, Source.Summary, pLogger))
        {
            continue;
        }
        if (Command.m_wsName.empty() &&
            (Source.Summary.m_iDeviceID != Command.m_iSourceDeviceID ||
             (Command.m_iVideoChannel >= 0 && Source.Summary.m_iVideoIndex != Command.m_iVideoChannel) ||
             (Command.m_iAudioChannel >= 0 && Source.Summary.m_iAudioIndex != Command.m_iAudioChannel)))
        {
            continue;
        }
        if (!ParseDateTime(Source.Summary.m_wsStartingTime, Source.Start) ||
            !ParseDateTime(Source.Summary.m_wsEndingTime, Source.End))
        {
            continue;
        }
        if (Request.bHasTime &&
            (!Source.Start.IsEarlierThan(Request.Moment) || !Request.Moment.IsEarlierThan(Source.End)))
        {
            continue;
        }
        if (TrySource(Request, Source, Reply))
        {
            return true;
        }
    }
    Reply.m_emmtType = emmtMediaSectionNotFound;
    return true;
}

} // namespace tvx
