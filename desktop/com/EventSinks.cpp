/*
 * Keeps the advised sinks in order, each paired with its cookie and one owned reference. Fire
 * walks a copied list, and removal takes an entry out of the vector before releasing it, so a sink
 * that calls back in does not disturb a running loop.
 */
#include "desktop/com/EventSinks.h"

namespace tvx
{

HRESULT CEventSinks::Advise(IDispatch* pSink, uint32_t* puiCookie)
{
    if (pSink == nullptr || puiCookie == nullptr)
        return E_POINTER;
    pSink->AddRef();
    *puiCookie = m_uiNextCookie++;
    // After cookie 0xFFFFFFFF the counter wraps to 0 and is moved on to 1.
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
    Sinks.swap(m_Sinks);
    for (auto& Item : Sinks)
        Item.second->Release();
}

void CEventSinks::Fire(DISPID DispId, const SDispParams& Parameters)
{
    // Events come often and there are seldom more than a few sinks: their snapshot stays off the
    // heap up to that many.
    constexpr size_t INLINE_SINKS = 4;
    IDispatch* apInline[INLINE_SINKS];
    std::vector<IDispatch*> Spilled;
    IDispatch** ppSnapshot = apInline;
    if (m_Sinks.size() > INLINE_SINKS)
    {
        Spilled.resize(m_Sinks.size());
        ppSnapshot = Spilled.data();
    }
    const size_t uCount = m_Sinks.size();
    for (size_t i = 0; i < uCount; ++i)
    {
        ppSnapshot[i] = m_Sinks[i].second;
        // A sink unadvised by an earlier one during this event still receives it; one advised
        // meanwhile waits for the next.
        ppSnapshot[i]->AddRef();
    }
    for (size_t i = 0; i < uCount; ++i)
    {
        ppSnapshot[i]->Invoke(DispId, DISPATCH_METHOD, Parameters, nullptr);
        ppSnapshot[i]->Release();
    }
}

} // namespace tvx
