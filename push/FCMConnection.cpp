/*
 * Keeps one client per application name and pushes messages through it, connecting on demand. The
 * constructor copies the settings; Connect looks up an application's parameters there, builds a
 * client from them and keeps it only if its connect starts. EnqueueDataMessage finds that client,
 * or goes through Connect to make it, and hands it the parsed payload. The client list is shared
 * state under one recursive lock, since EnqueueDataMessage calls Connect while holding it.
 */
#include "push/FCMConnection.h"

#include "foundation/JsonObjectPtr.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "push/FCMXMPPClient.h"
#include "security/TlsCertificateCheck.h"

namespace tvx
{

CFCMConnection::CFCMConnection(IFCMAppCallback* pCallback)
    : CFCMConnection(pCallback, CFCMSettings::GetInstance().Get())
{
}

CFCMConnection::CFCMConnection(IFCMAppCallback* pCallback, const SFCMSettingsValues& Settings)
    : m_Settings(Settings)
    , m_pCallback(pCallback)
    , m_Logger(GetProcessLogger())
{
    // Without a roots file the pointer stays null, and Connect hands that null to its clients.
    if (!m_Settings.m_RootsFile.empty())
    {
        m_pCertificateCheck = std::make_unique<CTlsCertificateCheck>();
        m_pCertificateCheck->SetRootsFile(m_Settings.m_RootsFile);
    }
}

CFCMConnection::~CFCMConnection()
{
    // Must come first: the clients hold a raw pointer to m_pCertificateCheck, which is declared
    // after m_Clients and so would be destroyed before them.
    DisconnectAll();
    for (SFCMApplicationParameters& Application : m_Settings.m_Applications)
    {
        Application.m_ServerKey.assign(Application.m_ServerKey.size(), '\0');
    }
}

void CFCMConnection::SetLogger(ILogger* pLogger)
{
    std::lock_guard<std::recursive_mutex> Guard(m_Lock);
    // Clients get their logger in Connect, so a change here reaches those made afterwards.
    m_Logger = pLogger;
}

void CFCMConnection::SetDefaultProvider(INetworkConnectionsProvider* pProvider)
{
    std::lock_guard<std::recursive_mutex> Guard(m_Lock);
    m_pDefaultProvider = pProvider;
}

// Takes no lock because m_Settings is written only during construction and destruction. The first
// exact name match wins; without one, both outputs stay untouched.
bool CFCMConnection::FindApplicationParameters(const std::string& ApplicationName, int64_t& i64SenderID,
                                               std::string& ServerKey) const
{
    for (const SFCMApplicationParameters& Application : m_Settings.m_Applications)
    {
        if (Application.m_ApplicationName == ApplicationName)
        {
            i64SenderID = Application.m_i64SenderID;
            ServerKey = Application.m_ServerKey;
            return true;
        }
    }
    return false;
}

// The caller holds m_Lock.
CFCMXMPPClient* CFCMConnection::FindClientLocked(const std::string& ApplicationName)
{
    for (const std::unique_ptr<CFCMXMPPClient>& pClient : m_Clients)
    {
        if (pClient->GetApplicationName() == ApplicationName)
        {
            return pClient.get();
        }
    }
    return nullptr;
}

// The lock ends with the call, so the pointer is good only until DisconnectAll destroys the
// client.
CFCMXMPPClient* CFCMConnection::FindClient(const std::string& ApplicationName)
{
    std::lock_guard<std::recursive_mutex> Guard(m_Lock);
    return FindClientLocked(ApplicationName);
}

bool CFCMConnection::Connect(INetworkConnectionsProvider* pProvider, const std::string& ApplicationName)
{
    TVX_STATE_SCOPE("FCMC::Con");
    std::lock_guard<std::recursive_mutex> Guard(m_Lock);
    if (FindClientLocked(ApplicationName) != nullptr)
    {
        // An existing client counts as success whatever its stream's state, and pProvider is then
        // ignored.
        return true;
    }
    int64_t i64SenderID = 0;
    std::string ServerKey;
    if (!FindApplicationParameters(ApplicationName, i64SenderID, ServerKey))
    {
        LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Missing server parameters for FCM application",
                           [&](SLogRecord& Record)
                           { Record.AddUtf8StringParameter(L"AppName", ApplicationName); });
        return false;
    }
    auto pClient = std::make_unique<CFCMXMPPClient>();
    pClient->SetServer(m_Settings.m_Host, m_Settings.m_iPort, m_Settings.m_Domain);
    pClient->SetApplication(ApplicationName, i64SenderID, ServerKey);
    ServerKey.assign(ServerKey.size(), '\0');
    pClient->SetCallback(m_pCallback);
    pClient->SetLogger(m_Logger.Get());
    pClient->SetCertificateCheck(m_pCertificateCheck.get());
    if (!pClient->Connect(pProvider))
    {
        // The client dies here without having been listed, so a later call starts afresh.
        return false;
    }
    m_Clients.push_back(std::move(pClient));
    return true;
}

bool CFCMConnection::EnqueueDataMessage(const std::string& ApplicationName, const std::string& DeviceToken,
                                        const std::string& JsonPayload)
{
    TVX_STATE_SCOPE("FCMC::EDM");
    CJSONObjectPtr Data;
    // Parsed before locking: bad text fails without holding up other callers or connecting a
    // client.
    if (!Data.FromUtf8Text(JsonPayload.data(), JsonPayload.size()))
    {
        return false;
    }
    std::lock_guard<std::recursive_mutex> Guard(m_Lock);
    CFCMXMPPClient* pClient = FindClientLocked(ApplicationName);
    int64_t i64SenderID = 0;
    std::string ServerKey;
    // The parameters are looked up here only as a test, so a message for an unknown application
    // does not reach the warning in Connect. When Connect returns true the client is listed, and
    // the second search finds it.
    if (pClient == nullptr && m_pDefaultProvider != nullptr &&
        FindApplicationParameters(ApplicationName, i64SenderID, ServerKey) &&
        Connect(m_pDefaultProvider, ApplicationName))
    {
        pClient = FindClientLocked(ApplicationName);
    }
    ServerKey.assign(ServerKey.size(), '\0');
    return pClient != nullptr && pClient->EnqueueDeviceMessage(DeviceToken, CJSONObjectPtr(), Data);
}

void CFCMConnection::DisconnectAll()
{
    TVX_STATE_SCOPE("FCMC::DiA");
    std::lock_guard<std::recursive_mutex> Guard(m_Lock);
    for (const std::unique_ptr<CFCMXMPPClient>& pClient : m_Clients)
    {
        pClient->Disconnect();
    }
    m_Clients.clear();
}

} // namespace tvx
