// The social network's web service of the start-broadcast tests (tests/peers/social_network_peer.py,
// Python's http.server) as a child process: it answers every request with the reply the test last
// set and logs the requests, which the test reads back as texts ("line\r\nName: value..." without
// the blank line). Bounded by the peer's own --timeout and by timeout(1) beyond it; stopped by
// SIGTERM at the end.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/foundation/FileTestSupport.h"

namespace tvx::test
{

class CSocialNetworkService
{
public:
    CSocialNetworkService() = default;
    CSocialNetworkService(const CSocialNetworkService&) = delete;
    CSocialNetworkService& operator=(const CSocialNetworkService&) = delete;
    ~CSocialNetworkService() { Stop(); }

    bool Start()
    {
        SetReply("<response/>");
        const std::string Command = "echo PID $$; exec timeout 300 python3 " TVX_SOURCE_DIR
                                    "/tests/peers/social_network_peer.py --timeout 240 --reply " +
                                    m_Folder.Narrow("reply") + " --log " + m_Folder.Narrow("requests") +
                                    " </dev/null 2>&1";
        m_pOutput = popen(Command.c_str(), "r");
        char szLine[256];
        while (m_pOutput != nullptr && fgets(szLine, sizeof(szLine), m_pOutput) != nullptr)
        {
            const std::string Line = szLine;
            if (Line.rfind("PID ", 0) == 0)
                m_iPid = atoi(Line.c_str() + 4);
            if (Line.rfind("port ", 0) == 0)
            {
                m_iPort = atoi(Line.c_str() + 5);
                return true;
            }
        }
        return false;
    }
    void Stop()
    {
        if (m_pOutput == nullptr)
            return;
        if (m_iPid > 0)
            kill(m_iPid, SIGTERM);
        char szLine[256];
        while (fgets(szLine, sizeof(szLine), m_pOutput) != nullptr)
        {
        }
        pclose(m_pOutput);
        m_pOutput = nullptr;
    }
    void SetReply(const std::string& Body)
    {
        std::ofstream(m_Folder.Narrow("reply"), std::ios::trunc) << Body;
    }
    // The requests so far, each with "\r\n" between its lines.
    std::vector<std::string> Requests()
    {
        std::vector<std::string> Requests;
        std::ifstream Log(m_Folder.Narrow("requests"));
        for (std::string Line; std::getline(Log, Line);)
        {
            for (size_t n = Line.find("\\r\\n"); n != std::string::npos; n = Line.find("\\r\\n", n + 2))
                Line.replace(n, 4, "\r\n");
            Requests.push_back(Line);
        }
        return Requests;
    }
    // "127.0.0.1:port", the service host setting.
    std::string HostAndPort() const { return "127.0.0.1:" + std::to_string(m_iPort); }

    int m_iPort = 0;

private:
    CTemporaryDirectory m_Folder;
    FILE* m_pOutput = nullptr;
    int m_iPid = 0;
};

} // namespace tvx::test
