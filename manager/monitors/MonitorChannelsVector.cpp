#include "manager/monitors/MonitorChannelsVector.h"

#include <optional>
#include <vector>

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorMediaFanOut.h"
#include "manager/monitors/MonitorMessageRound.h"
#include "manager/monitors/MonitorRoutes.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "transport/PacketsSender.h"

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

bool CMonitorChannelsVector::FindMessageRoute(CMonitorChannel* pChannel, uint32_t uiSendFlags,
                                              SMonitorRoute& Route)
{
    Route.m_Channel = pChannel;
    return pChannel->GetConnectionContext(Route.m_Context) != nullptr &&
           Route.m_Context->GetMessageBatchSender(uiSendFlags, Route.m_Sender) != nullptr;
}

void CMonitorChannelsVector::SendSharedAlone(CMonitorChannel* pChannel, SBinaryPacketFields* pPacket)
{
    CStickyPtr<CMessagingConnectionContext> Alone;
    if (pChannel->GetConnectionContext(Alone) != nullptr)
    {
        Alone->SendPacketWithHandler(pPacket, pPacket, false);
    }
    else
    {
        pPacket->HandleDataTransport(pPacket->m_pPacketStart, 0, esrSendFailed);
    }
}

// Batches the message for the channel when its conversation would send the shared packet as one
// plain datagram; the route stays in Routes, which never grows past its reserve, until the batch left.
static bool AddMessageRoute(CMonitorMediaFanOut& FanOut, std::vector<SMonitorRoute>& Routes,
                            CMonitorChannel* pChannel, uint32_t uiSendFlags)
{
    SMonitorRoute Route;
    if (!CMonitorChannelsVector::FindMessageRoute(pChannel, uiSendFlags, Route))
    {
        return false;
    }
    Routes.push_back(std::move(Route));
    if (!FanOut.Add(Routes.back()))
    {
        Routes.pop_back();
        return false;
    }
    return true;
}

int32_t CMonitorChannelsVector::SendMonitorTextMessage(const uint8_t* pbyData, int32_t iLength,
                                                       uint32_t uiSendFlags)
{
    TVX_STATE_SCOPE("MCV::SMTM");
    const size_t uCount = m_Channels.GetCount();
    int32_t iTaken = 0;
    // The message's packet, made once for every monitor whose conversation would send the same
    // packet in one plain datagram: those monitors get it in batched system calls.
    SBinaryPacketFields* pShared = nullptr;
    bool bShareTried = false;
    int32_t iBatched = 0;
    std::optional<CMonitorMediaFanOut> FanOut;
    CMonitorMessageRound* const pRound = CMonitorMessageRound::Current();
    // The batched monitors' routes: the conversation's message route, held until the batch left.
    std::vector<SMonitorRoute> Routes;
    for (size_t i = 0; i < uCount; ++i)
    {
        CMonitorChannel* pChannel = m_Channels[i];
        if (!bShareTried)
        {
            CStickyPtr<CMessagingConnectionContext> Context;
            if (pChannel->GetConnectionContext(Context) != nullptr &&
                Context->SendsMessagesAsRawPackets(uiSendFlags))
            {
                bShareTried = true;
                pShared = Context->MakeRawMessagePacket(pbyData, iLength);
            }
            if (pShared != nullptr)
            {
                // A send for each monitor and one for this call, which the packet outlives.
                {
                    CMutualExclusionLock Lock(pShared->GetLock(), INFINITE_TIMEOUT);
                    pShared->m_iPendingSends = static_cast<int32_t>(uCount) + 1;
                    pShared->m_bInTransit = true;
                    pShared->m_ppsPoolStatus = eppsSendOnce;
                }
                if (pRound == nullptr)
                {
                    Routes.reserve(uCount);
                    FanOut.emplace(&pShared, 1, &CMonitorChannelsVector::SendSharedAlone);
                }
            }
        }
        if (pRound != nullptr && pShared != nullptr && pRound->Join(pShared, pChannel, uiSendFlags))
        {
            ++iBatched;
            ++iTaken;
            continue;
        }
        if (FanOut && AddMessageRoute(*FanOut, Routes, pChannel, uiSendFlags))
        {
            ++iBatched;
            ++iTaken;
        }
        else
        {
            // After what the round holds for this monitor, so that its messages keep their order.
            if (pRound != nullptr && pRound->HoldsFor(pChannel))
            {
                pRound->Flush();
            }
            if (pChannel->SendMonitorTextMessage(pbyData, iLength, uiSendFlags))
            {
                ++iTaken;
            }
        }
    }
    if (FanOut)
    {
        FanOut->Flush();
    }
    if (pShared != nullptr)
    {
        pShared->HandleDataTransports(nullptr, 0, 0, static_cast<int32_t>(uCount) + 1 - iBatched);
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
