#include "manager/monitors/MonitorMediaFanOut.h"

#include <sys/uio.h>

#include <utility>

#include "manager/monitors/MonitorChannel.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "transport/PacketsSender.h"

namespace tvx
{

CMonitorMediaFanOut::CMonitorMediaFanOut(SBinaryPacketFields* pPacket, FSendAlone SendAlone)
    : m_pPacket(pPacket)
    , m_SendAlone(std::move(SendAlone))
{
}

CMonitorMediaFanOut::~CMonitorMediaFanOut()
{
    Flush();
}

bool CMonitorMediaFanOut::Add(CMonitorChannel* pChannel)
{
    if (pChannel == nullptr || m_pPacket == nullptr || m_pPacket->m_pPacketStart == nullptr)
    {
        return false;
    }
    if (!m_bGathered)
    {
        // The packet's bytes and the payload kept outside it, as the conversation's send gathers
        // them; a packet whose pieces cannot form one datagram goes the usual way.
        m_bGathered = true;
        int64_t iTotal = m_pPacket->m_iPacketLength;
        m_aVectors[0] = iovec{m_pPacket->m_pPacketStart, static_cast<size_t>(m_pPacket->m_iPacketLength)};
        m_iVectors = m_pPacket->m_iPacketLength >= 0 ? 1 : 0;
        const uint8_t* pBuffer = nullptr;
        int32_t iBuffer = 0;
        for (int iIndex = 1; m_iVectors > 0 && m_pPacket->GetTrailingBuffer(iIndex, &pBuffer, &iBuffer);
             ++iIndex)
        {
            if (iBuffer < 0 || (pBuffer == nullptr && iBuffer > 0) || m_iVectors >= MAX_VECTORS)
            {
                m_iVectors = 0;
                break;
            }
            m_aVectors[m_iVectors++] = iovec{const_cast<uint8_t*>(pBuffer), static_cast<size_t>(iBuffer)};
            iTotal += iBuffer;
        }
        if (iTotal > INT32_MAX)
        {
            m_iVectors = 0;
        }
        m_iBytes = static_cast<int>(iTotal);
    }
    if (m_iVectors == 0)
    {
        return false;
    }
    if (m_iCount == MAX_DATAGRAM_BATCH)
    {
        Flush();
    }
    SEntry& Entry = m_Entries[static_cast<size_t>(m_iCount)];
    if (pChannel->GetDataContext(Entry.m_Context) == nullptr ||
        Entry.m_Context->GetBatchSender(m_pPacket, Entry.m_Sender) == nullptr ||
        !Entry.m_Sender->GetSocketRoute(&Entry.m_Socket, &Entry.m_Target))
    {
        Entry = SEntry();
        return false;
    }
    Entry.m_Channel = pChannel;
    ++m_iCount;
    return true;
}

void CMonitorMediaFanOut::Flush()
{
    SOutgoingDatagramIPv4 aDatagrams[MAX_DATAGRAM_BATCH];
    int iFirst = 0;
    while (iFirst < m_iCount)
    {
        // A run of datagrams from one socket leaves in one call.
        int iEnd = iFirst;
        for (; iEnd < m_iCount && m_Entries[static_cast<size_t>(iEnd)].m_Socket ==
                                      m_Entries[static_cast<size_t>(iFirst)].m_Socket;
             ++iEnd)
        {
            aDatagrams[iEnd - iFirst] =
                SOutgoingDatagramIPv4{&m_Entries[static_cast<size_t>(iEnd)].m_Target, m_aVectors, m_iVectors};
        }
        const int iSent = SendDatagramsToTargetsIPv4(m_Entries[static_cast<size_t>(iFirst)].m_Socket,
                                                     aDatagrams, iEnd - iFirst);
        const int iLeft = iSent > 0 ? iSent : 0;
        for (int i = iFirst; i < iFirst + iLeft; ++i)
        {
            SEntry& Entry = m_Entries[static_cast<size_t>(i)];
            Entry.m_Context->CountDatagramSent(m_iBytes);
            Entry = SEntry();
        }
        // As each conversation's send completes a packet that left whole, for the whole run in
        // one hold of the packet's lock.
        m_pPacket->HandleDataTransports(m_pPacket->m_pPacketStart, m_pPacket->m_iPacketLength, 0, iLeft);
        iFirst += iLeft;
        if (iFirst < iEnd)
        {
            // The datagram that did not leave goes alone, so that its failure is found and
            // reported as for any send (or it leaves now, when the call only met a full buffer).
            SendAlone(m_Entries[static_cast<size_t>(iFirst)]);
            ++iFirst;
        }
    }
    m_iCount = 0;
}

void CMonitorMediaFanOut::SendAlone(SEntry& Entry)
{
    if (m_SendAlone)
    {
        m_SendAlone(Entry.m_Channel.Get(), m_pPacket);
    }
    else
    {
        m_pPacket->HandleDataTransport(m_pPacket->m_pPacketStart, 0, esrSendFailed);
    }
    Entry = SEntry();
}

} // namespace tvx
