// CMessagingConnectionContext, part: the once-a-second upkeep (time-outs, keep-alives,
// reconnection), device announcements and the ending after a redirection.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/BufferedConnectionReader.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "protocol/context/FileUploadAgent.h"
#include "protocol/context/IMessagingProtocolManagement.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/WebSocketConversation.h"
#include "protocol/stream/BiPacketStream.h"
#include "records/MaintenanceMessage.h"
#include "transport/HostAddressResolution.h"
#include "transport/InternetConnection.h"
#include "transport/PacketsSender.h"

namespace tvx
{

namespace
{

// A closed client connection is tried again after this many passes without a send.
constexpr int32_t RECONNECTION_INTERVAL_TICKS = 10;
// Passes with an empty message list before an ending conversation lets go of its links.
constexpr int32_t ENDING_RELEASE_TICKS = 3;
// The longest disconnection time a peer may ask for, in seconds.
constexpr int32_t MAXIMUM_DISCONNECTION_TIME = 3600;
constexpr int64_t MICROSECONDS_PER_SECOND = 1000000;
// Near-disconnection states of the TCP and the datagram side.
constexpr int32_t NEAR_STATE_NORMAL = 0;
// The side has been silent for at least m_iNearDisconnectionLimit. The warning is logged on
// entering this state, and the next reception leads back to normal.
constexpr int32_t NEAR_STATE_NEAR = 1;
// The side has been silent for the whole disconnection time. The near-disconnection checks require
// the normal state, so they stay quiet until a reception resets it.
constexpr int32_t NEAR_STATE_TIMED_OUT = 2;
// The read-queue state that no connection should report.
constexpr int READ_QUEUE_STATE_UNKNOWN = 1;
// The flags device announcements are sent with.
constexpr uint32_t DEVICE_MESSAGES_FLAGS = 4;
// Blocking-read contexts pause for a second per pass, in slices, so a shut-down is not kept waiting.
constexpr int BLOCKING_READ_PAUSE_SLICES = 20;
// 20 slices of 50 ms make up the one-second pause.
constexpr std::chrono::milliseconds BLOCKING_READ_PAUSE_SLICE{50};

// Parts of the disconnection time, ordered so that a quiet peer is addressed before it is given
// up: keep-alives come at about a third, test messages at half or a little more, the warning at
// three quarters.
constexpr double NEAR_DISCONNECTION_FACTOR = 0.75;
constexpr double CLIENT_KEEP_ALIVE_FACTOR = 0.3;
constexpr double SERVER_KEEP_ALIVE_FACTOR = 0.35;
constexpr double CLIENT_KEEP_ALIVE_IDLE_FACTOR = 0.6;
constexpr double SERVER_KEEP_ALIVE_IDLE_FACTOR = 0.5;

// The product is taken in double precision first and then truncated, so 0.3 x 60 gives 18 even
// though 0.3 itself is a little below three tenths.
int32_t LimitOf(double dFactor, int32_t iSeconds)
{
    double dProduct = dFactor * static_cast<double>(iSeconds);
    return static_cast<int32_t>(dProduct);
}

// The result has to be 64 bits wide: the longest disconnection time, 3600 seconds, is
// 3,600,000,000 microseconds, more than an int32_t holds.
int64_t SecondsToMicroseconds(int32_t iSeconds)
{
    return static_cast<int64_t>(iSeconds) * MICROSECONDS_PER_SECOND;
}

// Counts up and stops at INT32_MAX. A failed exchange reloads iValue, so a reset to 0 by another
// thread between the load and the exchange is not overwritten: the loop goes on from 0 and leaves
// 1.
void AddTick(std::atomic<int32_t>& Counter)
{
    int32_t iValue = Counter.load();
    while (iValue < INT32_MAX && !Counter.compare_exchange_weak(iValue, iValue + 1))
    {
    }
}

// The same saturating count for plain integers; going past INT32_MAX would be undefined behaviour
// and could make an old counter look fresh.
void AddTick(int32_t& iCounter)
{
    if (iCounter < INT32_MAX)
    {
        ++iCounter;
    }
}

} // namespace

// One upkeep pass: advance the counters, end what is overdue, read waiting data, reconnect a
// closed client, check the time-outs, then send keep-alives. It returns 2 when a time-out ended
// the pass, 1 when the context is inactive, was ended or could not read, and 0 otherwise, also
// when a connection attempt was just started.
int CMessagingConnectionContext::ProcessConnection()
{
    TVX_STATE_SCOPE("MCC::OSP");
    CMessagingConnectionContext* pmccThis = this;
    TVX_STATE_VARIABLE(pmccThis, tvx::esvtPointer);
    const char* szAction = "None";
    TVX_STATE_VARIABLE(szAction, tvx::esvtText);
    // The pass may release the context's links; the caller's reference keeps the object.
    CStickyPtr<ISticky> Self(static_cast<ILink*>(this));
    // Held for the whole pass. HandleConnectionPacket takes the same lock, so a stream packet
    // cannot reset the conversation between two checks here.
    CMutualExclusionLock Lock(m_ProcessingLock);

    // An ending conversation may first empty its message list. A pass with messages still queued
    // does not set the count back, so the three empty passes need not follow each other.
    if (m_bEnding && m_bActive)
    {
        bool bQueued;
        {
            CMutualExclusionLock QueueLock(m_QueueLock);
            bQueued = m_pQueueHead != nullptr;
        }
        if (!bQueued)
        {
            AddTick(m_iEndingTicks);
            if (m_iEndingTicks >= ENDING_RELEASE_TICKS)
            {
                ReleaseResources();
            }
        }
    }
    // Tested after the ending step, so a context that became inactive there stops here as well,
    // before any counter advances or any time-out is checked.
    if (!m_bActive)
    {
        return 1;
    }
    // These counters hold passes, not measured time; comparing them with limits in seconds relies
    // on one pass a second. They advance before the checks, so a limit of 10 is met on the tenth
    // pass after a reset.
    AddTick(m_iTicksSinceLastSend);
    AddTick(m_iTicksSinceLastPacket);
    AddTick(m_iTcpReceiveIdleTicks);
    AddTick(m_iUdpReceiveIdleTicks);
    // A deadline of 0 or less switches the check off. The format comparison relies on the order of
    // the enumerators: formats after ecfTvxBin are not held to the login deadline. With a deadline
    // of 30, the thirtieth counted pass ends the conversation.
    if (m_bServerSide && m_iLoginDeadline > 0 && !m_bLoggedIn && m_cfConnectionFormat <= ecfTvxBin)
    {
        AddTick(m_iTicksBeforeLogin);
        if (m_iTicksBeforeLogin >= m_iLoginDeadline)
        {
            LogRecordIfEnabled(m_pLogger, ellInformation, L"Conversation ended: no login in time",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Seconds", m_iTicksBeforeLogin);
                                   AddAddressParameters(Record);
                               });
            Disconnect();
            return 1;
        }
    }
    // The rate is tested first because IsFrameTooSlow also advances the frame counter, which
    // should stand still when no minimum rate is set.
    if (m_iMinimumFrameRate > 0 && IsFrameTooSlow())
    {
        LogRecordIfEnabled(m_pLogger, ellInformation, L"Conversation ended: frame too slow",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Seconds", m_iFrameTicks);
                               Record.AddInt64Parameter(L"Frame Size", m_uiPayloadLength);
                               AddAddressParameters(Record);
                           });
        Disconnect();
        return 1;
    }

    // The manager hears of the termination only if ReportConnectionStatus returns true. Unlike in
    // EndPacketStreamSession, its answer is not used here: the pass goes on to release or
    // reconnect either way.
    auto ReportNotConnected = [this]()
    {
        CStickyPtr<IMessagingProtocolManagement> Manager;
        if (ReportConnectionStatus(false) && GetManager(Manager) != nullptr)
        {
            Manager->HandleConnectionTermination(this);
        }
    };
    // Passes an address on only if Resolve delivers it within the call. Otherwise the pass carries
    // on without one, so callers must look at the stored address again instead of assuming it is
    // there.
    auto ResolveTarget = [this](const std::string& Host, int iPort, int32_t iRequesterKind)
    {
        CStickyPtr<CHostAddressResolution> Resolver;
        if (GetResolver(Resolver) == nullptr)
        {
            return;
        }
        Resolver->SetRequesterKind(iRequesterKind);
        uint32_t uiAddress = 0;
        if (Resolver->Resolve(Host.c_str(), iPort, &uiAddress, this))
        {
            std::string Address = Resolver->GetResolvedAddressText();
            HandleAddressResolution(Address.c_str(), &uiAddress);
        }
    };
    // The stream is converted to its IInternetConnection base before the comparison, since the
    // same object can have different addresses through different bases.
    auto IsPacketStream = [this](IInternetConnection* pCandidate)
    {
        CStickyPtr<CBiPacketStream> Stream;
        CBiPacketStream* pStream = GetPacketStream(Stream);
        return pStream != nullptr && static_cast<IInternetConnection*>(pStream) == pCandidate;
    };
    // Who starts a client conversation when its connection opens (RestartOnOpenConnection, once for
    // each opening). A connection that reports its opening to the manager is started there, on
    // whichever thread sees it open: a polling thread, maybe before a Connect made off the polling
    // threads has returned (a stream push), or the connecting thread when the connect completes at
    // once. The upkeep marks the conversation, to start it on the first pass that finds it open,
    // only when nobody hears of the opening; the packet stream starts its own session.
    auto StartsWhenOpen =
        [&IsPacketStream](IInternetConnection* pOpening, IConnectionProtocolManagement* pEvents)
    { return pEvents == nullptr && !IsPacketStream(pOpening); };
    // The returned pointer carries no reference of its own: it is valid only while the caller
    // keeps Manager. It is null without a manager, and also when the manager does not implement
    // the events interface.
    auto OpeningEvents = [this](CStickyPtr<IMessagingProtocolManagement>& Manager)
    {
        return GetManager(Manager) != nullptr ? dynamic_cast<IConnectionProtocolManagement*>(Manager.Get())
                                              : nullptr;
    };

    CStickyPtr<IInternetConnection> Connection;
    IInternetConnection* pConnection = GetConnection(Connection);
    // Read once, before any data is handled. The closed, open and time-out checks further down all
    // go by this value, even if reading changes the connection meanwhile.
    int iState = 0;
    // A failed read ends the pass after the time-out checks: a refused first byte or a read side in
    // error would otherwise hold the connection and the context for good.
    bool bReadFailed = false;
    if (pConnection != nullptr)
    {
        szAction = "Con::GetStat";
        iState = pConnection->GetConnectionState();
        // The mark was left by an earlier pass whose connect or reconnect was still under way. The
        // restart takes up this whole pass; reading begins with the next one.
        if (iState == ecsOpen && m_bRestartWhenOpen && !m_bServerSide)
        {
            RestartOnOpenConnection(pConnection);
            return 0;
        }
        if (iState == ecsOpen && !m_bBlockingRead)
        {
            szAction = "ConRead::GetQStat";
            if (m_pReader == nullptr)
            {
                LogWithAddresses(ellWarning, L"No buffered reader for connection.");
                bReadFailed = true;
            }
            else
            {
                switch (m_pReader->GetReadQueueState())
                {
                    case erqsOpenDataSignalled:
                        if (!Conversation())
                        {
                            LogWithAddresses(ellWarning, L"Conversation failure");
                            bReadFailed = true;
                        }
                        // Reading can end the conversation, so the context and its connection are
                        // both checked again before the pass goes on using them.
                        if (!m_bActive)
                        {
                            return 1;
                        }
                        // Reading may have put a secure layer on top of the connection.
                        pConnection = GetConnection(Connection);
                        if (pConnection == nullptr)
                        {
                            return 1;
                        }
                        break;
                    case READ_QUEUE_STATE_UNKNOWN:
                        LogWithAddresses(ellWarning, L"Read queue status: unknown");
                        bReadFailed = true;
                        break;
                    case erqsClosed:
                        LogWithAddresses(ellWarning, L"Read queue status: error");
                        bReadFailed = true;
                        break;
                    default:
                        break;
                }
            }
        }
    }

    szAction = "AvoidBusyCPU";
    if (m_bBlockingRead)
    {
        CStickyPtr<IMessagingProtocolManagement> Manager;
        for (int i = 0; i < BLOCKING_READ_PAUSE_SLICES; ++i)
        {
            // Asked before each slice, so a stop is noticed after about 50 ms instead of a full
            // second.
            if (GetManager(Manager) != nullptr && Manager->IsStopping())
            {
                break;
            }
            std::this_thread::sleep_for(BLOCKING_READ_PAUSE_SLICE);
        }
    }

    // The server side cannot dial its peer again, so it releases everything. A client resolves its
    // target if needed and tries to connect.
    if (pConnection != nullptr && iState == ecsClosed)
    {
        szAction = "CheckConClosed";
        ReportNotConnected();
        if (m_bServerSide)
        {
            ReleaseResources();
            return 1;
        }
        if (!m_TcpHostName.empty() && m_TcpAddress.empty())
        {
            ResolveTarget(std::string(m_TcpHostName), m_iTcpPort, CHostAddressResolution::erkTcpConnection);
        }
        // The first attempt is made at once. Each attempt sets m_iTicksSinceLastSend to 0, so the
        // next one waits until ten passes have gone by without a send. In the passes between,
        // control falls through to the datagram checks.
        if (m_iReconnectionAttempts == 0 || m_iTicksSinceLastSend >= RECONNECTION_INTERVAL_TICKS)
        {
            // A resolved address is used as it is; only a host name needs the connection's resolver.
            bool bByName = m_TcpAddress.empty();
            // If there is neither an address nor a host name, Target is empty and the second
            // argument of Connect is false, so no resolution of an empty name is asked for.
            std::string Target = bByName ? m_TcpHostName : m_TcpAddress;
            CStickyPtr<IMessagingProtocolManagement> Manager;
            IConnectionProtocolManagement* pEvents = OpeningEvents(Manager);
            bool bStarted =
                pConnection->Connect(Target.c_str(), bByName && !Target.empty(), m_iTcpPort, pEvents);
            // Counted whether or not the attempt started, so a first connect that fails at once
            // also puts the following ones on the ten-pass interval.
            AddTick(m_iReconnectionAttempts);
            m_iTicksSinceLastSend = 0;
            if (bStarted)
            {
                // Connect may already have completed. An open connection is started right here;
                // one still connecting is marked, and the state check near the top of a later pass
                // starts it.
                if (StartsWhenOpen(pConnection, pEvents))
                {
                    if (pConnection->GetConnectionState() == ecsOpen)
                    {
                        RestartOnOpenConnection(pConnection);
                    }
                    else
                    {
                        m_bRestartWhenOpen = true;
                    }
                }
                return 0;
            }
        }
    }

    CStickyPtr<IPacketsSender> Sender;
    if (GetPacketSender(Sender) != nullptr || m_cfConnectionFormat == ecfTrackerUdp)
    {
        szAction = "CheckTimeout";
        // Only clients look up the datagram host, and only while no address is stored, so a failed
        // lookup is tried again on the next pass.
        if (!m_bServerSide && m_DatagramAddress.empty() && !m_DatagramHostName.empty())
        {
            ResolveTarget(std::string(m_DatagramHostName), m_iDatagramPort,
                          CHostAddressResolution::erkDatagramUser);
        }
        if (m_iUdpReceiveIdleTicks >= m_iDisconnectionTime)
        {
            // The error is logged on the first pass over the limit only, although
            // ReportNotConnected below runs on every such pass until a datagram arrives or the
            // conversation is reset.
            if (m_iNearStateUdp != NEAR_STATE_TIMED_OUT)
            {
                LogRecordIfEnabled(m_pLogger, ellError, L"Connection Receive Timeouts (UDP)",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddIntParameter(L"UDP Timeout", m_iUdpReceiveIdleTicks);
                                       AddAddressParameters(Record);
                                   });
                m_iNearStateUdp = NEAR_STATE_TIMED_OUT;
            }
            ReportNotConnected();
            // There is no way back for a server, or for a client without a datagram host or port
            // to start over with, so the context lets go of its links.
            if (m_bServerSide || m_DatagramHostName.empty() || m_iDatagramPort == 0)
            {
                ReleaseResources();
                return 2;
            }
            if (pConnection == nullptr)
            {
                // A client that has only datagrams starts a new conversation. The port is saved
                // and put back around the reset, because the start scheduled next needs it.
                int iDatagramPort = m_iDatagramPort;
                ResetConversation();
                m_iDatagramPort = iDatagramPort;
                ScheduleStartClientConversation();
                return 0;
            }
            // With a connection at hand the client reconnects it instead, at most once in ten
            // passes without a send. Until then the pass continues, and the other checks still
            // run.
            if (m_iTicksSinceLastSend >= RECONNECTION_INTERVAL_TICKS)
            {
                m_iTicksSinceLastSend = 0;
                pConnection->Reconnect();
                return 0;
            }
        }
        // The normal state is required, so the warning appears once per silence. With a
        // disconnection time of 60 seconds it comes at 45.
        if (m_iNearStateUdp == NEAR_STATE_NORMAL && m_iUdpReceiveIdleTicks >= m_iNearDisconnectionLimit)
        {
            m_iNearStateUdp = NEAR_STATE_NEAR;
            LogWithAddresses(ellWarning, L"Near disconnection state (UDP)");
        }
    }

    if (pConnection != nullptr && iState == ecsOpen && CheckWebTimeout())
    {
        return 2;
    }
    if (pConnection != nullptr && iState == ecsOpen && m_cfConnectionFormat <= ecfTvxBin)
    {
        szAction = "CheckTimeout";
        // Both measures must agree: the passes counted since LeaveNearDisconnectionTcp last ran,
        // and the time the connection itself reports. The cheap counter is compared first, so the
        // connection is not asked on every pass.
        if (m_iTcpReceiveIdleTicks >= m_iDisconnectionTime &&
            pConnection->HasReceiveTimeoutElapsed(SecondsToMicroseconds(m_iDisconnectionTime)))
        {
            m_iNearStateTcp = NEAR_STATE_TIMED_OUT;
            LogRecordIfEnabled(m_pLogger, ellWarning, L"TCP Connection Receive Timeout",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"TCP Timeout", m_iTcpReceiveIdleTicks);
                                   AddAddressParameters(Record);
                               });
            ReportNotConnected();
            if (m_bServerSide)
            {
                pConnection->Disconnect();
                ReleaseResources();
            }
            else
            {
                // The reset has to come before Reconnect. The opening may be reported on another
                // thread before Reconnect returns, and a later reset would wipe out the
                // conversation just started there.
                ResetConversation();
                CStickyPtr<IMessagingProtocolManagement> Manager;
                m_bRestartWhenOpen = pConnection->Reconnect() == errConnecting &&
                                     StartsWhenOpen(pConnection, OpeningEvents(Manager));
            }
            return 2;
        }
        if (m_iNearStateTcp == NEAR_STATE_NORMAL && m_iTcpReceiveIdleTicks >= m_iNearDisconnectionLimit &&
            pConnection->HasReceiveTimeoutElapsed(SecondsToMicroseconds(m_iNearDisconnectionLimit)))
        {
            m_iNearStateTcp = NEAR_STATE_NEAR;
            LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Near disconnection state (TCP)");
        }
    }
    if (bReadFailed)
    {
        return 1;
    }

    szAction = "Maintain";
    // The web and streaming keep-alives: nothing sent for K passes and nothing received for L
    // seconds.
    bool bWebKeepAliveDue = pConnection != nullptr && m_iTicksSinceLastSend >= m_iKeepAliveInterval &&
                            pConnection->HasReceiveTimeoutElapsed(SecondsToMicroseconds(m_iKeepAliveIdle));
    switch (m_cfConnectionFormat)
    {
        // The result is not used: a keep-alive that could not be sent is simply due again on a
        // later pass.
        case ecfTvxXml:
        case ecfTvxBin:
            MaintainConnection();
            break;
        case ecfHttp:
            // For HTTP and RTSP the client alone keeps the connection awake, whereas the web
            // request and WebSocket formats below do so on both sides.
            if (!m_bServerSide && bWebKeepAliveDue)
            {
                m_pHttp->SendHttpHeadKeepAlive();
            }
            break;
        case ecfRtsp:
            if (!m_bServerSide && bWebKeepAliveDue)
            {
                m_pHttp->SendRtspOptionsKeepAlive();
            }
            break;
        case ecfWebRequest1:
            if (bWebKeepAliveDue)
            {
                m_pHttp->SendHttpCheckStateRequest();
            }
            break;
        case ecfWebSocket:
            if (bWebKeepAliveDue)
            {
                m_pWebSocket->SendWebSocketAlive();
            }
            break;
        default:
            break;
    }
    szAction = "Done";
    return 0;
}

// Compares the bytes of the current frame with the minimum rate times the passes it has taken.
// Once the grace period is over, at a rate of 100 and after 20 passes, 1999 bytes are too slow and
// 2000 are enough. Between frames it returns false and counts nothing.
bool CMessagingConnectionContext::IsFrameTooSlow()
{
    int64_t iFrameBytes;
    if (m_etvxReadState == ersReadPayload)
    {
        // In the payload state the complete header counts as progress too, so it is added to the
        // fill.
        iFrameBytes = FRAME_HEADER_SIZE + static_cast<int64_t>(m_iHeaderFill);
    }
    else if (m_etvxReadState == ersReadHeader && m_iHeaderFill > 0)
    {
        iFrameBytes = m_iHeaderFill;
    }
    else
    {
        return false;
    }
    // Every call counts as one second, so this must be called no more than once per pass.
    AddTick(m_iFrameTicks);
    return m_iFrameTicks > FRAME_PROGRESS_GRACE_SECONDS &&
           iFrameBytes < static_cast<int64_t>(m_iMinimumFrameRate) * m_iFrameTicks;
}

void CMessagingConnectionContext::LeaveNearDisconnectionTcp()
{
    m_iTcpReceiveIdleTicks = 0;
    if (m_iNearStateTcp != NEAR_STATE_NORMAL)
    {
        LogWithAddresses(ellInformation, L"Leaving near disconnection state (TCP)");
        m_iNearStateTcp = NEAR_STATE_NORMAL;
    }
}

void CMessagingConnectionContext::LeaveNearDisconnectionUdp()
{
    m_iUdpReceiveIdleTicks = 0;
    // The old state is fetched and replaced in one step, so two threads that receive at the same
    // moment log the return to normal only once.
    if (m_iNearStateUdp.exchange(NEAR_STATE_NORMAL) != NEAR_STATE_NORMAL)
    {
        LogMessageTextIfEnabled(m_pLogger, ellInformation, L"Leaving near disconnection state (UDP)");
    }
}

// Keeps the peer awake, and uses quiet moments to announce pending devices. A packet stream is
// served alone; otherwise the datagram side comes first and then an open connection, and both may
// send in one pass. False means that something was due and could not be sent.
bool CMessagingConnectionContext::MaintainConnection()
{
    TVX_STATE_SCOPE("MCC::PCMM");
    if (m_bEnding)
    {
        return true;
    }
    const int32_t iInterval = m_iKeepAliveInterval;
    CStickyPtr<CBiPacketStream> Stream;
    if (GetPacketStream(Stream) != nullptr)
    {
        // Both directions must have been quiet for the interval, so a stream with traffic either
        // way gets no alive packets.
        if (m_iTicksSinceLastPacket >= iInterval && m_iTicksSinceLastSend >= iInterval)
        {
            if (!Stream->ScheduleAlivePacket())
            {
                // A peer without stream alive packets is kept awake by pings.
                return Ping();
            }
            // Both counters restart, so the next alive packet is a full interval away: 18 passes
            // for a client with a disconnection time of 60 seconds.
            m_iTicksSinceLastPacket = 0;
            m_iTicksSinceLastSend = 0;
        }
        else if (Stream->IsSendMapEmpty())
        {
            SendPeerDeviceInfo();
        }
        return true;
    }

    bool bResult = true;
    CStickyPtr<IPacketsSender> Sender;
    if (GetPacketSender(Sender) != nullptr)
    {
        // Until the token is accepted, the token packet goes out on every pass and takes the place
        // of the keep-alive.
        if (m_uiRemoteToken != 0 && !m_bTokenAccepted)
        {
            bResult = SendTokenPacket();
        }
        else if (m_iTicksSinceLastPacket >= iInterval)
        {
            bResult = SendKeepAlivePacket();
        }
        else
        {
            bool bIdle;
            {
                CMutualExclusionLock Lock(m_QueueLock);
                bIdle = m_pQueueHead == nullptr;
            }
            CStickyPtr<IInternetConnection> StreamConnection;
            // If a connection exists besides the datagram sender, announcing is left to the
            // connection branch below, so that one pass does not do it twice. A result of 2 is a
            // failed send; 3 only means there was nothing to send.
            if (bIdle && GetConnection(StreamConnection) == nullptr && SendPeerDeviceInfo() == 2)
            {
                bResult = false;
            }
        }
    }

    CStickyPtr<IInternetConnection> Connection;
    IInternetConnection* pConnection = GetConnection(Connection);
    if (pConnection == nullptr || pConnection->GetConnectionState() != ecsOpen)
    {
        return bResult;
    }
    // Zero stands for no message due and is tested again before sending.
    EMaintenanceMessageType emntType = static_cast<EMaintenanceMessageType>(0);
    // Both messages need a send pause of one interval; silence from the peer decides which one
    // goes out. A client at 60 seconds sends an alive message after 18 passes without a send, but
    // a test message if nothing has been received for 36.
    if (m_iTcpReceiveIdleTicks >= m_iKeepAliveIdle && m_iTicksSinceLastSend >= iInterval)
    {
        emntType = emntTestMessage;
    }
    else if (m_iTicksSinceLastSend >= iInterval)
    {
        emntType = emntAlive;
    }
    else if (m_bOutputReady)
    {
        if (SendPeerDeviceInfo() == 2)
        {
            bResult = false;
        }
        return bResult;
    }
    if (emntType != 0)
    {
        bool bSent = false;
        // A full send queue would only take the message apart from the stream; the next pass
        // tries again.
        if (pConnection->GetAvailableWriteQueueLength() != 0)
        {
            SMaintenanceMessage Message;
            Message.m_emntType = emntType;
            bSent = SendXmlMessage(Message, 0);
        }
        // A send skipped because of a full queue also counts as not sent, so the method then
        // returns false.
        bResult = bSent && bResult;
    }
    return bResult;
}

// Called when the link can take more output. The flag it sets is remembered, which lets
// QueueDeviceToSend announce a device at once instead of waiting for the next pass.
void CMessagingConnectionContext::HandleOutputReady()
{
    if (m_bEnding)
    {
        return;
    }
    m_bOutputReady = true;
    switch (m_cfConnectionFormat)
    {
        case ecfTvxXml:
        case ecfTvxBin:
        case ecfWebSocket:
            SendPeerDeviceInfo();
            break;
        case ecfHttp:
            // The pointer is copied once, so the test and the call use the same agent.
            if (IFileUploadAgent* pAgent = m_pUploadAgent)
            {
                pAgent->ContinueHttpUpload();
            }
            break;
        default:
            break;
    }
}

// Moves devices from the pending to the announced set while sending their messages. It returns 1
// if a device was sent, 2 if a send failed and the device went back to pending, and 3 if nothing
// was sent: no usable link, no manager, nothing pending or no messages built.
int CMessagingConnectionContext::SendPeerDeviceInfo()
{
    TVX_STATE_SCOPE("MCC::SPDI");
    bool bQueueEmpty;
    {
        CMutualExclusionLock Lock(m_QueueLock);
        bQueueEmpty = m_pQueueHead == nullptr;
    }
    CStickyPtr<IInternetConnection> Connection;
    CStickyPtr<IPacketsSender> Sender;
    // A stream peer takes a device when its connection has room; a datagram peer only when its
    // message list has drained.
    bool bCanSend = GetConnection(Connection) != nullptr ||
                    (GetPacketSender(Sender) != nullptr && bQueueEmpty) || m_iCarrier == emcFcm;
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (!bCanSend || GetManager(Manager) == nullptr)
    {
        return 3;
    }
    int iResult = 3;
    for (;;)
    {
        uint32_t uiDeviceId;
        {
            CMutualExclusionLock Lock(m_QueueLock);
            if (m_PendingDevices.empty())
            {
                break;
            }
            // Taken out under the lock, so two threads cannot pick the same device. The lock is
            // not held while the messages are built and sent.
            uiDeviceId = *m_PendingDevices.begin();
            m_PendingDevices.erase(m_PendingDevices.begin());
        }
        std::vector<std::string> Texts;
        // The device has already left the pending set and is not put back, so it is skipped until
        // QueueDeviceToSend is called for it again. The loop goes on with the next one.
        if (!Manager->BuildDeviceConfigMessagesForMonitor(uiDeviceId, Texts, this))
        {
            LogRecordIfEnabled(m_pLogger, ellError, L"Build Device Connection Messages Failure",
                               [&](SLogRecord& Record)
                               { Record.AddIntParameter(L"Device ID", static_cast<int32_t>(uiDeviceId)); });
            continue;
        }
        {
            // Marked before the send, so a QueueDeviceToSend call in the meantime does not queue
            // the device a second time. The failure branch below takes the mark back.
            CMutualExclusionLock Lock(m_QueueLock);
            m_AnnouncedDevices.insert(uiDeviceId);
        }
        if (!SendXmlTextMessages(Texts, DEVICE_MESSAGES_FLAGS))
        {
            LogRecordIfEnabled(m_pLogger, ellError, L"Send Device Connection Messages Failure",
                               [&](SLogRecord& Record)
                               { Record.AddIntParameter(L"Device ID", static_cast<int32_t>(uiDeviceId)); });
            // The peer did not get the device: it waits for the next chance instead of passing
            // for announced.
            {
                // Both sets change under one lock, so no other thread finds the device in neither
                // of them and reports or queues it wrongly.
                CMutualExclusionLock Lock(m_QueueLock);
                m_AnnouncedDevices.erase(uiDeviceId);
                m_PendingDevices.insert(uiDeviceId);
            }
            iResult = 2;
            break;
        }
        iResult = 1;
        // Other carriers get one device per call, which spreads the announcements over several
        // passes or output signals. For emcFcm the loop runs until nothing is pending or a send
        // fails.
        if (m_iCarrier != emcFcm)
        {
            break;
        }
    }
    return iResult;
}

// Returns 0 if the device is already announced, 1 if it was queued and announced within this call,
// 2 if it was queued and waits, and 3 if it was already waiting.
int CMessagingConnectionContext::QueueDeviceToSend(uint32_t uiDeviceId)
{
    TVX_STATE_SCOPE("MCC::QDTS");
    {
        CMutualExclusionLock Lock(m_QueueLock);
        // 0 tells the caller the peer knows the device, so what concerns it may be sent now.
        if (m_AnnouncedDevices.count(uiDeviceId) != 0)
        {
            return 0;
        }
        if (!m_PendingDevices.insert(uiDeviceId).second)
        {
            return 3;
        }
    }
    // The queue lock is released before this, as SendPeerDeviceInfo takes it itself. That call may
    // have sent a different device: with 5 already pending and 7 added, it can return 1 for 5, so
    // the announced set is checked for this one.
    if (m_bOutputReady && SendPeerDeviceInfo() == 1)
    {
        CMutualExclusionLock Lock(m_QueueLock);
        if (m_AnnouncedDevices.count(uiDeviceId) != 0)
        {
            return 1;
        }
    }
    return 2;
}

// Also true while the device's messages are still being sent, since the mark is set before the
// send and withdrawn if it fails.
bool CMessagingConnectionContext::IsDeviceAnnounced(uint32_t uiDeviceId)
{
    CMutualExclusionLock Lock(m_QueueLock);
    return m_AnnouncedDevices.count(uiDeviceId) != 0;
}

// From here on, MaintainConnection and HandleOutputReady do nothing, and ProcessConnection
// releases the links once the message list has been empty for three passes. A repeated call
// returns early, so it cannot restart that count.
void CMessagingConnectionContext::MarkEndingAfterRedirection()
{
    if (m_bEnding)
    {
        return;
    }
    m_bEnding = true;
    m_iEndingTicks = 0;
}

// All limits derive from one value and must change together. For 60 seconds the warning comes at
// 45; a client gets an interval of 18 and an idle limit of 36, a server 21 and 30. Fractions are
// cut off: 10 seconds gives a warning at 7.
void CMessagingConnectionContext::SetDisconnectionTime(int32_t iSeconds, bool bServerSide)
{
    m_iDisconnectionTime = iSeconds;
    m_iNearDisconnectionLimit = LimitOf(NEAR_DISCONNECTION_FACTOR, iSeconds);
    m_iKeepAliveInterval =
        LimitOf(bServerSide ? SERVER_KEEP_ALIVE_FACTOR : CLIENT_KEEP_ALIVE_FACTOR, iSeconds);
    m_iKeepAliveIdle =
        LimitOf(bServerSide ? SERVER_KEEP_ALIVE_IDLE_FACTOR : CLIENT_KEEP_ALIVE_IDLE_FACTOR, iSeconds);
}

void CMessagingConnectionContext::MarkLoggedIn()
{
    if (m_bLoggedIn)
    {
        return;
    }
    // Set before the call below, because ChangeDisconnectionTime on a server that is not logged in
    // would merely store the value again.
    m_bLoggedIn = true;
    if (m_iAskedDisconnectionTime > 0)
    {
        ChangeDisconnectionTime(m_iAskedDisconnectionTime);
    }
}

// Raises the disconnection time but never lowers it, up to an hour: with 60 in force, 30 is
// ignored and 5000 becomes 3600. On a server before login, the largest request is kept for
// MarkLoggedIn: 120 followed by 90 leaves 120.
void CMessagingConnectionContext::ChangeDisconnectionTime(int32_t iSeconds)
{
    if (iSeconds > MAXIMUM_DISCONNECTION_TIME)
    {
        iSeconds = MAXIMUM_DISCONNECTION_TIME;
    }
    if (m_bServerSide && !m_bLoggedIn)
    {
        // A stranger does not get to hold its conversation open for longer.
        m_iAskedDisconnectionTime = std::max(m_iAskedDisconnectionTime, iSeconds);
        return;
    }
    if (iSeconds <= m_iDisconnectionTime)
    {
        return;
    }
    SetDisconnectionTime(iSeconds, m_bServerSide);
    LogRecordIfEnabled(m_pLogger, ellInformation, L"Disconnection time change",
                       [&](SLogRecord& Record) { Record.AddIntParameter(L"Disconnection time", iSeconds); });
}

void CMessagingConnectionContext::AddConnectionDetailsToLog(SLogRecord& Record)
{
    Record.AddStringParameter(L"Interface", m_InterfaceName);
    Record.AddUtf8StringParameter(L"Local Address", m_LocalAddress);
    Record.AddIntParameter(L"Local Port", m_iLocalPort);
    Record.AddUtf8StringParameter(L"Remote Address", m_RemoteAddress);
}

// A warning of a link's beginning or end: its text, the conversation's addresses and the link's port.
void CMessagingConnectionContext::LogWithAddressesAndPort(const wchar_t* wszText, int32_t iPort, int iLevel)
{
    if (wszText == nullptr)
    {
        return;
    }
    LogRecordIfEnabled(m_pLogger, iLevel, wszText,
                       [&](SLogRecord& Record)
                       {
                           AddAddressParameters(Record);
                           Record.AddIntParameter(L"Port", iPort);
                       });
}

void CMessagingConnectionContext::LogReliableConnectionBeginning()
{
    // Routine: every connection has one.
    LogWithAddressesAndPort(L"Reliable Connection Beginning", m_iTcpPort, ellInformation);
    // These two flags pair a beginning with its ending: the first makes the next ending return
    // true, the second lets it write its log line again.
    m_bConnectionBegun = true;
    m_bEndingLogged = false;
}

// Returns whether a beginning came before this ending. After a beginning, the first call logs and
// returns true; a second one, or a refused connect following it, logs nothing and returns false.
bool CMessagingConnectionContext::LogReliableConnectionEnding()
{
    // A peer that refuses every connect ends each attempt: one line tells it.
    if (!m_bEndingLogged)
    {
        LogWithAddressesAndPort(L"Reliable Connection Ending", m_iTcpPort);
        m_bEndingLogged = true;
    }
    const bool bBegun = m_bConnectionBegun;
    m_bConnectionBegun = false;
    return bBegun;
}

void CMessagingConnectionContext::LogSessionBeginning(const wchar_t* wszText)
{
    LogWithAddressesAndPort(wszText, m_iDatagramPort);
}

// The smaller count wins, so the side heard from last decides: 40 passes on TCP and 3 on UDP give
// 3. An unused side just keeps counting up and does not hide the active one. The UDP count is read
// once, so the comparison and the result use the same value.
int32_t CMessagingConnectionContext::GetReceiveIdleTicks() const
{
    const int32_t iUdpTicks = m_iUdpReceiveIdleTicks;
    return m_iTcpReceiveIdleTicks < iUdpTicks ? m_iTcpReceiveIdleTicks : iUdpTicks;
}

} // namespace tvx
