// The devices' side of the context packet dispatch: the status, location and request packets of
// devices (types 19, 20, 27 to 29, 31, 34 to 36, 43, 51 and 65). Until the device packets are
// handled, every such packet is taken and given back to its pool.
#include "manager/MessagingProtocolManagement.h"
#include "protocol/BinaryPacketFields.h"

namespace tvx
{

bool CMessagingProtocolManagement::HandleDeviceStatusPacket(CMessagingConnectionContext*,
                                                            SBinaryPacketFields* pPacket)
{
    if (pPacket != nullptr)
    {
        pPacket->ReturnToPool();
    }
    return true;
}

} // namespace tvx
