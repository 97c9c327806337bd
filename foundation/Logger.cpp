/*
 * Passes text and printf-style messages to an ILogger once the level test succeeds. LogFormatted
 * only opens its variable arguments for LogFormattedV, which builds the text on the stack and
 * hands it to Log. The process-wide logger sits in one atomic pointer that owns a reference.
 */
#include "foundation/Logger.h"

#include <atomic>

#include "foundation/TextFormat.h"

namespace tvx
{

namespace
{
std::atomic<ILogger*> g_pProcessLogger{nullptr};
constexpr size_t LOG_BUFFER_SIZE = 4096;
} // namespace

void LogText(ILogger* pLogger, int iLevel, const char* szText)
{
    if (IsLogLevelEnabled(pLogger, iLevel) && szText != nullptr)
    {
        pLogger->Log(iLevel, szText);
    }
}

void LogFormatted(ILogger* pLogger, int iLevel, const char* szFormat, ...)
{
    if (!IsLogLevelEnabled(pLogger, iLevel))
    {
        return;
    }
    va_list Arguments;
    va_start(Arguments, szFormat);
    LogFormattedV(pLogger, iLevel, szFormat, Arguments);
    va_end(Arguments);
}

void LogFormattedV(ILogger* pLogger, int iLevel, const char* szFormat, va_list Arguments)
{
    if (!IsLogLevelEnabled(pLogger, iLevel) || szFormat == nullptr)
    {
        return;
    }
    char Buffer[LOG_BUFFER_SIZE];
    // The longest text logged is 4,095 characters, because a length of 4,096 leaves no room for
    // the terminator.
    const int iLength = FormatStringV(Buffer, sizeof(Buffer), szFormat, Arguments);
    // A text that did not fit is dropped whole rather than logged cut short.
    if (iLength <= 0 || static_cast<size_t>(iLength) >= sizeof(Buffer))
    {
        return;
    }
    Buffer[sizeof(Buffer) - 1] = '\0';
    pLogger->Log(iLevel, Buffer);
}

ILogger* GetProcessLogger()
{
    return g_pProcessLogger.load(std::memory_order_acquire);
}

void SetProcessLogger(ILogger* pLogger)
{
    // The new reference is taken before the old one is dropped, so reinstalling the current logger
    // does not give up its last reference in between.
    if (pLogger != nullptr)
    {
        pLogger->AddRef();
    }
    ILogger* pOld = g_pProcessLogger.exchange(pLogger, std::memory_order_acq_rel);
    if (pOld != nullptr)
    {
        pOld->Release();
    }
}

} // namespace tvx
