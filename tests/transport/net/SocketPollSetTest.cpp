#include "transport/net/SocketPollSet.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// A connected pair of local sockets; the first becomes readable once the second writes.
class CSocketPair
{
public:
    CSocketPair() { m_bMade = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_aHandles) == 0; }
    ~CSocketPair()
    {
        if (m_bMade)
        {
            close(m_aHandles[0]);
            close(m_aHandles[1]);
        }
    }
    CSocketPair(const CSocketPair&) = delete;
    CSocketPair& operator=(const CSocketPair&) = delete;

    bool IsMade() const { return m_bMade; }
    SocketHandle Reader() const { return m_aHandles[0]; }
    bool WriteByte() const { return write(m_aHandles[1], "x", 1) == 1; }

private:
    int m_aHandles[2] = {-1, -1};
    bool m_bMade = false;
};

// The sockets one wait that does not block reports.
std::vector<SocketHandle> ReportedNow(CSocketPollSet& Set)
{
    SReadySocket Ready[4];
    const int iCount = Set.Wait(Ready, 4, 0);
    std::vector<SocketHandle> Sockets;
    for (int i = 0; i < iCount; ++i)
        Sockets.push_back(Ready[i].m_Socket);
    return Sockets;
}

struct SReportCase
{
    const char* m_szName;
    bool m_bOnce;
    // Whether a second wait reports the socket that is still readable (nobody read it).
    bool m_bReportedAgain;
};

TEST(SocketPollSetTest, ASocketWatchedOnceIsReportedByOneWaitUntilItIsChangedAgain)
{
    const SReportCase Cases[] = {
        {"level-triggered", false, true},
        {"once", true, false},
    };
    for (const SReportCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_szName);
        CSocketPollSet Set;
        CSocketPair Pair;
        ASSERT_TRUE(Set.IsValid());
        ASSERT_TRUE(Pair.IsMade());
        ASSERT_TRUE(Set.Add(Pair.Reader(), SOCKET_EVENT_READABLE, Case.m_bOnce));
        // Armed before it is ready: the first report comes when it becomes ready.
        EXPECT_TRUE(ReportedNow(Set).empty());
        ASSERT_TRUE(Pair.WriteByte());
        EXPECT_EQ(ReportedNow(Set), std::vector<SocketHandle>{Pair.Reader()});
        EXPECT_EQ(ReportedNow(Set).size(), Case.m_bReportedAgain ? 1u : 0u);
        // Changing the watch arms it again; it is still readable, so it is reported again.
        ASSERT_TRUE(Set.Change(Pair.Reader(), SOCKET_EVENT_READABLE, Case.m_bOnce));
        EXPECT_EQ(ReportedNow(Set), std::vector<SocketHandle>{Pair.Reader()});
        EXPECT_EQ(ReportedNow(Set).size(), Case.m_bReportedAgain ? 1u : 0u);
        EXPECT_TRUE(Set.Remove(Pair.Reader()));
        EXPECT_TRUE(ReportedNow(Set).empty());
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
