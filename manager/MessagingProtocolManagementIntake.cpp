// The manager's connection events and datagram intake: TCP events find or make the conversation
// of their connection, datagrams become pool packets tried by the packet stream, the context, the
// legacy packet session and the tracker parser; and the server role's listeners.
#include <cstdio>
#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/ReentrantLock.h"
#include "foundation/StateScope.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/PendingRequestsMap.h"
#include "manager/network/ConnectionContextsVector.h"
#include "manager/network/ConnectionObjectsMap.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/seams/DownloadAgentsCollection.h"
#include "manager/seams/FCMDevicesMap.h"
#include "manager/seams/UploadAgentsCollection.h"
#include "manager/seams/WebServerExtensionsRegistry.h"
#include "platform/statereport/StateReport.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "transport/ConnectionsListener.h"
#include "transport/NetworkConnectionsProvider.h"
#include "transport/PacketsReceiver.h"
#include "transport/PacketsSender.h"
#include "transport/SocketConnectionsProvider.h"

namespace tvx
{

namespace
{

// Requester codes of the pool's packets (shown by its page).
constexpr uint32_t BUFFER_REQUESTER = 56;
// Marks a packet that ParsePacket takes itself when the listener lent none, and the one taken
// after an allocation recovery. BUFFER_REQUESTER marks the packets lent for receiving.
constexpr uint32_t DATAGRAM_REQUESTER = 59;
// Datagrams up to this length are dumped in hexadecimal when they cannot be read.
constexpr int HEX_DUMP_LIMIT = 40;

// The session bits are tested one by one, so a fragment may carry several. With 0x03,
// HandleFragmentPacket first begins the session and then ends it in the same call.
constexpr uint32_t FRAGMENT_SESSION_START = 0x01;
constexpr uint32_t FRAGMENT_SESSION_END = 0x02;
// Used in both directions: a peer sends it to end a session, and RejectInvalidContextPacket sends
// it to a peer whose datagram belongs to no conversation here.
constexpr uint32_t FRAGMENT_RESET = 0x10;

// Decides what ProcessStreamPacket claims. A type listed here never reaches ProcessContextPacket
// or ProcessLegacyPacket, so a new packet stream type has to be added here as well as to the
// enumeration.
bool IsPacketStreamType(EBinaryPacketType Type)
{
    switch (Type)
    {
        case ebptStreamData:
        case ebptStreamAck:
        case ebptStreamReset:
        case ebptStreamClientStart:
        case ebptStreamServerStart:
        case ebptStreamEnd:
        case ebptStreamMultiAck:
        case ebptStreamFeatures:
        case ebptStreamAlive:
            return true;
        default:
            return false;
    }
}

// A null text becomes an empty string, because std::string may not be built from a null pointer.
std::wstring ToWide(const char* szText)
{
    return szText != nullptr ? Utf8ToWide(std::string(szText)) : std::wstring();
}

// Writes two upper-case digits for each byte with no separator: the bytes 0x0A and 0xFF give
// "0AFF". A length of zero or less gives an empty text.
std::wstring HexDump(const uint8_t* pData, int iLength)
{
    std::wstring Text;
    for (int i = 0; i < iLength; ++i)
    {
        // A byte prints as exactly two digits, so with the terminator three of the four places are
        // used.
        wchar_t wszByte[4];
        std::swprintf(wszByte, 4, L"%02X", pData[i]);
        Text += wszByte;
    }
    return Text;
}

// Sends one packet to the sender of a datagram from the socket that received it.
bool AnswerSender(IPacketsReceiver* pReceiver, const char* szAddress, int iPort, SBinaryPacketFields& Packet)
{
    // The answer must leave from the socket the datagram came in on, since the peer expects it
    // from the address it wrote to. Without a receiver there is no such socket and nothing is
    // sent.
    if (pReceiver == nullptr)
    {
        return false;
    }
    // The sender is made for this one answer and held just until the function returns.
    CStickyPtr<IPacketsSender> Sender(pReceiver->CreateSender());
    if (!Sender || !Sender->SetTarget(szAddress, true, false, iPort))
    {
        return false;
    }
    // A short send counts as a failure: the result must equal the whole packet length.
    return Sender->Send(Packet.m_pPacketStart, Packet.m_iPacketLength, nullptr, 0) == Packet.m_iPacketLength;
}

} // namespace

// ---- Connection events ----

CMessagingConnectionContext* CMessagingProtocolManagement::StartAcceptedTcpContext(
    CStickyPtr<CMessagingConnectionContext>& Holder, const char* szHost, const char* szRemoteAddress,
    int iRemotePort, const char* szLocalAddress, IInternetConnection* pConnection,
    CSocketConnectionsProvider* pProvider)
{
    // Holder may come filled, when the set already had a conversation for this connection. That
    // one keeps its settings and its place in the set, and its protocol is started again;
    // otherwise a context is made and registered first.
    if (!Holder)
    {
        // The allocation does not throw, so a failure shows as an empty Holder and is handled by
        // the test below.
        Holder = CStickyPtr<CMessagingConnectionContext>(
            new (std::nothrow) AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        if (!Holder)
        {
            FatalProgramError("Context Allocation Failure");
            return nullptr;
        }
        Holder->SetServerConnection(false);
        Holder->SetDisconnectionTime(m_iDisconnectionTime, true);
        // The limits are atomics that can change while the engine runs. A relaxed read is enough,
        // as each value stands alone, and a later change is not applied here to a conversation
        // that was already made.
        Holder->SetLoginDeadline(m_iLoginDeadline.load(std::memory_order_relaxed));
        Holder->SetMinimumFrameRate(m_iMinimumFrameRate.load(std::memory_order_relaxed));
        if (m_pConnectionsSet != nullptr)
        {
            m_pConnectionsSet->AddContext(Holder.Get());
        }
    }
    Holder->StartTcpClientProtocol(this, pConnection, true, szHost, szRemoteAddress, iRemotePort, false,
                                   m_pLogger, pProvider, ecfTvxBin, false);
    // The start clears the local address; the event knows it.
    Holder->SetLocalAddressText(szLocalAddress != nullptr ? szLocalAddress : "");
    // The raw pointer is there for the caller's null test. Holder keeps the ownership and must
    // outlive its use.
    return Holder.Get();
}

// Finds the conversation that owns the connection and hands it the event. An accepted opening
// starts a conversation, while the opening of a connection made by this engine restarts the one
// that made it. Readable and writable events run under the processing lock, and a close goes to
// EndPeerEndedConversation. Where no conversation is found, the connection is disconnected, except
// on an accepted opening, which makes one, and on a close, which has nothing left to end.
void CMessagingProtocolManagement::ManageConnectionProtocol(bool bAccepted, const char* szHost,
                                                            const char* szRemoteAddress, int iRemotePort,
                                                            const char* szLocalAddress, int /*iLocalPort*/,
                                                            IInternetConnection* pConnection, int iEvent,
                                                            CSocketConnectionsProvider* pProvider)
{
    TVX_STATE_SCOPE("MPM::ManConProt");
    if (IsStopping() || pConnection == nullptr)
    {
        return;
    }
    // Held until the event has been dealt with, as the paths below can end the conversation that
    // uses the connection.
    CStickyPtr<IInternetConnection> ConnectionHolder(pConnection);
    CStickyPtr<CMessagingConnectionContext> Context;
    if (m_pConnectionsSet != nullptr)
    {
        // Leaves Context empty when no member has this connection. Each event below decides for
        // itself what that means.
        m_pConnectionsSet->FindContextByConnection(pConnection, Context);
    }
    const std::string Remote = szRemoteAddress != nullptr ? szRemoteAddress : "";
    switch (iEvent)
    {
        case eceOpened:
        {
            if (bAccepted)
            {
                if (StartAcceptedTcpContext(Context, szHost, szRemoteAddress, iRemotePort, szLocalAddress,
                                            pConnection, pProvider) == nullptr)
                {
                    // Without a conversation nobody would read from the connection, so it is
                    // closed at once.
                    pConnection->Disconnect();
                    return;
                }
                Context->SetRemoteAddress(Remote, iRemotePort);
                Context->LogReliableConnectionBeginning();
                // Runs once the new conversation is in the set with its address known. The
                // conversation is passed along so that it is kept out of the count and cannot be
                // chosen as the one to end.
                MakeRoomForStranger(Context.Get(), Remote);
                return;
            }
            if (Context.Get() == nullptr)
            {
                // A connection this engine opened belongs to the conversation that opened it. Without
                // it (ended while the connection came up) nobody owns it: it is closed rather than
                // taken for a new conversation, which would speak outside the layers its owner had
                // put on it (a TLS session among them).
                LogRecordIfEnabled(m_pLogger, ellWarning,
                                   L"Failed to find connection context of opened connection",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddPointerParameter(L"Connection", pConnection);
                                       Record.AddUtf8TextParameter(L"Address", Remote.c_str());
                                   });
                pConnection->Disconnect();
                return;
            }
            // Declared outside the locked block so that the removal from the set happens after the
            // processing lock has been released.
            bool bScheduled;
            {
                // A connection this engine opened came up again: its conversation starts over on it
                // (RestartOnOpenConnection says who starts it on an opening), unless the conversation
                // was ended while this event was on its way; its end is final.
                CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
                // Tested under the processing lock, together with the restart below, so that an
                // end made under the same lock cannot slip in between the two.
                if (!Context->IsActive())
                {
                    pConnection->Disconnect();
                    return;
                }
                Context->SetRemoteAddress(Remote, iRemotePort);
                bScheduled = Context->RestartOnOpenConnection(pConnection);
            }
            // A false result means no start was scheduled. The conversation would then sit in the
            // set with nothing to drive it, so it is taken out.
            if (!bScheduled && m_pConnectionsSet != nullptr)
            {
                m_pConnectionsSet->RemoveContext(Context.Get());
            }
            return;
        }
        case eceReadable:
        case eceWritable:
            // A readiness event that nobody owns cannot be served: no one would read the bytes or
            // supply more of them. The connection is closed instead of being left open.
            if (Context.Get() == nullptr)
            {
                LogRecordIfEnabled(m_pLogger, ellWarning,
                                   iEvent == eceReadable ? L"Failed to find connection context to read"
                                                         : L"Failed to find connection context to write",
                                   [&](SLogRecord& Record)
                                   { Record.AddPointerParameter(L"Connection", pConnection); });
                pConnection->Disconnect();
                return;
            }
            {
                // The same lock is taken by the datagram intake and by the opening event, so one
                // conversation handles one piece of input at a time, whichever transport brought
                // it.
                CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
                if (iEvent == eceReadable)
                {
                    Context->Conversation();
                }
                else
                {
                    // A held response goes on as the socket drains, and a conversation that asked
                    // to end after it ends with its last byte rather than at the next upkeep.
                    if (!Context->IsBinaryFormat() && Context->FinishEndAfterSending())
                    {
                        return;
                    }
                    if (m_pWebServerExtensions != nullptr)
                    {
                        // The web extension goes first, so that what it adds to the response can
                        // leave with the output step below. Reading on comes last, since the next
                        // request has to wait until the response before it is out.
                        m_pWebServerExtensions->HandleConnectionWritable(Context.Get());
                    }
                    // Guest monitor channels flush their own buffers once they exist.
                    Context->HandleOutputReady();
                    // Pipelined requests that waited for the response read on once it has gone.
                    Context->ReadOnAfterResponse();
                }
            }
            return;
        // A close without a conversation is ordinary, for example when this side ended it first,
        // so it is neither logged nor answered.
        case eceClosed:
            if (Context.Get() == nullptr)
            {
                return;
            }
            {
                // Tells whether the connection ever got as far as a logged beginning. For a
                // connection this engine opened, false passes a null connection on, and
                // EndPeerEndedConversation then skips the immediate Reconnect. An accepted
                // conversation passes the connection either way, but its path does not use it.
                bool bBegun = false;
                {
                    // Released again before the conversation is ended: EndPeerEndedConversation
                    // takes the lock itself on the paths that need it.
                    CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
                    bBegun = Context->LogReliableConnectionEnding();
                }
                // The conversation ends whatever its handshake reached: the end is not gated on the
                // connected state, which only the peer's "Node Attributes" sets. A connection that
                // never opened (its peer refused it) is not tried again at once, which would spin
                // while the peer is away: the upkeep tries again at its reconnection pace.
                EndPeerEndedConversation(Context.Get(), EPeerEnd::ConnectionClosed,
                                         bBegun || Context->IsServerSide() ? pConnection : nullptr);
            }
            return;
        default:
            return;
    }
}

// Keeps the number of accepted binary conversations that have not logged in within two limits, one
// for an address and one in total, by ending at most one old conversation for each new one. A
// limit of zero or less is switched off. With a limit of 3 and three already waiting, 3 >= 3 ends
// the oldest, and the two left plus the new one make three again.
void CMessagingProtocolManagement::MakeRoomForStranger(CMessagingConnectionContext* pNew,
                                                       const std::string& Address)
{
    TVX_STATE_SCOPE("MPM::MRFS");
    const int32_t iPerAddress = m_iStrangersPerAddress.load(std::memory_order_relaxed);
    const int32_t iTotal = m_iStrangersTotal.load(std::memory_order_relaxed);
    // With both limits off the set is not even copied, so the check costs nothing.
    if (m_pConnectionsSet == nullptr || (iPerAddress <= 0 && iTotal <= 0))
    {
        return;
    }
    // The set keeps its members in the order they came: the first found is the oldest.
    CConnectionContextsVector Snapshot(*m_pConnectionsSet, pNew);
    // Raw pointers into Snapshot, which lives until the method returns; they must not be kept
    // beyond it.
    CMessagingConnectionContext* pOldestOfAddress = nullptr;
    CMessagingConnectionContext* pOldest = nullptr;
    int32_t iOfAddress = 0;
    int32_t iAll = 0;
    for (size_t i = 0; i < Snapshot.GetCount(); ++i)
    {
        CMessagingConnectionContext* pContext = Snapshot[i];
        // Conversations this engine opened are its own choice and do not count, nor do those
        // already ended.
        if (!pContext->IsServerSide() || !pContext->IsActive())
        {
            continue;
        }
        // A conversation being processed right now is not idle: it is left out rather than waited for.
        CMutualExclusionLock Lock(pContext->GetProcessingLock(), 0);
        // The login state is read under the lock, so it cannot change halfway through a login
        // step. The lock is released at the end of each pass, hence no conversation is locked when
        // one is ended below.
        if (!Lock.IsLocked() || pContext->IsLoggedIn() || !pContext->IsBinaryFormat())
        {
            continue;
        }
        ++iAll;
        // Set by the first conversation that passes the tests and then left alone; as the set is
        // in order of arrival, that is the oldest.
        pOldest = pOldest != nullptr ? pOldest : pContext;
        // The address texts are compared as they stand and the port plays no part, so several
        // connections from one host count together.
        if (pContext->GetRemoteAddressText() == Address)
        {
            ++iOfAddress;
            pOldestOfAddress = pOldestOfAddress != nullptr ? pOldestOfAddress : pContext;
        }
    }
    // The new conversation counts as one more.
    CMessagingConnectionContext* pEnd = nullptr;
    // The limit of the address is tried first, so an address that has used up its share loses its
    // own oldest conversation and not somebody else's. With limits of 3 and 10, and 3 waiting from
    // the address among 10 in all, that single end brings both counts back: 2 + 1 and 9 + 1.
    if (iPerAddress > 0 && iOfAddress >= iPerAddress)
    {
        pEnd = pOldestOfAddress;
    }
    else if (iTotal > 0 && iAll >= iTotal)
    {
        pEnd = pOldest;
    }
    // Neither limit was reached, so there is room without ending anything.
    if (pEnd == nullptr)
    {
        return;
    }
    LogRecordIfEnabled(m_pLogger, ellDebug, L"Oldest conversation before login ended for a new one",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"Of the address", iOfAddress);
                           Record.AddIntParameter(L"In all", iAll);
                       });
    m_pConnectionsSet->DisconnectContext(pEnd);
}

// Who opened the conversation decides the outcome. An accepted one is ended for good, as its peer
// is the one to come back. One that this engine opened is ended for good by a disconnect order
// alone; after a closed connection it reconnects, and after an ended session it starts again. The
// connection in pClosed is used just for the reconnection and may be null.
void CMessagingProtocolManagement::EndPeerEndedConversation(CMessagingConnectionContext* pContext,
                                                            EPeerEnd eEnd, IInternetConnection* pClosed)
{
    TVX_STATE_SCOPE("MPM::EPEC");
    if (pContext == nullptr)
    {
        return;
    }
    const bool bAccepted = pContext->IsServerSide();
    // An order to disconnect is followed by the side that opened the conversation. On an accepted
    // one it changes nothing.
    if (bAccepted && eEnd == EPeerEnd::DisconnectOrder)
    {
        return;
    }
    if (bAccepted || eEnd == EPeerEnd::DisconnectOrder)
    {
        // Disconnect tells the conversation's departures once (HandleConnectionTermination, which
        // also drops its web-extension entry), stops its re-sends and its upkeep; the set lets it go
        // at once rather than at its next upkeep.
        if (m_pConnectionsSet != nullptr)
        {
            m_pConnectionsSet->DisconnectContext(pContext);
        }
        else
        {
            pContext->Disconnect();
        }
        return;
    }
    // The intake of a plain UDP session's end holds the lock already.
    CReentrantLock Lock(pContext->GetProcessingLock());
    if (eEnd == EPeerEnd::ConnectionClosed)
    {
        // The departure is told to the other tables just when the report returns true, while the
        // reconnection below is asked for either way.
        if (pContext->ReportConnectionStatus(false))
        {
            HandleConnectionTermination(pContext);
        }
        // Null when the connection never came up. The conversation then stays in the set and waits
        // for its upkeep to try again.
        if (pClosed != nullptr)
        {
            pClosed->Reconnect();
        }
        return;
    }
    // The termination runs first whatever the count is, and its false result, given while the
    // manager stops, forbids a restart. The count then holds back a conversation that hardly
    // began: with 0 or 1 datagrams sent it stops here, with 2 it goes on. Otherwise a peer that
    // answers an opening with an end could set off one immediate restart after another.
    if (!HandleConnectionTermination(pContext) || pContext->GetDatagramsSent() <= 1)
    {
        return;
    }
    CStickyPtr<IInternetConnection> Connection;
    // With a connection, disconnecting it is enough at this point. Without one, as on plain UDP,
    // no connection is there to bring a close event, so the steps below do the work themselves.
    if (pContext->GetConnection(Connection) != nullptr)
    {
        Connection->Disconnect();
    }
    else
    {
        // The end is reported before the reset, while the state it reports on is still there, and
        // the new start is scheduled last so that it finds a conversation already reset.
        pContext->ReportConnectionStatus(false);
        pContext->ResetConversation();
        pContext->ScheduleStartClientConversation();
    }
}

// Tells the tables that may refer to this context that it is gone. The result answers one question
// for the callers: may the conversation begin again? It is false for a null context and whenever
// the manager is stopping, and both EndPeerEndedConversation and HandleFragmentPacket give up
// their restart on it.
bool CMessagingProtocolManagement::HandleConnectionTermination(CMessagingConnectionContext* pContext)
{
    TVX_STATE_SCOPE("MPM::HCT");
    if (pContext == nullptr)
    {
        return false;
    }
    // The entry holds the whole context: it goes wherever an accepted conversation ends (the engine's
    // own ends included), also while the manager stops.
    if (pContext->IsServerSide() && m_pWebServerExtensions != nullptr)
    {
        m_pWebServerExtensions->RemoveContext(pContext);
    }
    // From here on the other parts may be shutting down as well, so they are no longer called.
    if (IsStopping())
    {
        return false;
    }
    std::string TargetName;
    // The entry is filed under the target name, so a conversation that never learned one has
    // nothing to remove.
    if (m_pConnectionObjects != nullptr && pContext->GetTargetName(TargetName))
    {
        m_pConnectionObjects->RemoveObject(TargetName);
    }
    HandleMonitorConnectionTermination(pContext);
    HandleDevicesConnectionTermination(pContext);
    if (m_pUploadAgents != nullptr)
    {
        m_pUploadAgents->HandleConnectionTermination(pContext);
    }
    if (m_pDownloadAgents != nullptr)
    {
        m_pDownloadAgents->HandleConnectionTermination(pContext);
    }
    if (m_pPendingRequests != nullptr)
    {
        m_pPendingRequests->HandleConnectionDisconnected(pContext);
    }
    // Sent after monitors, devices, transfers and pending requests have been told, so a handler
    // that reacts to the notice meets tables that have already dealt with the departure.
    SendNodeConnectionNotificationToMonitorHandlers(pContext, false);
    if (m_pFCMDevices != nullptr)
    {
        m_pFCMDevices->HandleConnectionTermination(pContext);
    }
    // Asked again because a stop may have begun during the calls above, and a conversation must
    // not be restarted then.
    return !IsStopping();
}

// ---- Datagrams ----

IReturnablePacket* CMessagingProtocolManagement::AllocatePacketBuffer(uint8_t** ppData, int* piSize)
{
    // The first half of a lend that ParsePacket completes: the packet returned here comes back to
    // it as pReturnable, and ParsePacket gives it back to the pool or hands it on. The caller must
    // pass it back even if no data arrived.
    TVX_STATE_SCOPE("MPM::APB");
    if (ppData == nullptr || piSize == nullptr)
    {
        return nullptr;
    }
    SBinaryPacketFields* pPacket = AllocateBinaryPacket(BUFFER_REQUESTER);
    // An empty pool is not treated here. When the datagram arrives without a lent packet,
    // ParsePacket tries the pool again and runs the recovery if that fails too.
    if (pPacket == nullptr)
    {
        return nullptr;
    }
    // A datagram longer than the entry's buffer (a packet stream's large Data packet) gets the
    // entry's large buffer, made once and kept for its later lends.
    *ppData = pPacket->PrepareReceiveBuffer(piSize);
    // The entry has no usable buffer, so it is given back at once. The caller gets null in both
    // places and owes nothing.
    if (*ppData == nullptr)
    {
        pPacket->ReturnToPool();
        return nullptr;
    }
    return pPacket;
}

// Takes over the lent packet on every path. A datagram that parses is offered in turn to the
// packet stream, the conversation and the legacy session types, and the first to accept it ends
// the search. One that does not parse is tried as a tracker's, then logged and dropped. The packet
// goes back to the pool unless a handler has cleared bReturnPacket to keep it.
void CMessagingProtocolManagement::ParsePacket(IPacketsReceiver* pReceiver,
                                               INetworkConnectionsProvider* pProvider,
                                               const char* szSenderAddress, int iSenderPort, uint8_t* pData,
                                               int iLength, IReturnablePacket* pReturnable)
{
    TVX_STATE_SCOPE("MPM::ProcPacket");
    const char* szSender = szSenderAddress != nullptr ? szSenderAddress : "";
    // The listener lends only our own pool packets.
    auto* pPacket = static_cast<SBinaryPacketFields*>(pReturnable);
    // Nothing was received, but the lent packet still has to be given back or the pool would lose
    // it.
    if (pData == nullptr || iLength <= 0)
    {
        if (pPacket != nullptr)
        {
            pPacket->ReturnToPool();
        }
        return;
    }
    // Empty texts stand in for a missing receiver, so the lookup below is never passed null texts.
    const char* szLocalAddress = pReceiver != nullptr ? pReceiver->GetLocalAddress() : "";
    const wchar_t* wszInterface = pReceiver != nullptr ? pReceiver->GetInterfaceName() : L"";
    if (pPacket == nullptr)
    {
        pPacket = AllocateBinaryPacket(DATAGRAM_REQUESTER);
    }
    CStickyPtr<CMessagingConnectionContext> Context;
    if (m_pConnectionsSet != nullptr)
    {
        m_pConnectionsSet->FindDatagramContext(pProvider, wszInterface, szLocalAddress, szSender, iSenderPort,
                                               iLength, Context);
    }
    if (pPacket == nullptr)
    {
        // Null even after the recovery means there is nothing to parse into, and the datagram is
        // dropped. The peer has to send it again if it matters.
        pPacket = RecoverFromAllocationFailure(pData, iLength);
        if (pPacket == nullptr)
        {
            return;
        }
    }
    // The engine's own format is tried before the tracker's, so a datagram that is valid in it is
    // never offered to the tracker parser.
    const int iResult = pPacket->Parse(pData, iLength);
    if (iResult != eppValid)
    {
        // A tracker's next datagram finds the conversation its first one made.
        if (!HandleTrackerDatagram(pReceiver, pProvider, szSender, iSenderPort, Context.Get(), pData,
                                   iLength))
        {
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Invalid packet received",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddUtf8TextParameter(L"Sender address", szSender);
                                   Record.AddIntParameter(L"Sender port", iSenderPort);
                                   // The type is the fourth byte, so at least four bytes are
                                   // needed; a datagram of three logs 0. The byte is logged as a
                                   // signed value: 0xFF shows as -1.
                                   Record.AddIntParameter(L"Type",
                                                          iLength > 3 ? static_cast<int8_t>(pData[3]) : 0);
                                   Record.AddIntParameter(L"Size", iLength);
                                   Record.AddIntParameter(L"Error", iResult);
                                   if (iLength <= HEX_DUMP_LIMIT)
                                   {
                                       Record.AddStringParameter(L"Buffer", HexDump(pData, iLength));
                                   }
                               });
        }
        // Must come after the tracker and the log: pData can lie in this packet's own buffer,
        // which another thread may reuse as soon as the packet is back in the pool.
        pPacket->ReturnToPool();
        return;
    }
    // The packet is given back by default. A handler that keeps it, or will return it itself, sets
    // this to false; forgetting that would put a packet still in use back into the pool.
    bool bReturnPacket = true;
    {
        CMessagingConnectionContext* pContext = Context.Get();
        if (pContext != nullptr)
        {
            // Locked by hand because there may be no conversation. The matching Unlock is at the
            // end of this block, so a return added in between would leave the conversation locked
            // for good.
            pContext->GetProcessingLock().Lock(INFINITE_TIMEOUT);
        }
        if (!ProcessStreamPacket(pReceiver, pProvider, szSender, iSenderPort, pContext, pPacket,
                                 &bReturnPacket))
        {
            // A conversation that runs over a packet stream takes no plain datagrams: neither
            // ProcessContextPacket nor ProcessLegacyPacket sees the packet, and it simply goes
            // back to the pool.
            const bool bStream = pContext != nullptr && pContext->HasPacketStream();
            if (pContext == nullptr || bStream || !ProcessContextPacket(pContext, pPacket, &bReturnPacket))
            {
                // The rejection is for senders without a conversation. A packet that a known
                // conversation cannot use is dropped without an answer, so one odd packet does not
                // reset a session that works.
                if (!bStream &&
                    !ProcessLegacyPacket(pReceiver, pProvider, szSender, iSenderPort, pContext, pPacket,
                                         &bReturnPacket) &&
                    pContext == nullptr)
                {
                    RejectInvalidContextPacket(pReceiver, szSender, iSenderPort, pPacket->m_bptPacketType,
                                               iLength);
                }
            }
        }
        if (bReturnPacket)
        {
            pPacket->ReturnToPool();
        }
        if (pContext != nullptr)
        {
            // Context still holds the conversation here, so the lock exists even if a handler has
            // just removed the conversation from the set.
            pContext->GetProcessingLock().Unlock();
        }
    }
}

// Makes room when the pool is exhausted, at the price of the remote clients: it disconnects them,
// collects lost packets and tries the allocation once more. The data is read just for the log.
// Null means the datagram cannot be handled.
SBinaryPacketFields* CMessagingProtocolManagement::RecoverFromAllocationFailure(const uint8_t* pData,
                                                                                int iLength)
{
    // The level is read once at the start, and the closing report depends on that value even if
    // the level changes during the recovery.
    const bool bLogged = IsLogLevelEnabled(m_pLogger, ellError);
    LogRecordIfEnabled(m_pLogger, ellError, L"Process Packet: binary pool allocation failure",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"Length", iLength);
                           if (iLength > 3)
                           {
                               Record.AddIntParameter(L"Type", static_cast<int8_t>(pData[3]));
                           }
                       });
    // The exchange clears the flag as it reads it, so of several threads that fail together one
    // writes the long dump. The pool is tested first, so without a pool the flag stays set.
    if (m_pPacketsPool != nullptr && m_bPoolDumpPending.exchange(false, std::memory_order_acq_rel))
    {
        m_pPacketsPool->LogPool(m_pLogger);
    }
    const int iDisconnected = DisconnectAllRemoteClients();
    const int32_t iRecovered = ReturnLostPackets();
    SBinaryPacketFields* pPacket = nullptr;
    // If nothing was disconnected or recovered, the pool is as empty as before and a second
    // attempt would be pointless.
    if (iDisconnected + iRecovered > 0)
    {
        pPacket = AllocateBinaryPacket(DATAGRAM_REQUESTER);
    }
    if (bLogged)
    {
        SLogRecord Record(L"Packet allocation error recovery report");
        Record.AddIntParameter(L"Disconnected", iDisconnected);
        Record.AddIntParameter(L"Recovered", iRecovered);
        Record.Send(m_pLogger, ellError);
    }
    return pPacket;
}

// Returns true for every packet stream type, also when nothing could be done with it, so that such
// a packet is never read as a conversation or legacy packet. False just means that the type
// belongs to others.
bool CMessagingProtocolManagement::ProcessStreamPacket(IPacketsReceiver* pReceiver,
                                                       INetworkConnectionsProvider* pProvider,
                                                       const char* szSender, int iSenderPort,
                                                       CMessagingConnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket, bool* pbReturnPacket)
{
    TVX_STATE_SCOPE("MPM::ProcStreamPack");
    const EBinaryPacketType Type = pPacket->m_bptPacketType;
    if (!IsPacketStreamType(Type))
    {
        return false;
    }
    // A context handed the packet owns it from then on: it keeps a stored Data packet and gives
    // every other one back itself, so the intake must not give it back again.
    if (pContext != nullptr)
    {
        *pbReturnPacket = false;
        pContext->HandleConnectionPacket(pPacket, nullptr);
        return true;
    }
    // A reset that matches no conversation is not answered. If it were, two sides that had both
    // lost the session could go on sending each other resets.
    if (Type == ebptStreamReset)
    {
        return true;
    }
    if (Type == ebptStreamClientStart)
    {
        // The format is left unknown at this point, unlike in a fragment session, which starts as
        // ecfTvxBin. If the start fails the packet stays with the intake, which gives it back.
        CStickyPtr<CMessagingConnectionContext> Context =
            StartDatagramSession(pReceiver, pProvider, szSender, iSenderPort, ecfUnknown,
                                 L"Binary Packet Stream Session Beginning");
        if (Context)
        {
            *pbReturnPacket = false;
            // The intake found no conversation and so locked none. The new one is already in the
            // set, where other threads can find it, so it has to be locked before it handles its
            // first packet.
            CMutualExclusionLock Lock(Context->GetProcessingLock(), INFINITE_TIMEOUT);
            Context->HandleConnectionPacket(pPacket, nullptr);
        }
        return true;
    }
    // Kept for the log, since the received packet is rewritten below into its own answer. Fields
    // that are not overwritten stay as the peer sent them.
    const EBinaryPacketType Original = Type;
    pPacket->m_bptPacketType = ebptStreamReset;
    pPacket->m_iPayloadLength = 0;
    pPacket->m_bPayloadInline = true;
    if (pPacket->CreatePacketFromInfo())
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Sending packet stream reset due to missing context",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Original-Type", Original); });
        // Sent before the method returns, while the packet is still ours: pbReturnPacket was left
        // true, so the intake puts it back into the pool afterwards.
        AnswerSender(pReceiver, szSender, iSenderPort, *pPacket);
    }
    else
    {
        LogRecordIfEnabled(m_pLogger, ellWarning, L"Stream reset packet creation failure",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Original-Type", Original); });
    }
    return true;
}

// Makes a conversation for a sender that has none. It joins the set only after its preparation
// succeeded, so no other thread finds it half made. An empty result means it could not be made or
// prepared. The result is not locked: a caller that goes on to use it takes the processing lock
// itself.
CStickyPtr<CMessagingConnectionContext> CMessagingProtocolManagement::StartDatagramSession(
    IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSender,
    int iSenderPort, int32_t iFormat, const wchar_t* wszLogText)
{
    CStickyPtr<CMessagingConnectionContext> Context(
        new (std::nothrow) AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    if (!Context)
    {
        FatalProgramError("Context Allocation Failure");
        return Context;
    }
    if (!PrepareDatagramSession(Context.Get(), pReceiver, pProvider, szSender, iSenderPort, iFormat))
    {
        // The context never joined the set, so neither its upkeep nor DisconnectContext will clean
        // it up. Its resources are released here before the last hold goes.
        Context->ReleaseResources();
        return CStickyPtr<CMessagingConnectionContext>();
    }
    // The time limits are set before the context joins the set, so whoever finds it there sees
    // them in force.
    Context->SetDisconnectionTime(m_iDisconnectionTime, true);
    Context->SetLoginDeadline(m_iLoginDeadline.load(std::memory_order_relaxed));
    if (m_pConnectionsSet != nullptr)
    {
        m_pConnectionsSet->AddContext(Context.Get());
    }
    MakeRoomForStranger(Context.Get(), szSender != nullptr ? szSender : "");
    Context->LogSessionBeginning(wszLogText);
    return Context;
}

// Serves a new context and also one that HandleFragmentPacket restarts in place, so it sets the
// protocol, the local address and the sender anew each time. False means that no packet sender
// could be opened and the conversation cannot answer.
bool CMessagingProtocolManagement::PrepareDatagramSession(CMessagingConnectionContext* pContext,
                                                          IPacketsReceiver* pReceiver,
                                                          INetworkConnectionsProvider* pProvider,
                                                          const char* szSender, int iSenderPort,
                                                          int32_t iFormat)
{
    // The sender's address serves as both host name and remote address, as a datagram brings no
    // name.
    pContext->StartUdpClientProtocol(this, true, szSender, szSender, iSenderPort, m_pLogger, pProvider,
                                     iFormat);
    if (pReceiver != nullptr)
    {
        // Answers leave from the listener the peer wrote to.
        pContext->SetLocalAddressAndDatagramPort(pReceiver->GetLocalAddress(), pReceiver->GetPort());
        pContext->SetInterfaceName(pReceiver->GetInterfaceName());
        CStickyPtr<IPacketsSender> Sender(pReceiver->CreateSender());
        pContext->SetPacketSender(Sender.Get());
    }
    bool bOpened = false;
    // The out value is required by the call but not used; the result alone decides.
    return pContext->InitPacketSender(&bOpened);
}

// Handles the datagram types that work without a packet stream, some of them without a
// conversation. True means the packet needs no further answer, which keeps ParsePacket from
// rejecting it a second time. The packet is not kept here: pbReturnPacket is left as it is and the
// intake gives the packet back.
bool CMessagingProtocolManagement::ProcessLegacyPacket(IPacketsReceiver* pReceiver,
                                                       INetworkConnectionsProvider* pProvider,
                                                       const char* szSender, int iSenderPort,
                                                       CMessagingConnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket, bool* pbReturnPacket)
{
    TVX_STATE_SCOPE("MPM::ProcLegPack");
    // Type 12 has no name of its own; like 17 it asks for nothing.
    constexpr uint32_t TYPE_12 = 12;
    // Tested ahead of the switch because the enumeration has no name to use as a case label.
    if (static_cast<uint32_t>(pPacket->m_bptPacketType) == TYPE_12)
    {
        return true;
    }
    switch (pPacket->m_bptPacketType)
    {
        case ebptConnectionToken:
            HandleTokenPacket(pReceiver, szSender, iSenderPort, pContext, pPacket);
            return true;
        case ebptDatagramProbeAnswer:
            return true;
        case ebptRawMessage:
            // A raw message goes to the same handler as a fragment. The fields it does not use are
            // cleared first, so that no leftover values are taken for flags or for sequence and
            // acknowledgement numbers.
            pPacket->m_uiFlags = 0;
            pPacket->m_uiSequenceNumber = 0;
            pPacket->m_uiAckSerialNumber = 0;
            if (pContext != nullptr)
            {
                pContext->HandleCompressedMessagePacket(pPacket);
            }
            else
            {
                LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Packet Message Ignored");
                RejectInvalidContextPacket(pReceiver, szSender, iSenderPort, pPacket->m_bptPacketType,
                                           pPacket->m_iPacketLength);
            }
            return true;
        case ebptDatagramProbe:
        {
            // The answer needs no conversation and carries no payload. It is a packet of its own,
            // given back below whether or not it was built and sent, while the probe itself goes
            // back through the intake.
            SBinaryPacketFields* pAnswer = AllocateBinaryPacket(ebptDatagramProbeAnswer);
            if (pAnswer != nullptr)
            {
                pAnswer->m_bptPacketType = ebptDatagramProbeAnswer;
                pAnswer->m_iPayloadLength = 0;
                if (pAnswer->CreatePacketFromInfo())
                {
                    AnswerSender(pReceiver, szSender, iSenderPort, *pAnswer);
                }
                pAnswer->ReturnToPool();
            }
            return true;
        }
        case ebptMessageFragment:
            HandleFragmentPacket(pReceiver, pProvider, szSender, iSenderPort, pContext, pPacket);
            return true;
        default:
            (void)pbReturnPacket;
            // ParsePacket rejects the packet after this if the sender has no conversation.
            return false;
    }
}

// Runs the plain fragment session: a start flag begins a conversation or restarts the present one,
// a reset or end flag ends it, and everything else is message data. pContext arrives locked by the
// intake or is null. A conversation made here is locked here and unlocked at the end.
void CMessagingProtocolManagement::HandleFragmentPacket(IPacketsReceiver* pReceiver,
                                                        INetworkConnectionsProvider* pProvider,
                                                        const char* szSender, int iSenderPort,
                                                        CMessagingConnectionContext* pContext,
                                                        SBinaryPacketFields* pPacket)
{
    const uint32_t uiFlags = pPacket->m_uiFlags;
    // Starts out holding the conversation the intake found, and is replaced when a new one is
    // made. Comparing it with pContext at the end shows which of the two it was.
    CStickyPtr<CMessagingConnectionContext> Context(pContext);
    if ((uiFlags & FRAGMENT_SESSION_START) != 0)
    {
        // Applies to the start of a session. Fragments without the start flag are not tested
        // against this setting.
        if (!m_bAcceptInsecure)
        {
            LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Insecure packet connection ignored");
            return;
        }
        if (pContext != nullptr)
        {
            // False while the manager stops; the old conversation is then not begun again.
            if (!HandleConnectionTermination(pContext))
            {
                return;
            }
            // A new conversation begins in place; the old one is reported ended first.
            pContext->ReportConnectionStatus(false);
            // On failure the packet is dropped here, so its data does not reach a conversation
            // that has no means of answering.
            if (!PrepareDatagramSession(pContext, pReceiver, pProvider, szSender, iSenderPort, ecfTvxBin))
            {
                return;
            }
            pContext->LogSessionBeginning(L"Traditional Packet Session Restarting");
        }
        else
        {
            Context = StartDatagramSession(pReceiver, pProvider, szSender, iSenderPort, ecfTvxBin,
                                           L"Traditional Packet Session Beginning");
            if (!Context)
            {
                return;
            }
            // From here to the Unlock at the end no return may be added, or the new conversation
            // would stay locked.
            Context->GetProcessingLock().Lock(INFINITE_TIMEOUT);
        }
        // The datagram that began the session is what its address may be answered for.
        Context->CreditDatagramReceived(pPacket->m_iPacketLength);
    }
    CMessagingConnectionContext* pTarget = Context.Get();
    if (pTarget == nullptr)
    {
        // A reset for an unknown conversation gets no reply, as the reply would itself be a reset.
        // Other fragments are rejected, which tells the peer that its session is gone.
        if ((uiFlags & FRAGMENT_RESET) == 0)
        {
            RejectInvalidContextPacket(pReceiver, szSender, iSenderPort, pPacket->m_bptPacketType,
                                       pPacket->m_iPacketLength);
        }
        return;
    }
    if ((uiFlags & FRAGMENT_RESET) != 0)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"Reset packet received");
    }
    if ((uiFlags & FRAGMENT_SESSION_END) != 0)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"End Session packet received");
    }
    // Either flag ends the conversation, and both together end it once: with 0x12 both texts are
    // logged, but there is a single call.
    if ((uiFlags & (FRAGMENT_RESET | FRAGMENT_SESSION_END)) != 0)
    {
        EndPeerEndedConversation(pTarget, EPeerEnd::SessionEnded);
    }
    else
    {
        // The fragment that began the session comes through here too, so the message data it
        // carries is not lost.
        pTarget->HandleCompressedMessagePacket(pPacket);
    }
    // Differs just when the conversation was made above. One passed in by the intake is unlocked
    // by the intake, and unlocking it here as well would release it too early.
    if (pTarget != pContext)
    {
        pTarget->GetProcessingLock().Unlock();
    }
}

// Ties a datagram path to a conversation that already exists. The token in the packet, not the
// sender's address, names the owner, because the datagrams may come from an address or port the
// owner has not seen yet.
void CMessagingProtocolManagement::HandleTokenPacket(IPacketsReceiver* pReceiver, const char* szSender,
                                                     int iSenderPort, CMessagingConnectionContext* pContext,
                                                     SBinaryPacketFields* pPacket)
{
    CStickyPtr<CMessagingConnectionContext> Owner;
    if (m_pConnectionsSet != nullptr)
    {
        m_pConnectionsSet->FindContextByToken(pPacket->m_uiConnectionToken, Owner);
    }
    LogReceivedStreamPacket(Owner ? ellDebug : ellWarning,
                            Owner ? L"Connection token test packet received" : L"Connection token rejected",
                            szSender, iSenderPort, Owner.Get() != nullptr);
    // An unknown token is logged and dropped. No answer goes out, so the sender learns nothing
    // from trying one.
    if (!Owner)
    {
        LogMessageTextIfEnabled(m_pLogger, ellWarning, L"No context match for token");
        return;
    }
    // The sender's address may already have a UDP conversation of its own. It gives way to the
    // token's owner, or later datagrams from that address could still be taken for the old one.
    // The owner itself is spared by the comparison.
    if (pContext != nullptr && pContext != Owner.Get() && pContext->GetTransportProtocol() == etpUDP &&
        m_pConnectionsSet != nullptr)
    {
        m_pConnectionsSet->DisconnectIfMember(pContext);
    }
    // The owner can be the very conversation the intake has locked for this datagram, so this
    // relies on the processing lock being reentrant.
    CMutualExclusionLock Lock(Owner->GetProcessingLock(), INFINITE_TIMEOUT);
    // Done for the first token packet alone. Repeats do not move the datagram target, even if they
    // come from another address.
    if (!Owner->IsTokenAccepted())
    {
        Owner->SetTokenAccepted(true);
        if (Owner->IsServerSide())
        {
            // The accepting side learns from this packet where the peer's datagrams come from.
            // Target, local address and interface are set before the sender is opened, as it is to
            // use them.
            Owner->SetDatagramTarget(szSender, iSenderPort, false);
            if (pReceiver != nullptr)
            {
                Owner->SetLocalAddressAndDatagramPort(pReceiver->GetLocalAddress(), pReceiver->GetPort());
                Owner->SetInterfaceName(pReceiver->GetInterfaceName());
            }
            bool bOpened = false;
            Owner->InitPacketSender(&bOpened);
        }
        Owner->SendConnectionMessage();
    }
    // Outside the first-time test on purpose: a repeated token packet is answered again, which
    // makes up for an answer lost on the way. The side that opened the conversation does not
    // answer, so the two do not keep replying to each other.
    if (Owner->IsServerSide())
    {
        Owner->SendTokenPacket();
    }
}

// Tells a sender without a conversation that its session does not exist, by a fragment that
// carries the reset flag and no data. True means the whole reset was sent.
bool CMessagingProtocolManagement::RejectInvalidContextPacket(IPacketsReceiver* pReceiver,
                                                              const char* szSender, int iSenderPort,
                                                              int iType, int iLength)
{
    LogRecordIfEnabled(m_pLogger, ellDebug, L"Invalid context packet rejection",
                       [&](SLogRecord& Record)
                       {
                           Record.AddUtf8TextParameter(L"Sender address", szSender);
                           Record.AddIntParameter(L"Sender port", iSenderPort);
                           Record.AddIntParameter(L"Type", iType);
                           Record.AddIntParameter(L"Size", iLength);
                       });
    // A packet of its own is used, since the received one still belongs to the intake, which
    // returns it separately.
    SBinaryPacketFields* pReset = AllocateBinaryPacket(ebptMessageFragment);
    if (pReset == nullptr)
    {
        return false;
    }
    bool bSent = pReset->CreateMessageFragmentPacket(nullptr, 0, FRAGMENT_RESET, 0, 0) &&
                 AnswerSender(pReceiver, szSender, iSenderPort, *pReset);
    pReset->ReturnToPool();
    return bSent;
}

// The level and text come from the caller, so one record layout serves both accepted and rejected
// packets.
void CMessagingProtocolManagement::LogReceivedStreamPacket(int iLevel, const wchar_t* wszText,
                                                           const char* szSender, int iSenderPort,
                                                           bool bAccepted)
{
    LogRecordIfEnabled(m_pLogger, iLevel, wszText,
                       [&](SLogRecord& Record)
                       {
                           Record.AddStringParameter(L"Sender address", ToWide(szSender));
                           Record.AddIntParameter(L"Sender port", iSenderPort);
                           Record.AddBoolParameter(L"Acceptance", bAccepted);
                       });
}

// ---- Server role ----

bool CMessagingProtocolManagement::StartServerRole(INetworkConnectionsProvider* pProvider,
                                                   const char* szListenAddress, int* piUdpPort,
                                                   int* piTcpPort)
{
    // A null port pointer means that half is not wanted. The UDP half listens on each address by
    // itself, the TCP half on the given address with one server. Success needs every wanted half;
    // otherwise what had started is stopped again.
    TVX_STATE_SCOPE("MPM::SSR");
    if (IsStopping() || pProvider == nullptr)
    {
        return false;
    }
    // Starting again replaces the listeners in place. This comes before the lock is taken below,
    // because StopServerRole takes the same lock.
    StopServerRole();
    const std::string ListenAddress = szListenAddress != nullptr ? szListenAddress : "";
    std::vector<std::string> Addresses;
    if (!ListenAddress.empty())
    {
        Addresses.push_back(ListenAddress);
    }
    else
    {
        // Without a given address the machine's own addresses are read afresh, and the loop ends
        // at the first index for which the provider has none.
        pProvider->RefreshLocalAddresses();
        char szAddress[64] = {};
        for (int i = 0; pProvider->GetLocalAddress(i, szAddress); ++i)
        {
            Addresses.emplace_back(szAddress);
        }
    }
    CMutualExclusionLock Lock(m_ServerRoleLock, INFINITE_TIMEOUT);
    // Asking for neither half counts as a failure and is logged as one.
    bool bStarted = piUdpPort != nullptr || piTcpPort != nullptr;
    if (piUdpPort != nullptr)
    {
        int iPort = *piUdpPort;
        for (const std::string& Address : Addresses)
        {
            // Each attempt works on a copy, so one that fails cannot change the port for the
            // addresses that follow. With port 0 asked for and the first listener bound to 50000,
            // the next addresses are asked for 50000 too.
            int iBound = iPort;
            IPacketsReceiver* pListener =
                pProvider->CreateDatagramsListener(L"", Address.c_str(), &iBound, 0, this);
            if (pListener != nullptr)
            {
                m_ServerListeners.emplace_back(pListener);
                // The first listener of a free port fixes it for the others.
                iPort = iBound;
            }
        }
        *piUdpPort = iPort;
        // One listener is enough: an address that cannot be bound does not stop the role as long
        // as another can.
        bStarted = !m_ServerListeners.empty();
        if (bStarted)
        {
            // Announced to every accepted conversation ("Set UDP Port Number").
            m_iUdpPortNumber.store(iPort);
        }
    }
    // Not tried when the UDP half was wanted and failed, since the whole start is undone then
    // anyway.
    if (piTcpPort != nullptr && bStarted)
    {
        IConnectionsListener* pServer =
            pProvider->CreateConnectionsServer(ListenAddress.c_str(), piTcpPort, this);
        if (pServer != nullptr)
        {
            m_ServerConnections = CStickyPtr<IConnectionsListener>(pServer);
        }
        bStarted = pServer != nullptr;
    }
    if (!bStarted)
    {
        // Both halves or none: the half that started is undone.
        LogRecordIfEnabled(m_pLogger, ellError, L"Server role failed to start",
                           [&](SLogRecord& Record)
                           {
                               Record.AddUtf8TextParameter(L"Address", ListenAddress.c_str());
                               Record.AddBoolParameter(L"UDP", piUdpPort != nullptr);
                               Record.AddBoolParameter(L"TCP", piTcpPort != nullptr);
                           });
        // Released first because StopServerRole takes this lock itself and then disconnects the
        // listeners without it.
        Lock.Unlock();
        StopServerRole();
    }
    return bStarted;
}

// Moves the listeners out of the members under the lock and disconnects them after it is released,
// so the lock is never held during a Disconnect. A second call finds the members empty and does
// nothing, which lets StartServerRole call it on a first start as well.
void CMessagingProtocolManagement::StopServerRole()
{
    std::vector<CStickyPtr<IPacketsReceiver>> Listeners;
    CStickyPtr<IConnectionsListener> Server;
    {
        CMutualExclusionLock Lock(m_ServerRoleLock, INFINITE_TIMEOUT);
        Listeners.swap(m_ServerListeners);
        Server = std::move(m_ServerConnections);
    }
    for (CStickyPtr<IPacketsReceiver>& Listener : Listeners)
    {
        Listener->Disconnect();
    }
    if (Server)
    {
        Server->Disconnect();
    }
}

} // namespace tvx
