/*
 * Pairs the platform event with an atomic flag and the id of a waiting thread, so other threads
 * can look at both without touching the event itself.
 */
#include "foundation/EventObject.h"

#include <string>

#include "foundation/TextFormat.h"
#include "platform/statereport/StateReport.h"

namespace tvx
{

EventObject::EventObject()
{
    int iError = 0;
    if (!m_Event.Create(&iError))
    {
        const std::wstring sError = FormatSystemErrorText(iError);
        FatalProgramError(FormatText("Failed to create event object: %ls", sError.c_str()).c_str());
    }
}

bool EventObject::Wait(uint32_t uiMilliseconds)
{
    if (!m_Event.IsCreated())
    {
        return false;
    }
    m_dwWaitingThreadID.store(GetCurrentThreadId(), std::memory_order_release);
    if (!m_Event.Wait(uiMilliseconds))
    {
        return false;
    }
    m_dwWaitingThreadID.store(INVALID_THREAD_ID, std::memory_order_release);
    return true;
}

bool EventObject::Set()
{
    // Stored before the event is signalled, so that a thread woken by this call already finds the
    // flag set.
    m_lSignalled.store(1, std::memory_order_release);
    return m_Event.Set();
}

bool EventObject::Reset()
{
    m_lSignalled.store(0, std::memory_order_release);
    return m_Event.Reset();
}

} // namespace tvx
