// A logger for tests: keeps every message it receives at or above its level, and installs itself
// as the process-wide logger for the life of a CProcessLoggerScope.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/Logger.h"
#include "foundation/StickyPtr.h"

namespace tvx
{

class CRecordingLogger : public ILogger
{
public:
    explicit CRecordingLogger(int iLevel)
        : m_iLevel(iLevel)
    {
    }

    int GetLevel() override { return m_iLevel; }
    // Stores whatever it is given without comparing levels. The threshold is just published by
    // GetLevel, so filtering has to happen before this call.
    void Log(int iLevel, const char* szMessage) override
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Messages.push_back({iLevel, szMessage});
    }
    void LogFormat(int iLevel, const char* szFormat, va_list Arguments) override
    {
        // Called without holding m_Mutex, because a std::mutex is not recursive and Log locks it.
        LogFormattedV(this, iLevel, szFormat, Arguments);
    }

    struct SMessage
    {
        int m_iLevel;
        std::string m_sText;
    };
    // Returns a copy made under the lock, so the caller can inspect it while other threads go on
    // logging.
    std::vector<SMessage> Messages()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        return m_Messages;
    }

private:
    int m_iLevel;
    std::mutex m_Mutex;
    std::vector<SMessage> m_Messages;
};

using CRecordingLoggerObject = AutoDeleteThreadObjectImpl<CRecordingLogger>;

class CProcessLoggerScope
{
public:
    explicit CProcessLoggerScope(int iLevel)
        : m_pLogger(new CRecordingLoggerObject(iLevel))
    {
        SetProcessLogger(m_pLogger.Get());
    }
    // Runs before m_pLogger is destroyed, so the logger is uninstalled while this scope still
    // holds it. It sets null and does not restore an earlier logger, so scopes must not be nested.
    ~CProcessLoggerScope() { SetProcessLogger(nullptr); }
    CProcessLoggerScope(const CProcessLoggerScope&) = delete;
    CProcessLoggerScope& operator=(const CProcessLoggerScope&) = delete;

    CRecordingLogger* operator->() const { return m_pLogger.Get(); }

private:
    CStickyPtr<CRecordingLoggerObject> m_pLogger;
};

} // namespace tvx
