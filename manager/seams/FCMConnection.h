// IFCMConnection: the manager's side of the push-notification connection (one XMPP client per
// FCM application).
//
// Contract: Connect makes sure the application's client exists and is connected (false without
// stored server parameters); EnqueueDataMessage hands a JSON data message to the application's
// client (false when none serves it).
//
// Threads: polling threads; DisconnectAll also from the control's thread.
#pragma once

#include <string>

namespace tvx
{

class ILogger;
class INetworkConnectionsProvider;

class IFCMConnection
{
public:
    virtual ~IFCMConnection() = default;

    virtual bool Connect(INetworkConnectionsProvider* pProvider, const std::string& ApplicationName) = 0;
    virtual bool EnqueueDataMessage(const std::string& ApplicationName, const std::string& DeviceToken,
                                    const std::string& JsonPayload) = 0;
    virtual void DisconnectAll() = 0;
    // The manager's logger, given right after the object is made.
    virtual void SetLogger(ILogger*) {}
    // The provider through which messages for an application that no request connected yet (the
    // pings of registrations kept from an earlier run) open its stream.
    virtual void SetDefaultProvider(INetworkConnectionsProvider*) {}
};

} // namespace tvx
