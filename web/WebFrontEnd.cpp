#include "web/WebFrontEnd.h"

namespace tvx
{

CWebFrontEnd::CWebFrontEnd(CMessagingProtocolManagement& Manager)
    : CManagerWebFrontEnd(Manager)
    , m_DeviceRoutes(Manager)
{
}

bool CWebFrontEnd::HandleHttpGet(IWebConversationHost* pContext, const std::string& Url, bool bSendBody)
{
    bool bResult = false;
    if (m_DeviceRoutes.HandleGet(pContext, Url, bSendBody, bResult))
    {
        return bResult;
    }
    return CManagerWebFrontEnd::HandleHttpGet(pContext, Url, bSendBody);
}

bool CWebFrontEnd::HandleHttpPost(IWebConversationHost* pContext, const std::string& Url,
                                  const uint8_t* pbyBody, int32_t iLength)
{
    bool bResult = false;
    if (m_DeviceRoutes.HandlePost(pContext, Url, pbyBody, iLength, bResult))
    {
        return bResult;
    }
    return CManagerWebFrontEnd::HandleHttpPost(pContext, Url, pbyBody, iLength);
}

} // namespace tvx
