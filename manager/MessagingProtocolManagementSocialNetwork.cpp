// The social network's start-broadcast exchange: the outgoing "Web Req 1" connection, its request
// and the handling of the service's reply.
#include <cstdlib>
#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/SocialNetwork1Broadcast.h"
#include "manager/devices/CaptureDeviceHandler.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/network/ConnectionsSet.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/SocialNetwork1Parameters.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "transport/InternetConnection.h"
#include "transport/NetworkConnectionsProvider.h"

namespace tvx
{

namespace
{

// Used when the configured host carries no port of its own.
constexpr int DEFAULT_HTTP_PORT = 80;
constexpr int MAX_PORT = 65535;

// "host" or "host:port"; false for an empty host or a port that is no number from 1 to 65535.
bool SplitHostAndPort(const std::string& HostAndPort, std::string& Host, int& iPort)
{
    // The last colon divides host and port: "example.com:8080" gives "example.com" and 8080.
    // Without a colon the position is npos, so substr takes the whole text and the default port
    // stands.
    const size_t uColon = HostAndPort.rfind(':');
    Host = HostAndPort.substr(0, uColon);
    iPort = DEFAULT_HTTP_PORT;
    if (uColon != std::string::npos)
    {
        const std::string Digits = HostAndPort.substr(uColon + 1);
        char* pEnd = nullptr;
        const long lPort = std::strtol(Digits.c_str(), &pEnd, 10);
        // Rejects "host:" for its empty digits, "host:80a" because parsing stops at the letter,
        // and 0 or 65536 for the range. A number too long for strtol comes back as the largest or
        // smallest long and fails the range test as well. The outputs are already partly written
        // by then, so the caller must not use them after false.
        if (Digits.empty() || *pEnd != 0 || lPort < 1 || lPort > MAX_PORT)
        {
            return false;
        }
        iPort = static_cast<int>(lPort);
    }
    // Text such as ":80" has a valid port but no host, and is refused here.
    return !Host.empty();
}

} // namespace

// Sets up the conversation and starts connecting. True means the attempt has begun; whether the
// service accepts the broadcast is learned later, in HandleSocialNetwork1WebReply. Every false
// return comes before the context is added to the connections set.
bool CMessagingProtocolManagement::StartSocialNetwork1Broadcast(INetworkConnectionsProvider* pProvider,
                                                                const SSocialNetwork1Parameters& Parameters)
{
    TVX_STATE_SCOPE("MPM::SSN1B");
    if (IsStopping() || pProvider == nullptr || m_pConnectionsSet == nullptr)
    {
        return false;
    }
    std::string Host;
    int iPort = 0;
    if (!SplitHostAndPort(m_SocialNetwork1Host, Host, iPort))
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"No social network 1 service host",
                           [&](SLogRecord& Record)
                           { Record.AddUtf8StringParameter(L"Host", m_SocialNetwork1Host); });
        return false;
    }
    // Allocation here gives null instead of throwing, so a failure is caught by the same test that
    // covers a connection the provider could not create.
    CStickyPtr<CMessagingConnectionContext> Context(
        new (std::nothrow) AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    CStickyPtr<IInternetConnection> Connection(pProvider->CreateReliableConnection());
    if (!Context || !Connection)
    {
        return false;
    }
    // The caller's parameters are const, so a copy takes the default host. It receives the
    // configured text whole: for "example.com:8080" the connection goes to "example.com" on port
    // 8080, while m_wsHost becomes "example.com:8080".
    SSocialNetwork1Parameters Copy = Parameters;
    if (Copy.m_wsHost.empty())
    {
        Copy.m_wsHost = Utf8ToWide(m_SocialNetwork1Host);
    }
    Context->SetTransportProtocol(etpTCP);
    Context->StartTcpClientProtocol(this, Connection.Get(), false, Host.c_str(), "", iPort, false, m_pLogger,
                                    pProvider, ecfWebRequest1, false);
    // The parameters must be in place before ProcessConnection, since the request is built from
    // them once the connection is up.
    Context->SetSocialNetworkParameters(Copy);
    Context->SetDisconnectionTime(m_iDisconnectionTime, false);
    // Added to the set before connecting, so the conversation is already registered when its first
    // events arrive.
    m_pConnectionsSet->AddContext(Context.Get());
    // Connects; the request leaves when the connection is up.
    Context->ProcessConnection();
    return true;
}

// Builds and sends the request for a connected conversation. The parameters arrive as an integer
// holding the address of an SSocialNetwork1Parameters, so the caller must pass exactly that type
// and keep it alive during the call. Zero is treated as missing parameters.
bool CMessagingProtocolManagement::SendSocialNetwork1WebRequest(CMessagingConnectionContext* pContext,
                                                                uintptr_t uiParameters)
{
    TVX_STATE_SCOPE("MPM::SSN1WR");
    const auto* pParameters = reinterpret_cast<const SSocialNetwork1Parameters*>(uiParameters);
    if (pParameters == nullptr)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"No social network 1 parameters for web request");
        return false;
    }
    if (pContext == nullptr)
    {
        return false;
    }
    bool bHasLocalDevice = false;
    bool bHasLocation = false;
    SLocationInfo Location;
    if (m_pCaptureDeviceHandlers != nullptr)
    {
        // The first local handler stands for this node's device. The pointer is held while its
        // configuration is read.
        CStickyPtr<ICaptureDeviceHandler> Local(m_pCaptureDeviceHandlers->GetFirstHandler());
        if (Local)
        {
            bHasLocalDevice = true;
            // Having a device and knowing its location are kept apart: a device without a location
            // still sets bHasLocalDevice, and ChooseLocation then receives a null location.
            bHasLocation = GetDeviceLocation(Local->GetConfiguration().m_iDeviceID, Location);
        }
    }
    const std::string Request = CSocialNetwork1Broadcast::BuildRequest(
        *pParameters, CSocialNetwork1Broadcast::ChooseLocation(*pParameters, bHasLocalDevice,
                                                               bHasLocation ? &Location : nullptr));
    LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Sending broadcast web request to social network 1");
    return pContext->SendRawMessage(reinterpret_cast<const uint8_t*>(Request.data()),
                                    static_cast<int32_t>(Request.size()), nullptr);
}

// Turns the service's reply into a media output stream on the first local device. It needs a body,
// the parameters of the request and a device, and each missing one ends the method with a log
// entry and no change to the device.
void CMessagingProtocolManagement::HandleSocialNetwork1WebReply(CMessagingConnectionContext* pContext,
                                                                const uint8_t* pbyBody, int32_t iLength,
                                                                const SSocialNetwork1Parameters* pParameters)
{
    TVX_STATE_SCOPE("MPM::HSN1WR");
    if (pbyBody == nullptr || iLength <= 0)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Empty social network 1 reply for web request");
        return;
    }
    if (pParameters == nullptr)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"No social network 1 parameters for web reply");
        return;
    }
    CStickyPtr<ICaptureDeviceHandler> Local(
        m_pCaptureDeviceHandlers != nullptr ? m_pCaptureDeviceHandlers->GetFirstHandler() : nullptr);
    if (!Local)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"No capture device for social network 1 web reply");
        return;
    }
    std::wstring wsUrl;
    std::wstring wsRootName;
    // The three failure results log what is known and leave the device's stream as it was. Any
    // other result goes on with wsUrl as the broadcast address.
    switch (CSocialNetwork1Broadcast::ReadReply(pbyBody, static_cast<size_t>(iLength), wsUrl, wsRootName))
    {
        case CSocialNetwork1Broadcast::esnrNotXml:
            // The service's text is capped: a long or hostile reply does not flood the log.
            LogRecordIfEnabled(m_pLogger, ellWarning, L"XML parsing of social network 1 web response failed",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddUtf8StringParameter(L"Response",
                                                                 CSocialNetwork1Broadcast::ReplyForLog(
                                                                     pbyBody, static_cast<size_t>(iLength)));
                               });
            return;
        case CSocialNetwork1Broadcast::esnrUnexpectedRoot:
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Unexpected social network 1 web reply root",
                               [&](SLogRecord& Record) { Record.AddStringParameter(L"Name", wsRootName); });
            return;
        case CSocialNetwork1Broadcast::esnrNoBroadcastUrl:
            LogMessageTextIfEnabled(m_pLogger, ellWarning,
                                    L"No broadcast URL found in social network 1 web reply");
            return;
        default:
            break;
    }

    const CCaptureDeviceRules& Rules = Local->GetRules();
    // These starting values also serve when stream 0 does not exist: the comparison below fails on
    // bHadStream, and the log then shows a disabled stream with an empty address.
    bool bEnable = false;
    std::wstring wsName;
    std::wstring wsAddress;
    std::wstring wsUserName;
    std::wstring wsPassword;
    int32_t iVideoChannel = 0;
    int32_t iAudioChannel = 0;
    ETransportProtocol etpTransport = etpAny;
    const bool bHadStream = Rules.GetMediaOutputStream(0, bEnable, wsName, wsAddress, wsUserName, wsPassword,
                                                       iVideoChannel, iAudioChannel, etpTransport);
    // The reply changes nothing only if stream 0 exists, is enabled and has the same address and
    // transport. The same URL on a disabled stream still leads to a new command, which enables it.
    // Name, credentials and channels are not compared.
    if (bHadStream && bEnable && wsAddress == wsUrl && etpTransport == pParameters->m_etpTransportProtocol)
    {
        LogRecordIfEnabled(m_pLogger, ellInformation, L"Social network 1 web reply with existing stream",
                           [&](SLogRecord& Record) { Record.AddStringParameter(L"Broadcast URL", wsUrl); });
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Disconnecting social network 1 API connection");
        // The stream is already as the service wants it, so the exchange is over and its
        // connection can be closed without sending a command.
        if (m_pConnectionsSet != nullptr && pContext != nullptr)
        {
            m_pConnectionsSet->DisconnectContext(pContext);
        }
        return;
    }
    LogRecordIfEnabled(m_pLogger, ellWarning, L"Setting new media output stream for social network",
                       [&](SLogRecord& Record)
                       {
                           Record.AddStringParameter(L"broadcast URL", wsUrl);
                           Record.AddBoolParameter(L"Had stream", bHadStream);
                           Record.AddBoolParameter(L"Was enabled", bEnable);
                           Record.AddStringParameter(L"Previous address", wsAddress);
                       });
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectSetMediaOutputStream;
    // The ID comes from the local device's own rules, so the route in SendCommandToDevice leads
    // back to a handler in this process.
    Command.m_iDeviceID = Rules.m_iDeviceID;
    // Output stream 0 is the one read above, so the command replaces that slot, whatever address
    // it held before.
    Command.m_iIndex = 0;
    Command.m_bEnable = true;
    Command.m_wsName = L"Social Network 1";
    Command.m_wsAddress = wsUrl;
    // Credentials are cleared so that none from an earlier stream in this slot go to the new
    // address.
    Command.m_wsUserName.clear();
    Command.m_wsPassword.clear();
    Command.m_iVideoChannel = 0;
    Command.m_iAudioChannel = 0;
    Command.m_etpTransportProtocol = pParameters->m_etpTransportProtocol;
    // Takes the same path as any other command. The web request format is not one that
    // DeriveRequester accepts, so a command from such a conversation passes the filter untouched
    // and reaches the local handler with pContext as its source.
    SendCommandToDevice(Command, pContext, false);
}

} // namespace tvx
