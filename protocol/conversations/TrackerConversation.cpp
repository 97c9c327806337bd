/*
 * Gets tracker texts from a byte stream or from datagrams, has STrackerMessage parse them and
 * passes each parsed one to the front end. On a stream, ReadTracker alternates between seeking "*"
 * and gathering text up to "#"; the state and the gathered text stay in members, so a message may
 * arrive over several calls. StartTrackerConversation must run first, as the initial state reads
 * nothing. HandleTrackerDatagram is static and shares none of this: it hands its reply back to the
 * caller.
 */
#include "protocol/conversations/TrackerConversation.h"

#include "foundation/BufferedConnectionReader.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "protocol/conversations/TrackerMessage.h"
#include "protocol/conversations/WebConversationHost.h"
#include "protocol/conversations/WebFrontEndHandlers.h"
#include "protocol/conversations/WebTimeouts.h"

namespace tvx
{

CTrackerConversation::CTrackerConversation(IWebConversationHost& Host)
    : m_Host(Host)
{
}

int32_t CTrackerConversation::GetWebTimeout() const
{
    return m_etvxReadState == etrsReadText ? ewtTrackerText : ewtTrackerIdle;
}

bool CTrackerConversation::ReadTracker()
{
    TVX_STATE_SCOPE("MCC::RTF");
    int32_t iNumIterations = 0;
    TVX_STATE_VARIABLE(iNumIterations, tvx::esvtInt32);
    TVX_STATE_VARIABLE(m_etvxReadState, tvx::esvtInt32);
    ILogger* pLogger = m_Host.GetWebLogger();
    for (;; ++iNumIterations)
    {
        // Fetched anew in each round because a handler called in the round before may have ended
        // the conversation, which makes the reader null.
        CBufferedConnectionReader* pReader = m_Host.GetWebReader();
        if (pReader == nullptr)
        {
            return true;
        }
        if (m_etvxReadState == etrsSeekHeader)
        {
            int64_t iSkipped = 0;
            int iResult = pReader->ReadUntilText("*", 1, &iSkipped);
            if (iSkipped > 0)
            {
                m_Host.CountHttpBytesReceived(iSkipped);
            }
            if (iResult == etrNoMoreData)
            {
                return true;
            }
            if (iResult != etrFound)
            {
                if (IsLogLevelEnabled(pLogger, ellInformation))
                {
                    SLogRecord Record(L"Tracker header search");
                    Record.AddIntParameter(L"Result", iResult);
                    Record.Send(pLogger, ellInformation);
                }
                return true;
            }
            // The "*" is still in the reader and becomes the first character of m_Text, which
            // ParseHq needs.
            m_Text.clear();
            m_etvxReadState = etrsReadText;
            continue;
        }
        if (m_etvxReadState != etrsReadText)
        {
            // Returns instead of looping, since nothing in the loop would change such a state.
            LogMessageTextIfEnabled(pLogger, ellError, L"Undefined tracker message read state!");
            return true;
        }
        char achText[TRACKER_TEXT_LIMIT];
        // One place is kept for the "#" added below. With 4000 characters gathered, 95 more may be
        // copied; at 4095 none may.
        int32_t iFree = TRACKER_TEXT_LIMIT - 1 - static_cast<int32_t>(m_Text.size());
        int32_t iCopied = 0;
        int iResult = pReader->ReadBufferUntilText(achText, iFree > 0 ? iFree : 0, "#", 1, &iCopied);
        // Appended before the result is looked at: on etrNoMoreData the piece must be kept for the
        // call that continues the text.
        m_Text.append(achText, static_cast<size_t>(iCopied));
        if (iCopied > 0)
        {
            m_Host.CountHttpBytesReceived(iCopied);
        }
        if (iResult == etrNoMoreData)
        {
            return true;
        }
        if (iResult != etrFound)
        {
            if (IsLogLevelEnabled(pLogger, ellInformation))
            {
                SLogRecord Record(L"Tracker text read");
                Record.AddIntParameter(L"Result", iResult);
                Record.Send(pLogger, ellInformation);
            }
            // The next search must not find the "*" this text began with again.
            m_Text.clear();
            m_etvxReadState = etrsSeekHeader;
            continue;
        }
        // The read stopped in front of "#", so it is stepped over and added by hand for the parser
        // to check. With that ending a stream text can only pass as "*HQ,"; the "imei:" form ends
        // in ";".
        pReader->Skip(1, false);
        m_Text += '#';
        STrackerMessage Message;
        if (Message.Parse(m_Text.data(), m_Text.size()))
        {
            IWebFrontEndHandlers* pHandlers = m_Host.GetWebHandlers();
            if (pHandlers != nullptr)
            {
                pHandlers->HandleTrackerPacket(nullptr, m_Host.GetConnectionsProvider(),
                                               m_Host.GetPeerAddressText(), m_Host.GetPeerPort(), &m_Host,
                                               Message);
            }
            m_Host.LeaveNearDisconnectionTcp();
            if (Message.m_iKind == etmkHq && !m_bAcknowledged)
            {
                std::string Reply;
                Message.BuildReply(Reply);
                // The flag takes the result of the send, so an acknowledgement that could not be
                // queued is tried again with the next "*HQ," message.
                m_bAcknowledged = m_Host.SendRawMessage(reinterpret_cast<const uint8_t*>(Reply.data()),
                                                        static_cast<int32_t>(Reply.size()), nullptr);
            }
        }
        else if (IsLogLevelEnabled(pLogger, ellWarning))
        {
            SLogRecord Record(L"Invalid tracker message received");
            Record.AddUtf8StringParameter(L"Message", m_Text);
            Record.Send(pLogger, ellWarning);
        }
        m_Text.clear();
        m_etvxReadState = etrsSeekHeader;
    }
}

bool CTrackerConversation::HandleTrackerDatagram(IWebFrontEndHandlers& Handlers, IPacketsReceiver* pListener,
                                                 INetworkConnectionsProvider* pProvider,
                                                 const std::string& PeerAddress, int iPeerPort,
                                                 const uint8_t* pbyData, int32_t iLength, std::string& Reply)
{
    Reply.clear();
    STrackerMessage Message;
    // The length is checked before the call because a negative one would turn into a huge size_t.
    if (pbyData == nullptr || iLength <= 0 || !Message.Parse(reinterpret_cast<const char*>(pbyData), iLength))
    {
        return false;
    }
    Handlers.HandleTrackerPacket(pListener, pProvider, PeerAddress, iPeerPort, nullptr, Message);
    if (Message.m_iKind == etmkHq)
    {
        // With no connection to remember an earlier reply, each "*HQ," datagram gets one; for the
        // other form Reply stays empty.
        Message.BuildReply(Reply);
    }
    return true;
}

} // namespace tvx
