// CMessagingConnectionContext, part: the packets of the reliable packet stream that carries a
// datagram conversation, and what the context does with what the stream reports.
#include "protocol/MessagingConnectionContext.h"

namespace tvx
{

void CMessagingConnectionContext::HandleConnectionPacket(SBinaryPacketFields*, CStickyPtr<ISticky>*) {}

} // namespace tvx
