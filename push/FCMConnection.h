// CFCMConnection: the manager's set of FCM XMPP streams, one CFCMXMPPClient per FCM application
// that has been connected, with the server parameters of the applications that may be connected
// (from CFCMSettings) and the routing of each downstream message to its application's client.
//
// Contract: Connect makes sure the application's client exists and has started connecting (false,
// with the warning "Missing server parameters for FCM application", for an application without
// parameters; a client whose connect failed is not kept). EnqueueDataMessage hands the JSON object
// of the payload text to the application's client as the message's data (false when no client
// serves the application or the text is no JSON object); an application with parameters that no
// request connected yet is connected first through the default provider, when there is one (so the
// pings of devices read back from the devices file go out). DisconnectAll disconnects and destroys
// every client. A client whose stream drops stays; reconnecting is its own business.
//
// Threads: the manager's threads and scheduler tasks; one lock guards the clients for the whole of
// each operation. The clients make their callbacks without their own lock, so a callback may come
// back here at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/StickyPtr.h"
#include "manager/seams/FCMConnection.h"
#include "push/FCMSettings.h"

namespace tvx
{

class CFCMXMPPClient;
class CTlsCertificateCheck;
class IFCMAppCallback;
class ILogger;

class CFCMConnection : public IFCMConnection
{
public:
    // The settings as they stand in the process-wide CFCMSettings.
    explicit CFCMConnection(IFCMAppCallback* pCallback);
    CFCMConnection(IFCMAppCallback* pCallback, const SFCMSettingsValues& Settings);
    ~CFCMConnection() override;
    CFCMConnection(const CFCMConnection&) = delete;
    CFCMConnection& operator=(const CFCMConnection&) = delete;

    void SetLogger(ILogger* pLogger) override;
    void SetDefaultProvider(INetworkConnectionsProvider* pProvider) override;

    // ---- IFCMConnection
    bool Connect(INetworkConnectionsProvider* pProvider, const std::string& ApplicationName) override;
    bool EnqueueDataMessage(const std::string& ApplicationName, const std::string& DeviceToken,
                            const std::string& JsonPayload) override;
    void DisconnectAll() override;

    // Finds the application's server parameters; false when it has none.
    bool FindApplicationParameters(const std::string& ApplicationName, int64_t& i64SenderID,
                                   std::string& ServerKey) const;
    // The application's client (for tests and diagnostics), or null.
    CFCMXMPPClient* FindClient(const std::string& ApplicationName);

private:
    CFCMXMPPClient* FindClientLocked(const std::string& ApplicationName);

    std::recursive_mutex m_Lock;
    std::vector<std::unique_ptr<CFCMXMPPClient>> m_Clients;
    SFCMSettingsValues m_Settings;
    std::unique_ptr<CTlsCertificateCheck> m_pCertificateCheck;
    IFCMAppCallback* m_pCallback;
    INetworkConnectionsProvider* m_pDefaultProvider = nullptr;
    CStickyPtr<ILogger> m_Logger;
};

} // namespace tvx
