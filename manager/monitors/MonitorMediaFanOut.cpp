#include "manager/monitors/MonitorMediaFanOut.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <utility>

#include "manager/monitors/MonitorChannel.h"
#include "manager/monitors/MonitorRoutes.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "transport/PacketsSender.h"

namespace tvx
{

CMonitorMediaFanOut::CMonitorMediaFanOut(SBinaryPacketFields* const* ppPackets, size_t uPackets,
                                         FSendAlone SendAlone)
    : m_Packets(ppPackets, ppPackets + uPackets)
    , m_SendAlone(std::move(SendAlone))
    , m_Completed(m_Packets.size(), 0)
{
}

CMonitorMediaFanOut::~CMonitorMediaFanOut()
{
    Flush();
}

bool CMonitorMediaFanOut::Gather()
{
    if (m_Packets.empty() || m_Packets.size() > MAX_PIECES)
    {
        return false;
    }
    m_Vectors.reserve(m_Packets.size() * 2);
    for (SBinaryPacketFields* pPacket : m_Packets)
    {
        // A packet whose sends are watched past the transport goes the usual way.
        if (pPacket == nullptr || pPacket->m_pPacketStart == nullptr || pPacket->m_iPacketLength < 0 ||
            pPacket->m_bNotifyAfterTransport)
        {
            return false;
        }
        // The packet's bytes and the payload kept outside it, as the conversation's send gathers
        // them.
        const size_t uFirst = m_Vectors.size();
        int64_t iTotal = pPacket->m_iPacketLength;
        m_Vectors.push_back(iovec{pPacket->m_pPacketStart, static_cast<size_t>(pPacket->m_iPacketLength)});
        const uint8_t* pBuffer = nullptr;
        int32_t iBuffer = 0;
        for (int iIndex = 1; pPacket->GetTrailingBuffer(iIndex, &pBuffer, &iBuffer); ++iIndex)
        {
            if (iBuffer < 0 || (pBuffer == nullptr && iBuffer > 0) ||
                m_Vectors.size() - uFirst >= static_cast<size_t>(MAX_VECTORS_PER_PIECE))
            {
                return false;
            }
            m_Vectors.push_back(iovec{const_cast<uint8_t*>(pBuffer), static_cast<size_t>(iBuffer)});
            iTotal += iBuffer;
        }
        if (iTotal > static_cast<int64_t>(MAX_SEGMENT_BYTES))
        {
            return false;
        }
        m_PieceBytes.push_back(static_cast<int>(iTotal));
        m_PieceVectors.push_back(static_cast<int>(m_Vectors.size() - uFirst));
    }
    MakeRuns(true);
    m_iSegmentedRuns = static_cast<int>(m_Runs.size());
    // Only where a run holds several pieces does a monitor that takes no segmented sends need
    // runs of its own.
    if (m_iSegmentedRuns < static_cast<int>(m_Packets.size()))
    {
        MakeRuns(false);
    }
    m_iFirstPlainRun = static_cast<int>(m_Runs.size()) - static_cast<int>(m_Packets.size());
    return !m_Runs.empty();
}

void CMonitorMediaFanOut::MakeRuns(bool bSegment)
{
    // Runs of pieces of one size, the last of a run possibly shorter, each within what one
    // segmented send carries; or one piece each.
    int iVector = 0;
    for (size_t uPiece = 0; uPiece < m_Packets.size();)
    {
        SRun Run;
        Run.m_iFirstPiece = static_cast<int>(uPiece);
        Run.m_iFirstVector = iVector;
        const int iSize = m_PieceBytes[uPiece];
        size_t uBytes = 0;
        size_t uEnd = uPiece;
        do
        {
            uBytes += static_cast<size_t>(m_PieceBytes[uEnd]);
            ++uEnd;
        } while (bSegment && iSize > 0 && uEnd < m_Packets.size() && uEnd - uPiece < MAX_PIECES &&
                 m_PieceBytes[uEnd - 1] == iSize && m_PieceBytes[uEnd] > 0 && m_PieceBytes[uEnd] <= iSize &&
                 uBytes + static_cast<size_t>(m_PieceBytes[uEnd]) <= MAX_SEGMENTED_BYTES);
        Run.m_iPieces = static_cast<int>(uEnd - uPiece);
        for (size_t u = uPiece; u < uEnd; ++u)
        {
            Run.m_iVectors += m_PieceVectors[u];
        }
        Run.m_uiSegmentSize = Run.m_iPieces > 1 ? static_cast<uint16_t>(iSize) : 0;
        iVector += Run.m_iVectors;
        m_Runs.push_back(Run);
        uPiece = uEnd;
    }
}

bool CMonitorMediaFanOut::Add(const SMonitorRoute& Route)
{
    return AddPieces(Route, ALL_PIECES);
}

bool CMonitorMediaFanOut::AddPieces(const SMonitorRoute& Route, uint64_t uiPieces)
{
    if (!m_bGathered)
    {
        m_bGathered = true;
        m_bUsable = Gather();
    }
    // The free room is flow control: asked for every frame.
    if (!m_bUsable || !Route.m_Channel || !Route.m_Context || !Route.m_Sender ||
        !Route.m_Context->CanSendFileData())
    {
        return false;
    }
    // The route is asked before the batch is judged full (into a spare slot once every slot is
    // taken): the batch leaves only when this monitor's runs do not fit beside it, so one call
    // carries as many monitors as fit.
    SMonitor Asked;
    SMonitor& Monitor =
        m_iMonitors < MAX_DATAGRAM_BATCH ? m_Monitors[static_cast<size_t>(m_iMonitors)] : Asked;
    if (!Route.m_Sender->GetSocketRoute(&Monitor.m_Socket, &Monitor.m_Target))
    {
        Monitor = SMonitor();
        return false;
    }
    Monitor.m_pChannel = Route.m_Channel.Get();
    Monitor.m_pContext = Route.m_Context.Get();
    Monitor.m_pSender = Route.m_Sender.Get();
    // A monitor given part of the frame takes its pieces one datagram each.
    const uint64_t uiAll = m_Packets.size() >= 64 ? ALL_PIECES : (uint64_t{1} << m_Packets.size()) - 1;
    uiPieces &= uiAll;
    const bool bWhole = uiPieces == uiAll;
    const bool bSegment = bWhole && Monitor.m_pSender->TakesSegmentedSends();
    const int iFirst = bSegment ? 0 : m_iFirstPlainRun;
    const int iEnd = bSegment ? m_iSegmentedRuns : static_cast<int>(m_Runs.size());
    const int iRuns = bWhole ? iEnd - iFirst : std::popcount(uiPieces);
    if (iRuns == 0)
    {
        Monitor = SMonitor();
        return true;
    }
    if (&Monitor == &Asked || m_iEntries + iRuns > static_cast<int>(MAX_DATAGRAM_BATCH))
    {
        const SMonitor Taken = Monitor;
        Flush();
        m_Monitors[0] = Taken;
    }
    for (int iRun = iFirst; iRun < iEnd; ++iRun)
    {
        if (bWhole || ((uiPieces >> m_Runs[static_cast<size_t>(iRun)].m_iFirstPiece) & 1) != 0)
        {
            m_Entries[static_cast<size_t>(m_iEntries++)] = SEntry{m_iMonitors, iRun};
        }
    }
    ++m_iMonitors;
    return true;
}

void CMonitorMediaFanOut::Flush()
{
    SOutgoingDatagramIPv4 aMessages[MAX_DATAGRAM_BATCH];
    int iFirst = 0;
    while (iFirst < m_iEntries)
    {
        // A row of messages from one socket leaves in one call.
        const SocketHandle Socket =
            m_Monitors[static_cast<size_t>(m_Entries[static_cast<size_t>(iFirst)].m_iMonitor)].m_Socket;
        int iEnd = iFirst;
        for (; iEnd < m_iEntries; ++iEnd)
        {
            const SEntry& Entry = m_Entries[static_cast<size_t>(iEnd)];
            const SMonitor& Monitor = m_Monitors[static_cast<size_t>(Entry.m_iMonitor)];
            if (Monitor.m_Socket != Socket)
            {
                break;
            }
            const SRun& Run = m_Runs[static_cast<size_t>(Entry.m_iRun)];
            aMessages[iEnd - iFirst] =
                SOutgoingDatagramIPv4{&Monitor.m_Target, &m_Vectors[static_cast<size_t>(Run.m_iFirstVector)],
                                      Run.m_iVectors, Run.m_uiSegmentSize};
        }
        const int iSent = SendDatagramsToTargetsIPv4(Socket, aMessages, iEnd - iFirst);
        const int iError = errno;
        const int iLeft = iSent > 0 ? iSent : 0;
        for (int i = iFirst; i < iFirst + iLeft; ++i)
        {
            const SEntry& Entry = m_Entries[static_cast<size_t>(i)];
            const SRun& Run = m_Runs[static_cast<size_t>(Entry.m_iRun)];
            m_Monitors[static_cast<size_t>(Entry.m_iMonitor)].m_pContext->CountDatagramsSent(
                &m_PieceBytes[static_cast<size_t>(Run.m_iFirstPiece)], Run.m_iPieces);
            for (int iPiece = Run.m_iFirstPiece; iPiece < Run.m_iFirstPiece + Run.m_iPieces; ++iPiece)
            {
                ++m_Completed[static_cast<size_t>(iPiece)];
            }
        }
        iFirst += iLeft;
        if (iSent <= 0)
        {
            // The first message did not leave: its pieces go alone, so that a failure is found
            // and reported as for any send (or they leave now, when the call only met a full
            // buffer). A refused segmented send ends segmenting to that monitor's target; its
            // pieces leave one by one.
            const SEntry& Entry = m_Entries[static_cast<size_t>(iFirst)];
            if (m_Runs[static_cast<size_t>(Entry.m_iRun)].m_uiSegmentSize > 0 && IsSegmentRefusal(iError))
            {
                m_Monitors[static_cast<size_t>(Entry.m_iMonitor)].m_pSender->NoteSegmentRefusal();
            }
            SendAlone(Entry);
            ++iFirst;
        }
        // Otherwise a message that did not leave heads the next call, which tells why.
    }
    // As each conversation's send completes a packet that left whole, for the whole batch in one
    // hold of each packet's lock.
    for (size_t u = 0; u < m_Packets.size(); ++u)
    {
        if (m_Completed[u] > 0)
        {
            m_Packets[u]->HandleDataTransports(m_Packets[u]->m_pPacketStart, m_Packets[u]->m_iPacketLength, 0,
                                               m_Completed[u]);
            m_Completed[u] = 0;
        }
    }
    for (int i = 0; i < m_iMonitors; ++i)
    {
        m_Monitors[static_cast<size_t>(i)] = SMonitor();
    }
    m_iMonitors = 0;
    m_iEntries = 0;
}

void CMonitorMediaFanOut::SendAlone(const SEntry& Entry)
{
    const SRun& Run = m_Runs[static_cast<size_t>(Entry.m_iRun)];
    CMonitorChannel* pChannel = m_Monitors[static_cast<size_t>(Entry.m_iMonitor)].m_pChannel;
    for (int iPiece = Run.m_iFirstPiece; iPiece < Run.m_iFirstPiece + Run.m_iPieces; ++iPiece)
    {
        SBinaryPacketFields* pPacket = m_Packets[static_cast<size_t>(iPiece)];
        if (m_SendAlone)
        {
            m_SendAlone(pChannel, pPacket);
        }
        else
        {
            pPacket->HandleDataTransport(pPacket->m_pPacketStart, 0, esrSendFailed);
        }
    }
}

} // namespace tvx
