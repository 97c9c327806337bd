// CContainerScript: what the container program does with a control it created: loads and saves a
// property bag file, gives the control a window and runs the window's messages, calls members by
// dispatch id, opens the property page, and prints every event the control fires.
//
// Script lines (one command each; '#' starts a comment line). Words are split as a shell splits
// them: single quotes keep everything, double quotes keep spaces (a backslash escapes '"' and '\'
// in them), a backslash outside quotes keeps the next character; so texts and paths may hold
// spaces ("BSTR:Front door", 'my recordings/cam.h264').
//   load <file> | save <file>          property bag in and out
//   show <width> <height> | hide       give the control a window, or take it away
//   pump <milliseconds>                handle the window messages for that long
//   invoke <dispid> method|get|put [I4:<n>|I8:<n>|R8:<x>|BSTR:<text>]...
//   pages                              list the property pages and show each one's texts
//   pixel <x> <y>                      print the RGB value of the control's window at (x, y)
//   snapshot <file>                    save the control's window surface as a PNG file
// Every command prints one line "<command> <result>" (a failed load or save adds the reason the
// control gives through ISupportErrorInfo after the HRESULT), events print "event <dispid> <arguments>",
// message boxes the control shows print "box \"<caption>\" <text>" (when the command or pump that
// showed them ends, or during a pump) and, when the container's window is on a screen that draws,
// are then shown there as well, each waiting until the user closes it.
//
// Contract: a bad line is reported and the script goes on; Run answers false when any command
// failed. Output goes to the given stream. Once the stop flag (SetStopFlag) is set, a running pump
// returns within 100 ms and Run reads no further line.
//
// Threads: the container's user-interface thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <istream>
#include <string>
#include <vector>

#include "desktop/com/ComTypes.h"

namespace tvx
{

class CLoadedModule;
class CWindow;
class IDispatch;

class CContainerScript
{
public:
    CContainerScript(CLoadedModule& Module, IDispatch* pControl, CWindow& SiteWindow, FILE* pOutput);
    ~CContainerScript();
    CContainerScript(const CContainerScript&) = delete;
    CContainerScript& operator=(const CContainerScript&) = delete;

    bool Run(std::istream& Script);
    bool RunLine(const std::string& Line);
    void Pump(uint32_t uiMilliseconds);
    // A flag a signal handler sets (lock-free, so safe there); null for none.
    void SetStopFlag(const std::atomic<bool>* pStop) { m_pStop = pStop; }
    // The words of a line as a shell splits them; false for an unclosed quote or a trailing
    // backslash.
    static bool SplitWords(const std::string& Line, std::vector<std::string>& Words);
    // The commands, as --help shows them.
    static const char* GetCommandsHelp();

private:
    CLoadedModule& m_Module;
    IDispatch* m_pControl;
    CWindow& m_SiteWindow;
    FILE* m_pOutput;
    IDispatch* m_pSink = nullptr;
    uint32_t m_uiCookie = 0;
    const std::atomic<bool>* m_pStop = nullptr;

    bool IsStopping() const { return m_pStop != nullptr && m_pStop->load(); }
    void PrintMessageBoxes();
};

} // namespace tvx
