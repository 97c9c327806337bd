#include "control/ActiveXMonitorBehavior.h"

#include "control/GeneralEventHandler.h"

namespace tvx
{

void CActiveXMonitorBehavior::HandleMediaPacket(const SMediaPacketDescriptor& Packet)
{
    if (IGeneralEventHandler* pHandler = m_pEventHandler.load())
        pHandler->HandleMediaPacket(Packet);
}

} // namespace tvx
