/*
 * Prepares text for generated pages and sends the finished page through the conversation's HTTP
 * sender. Wide text is first converted to UTF-8 and then takes the same escaping path as UTF-8
 * text, so both give the same entities. No state is kept between calls.
 */
#include "web/WebPageText.h"

#include <cstdint>

#include "foundation/StickyPtr.h"
#include "foundation/Utf8.h"
#include "foundation/XmlValueTree.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "transport/InternetConnection.h"

namespace tvx
{

std::string CWebPageText::Escape(const std::wstring& Text)
{
    return EscapeUtf8(WideToUtf8(Text));
}

std::string CWebPageText::EscapeUtf8(const std::string& Text)
{
    // The escaping works in place, so it runs on a copy and the caller's text stays unchanged.
    std::string Escaped = Text;
    EscapeXmlTextUtf8(Escaped);
    return Escaped;
}

bool CWebPageText::Send(CMessagingConnectionContext* pContext, const char* szContentType, bool bCacheable,
                        const std::string& Text, bool bSendBody)
{
    CHttpConversation* pHttp = pContext != nullptr ? pContext->GetHttpConversation() : nullptr;
    if (pHttp == nullptr)
    {
        return false;
    }
    return pHttp->SendHttpContent(szContentType, bCacheable, reinterpret_cast<const uint8_t*>(Text.data()),
                                  static_cast<int64_t>(Text.size()), bSendBody);
}

void CWebPageText::GetLocalEndpoint(CMessagingConnectionContext* pContext, std::string& Address, int& iPort)
{
    // The context's address text stands unless the connection gives a non-empty one. Without a
    // connection the port stays 0. Unlike Send, this needs a non-null context.
    Address = pContext->GetLocalAddressText();
    iPort = 0;
    CStickyPtr<IInternetConnection> Holder;
    IInternetConnection* pConnection = pContext->GetConnection(Holder);
    if (pConnection != nullptr)
    {
        const char* szAddress = pConnection->GetLocalAddress();
        if (szAddress != nullptr && *szAddress != '\0')
        {
            Address = szAddress;
        }
        iPort = pConnection->GetLocalPort();
    }
}

} // namespace tvx
