/*
 * Serves files and folder listings of a storage source over HTTP. DoHttpUpload splits the
 * requested path and turns unfit ones away; a path with a file name then goes to SendFile, and one
 * that ends at a folder to the listing. A download is carried by an upload agent found or created
 * for the connection, which stays with it while the body is sent. A listing is built as one page
 * in memory with relative links. Both routes check the connection's rights first and ask for
 * authentication when they are missing.
 */
#include "web/ServedDirectories.h"

#include <algorithm>
#include <cwchar>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/SystemUtilities.h"
#include "foundation/TextUtilities.h"
#include "foundation/Utf8.h"
#include "manager/LockableHolder.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/DeviceRightsPolicy.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "recording/FileUploadAgent.h"
#include "recording/UploadAgentsCollection.h"
#include "records/MediaEnumerations.h"

namespace tvx
{

namespace
{

// Asked of the connection for listing a folder as well as for each file, so that the checks agree.
constexpr int32_t DEFAULT_ACCESS_LEVEL = 5;
constexpr const wchar_t* DOWNLOAD_ACTION = L"HTTP Download";
// What a listing page takes before its rows, and what a row takes, in bytes: the page grows once.
constexpr size_t PAGE_HEAD_RESERVE = 512;
constexpr size_t ROW_RESERVE = 192;

const char* DisplayName(int32_t iStorageSource)
{
    switch (iStorageSource)
    {
        case essRecording:
            return "Recording";
        case essSoftwareUpdate:
            return "Software Update";
        case essDownloads:
            return "Downloads";
    }
    return "Undefined";
}

// Appends UTF-8 text escaped as HTML text and attribute values.
void AppendEscaped(std::string& Page, const std::string& Text)
{
    // Going byte by byte suits UTF-8, because the escaped characters are ASCII and do not occur
    // inside longer sequences. Both kinds of quote are covered, as the page puts its attributes in
    // single ones.
    for (const char c : Text)
    {
        switch (c)
        {
            case '&':
                Page += "&amp;";
                break;
            case '<':
                Page += "&lt;";
                break;
            case '>':
                Page += "&gt;";
                break;
            case '"':
                Page += "&quot;";
                break;
            case '\'':
                Page += "&#39;";
                break;
            default:
                Page += c;
        }
    }
}

// Appends UTF-8 text percent-encoded for a link: every byte but letters, digits and "-._~".
void AppendPercentEncoded(std::string& Page, const std::string& Text)
{
    static const char HEX[] = "0123456789ABCDEF";
    // The byte is unsigned so that the shift below gives an index from 0 to 15; a signed char
    // could be negative. The bytes C3 A9 become "%C3%A9". A '/' is encoded too, so Text has to be
    // a single name, not a path.
    for (const unsigned char c : Text)
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
        {
            Page += static_cast<char>(c);
        }
        else
        {
            const char szEscape[3] = {'%', HEX[c >> 4], HEX[c & 15]};
            Page.append(szEscape, 3);
        }
    }
}

// The icon of a file name by the text after its last ".", compared exactly; null for none.
const char* FileIcon(const std::wstring& wsName)
{
    static const struct
    {
        const wchar_t* m_wszExtensions[3];
        const char* m_szIcon;
    } ICONS[] = {
        {{L"H264", L"flv", L"mp4"}, "/images/film.png"},
        {{L"mif", nullptr, nullptr}, "/images/hand_point.png"},
        {{L"AAC", nullptr, nullptr}, "/images/tape.png"},
        {{L"txt", nullptr, nullptr}, "/images/text.jpg"},
        {{L"xml", L"mfd", nullptr}, "/images/xml.jpg"},
        {{L"exe", nullptr, nullptr}, "/images/windows_small.jpg"},
    };
    const size_t uDot = wsName.rfind(L'.');
    if (uDot == std::wstring::npos)
    {
        return nullptr;
    }
    // Only the last dot counts, so "a.b.txt" gets the text icon, while "clip.MP4" gets none
    // because of its case. A name ending in a dot has an empty extension, which matches no row.
    const wchar_t* wszExtension = wsName.c_str() + uDot + 1;
    for (const auto& Row : ICONS)
    {
        for (const wchar_t* wszCandidate : Row.m_wszExtensions)
        {
            if (wszCandidate != nullptr && std::wcscmp(wszExtension, wszCandidate) == 0)
            {
                return Row.m_szIcon;
            }
        }
    }
    return nullptr;
}

// Appends the last-write time as "YYYY/MM/DD hh:mm:ss" in local time; nothing when it cannot be
// shown.
void AppendModifiedTime(std::string& Page, uint64_t uiLastWrite)
{
    SDateTime Local;
    if (FileTimeToLocalDateTime(uiLastWrite, Local))
    {
        char szText[32] = {};
        DateTimeToString(Local, szText, sizeof(szText));
        Page += szText;
    }
}

// False, with the warning, for a folder part that could leave the tree.
// An entry's link (its name with szHrefEnd after it), then its time cell opened: the cells every row
// of the listing shares.
void AppendLinkAndTime(std::string& Page, const SDirectoryEntry& Entry, const char* szHrefEnd)
{
    // The name is written in two encodings: percent-encoded in the link, where even a quote cannot
    // end the attribute, and HTML-escaped as visible text. The time cell is left open, and the
    // caller has to close it.
    Page += "<a href='";
    AppendPercentEncoded(Page, Entry.m_sName);
    Page += szHrefEnd;
    Page += "'>";
    AppendEscaped(Page, Entry.m_sName);
    Page += "</a></td><td>";
    AppendModifiedTime(Page, Entry.m_uiLastWrite);
}

// Refuses, with a logged warning, the names "." and ".." and a folder part that IsSafeRelativePath
// rejects. An empty folder part is the root and passes. The listing relies on this test, since it
// joins the folder to the root as it stands.
bool IsServablePath(SHttpRouteRequest& Request, const std::wstring& wsDirectory, const std::wstring& wsName)
{
    if ((wsDirectory.empty() || IsSafeRelativePath(wsDirectory)) && wsName != L"." && wsName != L"..")
    {
        return true;
    }
    LogRecordIfEnabled(
        Request.m_pManager->GetLogger(), ellWarning, L"Send http file invalid relative directory",
        [&](SLogRecord& Record) { Record.AddStringParameter(L"Directory", wsDirectory + wsName); });
    return false;
}

} // namespace

std::string CServedDirectories::PercentEncode(const std::string& Text)
{
    std::string Result;
    Result.reserve(Text.size());
    AppendPercentEncoded(Result, Text);
    return Result;
}

// Icon is written in either case: without a matching extension it becomes empty and the result is
// false.
bool CServedDirectories::GetFileIconPath(const std::wstring& wsName, std::string& Icon)
{
    const char* szIcon = FileIcon(wsName);
    Icon = szIcon != nullptr ? szIcon : "";
    return szIcon != nullptr;
}

bool CServedDirectories::DoHttpUpload(SHttpRouteRequest& Request, int32_t iStorageSource,
                                      const std::string& RelativePath)
{
    TVX_STATE_SCOPE("MPM::DHTTPU");
    std::wstring wsDirectory;
    Utf8ToWide(RelativePath.data(), RelativePath.size(), wsDirectory);
    std::wstring wsName;
    // Leaves the folder part in wsDirectory and puts the last component into wsName. "clips/a.mp4"
    // thus asks for a file, while "clips/" leaves the name empty and asks for the listing.
    SplitLastPathComponent(wsDirectory, wsName);
    if (!IsServablePath(Request, wsDirectory, wsName))
    {
        return false;
    }
    if (wsName.empty())
    {
        return SendHtmlFilesList(Request, iStorageSource, wsDirectory);
    }
    return SendFile(Request, iStorageSource, wsDirectory, wsName);
}

bool CServedDirectories::SendFile(SHttpRouteRequest& Request, int32_t iStorageSource,
                                  const std::wstring& wsDirectory, const std::wstring& wsName)
{
    CMessagingProtocolManagement& Manager = *Request.m_pManager;
    // Checked before an agent is looked up, so a refused request creates none.
    if (!Manager.IsLocalServerFileAccessAllowed(Request.m_pConnection, iStorageSource, wsDirectory, wsName,
                                                DOWNLOAD_ACTION, 0, DEFAULT_ACCESS_LEVEL))
    {
        return Manager.RequestContextAuthentication(Request.m_pConnection);
    }
    CUploadAgentsCollection* pAgents = dynamic_cast<CUploadAgentsCollection*>(Manager.GetUploadAgents());
    if (pAgents == nullptr)
    {
        return false;
    }
    // Kept outside the block because the removal at the end needs it after the agent has been let
    // go.
    uint32_t uiIndex = 0;
    bool bResult = false;
    {
        CLockableHolder Holder;
        // A connection that still has an agent from an earlier download uses it again. Only a new
        // one has to be set to HTTP and tied to the connection, in both directions.
        CFileUploadAgent* pAgent = pAgents->FindAgent(Request.m_pConnection, nullptr, 0, 0, Holder);
        if (pAgent == nullptr)
        {
            pAgent = pAgents->CreateAgent(Holder);
            if (pAgent == nullptr)
            {
                return false;
            }
            pAgent->SetTransferMode(eftmHttp);
            pAgent->SetConnectionContext(Request.m_pConnection);
            Request.m_pConnection->SetUploadAgent(pAgent);
        }
        uiIndex = pAgent->GetAgentIndex();
        if (pAgent->Open(iStorageSource, wsDirectory, wsName))
        {
            const int64_t iSize = static_cast<int64_t>(pAgent->GetFileSize());
            int64_t iFirst = 0;
            int64_t iLength = 0;
            // For a file of 1000 bytes the range "bytes=100-199" gives 206 with iFirst 100 and
            // iLength 100; a range that starts past the end gives 416. For a status other than 206
            // the length passed on below is 0, not the file's size.
            const int iStatus = Request.m_pHttp->ResolveHttpRange(iSize, iFirst, iLength);
            if (iStatus == 416)
            {
                bResult = Request.m_pHttp->SendHttpRangeNotSatisfiable(iSize);
            }
            else if (pAgent->SetUploadLimits(static_cast<uint64_t>(iFirst),
                                             iStatus == 206 ? static_cast<uint64_t>(iLength) : 0))
            {
                // With a body the agent has to outlive this call, so this path returns at once and
                // skips the removal below. Otherwise the header alone is sent.
                if (Request.m_bSendBody)
                {
                    // The agent stays with the connection for its body and the next download.
                    return pAgent->StartUpload();
                }
                bResult = pAgent->SendHttpHeader();
            }
        }
        // HEAD, 416 or a file that could not be sent: no agent stays behind.
        Request.m_pConnection->SetUploadAgent(nullptr);
    }
    // Removed once unlocked: the collection closes it.
    pAgents->RemoveAgent(uiIndex);
    return bResult;
}

bool CServedDirectories::SendHtmlFilesList(SHttpRouteRequest& Request, int32_t iStorageSource,
                                           const std::wstring& wsDirectory)
{
    TVX_STATE_SCOPE("MPM::SHTMLFL");
    if (!Request.m_pManager->MayConversation(Request.m_pConnection, 0, edoStorage, DEFAULT_ACCESS_LEVEL))
    {
        return Request.m_pManager->RequestContextAuthentication(Request.m_pConnection);
    }
    std::string Page;
    // The page is built even when no body is wanted, so the size passed on is that of the full
    // page.
    GetHtmlFilesList(Request, iStorageSource, wsDirectory, Page);
    return Request.m_pHttp->SendHttpContent("text/html", false, reinterpret_cast<const uint8_t*>(Page.data()),
                                            static_cast<int64_t>(Page.size()), Request.m_bSendBody);
}

// Reports no failure: a source without a root directory leaves the entries empty and still gives a
// complete page.
void CServedDirectories::GetHtmlFilesList(SHttpRouteRequest& Request, int32_t iStorageSource,
                                          const std::wstring& wsDirectory, std::string& Page)
{
    TVX_STATE_SCOPE("MPM::GHTMLFL");
    std::wstring wsFolder;
    std::vector<SDirectoryEntry> Entries;
    if (Request.m_pManager->GetFileTransferRootDirectory(iStorageSource, wsFolder))
    {
        // The separator is needed before the join, so that "/data" and "clips" become
        // "/data/clips/" and not one run-together name.
        EnsureTrailingPathSeparator(wsFolder);
        wsFolder += wsDirectory;
        EnsureTrailingPathSeparator(wsFolder);
        ReadDirectoryEntries(wsFolder.c_str(), Entries);
    }
    // Folders first, each kind by name; hidden folders stay out, hidden files do not. Every regular
    // file counts: this system keeps no archive flag.
    Entries.erase(std::remove_if(Entries.begin(), Entries.end(),
                                 [](const SDirectoryEntry& Entry)
                                 { return Entry.m_bDirectory && Entry.m_sName[0] == '.'; }),
                  Entries.end());
    // Names are compared by byte value, so capitals come before small letters: "Zoo" precedes
    // "apple".
    std::sort(Entries.begin(), Entries.end(),
              [](const SDirectoryEntry& Left, const SDirectoryEntry& Right) {
                  return Left.m_bDirectory != Right.m_bDirectory ? Left.m_bDirectory
                                                                 : Left.m_sName < Right.m_sName;
              });

    // One buffer for the whole page, sized for the rows up front.
    Page.clear();
    // Ten entries reserve 512 + 10 * 192 = 2432 bytes. A longer page just grows the buffer again,
    // so the figures affect speed, not content.
    Page.reserve(PAGE_HEAD_RESERVE + Entries.size() * ROW_RESERVE);
    const std::string Directory = WideToUtf8(wsDirectory);
    // Used for both the title and the heading. The folder comes from the request and is escaped;
    // the source's name is a fixed text.
    const auto AppendTitle = [&]
    {
        Page += DisplayName(iStorageSource);
        if (!Directory.empty())
        {
            Page += " directory of ";
            AppendEscaped(Page, Directory);
        }
    };
    Page += "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>";
    AppendTitle();
    Page += "</title></head><body><H1>";
    AppendTitle();
    Page += "</H1><br/><p>";
    // The short message is for the root alone. An empty subfolder still gets the table, because
    // its "../" row is the way back.
    if (wsDirectory.empty() && Entries.empty())
    {
        Page += "Folder is empty.<br/>";
    }
    else
    {
        Page += "<table><tr><td></td><th>Name</th><th>Modified Time</th><th>Size</th></tr>";
        if (wsDirectory.size() > 1)
        {
            Page += "<tr><td><img src='/images/back.gif'/></td><td><a href='../'>../</a></td></tr>";
        }
        std::string Size;
        for (const SDirectoryEntry& Entry : Entries)
        {
            // Folder rows have no size cell and no access check of their own. The "/" after the
            // name makes the link ask for a listing instead of a file.
            if (Entry.m_bDirectory)
            {
                Page += "<tr><td><img src='/images/folder.gif'/></td><td>";
                AppendLinkAndTime(Page, Entry, "/");
                Page += "</td></tr>";
                continue;
            }
            // Takes the same arguments as the check in SendFile, so a file this connection may not
            // download gets no row.
            if (!Request.m_pManager->IsLocalServerFileAccessAllowed(Request.m_pConnection, iStorageSource,
                                                                    wsDirectory, Entry.m_wsName,
                                                                    DOWNLOAD_ACTION, 0, DEFAULT_ACCESS_LEVEL))
            {
                continue;
            }
            Page += "<tr><td>";
            // An image serves as its own icon: the browser fetches the file and scales it to 22 by
            // 20. Another file takes an icon by its extension, or the cell stays empty.
            if (IsImageFile(Entry.m_wsName))
            {
                Page += "<img src='";
                AppendPercentEncoded(Page, Entry.m_sName);
                Page += "' width='22' height='20'/>";
            }
            else if (const char* szIcon = FileIcon(Entry.m_wsName))
            {
                Page += "<img src='";
                Page += szIcon;
                Page += "'/>";
            }
            Page += "</td><td>";
            AppendLinkAndTime(Page, Entry, "");
            // Closes the time cell that AppendLinkAndTime left open and starts the size cell,
            // which only files have.
            Page += "</td><td style='text-align:right'>";
            FormatByteSize(Entry.m_uiSize, Size);
            Page += Size;
            Page += "</td></tr>";
        }
        Page += "</table>";
    }
    Page += "</p></body></html>";
}

} // namespace tvx
