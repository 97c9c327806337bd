// Runs tests/security/decimal_oracle.py (Python's int) over a batch of requests and gives its
// answers, one per request, in order; empty when python3 could not run.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx::test
{

inline std::vector<std::string> AskDecimalOracle(const std::vector<std::string>& Requests)
{
    CTemporaryDirectory Folder;
    const std::string Input = Folder.Narrow("requests");
    {
        std::ofstream Out(Input);
        for (const std::string& Request : Requests)
            Out << Request << '\n';
    }
    int iStatus = -1;
    const std::string Output = RunCommand(
        "timeout 120 python3 " TVX_SOURCE_DIR "/tests/security/decimal_oracle.py < " + Input, iStatus);
    std::vector<std::string> Answers;
    if (iStatus != 0)
        return Answers;
    std::istringstream Lines(Output);
    for (std::string Line; std::getline(Lines, Line);)
        Answers.push_back(Line);
    return Answers;
}

} // namespace tvx::test
