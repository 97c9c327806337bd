// Connecting to a server: an automatic connection over every local address, or one conversation
// for a provider without an interface list; and introducing two peers to each other.
#include <memory>
#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/network/NetworkProvidersMap.h"
#include "protocol/context/AutomaticConnection.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "transport/InternetConnection.h"
#include "transport/NetworkConnectionsProvider.h"

namespace tvx
{

namespace
{

// Configures outgoing connections and registers each with a holder before handing it back.
// StartConnectionToServer either prepares an automatic connection and passes it to
// AttachAutomaticConnection, which lends it the manager's logger and connections set and registers
// it for address changes, or builds a single TCP or UDP context and files it in the connections
// set. On both paths the settings are complete before the object is registered. ConnectPairs works
// on two contexts that exist already and swaps their name entries between them.
constexpr int TRANSPORT_MODE_PACKET_STREAM = 0;
constexpr int TRANSPORT_MODE_TCP = 1;
constexpr uint32_t URGENT_SEND_FLAGS = 4;

} // namespace

// Null is returned for a stopping manager, a missing argument or connections set, a failed
// allocation or a start that failed. A non-null result does not mean connected: on the UDP path
// the context can be returned before any conversation has been scheduled.
CStickyPtr<IDisconnectable> CMessagingProtocolManagement::StartConnectionToServer(
    INetworkConnectionsProvider* pProvider, const char* szAddress, int iTcpPort, int iUdpPort,
    IConnectionProbe* pStateListener, bool bSecure, int iTransportMode,
    const CMonitorIdentification* pIdentification)
{
    TVX_STATE_SCOPE("MPM::StartCon2Serv");
    if (IsStopping() || pProvider == nullptr || szAddress == nullptr || m_pConnectionsSet == nullptr)
    {
        return nullptr;
    }
    // Both halves count: even in per-address mode, a provider whose interface list is null falls
    // through to the single conversation below.
    if (m_pNetworkProviders != nullptr && m_pNetworkProviders->IsPerAddressMode() &&
        pProvider->GetNetworkInterfaces() != nullptr)
    {
        CStickyPtr<CAutomaticConnection> Automatic(new (std::nothrow)
                                                       AutoDeleteThreadObjectImpl<CAutomaticConnection>());
        if (!Automatic)
        {
            return nullptr;
        }
        Automatic->SetConnectionsProvider(pProvider);
        Automatic->SetServerAddress(szAddress);
        Automatic->SetPorts(iTcpPort, iUdpPort);
        Automatic->SetConnectionListener(pStateListener);
        Automatic->SetTransportKind(iTransportMode);
        Automatic->SetDefaultConnectionFormat(m_iOutgoingConnectionFormat);
        Automatic->SetKeepAllPaths(m_iConnectionOption);
        Automatic->SetSecure(bSecure);
        Automatic->SetMonitorIdentification(pIdentification);
        if (!AttachAutomaticConnection(Automatic.Get()))
        {
            // Nobody would hold it: it ends with this call.
            Automatic->Disconnect();
            return nullptr;
        }
        // Reporting waits until registration has succeeded, so a connection refused above is never
        // given local addresses.
        m_pNetworkProviders->ReportLocalAddresses(pProvider, Automatic.Get());
        // The providers map holds it from here on; the caller's reference is taken before ours goes.
        return CStickyPtr<IDisconnectable>(static_cast<INetworkAddressChangesListener*>(Automatic.Get()));
    }

    LogRecordIfEnabled(m_pLogger, ellWarning, L"Connecting to server",
                       [&](SLogRecord& Record) { Record.AddUtf8TextParameter(L"Address", szAddress); });
    CStickyPtr<CMessagingConnectionContext> Context(
        new (std::nothrow) AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    if (!Context)
    {
        return nullptr;
    }
    bool bRunAtOnce = true;
    bool bConnected = false;
    if (iTransportMode == TRANSPORT_MODE_TCP)
    {
        // The connection is created before the context's protocol starts, so a failure here leaves
        // no started protocol to release.
        CStickyPtr<IInternetConnection> Connection(pProvider->CreateReliableConnection());
        if (!Connection)
        {
            return nullptr;
        }
        Context->SetTransportProtocol(etpTCP);
        Context->StartTcpClientProtocol(this, Connection.Get(), false, szAddress, "", iTcpPort, false,
                                        m_pLogger, pProvider, m_iOutgoingConnectionFormat, bSecure);
    }
    else
    {
        // Unlike TCP, which follows m_iOutgoingConnectionFormat, the UDP start names a fixed
        // format.
        Context->StartUdpClientProtocol(this, false, szAddress, "", iUdpPort, m_pLogger, pProvider,
                                        ecfTvxBin);
        if (!Context->InitPacketSender(&bConnected))
        {
            Context->ReleaseResources();
            return nullptr;
        }
        // Security outranks the mode: a secure call with mode 2 gets the secure packet stream,
        // while a plain call with mode 2 reaches the last branch and must not be processed at
        // once.
        if (bSecure)
        {
            Context->StartSecurePacketStream();
        }
        else if (iTransportMode == TRANSPORT_MODE_PACKET_STREAM)
        {
            Context->StartPacketStream();
        }
        else
        {
            bRunAtOnce = false;
        }
    }
    // The listener, identification and disconnection time are set before the context is shared
    // through the set and before it is processed, so neither step meets a half-configured context.
    Context->SetServerConnection(true);
    Context->SetStateListener(pStateListener);
    Context->SetMonitorIdentification(pIdentification);
    Context->SetDisconnectionTime(m_iDisconnectionTime, false);
    m_pConnectionsSet->AddContext(Context.Get());
    // On the deferred path bConnected, filled by InitPacketSender, decides: true schedules the
    // client conversation, false leaves the context filed with nothing scheduled here.
    if (bRunAtOnce)
    {
        Context->ProcessConnection();
    }
    else if (bConnected)
    {
        Context->ScheduleStartClientConversation();
    }
    // The connections set holds it from here on, until the conversation ends (which may already have
    // happened): the caller's reference is taken before ours goes.
    return CStickyPtr<IDisconnectable>(Context.Get());
}

// The provider must already be set on the connection, because it is read back here to choose whose
// address changes to listen to. Registration comes last, since the connection can be called from
// then on and needs its manager, logger and set by that time.
bool CMessagingProtocolManagement::AttachAutomaticConnection(CAutomaticConnection* pConnection)
{
    if (pConnection == nullptr || m_pNetworkProviders == nullptr)
    {
        return false;
    }
    pConnection->SetProtocolManager(this);
    pConnection->SetLogger(m_pLogger);
    pConnection->SetConnectionsSet(m_pConnectionsSet);
    return m_pNetworkProviders->AddAddressChangesListener(pConnection->GetConnectionsProvider(), pConnection);
}

void CMessagingProtocolManagement::ConnectPairs(CMessagingConnectionContext* pA,
                                                CMessagingConnectionContext* pB)
{
    TVX_STATE_SCOPE("MPM::CnPrs");
    if (pA == nullptr || pB == nullptr)
    {
        return;
    }
    SMaintenanceMessage AddressesOfA;
    SMaintenanceMessage AddressesOfB;
    AddressesOfA.m_emntType = emntStartNewConnections;
    AddressesOfB.m_emntType = emntStartNewConnections;
    pA->CopyNameEntriesToMessage(AddressesOfA);
    pB->CopyNameEntriesToMessage(AddressesOfB);
    // The messages cross over: A receives B's entries with index 1 and B receives A's with index
    // 2, so the two sides always get different indexes.
    AddressesOfB.m_iIndex = 1;
    AddressesOfA.m_iIndex = 2;
    pA->SendXmlMessage(AddressesOfB, URGENT_SEND_FLAGS);
    pB->SendXmlMessage(AddressesOfA, URGENT_SEND_FLAGS);
}

} // namespace tvx
