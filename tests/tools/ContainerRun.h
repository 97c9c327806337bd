// The container program run as a host runs it: commands written to its input one by one, its output
// in a file the test reads while it runs. The input's end ends the run (the control is closed and
// the module unloaded then); timeout(1) bounds it far beyond the tests' own waits.
//
// Threads: the test's.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/tools/ServerProcess.h"

namespace tvx::test
{

inline const char* const CONTAINER_PROG_ID = "TVX_ACTIVEX_CONT.TVX_ActiveX_ContCtrl.1";

class CContainerRun
{
public:
    // Options: further container options (quoted as the shell needs), before "run".
    CContainerRun(const std::string& Registry, const std::string& Log, const std::string& Output,
                  const std::string& Options = "")
        : m_Output(Output)
    {
        m_pInput = popen(("timeout 300 '" TVX_CONTAINER_PATH "' --registry '" + Registry + "' --log '" + Log +
                          "' " + Options + " run " + CONTAINER_PROG_ID + " >'" + Output + "' 2>&1")
                             .c_str(),
                         "w");
    }
    ~CContainerRun() { Finish(); }
    CContainerRun(const CContainerRun&) = delete;
    CContainerRun& operator=(const CContainerRun&) = delete;

    bool IsRunning() const { return m_pInput != nullptr; }
    // Sends the line and waits until the container printed a line beginning with Answer after it (a
    // command's result line begins with the command); false when it did not within the limit.
    bool Send(const std::string& Line, const std::string& Answer)
    {
        const size_t uBefore = ReadOutput().size();
        if (m_pInput == nullptr || std::fputs((Line + "\n").c_str(), m_pInput) < 0 ||
            std::fflush(m_pInput) != 0)
            return false;
        const auto Limit = std::chrono::steady_clock::now() + LINE_LIMIT;
        while (std::chrono::steady_clock::now() < Limit)
        {
            const std::string Text = ReadOutput();
            for (size_t uAt = Text.find(Answer, uBefore); uAt != std::string::npos;
                 uAt = Text.find(Answer, uAt + 1))
                if (uAt == 0 || Text[uAt - 1] == '\n')
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Ends the input; the container's exit status (-1 when it could not be told).
    int Finish()
    {
        if (m_pInput == nullptr)
            return -1;
        const int iStatus = pclose(m_pInput);
        m_pInput = nullptr;
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    }
    std::string ReadOutput() const { return CServerProcess::ReadText(m_Output); }

private:
    static constexpr auto LINE_LIMIT = std::chrono::seconds(60);

    std::string m_Output;
    FILE* m_pInput = nullptr;
};

} // namespace tvx::test
