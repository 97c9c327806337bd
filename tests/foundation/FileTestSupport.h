// Helpers of the file tests: a fresh directory per test, removed with everything in it, and small
// whole-file reads and writes that do not go through the code under test, and a real write failure
// (a file size limit) for the code that must survive one.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Logger.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx::test
{

// Installs itself as the process logger for its lifetime and keeps every line it receives.
class CCapturingLogger final : public ILogger
{
public:
    explicit CCapturingLogger(int iLevel = ellDebug)
        : m_iLevel(iLevel)
    {
        SetProcessLogger(this);
    }
    ~CCapturingLogger() override { SetProcessLogger(nullptr); }
    CCapturingLogger(const CCapturingLogger&) = delete;
    CCapturingLogger& operator=(const CCapturingLogger&) = delete;

    // Owned by the test, not by its count.
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    int GetLevel() override { return m_iLevel; }
    void Log(int iLevel, const char* szMessage) override
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_Lines.push_back({iLevel, szMessage});
    }
    void LogFormat(int iLevel, const char* szFormat, va_list /*Arguments*/) override
    {
        Log(iLevel, szFormat);
    }

    std::vector<std::pair<int, std::string>> Lines()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return m_Lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_Lines.clear();
    }

private:
    int m_iLevel;
    std::mutex m_Mutex;
    std::vector<std::pair<int, std::string>> m_Lines;
};

class CTemporaryDirectory
{
public:
    CTemporaryDirectory()
    {
        std::string sPattern = (std::filesystem::temp_directory_path() / "tvx-files-XXXXXX").string();
        if (::mkdtemp(sPattern.data()) != nullptr)
        {
            m_Path = sPattern;
        }
    }
    ~CTemporaryDirectory()
    {
        if (!m_Path.empty())
        {
            std::error_code Error;
            std::filesystem::permissions(m_Path, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, Error);
            std::filesystem::remove_all(m_Path, Error);
        }
    }
    CTemporaryDirectory(const CTemporaryDirectory&) = delete;
    CTemporaryDirectory& operator=(const CTemporaryDirectory&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }
    // The wide form of a path below the directory.
    std::wstring Wide(const std::string& sRelative = "") const
    {
        return sRelative.empty() ? m_Path.wstring() : (m_Path / sRelative).wstring();
    }
    std::string Narrow(const std::string& sRelative) const { return (m_Path / sRelative).string(); }

private:
    std::filesystem::path m_Path;
};

inline void WriteWholeFile(const std::string& sPath, const std::vector<uint8_t>& Bytes)
{
    std::ofstream Stream(sPath, std::ios::binary | std::ios::trunc);
    Stream.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

inline std::vector<uint8_t> ReadWholeFile(const std::string& sPath)
{
    std::ifstream Stream(sPath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

// For its lifetime no file of the process grows past uiBytes: a write beyond fails with EFBIG
// (the signal the kernel would send instead is ignored meanwhile). Both are restored at the end.
class CFileSizeLimit
{
public:
    explicit CFileSizeLimit(uint64_t uiBytes)
    {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_Old), 0);
        m_pOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit Limit = m_Old;
        Limit.rlim_cur = static_cast<rlim_t>(uiBytes);
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &Limit), 0);
    }
    ~CFileSizeLimit()
    {
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &m_Old), 0);
        std::signal(SIGXFSZ, m_pOldHandler);
    }
    CFileSizeLimit(const CFileSizeLimit&) = delete;
    CFileSizeLimit& operator=(const CFileSizeLimit&) = delete;

private:
    rlimit m_Old{};
    void (*m_pOldHandler)(int) = SIG_DFL;
};

} // namespace tvx::test
