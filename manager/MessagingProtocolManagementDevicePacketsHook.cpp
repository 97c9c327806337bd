// The devices' side of the context packet dispatch: the status, location and request packets of
// devices (types 19, 20, 27 to 29, 31, 34 to 36, 43, 51 and 65), taken over by the device packet
// handling (MessagingProtocolManagementDevicePackets.cpp), which keeps or gives back each one.
#include "manager/MessagingProtocolManagement.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

bool CMessagingProtocolManagement::HandleDeviceStatusPacket(CMessagingConnectionContext* pContext,
                                                            SBinaryPacketFields* pPacket)
{
    return HandleDevicePacket(pContext, pPacket);
}

} // namespace tvx
