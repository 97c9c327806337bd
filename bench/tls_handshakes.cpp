// Full TLS 1.0 handshakes (RSA key exchange, AES128-SHA) per second of server CPU with a 4096-bit
// key: our server-role session, served one conversation at a time on a thread of this program,
// beside "openssl s_server" holding the same key and certificate, both driven the same way by
// "openssl s_time -new -tls1" for the same wall time. Each server's CPU time is measured (our
// thread's own clock; s_server's from /proc). Goal: at least 1.0 times OpenSSL's handshakes per
// CPU second. Key and certificate are made at run time by "openssl req".
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/StickyPtr.h"
#include "security/StdSecureSession.h"
#include "security/TlsServerIdentity.h"

#include "OutsideProcesses.h"
#include "SocketTransport.h"

namespace
{

using namespace tvx;

// Compared with our handshakes per CPU second divided by OpenSSL's; it only chooses between "met"
// and "MISSED", and the exit code is 0 either way.
constexpr double GOAL_RATIO = 1.0;
constexpr int RUN_SECONDS = 10;

using bench::CSocketTransport;

// The clock counts the calling thread alone, so it has to be read on the thread being measured;
// time blocked in poll adds almost nothing.
double ThreadCpuSeconds()
{
    timespec Time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Time);
    return double(Time.tv_sec) + double(Time.tv_nsec) / 1e9;
}

// Runs s_time against the port; the handshakes it reports, or -1.
int RunSTime(int iPort)
{
    // Every connection is a full handshake because -new never resumes a session. SECLEVEL=0 is
    // there because newer OpenSSL refuses TLS 1.0 at higher levels. The timeout ends a hung client
    // after 70 s, and head keeps one of the summary lines, which carry the same count.
    const std::string sCommand =
        "timeout " + std::to_string(RUN_SECONDS + 60) +
        " openssl s_time -new -tls1 -cipher 'AES128-SHA:@SECLEVEL=0' -connect 127.0.0.1:" +
        std::to_string(iPort) + " -time " + std::to_string(RUN_SECONDS) +
        " 2>/dev/null | grep 'connections in' | head -n 1";
    FILE* pPipe = popen(sCommand.c_str(), "r");
    if (pPipe == nullptr)
        return -1;
    char szLine[256] = {};
    // Null when grep let nothing through, as when s_time failed to run; the pipe is closed before
    // that is acted on, so the shell is reaped on either path.
    const bool bRead = std::fgets(szLine, sizeof(szLine), pPipe) != nullptr;
    pclose(pPipe);
    int iConnections = -1;
    // A line beginning "1234 connections in" gives 1234.
    if (!bRead || std::sscanf(szLine, "%d connections", &iConnections) != 1)
        return -1;
    return iConnections;
}

// Our server: serves conversations one at a time until told to stop; the CPU time of its thread.
double ServeOurs(int iListen, const std::atomic<bool>& bStop, int& iEstablished)
{
    const double dStart = ThreadCpuSeconds();
    while (!bStop)
    {
        // The 100 ms limit lets the loop see bStop when no client comes; a blocking accept here
        // would leave main waiting in join.
        pollfd Poll{iListen, POLLIN, 0};
        if (poll(&Poll, 1, 100) != 1)
            continue;
        const int iSocket = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (iSocket < 0)
            continue;
        CStickyPtr<CSocketTransport> Transport(new AutoDeleteSimpleObjectImpl<CSocketTransport>(iSocket));
        CStickyPtr<CStdSecureSession> Session(new AutoDeleteThreadObjectImpl<CStdSecureSession>());
        // Without this call a session acts as a client, as in the client-side benchmark.
        Session->SetServerRole(true);
        Session->SetConnection(Transport.Get(), new CBufferedConnectionReader(Transport.Get(), 0x20000));
        // Bounded: at most 100 waits of 100 ms per conversation.
        for (int i = 0; i < 100 && Session->IsAlive(); ++i)
        {
            pollfd Socket{iSocket, POLLIN, 0};
            // The result is not looked at: after a timeout Receive is simply tried again, and the
            // pass counts towards the 100.
            poll(&Socket, 1, 100);
            char ach[4096];
            // Receive is what moves the handshake forward; whatever application data it yields is
            // thrown away.
            while (Session->Receive(ach, sizeof(ach)) > 0)
            {
            }
            // The client has hung up. Leaving at once matters because the next connection waits in
            // the backlog until this one is done.
            if (Transport->GetReadQueueState() == erqsClosed)
                break;
        }
        iEstablished += Session->IsEstablished() ? 1 : 0;
    }
    return ThreadCpuSeconds() - dStart;
}

// Port 0 lets the kernel pick a free port, which getsockname then reports through iPort. Once
// listen has succeeded, clients can connect before the serving thread first accepts.
int ListenOnLoopback(int& iPort)
{
    const int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLength = sizeof(Address);
    if (bind(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
        listen(iSocket, 64) != 0 ||
        getsockname(iSocket, reinterpret_cast<sockaddr*>(&Address), &uLength) != 0)
        return -1;
    iPort = ntohs(Address.sin_port);
    return iSocket;
}

} // namespace

int main()
{
    if (!bench::HasProgram("openssl"))
    {
        std::printf("openssl is not installed: no measurement\n");
        return 0;
    }
    // A writable array, since mkdtemp replaces the X's in place.
    char szFolder[] = "/tmp/tvx-bench-tls-XXXXXX";
    if (mkdtemp(szFolder) == nullptr)
        return 1;
    const std::string sFolder = szFolder;
    const std::string sKey = sFolder + "/key.pem";
    const std::string sCertificate = sFolder + "/cert.pem";
    // With -nodes the key is stored unencrypted, so both servers can load it without a passphrase.
    if (std::system(("openssl req -x509 -newkey rsa:4096 -nodes -keyout " + sKey + " -out " + sCertificate +
                     " -subj /CN=localhost -days 2 >/dev/null 2>&1 && chmod 600 " + sKey)
                        .c_str()) != 0)
    {
        std::printf("cannot make the key\n");
        return 1;
    }
    std::string sError;
    // Loaded before the serving thread starts; ServeOurs hands its sessions no identity of its
    // own.
    if (!CTlsServerIdentity::GetInstance().LoadFiles(sCertificate, sKey, sError))
    {
        std::printf("%s\n", sError.c_str());
        return 1;
    }

    // Ours.
    int iPort = 0;
    const int iListen = ListenOnLoopback(iPort);
    std::atomic<bool> bStop{false};
    int iEstablished = 0;
    double dOurCpu = 0;
    // dOurCpu and iEstablished are plain variables written by this thread, so main may read them
    // only after join.
    std::thread Server([&] { dOurCpu = ServeOurs(iListen, bStop, iEstablished); });
    const int iOurs = RunSTime(iPort);
    bStop = true;
    Server.join();
    close(iListen);

    // OpenSSL's.
    const int iOpensslPort = bench::FreeLoopbackPort();
    // Forked after the serving thread was joined, so the two servers never compete for the
    // processor.
    const pid_t Pid = fork();
    if (Pid == 0)
    {
        const std::string sAccept = std::to_string(iOpensslPort);
        execlp("openssl", "openssl", "s_server", "-quiet", "-accept", sAccept.c_str(), "-cert",
               sCertificate.c_str(), "-key", sKey.c_str(), "-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0",
               "-naccept", "1000000", static_cast<char*>(nullptr));
        // Reached only if exec failed; _exit leaves the parent's copied stdio buffers unflushed.
        _exit(127);
    }
    // Waits about 10 s at most for s_server to listen.
    for (int i = 0; i < 100 && !bench::PortAnswers(iOpensslPort); ++i)
        usleep(100000);
    // Read once the port answers, so start-up and key loading are not charged to OpenSSL. The
    // second reading must come before the process is reaped, when its /proc entry goes.
    const double dBefore = bench::OtherProcessCpuSeconds(Pid);
    const int iTheirs = RunSTime(iOpensslPort);
    const double dTheirCpu = bench::OtherProcessCpuSeconds(Pid) - dBefore;
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
    std::filesystem::remove_all(sFolder);

    // Also keeps zeros out of the divisions below.
    if (iOurs <= 0 || iTheirs <= 0 || dOurCpu <= 0 || dTheirCpu <= 0)
    {
        std::printf("no comparison: ours %d handshakes in %.2f s CPU, openssl %d in %.2f s CPU\n", iOurs,
                    dOurCpu, iTheirs, dTheirCpu);
        return 1;
    }
    // For example, 1800 handshakes in 9 s of CPU are 200 per second; against 1800 in 10 s, or 180,
    // the ratio is 1.11 and the goal is met.
    const double dOurRate = iOurs / dOurCpu;
    const double dTheirRate = iTheirs / dTheirCpu;
    const double dRatio = dOurRate / dTheirRate;
    std::printf("TLS 1.0 AES128-SHA full handshakes, RSA 4096, %d s of s_time -new each:\n", RUN_SECONDS);
    // The first count is s_time's, the second is of sessions our server saw established, so the
    // two can differ.
    std::printf("ours:    %5d handshakes (%d verified) in %6.2f s CPU: %7.1f per CPU second\n", iOurs,
                iEstablished, dOurCpu, dOurRate);
    std::printf("openssl: %5d handshakes in %6.2f s CPU: %7.1f per CPU second\n", iTheirs, dTheirCpu,
                dTheirRate);
    std::printf("ratio %.2fx (goal at least %.2fx): %s\n", dRatio, GOAL_RATIO,
                dRatio >= GOAL_RATIO ? "met" : "MISSED");
    return 0;
}
