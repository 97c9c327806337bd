// The scripted server (tests/peers/scripted_peer.py) on the control's fixed UDP port, for tests that
// run inside a network namespace of their own: it runs the script on each conversation that reaches
// it, and Join gives what it printed, with "peer failed" added unless the wanted number of
// conversations passed; with a save folder it writes every XML message it receives there, one file
// each, and SavedCommands reads the commands among them. The peer ends by itself after its time-out.
#pragma once

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/platform/com/ComTestSupport.h"

extern char** environ;

namespace tvx::test
{

// The server's side of a control's login, as script steps: it answers the control's attributes
// (asking for its local addresses) and its features, then takes its identification and "Ready".
inline constexpr const char* SERVER_LOGIN_STEPS =
    "await MaintenanceMessage Type=\"Node Attributes\"\n"
    "send <tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:ApplicationName>Scripted Server"
    "</tvx:ApplicationName><tvx:TransportProtocol>UDP</tvx:TransportProtocol>"
    "<tvx:UsesLocalAddresses>true</tvx:UsesLocalAddresses></tvx:MaintenanceMessage>\n"
    "expect MaintenanceMessage Type=\"Node Local Addresses\"\n"
    "expect MaintenanceMessage Type=\"Send Features\"\n"
    "send <tvx:MaintenanceMessage tvx:Type=\"Send Features\"/>\n"
    "expect MonitorIdentification\n"
    "expect MaintenanceMessage Type=\"Ready\"\n";

class CScriptedServer
{
public:
    CScriptedServer(const CTemporaryFolder& Folder, const std::string& Script, int iConversations,
                    const std::string& SaveFolder = "")
        : m_Output(Folder / "peer.out")
    {
        std::ofstream(Folder / "script") << Script;
        const std::string Peer = std::string(TVX_SOURCE_DIR) + "/tests/peers/scripted_peer.py";
        const std::string Conversations = std::to_string(iConversations);
        const std::string Ready = Folder / "ready";
        const std::string ScriptPath = Folder / "script";
        std::vector<const char*> Arguments = {
            "python3",   Peer.c_str(), "--udp",   "0.0.0.0:12655", "--conversations", Conversations.c_str(),
            "--timeout", "30",         "--ready", Ready.c_str()};
        if (!SaveFolder.empty())
        {
            Arguments.push_back("--save");
            Arguments.push_back(SaveFolder.c_str());
        }
        Arguments.push_back(ScriptPath.c_str());
        Arguments.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 1, m_Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&m_iPeer, "python3", &Actions, nullptr, const_cast<char**>(Arguments.data()),
                         environ) != 0)
            m_iPeer = 0;
        posix_spawn_file_actions_destroy(&Actions);
        // The peer says when it listens (bounded by its own time-out).
        while (m_iPeer != 0 && access(Ready.c_str(), F_OK) != 0 && waitpid(m_iPeer, &m_iStatus, WNOHANG) == 0)
            std::this_thread::yield();
    }
    ~CScriptedServer() { Join(); }
    CScriptedServer(const CScriptedServer&) = delete;
    CScriptedServer& operator=(const CScriptedServer&) = delete;

    bool IsRunning() const { return m_iPeer != 0; }
    std::string Join()
    {
        if (m_iPeer != 0)
        {
            waitpid(m_iPeer, &m_iStatus, 0);
            m_iPeer = 0;
        }
        std::ifstream Output(m_Output);
        return std::string(std::istreambuf_iterator<char>(Output), {}) +
               (WIFEXITED(m_iStatus) && WEXITSTATUS(m_iStatus) == 0 ? "" : "peer failed");
    }

private:
    std::string m_Output;
    pid_t m_iPeer = 0;
    int m_iStatus = -1;
};

// The commands among the messages the peer saved (1.xml, 2.xml, ...), one line each: the type, the
// device, then every item the command carries but its route (MonitorsChain).
inline std::string SavedCommands(const std::string& Folder)
{
    std::string Lines;
    const std::regex Command("<tvx:CaptureDeviceCommand([^>]*)>(.*)</tvx:CaptureDeviceCommand>");
    const std::regex Attribute("tvx:(\\w+)=\"([^\"]*)\"");
    const std::regex Item("<tvx:(\\w+)>([^<]*)</tvx:\\w+>");
    for (int i = 1;; ++i)
    {
        std::ifstream File(Folder + "/" + std::to_string(i) + ".xml");
        if (!File)
            return Lines;
        const std::string Text(std::istreambuf_iterator<char>(File), {});
        std::smatch Match;
        if (!std::regex_search(Text, Match, Command))
            continue;
        std::string Line;
        const std::string Attributes = Match[1].str();
        const std::string Items = Match[2].str();
        std::string Type;
        for (std::sregex_iterator It(Attributes.begin(), Attributes.end(), Attribute), End; It != End; ++It)
        {
            if ((*It)[1] == "Type")
                Type = (*It)[2];
            else if ((*It)[1] != "MonitorsChain")
                Line += " " + (*It)[1].str() + "=" + (*It)[2].str();
        }
        for (std::sregex_iterator It(Items.begin(), Items.end(), Item), End; It != End; ++It)
            Line += " " + (*It)[1].str() + "=" + (*It)[2].str();
        Lines += Type + ":" + Line + "\n";
    }
}

} // namespace tvx::test
