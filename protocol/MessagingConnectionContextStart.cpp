// CMessagingConnectionContext, part: starting a conversation over TCP, datagrams, the packet
// stream or FCM; its reset; target resolution; the datagram sender and connection tokens.
#include "protocol/MessagingConnectionContext.h"

namespace tvx
{

// No argument is stored, so this call takes no reference on the manager, the connection or the
// provider. CAutomaticConnection::OpenPath sets the local address and interface name by separate
// calls after it.
void CMessagingConnectionContext::StartTcpClientProtocol(IMessagingProtocolManagement*, IInternetConnection*,
                                                         bool, const char*, const char*, int, bool, ILogger*,
                                                         INetworkConnectionsProvider*, int32_t, bool)
{
}
void CMessagingConnectionContext::StartUdpClientProtocol(IMessagingProtocolManagement*, bool, const char*,
                                                         const char*, int, ILogger*,
                                                         INetworkConnectionsProvider*, int32_t)
{
}
void CMessagingConnectionContext::StartFcmClientProtocol(IMessagingProtocolManagement*, ILogger*, const char*,
                                                         const char*)
{
}
// The result is null and the holder is left as it came. CAutomaticConnection::OpenPath ignores the
// result and goes on to ProcessConnection.
CBiPacketStream* CMessagingConnectionContext::StartPacketStream(CStickyPtr<CBiPacketStream>*, bool)
{
    return nullptr;
}
CBiPacketStream* CMessagingConnectionContext::StartSecurePacketStream(CStickyPtr<CBiPacketStream>*)
{
    return nullptr;
}
CBiPacketStream* CMessagingConnectionContext::GetPacketStream(CStickyPtr<CBiPacketStream>&)
{
    return nullptr;
}
void CMessagingConnectionContext::ResetConversation() {}
// CAutomaticConnection::OpenPath comes here only when InitPacketSender set its flag and no packet
// stream or TCP connection was started; it does not look at the result.
bool CMessagingConnectionContext::ScheduleStartClientConversation()
{
    return false;
}
void CMessagingConnectionContext::StartClientConversationTask(IScheduler*, uintptr_t, uintptr_t, bool*) {}
bool CMessagingConnectionContext::StartClientConversation()
{
    return false;
}
bool CMessagingConnectionContext::SendConnectionMessage()
{
    return false;
}
// The result and the flag say different things: the result whether a sender exists, the flag
// whether this call opened it. On false, CAutomaticConnection::OpenPath releases the context and
// gives up that address.
bool CMessagingConnectionContext::InitPacketSender(bool* pbOpened)
{
    // The flag is optional, and it is written before returning so a caller that passes one does
    // not read a stale value.
    if (pbOpened != nullptr)
        *pbOpened = false;
    return false;
}
CHostAddressResolution* CMessagingConnectionContext::GetResolver(CStickyPtr<CHostAddressResolution>&)
{
    return nullptr;
}
void CMessagingConnectionContext::HandleAddressResolution(const char*, const uint32_t*) {}
bool CMessagingConnectionContext::SendTokenPacket()
{
    return false;
}
bool CMessagingConnectionContext::SetDatagramTarget(const char*, int, bool)
{
    return false;
}
void CMessagingConnectionContext::ResetTargetToConfigured() {}
void CMessagingConnectionContext::SetInterfaceName(const wchar_t*) {}
void CMessagingConnectionContext::SetLocalAddressAndTcpPort(const char*, int) {}
void CMessagingConnectionContext::SetLocalAddressAndDatagramPort(const char*, int) {}
void CMessagingConnectionContext::SetLocalAddressText(const char* szAddress)
{
    // Null is stored as an empty text, so a later call with null also wipes an address set
    // earlier.
    m_LocalAddress = szAddress != nullptr ? szAddress : "";
}
bool CMessagingConnectionContext::MatchesTarget(INetworkConnectionsProvider*, const wchar_t*, const char*,
                                                const char*, int)
{
    return false;
}
void CMessagingConnectionContext::ResetSecureConnection() {}

} // namespace tvx
