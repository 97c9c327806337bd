/*
 * Holds one reference on each registered sink, names it by a cookie, and passes fired events to
 * the sinks in the order they were added.
 */
#include "platform/com/EventSinks.h"

namespace tvx
{

HRESULT CEventSinks::Advise(IDispatch* pSink, uint32_t* puiCookie)
{
    if (pSink == nullptr || puiCookie == nullptr)
        return E_POINTER;
    pSink->AddRef();
    *puiCookie = m_uiNextCookie++;
    // After the counter wraps, 0 is skipped and so is not handed out as a cookie.
    if (m_uiNextCookie == 0)
        m_uiNextCookie = 1;
    m_Sinks.emplace_back(*puiCookie, pSink);
    return S_OK;
}

HRESULT CEventSinks::Unadvise(uint32_t uiCookie)
{
    for (auto Item = m_Sinks.begin(); Item != m_Sinks.end(); ++Item)
    {
        if (Item->first == uiCookie)
        {
            IDispatch* pSink = Item->second;
            m_Sinks.erase(Item);
            pSink->Release();
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

void CEventSinks::Clear()
{
    std::vector<std::pair<uint32_t, IDispatch*>> Sinks;
    // The list is emptied before any Release, so a sink calling back from there finds no
    // half-cleared list.
    Sinks.swap(m_Sinks);
    for (auto& Item : Sinks)
        Item.second->Release();
}

void CEventSinks::Fire(DISPID DispId, const SDispParams& Parameters)
{
    // Invoke may lead back into Advise or Unadvise; the copy keeps the loop valid and its extra
    // references keep the sinks alive.
    std::vector<IDispatch*> Snapshot;
    Snapshot.reserve(m_Sinks.size());
    for (auto& Item : m_Sinks)
    {
        Item.second->AddRef();
        Snapshot.push_back(Item.second);
    }
    for (IDispatch* pSink : Snapshot)
    {
        pSink->Invoke(DispId, DISPATCH_METHOD, Parameters, nullptr);
        pSink->Release();
    }
}

} // namespace tvx
