/*
 * Offers the HTTP requests of a connection to the registered extensions and keeps the context
 * object through which they work on it. The three request calls share OfferRequest, which gets the
 * context from GetContext, tries the remembered extension and then walks the set; a writable event
 * goes to the remembered extension alone. m_ContextsLock guards m_Contexts but not m_Extensions,
 * so the set must be complete before requests arrive.
 */
#include "manager/seams/WebServerExtensionsRegistry.h"

#include <new>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "manager/seams/WebServerExtContextImpl.h"
#include "platform/statereport/StateReport.h"

namespace tvx
{

CWebServerExtensionsRegistry::~CWebServerExtensionsRegistry()
{
    CMutualExclusionLock Lock(m_ContextsLock, INFINITE_TIMEOUT);
    for (auto& Entry : m_Contexts)
    {
        Entry.second->Release();
    }
    m_Contexts.clear();
}

void CWebServerExtensionsRegistry::AddExtension(IWebServerExtension* pExtension)
{
    if (pExtension != nullptr)
    {
        // The number is the set's size plus one, so the third extension gets 3. Adding the same
        // extension again changes nothing: emplace keeps the entry with its first number.
        m_Extensions.emplace(pExtension, static_cast<int32_t>(m_Extensions.size()) + 1);
    }
}

CWebServerExtContextImpl* CWebServerExtensionsRegistry::GetContext(CMessagingConnectionContext* pConnection)
{
    TVX_STATE_SCOPE("WSER::GC");
    // Lookup and creation share one hold of the lock, so two threads asking for the same
    // connection cannot make two contexts.
    CMutualExclusionLock Lock(m_ContextsLock, INFINITE_TIMEOUT);
    const auto Found = m_Contexts.find(pConnection);
    if (Found != m_Contexts.end())
    {
        return Found->second;
    }
    CWebServerExtContextImpl* pContext =
        new (std::nothrow) AutoDeleteThreadObjectImpl<CWebServerExtContextImpl>();
    if (pContext == nullptr)
    {
        FatalProgramError("Failed to create web server extension context");
        return nullptr;
    }
    pContext->SetConnection(pConnection);
    pContext->AddRef();
    m_Contexts[pConnection] = pContext;
    return pContext;
}

CWebServerExtContextImpl* CWebServerExtensionsRegistry::FindContext(CMessagingConnectionContext* pConnection)
{
    CMutualExclusionLock Lock(m_ContextsLock, INFINITE_TIMEOUT);
    const auto Found = m_Contexts.find(pConnection);
    return Found != m_Contexts.end() ? Found->second : nullptr;
}

template <class TOffer>
bool CWebServerExtensionsRegistry::OfferRequest(CMessagingConnectionContext* pConnection, const TOffer& Offer)
{
    CWebServerExtContextImpl* pContext = GetContext(pConnection);
    if (pContext == nullptr)
    {
        return false;
    }
    IWebServerExtension* pRemembered = pContext->GetExtension();
    // A remembered extension that declines is asked again in the walk below, so a handler must be
    // able to decline the same request twice.
    if (pRemembered != nullptr && Offer(pRemembered, pContext))
    {
        return true;
    }
    // The map is ordered by pointer, so the walk follows the addresses of the extensions and not
    // the order in which they were added.
    for (const auto& [pExtension, iKey] : m_Extensions)
    {
        // Set before the offer, because the handler may ask the context for its per-connection
        // value, which goes by this number. When the offer is taken, the same setting is what
        // remembers the extension.
        pContext->SetExtension(pExtension, iKey);
        if (Offer(pExtension, pContext))
        {
            return true;
        }
    }
    pContext->SetExtension(nullptr, 0);
    return false;
}

bool CWebServerExtensionsRegistry::HandleGetRequest(CMessagingConnectionContext* pConnection,
                                                    const std::string& Object, bool bSendBody)
{
    return OfferRequest(pConnection, [&](IWebServerExtension* pExtension, CWebServerExtContextImpl* pContext)
                        { return pExtension->HandleGetRequest(pContext, Object, bSendBody); });
}

bool CWebServerExtensionsRegistry::HandlePostRequest(CMessagingConnectionContext* pConnection,
                                                     const std::string& Object, const uint8_t* pbyBody,
                                                     int32_t iLength)
{
    return OfferRequest(pConnection, [&](IWebServerExtension* pExtension, CWebServerExtContextImpl* pContext)
                        { return pExtension->HandlePostRequest(pContext, Object, pbyBody, iLength); });
}

bool CWebServerExtensionsRegistry::HandleRequest(CMessagingConnectionContext* pConnection,
                                                 const std::string& Object, int64_t iContentLength)
{
    return OfferRequest(pConnection, [&](IWebServerExtension* pExtension, CWebServerExtContextImpl* pContext)
                        { return pExtension->HandleRequest(pContext, Object, iContentLength); });
}

void CWebServerExtensionsRegistry::HandleConnectionWritable(CMessagingConnectionContext* pConnection)
{
    CWebServerExtContextImpl* pContext = GetContext(pConnection);
    if (pContext != nullptr && pContext->GetExtension() != nullptr)
    {
        pContext->GetExtension()->HandleConnectionWritable(pContext);
    }
}

size_t CWebServerExtensionsRegistry::GetCount()
{
    CMutualExclusionLock Lock(m_ContextsLock, INFINITE_TIMEOUT);
    return m_Contexts.size();
}

void CWebServerExtensionsRegistry::RemoveContext(CMessagingConnectionContext* pConnection)
{
    CWebServerExtContextImpl* pContext = nullptr;
    {
        CMutualExclusionLock Lock(m_ContextsLock, INFINITE_TIMEOUT);
        const auto Found = m_Contexts.find(pConnection);
        if (Found == m_Contexts.end())
        {
            return;
        }
        pContext = Found->second;
        m_Contexts.erase(Found);
    }
    // Released after the lock is left: this may be the last reference, and the destruction then
    // does not hold up lookups for other connections.
    pContext->Release();
}

} // namespace tvx
