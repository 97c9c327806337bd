#include "web/ServedDirectories.h"

#include <sys/stat.h>

#include <algorithm>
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

constexpr int32_t DEFAULT_ACCESS_LEVEL = 5;
constexpr const wchar_t* DOWNLOAD_ACTION = L"HTTP Download";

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

std::string EscapeText(const std::wstring& wsText)
{
    std::string Text = WideToUtf8(wsText);
    std::string Result;
    Result.reserve(Text.size());
    for (char c : Text)
    {
        switch (c)
        {
            case '&':
                Result += "&amp;";
                break;
            case '<':
                Result += "&lt;";
                break;
            case '>':
                Result += "&gt;";
                break;
            case '"':
                Result += "&quot;";
                break;
            case '\'':
                Result += "&#39;";
                break;
            default:
                Result += c;
        }
    }
    return Result;
}

// The size and last-write time (100-ns units since 1601) of an entry, read by one stat; false when
// it cannot be read.
bool ReadEntry(const std::wstring& wsPath, uint64_t& uiSize, uint64_t& uiLastWrite)
{
    struct stat Status;
    if (::stat(WideToUtf8(wsPath).c_str(), &Status) != 0)
    {
        return false;
    }
    constexpr int64_t SECONDS_1601_TO_1970 = 11644473600LL;
    uiSize = Status.st_size > 0 ? static_cast<uint64_t>(Status.st_size) : 0;
    const int64_t iSeconds = static_cast<int64_t>(Status.st_mtim.tv_sec) + SECONDS_1601_TO_1970;
    uiLastWrite = iSeconds > 0 ? static_cast<uint64_t>(iSeconds) * 10000000u +
                                     static_cast<uint64_t>(Status.st_mtim.tv_nsec) / 100u
                               : 0;
    return true;
}

// The last-write time as "YYYY/MM/DD hh:mm:ss" in local time; empty when it cannot be read.
std::string ModifiedTime(bool bRead, uint64_t uiLastWrite)
{
    SDateTime Local;
    if (!bRead || !FileTimeToLocalDateTime(uiLastWrite, Local))
    {
        return std::string();
    }
    char szText[32] = {};
    DateTimeToString(Local, szText, sizeof(szText));
    return szText;
}

// False, with the warning, for a folder part that could leave the tree.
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
    static const char HEX[] = "0123456789ABCDEF";
    std::string Result;
    Result.reserve(Text.size());
    for (unsigned char c : Text)
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
        {
            Result += static_cast<char>(c);
        }
        else
        {
            Result += '%';
            Result += HEX[c >> 4];
            Result += HEX[c & 15];
        }
    }
    return Result;
}

bool CServedDirectories::GetFileIconPath(const std::wstring& wsName, std::string& Icon)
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
    Icon.clear();
    const size_t uDot = wsName.rfind(L'.');
    if (uDot == std::wstring::npos)
    {
        return false;
    }
    const std::wstring wsExtension = wsName.substr(uDot + 1);
    for (const auto& Row : ICONS)
    {
        for (const wchar_t* wszExtension : Row.m_wszExtensions)
        {
            if (wszExtension != nullptr && wsExtension == wszExtension)
            {
                Icon = Row.m_szIcon;
                return true;
            }
        }
    }
    return false;
}

bool CServedDirectories::DoHttpUpload(SHttpRouteRequest& Request, int32_t iStorageSource,
                                      const std::string& RelativePath)
{
    TVX_STATE_SCOPE("MPM::DHTTPU");
    std::wstring wsDirectory;
    Utf8ToWide(RelativePath.data(), RelativePath.size(), wsDirectory);
    std::wstring wsName;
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
    uint32_t uiIndex = 0;
    bool bResult = false;
    {
        CLockableHolder Holder;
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
            const int iStatus = Request.m_pHttp->ResolveHttpRange(iSize, iFirst, iLength);
            if (iStatus == 416)
            {
                bResult = Request.m_pHttp->SendHttpRangeNotSatisfiable(iSize);
            }
            else if (pAgent->SetUploadLimits(static_cast<uint64_t>(iFirst),
                                             iStatus == 206 ? static_cast<uint64_t>(iLength) : 0))
            {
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
    GetHtmlFilesList(Request, iStorageSource, wsDirectory, Page);
    return Request.m_pHttp->SendHttpContent("text/html", false, reinterpret_cast<const uint8_t*>(Page.data()),
                                            static_cast<int64_t>(Page.size()), Request.m_bSendBody);
}

void CServedDirectories::GetHtmlFilesList(SHttpRouteRequest& Request, int32_t iStorageSource,
                                          const std::wstring& wsDirectory, std::string& Page)
{
    TVX_STATE_SCOPE("MPM::GHTMLFL");
    const std::string Directory = EscapeText(wsDirectory);
    const std::string Title =
        std::string(DisplayName(iStorageSource)) + (Directory.empty() ? "" : " directory of " + Directory);
    Page = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" + Title +
           "</title></head><body><H1>" + Title + "</H1><br/><p>";
    std::wstring wsFolder;
    std::vector<std::wstring> Folders;
    std::vector<std::wstring> Files;
    if (Request.m_pManager->GetFileTransferRootDirectory(iStorageSource, wsFolder))
    {
        EnsureTrailingPathSeparator(wsFolder);
        wsFolder += wsDirectory;
        EnsureTrailingPathSeparator(wsFolder);
        ListSubdirectories(wsFolder.c_str(), Folders);
        // Every regular file counts: this system keeps no archive flag.
        ListFiles(wsFolder.c_str(), L".*", Files);
    }
    std::sort(Folders.begin(), Folders.end());
    std::sort(Files.begin(), Files.end());
    if (wsDirectory.empty() && Folders.empty() && Files.empty())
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
        for (const std::wstring& wsName : Folders)
        {
            const std::string Link = PercentEncode(WideToUtf8(wsName));
            uint64_t uiSize = 0;
            uint64_t uiLastWrite = 0;
            const bool bRead = ReadEntry(wsFolder + wsName, uiSize, uiLastWrite);
            Page += "<tr><td><img src='/images/folder.gif'/></td><td><a href='" + Link + "/'>" +
                    EscapeText(wsName) + "</a></td><td>" + ModifiedTime(bRead, uiLastWrite) + "</td></tr>";
        }
        for (const std::wstring& wsName : Files)
        {
            if (!Request.m_pManager->IsLocalServerFileAccessAllowed(Request.m_pConnection, iStorageSource,
                                                                    wsDirectory, wsName, DOWNLOAD_ACTION, 0,
                                                                    DEFAULT_ACCESS_LEVEL))
            {
                continue;
            }
            const std::string Link = PercentEncode(WideToUtf8(wsName));
            std::string Icon;
            Page += "<tr><td>";
            if (IsImageFile(wsName))
            {
                Page += "<img src='" + Link + "' width='22' height='20'/>";
            }
            else if (GetFileIconPath(wsName, Icon))
            {
                Page += "<img src='" + Icon + "'/>";
            }
            uint64_t uiSize = 0;
            uint64_t uiLastWrite = 0;
            const bool bRead = ReadEntry(wsFolder + wsName, uiSize, uiLastWrite);
            std::string Size;
            FormatByteSize(uiSize, Size);
            Page += "</td><td><a href='" + Link + "'>" + EscapeText(wsName) + "</a></td><td>" +
                    ModifiedTime(bRead, uiLastWrite) + "</td><td style='text-align:right'>" + Size +
                    "</td></tr>";
        }
        Page += "</table>";
    }
    Page += "</p></body></html>";
}

} // namespace tvx
