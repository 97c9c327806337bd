// tvx_container: a container of the control for Linux hosts. It registers or unregisters a module,
// or loads the module registered for a ProgID, creates the control, gives it a window and runs a
// script of commands against it (ContainerScript.h), printing results and events on stdout (a
// failed load or save with the reason the control gives, message boxes as "box" lines, shown
// over the container's window too when it is on a screen).
//
//   tvx_container [--registry <file>] [--log <file>] register <module> | unregister <module>
//   tvx_container [--registry <file>] [--log <file>] [--software-updates <folder>]
//                 [--download-check-ms <n>] [--tls-roots <file>]
//                 [--tls-cert <file> --tls-key <file>] run <progid> [<script file>]
//   tvx_container --help
//
// --registry names the registration store (also for the module's own registration); the user's
// configuration folder holds it otherwise. --log names the file (mode 0600) that receives every
// line the control's module logs (through TVX_LOG_FILE, which the module reads); without it they
// are dropped. --software-updates names an existing folder that receives the software updates a
// server offers the control (through TVX_SOFTWARE_UPDATE_DIR): written as "<name>.part" and
// renamed once whole. --download-check-ms sets the milliseconds between a download's activity
// checks (through TVX_DOWNLOAD_CHECK_MS; 1 to 60000): ten checks without a block ask the server
// again for what is missing (by default every 400 ms over TCP). --tls-roots names a PEM file of the
// roots that the certificate of a secure conversation's server must chain to (through
// TVX_TLS_ROOTS); without it the system bundle. --tls-cert and --tls-key name the
// certificate and private key (PEM or DER) the control presents to the secure conversations it
// accepts (through TVX_TLS_CERT_FILE and TVX_TLS_KEY_FILE); the control refuses a key file that
// group or others may read, and its log says why. Exit status 0 when everything
// succeeded. SIGINT and SIGTERM end a running script after its current command (a pump ends early)
// and the control is closed and released as after the script's last line.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "ContainerScript.h"
#include "control/ControlIdentifiers.h"
#include "desktop/com/Dispatch.h"
#include "desktop/com/LoadedModule.h"
#include "desktop/com/OleControl.h"
#include "desktop/com/RegistrationStore.h"
#include "desktop/ui/Window.h"
#include "foundation/Utf8.h"

namespace
{

// The container's own window, in which the control gets its place.
constexpr int32_t SITE_WIDTH = 1280;
constexpr int32_t SITE_HEIGHT = 1024;

// Set by the stop signals' handler; lock-free, so the handler may touch it.
std::atomic<bool> g_bStop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnStopSignal(int)
{
    g_bStop.store(true);
}

// The site window's close (the user closed the window on the screen) ends the run as a stop
// signal does.
class CSiteWindowHandler : public tvx::IWindowMessageHandler
{
public:
    intptr_t HandleWindowMessage(tvx::CWindow&, uint32_t uiMessage, uintptr_t, uintptr_t) override
    {
        if (uiMessage == tvx::WM_CLOSE)
            g_bStop.store(true);
        return 0;
    }
};

// Without SA_RESTART, so that a read of the script from a pipe or a terminal ends at once.
void CatchStopSignals()
{
    struct sigaction Action
    {
    };
    Action.sa_handler = OnStopSignal;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
}

constexpr const char* USAGE =
    "usage: tvx_container [--registry <file>] [--log <file>] register <module> | "
    "unregister <module>\n"
    "       tvx_container [--registry <file>] [--log <file>] [--software-updates <folder>]\n"
    "                     [--download-check-ms <n>] [--tls-roots <file>]\n"
    "                     [--tls-cert <file> --tls-key <file>]\n"
    "                     run <progid> [<script file>]\n"
    "       tvx_container --help\n";

int Usage()
{
    std::fputs(USAGE, stderr);
    return 2;
}

const char* KindName(tvx::ETypeMemberKind eKind)
{
    return eKind == tvx::etmMethod ? "method" : "property";
}

int Help()
{
    std::fputs(USAGE, stdout);
    std::printf("\nScript commands (one a line; the script file, or stdin without one):\n%s",
                tvx::CContainerScript::GetCommandsHelp());
    const tvx::STypeInterface& Dispatch = tvx::GetControlTypeLibrary().m_Dispatch;
    std::printf("\nThe viewer control's dispatch ids (%s):\n", tvx::WideToUtf8(Dispatch.m_wszName).c_str());
    for (uint32_t i = 0; i < Dispatch.m_uiMemberCount; ++i)
    {
        const tvx::STypeMember& Member = Dispatch.m_pMembers[i];
        std::printf("  %3d %-8s %s\n", static_cast<int>(Member.m_DispId), KindName(Member.m_eKind),
                    tvx::WideToUtf8(Member.m_wszName).c_str());
    }
    return 0;
}

int Register(const std::string& ModulePath, bool bRegister)
{
    tvx::CLoadedModule Module;
    std::string Reason;
    if (!Module.Load(ModulePath, &Reason))
    {
        std::fprintf(stderr, "tvx_container: %s\n", Reason.c_str());
        return 1;
    }
    const tvx::HRESULT hResult = bRegister ? Module.RegisterServer() : Module.UnregisterServer();
    std::printf("%s 0x%08X\n", bRegister ? "register" : "unregister", static_cast<uint32_t>(hResult));
    return tvx::Succeeded(hResult) ? 0 : 1;
}

int Run(const std::string& ProgId, const char* szScript)
{
    CatchStopSignals();
    tvx::CRegistrationStore Store;
    tvx::CLoadedModule Module;
    tvx::SGuid ClassId;
    std::string Reason;
    if (!Module.LoadByProgId(Store, ProgId, ClassId, &Reason))
    {
        std::fprintf(stderr, "tvx_container: %s\n", Reason.c_str());
        return 1;
    }
    tvx::IDispatch* pControl = nullptr;
    const tvx::HRESULT hCreated =
        Module.CreateInstance(ClassId, tvx::IID_IDispatch, reinterpret_cast<void**>(&pControl));
    std::printf("create 0x%08X\n", static_cast<uint32_t>(hCreated));
    if (!tvx::Succeeded(hCreated))
        return 1;
    bool bDone;
    {
        CSiteWindowHandler SiteHandler;
        tvx::CWindow SiteWindow(&SiteHandler, nullptr, tvx::SRect{0, 0, SITE_WIDTH, SITE_HEIGHT});
        {
            tvx::CContainerScript Script(Module, pControl, SiteWindow, stdout);
            Script.SetStopFlag(&g_bStop);
            if (szScript != nullptr)
            {
                std::ifstream File(szScript);
                if (!File)
                {
                    std::fprintf(stderr, "tvx_container: cannot read %s\n", szScript);
                    bDone = false;
                }
                else
                    bDone = Script.Run(File);
            }
            else
                bDone = Script.Run(std::cin);
            // The container's close notification, then the last reference.
            tvx::IOleObject* pObject = nullptr;
            if (tvx::Succeeded(
                    pControl->QueryInterface(tvx::IID_IOleObject, reinterpret_cast<void**>(&pObject))))
            {
                pObject->Close(0);
                pObject->Release();
            }
        }
        pControl->Release();
    }
    const bool bUnloaded = Module.Unload();
    std::printf("unload %s\n", bUnloaded ? "yes" : "no");
    return bDone && bUnloaded ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    int iArgument = 1;
    if (iArgument < argc &&
        (std::strcmp(argv[iArgument], "--help") == 0 || std::strcmp(argv[iArgument], "-h") == 0))
        return Help();
    for (;;)
    {
        // The module reads the same variables: the store when it registers itself, the log when it
        // is first used.
        if (iArgument + 1 < argc && std::strcmp(argv[iArgument], "--registry") == 0)
            setenv("TVX_REGISTRY_FILE", argv[iArgument + 1], 1);
        else if (iArgument + 1 < argc && std::strcmp(argv[iArgument], "--log") == 0)
            setenv("TVX_LOG_FILE", argv[iArgument + 1], 1);
        else if (iArgument + 1 < argc && std::strcmp(argv[iArgument], "--tls-roots") == 0)
            setenv("TVX_TLS_ROOTS", argv[iArgument + 1], 1);
        else if (iArgument + 1 < argc && std::strcmp(argv[iArgument], "--software-updates") == 0)
            setenv("TVX_SOFTWARE_UPDATE_DIR", argv[iArgument + 1], 1);
        else if (iArgument + 1 < argc && std::strcmp(argv[iArgument], "--download-check-ms") == 0)
            setenv("TVX_DOWNLOAD_CHECK_MS", argv[iArgument + 1], 1);
        // The server role's identity.
        else if (iArgument + 1 < argc && std::strcmp(argv[iArgument], "--tls-cert") == 0)
            setenv("TVX_TLS_CERT_FILE", argv[iArgument + 1], 1);
        else if (iArgument + 1 < argc && std::strcmp(argv[iArgument], "--tls-key") == 0)
            setenv("TVX_TLS_KEY_FILE", argv[iArgument + 1], 1);
        else
            break;
        iArgument += 2;
    }
    if (iArgument + 1 >= argc)
        return Usage();
    const std::string Command = argv[iArgument];
    if (Command == "register" || Command == "unregister")
        return iArgument + 2 == argc ? Register(argv[iArgument + 1], Command == "register") : Usage();
    if (Command == "run" && iArgument + 3 >= argc)
        return Run(argv[iArgument + 1], iArgument + 2 < argc ? argv[iArgument + 2] : nullptr);
    return Usage();
}
