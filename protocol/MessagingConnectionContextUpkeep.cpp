// CMessagingConnectionContext, part: the once-a-second upkeep (time-outs, keep-alives,
// reconnection), device announcements and the ending after a redirection.
#include "protocol/MessagingConnectionContext.h"

namespace tvx
{

int CMessagingConnectionContext::ProcessConnection()
{
    return 1;
}
// The idle count and the near-disconnection state go back to 0 together; a state cleared alone
// would leave the old count standing beside it. The UDP pair is separate and is not touched.
void CMessagingConnectionContext::LeaveNearDisconnectionTcp()
{
    m_iTcpReceiveIdleTicks = 0;
    m_iNearStateTcp = 0;
}
void CMessagingConnectionContext::LeaveNearDisconnectionUdp()
{
    m_iUdpReceiveIdleTicks = 0;
    m_iNearStateUdp = 0;
}
bool CMessagingConnectionContext::MaintainConnection()
{
    return false;
}
void CMessagingConnectionContext::HandleOutputReady() {}
int CMessagingConnectionContext::SendPeerDeviceInfo()
{
    return 3;
}
int CMessagingConnectionContext::QueueDeviceToSend(uint32_t)
{
    return 3;
}
void CMessagingConnectionContext::MarkEndingAfterRedirection() {}
void CMessagingConnectionContext::SetDisconnectionTime(int32_t, bool) {}
void CMessagingConnectionContext::ChangeDisconnectionTime(int32_t) {}
void CMessagingConnectionContext::AddConnectionDetailsToLog(SLogRecord&) {}
void CMessagingConnectionContext::LogReliableConnectionBeginning() {}
void CMessagingConnectionContext::LogReliableConnectionEnding() {}
void CMessagingConnectionContext::LogSessionBeginning(const wchar_t*) {}
// The smaller count wins, because input on either transport shows that the peer is still there: 5
// idle ticks on TCP and 40 on UDP give 5. Both must grow before the result does.
int32_t CMessagingConnectionContext::GetReceiveIdleTicks() const
{
    return m_iTcpReceiveIdleTicks < m_iUdpReceiveIdleTicks ? m_iTcpReceiveIdleTicks : m_iUdpReceiveIdleTicks;
}

} // namespace tvx
