// The logger interface and the level-gated logging functions.
//
// Levels: 0 debug, 1 information, 2 warning, 3 error; a message is recorded when its level is at
// least the logger's lowest level. Every function tests the level first, so a missing logger or a
// level below the threshold costs one test and builds nothing.
//
// Threads: an ILogger implementation must accept calls from several threads at once. The
// process-wide logger is empty unless a host program or a test installs one.
#pragma once

#include <cstdarg>

#include "foundation/Sticky.h"

namespace tvx
{

class ILogger;
struct SLogRecord;
// The default of ILogger::LogRecord: the record as one line of XML text through ILogger::Log.
void LogRecordAsText(ILogger* pLogger, int iLevel, const SLogRecord& Record);

enum ELogLevel : int
{
    ellDebug = 0,
    ellInformation = 1,
    ellWarning = 2,
    ellError = 3,
};

class ILogger : public virtual ISticky
{
public:
    // The lowest level recorded.
    virtual int GetLevel() = 0;
    // Records one zero-terminated 8-bit message.
    virtual void Log(int iLevel, const char* szMessage) = 0;
    virtual void LogFormat(int iLevel, const char* szFormat, va_list Arguments) = 0;
    // Records one structured record (foundation/LogRecord.h); loggers without a use for the structure
    // keep this default, which passes the record's text to Log.
    virtual void LogRecord(int iLevel, const SLogRecord& Record) { LogRecordAsText(this, iLevel, Record); }

protected:
    virtual ~ILogger() = default;
};

// Inline, so that a disabled level costs the caller the test and nothing else.
inline bool IsLogLevelEnabled(ILogger* pLogger, int iLevel)
{
    return pLogger != nullptr && iLevel >= pLogger->GetLevel();
}
void LogText(ILogger* pLogger, int iLevel, const char* szText);
// Formats into a 4,096-byte stack buffer; an empty text or one that does not fit is dropped.
void LogFormatted(ILogger* pLogger, int iLevel, const char* szFormat, ...)
    __attribute__((format(printf, 3, 4)));
void LogFormattedV(ILogger* pLogger, int iLevel, const char* szFormat, va_list Arguments);

// The process-wide logger: null unless installed. Installing takes a reference on the new logger
// and drops the one on the old logger. Loggers are looked up without a lock, so a host (or a test)
// installs and removes them while no engine thread logs.
ILogger* GetProcessLogger();
void SetProcessLogger(ILogger* pLogger);

} // namespace tvx
