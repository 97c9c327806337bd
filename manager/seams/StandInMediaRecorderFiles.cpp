/*
 * Answers questions about a stored recording from its ".mfd" XML description, and renames or
 * deletes the files that share its base name. Rename and delete first ask ReadMediaFileExtension
 * for the media file's suffix, so the description has to be read before it is moved or removed.
 * The summary joins three sources: the description's elements, the times of the index file on disk
 * and, when the device id is still 0, the numbers in the base name. No state is kept between
 * calls; each one loads the description again.
 */
#include "manager/seams/StandInMediaRecorderFiles.h"

#include "foundation/DateTime.h"
#include "foundation/SystemUtilities.h"
#include "foundation/TextUtilities.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"
#include "manager/StoredFileNames.h"
#include "records/ChannelDescriptors.h"
#include "records/DeviceEnumerations.h"
#include "records/MediaEnumerations.h"
#include "records/NameTable.h"

namespace tvx
{

namespace
{

// One second less than a day (24 * 3600 - 1); a longer span between file times is not accepted as
// a duration.
constexpr int32_t LONGEST_RECORDING_SECONDS = 86399;

std::wstring JoinPath(const std::wstring& wsFolder, const std::wstring& wsName)
{
    std::wstring wsPath = wsFolder;
    EnsureTrailingPathSeparator(wsPath);
    return wsPath + wsName;
}

// A missing child gives an empty text, so callers cannot tell it from an element that is present
// but empty.
std::wstring ChildText(const XmlElement& Root, const wchar_t* wszName)
{
    std::wstring wsText;
    XmlElement Child = Root.FindChildByName(wszName);
    if (Child.IsValid())
    {
        Child.GetText(wsText);
    }
    return wsText;
}

// Empty when the file time cannot be converted.
std::wstring LocalTimeText(uint64_t uiFileTime)
{
    SDateTime Local;
    return FileTimeToLocalDateTime(uiFileTime, Local) ? DateTimeToStringW(Local) : std::wstring();
}

} // namespace

// The suffix is appended to base names as it stands, so the description must hold it with its
// leading dot. False when the description, the element or its text cannot be read.
bool CStandInMediaRecorderFiles::ReadMediaFileExtension(const std::wstring& wsBasePath,
                                                        std::wstring& wsExtension)
{
    XmlDocument Document;
    XmlElement Root = Document.LoadFromFile((wsBasePath + L".mfd").c_str());
    XmlElement Child = Root.FindChildByName(L"tvx:MediaFileExtension");
    return Root.IsValid() && Child.IsValid() && Child.GetText(wsExtension);
}

bool CStandInMediaRecorderFiles::GetMediaFileSummary(const std::wstring& wsBasePath,
                                                     SMediaFileSummary& Summary)
{
    // Clears what the caller's object held before, so a false return leaves a default summary and
    // no values of an earlier recording.
    Summary = SMediaFileSummary();
    XmlDocument Document;
    XmlElement Root = Document.LoadFromFile((wsBasePath + L".mfd").c_str());
    if (!Root.IsValid())
    {
        return false;
    }
    int32_t iType = 0;
    const std::wstring wsType = ChildText(Root, L"tvx:MediaFileType");
    // The name must be in the table and its value must also lie between the audio and mixed types;
    // other table entries are refused.
    if (!FindEnumValueByName(MediaFileTypeTable, wsType.c_str(), iType) || iType < emftAudioFile ||
        iType > emftMixedFile)
    {
        return false;
    }
    Summary.m_iMediaFileType = iType;
    XmlElement Device = Root.FindChildByName(L"tvx:DeviceID");
    if (Device.IsValid())
    {
        Device.GetInt(Summary.m_iDeviceID);
    }
    Summary.m_wsStartingTime = ChildText(Root, L"tvx:StartingTime");
    Summary.m_wsMediaFileExtension = ChildText(Root, L"tvx:MediaFileExtension");
    Root.GetAttributeBool(L"tvx:LocalDevice", Summary.m_bLocalDevice);

    uint64_t uiCreation = 0;
    uint64_t uiLastWrite = 0;
    // The ".mif" file is asked first and ".index" only if that fails. With neither, duration and
    // ending time keep their defaults and the summary still succeeds.
    if (GetFileTimes((wsBasePath + L".mif").c_str(), &uiCreation, nullptr, &uiLastWrite) ||
        GetFileTimes((wsBasePath + L".index").c_str(), &uiCreation, nullptr, &uiLastWrite))
    {
        SDateTime Start;
        // File times count 100-nanosecond units, so 10000000 make a second. The order is tested
        // first because the unsigned difference would wrap if the last write came before the
        // creation.
        const int64_t iSeconds =
            uiLastWrite > uiCreation ? static_cast<int64_t>((uiLastWrite - uiCreation) / 10000000) : 0;
        // The end is the described start plus the time the index file was being written: files 90
        // seconds apart and a start of 10:00:00 give a duration of 90 and an end of 10:01:30. If
        // the span is under a second or too long, or the start cannot be parsed, the last write
        // time in local time becomes the end and the duration stays at its default.
        if (uiLastWrite != uiCreation && iSeconds >= 1 && iSeconds <= LONGEST_RECORDING_SECONDS &&
            ParseDateTime(Summary.m_wsStartingTime, Start))
        {
            Summary.m_iDuration = static_cast<int32_t>(iSeconds);
            SDateTime End;
            End.FromEpochSeconds(Start.ToEpochSeconds() + iSeconds);
            Summary.m_wsEndingTime = DateTimeToStringW(End);
        }
        else
        {
            Summary.m_wsEndingTime = LocalTimeText(uiLastWrite);
        }
    }

    SAudioChannelDescriptor Audio;
    if (Audio.FromXML(Root))
    {
        Summary.m_iAudioChannel = Audio.m_iIndex;
    }
    SVideoChannelDescriptor Video;
    if (Video.FromXML(Root))
    {
        Summary.m_iVideoChannel = Video.m_iIndex;
    }
    // Runs after the channel descriptors on purpose: when the name parses, its channel replaces
    // the one they gave.
    if (Summary.m_iDeviceID == 0)
    {
        // A copy, because the split changes the path it is given.
        std::wstring wsFolder = wsBasePath;
        std::wstring wsBaseName;
        SplitLastPathComponent(wsFolder, wsBaseName);
        int32_t iChannel = 0;
        if (GetMediaInfoFromBaseFileName(wsBaseName, Summary.m_iDeviceID, iChannel))
        {
            if (iType == emftAudioFile)
            {
                Summary.m_iAudioChannel = iChannel;
            }
            else if (iType == emftVideoFile)
            {
                Summary.m_iVideoChannel = iChannel;
            }
            else
            {
                // A file that is neither plain audio nor plain video takes the name's channel for
                // video and channel 0 for audio.
                Summary.m_iVideoChannel = iChannel;
                Summary.m_iAudioChannel = 0;
            }
        }
    }
    return true;
}

// Accepts only digits and exactly four underscores, the first three at positions 2, 5 and 8. In
// "10_15_30_1042_2" the fourth is at 13, so the device is the four characters from 9, 1042, and
// the channel is 2 - 1 = 1. On false both outputs are untouched.
bool CStandInMediaRecorderFiles::GetMediaInfoFromBaseFileName(const std::wstring& wsBaseName,
                                                              int32_t& iDeviceID, int32_t& iChannel)
{
    size_t aUnderscores[4] = {};
    size_t uCount = 0;
    for (size_t u = 0; u < wsBaseName.size(); ++u)
    {
        const wchar_t c = wsBaseName[u];
        if (c == L'_')
        {
            // A fifth underscore must be refused before the store below, which would write past
            // the array.
            if (uCount == 4)
            {
                return false;
            }
            aUnderscores[uCount++] = u;
        }
        else if (c < L'0' || c > L'9')
        {
            return false;
        }
    }
    if (uCount != 4 || aUnderscores[0] != 2 || aUnderscores[1] != 5 || aUnderscores[2] != 8)
    {
        return false;
    }
    iDeviceID = WideStringToInt(wsBaseName.substr(9, aUnderscores[3] - 9).c_str());
    iChannel = WideStringToInt(wsBaseName.substr(aUnderscores[3] + 1).c_str()) - 1;
    return true;
}

bool CStandInMediaRecorderFiles::RenameRecordingFiles(const std::wstring& wsFolder,
                                                      const std::wstring& wsName,
                                                      const std::wstring& wsNewName)
{
    std::wstring wsExtension;
    if (!ReadMediaFileExtension(JoinPath(wsFolder, wsName), wsExtension))
    {
        return false;
    }
    // Moves one member of the family, keeping its suffix.
    auto Rename = [&](const std::wstring& wsSuffix)
    {
        return RenameFileInDirectory(wsFolder.c_str(), (wsName + wsSuffix).c_str(),
                                     (wsNewName + wsSuffix).c_str());
    };
    // Each result is stored before they are combined, so a failed rename does not stop the later
    // ones.
    const bool bDescription = Rename(L".mfd");
    const bool bOldIndex = Rename(L".index");
    const bool bIndex = Rename(L".mif");
    const bool bMedia = Rename(wsExtension);
    Rename(L".header");
    Rename(L".sig");
    Rename(L".WAV");
    // One of the two index files is enough; the results for ".header", ".sig" and ".WAV" are
    // ignored because a recording may lack them.
    return bDescription && (bOldIndex || bIndex) && bMedia;
}

bool CStandInMediaRecorderFiles::DeleteRecordingFiles(const std::wstring& wsFolder,
                                                      const std::wstring& wsName)
{
    const std::wstring wsBase = JoinPath(wsFolder, wsName);
    std::wstring wsExtension;
    if (!ReadMediaFileExtension(wsBase, wsExtension))
    {
        // Without a readable description the name is taken as that of a single file, extension
        // included, and just that file is deleted.
        return DeleteFileTraced(wsBase.c_str());
    }
    const bool bDescription = DeleteFileTraced((wsBase + L".mfd").c_str());
    for (const std::wstring& wsSuffix :
         {std::wstring(L".index"), std::wstring(L".mif"), std::wstring(L".mif.partial"), wsExtension,
          wsExtension + L".partial", std::wstring(L".header"), std::wstring(L".sig"), std::wstring(L".WAV")})
    {
        // An empty media extension would make the path the bare base path, which is not a member
        // of the family.
        if (!wsSuffix.empty())
        {
            DeleteFileTraced((wsBase + wsSuffix).c_str());
        }
    }
    // Success means that the description is gone; companions that could not be deleted do not
    // change the answer.
    return bDescription;
}

bool CStandInMediaRecorderFiles::IdentifyStoredFile(const std::wstring& wsPath, int32_t& iDeviceID,
                                                    int32_t& iFeature)
{
    // The last dot counts as an extension only if no separator follows it: "a.b/file" ends its
    // search at the slash and has none.
    const size_t uLast = wsPath.find_last_of(L"\\/.");
    const bool bExtension = uLast != std::wstring::npos && wsPath[uLast] == L'.';
    const size_t uSeparator = wsPath.find_last_of(L"\\/");
    const std::wstring wsName = uSeparator == std::wstring::npos ? wsPath : wsPath.substr(uSeparator + 1);
    const std::wstring wsExtension = bExtension ? wsPath.substr(uLast) : std::wstring();
    if (wsExtension == L".txt")
    {
        struct SLogKind
        {
            bool (*m_pfnParse)(const std::wstring&, int32_t&);
            int32_t m_iFeature;
        };
        // The parsers are tried in this order and the first that accepts the name decides the
        // feature. A ".txt" name that none accepts is refused without looking for a description.
        for (const SLogKind& Kind :
             {SLogKind{ParseLocationsLogFileName, edfViewLocation},
              SLogKind{ParseEventsLogFileName, edfViewEvents}, SLogKind{ParseDebugLogFileName, edfViewLog},
              SLogKind{ParseTransfersListFileName, edfViewFileTransfers}})
        {
            if (Kind.m_pfnParse(wsName, iDeviceID))
            {
                iFeature = Kind.m_iFeature;
                return true;
            }
        }
        return false;
    }
    if (wsExtension == L".jpg")
    {
        if (!ParseImageFileName(wsName, iDeviceID))
        {
            return false;
        }
        iFeature = edfWatchVideo;
        return true;
    }
    // Any other file belongs to the recording with the same base path, so "x.mif" is identified
    // through "x.mfd".
    const std::wstring wsBase = bExtension ? wsPath.substr(0, uLast) : wsPath;
    XmlDocument Document;
    XmlElement Root = Document.LoadFromFile((wsBase + L".mfd").c_str());
    if (!Root.IsValid())
    {
        return false;
    }
    // Unlike the summary, this does not fall back on the base name: a description without a device
    // id still answers true, with device 0.
    iDeviceID = 0;
    XmlElement Device = Root.FindChildByName(L"tvx:DeviceID");
    if (Device.IsValid())
    {
        Device.GetInt(iDeviceID);
    }
    iFeature = edfPlayback;
    return true;
}

bool CStandInMediaRecorderFiles::ExtractMediaSection(const SCaptureDeviceCommand&,
                                                     CMediaRecorderConfiguration*, SMonitorMessage&)
{
    // Cutting sections needs the recording layer's writers.
    return false;
}

} // namespace tvx
