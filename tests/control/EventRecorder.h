// A container's event sink for the control's tests: records every event the control fires as one
// line "<dispid> <argument> ..." (integers as they are, doubles with six decimals) and whether each
// came on the thread that made the recorder (the container's user-interface thread).
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/com/EventSinkBase.h"
#include "platform/os/Thread.h"

namespace tvx::test
{

class CEventRecorder final : public CEventSinkBase
{
public:
    CEventRecorder() = default;

    HRESULT Invoke(DISPID DispId, uint16_t, const SDispParams& Parameters, SVariant*) override
    {
        std::string Line = std::to_string(DispId);
        for (uint32_t i = 0; i < Parameters.m_uiCount; ++i)
        {
            const SVariant& Value = Parameters.m_pArguments[i];
            if (Value.m_eType == VT_I4)
                Line += " " + std::to_string(Value.m_lVal);
            else if (Value.m_eType == VT_R8)
            {
                char szValue[64];
                std::snprintf(szValue, sizeof(szValue), " %.6f", Value.m_dblVal);
                Line += szValue;
            }
            else
                Line += " ?";
        }
        m_Events.push_back(Line);
        m_bAllOnOwnerThread = m_bAllOnOwnerThread && GetCurrentThreadId() == m_uiOwnerThread;
        return S_OK;
    }

    const std::vector<std::string>& Events() const { return m_Events; }
    void Clear() { m_Events.clear(); }
    bool AllOnOwnerThread() const { return m_bAllOnOwnerThread; }

private:
    ~CEventRecorder() override = default;

    const uint32_t m_uiOwnerThread = GetCurrentThreadId();
    // Touched only on the owner's thread, where the control fires.
    std::vector<std::string> m_Events;
    bool m_bAllOnOwnerThread = true;
};

} // namespace tvx::test
