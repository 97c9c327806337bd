/*
 * Names, describes, summarises, identifies, renames, deletes and looks up the files that make up
 * one stored recording. The XML description is the key to the rest: it supplies the media
 * extension that rename and delete need to find the media file, and the type, device, start time
 * and channels that a summary reports. The index adds the end time, and a numeric base name can
 * stand in for a missing device ID. Rename and delete therefore read the description before they
 * touch it. No state is kept between calls; what one call leaves for the next is on disk.
 */
#include "recording/RecordingFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cwchar>
#include <vector>

#include "foundation/FileAccess.h"
#include "foundation/LogRecord.h"
#include "foundation/MediaIndexEntry.h"
#include "foundation/SystemUtilities.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"
#include "recording/FileNameClassifiers.h"
#include "records/CaptureDeviceStatus.h"
#include "records/DeviceEnumerations.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/NameTable.h"

namespace tvx
{
namespace
{

// Counts the terminating null, so the longest text Formatted can return has 119 characters.
constexpr size_t BASE_NAME_BUFFER_LENGTH = 120;
constexpr int32_t INDEX_END_RECORD_TYPE = 8;
// One second short of a day, 23:59:59; GetMediaFileSummary reports no duration above it.
constexpr int64_t LONGEST_DURATION_SECONDS = 86399;
constexpr uint64_t MICROSECONDS_PER_SECOND = 1000000;

std::wstring Formatted(const wchar_t* wszFormat, ...)
{
    wchar_t Buffer[BASE_NAME_BUFFER_LENGTH];
    va_list Arguments;
    va_start(Arguments, wszFormat);
    const int iLength = std::vswprintf(Buffer, BASE_NAME_BUFFER_LENGTH, wszFormat, Arguments);
    va_end(Arguments);
    // vswprintf returns a negative value when the text does not fit, so an overlong result comes
    // back empty, not cut short.
    return iLength > 0 ? std::wstring(Buffer, static_cast<size_t>(iLength)) : std::wstring();
}

// Replaces character for character, so the length stays the same, but different names can meet:
// "Cam 1" and "Cam-1" both become "Cam_1". Letters outside ASCII also turn into '_'.
std::wstring NameForFile(const std::wstring& wsName)
{
    std::wstring wsResult = wsName;
    for (wchar_t& wc : wsResult)
    {
        const bool bPlain =
            (wc >= L'0' && wc <= L'9') || (wc >= L'a' && wc <= L'z') || (wc >= L'A' && wc <= L'Z');
        if (!bPlain)
        {
            wc = L'_';
        }
    }
    return wsResult;
}

// Changes A to Z and nothing else, so the result does not depend on the locale.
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

std::wstring JoinPath(const std::wstring& wsFolder, const std::wstring& wsName)
{
    return wsFolder + GetPathSeparator() + wsName;
}

// Every file of a recording's family beside its description, for media extension wsExtension.
std::vector<std::wstring> CompanionSuffixes(const std::wstring& wsExtension)
{
    // The description's own ".mfd" is left out; DeleteRecordingFiles and IsBaseNameTaken deal with
    // it separately. An empty extension makes the media entry the bare base path, and ".WAV" as
    // the extension puts that name in the list twice, which both callers tolerate because they
    // check each name for existence.
    return {L".index",  L".mif", L".mif.partial", wsExtension, wsExtension + L".partial",
            L".header", L".sig", L".WAV"};
}

// A regular file, not a link.
bool IsRegularFile(const std::wstring& wsPath)
{
    struct stat Status;
    // lstat looks at the link itself, so a link to a regular file answers false, as do folders and
    // absent paths.
    return ::lstat(WideToUtf8(wsPath).c_str(), &Status) == 0 && S_ISREG(Status.st_mode);
}

bool DeleteRegularFile(const std::wstring& wsPath)
{
    return IsRegularFile(wsPath) && DeleteFileTraced(wsPath.c_str());
}

// The check covers the old name; what happens when the new one already exists is left to
// RenameFileInDirectory.
bool RenameRegularFile(const std::wstring& wsFolder, const std::wstring& wsOld, const std::wstring& wsNew)
{
    return IsRegularFile(JoinPath(wsFolder, wsOld)) &&
           RenameFileInDirectory(wsFolder.c_str(), wsOld.c_str(), wsNew.c_str());
}

// The time of the index's end record (µs since the file's first element); false without one.
bool ReadIndexEndTime(const std::wstring& wsPath, uint64_t& uiTime)
{
    CFileAccess File;
    if (!File.Open(wsPath.c_str(), efomRead, true))
    {
        return false;
    }
    SMediaIndexEntry Entry;
    Entry.Clear();
    if (!Entry.ReadFileHeader(&File))
    {
        return false;
    }
    // A finished index ends with its end record: the last whole record answers at once, so a long
    // recording's summary does not read its whole index. Any other index is scanned for the last
    // end record it holds.
    const int64_t iSize = File.GetSize();
    // A zero count, for another index kind or an empty size, skips the shortcut and leaves the
    // file just after its header, ready for the scan below.
    const uint64_t uiEntries =
        (Entry.m_iKind == emikTimed || Entry.m_iKind == emikTimedWithFlags) && iSize > 0
            ? GetMediaIndexEntriesCount(Entry.m_iKind, uint64_t(iSize))
            : 0;
    if (uiEntries > 0)
    {
        const uint64_t uiLast = GetMediaIndexEntryOffset(Entry.m_iKind, uiEntries - 1);
        // Records are numbered from 0, so with 100 entries the probe reads number 99. Its type
        // must still be checked, because an index that was not finished can end with an ordinary
        // element.
        if (File.SetPosition(int64_t(uiLast)) && Entry.Read(&File) && Entry.m_iType == INDEX_END_RECORD_TYPE)
        {
            uiTime = Entry.m_uiTime;
            return true;
        }
        // The probe has moved the file position, so the scan must be sent back to the first record
        // or it would miss the earlier ones.
        if (!File.SetPosition(int64_t(GetMediaIndexEntryOffset(Entry.m_iKind, 0))))
        {
            return false;
        }
    }
    bool bFound = false;
    // Reads on after a match, so with several end records the time of the last one wins.
    while (Entry.Read(&File))
    {
        if (Entry.m_iType == INDEX_END_RECORD_TYPE)
        {
            uiTime = Entry.m_uiTime;
            bFound = true;
        }
    }
    return bFound;
}

void LogWarning(ILogger* pLogger, const std::wstring& wsText)
{
    LogMessageTextIfEnabled(pLogger, ellWarning, wsText.c_str());
}

} // namespace

bool CRecordingFiles::IsPlainFileName(const std::wstring& wsName)
{
    // An embedded null is refused because c_str() would end the path there, and the file opened
    // would differ from the name that was checked. Dots inside a longer name, such as "a..b", are
    // accepted.
    return !wsName.empty() && wsName != L"." && wsName != L".." &&
           wsName.find_first_of(L"/\\") == std::wstring::npos && wsName.find(L'\0') == std::wstring::npos;
}

// At 09:05:07, device 12 and channel index 0 give "09_05_07_0012_1". The four digits are a minimum
// width: device 12345 is written in full, and GetMediaInfoFromBaseFileName accepts the longer
// field.
std::wstring CRecordingFiles::MakeNumericBaseName(const SDateTime& Local, int32_t iDeviceID,
                                                  int32_t iChannelIndex)
{
    return Formatted(L"%02d_%02d_%02d_%04d_%d", Local.m_iHour, Local.m_iMinute, Local.m_iSecond, iDeviceID,
                     iChannelIndex + 1);
}

// At 09:05:07, device name "Front Door" and an empty channel name with index 1 give
// "09_05_07_Front_Door_2".
std::wstring CRecordingFiles::MakeBaseName(const SDateTime& Local, int32_t iDeviceID, int32_t iChannelIndex,
                                           bool bUseNamesInFiles, const std::wstring& wsDeviceName,
                                           const std::wstring& wsChannelName)
{
    if (bUseNamesInFiles)
    {
        const std::wstring wsDevice =
            NameForFile(wsDeviceName.empty() ? std::to_wstring(iDeviceID) : wsDeviceName);
        const std::wstring wsChannel =
            NameForFile(wsChannelName.empty() ? std::to_wstring(iChannelIndex + 1) : wsChannelName);
        const std::wstring wsName =
            Formatted(L"%02d_%02d_%02d_", Local.m_iHour, Local.m_iMinute, Local.m_iSecond) + wsDevice + L"_" +
            wsChannel;
        // The time prefix and the middle underscore take 10 characters, so the two names may have
        // 109 together. Beyond that the numeric form is used whole; names are not shortened.
        if (!wsName.empty() && wsName.size() < BASE_NAME_BUFFER_LENGTH)
        {
            return wsName;
        }
    }
    return MakeNumericBaseName(Local, iDeviceID, iChannelIndex);
}

// Works in three cases: audio alone, video alone, and everything else, which means both channels
// or neither. Each case first replaces settings it does not use as they stand, then either returns
// with its own extension or falls through to the common one at the end.
EMediaFileFormat CRecordingFiles::ChooseFileFormat(int32_t iAudioIndex, int32_t iVideoIndex,
                                                   const CMediaRecorderConfiguration& Configuration,
                                                   const CCaptureDeviceStatus& Status, int32_t iVideoSet,
                                                   std::wstring& wsExtension)
{
    wsExtension.clear();
    EMediaFileFormat emffFormat;
    if (iAudioIndex >= 0 && iVideoIndex < 0)
    {
        emffFormat = Configuration.m_emffAudioFileFormat;
        // A configured WAV is also turned into raw here, because the channel's compression decides
        // below: value 4 gives WAV and every other value a raw file named after its compression.
        if (emffFormat == emffAny || emffFormat == emffWAV)
        {
            emffFormat = emffRaw;
        }
        if (emffFormat == emffRaw)
        {
            std::wstring wsName;
            if (Status.GetAudioChannelCompression(iAudioIndex) == 4)
            {
                wsExtension = L".WAV";
                return emffWAV;
            }
            Status.GetAudioChannelCompressionName(iAudioIndex, wsName);
            wsExtension = L"." + wsName;
            return emffRaw;
        }
    }
    else if (iVideoIndex >= 0 && iAudioIndex < 0)
    {
        emffFormat = Configuration.m_emffVideoFileFormat;
        if (emffFormat == emffAny)
        {
            emffFormat = emffRaw;
        }
        if (emffFormat == emffRaw)
        {
            std::wstring wsName;
            Status.GetVideoChannelCompressionName(iVideoIndex, iVideoSet, wsName);
            // The compression name is used as it comes, without lowering its case, unlike the
            // container extensions below.
            wsExtension = L"." + wsName;
            return emffRaw;
        }
        if (emffFormat == emffWAV)
        {
            return emffWAV; // the media file is the bare base path
        }
    }
    else
    {
        emffFormat = Configuration.m_emffAudioVideoFileFormat;
        // Raw and WAV are not used for this case: raw or no preference becomes FLV, and WAV
        // becomes AVI.
        if (emffFormat == emffAny || emffFormat == emffRaw)
        {
            emffFormat = emffFLV;
        }
        else if (emffFormat == emffWAV)
        {
            emffFormat = emffAVI;
        }
    }
    // Reached by the formats that did not return above. The extension is the format's table name
    // in lower case, so a name "FLV" would give ".flv".
    const wchar_t* wszName = FindEnumName(RecordingFileFormatTable, emffFormat);
    wsExtension = L"." + LowerAscii(wszName != nullptr ? wszName : L"");
    return emffFormat;
}

// Builds the whole document in memory and saves it as the last step; the result is that of the
// save. wsPath is the complete file name, while the reading methods take a base path and add
// ".mfd" themselves.
bool CRecordingFiles::WriteMediaFileDescription(const std::wstring& wsPath,
                                                const SMediaFileDescription& Description)
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:MediaFileDescription", TVX_NAMESPACE_URI);
    if (!Root.IsValid())
    {
        return false;
    }
    Root.SetAttributeBool(L"tvx:LocalDevice", nullptr, Description.m_bLocalDevice);
    Root.AddChild(L"tvx:MediaFileExtension", TVX_NAMESPACE_URI).SetText(Description.m_wsMediaFileExtension);
    Root.AddChild(L"tvx:DeviceID", TVX_NAMESPACE_URI).SetInt(Description.m_iDeviceID);
    const SDateTime& Start = Description.m_StartingTime;
    // Gives text such as "2024/03/05 09:05:07". GetMediaFileSummary parses it again to work out
    // the ending time, so the two must agree on the layout. Fractions of a second are not kept.
    Root.AddChild(L"tvx:StartingTime", TVX_NAMESPACE_URI)
        .SetText(Formatted(L"%04d/%02d/%02d %02d:%02d:%02d", Start.m_iYear, Start.m_iMonth, Start.m_iDay,
                           Start.m_iHour, Start.m_iMinute, Start.m_iSecond));
    // Written only when encryption is on; a description without the element stands for a recording
    // without it.
    if (Description.m_bEncryption)
    {
        Root.AddChild(L"tvx:Encryption", TVX_NAMESPACE_URI).SetAttributeBool(L"tvx:Enable", nullptr, true);
    }
    if (Description.m_bHasAudio)
    {
        SAudioChannelDescriptor Audio = Description.m_AudioChannel;
        Audio.ToXML(Root);
    }
    if (Description.m_bHasVideo)
    {
        SVideoChannelDescriptor Video = Description.m_VideoChannel;
        Video.ToXML(Root);
    }
    // GetMediaFileSummary looks the text up in the same table, so changing a name there affects
    // descriptions already stored.
    const wchar_t* wszType = FindEnumName(MediaFileTypeTable, Description.m_emftType);
    Root.AddChild(L"tvx:MediaFileType", TVX_NAMESPACE_URI).SetText(wszType != nullptr ? wszType : L"");
    return Document.SaveToFile(wsPath.c_str());
}

// The first extension element decides, and children with other names are passed over. wsExtension
// is assigned only on success. An empty extension is still a success, so callers must test the
// result and not the text.
bool CRecordingFiles::ReadMediaFileExtension(const std::wstring& wsBasePath, std::wstring& wsExtension)
{
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromFile((wsBasePath + L".mfd").c_str());
    if (!Root.IsValid())
    {
        return false;
    }
    for (XmlElement Child = Root.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        if (Child.GetNameView() == "tvx:MediaFileExtension")
        {
            std::wstring wsText;
            Child.GetText(wsText);
            // Only a plain extension is joined to paths: anything else could name a file elsewhere.
            if (!IsPlainMediaExtension(wsText))
            {
                return false;
            }
            wsExtension = wsText;
            return true;
        }
    }
    return false;
}

// Accepts only the numeric form of base names. "09_05_07_0012_1" has underscores at 2, 5, 8 and
// 13, which gives device 12 and, after taking 1 off, channel index 0. A name with letters is
// refused, and the outputs are assigned only once the whole name has passed.
bool CRecordingFiles::GetMediaInfoFromBaseFileName(const std::wstring& wsBaseName, int32_t& iHour,
                                                   int32_t& iMinute, int32_t& iSecond, int32_t& iDeviceID,
                                                   int32_t& iChannelIndex)
{
    size_t uUnderscores = 0;
    size_t uFourth = 0;
    for (size_t i = 0; i < wsBaseName.size(); ++i)
    {
        const wchar_t wc = wsBaseName[i];
        if (wc == L'_')
        {
            ++uUnderscores;
            // Fixes the first three fields at two digits each, which is what lets the substr calls
            // below use constant offsets.
            if ((uUnderscores == 1 && i != 2) || (uUnderscores == 2 && i != 5) ||
                (uUnderscores == 3 && i != 8))
            {
                return false;
            }
            if (uUnderscores == 4)
            {
                uFourth = i;
            }
        }
        else if (wc < L'0' || wc > L'9')
        {
            return false;
        }
    }
    // The device field starts at 9, so a fourth underscore there means it is empty; one at the
    // very end means the channel is missing. A fifth underscore fails the count.
    if (uUnderscores != 4 || uFourth <= 9 || uFourth + 1 >= wsBaseName.size())
    {
        return false;
    }
    iHour = ReadLeadingNumber(wsBaseName.substr(0, 2).c_str());
    iMinute = ReadLeadingNumber(wsBaseName.substr(3, 2).c_str());
    iSecond = ReadLeadingNumber(wsBaseName.substr(6, 2).c_str());
    iDeviceID = ReadLeadingNumber(wsBaseName.substr(9, uFourth - 9).c_str());
    iChannelIndex = ReadLeadingNumber(wsBaseName.c_str() + uFourth + 1) - 1;
    return true;
}

// Fails only when the description cannot be loaded or has no valid type; a missing device, time,
// extension or index still gives a summary. Data is gathered in order: description fields, end
// time from the index, channel descriptors, then the base name if the device ID is 0.
bool CRecordingFiles::GetMediaFileSummary(const std::wstring& wsBasePath, SRecordingSummary& Summary,
                                          ILogger* pLogger)
{
    // Only these four fields are reset here. Texts and the duration can keep what the caller
    // passed in when their source is absent, so pass a fresh SRecordingSummary.
    Summary.m_iType = 0;
    Summary.m_iDeviceID = 0;
    Summary.m_iVideoIndex = -1;
    Summary.m_iAudioIndex = -1;
    XmlDocument Document;
    const std::wstring wsDescription = wsBasePath + L".mfd";
    const XmlElement Root = Document.LoadFromFile(wsDescription.c_str());
    if (!Root.IsValid())
    {
        LogWarning(pLogger, L"Invalid XML description file: " + wsDescription);
        return false;
    }
    std::wstring wsType;
    EMediaFileType emftType = emftUndefined;
    const XmlElement TypeElement = Root.FindChildByName(L"tvx:MediaFileType");
    if (!TypeElement.IsValid() || !TypeElement.GetText(wsType) ||
        !FindEnumValueByName(MediaFileTypeTable, wsType.c_str(), emftType) || emftType == emftUndefined)
    {
        LogWarning(pLogger, L"Missing valid media file type information");
        return false;
    }
    Summary.m_iType = emftType;
    const XmlElement DeviceElement = Root.FindChildByName(L"tvx:DeviceID");
    if (DeviceElement.IsValid())
    {
        DeviceElement.GetInt(Summary.m_iDeviceID);
    }
    // Logged but not fatal. An ID of 0 gets another chance from the base name at the end; a
    // negative one is kept.
    if (Summary.m_iDeviceID < 1)
    {
        LogWarning(pLogger,
                   L"Missing or invalid media file device ID: " + std::to_wstring(Summary.m_iDeviceID));
    }
    const XmlElement StartElement = Root.FindChildByName(L"tvx:StartingTime");
    if (StartElement.IsValid())
    {
        StartElement.GetText(Summary.m_wsStartingTime);
    }
    const XmlElement ExtensionElement = Root.FindChildByName(L"tvx:MediaFileExtension");
    if (ExtensionElement.IsValid())
    {
        std::wstring wsExtension;
        ExtensionElement.GetText(wsExtension);
        // An extension that is not plain is dropped and the summary goes on, whereas
        // ReadMediaFileExtension fails on it.
        if (IsPlainMediaExtension(wsExtension))
        {
            Summary.m_wsExtension = wsExtension;
        }
    }
    Root.GetAttributeBool(L"tvx:LocalDevice", Summary.m_bLocalDevice);

    // The end: the index's end record, else the index file's last write.
    std::wstring wsIndex = wsBasePath + L".mif";
    uint64_t uiLastWrite = 0;
    // The last write time does two jobs: getting it shows that the index exists, and it serves
    // later as the fallback end.
    if (!GetFileTimes(wsIndex.c_str(), nullptr, nullptr, &uiLastWrite))
    {
        wsIndex = wsBasePath + L".index";
        if (!GetFileTimes(wsIndex.c_str(), nullptr, nullptr, &uiLastWrite))
        {
            wsIndex.clear();
        }
    }
    if (!wsIndex.empty())
    {
        SDateTime Start;
        const bool bStart = ParseDateTime(Summary.m_wsStartingTime, Start);
        SDateTime LastWrite;
        const bool bLastWrite = FileTimeToLocalDateTime(uiLastWrite, LastWrite);
        // Stays at -1 when neither source gives a duration, which fails the range check below.
        int64_t iDuration = -1;
        uint64_t uiEndTime = 0;
        if (ReadIndexEndTime(wsIndex, uiEndTime))
        {
            // Whole seconds, rounded down: 90,700,000 µs gives 90, and anything under a second
            // gives 0.
            iDuration = static_cast<int64_t>(uiEndTime / MICROSECONDS_PER_SECOND);
        }
        else if (bStart && bLastWrite)
        {
            // Both times are local, so their difference approximates the length of a recording
            // whose index has no end record.
            iDuration = LastWrite.ToEpochSeconds() - Start.ToEpochSeconds();
        }
        // A start of 09:05:07 and 90 s give an ending time of 09:06:37. An end record outside the
        // range does not lead back to the last write difference; it goes straight to duration 0.
        if (bStart && iDuration >= 1 && iDuration <= LONGEST_DURATION_SECONDS)
        {
            SDateTime End;
            End.FromEpochSeconds(Start.ToEpochSeconds() + iDuration);
            Summary.m_iDuration = static_cast<int32_t>(iDuration);
            Summary.m_wsEndingTime = DateTimeToStringW(End);
        }
        else
        {
            Summary.m_iDuration = 0;
            if (bLastWrite)
            {
                Summary.m_wsEndingTime = DateTimeToStringW(LastWrite);
            }
        }
    }
    SAudioChannelDescriptor Audio;
    // Without a descriptor the index stays at -1, meaning no such channel.
    if (Audio.FromXML(Root))
    {
        Summary.m_iAudioIndex = Audio.m_iIndex;
    }
    SVideoChannelDescriptor Video;
    if (Video.FromXML(Root))
    {
        Summary.m_iVideoIndex = Video.m_iIndex;
    }
    // Runs after the descriptors on purpose, as a successful parse replaces the channel indexes as
    // well as the device ID. Base names made from device or channel names usually hold letters,
    // fail the parse and leave the device at 0.
    if (Summary.m_iDeviceID == 0)
    {
        const size_t uSeparator = wsBasePath.find_last_of(L"/\\");
        const std::wstring wsBaseName =
            uSeparator == std::wstring::npos ? wsBasePath : wsBasePath.substr(uSeparator + 1);
        int32_t iHour = 0;
        int32_t iMinute = 0;
        int32_t iSecond = 0;
        int32_t iDevice = 0;
        int32_t iChannel = 0;
        if (GetMediaInfoFromBaseFileName(wsBaseName, iHour, iMinute, iSecond, iDevice, iChannel))
        {
            Summary.m_iDeviceID = iDevice;
            if (emftType == emftAudioFile)
            {
                Summary.m_iAudioIndex = iChannel;
            }
            else if (emftType == emftVideoFile)
            {
                Summary.m_iVideoIndex = iChannel;
            }
            else if (emftType == emftMixedFile)
            {
                // The base name carries a single channel number. For a mixed file it is taken as
                // the video channel, and audio is set to the first one.
                Summary.m_iVideoIndex = iChannel;
                Summary.m_iAudioIndex = 0;
            }
        }
    }
    return true;
}

// Log texts and images are identified by their names alone, without opening them; any other path
// is identified through the description beside it.
bool CRecordingFiles::IdentifyStoredFile(const std::wstring& wsPath, int32_t& iDeviceID, int32_t& iFeature)
{
    // Searching for separators and the dot together keeps a dot in a folder name from counting as
    // an extension: in "/rec.d/file" the last match is the '/', so there is no extension.
    const size_t uLast = wsPath.find_last_of(L"/\\.");
    const bool bExtension = uLast != std::wstring::npos && wsPath[uLast] == L'.';
    const size_t uSeparator = wsPath.find_last_of(L"/\\");
    const std::wstring wsName = uSeparator == std::wstring::npos ? wsPath : wsPath.substr(uSeparator + 1);
    const std::wstring wsExtension = bExtension ? wsPath.substr(uLast) : std::wstring();
    if (wsExtension == L".txt")
    {
        struct SLogKind
        {
            bool (*pParse)(const std::wstring&, int32_t&);
            int32_t iFeature;
        };
        const SLogKind Kinds[] = {{ParseLocationsLogFileName, edfViewLocation},
                                  {ParseEventsLogFileName, edfViewEvents},
                                  {ParseDebugLogFileName, edfViewLog},
                                  {ParseTransfersListFileName, edfViewFileTransfers}};
        // The first parser that accepts the name decides, and its row supplies the feature.
        for (const SLogKind& Kind : Kinds)
        {
            int32_t iNumber = 0;
            if (Kind.pParse(wsName, iNumber))
            {
                iDeviceID = iNumber;
                iFeature = Kind.iFeature;
                return true;
            }
        }
        // A ".txt" file that no parser knows is refused here, without trying a description.
        return false;
    }
    if (wsExtension == L".jpg")
    {
        int32_t iNumber = 0;
        if (!ParseImageFileName(wsName, iNumber))
        {
            return false;
        }
        iDeviceID = iNumber;
        iFeature = edfWatchVideo;
        return true;
    }
    // Any member with a single suffix leads to the same description: "x.mif", "x.mfd" and "x" all
    // look for "x.mfd".
    const std::wstring wsBasePath = bExtension ? wsPath.substr(0, uLast) : wsPath;
    iDeviceID = 0;
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromFile((wsBasePath + L".mfd").c_str());
    if (!Root.IsValid())
    {
        return false;
    }
    const XmlElement DeviceElement = Root.FindChildByName(L"tvx:DeviceID");
    if (DeviceElement.IsValid())
    {
        // The ID was set to 0 above, so a description without a device element answers true with
        // device 0.
        DeviceElement.GetInt(iDeviceID);
    }
    iFeature = edfPlayback;
    return true;
}

bool CRecordingFiles::RenameRecordingFiles(const std::wstring& wsFolder, const std::wstring& wsOldName,
                                           const std::wstring& wsNewName)
{
    if (!IsPlainFileName(wsOldName) || !IsPlainFileName(wsNewName))
    {
        return false;
    }
    std::wstring wsExtension;
    // Must come before the renames: the description is still under its old name here, and only it
    // tells the media file's extension.
    if (!ReadMediaFileExtension(JoinPath(wsFolder, wsOldName), wsExtension))
    {
        return false;
    }
    const auto Rename = [&](const wchar_t* wszSuffix)
    { return RenameRegularFile(wsFolder, wsOldName + wszSuffix, wsNewName + wszSuffix); };
    // Each rename is tried whatever became of the one before, and nothing is undone, so a false
    // result can leave part of the family under the new name.
    const bool bDescription = Rename(L".mfd");
    const bool bOldIndex = Rename(L".index");
    const bool bIndex = Rename(L".mif");
    const bool bMedia = Rename(wsExtension.c_str());
    Rename(L".header");
    Rename(L".sig");
    // When the media file itself is ".WAV" it has already been moved with wsExtension.
    if (wsExtension != L".WAV")
    {
        Rename(L".WAV");
    }
    // The description, the media file and one of the two index forms must have moved; the other
    // companions are optional and do not affect the result.
    return bDescription && (bOldIndex || bIndex) && bMedia;
}

bool CRecordingFiles::DeleteRecordingFiles(const std::wstring& wsFolder, const std::wstring& wsName)
{
    if (!IsPlainFileName(wsName))
    {
        return false;
    }
    const std::wstring wsBasePath = JoinPath(wsFolder, wsName);
    std::wstring wsExtension;
    // Without a usable description, the name is taken as that of a single file, complete with its
    // extension, and only that file is deleted. The extension must be read before the description
    // goes, since the list of companions depends on it.
    if (!ReadMediaFileExtension(wsBasePath, wsExtension))
    {
        return DeleteRegularFile(wsBasePath);
    }
    const bool bDescription = DeleteRegularFile(wsBasePath + L".mfd");
    for (const std::wstring& wsSuffix : CompanionSuffixes(wsExtension))
    {
        if (IsRegularFile(wsBasePath + wsSuffix))
        {
            DeleteFileTraced((wsBasePath + wsSuffix).c_str());
        }
    }
    // Reports on the description alone; a companion that could not be deleted does not show in the
    // result.
    return bDescription;
}

bool CRecordingFiles::IsBaseNameTaken(const std::wstring& wsBasePath, const std::wstring& wsMediaExtension)
{
    // Looked up in the folder, opened once, rather than by the full path for every name.
    const size_t uCut = wsBasePath.rfind(GetPathSeparator());
    // A path without a separator is looked up in the current folder. For a separator at position 0
    // one character is kept, so "/name" gives "/" and not an empty folder.
    const std::string sFolder = uCut == std::wstring::npos
                                    ? std::string(".")
                                    : WideToUtf8(wsBasePath.substr(0, uCut == 0 ? 1 : uCut));
    std::string sName = WideToUtf8(uCut == std::wstring::npos ? wsBasePath : wsBasePath.substr(uCut + 1));
    const size_t uBaseLength = sName.size();
    // O_PATH gives a descriptor that serves only as the starting point for the fstatat calls; the
    // folder's contents are not read.
    const int iFolder = ::open(sFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (iFolder < 0)
    {
        // No folder there (or none that can be looked into): no name in it is taken, and opening
        // the files there fails by itself.
        return false;
    }
    const auto Exists = [&](const std::wstring& wsSuffix)
    {
        // All tries share one string, so the suffix of the previous one must be cut off first.
        sName.resize(uBaseLength);
        sName += WideToUtf8(wsSuffix);
        struct stat Status;
        // Without following links, a link whose target is gone still counts as taken.
        return ::fstatat(iFolder, sName.c_str(), &Status, AT_SYMLINK_NOFOLLOW) == 0;
    };
    bool bTaken = Exists(L".mfd");
    if (!bTaken)
    {
        for (const std::wstring& wsSuffix : CompanionSuffixes(wsMediaExtension))
        {
            if (Exists(wsSuffix))
            {
                bTaken = true;
                // Leaves the loop and does not return, so that the folder descriptor is closed
                // below.
                break;
            }
        }
    }
    ::close(iFolder);
    return bTaken;
}

} // namespace tvx
