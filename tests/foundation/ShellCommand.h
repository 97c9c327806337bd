// Running outside programs from tests: a shell command's output and exit code, and whether a
// program is installed. Tests bound long-running commands with timeout(1) in the command itself.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include <sys/wait.h>

namespace tvx::test
{

// Runs a shell command; gives its standard output, and its exit code in iStatus (-1 when it
// could not run or did not exit normally).
inline std::string RunCommand(const std::string& sCommand, int& iStatus)
{
    std::string sOutput;
    iStatus = -1;
    FILE* pPipe = ::popen(sCommand.c_str(), "r");
    if (pPipe == nullptr)
        return sOutput;
    char achChunk[65536];
    size_t uCount;
    while ((uCount = std::fread(achChunk, 1, sizeof(achChunk), pPipe)) > 0)
        sOutput.append(achChunk, uCount);
    const int iWaitStatus = ::pclose(pPipe);
    iStatus = WIFEXITED(iWaitStatus) ? WEXITSTATUS(iWaitStatus) : -1;
    return sOutput;
}

// The same when only the output matters.
inline std::string RunCommand(const std::string& sCommand)
{
    int iStatus = 0;
    return RunCommand(sCommand, iStatus);
}

// Standard output and standard error together, for commands whose complaints a test shows.
inline std::string RunShell(const std::string& sCommand, int* piExit = nullptr)
{
    int iStatus = 0;
    std::string sOutput = RunCommand(sCommand + " 2>&1", iStatus);
    if (piExit != nullptr)
        *piExit = iStatus;
    return sOutput;
}

inline bool HasProgram(const char* szProgram)
{
    return std::system((std::string("command -v ") + szProgram + " >/dev/null 2>&1").c_str()) == 0;
}

// The first of the programs that is not installed, empty when all are: a test asserts it empty, so
// that a machine without one fails loudly (scripts/packages.txt installs them).
inline std::string MissingProgram(std::initializer_list<const char*> Programs)
{
    for (const char* szProgram : Programs)
        if (!HasProgram(szProgram))
            return std::string(szProgram) + " is not installed (scripts/packages.txt)";
    return std::string();
}

} // namespace tvx::test
