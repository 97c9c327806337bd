/*
 * Writes timestamped lines to an append-only file and moves the file aside once it has grown past
 * a limit. Log builds the complete line first and takes the mutex only to write it, add up the
 * size and, if needed, rotate. The descriptor, path, size and limits are shared state changed
 * under that mutex, which Rotate expects its caller to hold.
 */
#include "foundation/FileLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/TextFormat.h"

namespace tvx
{

namespace
{
constexpr const char* LEVEL_NAMES[] = {"debug", "info", "warning", "error"};
constexpr size_t LINE_LIMIT = 8192;
} // namespace

CFileLogger::CFileLogger(int iLevel)
    : m_iLevel(iLevel)
{
}

CFileLogger::~CFileLogger()
{
    if (m_iFile >= 0)
        close(m_iFile);
}

bool CFileLogger::Open(const std::string& Path, std::string& Error)
{
    // The mode 0600 applies only when the file is created here; an existing file keeps its own
    // mode, hence the check that follows.
    const int iFile = open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (iFile < 0)
    {
        Error = Path + ": cannot open the log: " + std::strerror(errno);
        return false;
    }
    struct stat Status
    {
    };
    // The open descriptor is examined, not the path, so the file checked is the one written to. A
    // mode of 0640 is refused because the group read bit remains after masking.
    if (fstat(iFile, &Status) != 0 || !S_ISREG(Status.st_mode) || (Status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
        Error =
            Path + ": refused as the log: it must be a regular file that only its owner may use (chmod 600)";
        close(iFile);
        return false;
    }
    std::lock_guard<std::mutex> Guard(m_Lock);
    // The previous log is given up only after the new file has passed, so a failed Open leaves
    // logging as it was.
    if (m_iFile >= 0)
        close(m_iFile);
    m_iFile = iFile;
    m_Path = Path;
    // Bytes from earlier runs count towards the size limit.
    m_uiSize = static_cast<uint64_t>(Status.st_size);
    return true;
}

void CFileLogger::SetSizeLimit(uint64_t uiBytes, int iKeptFiles)
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    m_uiSizeLimit = uiBytes;
    m_iKeptFiles = iKeptFiles < 1 ? 1 : iKeptFiles;
}

void CFileLogger::Rotate()
{
    // Runs from the oldest down so that no name is overwritten before it has moved. With 3 kept,
    // .2 becomes .3 (replacing the old one), .1 becomes .2, and then the current file becomes .1.
    for (int i = m_iKeptFiles - 1; i >= 1; --i)
    {
        // A missing older file is no failure.
        (void)rename((m_Path + "." + std::to_string(i)).c_str(),
                     (m_Path + "." + std::to_string(i + 1)).c_str());
    }
    if (rename(m_Path.c_str(), (m_Path + ".1").c_str()) != 0)
        return;
    const int iFile =
        open(m_Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (iFile < 0)
        return;
    // The old descriptor is closed only once its replacement is open, so m_iFile stays usable on
    // the early returns.
    close(m_iFile);
    m_iFile = iFile;
    m_uiSize = 0;
}

uint64_t CFileLogger::GetFailedWrites()
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    return m_uiFailedWrites;
}

void CFileLogger::Log(int iLevel, const char* szMessage)
{
    if (iLevel < m_iLevel || szMessage == nullptr)
        return;
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    tm Utc{};
    gmtime_r(&Now.tv_sec, &Utc);
    char szPrefix[64];
    const int iPrefix =
        std::snprintf(szPrefix, sizeof(szPrefix), "%04d-%02d-%02d %02d:%02d:%02d.%03ldZ %s ",
                      Utc.tm_year + 1900, Utc.tm_mon + 1, Utc.tm_mday, Utc.tm_hour, Utc.tm_min, Utc.tm_sec,
                      Now.tv_nsec / 1000000, LEVEL_NAMES[iLevel >= 0 && iLevel <= 3 ? iLevel : 3]);
    std::string Line(szPrefix, iPrefix > 0 ? static_cast<size_t>(iPrefix) : 0);
    const char* p = szMessage;
    // The limit includes the prefix: an "info" prefix takes 30 characters, leaving 8162 for the
    // message.
    for (; *p != '\0' && Line.size() < LINE_LIMIT; ++p)
        Line += *p == '\n' || *p == '\r' ? ' ' : *p;
    // A longer message is cut where the line ends, and says so.
    Line += *p != '\0' ? " [cut]\n" : "\n";
    std::lock_guard<std::mutex> Guard(m_Lock);
    // A short write counts as failed too, and its bytes are not added to m_uiSize.
    if (m_iFile < 0 || write(m_iFile, Line.data(), Line.size()) != static_cast<ssize_t>(Line.size()))
    {
        ++m_uiFailedWrites;
        return;
    }
    m_uiSize += Line.size();
    if (m_uiSizeLimit > 0 && m_uiSize >= m_uiSizeLimit)
        Rotate();
}

void CFileLogger::LogFormat(int iLevel, const char* szFormat, va_list Arguments)
{
    // Tested before formatting, so a filtered message costs no formatting work.
    if (iLevel < m_iLevel || szFormat == nullptr)
        return;
    char Buffer[4096];
    const int iLength = FormatStringV(Buffer, sizeof(Buffer), szFormat, Arguments);
    if (iLength <= 0 || static_cast<size_t>(iLength) >= sizeof(Buffer))
        return;
    Log(iLevel, Buffer);
}

} // namespace tvx
