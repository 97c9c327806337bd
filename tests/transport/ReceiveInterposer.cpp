/*
 * Lets a test run a hook before each recv that the linker's --wrap=recv option redirects to
 * __wrap_recv.
 */
#include "tests/transport/ReceiveInterposer.h"

#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/types.h>

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

std::mutex g_HookMutex;
std::shared_ptr<CReceiveHook> g_pHook;

std::shared_ptr<CReceiveHook> CurrentHook()
{
    std::lock_guard<std::mutex> Guard(g_HookMutex);
    // The copy keeps the hook alive while it runs outside the lock, even if SetReceiveHook
    // replaces it meanwhile.
    return g_pHook;
}

} // namespace TVX_FILE_LOCAL

void SetReceiveHook(CReceiveHook Hook)
{
    using namespace TVX_FILE_LOCAL;
    std::lock_guard<std::mutex> Guard(g_HookMutex);
    // An empty hook is stored as null, so __wrap_recv goes straight to the real call.
    g_pHook = Hook ? std::make_shared<CReceiveHook>(std::move(Hook)) : nullptr;
}

} // namespace tvx::test

extern "C" ssize_t __real_recv(int iSocket, void* pBuffer, size_t uiLength, int iFlags);

extern "C" ssize_t __wrap_recv(int iSocket, void* pBuffer, size_t uiLength, int iFlags)
{
    if (std::shared_ptr<tvx::test::CReceiveHook> pHook = tvx::test::TVX_FILE_LOCAL::CurrentHook())
        (*pHook)(iSocket, iFlags);
    return __real_recv(iSocket, pBuffer, uiLength, iFlags);
}
