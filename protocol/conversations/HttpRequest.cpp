/*
 * Returns an HTTP or RTSP message record to its starting state; the constructor runs the same
 * code, so a new record and a reused one begin equal.
 */
#include "protocol/conversations/HttpRequest.h"

namespace tvx
{

void SHttpRequest::Reset()
{
    m_bContentAccepted = false;
    // The one flag that starts as true, so filling the record with zeros would not give the same
    // state.
    m_bBodyExpected = true;
    m_ehttpoCurrentObject = ehttpoHeader;
    m_iRtspKind = erskNone;
    m_iHttpKind = ehkNone;
    m_iRequestTag = ehrtNone;
    m_iContentLength = 0;
    m_iBodyReceived = 0;
    m_iStatusCode = 0;
    m_bBodyStarted = false;
    m_bStartLineSeen = false;
    m_bContentLengthSeen = false;
    m_bCSeqSeen = false;
    m_bChunked = false;
    m_bExpectContinue = false;
    m_bHttp10 = false;
    m_bUnknownRtspMethod = false;
    m_iHeaderLines = 0;
    m_iHeaderBytes = 0;
    m_CurrentLine.clear();
    m_Url.clear();
    m_UserAgentName.clear();
    m_UserAgentVersion.clear();
    m_Transport.clear();
    m_Session.clear();
    m_Boundary.clear();
    m_Host.clear();
    m_Authorization.clear();
    m_Range.clear();
    m_Cookie.clear();
    m_Origin.clear();
    m_Upgrade.clear();
    m_WebSocketKey.clear();
    m_WebSocketProtocol.clear();
    m_Connection.clear();
}

} // namespace tvx
