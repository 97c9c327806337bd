// CMessagingConnectionContext, part: the limits of web, streaming and tracker conversations in the
// server role: the named time-outs checked by the upkeep, the end after a closing response, and
// input that waits while a response goes out, so pipelined requests are answered in order.
#include <algorithm>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/StateScope.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/RtmpConversation.h"
#include "protocol/conversations/TrackerConversation.h"
#include "transport/InternetConnection.h"

namespace tvx
{

void CMessagingConnectionContext::EndAfterSending()
{
    m_bEndAfterSending = true;
    FinishEndAfterSending();
}

bool CMessagingConnectionContext::FinishEndAfterSending()
{
    // A held response goes on first, and an agent's body to its end; the end waits for the last
    // byte.
    if (!m_pHttp->ContinueSending() || !m_bEndAfterSending || !m_bActive || m_pUploadAgent != nullptr ||
        GetCurrentWriteQueueLength() > 0)
    {
        return false;
    }
    // A guest's endless response (HTTP-FLV) ends with the connection, not after its first bytes.
    CStickyPtr<CSafeStreamBuffer> Buffer;
    if (m_cfConnectionFormat == ecfHttp && GetStreamBuffer(Buffer) != nullptr)
    {
        return false;
    }
    LogWithAddresses(ellDebug, L"Conversation ended after its response");
    Disconnect();
    return true;
}

void CMessagingConnectionContext::SetUploadAgent(IFileUploadAgent* pAgent)
{
    m_pUploadAgent = pAgent;
    // The writable event that letting go of the input brings reads on, or ends a conversation that
    // waited for this body to close, on the polling thread. The flag is read after the agent's
    // change, and the holder checks the agent after setting it: one of the two sees the other.
    if (pAgent == nullptr && (m_bInputHeld || m_bEndAfterSending))
    {
        HoldConnectionInput(false);
    }
}

bool CMessagingConnectionContext::HoldConnectionInput(bool bHold)
{
    CStickyPtr<IInternetConnection> Connection;
    if (GetConnection(Connection) == nullptr)
    {
        return false;
    }
    Connection->HoldInput(bHold);
    return true;
}

bool CMessagingConnectionContext::IsResponding()
{
    return m_pUploadAgent != nullptr || m_pHttp->HasPendingSend();
}

bool CMessagingConnectionContext::HoldInputWhileResponding()
{
    if (!IsResponding())
    {
        return false;
    }
    m_bInputHeld = true;
    if (HoldConnectionInput(true) && IsResponding())
    {
        return true;
    }
    // No connection, or the body ended meanwhile: read on now.
    m_bInputHeld = false;
    HoldConnectionInput(false);
    return false;
}

void CMessagingConnectionContext::ReadOnAfterResponse()
{
    if (!m_bInputHeld || !m_bActive || IsResponding())
    {
        return;
    }
    m_bInputHeld = false;
    HoldConnectionInput(false);
    // What waited in the reader is read now; what waits in the system comes with its readable
    // events.
    Conversation();
}

int32_t CMessagingConnectionContext::GetWebTimeoutKind()
{
    switch (m_cfConnectionFormat)
    {
        case ecfHttp:
        {
            // An endless response (a guest's HTTP-FLV stream) is busy while it sends.
            CStickyPtr<CSafeStreamBuffer> Buffer;
            return GetStreamBuffer(Buffer) != nullptr ? ewtStreamIdle : m_pHttp->GetWebTimeout();
        }
        case ecfRtsp:
            return m_pHttp->GetWebTimeout();
        case ecfRtmp:
            return m_pRtmp->GetWebTimeout();
        case ecfWebSocket:
            return ewtStreamIdle;
        case ecfTrackerTcp:
            return m_pTracker->GetWebTimeout();
        default:
            return ewtNone;
    }
}

bool CMessagingConnectionContext::CheckWebTimeout()
{
    TVX_STATE_SCOPE("MCC::CWT");
    // Before its first byte a conversation falls under the TCP receive time-out.
    if (!m_bServerSide || IsBinaryFormat())
    {
        return false;
    }
    if (FinishEndAfterSending())
    {
        return true;
    }
    int32_t iKind = GetWebTimeoutKind();
    int32_t iLimit = m_WebTimeouts.Get(iKind);
    // Streams count as busy while either side sends; a response waits on the peer's reading (the
    // time since a send went through); the rest wait on the peer's sending.
    int32_t iIdle = m_iTcpReceiveIdleTicks;
    if (iKind == ewtStreamIdle)
    {
        iIdle = std::min<int32_t>(m_iTcpReceiveIdleTicks, m_iTicksSinceLastSend);
    }
    else if (iKind == ewtSend)
    {
        iIdle = m_iTicksSinceLastSend;
    }
    if (iLimit <= 0 || iIdle < iLimit)
    {
        return false;
    }
    LogRecordIfEnabled(m_pLogger, ellWarning, L"Web conversation time-out",
                       [&](SLogRecord& Record)
                       {
                           Record.AddUtf8TextParameter(L"Time-out", GetWebTimeoutName(iKind));
                           Record.AddIntParameter(L"Seconds", iLimit);
                           Record.AddUtf8TextParameter(L"Format",
                                                       GetConnectionFormatName(m_cfConnectionFormat));
                           AddAddressParameters(Record);
                       });
    Disconnect();
    return true;
}

} // namespace tvx
