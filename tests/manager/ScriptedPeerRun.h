// One run of the scripted peer (tests/peers/scripted_peer.py) beside a test, the tests' one way to
// start it: the script is written into a folder of the run's own, the peer runs on a thread of the
// test, bounded by its own time-out (which counts from the script's start) and by timeout(1) as a
// backstop far beyond it, since starting the interpreter alone can take tens of seconds on a loaded
// machine; it tells the port it bound or connected from through its ready file. The options say how
// many conversations must pass, how long the peer may take, where it saves the XML messages it
// receives, whether its script ends held (waiting until the test lets it go, so that a conversation
// stays open) and which counter of running peers it is counted in. Waits for what the peer does last
// as long as it runs (Running). Also: the texts that the peer's steps take (RecordXml, MaintenanceXml).
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/XmlDocument.h"
#include "records/XMLAble.h"
#include "tests/foundation/Eventually.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx::test
{

// What a run may change, set in a chain: SScriptedPeerOptions().Timeout(120).SaveTo(Folder).
struct SScriptedPeerOptions
{
    // The conversations that must pass before the peer ends.
    SScriptedPeerOptions& Conversations(int iCount)
    {
        m_iConversations = iCount;
        return *this;
    }
    // The peer's own time-out: a peer that waits while the test starts other peers needs their
    // starts covered.
    SScriptedPeerOptions& Timeout(int iSeconds)
    {
        m_iTimeoutSeconds = iSeconds;
        return *this;
    }
    // The peer writes every XML message it receives into the folder (1.xml, 2.xml, ...).
    SScriptedPeerOptions& SaveTo(const std::string& sFolder)
    {
        m_sSaveFolder = sFolder;
        return *this;
    }
    // The script ends waiting until Finish lets it go (the peer then ends its conversation).
    SScriptedPeerOptions& Held()
    {
        m_bHeld = true;
        return *this;
    }
    // The counter counts this peer while its process runs.
    SScriptedPeerOptions& CountedIn(std::atomic<int>& iRunning)
    {
        m_piRunning = &iRunning;
        return *this;
    }

    int m_iConversations = 1;
    int m_iTimeoutSeconds = 60;
    std::string m_sSaveFolder;
    bool m_bHeld = false;
    std::atomic<int>* m_piRunning = nullptr;
};

class CScriptedPeerRun
{
public:
    // sMode: "--udp 127.0.0.1:0", "--udp-connect 127.0.0.1:PORT", "--tcp-listen ...", ...
    CScriptedPeerRun(const std::string& sMode, const std::string& sScript,
                     const SScriptedPeerOptions& Options)
        : m_sRelease(Options.m_bHeld ? m_Folder.Narrow("release") : std::string())
    {
        std::ofstream Script(m_Folder.Narrow("script"));
        Script << sScript;
        if (Options.m_bHeld)
            Script << "wait-file '" << m_sRelease << "'\n";
        Script.close();
        std::string sCommand = "timeout " + std::to_string(Options.m_iTimeoutSeconds + 180) + " python3 '" +
                               std::string(TVX_SOURCE_DIR) + "/tests/peers/scripted_peer.py' " + sMode +
                               " --conversations " + std::to_string(Options.m_iConversations) +
                               " --timeout " + std::to_string(Options.m_iTimeoutSeconds) + " --ready '" +
                               m_Folder.Narrow("ready") + "'";
        if (!Options.m_sSaveFolder.empty())
            sCommand += " --save '" + Options.m_sSaveFolder + "'";
        sCommand += " '" + m_Folder.Narrow("script") + "'";
        std::atomic<int>* piRunning = Options.m_piRunning;
        if (piRunning != nullptr)
            ++*piRunning;
        m_Thread = std::thread(
            [this, sCommand, piRunning]
            {
                m_sOutput = RunShell(sCommand, &m_iExit);
                m_bEnded = true;
                if (piRunning != nullptr)
                    --*piRunning;
            });
    }
    CScriptedPeerRun(const std::string& sMode, const std::string& sScript, int iConversations = 1)
        : CScriptedPeerRun(sMode, sScript, SScriptedPeerOptions().Conversations(iConversations))
    {
    }
    ~CScriptedPeerRun() { Finish(); }
    CScriptedPeerRun(const CScriptedPeerRun&) = delete;
    CScriptedPeerRun& operator=(const CScriptedPeerRun&) = delete;

    // The port the peer bound or connected from, once it says so (bounded by its time-outs); 0 when
    // it never did.
    int WaitForPort()
    {
        const std::string sReady = m_Folder.Narrow("ready");
        if (!EventuallyWhile([&] { return std::filesystem::exists(sReady); }, [&] { return Running(); }))
            return 0;
        int iPort = 0;
        std::ifstream(sReady) >> iPort;
        return iPort;
    }
    // Lets a held script end, then waits for the peer to end; true when every conversation passed.
    bool Finish()
    {
        if (m_Thread.joinable())
        {
            if (!m_sRelease.empty())
                std::ofstream(m_sRelease) << "go\n";
            m_Thread.join();
        }
        return m_iExit == 0;
    }
    // Finish, then what the peer printed, with "peer failed" added unless every conversation passed.
    std::string Result() { return Finish() ? m_sOutput : m_sOutput + "peer failed"; }
    // Whether the peer process still runs.
    bool Running() const { return !m_bEnded.load(); }
    // What the peer printed, once it ended.
    std::string Output() const { return m_bEnded.load() ? m_sOutput : std::string("(the peer still runs)"); }

private:
    CTemporaryDirectory m_Folder;
    std::string m_sRelease;
    std::string m_sOutput;
    int m_iExit = -1;
    std::atomic<bool> m_bEnded{false};
    std::thread m_Thread;
};

// Sets a stream step's credit file (credit=FILE: the frames the receiver lets leave) at once, so
// that the peer never reads half a number.
inline void WriteCredit(const std::string& sPath, int iFrames)
{
    std::ofstream(sPath + ".part") << iFrames << "\n";
    std::filesystem::rename(sPath + ".part", sPath);
}

inline bool CanRunScriptedPeer()
{
    return HasProgram("python3");
}

// The record element of a maintenance message of that type, with the child elements given.
inline std::string MaintenanceXml(const std::string& sType, const std::string& sChildren = "")
{
    return "<tvx:MaintenanceMessage tvx:Type=\"" + sType + "\">" + sChildren + "</tvx:MaintenanceMessage>";
}

// The record's element as one line for the peer's "send" step (the peer adds the envelope); empty
// when the record does not write.
inline std::string RecordXml(IXMLAble& Record)
{
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:Message", TVX_NAMESPACE_URI);
    std::string Text;
    if (!Record.ToXML(Root) || !Document.ToUtf8Text(Text))
        return std::string();
    const size_t uOpen = Text.find('>', Text.find("<tvx:Message"));
    const size_t uClose = Text.rfind("</tvx:Message>");
    if (uOpen == std::string::npos || uClose == std::string::npos || uClose < uOpen)
        return std::string();
    std::string Line = Text.substr(uOpen + 1, uClose - uOpen - 1);
    for (char& c : Line)
        if (c == '\n' || c == '\r')
            c = ' ';
    return Line;
}

} // namespace tvx::test
