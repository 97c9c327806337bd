// CWebServerExtensionsRegistry: the plug-in HTTP request handlers (IWebServerExtension) offered a
// request before the built-in handling, and the per-connection contexts through which they work.
//
// Contract: a connection gets its context at its first request, long-body offer or writable
// event, whether or not any extension exists; the registry holds one reference on each context
// (which holds one on its connection) until RemoveContext or the registry's destruction. A request
// goes first to the extension that took the connection's last one, then to every extension in
// order; the first that takes it is remembered, and when none does the context remembers none and
// the answer is false. Each extension gets its own number (1, 2, ...), the key of its per-connection
// value. The extension set holds no references and changes only before the polling threads run.
//
// Threads: polling threads. The contexts map's lock is held only to find, add or remove a
// context; extensions are called without it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/MutualExclusion.h"

namespace tvx
{

class CMessagingConnectionContext;
class CWebServerExtContextImpl;
class IWebServerExtension;

class CWebServerExtensionsRegistry
{
public:
    CWebServerExtensionsRegistry() = default;
    ~CWebServerExtensionsRegistry();
    CWebServerExtensionsRegistry(const CWebServerExtensionsRegistry&) = delete;
    CWebServerExtensionsRegistry& operator=(const CWebServerExtensionsRegistry&) = delete;

    // Before the polling threads run.
    void AddExtension(IWebServerExtension* pExtension);

    bool HandleGetRequest(CMessagingConnectionContext* pConnection, const std::string& Object,
                          bool bSendBody);
    bool HandlePostRequest(CMessagingConnectionContext* pConnection, const std::string& Object,
                           const uint8_t* pbyBody, int32_t iLength);
    bool HandleRequest(CMessagingConnectionContext* pConnection, const std::string& Object,
                       int64_t iContentLength);
    void HandleConnectionWritable(CMessagingConnectionContext* pConnection);
    void RemoveContext(CMessagingConnectionContext* pConnection);
    // The connection's context, made on first use; the caller gets no reference of its own.
    CWebServerExtContextImpl* GetContext(CMessagingConnectionContext* pConnection);
    // How many connections have a context.
    size_t GetCount();
    // Null when the connection has none (no context is made).
    CWebServerExtContextImpl* FindContext(CMessagingConnectionContext* pConnection);

private:
    template <class TOffer>
    bool OfferRequest(CMessagingConnectionContext* pConnection, const TOffer& Offer);

    // Each extension with its number.
    std::map<IWebServerExtension*, int32_t> m_Extensions;
    CMutualExclusion m_ContextsLock;
    std::map<CMessagingConnectionContext*, CWebServerExtContextImpl*> m_Contexts;
};

} // namespace tvx
