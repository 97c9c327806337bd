// CWebPageText: small helpers shared by the generated pages: text escaped for XML (and so for
// HTML text and quoted attributes), the local address and port of the interface that serves a
// conversation, and the send of a whole generated text.
//
// Contract: Escape* replace the special characters (& < > " ' and NUL) by their
// entities; Send answers as CHttpConversation::SendHttpContent does.
//
// Threads: any thread; no state.
#pragma once

#include <string>

namespace tvx
{

class CMessagingConnectionContext;

class CWebPageText
{
public:
    static std::string Escape(const std::wstring& Text);
    static std::string EscapeUtf8(const std::string& Text);
    static bool Send(CMessagingConnectionContext* pContext, const char* szContentType, bool bCacheable,
                     const std::string& Text, bool bSendBody);
    static void GetLocalEndpoint(CMessagingConnectionContext* pContext, std::string& Address, int& iPort);
};

} // namespace tvx
