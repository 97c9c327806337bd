// Histories for tests: a clock the test sets and line writes the test can make fail, and reading
// a history file back line by line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/DateTime.h"
#include "recording/EventsHistory.h"
#include "recording/LocationsHistory.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx::test
{

inline uint64_t LocalFileTime(int32_t iYear, int32_t iMonth, int32_t iDay, int32_t iHour, int32_t iMinute,
                              int32_t iSecond)
{
    uint64_t uiTime = 0;
    EXPECT_TRUE(LocalDateTimeToFileTime(SDateTime(iYear, iMonth, iDay, iHour, iMinute, iSecond), uiTime));
    return uiTime;
}

template <class THistory>
class CSeamHistory : public THistory
{
public:
    uint64_t m_uiNow = 0;
    bool m_bFailWrites = false;
    int m_iWriteCalls = 0;

protected:
    uint64_t GetCurrentFileTime() override { return m_uiNow; }
    bool WriteLineBytes(const std::string& sLine) override
    {
        ++m_iWriteCalls;
        return !m_bFailWrites && THistory::WriteLineBytes(sLine);
    }
};

using CTestLocationsHistory = CSeamHistory<CLocationsHistory>;
using CTestEventsHistory = CSeamHistory<CEventsHistory>;

// The file's lines with their CR LF checked and removed; a line without it fails the test.
inline std::vector<std::string> ReadCrLfLines(const std::string& sPath)
{
    std::ifstream Stream(sPath, std::ios::binary);
    std::stringstream Buffer;
    Buffer << Stream.rdbuf();
    const std::string sText = Buffer.str();
    std::vector<std::string> Lines;
    size_t iStart = 0;
    while (iStart < sText.size())
    {
        const size_t iEnd = sText.find("\r\n", iStart);
        if (iEnd == std::string::npos)
        {
            ADD_FAILURE() << "a line without CR LF in " << sPath;
            break;
        }
        Lines.push_back(sText.substr(iStart, iEnd - iStart));
        iStart = iEnd + 2;
    }
    return Lines;
}

// Runs a python3 script (written to a file beside the data) on one file and gives its output.
inline std::string RunPythonOn(const std::string& sScript, const std::string& sPath)
{
    const std::string sScriptPath = sPath + ".check.py";
    {
        std::ofstream Stream(sScriptPath, std::ios::binary | std::ios::trunc);
        Stream << sScript;
    }
    std::string sOutput = RunCommand("python3 '" + sScriptPath + "' '" + sPath + "'");
    std::remove(sScriptPath.c_str());
    return sOutput;
}

} // namespace tvx::test
