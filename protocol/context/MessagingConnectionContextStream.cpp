// CMessagingConnectionContext, part: the packets of the reliable packet stream that carries a
// datagram conversation, and what the context does with what the stream reports.
//
// The context takes over the packet it is handed: the stream keeps a Data packet it stores (and
// may turn an Alive packet into its answer); every other packet goes back to its pool here.
#include "foundation/BufferedConnectionReader.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/ReentrantLock.h"
#include "foundation/StateScope.h"
#include "protocol/context/IMessagingProtocolManagement.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/SecureLayersFactory.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/stream/BiPacketStream.h"

namespace tvx
{

namespace
{

const wchar_t* GetStreamPacketName(uint32_t uiType)
{
    switch (uiType)
    {
        case ebptStreamData:
            return L"Data";
        case ebptStreamAck:
            return L"Ack";
        case ebptStreamMultiAck:
            return L"Multi-Ack";
        case ebptStreamReset:
            return L"Reset";
        case ebptStreamClientStart:
            return L"Client Start";
        case ebptStreamServerStart:
            return L"Server Start";
        case ebptStreamEnd:
            return L"End";
        case ebptStreamFeatures:
            return L"Features";
        case ebptStreamAlive:
            return L"Alive";
        default:
            return L"?";
    }
}

} // namespace

void CMessagingConnectionContext::HandleConnectionPacket(SBinaryPacketFields* pPacket, CStickyPtr<ISticky>*)
{
    TVX_STATE_SCOPE("MCC::HCP");
    if (pPacket == nullptr)
    {
        return;
    }
    uint32_t bptPacketType = pPacket->m_bptPacketType;
    TVX_STATE_VARIABLE(bptPacketType, tvx::esvtInt32);
    const wchar_t* wszType = GetStreamPacketName(bptPacketType);
    TVX_STATE_VARIABLE(wszType, tvx::esvtWideText);

    // Held to the end: a session end may release the context's last other reference.
    CStickyPtr<ISticky> Self(static_cast<ILink*>(this));
    // The datagram intake holds the lock already; it is taken only by callers that do not.
    CReentrantLock ProcessingLock(m_ProcessingLock);
    bool bReturnPacket = true;
    CStickyPtr<CBiPacketStream> Stream;
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (GetManager(Manager) == nullptr ||
        StartPacketStream(&Stream, bptPacketType == ebptStreamClientStart) == nullptr)
    {
        pPacket->ReturnToPool();
        return;
    }
    CBiPacketStream* pStream = Stream.Get();
    switch (bptPacketType)
    {
        case ebptStreamData:
        {
            // Storing the packet takes it from the pool; the polling threads must still find
            // packets for what they receive next.
            if (Manager->GetObtainableBinaryPackets() < Manager->GetPollingThreadsCount())
            {
                break;
            }
            bool bKeep = false;
            bool bDataReceived = false;
            bool bReadable = false;
            if (!pStream->HandleDataPacket(pPacket, &bKeep, &bDataReceived, &bReadable))
            {
                bReturnPacket = !bKeep;
                break;
            }
            bReturnPacket = !bKeep;
            if (bDataReceived)
            {
                LeaveNearDisconnectionUdp();
            }
            if (bReadable)
            {
                Conversation();
            }
            CStickyPtr<CBiPacketStream> After;
            if (StartPacketStream(&After, false) == nullptr || After->IsNearCounterWrap())
            {
                EndPacketStreamSession(true);
            }
            break;
        }
        case ebptStreamAck:
        case ebptStreamMultiAck:
        {
            bool bSendMapEmpty = false;
            bool bAcknowledged = false;
            bool bWritable = false;
            bool bAccepted =
                bptPacketType == ebptStreamAck
                    ? pStream->HandleAckPacket(pPacket, &bSendMapEmpty, &bAcknowledged, &bWritable)
                    : pStream->HandleMultiAckPacket(pPacket, &bSendMapEmpty, &bAcknowledged, &bWritable);
            if (!bAccepted)
            {
                break;
            }
            if (bAcknowledged)
            {
                LeaveNearDisconnectionUdp();
            }
            if (bWritable)
            {
                HandleOutputReady();
            }
            if (pStream->IsNearCounterWrap())
            {
                EndPacketStreamSession(true);
            }
            break;
        }
        case ebptStreamReset:
        {
            bool bAccepted = pStream->IsCurrentSession(pPacket->m_byStreamSession);
            LogRecordIfEnabled(m_pLogger, ellWarning, L"Stream reset packet received",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Session", pPacket->m_byStreamSession);
                                   Record.AddBoolParameter(L"Accepted", bAccepted);
                               });
            if (bAccepted)
            {
                EndPacketStreamSession(true);
            }
            break;
        }
        case ebptStreamClientStart:
            if (pStream->HandleClientStartPacket(pPacket))
            {
                StartPacketStreamOver();
            }
            break;
        case ebptStreamServerStart:
            if (pStream->HandleServerStartPacket(pPacket))
            {
                StartPacketStreamOver();
            }
            break;
        case ebptStreamEnd:
            if (pStream->HandleEndPacket(pPacket->m_byStreamSession))
            {
                EndPacketStreamSession(false);
            }
            break;
        case ebptStreamFeatures:
            pStream->HandleFeaturesPacket(pPacket);
            break;
        case ebptStreamAlive:
        {
            bool bPacketNotUsed = true;
            if (pStream->HandleAlivePacket(pPacket, &bPacketNotUsed))
            {
                LeaveNearDisconnectionUdp();
                LeaveNearDisconnectionTcp();
            }
            bReturnPacket = bPacketNotUsed;
            break;
        }
        default:
            break;
    }
    if (bReturnPacket)
    {
        pPacket->ReturnToPool();
    }
}

void CMessagingConnectionContext::EndPacketStreamSession(bool bRestart)
{
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (ReportConnectionStatus(false) && GetManager(Manager) != nullptr &&
        !Manager->HandleConnectionTermination(this))
    {
        return;
    }
    if (m_bServerSide)
    {
        ReleaseResources();
        return;
    }
    // A client that was told the session ended waits for its upkeep; one whose session broke
    // starts a new one at once.
    if (!bRestart)
    {
        return;
    }
    ResetConversation();
    CStickyPtr<IInternetConnection> Connection;
    if (GetConnection(Connection) != nullptr)
    {
        Connection->Reconnect();
    }
}

void CMessagingConnectionContext::StartPacketStreamOver()
{
    CStickyPtr<IMessagingProtocolManagement> Manager;
    if (ReportConnectionStatus(false) && GetManager(Manager) != nullptr &&
        !Manager->HandleConnectionTermination(this))
    {
        return;
    }
    ResetConversation();
    if (!m_bServerSide)
    {
        // The reset above also returned a TLS session to its handshake.
        ScheduleStartClientConversation();
        return;
    }
    // The peer's new session is detected from its first byte again, without the TLS session of
    // the old one.
    m_cfConnectionFormat = ecfUnknown;
    ISecureConnectionLayer* pTls = nullptr;
    CBufferedConnectionReader* pOldReader = nullptr;
    CBufferedConnectionReader* pOldPlainReader = nullptr;
    {
        CMutualExclusionLock Lock(m_ConnectionLock);
        if (m_pTlsSession != nullptr && m_pPacketStream != nullptr)
        {
            pTls = std::exchange(m_pTlsSession, nullptr);
            m_pTlsInner = nullptr;
            m_pPacketStream->AddRef();
            IInternetConnection* pOldConnection = std::exchange(m_pConnection, m_pPacketStream);
            if (pOldConnection != nullptr)
            {
                // The TLS session itself; the stream keeps its own reference.
                pOldConnection->Release();
            }
            pOldReader = std::exchange(
                m_pReader, new CBufferedConnectionReader(m_pPacketStream, CONTEXT_READER_BUFFER_SIZE));
            pOldPlainReader = std::exchange(m_pPlainReader, nullptr);
        }
    }
    delete pOldReader;
    delete pOldPlainReader;
    if (pTls != nullptr)
    {
        pTls->Release();
    }
}

} // namespace tvx
