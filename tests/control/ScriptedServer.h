// The scripted server (tests/peers/scripted_peer.py run by CScriptedPeerRun) on the control's fixed
// UDP port, for tests that run inside a network namespace of their own: its mode and options (it runs
// the script on each conversation that reaches it; with a save folder it writes every XML message it
// receives there, one file each), the server's side of a login, and SavedCommands, which reads the
// commands among the saved messages. The peer ends by itself after its time-out.
#pragma once

#include <fstream>
#include <regex>
#include <string>

#include "tests/manager/ScriptedPeerRun.h"

namespace tvx::test
{

// The server's mode: the control's fixed port, on every address of the namespace.
inline constexpr const char* SCRIPTED_SERVER_MODE = "--udp 0.0.0.0:12655";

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

// The options of the scripted server: a step of the control that never comes ends the run 30 s after
// the script's start.
inline SScriptedPeerOptions ScriptedServerOptions(int iConversations, const std::string& SaveFolder = "")
{
    return SScriptedPeerOptions().Conversations(iConversations).Timeout(30).SaveTo(SaveFolder);
}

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
