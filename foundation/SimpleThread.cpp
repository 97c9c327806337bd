/*
 * Starts a named thread on an object and runs its ThreadMain inside a common start routine. The
 * starter hands the object, the parameter and the name to the new thread in a reference-counted
 * record, which each side releases when it is done. The start routine publishes its frame and
 * identifier in the object and returns an exit code that the owner can collect by waiting.
 */
#include "foundation/SimpleThread.h"

#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Logger.h"
#include "foundation/Randomizer.h"
#include "foundation/StateScope.h"
#include "foundation/TextFormat.h"
#include "foundation/Utf8.h"
#include "platform/os/Thread.h"
#include "platform/statereport/StateReport.h"

namespace tvx
{

namespace
{

// What the start routine receives; shared by the starter and the new thread.
struct SSimpleThreadFunctionParameters
{
    // The name is copied, so the caller's string need not outlive StartThread; null becomes an
    // empty name because std::string must not be built from null.
    SSimpleThreadFunctionParameters(CSimpleThread* pThread, int iParameter, const char* szName)
        : m_pThread(pThread)
        , m_iParameter(iParameter)
        , m_sThreadName(szName != nullptr ? szName : "")
    {
    }
    virtual ~SSimpleThreadFunctionParameters() = default;

    CSimpleThread* m_pThread;
    int m_iParameter;
    std::string m_sThreadName;
    uint32_t m_dwThreadID = 0;
};

using CThreadParameters = AutoDeleteThreadObjectImpl<SSimpleThreadFunctionParameters>;

} // namespace

CSimpleThread::~CSimpleThread()
{
    if (m_hThread != nullptr)
    {
        OsCloseThreadHandle(m_hThread);
        m_hThread = nullptr;
    }
}

bool CSimpleThread::StartThread(const char* szName, int iParameter, uint32_t* pThreadId)
{
    TVX_STATE_SCOPE("CST::Start");
    CThreadParameters* pParameters = new CThreadParameters(this, iParameter, szName);
    // Both references are taken before the thread exists: it may end and release its own while
    // this call still reads the name or stores the identifier.
    pParameters->AddRef(); // this call's
    pParameters->AddRef(); // the new thread's

    if (m_hThread != nullptr)
    {
        OsCloseThreadHandle(m_hThread);
        m_hThread = nullptr;
    }
    int iError = 0;
    uint32_t dwThreadID = 0;
    // The record is passed as a pointer to its base type because the start routine casts the void
    // pointer back to exactly that type before it goes down to CThreadParameters.
    m_hThread =
        OsCreateThread(pParameters->m_sThreadName.c_str(), THREAD_STACK_SIZE, &ThreadStartRoutine,
                       static_cast<SSimpleThreadFunctionParameters*>(pParameters), &dwThreadID, &iError);
    const bool bCreated = m_hThread != nullptr;
    if (bCreated)
    {
        pParameters->m_dwThreadID = dwThreadID;
    }
    else
    {
        // Written only on failure and not cleared by a later success, so GetLastError tells
        // something only after StartThread returned false.
        m_dwLastError = static_cast<uint32_t>(iError);
        ILogger* pLogger = GetProcessLogger();
        if (IsLogLevelEnabled(pLogger, ellError))
        {
            const std::wstring sError = FormatSystemErrorText(iError);
            LogFormatted(pLogger, ellError, "Error creating thread \"%s\": (%ld) %ls",
                         pParameters->m_sThreadName.c_str(), static_cast<long>(iError), sError.c_str());
        }
        // No thread will run to drop the second reference, so it is dropped here.
        pParameters->Release();
    }
    if (pThreadId != nullptr)
    {
        *pThreadId = bCreated ? dwThreadID : 0;
    }
    pParameters->Release();
    return bCreated;
}

bool CSimpleThread::WaitForExit(uint32_t uiMilliseconds, int* pExitCode)
{
    uint32_t uiExitCode = 0;
    // On a timeout or without a handle *pExitCode stays untouched.
    if (m_hThread == nullptr || !OsWaitThread(m_hThread, uiMilliseconds, &uiExitCode))
    {
        return false;
    }
    if (pExitCode != nullptr)
    {
        *pExitCode = static_cast<int>(uiExitCode);
    }
    return true;
}

uint32_t CSimpleThread::ThreadStartRoutine(void* pArgument)
{
    SSimpleThreadFunctionParameters* pParameters = static_cast<SSimpleThreadFunctionParameters*>(pArgument);
    uint32_t uiExitCode = 1;
    SetThreadExceptionTranslator(true);
    {
        TVX_STATE_SCOPE("Win32 Thread Main");
        try
        {
            CRandomizer* pRandomizer = CRandomizer::GetInstance();
            if (pRandomizer != nullptr)
            {
                pRandomizer->Seed();
            }
            CSimpleThread* pThread = pParameters->m_pThread;
            // Both locals are registered by address under their own names, so renaming them
            // changes what the state report shows.
            const char* szThreadName = pParameters->m_sThreadName.c_str();
            const uint32_t dwThreadID = GetCurrentThreadId();
            pThread->m_pThreadScope.store(tvxStateScope_.GetScope(), std::memory_order_release);
            // Stored by the new thread itself, so GetThreadID may still give the earlier value
            // just after StartThread returns; pThreadId there is filled from the create call.
            pThread->m_dwThreadID.store(dwThreadID, std::memory_order_release);
            TVX_STATE_VARIABLE(szThreadName, esvtText);
            TVX_STATE_VARIABLE(dwThreadID, esvtInt32);
            const int iParameter = pParameters->m_iParameter;

            uiExitCode = static_cast<uint32_t>(pThread->ThreadMain(iParameter));
        }
        catch (...)
        {
            uiExitCode = 1;
        }
        // The name the frame shows lives in the parameters: drop them only once the frame is done
        // with them.
    }
    static_cast<CThreadParameters*>(pParameters)->Release();
    FreeThreadExceptionState();
    // Must follow the end of the block above, since leaving the frame still writes to this
    // storage.
    FreeThreadExVarsStorage();
    return uiExitCode;
}

} // namespace tvx
