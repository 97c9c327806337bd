// CMessagingConnectionContext, part: XML messages over plain datagrams (serials, fragments,
// acknowledgements and resends), pings, pongs and keep-alive packets.
#include "protocol/MessagingConnectionContext.h"

namespace tvx
{

// Reports false without reading or changing the context, so a caller cannot take its result for a
// packet sent.
bool CMessagingConnectionContext::SendCompressedPacket()
{
    return false;
}
bool CMessagingConnectionContext::SendQueuedPacket()
{
    return false;
}
bool CMessagingConnectionContext::ScheduleQueuedPacketSend()
{
    return false;
}
void CMessagingConnectionContext::SendQueuedPacketTask(IScheduler*, uintptr_t, uintptr_t, bool*) {}
void CMessagingConnectionContext::ResendQueuedMessageTask(IScheduler*, uintptr_t, uintptr_t, bool*) {}
void CMessagingConnectionContext::SendAckPacketTask(IScheduler*, uintptr_t, uintptr_t, bool*) {}
// The packet's fields are neither read nor kept; the caller holds them after the false result just
// as before the call.
bool CMessagingConnectionContext::HandleCompressedMessagePacket(SBinaryPacketFields*)
{
    return false;
}
bool CMessagingConnectionContext::SendAckPacket()
{
    return false;
}
bool CMessagingConnectionContext::ScheduleAckPacket()
{
    return false;
}
bool CMessagingConnectionContext::Ping()
{
    return false;
}
// The number that came with the ping is not used: nothing is sent in answer and the context's idle
// counters stay as they are.
bool CMessagingConnectionContext::HandlePing(uint32_t)
{
    return false;
}
bool CMessagingConnectionContext::HandlePong(uint32_t)
{
    return false;
}
bool CMessagingConnectionContext::SendKeepAlivePacket()
{
    return false;
}
void CMessagingConnectionContext::ResendQueuedPackets() {}
// Answers false whatever the addresses and ports are, so no datagram is counted or claimed for
// this context.
bool CMessagingConnectionContext::MatchAndCountDatagram(INetworkConnectionsProvider*, const wchar_t*,
                                                        const char*, const char*, int, int)
{
    return false;
}

} // namespace tvx
