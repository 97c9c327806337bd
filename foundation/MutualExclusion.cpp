#include "foundation/MutualExclusion.h"

#include <cstdio>
#include <string>

#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/TextFormat.h"
#include "platform/statereport/StateReport.h"

namespace tvx
{

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  sizeof(std::atomic<int32_t>) == sizeof(int32_t),
              "trace frames read the owner and the count as plain 32-bit values");

CMutualExclusion::CMutualExclusion()
{
    int iError = 0;
    if (!m_Mutex.Create(&iError))
    {
        const std::wstring sError = FormatSystemErrorText(iError);
        FatalProgramError(
            FormatText("Failed to create mutual exclusion object: %ls", sError.c_str()).c_str());
    }
}

CMutualExclusion::~CMutualExclusion()
{
    const int32_t lCount = m_lLockCount.load(std::memory_order_relaxed);
    if (lCount != 0)
    {
        char szText[100];
        snprintf(
            szText, sizeof(szText), "Mutex is locked (%d) by thread %ld", static_cast<int>(lCount),
            static_cast<long>(static_cast<int32_t>(m_dwLockingThreadID.load(std::memory_order_relaxed))));
        FatalProgramState(szText);
    }
}

bool CMutualExclusion::Lock(uint32_t uiMilliseconds)
{
    TVX_STATE_SCOPE("ME::Lock");
    TVX_STATE_VARIABLE(m_dwLockingThreadID, esvtInt32);

    if (m_dwLockingThreadID.load(std::memory_order_relaxed) == GetCurrentThreadId())
    {
        ILogger* pLogger = GetProcessLogger();
        if (IsLogLevelEnabled(pLogger, ellError))
        {
            char Chain[200];
            const int iLength = WriteStateScopes(GetCurrentStateScope(), Chain, sizeof(Chain));
            LogFormatted(pLogger, ellError, "Thread Relocking Error [count=%d]\r\n%.*s\r\n",
                         static_cast<int>(m_lLockCount.load(std::memory_order_relaxed)), iLength, Chain);
        }
    }
    if (m_Mutex.Lock(uiMilliseconds) != owrObtained)
    {
        return false;
    }
    m_lLockCount.fetch_add(1, std::memory_order_relaxed);
    m_dwLockingThreadID.store(GetCurrentThreadId(), std::memory_order_relaxed);
    return true;
}

bool CMutualExclusion::Unlock()
{
    if (m_dwLockingThreadID.load(std::memory_order_relaxed) != GetCurrentThreadId())
    {
        // Releasing for someone else would corrupt the holder's count; the kernel mutex refuses
        // the release as well, so nothing changes.
        FatalProgramError("m_dwLockingThreadID == ::GetCurrentThreadId()");
        return false;
    }
    if (m_lLockCount.fetch_sub(1, std::memory_order_relaxed) == 1)
    {
        m_dwLockingThreadID.store(INVALID_THREAD_ID, std::memory_order_relaxed);
    }
    return m_Mutex.Unlock();
}

} // namespace tvx
