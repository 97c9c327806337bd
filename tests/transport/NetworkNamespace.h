// Running test steps inside a network namespace of their own, so that interfaces and addresses
// the steps make come and go only there and nothing they send leaves the namespace. Used by the
// tests of more than one folder. Call from the test's thread; the steps run in a forked child.
#pragma once

#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tvx::test
{

// Network namespaces need root and a kernel that allows them; anything else skips.
inline bool CanMakeNetworkNamespace()
{
    return geteuid() == 0 && std::system("unshare -n ip link set lo up >/dev/null 2>&1") == 0;
}

// Runs the steps in a child process inside a network namespace of its own; gives what the child
// wrote, or "failed" (with what it wrote after "failed: ").
inline std::string RunInNetworkNamespace(std::string (*pSteps)())
{
    int Pipe[2];
    if (pipe(Pipe) != 0)
        return "failed";
    pid_t iChild = fork();
    if (iChild == 0)
    {
        close(Pipe[0]);
        std::string Output = unshare(CLONE_NEWNET) == 0 ? pSteps() : "no namespace";
        ssize_t iWritten = write(Pipe[1], Output.data(), Output.size());
        _exit(iWritten == static_cast<ssize_t>(Output.size()) ? 0 : 1);
    }
    close(Pipe[1]);
    std::string Output;
    char Buffer[4096];
    ssize_t iRead;
    while ((iRead = read(Pipe[0], Buffer, sizeof(Buffer))) > 0)
        Output.append(Buffer, static_cast<size_t>(iRead));
    close(Pipe[0]);
    int iStatus = 0;
    waitpid(iChild, &iStatus, 0);
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? Output : "failed: " + Output;
}

} // namespace tvx::test
