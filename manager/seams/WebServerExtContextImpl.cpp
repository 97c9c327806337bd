/*
 * Lets a web-server extension read the current request of a connection and send on it, by
 * forwarding each call to the attached connection context. SetConnection must come first; without
 * a connection the getters answer null, 0 or false and the setters do nothing. Request texts are
 * fetched anew at each call through GetCurrentRequest, so they follow the connection from one
 * request to the next.
 */
#include "manager/seams/WebServerExtContextImpl.h"

#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/HttpRequest.h"

namespace tvx
{

CWebServerExtContextImpl::~CWebServerExtContextImpl()
{
    // Gives back the reference on the connection still attached, if there is one.
    SetConnection(nullptr);
}

void CWebServerExtContextImpl::SetConnection(CMessagingConnectionContext* pConnection)
{
    // Setting the same connection again must not change its count.
    if (pConnection == m_pConnection)
    {
        return;
    }
    if (pConnection != nullptr)
    {
        pConnection->AddRef();
    }
    // The new connection is referenced and stored before the old one is released, so whatever the
    // release sets off already finds the new pointer here.
    CMessagingConnectionContext* pOld = m_pConnection;
    m_pConnection = pConnection;
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

// Null at either step, no HTTP conversation or no request, gives null; the text getters rely on
// this single test.
SHttpRequest* CWebServerExtContextImpl::GetCurrentRequest()
{
    CHttpConversation* pHttp = m_pConnection != nullptr ? m_pConnection->GetHttpConversation() : nullptr;
    return pHttp != nullptr ? pHttp->GetRequest() : nullptr;
}

bool CWebServerExtContextImpl::SendRawData(const uint8_t* pbyData, int32_t iLength)
{
    return m_pConnection != nullptr && m_pConnection->SendRawMessage(pbyData, iLength, nullptr);
}

int32_t* CWebServerExtContextImpl::GetExtensionData()
{
    // Keyed by the extension's number, not its address: two extensions never share a value.
    if (m_pConnection == nullptr || m_pExtension == nullptr)
    {
        return nullptr;
    }
    return m_pConnection->SetContextValue(m_iExtensionKey, true);
}

// The pointer leads into the request's own string, so it must not be kept after that request
// changes or goes away.
const char* CWebServerExtContextImpl::GetMultipartBoundary()
{
    SHttpRequest* pRequest = GetCurrentRequest();
    return pRequest != nullptr ? pRequest->m_Boundary.c_str() : nullptr;
}

int32_t CWebServerExtContextImpl::GetContextNumber()
{
    return m_pConnection != nullptr ? m_pConnection->GetCommandContextId() : 0;
}

const char* CWebServerExtContextImpl::GetHost()
{
    SHttpRequest* pRequest = GetCurrentRequest();
    return pRequest != nullptr ? pRequest->m_Host.c_str() : nullptr;
}

const char* CWebServerExtContextImpl::GetAuthorization()
{
    SHttpRequest* pRequest = GetCurrentRequest();
    return pRequest != nullptr ? pRequest->m_Authorization.c_str() : nullptr;
}

bool CWebServerExtContextImpl::GetRange(int64_t& iStart, int64_t& iLength)
{
    CHttpConversation* pHttp = m_pConnection != nullptr ? m_pConnection->GetHttpConversation() : nullptr;
    if (pHttp == nullptr)
    {
        // Both outputs are set even on failure, so the caller never reads uninitialized values.
        iStart = 0;
        iLength = 0;
        return false;
    }
    return pHttp->GetHttpRange(iStart, iLength);
}

const char* CWebServerExtContextImpl::GetCookie()
{
    SHttpRequest* pRequest = GetCurrentRequest();
    return pRequest != nullptr ? pRequest->m_Cookie.c_str() : nullptr;
}

void CWebServerExtContextImpl::SetUploadAgent(IFileUploadAgent* pAgent)
{
    if (m_pConnection != nullptr)
    {
        m_pConnection->SetUploadAgent(pAgent);
    }
}

int32_t CWebServerExtContextImpl::GetAvailableWriteQueueLength()
{
    TVX_STATE_SCOPE("MCC::GARWQL");
    if (m_pConnection == nullptr)
    {
        return 0;
    }
    // Held until the length has been read; the connection is tested before, since the lock belongs
    // to it.
    CMutualExclusionLock Lock(m_pConnection->GetProcessingLock(), INFINITE_TIMEOUT);
    return m_pConnection->GetAvailableWriteQueueLength();
}

} // namespace tvx
