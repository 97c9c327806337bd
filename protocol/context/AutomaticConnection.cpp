/*
 * Keeps connections from several local addresses to one server and picks the one to use next. A
 * reported address leads to OpenPath, which builds a context, registers it in the connections set
 * and starts it; once connected it enters m_Paths and m_ConnectedIds, and a lower priority number
 * displaces higher ones. When the last path goes, the listener is told and the local addresses are
 * scanned again. m_StateLock guards the shared maps and is released before contexts are ended or
 * the listener or manager is called. The server address, ports and connections set must be in
 * place before addresses are reported.
 */
#include "protocol/context/AutomaticConnection.h"

#include <climits>
#include <utility>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/Randomizer.h"
#include "foundation/StateScope.h"
#include "foundation/Stopwatch.h"
#include "protocol/context/IConnectionsSet.h"
#include "protocol/context/IMessagingProtocolManagement.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/DeviceEnumerations.h"
#include "records/MonitorIdentification.h"
#include "transport/InternetConnection.h"
#include "transport/NetworkConnectionsProvider.h"

namespace tvx
{

namespace
{

using CContextHolder = CStickyPtr<CMessagingConnectionContext>;

// Gives the calls that take an interface name an empty text in place of null.
const wchar_t* NameOrEmpty(const wchar_t* wszName)
{
    return wszName != nullptr ? wszName : L"";
}

// What the choice of a path reads from each connected path, read once per question.
struct SPathFigures
{
    // A bare pointer: the copied path list in GetPreferredConnectionContext keeps the context
    // alive while the figures are in use.
    CMessagingConnectionContext* m_pContext;
    int32_t m_iQueueLength;
    // Zero or less counts as not yet known.
    int64_t m_iRoundTrip;
    // In microseconds; 0 is taken as no data waiting.
    uint64_t m_uiQueueDelay;
};

// Round trips above this (µs) are scaled down further when queue sizes are weighed by them.
constexpr int64_t LONG_ROUND_TRIP = 0x200000;

} // namespace

const char* GetAutomaticTransportKindName(int32_t iKind)
{
    switch (iKind)
    {
        case eatkPacketStream:
            return "Any";
        case eatkTcp:
            return "TCP";
        case eatkMessagePackets:
            return "UDP";
        default:
            return "Undefined";
    }
}

CAutomaticConnection::CAutomaticConnection() = default;

CAutomaticConnection::~CAutomaticConnection()
{
    // No self-reference can be taken any more: the paths are ended without one.
    EndEverything();
}

// ---------------------------------------------------------------------------------------------
// Set-up

void CAutomaticConnection::SetServerAddress(const char* szAddress)
{
    m_ServerAddress = szAddress != nullptr ? szAddress : "";
}

// The transport kind decides which port a new path uses, while the search for existing contexts
// and the ending by priority get both. The ports are read without the lock, so set them before
// paths are opened.
void CAutomaticConnection::SetPorts(int iTcpPort, int iUdpPort)
{
    m_iTcpPort = iTcpPort;
    m_iUdpPort = iUdpPort;
}

void CAutomaticConnection::SetConnectionListener(IConnectionProbe* pListener)
{
    // Declared before the lock and so destroyed after it: if this is the last reference to the old
    // listener, its clean-up runs with the lock free.
    CStickyPtr<IConnectionProbe> Old;
    CMutualExclusionLock Lock(m_StateLock);
    Old = m_pConnectionListener;
    m_pConnectionListener = pListener;
}

// Keeps a copy, so the caller may drop its own object. OpenPath copies it again for each new path;
// contexts opened earlier are not updated here.
void CAutomaticConnection::SetMonitorIdentification(const CMonitorIdentification* pIdentification)
{
    CMutualExclusionLock Lock(m_StateLock);
    if (pIdentification == m_pMonitorIdentification.get())
    {
        return;
    }
    m_pMonitorIdentification =
        pIdentification != nullptr ? std::make_unique<CMonitorIdentification>(*pIdentification) : nullptr;
}

void CAutomaticConnection::SetProtocolManager(IMessagingProtocolManagement* pManager)
{
    // The old manager is released after the lock, so its clean-up cannot call back into a held lock.
    CStickyPtr<IMessagingProtocolManagement> Old;
    CMutualExclusionLock Lock(m_StateLock);
    Old = m_pManager;
    m_pManager = pManager;
}

// -1 stands for no connected path once the last one has gone.
int32_t CAutomaticConnection::GetBestPriority()
{
    CMutualExclusionLock Lock(m_StateLock);
    return m_iBestPriority;
}

std::set<int32_t> CAutomaticConnection::GetConnectedIds()
{
    CMutualExclusionLock Lock(m_StateLock);
    return m_ConnectedIds;
}

// Holds both the contexts still trying to connect and the connected ones: an entry is made when a
// path is opened and stays until the context is ended or found gone.
std::set<int32_t> CAutomaticConnection::GetOpenedIds()
{
    CMutualExclusionLock Lock(m_StateLock);
    std::set<int32_t> Ids;
    for (const auto& Entry : m_OpenedContexts)
    {
        Ids.insert(Entry.first);
    }
    return Ids;
}

// The reference in Holder keeps the manager usable after the lock is released, even if Disconnect
// drops the member meanwhile.
IMessagingProtocolManagement*
CAutomaticConnection::GetManager(CStickyPtr<IMessagingProtocolManagement>& Holder)
{
    CMutualExclusionLock Lock(m_StateLock);
    Holder = m_pManager;
    return Holder.Get();
}

void CAutomaticConnection::AddSourceParameter(SLogRecord& Record, const wchar_t* wszIFName,
                                              const char* szLocalAddress)
{
    if (wszIFName != nullptr && *wszIFName != 0)
    {
        Record.AddTextParameter(L"Interface", wszIFName);
    }
    else
    {
        Record.AddUtf8TextParameter(L"Source Address", szLocalAddress);
    }
}

// ---------------------------------------------------------------------------------------------
// Local addresses

void CAutomaticConnection::HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider,
                                                   const wchar_t* wszIFName, int32_t iOrder,
                                                   int32_t iPriority, const char* szLocalAddress)
{
    TVX_STATE_SCOPE("AC::HNI");
    TVX_STATE_VARIABLE(wszIFName, esvtWideText);
    TVX_STATE_VARIABLE(szLocalAddress, esvtText);
    if (szLocalAddress == nullptr || *szLocalAddress == 0)
    {
        return;
    }
    if (pProvider == nullptr)
    {
        pProvider = m_pProvider;
    }
    // Opening a path may end contexts whose references on this object are the last ones.
    CStickyPtr<IConnectionProbe> Self(this);
    int32_t iBestPriority;
    bool bRefused;
    {
        CMutualExclusionLock Lock(m_StateLock);
        if (m_bDisconnected)
        {
            return;
        }
        iBestPriority = m_iBestPriority;
        // A new address must be strictly better than the best connected one: with a best priority
        // of 2, an address of priority 2 or 3 is refused and one of priority 1 is tried. With
        // nothing connected, or with m_iKeepAllPaths set, none is refused for its priority.
        bRefused = !m_ConnectedIds.empty() && m_iKeepAllPaths == 0 && iPriority >= iBestPriority;
        // The insertion is also the test: a second report of an address still being opened fails
        // to insert and returns. An address that was just lost is turned away first and never
        // enters the set.
        if (!bRefused &&
            (m_LostAddress == szLocalAddress || !m_AddressesOpening.insert(szLocalAddress).second))
        {
            return;
        }
    }
    if (bRefused)
    {
        if (IsLogLevelEnabled(m_pLogger, ellWarning))
        {
            SLogRecord Record(L"Automatic connection found new lower priority network address");
            Record.AddUtf8StringParameter(L"Target Address", m_ServerAddress);
            AddSourceParameter(Record, wszIFName, szLocalAddress);
            Record.AddIntParameter(L"Current connection priority", iBestPriority);
            Record.Send(m_pLogger, ellWarning);
        }
        return;
    }
    // The result is not needed. The address leaves m_AddressesOpening on success and on failure,
    // so a later report can try it again.
    OpenPath(pProvider, wszIFName, iOrder, iPriority, szLocalAddress);
    CMutualExclusionLock Lock(m_StateLock);
    m_AddressesOpening.erase(szLocalAddress);
}

// Builds and registers one context and starts its conversation; true means it was registered and
// recorded, not that it connected. The order matters: the context is fully configured, then added
// to the set, then recorded, and only then started, so a state report finds everything in place.
bool CAutomaticConnection::OpenPath(INetworkConnectionsProvider* pProvider, const wchar_t* wszIFName,
                                    int32_t iOrder, int32_t iPriority, const char* szLocalAddress)
{
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (pProvider == nullptr || GetManager(Manager) == nullptr || m_pConnectionsSet == nullptr ||
        Manager->IsStopping())
    {
        return false;
    }
    const wchar_t* wszName = NameOrEmpty(wszIFName);
    {
        CContextHolder Existing;
        // A context for the same address and server blocks a new one whether or not it is
        // connected, which prevents two conversations over one path. Its validity only picks the
        // log level.
        CMessagingConnectionContext* pExisting = m_pConnectionsSet->FindMatchingContext(
            pProvider, wszName, szLocalAddress, m_ServerAddress.c_str(), m_iTcpPort, m_iUdpPort, Existing);
        if (pExisting != nullptr)
        {
            const bool bValid = pExisting->IsActive();
            const int iLevel = bValid ? ellWarning : ellInformation;
            if (IsLogLevelEnabled(m_pLogger, iLevel))
            {
                SLogRecord Record(L"Automatic connection ignoring existing context");
                AddSourceParameter(Record, wszIFName, szLocalAddress);
                Record.AddUtf8StringParameter(L"Target Address", m_ServerAddress);
                Record.AddBoolParameter(L"Connected", pExisting->IsConnected());
                Record.AddBoolParameter(L"Valid", bValid);
                Record.Send(m_pLogger, iLevel);
            }
            return false;
        }
    }
    if (IsLogLevelEnabled(m_pLogger, ellWarning))
    {
        SLogRecord Record(L"Connecting to server");
        AddSourceParameter(Record, wszIFName, szLocalAddress);
        Record.AddUtf8StringParameter(L"Target Address", m_ServerAddress);
        Record.AddUtf8TextParameter(L"Transport", GetAutomaticTransportKindName(m_iTransportKind));
        Record.Send(m_pLogger, ellWarning);
    }

    CContextHolder Context(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    bool bProcessAtOnce = false;
    bool bSenderOpened = false;
    if (m_iTransportKind == eatkTcp)
    {
        CStickyPtr<IInternetConnection> Connection(pProvider->CreateReliableConnection());
        if (!Connection)
        {
            return false;
        }
        Connection->SetLocalAddress(szLocalAddress);
        Connection->SetInterfaceName(wszName);
        Context->SetTransportProtocol(etpTCP);
        Context->StartTcpClientProtocol(Manager.Get(), Connection.Get(), false, m_ServerAddress.c_str(), "",
                                        m_iTcpPort, false, m_pLogger, pProvider, m_iDefaultFormat, m_bSecure);
        Context->SetLocalAddressText(szLocalAddress);
        Context->SetInterfaceName(wszName);
        // TCP and packet streams are driven by ProcessConnection right after registration. Plain
        // datagrams instead schedule their start, and only if this context's sender was newly
        // opened.
        bProcessAtOnce = true;
    }
    else
    {
        Context->StartUdpClientProtocol(Manager.Get(), false, m_ServerAddress.c_str(), "", m_iUdpPort,
                                        m_pLogger, pProvider, ecfTvxBin);
        Context->SetLocalAddressText(szLocalAddress);
        Context->SetInterfaceName(wszName);
        if (!Context->InitPacketSender(&bSenderOpened))
        {
            // No datagram sender for this address: the context was never registered and goes now.
            Context->ReleaseResources();
            return false;
        }
        // The secure setting goes before the transport kind: a path set to message packets also
        // runs over the secure packet stream when m_bSecure is set.
        if (m_bSecure)
        {
            Context->StartSecurePacketStream();
            bProcessAtOnce = true;
        }
        else if (m_iTransportKind == eatkPacketStream)
        {
            Context->StartPacketStream();
            bProcessAtOnce = true;
        }
    }

    Context->SetServerConnection(true);
    // Set before the context joins the connections set, so a state change that follows at once is
    // reported here.
    Context->SetStateListener(this);
    Context->SetPriority(iPriority);
    Context->SetInterfaceOrder(iOrder);
    Context->SetDisconnectionTime(Manager->GetDisconnectionTime(), false);
    std::unique_ptr<CMonitorIdentification> Identification;
    {
        // The copy is made under the lock because SetMonitorIdentification may replace the
        // original at any moment; the context then gets the copy with the lock free.
        CMutualExclusionLock Lock(m_StateLock);
        if (m_pMonitorIdentification)
        {
            Identification = std::make_unique<CMonitorIdentification>(*m_pMonitorIdentification);
        }
    }
    if (Identification)
    {
        Context->SetMonitorIdentification(Identification.get());
    }
    PruneOpenedContexts();
    // The set must know the context before m_OpenedContexts names it. In the other order,
    // PruneOpenedContexts on another thread could miss it in the set and drop its record.
    m_pConnectionsSet->AddContext(Context.Get());
    bool bLate;
    {
        CMutualExclusionLock Lock(m_StateLock);
        // The flag is read and the context recorded under one lock. Either EndEverything ran first
        // and bLate is set, or it runs later and finds the record, so no context slips between
        // them.
        bLate = m_bDisconnected;
        if (!bLate)
        {
            m_OpenedContexts[Context->GetCommandContextId()] = szLocalAddress;
        }
    }
    if (bLate)
    {
        // Disconnected while the path was being made: it must not outlive the object's paths.
        m_pConnectionsSet->DisconnectIfMember(Context.Get());
        return false;
    }
    if (bProcessAtOnce)
    {
        Context->ProcessConnection();
    }
    else if (bSenderOpened)
    {
        Context->ScheduleStartClientConversation();
    }
    return true;
}

// Treats the address as gone. The connected path from it and the contexts still trying from it are
// ended, and if no connected path remains, the others are sought by a new scan. Maps are changed
// under the lock; contexts are ended after it.
void CAutomaticConnection::HandleLocalAddressList(INetworkConnectionsProvider*, const wchar_t*, int32_t,
                                                  int32_t, const char* szLocalAddress)
{
    TVX_STATE_SCOPE("AC::HLAL");
    TVX_STATE_VARIABLE(szLocalAddress, esvtText);
    if (szLocalAddress == nullptr)
    {
        return;
    }
    CStickyPtr<IConnectionProbe> Self(this);
    CContextHolder Path;
    bool bLast = false;
    int32_t iBestPriority = -1;
    std::vector<int32_t> Others;
    {
        CMutualExclusionLock Lock(m_StateLock);
        auto Entry = m_Paths.find(szLocalAddress);
        if (Entry != m_Paths.end())
        {
            // The path leaves the map but this reference keeps the context alive to the end of the
            // method, as HandleLastPathLost still passes it to the listener.
            Path = std::move(Entry->second);
            m_Paths.erase(Entry);
            iBestPriority = m_iBestPriority;
            // Taking the id out here also silences the context's own report: when it ends,
            // HandleConnectionStateChange no longer finds the id and returns, so the listener
            // hears of the loss once.
            if (m_ConnectedIds.erase(Path->GetCommandContextId()) > 0 && m_ConnectedIds.empty())
            {
                bLast = true;
                m_iBestPriority = -1;
            }
        }
        // Paths still trying to connect from the lost address have nothing left to connect from.
        for (const auto& Opened : m_OpenedContexts)
        {
            if (Opened.second == szLocalAddress && (!Path || Opened.first != Path->GetCommandContextId()))
            {
                Others.push_back(Opened.first);
            }
        }
    }
    if (Path)
    {
        EndContext(Path.Get());
    }
    for (int32_t iId : Others)
    {
        CContextHolder Other;
        if (m_pConnectionsSet != nullptr && m_pConnectionsSet->FindContextById(iId, Other) != nullptr)
        {
            EndContext(Other.Get());
        }
        else
        {
            // The set no longer knows this context, so only its record is left to remove; in the
            // other branch EndContext does that.
            CMutualExclusionLock Lock(m_StateLock);
            m_OpenedContexts.erase(iId);
        }
    }
    if (bLast)
    {
        // The lost address goes along so that the new scan skips it; the priority is the one saved
        // before the reset to -1.
        HandleLastPathLost(Path.Get(), szLocalAddress, iBestPriority, szLocalAddress);
    }
}

// ---------------------------------------------------------------------------------------------
// Path states

void CAutomaticConnection::HandleConnectionStateChange(CMessagingConnectionContext* pContext,
                                                       const char* szSourceAddress, int32_t iPriority,
                                                       bool bConnected)
{
    TVX_STATE_SCOPE("AC::HCSC");
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (pContext == nullptr || GetManager(Manager) == nullptr)
    {
        return;
    }
    CStickyPtr<IConnectionProbe> Self(this);
    CContextHolder Hold(pContext);
    const std::string Source = szSourceAddress != nullptr ? szSourceAddress : "";
    const int32_t iId = pContext->GetCommandContextId();
    if (!bConnected)
    {
        CContextHolder Removed;
        bool bLast = false;
        {
            CMutualExclusionLock Lock(m_StateLock);
            // An id that is not listed was taken out by this object or never counted as connected,
            // so its report is ignored. This is what lets displaced paths end without being taken
            // for a loss.
            if (m_ConnectedIds.erase(iId) == 0)
            {
                return;
            }
            // The search goes by context, not by address, since a newer context may have taken
            // over the map entry of the same address.
            for (auto Entry = m_Paths.begin(); Entry != m_Paths.end(); ++Entry)
            {
                if (Entry->second.Get() == pContext)
                {
                    Removed = std::move(Entry->second);
                    m_Paths.erase(Entry);
                    break;
                }
            }
            if (m_ConnectedIds.empty())
            {
                bLast = true;
                m_iBestPriority = -1;
            }
        }
        pContext->SetPreferredContextHandler(nullptr);
        if (!pContext->IsActive())
        {
            // The path was ended from outside (released, or ended by the manager). It leaves the
            // connections set now rather than at the set's next poll, so the scan below does not
            // take it for a live context of its address and can open a new path there.
            EndContext(pContext);
        }
        if (bLast)
        {
            // No lost address is given, as only the connection failed: the scan may open a new
            // path from the same address.
            HandleLastPathLost(pContext, Source.c_str(), iPriority, nullptr);
        }
        return;
    }

    bool bWorse = false;
    int32_t iExistingPriority;
    std::set<int32_t> Displaced;
    std::map<std::string, CContextHolder> DisplacedPaths;
    CStickyPtr<IConnectionProbe> Listener;
    {
        CMutualExclusionLock Lock(m_StateLock);
        // A repeated report for a connected context changes nothing, and one that arrives after
        // Disconnect is not accepted.
        if (m_bDisconnected || m_ConnectedIds.count(iId) != 0)
        {
            return;
        }
        iExistingPriority = m_iBestPriority;
        // With a best priority of 2, a new path of priority 3 is ended, one of priority 1 takes
        // the place of all connected paths, and one of priority 2 is kept beside them.
        if (!m_ConnectedIds.empty() && m_iKeepAllPaths == 0)
        {
            if (m_iBestPriority < iPriority)
            {
                bWorse = true;
            }
            else if (iPriority < m_iBestPriority)
            {
                // The swap empties the shared containers while the lock is held, so reports from
                // the displaced contexts find no id and are ignored.
                Displaced.swap(m_ConnectedIds);
                DisplacedPaths.swap(m_Paths);
            }
        }
        if (!bWorse)
        {
            m_ConnectedIds.insert(iId);
            m_Paths[Source] = pContext;
            m_iBestPriority = iPriority;
            pContext->SetPreferredContextHandler(this);
            Listener = m_pConnectionListener;
        }
    }
    if (bWorse)
    {
        if (IsLogLevelEnabled(m_pLogger, ellWarning))
        {
            SLogRecord Record(L"Automatic disconnection by priority");
            Record.AddUtf8StringParameter(L"Source Address", Source);
            Record.AddUtf8StringParameter(L"Target Address", m_ServerAddress);
            Record.AddIntParameter(L"Existing priority", iExistingPriority);
            Record.AddIntParameter(L"New priority", iPriority);
            Record.Send(m_pLogger, ellWarning);
        }
        EndContext(pContext);
        return;
    }
    // All displaced contexts lose this object as their handler before the first is ended, so none
    // is still tied to it while the others go.
    for (auto& Entry : DisplacedPaths)
    {
        Entry.second->SetPreferredContextHandler(nullptr);
    }
    for (int32_t iDisplaced : Displaced)
    {
        CContextHolder Old;
        if (m_pConnectionsSet != nullptr && m_pConnectionsSet->FindContextById(iDisplaced, Old) != nullptr)
        {
            EndContext(Old.Get());
        }
    }
    if (Listener)
    {
        // Called with the lock free, after the better path is entered and the displaced ones are
        // ended. This method sends no report for the displaced paths, so a switch shows as one new
        // connection.
        Listener->HandleConnectionStateChange(pContext, Source.c_str(), iPriority, true);
    }
    // Only strictly worse paths go: paths of the same priority are kept side by side.
    if (m_iKeepAllPaths == 0 && m_pConnectionsSet != nullptr && iPriority < INT32_MAX)
    {
        INetworkConnectionsProvider* pProvider =
            pContext->GetProvider() != nullptr ? pContext->GetProvider() : m_pProvider;
        // For a path of priority 1 the limit passed is 2, so equals stay. The INT32_MAX test above
        // keeps this sum from overflowing.
        const int iEnded = m_pConnectionsSet->DisconnectByPriority(
            pProvider, iPriority + 1, m_ServerAddress.c_str(), m_iTcpPort, m_iUdpPort, pContext);
        if (iEnded > 0 && IsLogLevelEnabled(m_pLogger, ellWarning))
        {
            SLogRecord Record(L"Connections disconnected by priority");
            Record.AddUtf8StringParameter(L"Source Address", Source);
            Record.AddUtf8StringParameter(L"Target Address", m_ServerAddress);
            Record.AddIntParameter(L"Existing priority", iPriority);
            Record.AddIntParameter(L"Number of disconnections", iEnded);
            Record.Send(m_pLogger, ellWarning);
        }
    }
}

// Tells the listener first and then asks for the local addresses again, so that a remaining one
// can replace the lost path. Both references are copied under the lock; after Disconnect they are
// null and neither step happens. There is no new scan when all paths are to be kept.
void CAutomaticConnection::HandleLastPathLost(CMessagingConnectionContext* pContext,
                                              const char* szSourceAddress, int32_t iPriority,
                                              const char* szLostAddress)
{
    CStickyPtr<IConnectionProbe> Listener;
    CStickyPtr<IMessagingProtocolManagement> Manager;
    {
        CMutualExclusionLock Lock(m_StateLock);
        Listener = m_pConnectionListener;
        Manager = m_pManager;
    }
    if (Listener)
    {
        Listener->HandleConnectionStateChange(pContext, szSourceAddress, iPriority, false);
    }
    if (m_iKeepAllPaths != 0 || !Manager)
    {
        return;
    }
    if (szLostAddress != nullptr)
    {
        // The lost address is barred only for the length of the scan and cleared afterwards, so it
        // can be used if it returns. The lock is free during the scan because
        // HandleNewNetworkAddress takes it.
        CMutualExclusionLock Lock(m_StateLock);
        m_LostAddress = szLostAddress;
    }
    Manager->ReportLocalAddresses(m_pProvider, this);
    if (szLostAddress != nullptr)
    {
        CMutualExclusionLock Lock(m_StateLock);
        m_LostAddress.clear();
    }
}

// Detaches the handler, removes the record and then has the set disconnect the context with the
// lock free. It takes m_StateLock itself and leaves m_Paths and m_ConnectedIds to the caller,
// which must take the context out of them first if it is listed there.
void CAutomaticConnection::EndContext(CMessagingConnectionContext* pContext)
{
    pContext->SetPreferredContextHandler(nullptr);
    {
        CMutualExclusionLock Lock(m_StateLock);
        m_OpenedContexts.erase(pContext->GetCommandContextId());
    }
    if (m_pConnectionsSet != nullptr)
    {
        m_pConnectionsSet->DisconnectIfMember(pContext);
    }
}

// Drops the records of contexts the set has let go by itself, which would otherwise pile up. The
// ids are copied, looked up without the lock and erased under it again; an id added meanwhile is
// not in the list and stays.
void CAutomaticConnection::PruneOpenedContexts()
{
    if (m_pConnectionsSet == nullptr)
    {
        return;
    }
    std::vector<int32_t> Ids;
    {
        CMutualExclusionLock Lock(m_StateLock);
        for (const auto& Entry : m_OpenedContexts)
        {
            Ids.push_back(Entry.first);
        }
    }
    std::vector<int32_t> Gone;
    for (int32_t iId : Ids)
    {
        CContextHolder Context;
        if (m_pConnectionsSet->FindContextById(iId, Context) == nullptr)
        {
            Gone.push_back(iId);
        }
    }
    CMutualExclusionLock Lock(m_StateLock);
    for (int32_t iId : Gone)
    {
        m_OpenedContexts.erase(iId);
    }
}

// ---------------------------------------------------------------------------------------------
// End

void CAutomaticConnection::Disconnect()
{
    // Ending the paths drops their references on this object.
    CStickyPtr<IConnectionProbe> Self(this);
    EndEverything();
}

// Shared by Disconnect and the destructor, and harmless to run twice: the first run moves the
// members out, so the second finds nothing to end.
void CAutomaticConnection::EndEverything()
{
    TVX_STATE_SCOPE("AC::Disc");
    CStickyPtr<IMessagingProtocolManagement> Manager;
    CStickyPtr<IConnectionProbe> Listener;
    std::map<std::string, CContextHolder> Paths;
    std::set<int32_t> Ids;
    std::unique_ptr<CMonitorIdentification> Identification;
    {
        CMutualExclusionLock Lock(m_StateLock);
        // Set in the same locked step that takes the contexts away, so an OpenPath still under way
        // sees the flag and ends its own context.
        m_bDisconnected = true;
        Manager = std::move(m_pManager);
        Listener = std::move(m_pConnectionListener);
        Paths.swap(m_Paths);
        Ids.swap(m_ConnectedIds);
        // Joins the contexts still connecting to the connected ones; as this is a set, an id in
        // both is ended once.
        for (const auto& Entry : m_OpenedContexts)
        {
            Ids.insert(Entry.first);
        }
        Identification = std::move(m_pMonitorIdentification);
        m_iBestPriority = -1;
    }
    if (Manager)
    {
        // Comes before the paths are ended, so that address changes are no longer asked for while
        // they go.
        Manager->RemoveAddressChangesListener(m_pProvider, this);
        Manager = nullptr;
    }
    for (auto& Entry : Paths)
    {
        Entry.second->SetPreferredContextHandler(nullptr);
    }
    // Every context this object opened goes, connected or not: one left behind would keep
    // retrying the old server on its own.
    for (int32_t iId : Ids)
    {
        CContextHolder Context;
        if (m_pConnectionsSet != nullptr && m_pConnectionsSet->FindContextById(iId, Context) != nullptr)
        {
            EndContext(Context.Get());
        }
    }
    // This pass also reaches connected paths that the set did not find by id above.
    for (auto& Entry : Paths)
    {
        EndContext(Entry.second.Get());
    }
    CMutualExclusionLock Lock(m_StateLock);
    m_OpenedContexts.clear();
}

// ---------------------------------------------------------------------------------------------
// Choice of the path

CMessagingConnectionContext*
CAutomaticConnection::GetPreferredConnectionContext(CMessagingConnectionContext* pAsking,
                                                    CStickyPtr<CMessagingConnectionContext>& Holder)
{
    TVX_STATE_SCOPE("LACM::GMAC");
    const char* szStage = "initial";
    TVX_STATE_VARIABLE(szStage, esvtText);
    // The copies hold references, so the contexts can be questioned without the lock even if a
    // path is removed meanwhile.
    const std::vector<CContextHolder> Paths = CopyPaths();
    // With fewer than two paths there is nothing to choose: the asking context is returned and
    // Holder stays as it came, so the caller must not rely on Holder here.
    if (Paths.size() < 2)
    {
        return pAsking;
    }

    szStage = "get-variables";
    std::vector<SPathFigures> Figures;
    Figures.reserve(Paths.size());
    int64_t iLeastRoundTrip = 0;
    bool bAnyRoundTrip = false;
    bool bAnyQueue = false;
    bool bDelayKnown = false;
    for (const CContextHolder& Path : Paths)
    {
        SPathFigures Entry{Path.Get(), Path->GetCurrentWriteQueueLength(), Path->GetLastRoundTripTime(),
                           RawTimeToMicroseconds(Path->GetOldestQueuedDataTime())};
        Figures.push_back(Entry);
        // The first path with data waiting ends the gathering: its delay decides.
        if (bDelayKnown)
        {
            continue;
        }
        if (Entry.m_iRoundTrip > 0)
        {
            if (!bAnyRoundTrip || Entry.m_iRoundTrip < iLeastRoundTrip)
            {
                iLeastRoundTrip = Entry.m_iRoundTrip;
            }
            bAnyRoundTrip = true;
        }
        if (Entry.m_iQueueLength > 0)
        {
            bAnyQueue = true;
        }
        if (Entry.m_uiQueueDelay > 0)
        {
            bDelayKnown = true;
        }
    }
    // The limit is about 2.1 seconds. Up to it, 50,000 µs shifted by 10 weighs 48; above it,
    // 3,000,000 µs shifted by 20 weighs 2. The least round trip sets one shift for all paths,
    // which keeps their scores comparable.
    const int iShift = iLeastRoundTrip > LONG_ROUND_TRIP ? 20 : 10;

    size_t uiChosen = 0;
    // The smallest sum of waiting time and round trip wins: 30,000 + 20,000 µs beats an empty path
    // with a round trip of 80,000 µs.
    if (bDelayKnown)
    {
        szStage = "queue-delay-time";
        uint64_t uiLeast = UINT64_MAX;
        for (size_t i = 0; i < Figures.size(); ++i)
        {
            const uint64_t uiRoundTrip =
                Figures[i].m_iRoundTrip > 0 ? static_cast<uint64_t>(Figures[i].m_iRoundTrip) : 0;
            const uint64_t uiDelay = Figures[i].m_uiQueueDelay;
            // The sum stops at the largest value; a wrapped one would make the slowest path look
            // like the fastest.
            const uint64_t uiSum = uiDelay > UINT64_MAX - uiRoundTrip ? UINT64_MAX : uiDelay + uiRoundTrip;
            // The strict comparison leaves a tie with the earlier path, in the order of the local
            // addresses that key m_Paths.
            if (i == 0 || uiSum < uiLeast)
            {
                uiLeast = uiSum;
                uiChosen = i;
            }
        }
    }
    else if (bAnyQueue)
    {
        szStage = "queue-delay-size";
        int64_t iLeast = 0;
        for (size_t i = 0; i < Figures.size(); ++i)
        {
            // The score is queue length times scaled round trip, and the smallest wins: 100 queued
            // at 50,000 µs scores 100 * 48 = 4800 and loses to 300 at 10,000 µs with 300 * 9 =
            // 2700. With no round trip known, the bare length counts.
            int64_t iScore = Figures[i].m_iQueueLength;
            if (bAnyRoundTrip)
            {
                // 64-bit product: a long queue on a slow path must not wrap into a small score.
                const int32_t iRoundTrip =
                    static_cast<int32_t>(static_cast<uint32_t>(Figures[i].m_iRoundTrip));
                iScore *= static_cast<int64_t>(iRoundTrip >> iShift);
            }
            if (i == 0 || iScore < iLeast)
            {
                iLeast = iScore;
                uiChosen = i;
            }
        }
    }
    else if (bAnyRoundTrip)
    {
        // Nothing queued anywhere: the quickest known round trip wins.
        szStage = "round-trip-time";
        int64_t iLeast = INT64_MAX;
        for (size_t i = 0; i < Figures.size(); ++i)
        {
            // Unknown round trips are passed over, as a 0 would otherwise win as the quickest. At
            // least one path passes the test, because bAnyRoundTrip is set.
            if (Figures[i].m_iRoundTrip > 0 && Figures[i].m_iRoundTrip < iLeast)
            {
                iLeast = Figures[i].m_iRoundTrip;
                uiChosen = i;
            }
        }
    }
    else
    {
        szStage = "random-connection";
        // Made unsigned before the remainder, so the index cannot be negative: a draw of 7 among 3
        // paths picks index 1. At least two paths exist here, so the divisor is not 0.
        const auto uiDraw = static_cast<uint32_t>(CRandomizer::GetActiveRandomizer()->Random());
        uiChosen = uiDraw % static_cast<uint32_t>(Figures.size());
    }
    // Holder takes its own reference before the copied paths are released, which keeps the
    // returned context alive for the caller.
    Holder = Figures[uiChosen].m_pContext;
    return Holder.Get();
}

// Gives the connected paths in address order, each with a reference, so callers can call into the
// contexts with m_StateLock free.
std::vector<CAutomaticConnection::CContextHolder> CAutomaticConnection::CopyPaths()
{
    std::vector<CContextHolder> Paths;
    CMutualExclusionLock Lock(m_StateLock);
    Paths.reserve(m_Paths.size());
    for (const auto& Entry : m_Paths)
    {
        Paths.push_back(Entry.second);
    }
    return Paths;
}

double CAutomaticConnection::GetAvailableQueueSize()
{
    const std::vector<CContextHolder> Paths = CopyPaths();
    double dSum = 0.0;
    int iCount = 0;
    for (const CContextHolder& Path : Paths)
    {
        const double dSaturation = Path->GetQueueSaturation();
        if (dSaturation >= 0.0 && dSaturation <= 1.0)
        {
            dSum += dSaturation;
            ++iCount;
        }
    }
    return iCount > 0 ? dSum / iCount : -1.0;
}

// The first path sets the starting value, so the 0 it begins with is returned only when there are
// no paths or a path itself reports 0.
uint64_t CAutomaticConnection::GetSmallestOldestQueuedDataTime()
{
    const std::vector<CContextHolder> Paths = CopyPaths();
    uint64_t uiSmallest = 0;
    for (size_t i = 0; i < Paths.size(); ++i)
    {
        const uint64_t uiTime = Paths[i]->GetOldestQueuedDataTime();
        if (i == 0 || uiTime < uiSmallest)
        {
            uiSmallest = uiTime;
        }
    }
    return uiSmallest;
}

// Counts connected paths only; contexts still trying to connect appear in GetOpenedIds instead.
int CAutomaticConnection::GetConnectionsCount()
{
    CMutualExclusionLock Lock(m_StateLock);
    return static_cast<int>(m_Paths.size());
}

} // namespace tvx
