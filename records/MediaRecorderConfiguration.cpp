/*
 * Exchanges the recorder settings with XML and turns them into folder paths for recordings and
 * downloads. Sync serves both directions and passes the same element to the encryption and remote
 * file system groups, which each keep their own child element. For paths, the storage source first
 * selects a root, then an optional device folder and the date folders are appended.
 * GetRecordingFolder only builds text; GetAndCreateRecordingFolder builds on it and touches the
 * disk.
 */
#include "records/MediaRecorderConfiguration.h"

#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "foundation/TextFormat.h"
#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

bool SRemoteFileSystemSettings::Sync(const XmlElement& Element, bool bWrite)
{
    const XmlElement Group = Element.GetChild(L"tvx:RemoteFileSystem", TVX_NAMESPACE_URI, bWrite);
    // On reading, a missing group leaves the current settings untouched rather than resetting
    // them.
    if (!Group.IsValid())
        return false;
    bool bResult = SyncEnumElement(Group, L"tvx:RemoteFileSystemType", TVX_NAMESPACE_URI, bWrite, m_erfsType,
                                   RemoteFileSystemTypeTable);
    // The type has to be exchanged before this test, since on reading it is the new value that
    // decides whether the credentials are looked for.
    if (m_erfsType != erfsNone)
    {
        SyncChildText(Group, L"tvx:Address", TVX_NAMESPACE_URI, bWrite, m_wsAddress);
        SyncChildText(Group, L"tvx:UserName", TVX_NAMESPACE_URI, bWrite, m_wsUserName);
        // Replaces the earlier result, so with a type set the method reports on the password
        // alone.
        bResult = SyncChildText(Group, L"tvx:Password", TVX_NAMESPACE_URI, bWrite, m_wsPassword);
    }
    else if (bWrite)
    {
        // Switching to None must not leave the credentials of an earlier write behind.
        Group.RemoveChildren(L"tvx:Address");
        Group.RemoveChildren(L"tvx:UserName");
        Group.RemoveChildren(L"tvx:Password");
    }
    return bResult;
}

bool SRecorderEncryptionSettings::Sync(const XmlElement& Element, bool bWrite)
{
    const XmlElement Group = Element.GetChild(L"tvx:Encryption", TVX_NAMESPACE_URI, bWrite);
    if (!Group.IsValid())
        return false;
    bool bResult = SyncAttributeBool(Group, L"tvx:Enable", bWrite, m_bEnable);
    // On reading, this tests the flag just taken from the group. When it is off, the key attribute
    // is not read and m_wsKey keeps its current value.
    if (m_bEnable)
    {
        bResult = SyncAttributeText(Group, L"tvx:Key", bWrite, m_wsKey);
    }
    else if (bWrite)
    {
        // A key written while encryption was on must not stay once it is off.
        std::wstring wsKey;
        // The attribute is blanked only if it exists, so a configuration that never had a key does
        // not gain an empty one.
        if (Group.GetAttribute(L"tvx:Key", wsKey))
            Group.SetAttribute(L"tvx:Key", TVX_NAMESPACE_URI, L"");
    }
    return bResult;
}

// The scalar members have no initializers in the class, so a new one must be given a value in
// SetDefaults or it starts indeterminate.
CMediaRecorderConfiguration::CMediaRecorderConfiguration()
{
    SetDefaults();
}

void CMediaRecorderConfiguration::SetDefaults()
{
    m_wsRootDirectory.clear();
    m_wsDownloadsRootDirectory.clear();
    m_llFileSizeSplitThreshold = 0;
    m_iRecordingEventTime = 60;
    m_iBufferSize = 0;
    m_iFileTimeSplitThreshold = 0;
    m_bEnableFileSystemOptimizations = false;
    m_bVerifyWrites = false;
    m_bRecordIfMotionDetected = true;
    m_bDeleteOldFiles = true;
    m_bSignFiles = false;
    m_bRecordLocations = true;
    m_bRecordVideoOnAlarm = false;
    m_bRecordAudioOnAlarm = false;
    m_bRecordEvents = true;
    m_bUseNamesInFiles = false;
    m_bRecordMediaTraffic = false;
    m_bSeparateDeviceFolders = false;
    m_bDownloadsSeparateDeviceFolders = false;
    m_emffAudioFileFormat = emffRaw;
    m_emffVideoFileFormat = emffRaw;
    m_emffAudioVideoFileFormat = emffFLV;
    // Assigning fresh objects takes the groups back to their own member defaults: no remote type,
    // encryption off and empty texts.
    m_RemoteFileSystem = SRemoteFileSystemSettings();
    m_Encryption = SRecorderEncryptionSettings();
}

// The results of the individual exchanges are dropped except for the last one, so false does not
// mean that nothing was read or written. A new setting needs a line here as well as in
// SetDefaults.
bool CMediaRecorderConfiguration::Sync(const XmlElement& Element, bool bWrite)
{
    const wchar_t* wszNs = TVX_NAMESPACE_URI;
    SyncChildText(Element, L"tvx:RootDirectory", wszNs, bWrite, m_wsRootDirectory);
    SyncChildInt64(Element, L"tvx:FileSizeSplitThreshold", wszNs, bWrite, m_llFileSizeSplitThreshold);
    SyncChildInt(Element, L"tvx:FileTimeSplitThreshold", wszNs, bWrite, m_iFileTimeSplitThreshold);
    SyncChildInt(Element, L"tvx:BufferSize", wszNs, bWrite, m_iBufferSize);
    SyncChildBool(Element, L"tvx:EnableFileSystemOptimizations", wszNs, bWrite,
                  m_bEnableFileSystemOptimizations);
    SyncChildBool(Element, L"tvx:VerifyWrites", wszNs, bWrite, m_bVerifyWrites);
    SyncChildBool(Element, L"tvx:RecordIfMotionDetected", wszNs, bWrite, m_bRecordIfMotionDetected);
    SyncChildBool(Element, L"tvx:DeleteOldFiles", wszNs, bWrite, m_bDeleteOldFiles);
    SyncChildBool(Element, L"tvx:SignFiles", wszNs, bWrite, m_bSignFiles);
    SyncChildBool(Element, L"tvx:RecordLocations", wszNs, bWrite, m_bRecordLocations);
    SyncChildBool(Element, L"tvx:RecordEvents", wszNs, bWrite, m_bRecordEvents);
    SyncChildBool(Element, L"tvx:RecordVideoOnAlarm", wszNs, bWrite, m_bRecordVideoOnAlarm);
    SyncChildBool(Element, L"tvx:RecordAudioOnAlarm", wszNs, bWrite, m_bRecordAudioOnAlarm);
    SyncChildInt(Element, L"tvx:RecordingEventTime", wszNs, bWrite, m_iRecordingEventTime);
    SyncChildBool(Element, L"tvx:UseNamesInFiles", wszNs, bWrite, m_bUseNamesInFiles);
    SyncChildBool(Element, L"tvx:RecordMediaTraffic", wszNs, bWrite, m_bRecordMediaTraffic);
    SyncEnumElement(Element, L"tvx:AudioFileFormat", wszNs, bWrite, m_emffAudioFileFormat,
                    RecordingFileFormatTable);
    SyncEnumElement(Element, L"tvx:VideoFileFormat", wszNs, bWrite, m_emffVideoFileFormat,
                    RecordingFileFormatTable);
    SyncEnumElement(Element, L"tvx:AudioVideoFileFormat", wszNs, bWrite, m_emffAudioVideoFileFormat,
                    RecordingFileFormatTable);
    m_Encryption.Sync(Element, bWrite);
    m_RemoteFileSystem.Sync(Element, bWrite);
    // This flag is an attribute of the configuration element, whereas the other switches above are
    // child elements.
    SyncAttributeBool(Element, L"tvx:SeparateDeviceFolders", bWrite, m_bSeparateDeviceFolders);
    // The downloads settings reuse the names RootDirectory and SeparateDeviceFolders; their own
    // element keeps them apart from the recording settings.
    const XmlElement Downloads = Element.GetChild(L"tvx:Downloads", wszNs, bWrite);
    SyncAttributeText(Downloads, L"tvx:RootDirectory", bWrite, m_wsDownloadsRootDirectory);
    return SyncAttributeBool(Downloads, L"tvx:SeparateDeviceFolders", bWrite,
                             m_bDownloadsSeparateDeviceFolders);
}

bool CMediaRecorderConfiguration::ToXML(const XmlElement& Parent)
{
    if (!Parent.IsValid())
        return false;
    return Sync(Parent.AddChild(L"tvx:MediaRecorderConfig", TVX_NAMESPACE_URI), true);
}

bool CMediaRecorderConfiguration::FromXML(const XmlElement& Element)
{
    return Sync(Element, false);
}

// Returns a reference to a member, so it must not outlive the configuration, and it shows later
// changes to that member. Without a downloads root, downloads share the recording root; the result
// may be empty.
const std::wstring& CMediaRecorderConfiguration::GetRootDirectory(EStorageSource essSource) const
{
    if (essSource == essDownloads && !m_wsDownloadsRootDirectory.empty())
        return m_wsDownloadsRootDirectory;
    return m_wsRootDirectory;
}

bool CMediaRecorderConfiguration::HasSeparateDownloadsDirectory() const
{
    // Compares text, not locations: "media" and "media/" count as separate directories.
    return !m_wsDownloadsRootDirectory.empty() && m_wsDownloadsRootDirectory != m_wsRootDirectory;
}

std::wstring MakeDeviceFolderName(int32_t iDeviceID)
{
    if (iDeviceID <= 0)
        return std::wstring();
    // The separator is part of the name, so the result can be put straight before the year:
    // identifier 7 gives "Device 7/" where the separator is a slash. The cast supplies the wint_t
    // argument that %lc expects.
    return FormatTextW(L"Device %d%lc", iDeviceID, static_cast<wint_t>(GetPathSeparator()));
}

void CMediaRecorderConfiguration::GetDeviceFolderName(int32_t iDeviceID, EStorageSource essSource,
                                                      std::wstring& wsFolder) const
{
    if ((essSource == essRecording && m_bSeparateDeviceFolders) ||
        (essSource == essDownloads && m_bDownloadsSeparateDeviceFolders))
        wsFolder = MakeDeviceFolderName(iDeviceID);
    else if (essSource == essRecording || essSource == essDownloads)
        wsFolder.clear();
}

// With root "/media", device folders on, device 7, year 2024, month 3 named March and day 5,
// wsFolderPart becomes "Device 7/2024/03 March/05" and wsFullPath "/media/Device 7/2024/03
// March/05". Neither ends with a separator. Without a root, wsFullPath ends up empty and
// wsFolderPart is not changed.
bool CMediaRecorderConfiguration::GetRecordingFolder(EStorageSource essSource, const SDateTime& Date,
                                                     int32_t iDeviceID, std::wstring& wsFolderPart,
                                                     std::wstring& wsFullPath) const
{
    TVX_STATE_SCOPE("MRC::GRFT");
    wsFullPath = GetRootDirectory(essSource);
    if (wsFullPath.empty())
        return false;
    const wchar_t wcSeparator = GetPathSeparator();
    // Either kind of slash is accepted, so a root that already ends in one does not get a second.
    // Calling back() is valid because the empty root has returned above.
    if (wsFullPath.back() != L'\\' && wsFullPath.back() != L'/')
        wsFullPath.push_back(wcSeparator);
    GetDeviceFolderName(iDeviceID, essSource, wsFolderPart);
    // Appends, so the device part set by the previous call stays in front of the date.
    wsFolderPart +=
        FormatTextW(L"%04d%lc%02d %ls%lc%02d", Date.m_iYear, static_cast<wint_t>(wcSeparator), Date.m_iMonth,
                    GetMonthName(Date.m_iMonth), static_cast<wint_t>(wcSeparator), Date.m_iDay);
    wsFullPath += wsFolderPart;
    return true;
}

bool CMediaRecorderConfiguration::GetAndCreateRecordingFolder(EStorageSource essSource, const SDateTime& Date,
                                                              int32_t iDeviceID, std::wstring& wsFolderPart,
                                                              std::wstring& wsFullPath) const
{
    if (!GetRecordingFolder(essSource, Date, iDeviceID, wsFolderPart, wsFullPath))
        return false;
    // If creation fails, both output strings still hold the computed path, so the caller can
    // report it.
    return CreateDirectoryPath(wsFullPath.c_str());
}

} // namespace tvx
