// Files that peers publish: stored in the downloads folder of the device and the day and announced
// by their URL on this node's web server ("Publish File", "File Published").
#include <new>
#include <string>

#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/TextFormat.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/PublishFileTask.h"
#include "manager/StoredFileNames.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/seams/MediaRecordersCollection.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"

namespace tvx
{

namespace
{

// The port of this node's web server in the URLs of published files.
constexpr int PUBLISHED_FILES_PORT = 12654;

} // namespace

void CMessagingProtocolManagement::PublishFile(const SMaintenanceMessage& Message,
                                               CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::PF");
    if (pContext == nullptr)
    {
        return;
    }
    // Only the device itself, or a user who may work the device actively, puts files into its
    // downloads folder.
    if (!IsValidChannelForDevice(Message.m_iDeviceID, pContext) &&
        !IsAccessLevelAtLeast(GetDeviceAccessLevel(Message.m_iDeviceID, pContext), edalActive))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Publish File Rejection (permissions)",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"DeviceID", Message.m_iDeviceID);
                               pContext->AddConnectionInfoToLog(Record);
                           });
        return;
    }
    IScheduler* pScheduler = GetScheduler();
    if (pScheduler == nullptr)
    {
        return;
    }
    auto* pTask = new (std::nothrow) CPublishFileTask(this, pContext, Message);
    if (pTask == nullptr)
    {
        return;
    }
    if (!pTask->IsReady() || !pScheduler->Schedule(0, "publish file", pTask, nullptr, nullptr, 0, 0))
    {
        delete pTask;
    }
}

int32_t CMessagingProtocolManagement::StorePublishedFile(int32_t iDeviceID, const std::wstring& wsHost,
                                                         const std::wstring& wsFileName, const uint8_t* pData,
                                                         int32_t iDataSize, std::wstring& wsUrl)
{
    TVX_STATE_SCOPE("MPM::SPF");
    wsUrl = FormatTextW(L"http://%ls:%d/Downloads/", wsHost.c_str(), PUBLISHED_FILES_PORT);
    const SDateTime Now = ReadLocalDateTime();
    if (!IsValidDateTime(Now))
    {
        return PUBLISH_BAD_DATE;
    }
    const CMediaRecorderConfiguration* pSettings = GetRecordersStorageSettings();
    std::wstring wsFolderPart;
    std::wstring wsFullPath;
    if (pSettings == nullptr ||
        !pSettings->GetAndCreateRecordingFolder(essDownloads, Now, iDeviceID, wsFolderPart, wsFullPath))
    {
        return PUBLISH_NO_FOLDER;
    }
    for (wchar_t& wc : wsFolderPart)
    {
        if (wc == L'\\')
        {
            wc = L'/';
        }
        else if (wc == L' ')
        {
            wc = L'+';
        }
    }
    const std::wstring wsPrefix = FormatTextW(L"%02d_%02d_%02d_", Now.m_iHour, Now.m_iMinute, Now.m_iSecond);
    wsUrl += wsFolderPart + L"/" + wsPrefix + wsFileName;
    if (!IsAcceptedFileName(wsFileName))
    {
        return PUBLISH_BAD_FILE;
    }
    // Bytes announced but not delivered: nothing is stored rather than a file cut short.
    if (iDataSize < 0 || (iDataSize > 0 && pData == nullptr))
    {
        return PUBLISH_SHORT_WRITE;
    }
    if (wsFullPath.back() != L'/' && wsFullPath.back() != L'\\')
    {
        wsFullPath.push_back(L'/');
    }
    const std::wstring wsFilePath = wsFullPath + wsPrefix + wsFileName;
    CFileAccess File;
    if (!File.Open(wsFilePath.c_str(), efomCreateAlways, false))
    {
        return PUBLISH_BAD_FILE;
    }
    if (iDataSize > 0 && File.Write(pData, iDataSize) != iDataSize)
    {
        return PUBLISH_SHORT_WRITE;
    }
    File.Close();
    if (m_pRecorders != nullptr)
    {
        m_pRecorders->RemoveOldFilesIfNeeded();
    }
    return PUBLISH_STORED;
}

} // namespace tvx
