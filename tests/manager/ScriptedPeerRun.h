// One run of the scripted peer (tests/peers/scripted_peer.py) beside a test: the script is written
// into a folder of its own, the peer runs on a thread of the test, bounded by its own time-out (which
// counts from the script's start) and by timeout(1) as a backstop far beyond it, since starting the
// interpreter alone can take tens of seconds on a loaded machine; a listening peer tells its port
// through its ready file. Waits for what the peer does last as long as it runs (Running).
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx::test
{

class CScriptedPeerRun
{
public:
    // sMode: "--udp 127.0.0.1:0", "--udp-connect 127.0.0.1:PORT", "--tcp-listen ...", ...
    CScriptedPeerRun(const std::string& sMode, const std::string& sScript, int iConversations = 1)
    {
        std::ofstream(m_Folder.Narrow("script")) << sScript;
        const std::string sCommand = "timeout 240 python3 '" + std::string(TVX_SOURCE_DIR) +
                                     "/tests/peers/scripted_peer.py' " + sMode + " --conversations " +
                                     std::to_string(iConversations) + " --timeout 60 --ready '" +
                                     m_Folder.Narrow("ready") + "' '" + m_Folder.Narrow("script") + "'";
        m_Thread = std::thread(
            [this, sCommand]
            {
                m_sOutput = RunShell(sCommand, &m_iExit);
                m_bEnded = true;
            });
    }
    ~CScriptedPeerRun() { Finish(); }
    CScriptedPeerRun(const CScriptedPeerRun&) = delete;
    CScriptedPeerRun& operator=(const CScriptedPeerRun&) = delete;

    // The port the peer bound, once it says so (bounded by its time-outs); 0 when it never did.
    int WaitForPort()
    {
        const std::string sReady = m_Folder.Narrow("ready");
        if (!EventuallyWhile([&] { return std::filesystem::exists(sReady); }, [&] { return Running(); }))
            return 0;
        int iPort = 0;
        std::ifstream(sReady) >> iPort;
        return iPort;
    }
    // Waits for the peer to end; true when every conversation passed.
    bool Finish()
    {
        if (m_Thread.joinable())
            m_Thread.join();
        return m_iExit == 0;
    }
    // Whether the peer process still runs.
    bool Running() const { return !m_bEnded.load(); }
    // What the peer printed, once it ended.
    std::string Output() const { return m_bEnded.load() ? m_sOutput : std::string("(the peer still runs)"); }

private:
    CTemporaryDirectory m_Folder;
    std::string m_sOutput;
    int m_iExit = -1;
    std::atomic<bool> m_bEnded{false};
    std::thread m_Thread;
};

// The record element of a maintenance message of that type, with the child elements given.
inline std::string MaintenanceXml(const std::string& sType, const std::string& sChildren = "")
{
    return "<tvx:MaintenanceMessage tvx:Type=\"" + sType + "\">" + sChildren + "</tvx:MaintenanceMessage>";
}

} // namespace tvx::test
