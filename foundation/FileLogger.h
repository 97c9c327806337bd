// CFileLogger: the file log of the server program and of the control (when its host names a log
// file): every message at or above its level becomes one line
// "<UTC time> <level> <text>" appended to a file of mode 0600. Structured records keep the default
// text form, in which the values of secrets are masked; nothing else is added.
//
// Contract: Open creates the file (mode 0600) or appends to it, and refuses a file that group or
// others may read, since engine messages name users and devices. A line is written whole with one
// write(2); a failed write is counted and not retried. Line breaks inside a message are written as
// spaces, so that every line of the file is one message; a message longer than 8 KiB is cut and
// its line ends with " [cut]".
// The file has a size cap (SetSizeLimit; DEFAULT_SIZE_LIMIT unless set, 0 for none): a line that
// takes the file past it is the file's last; the file is renamed "<path>.1" (the older ones move to
// ".2" up to the number kept, the oldest goes) and a new file of mode 0600 takes the next line. A
// rotation that fails leaves the lines going to the file they went to.
//
// Threads: any thread; a mutex keeps lines apart.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/Logger.h"

namespace tvx
{

class CFileLogger final : public ILogger
{
public:
    explicit CFileLogger(int iLevel);
    ~CFileLogger() override;
    CFileLogger(const CFileLogger&) = delete;
    CFileLogger& operator=(const CFileLogger&) = delete;

    // False with the reason when the file cannot be opened or others may read it.
    bool Open(const std::string& Path, std::string& Error);
    uint64_t GetFailedWrites();
    static constexpr uint64_t DEFAULT_SIZE_LIMIT = 64ull * 1024 * 1024;
    static constexpr int DEFAULT_KEPT_FILES = 3;
    void SetSizeLimit(uint64_t uiBytes, int iKeptFiles);

    // The owner (the server program's main) holds it; the count is not used.
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    int GetLevel() override { return m_iLevel; }
    void Log(int iLevel, const char* szMessage) override;
    void LogFormat(int iLevel, const char* szFormat, va_list Arguments) override;

private:
    const int m_iLevel;
    std::mutex m_Lock;
    // Under m_Lock: renames the full file and opens a new one at the path.
    void Rotate();

    int m_iFile = -1;
    uint64_t m_uiFailedWrites = 0;
    std::string m_Path;
    uint64_t m_uiSize = 0;
    uint64_t m_uiSizeLimit = DEFAULT_SIZE_LIMIT;
    int m_iKeptFiles = DEFAULT_KEPT_FILES;
};

} // namespace tvx
