// Runs python3 snippets and scripts for the protocol tests: bytes go in through a temporary file
// on standard input, standard output comes back whole.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/foundation/ShellCommand.h"

namespace tvx::test
{

// Runs "python3 <arguments>" with Input on standard input; fails the test on a non-zero exit.
inline std::string RunPython(const std::string& Arguments, const std::string& Input = "")
{
    char szInputPath[] = "/tmp/tvx_protocol_XXXXXX";
    int iFd = mkstemp(szInputPath);
    EXPECT_GE(iFd, 0);
    if (iFd < 0)
    {
        return "";
    }
    size_t uWritten = 0;
    while (uWritten < Input.size())
    {
        ssize_t iCount = write(iFd, Input.data() + uWritten, Input.size() - uWritten);
        if (iCount <= 0)
        {
            break;
        }
        uWritten += static_cast<size_t>(iCount);
    }
    close(iFd);
    std::string Command = "python3 " + Arguments + " < " + szInputPath;
    int iStatus = 0;
    std::string Output = RunCommand(Command, iStatus);
    EXPECT_EQ(iStatus, 0) << Command;
    unlink(szInputPath);
    return Output;
}

// Runs a one-line program: python3 -c '<Program>'; the program must not contain a single quote.
inline std::string RunPythonProgram(const std::string& Program, const std::string& Input = "")
{
    return RunPython("-c '" + Program + "'", Input);
}

} // namespace tvx::test
