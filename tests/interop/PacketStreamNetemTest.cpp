// The packet stream through the kernel's netem on the loopback of a network namespace that the
// test makes for itself (never the machine's own loopback): delay with jitter, so datagrams
// overtake each other, loss and duplicates. Skipped when the test is not root or the kernel offers
// no namespaces or no netem.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/protocol/stream/PacketStreamLoopback.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

constexpr int EXIT_UNAVAILABLE = 77;

bool RunQuiet(const std::string& Command)
{
    return std::system((Command + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(PacketStreamNetemTest, TransferThroughNetemIsIntact)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    if (!RunQuiet("command -v tc") || !RunQuiet("command -v ip"))
    {
        GTEST_SKIP() << "tc or ip missing (iproute2)";
    }
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0)
    {
        // Everything network-related from here on happens inside the new namespace only.
        if (unshare(CLONE_NEWNET) != 0 || !RunQuiet("ip link set lo up") ||
            !RunQuiet("tc qdisc add dev lo root netem delay 5ms 3ms loss 2% duplicate 1%"))
        {
            _exit(EXIT_UNAVAILABLE);
        }
        const uint64_t uiTotal = 4ull * 1024 * 1024;
        const SLoopbackResult Result = RunLoopbackTransfer(uiTotal, 0, 0, 3, 120.0);
        _exit(Result.m_bReady && Result.m_bComplete && Result.m_bIntact ? 0 : 1);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(Child, &iStatus, 0), Child);
    ASSERT_TRUE(WIFEXITED(iStatus));
    if (WEXITSTATUS(iStatus) == EXIT_UNAVAILABLE)
    {
        GTEST_SKIP() << "no network namespace with netem here";
    }
    EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "the transfer through netem was not intact";
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test
