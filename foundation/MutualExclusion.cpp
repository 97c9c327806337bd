#include "foundation/MutualExclusion.h"

#include <cstdio>
#include <string>

#include "foundation/Logger.h"
#include "foundation/StateScope.h"
#include "foundation/TextFormat.h"
#include "platform/statereport/StateReport.h"

namespace tvx
{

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
    const int32_t lCount = m_Mutex.GetCount();
    if (lCount != 0)
    {
        char szText[100];
        snprintf(szText, sizeof(szText), "Mutex is locked (%d) by thread %ld", static_cast<int>(lCount),
                 static_cast<long>(static_cast<int32_t>(m_Mutex.GetOwner())));
        FatalProgramState(szText);
    }
}

bool CMutualExclusion::LockSlow(uint32_t uiMilliseconds)
{
    TVX_STATE_SCOPE("ME::Lock");
    // The holder this lock found, the thread a report of a waiting thread wants to name. The live
    // owner word also carries the sleepers' mark, so it is not shown itself.
    const uint32_t uiOwner = m_Mutex.GetOwner();
    CStateVariableRegistrar OwnerVariable(tvxStateScope_, "m_dwLockingThreadID", &uiOwner, esvtInt32);
    if (uiOwner == GetCurrentThreadId())
    {
        LogRelock();
    }
    // A time-out, a failure or a count at its limit leaves count and owner as they were.
    return m_Mutex.Lock(uiMilliseconds) == owrObtained;
}

void CMutualExclusion::LogRelock()
{
    ILogger* pLogger = GetProcessLogger();
    if (IsLogLevelEnabled(pLogger, ellError))
    {
        char Chain[200];
        const int iLength = WriteStateScopes(GetCurrentStateScope(), Chain, sizeof(Chain));
        LogFormatted(pLogger, ellError, "Thread Relocking Error [count=%d]\r\n%.*s\r\n",
                     static_cast<int>(m_Mutex.GetCount()), iLength, Chain);
    }
}

bool CMutualExclusion::ReportStrayUnlock()
{
    // Releasing for someone else would corrupt the holder's count; nothing changed.
    FatalProgramError("m_dwLockingThreadID == ::GetCurrentThreadId()");
    return false;
}

} // namespace tvx
