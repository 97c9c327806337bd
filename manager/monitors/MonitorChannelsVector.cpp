#include "manager/monitors/MonitorChannelsVector.h"

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/monitors/MonitorChannel.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

CMonitorChannelsVector::~CMonitorChannelsVector()
{
    ReleaseAll();
}

bool CMonitorChannelsVector::Insert(CMonitorChannel* pChannel)
{
    TVX_STATE_SCOPE("MVC::Ins");
    return pChannel != nullptr && m_Channels.Add(pChannel);
}

int32_t CMonitorChannelsVector::SendMonitorTextMessage(const uint8_t* pbyData, int32_t iLength,
                                                       uint32_t uiSendFlags)
{
    TVX_STATE_SCOPE("MCV::SMTM");
    int32_t iTaken = 0;
    for (size_t i = 0; i < m_Channels.GetCount(); ++i)
    {
        if (m_Channels[i]->SendMonitorTextMessage(pbyData, iLength, uiSendFlags))
        {
            ++iTaken;
        }
    }
    return iTaken;
}

int32_t CMonitorChannelsVector::SendDataPacket(SBinaryPacketFields* pPacket)
{
    TVX_STATE_SCOPE("MCV::SDPTM");
    int32_t iStarted = 0;
    for (size_t i = 0; i < m_Channels.GetCount(); ++i)
    {
        {
            // Each send's completion is awaited before the send can complete.
            CMutualExclusionLock Lock(pPacket->GetLock(), INFINITE_TIMEOUT);
            ++pPacket->m_iPendingSends;
            pPacket->m_bInTransit = true;
        }
        m_Channels[i]->SendDataPacket(pPacket);
        ++iStarted;
    }
    return iStarted;
}

void CMonitorChannelsVector::ReleaseAll()
{
    TVX_STATE_SCOPE("MCV::RelAl");
    m_Channels.Clear();
}

} // namespace tvx
