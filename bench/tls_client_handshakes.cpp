// Full TLS 1.0 handshakes (RSA key exchange, AES128-SHA) per second from the client side, the
// server's certificate checked each time: our client-role session (a 2048-bit server key whose
// certificate a test CA signed, checked against that CA and the name "localhost"), one conversation
// at a time on this program's thread, beside "openssl s_time -new -tls1 -verify 2 -CAfile ca.pem"
// against the same "openssl s_server" for the same wall time, in the same run. Goal: at least 1.0
// times s_time's handshakes per second (both wait mostly for the one server, so each client's own CPU
// time per handshake is shown too: ours from this thread's clock, s_time's from the children's
// usage). The two clients take turns, two rounds each. The CA, key and certificate are made at run
// time.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/StickyPtr.h"
#include "security/StdSecureSession.h"
#include "security/TlsCertificateCheck.h"

#include "OutsideProcesses.h"
#include "SocketTransport.h"

namespace
{

using namespace tvx;
using bench::CSocketTransport;

constexpr double GOAL_RATIO = 1.0;
// Seconds of each round; two rounds per client.
constexpr int RUN_SECONDS = 5;
constexpr int ROUNDS = 2;

double ThreadCpuSeconds()
{
    timespec Time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Time);
    return double(Time.tv_sec) + double(Time.tv_nsec) / 1e9;
}

// CPU time of the children waited for so far (s_time and the shell around it).
double ChildrenCpuSeconds()
{
    rusage Usage{};
    getrusage(RUSAGE_CHILDREN, &Usage);
    return double(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
           double(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

// Runs s_time against the port; the handshakes it reports, or -1.
int RunSTime(int iPort, const std::string& sCa)
{
    const std::string sCommand =
        "timeout " + std::to_string(RUN_SECONDS + 60) +
        " openssl s_time -new -tls1 -cipher 'AES128-SHA:@SECLEVEL=0' -verify 2 -CAfile " + sCa +
        " -connect 127.0.0.1:" + std::to_string(iPort) + " -time " + std::to_string(RUN_SECONDS) +
        " 2>/dev/null | grep 'connections in' | head -n 1";
    FILE* pPipe = popen(sCommand.c_str(), "r");
    if (pPipe == nullptr)
        return -1;
    char szLine[256] = {};
    const bool bRead = std::fgets(szLine, sizeof(szLine), pPipe) != nullptr;
    pclose(pPipe);
    int iConnections = -1;
    if (!bRead || std::sscanf(szLine, "%d connections", &iConnections) != 1)
        return -1;
    return iConnections;
}

// One handshake of ours: true when the server's Finished was verified.
bool HandshakeOnce(int iPort, CTlsCertificateCheck& Check)
{
    const int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(static_cast<uint16_t>(iPort));
    if (connect(iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0)
    {
        close(iSocket);
        return false;
    }
    CStickyPtr<CSocketTransport> Transport(new AutoDeleteSimpleObjectImpl<CSocketTransport>(iSocket));
    CStickyPtr<CStdSecureSession> Session(new AutoDeleteThreadObjectImpl<CStdSecureSession>());
    Session->SetCertificateCheck(&Check);
    Session->SetTargetHost("localhost");
    Session->SetConnection(Transport.Get(), new CBufferedConnectionReader(Transport.Get(), 0x20000));
    Session->Send("", 0, nullptr);
    // Bounded: at most 100 waits of 100 ms.
    for (int i = 0; i < 100 && Session->IsAlive() && !Session->IsEstablished(); ++i)
    {
        pollfd Socket{iSocket, POLLIN, 0};
        poll(&Socket, 1, 100);
        char ach[4096];
        while (Session->Receive(ach, sizeof(ach)) > 0)
        {
        }
        if (Transport->GetReadQueueState() == erqsClosed)
            break;
    }
    const bool bEstablished = Session->IsEstablished();
    Transport->Disconnect();
    return bEstablished;
}

bool Run(const std::string& sCommand)
{
    return std::system((sCommand + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

int main()
{
    if (!bench::HasProgram("openssl"))
    {
        std::printf("openssl is not installed: no measurement\n");
        return 0;
    }
    char szFolder[] = "/tmp/tvx-bench-tls-client-XXXXXX";
    if (mkdtemp(szFolder) == nullptr)
        return 1;
    const std::string d = szFolder;
    if (!Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
             "/ca.pem -subj /CN=TvxBenchCA -days 2") ||
        !Run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d +
             "/server.csr -subj /CN=localhost -addext subjectAltName=DNS:localhost") ||
        !Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -copy_extensions copy"))
    {
        std::printf("cannot make the certificates\n");
        return 1;
    }
    const int iPort = bench::FreeLoopbackPort();
    const pid_t Pid = fork();
    if (Pid == 0)
    {
        const std::string sAccept = "127.0.0.1:" + std::to_string(iPort);
        const std::string sCertificate = d + "/server.pem";
        const std::string sKey = d + "/server.key";
        execlp("openssl", "openssl", "s_server", "-quiet", "-accept", sAccept.c_str(), "-cert",
               sCertificate.c_str(), "-key", sKey.c_str(), "-tls1", "-no_etm", "-cipher",
               "AES128-SHA:@SECLEVEL=0", "-naccept", "1000000", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100 && !bench::PortAnswers(iPort); ++i)
        usleep(100000);

    CTlsCertificateCheck Check;
    Check.SetRootsFile(d + "/ca.pem");
    int iOurs = 0;
    int iFailed = 0;
    int iTheirs = 0;
    double dOurSeconds = 0;
    double dOurCpu = 0;
    double dTheirCpu = 0;
    for (int iRound = 0; iRound < ROUNDS && iTheirs >= 0; ++iRound)
    {
        // Ours.
        const double dCpuBefore = ThreadCpuSeconds();
        const auto Start = std::chrono::steady_clock::now();
        const auto End = Start + std::chrono::seconds(RUN_SECONDS);
        while (std::chrono::steady_clock::now() < End && iFailed < 100)
        {
            if (HandshakeOnce(iPort, Check))
                ++iOurs;
            else
                ++iFailed;
        }
        dOurSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
        dOurCpu += ThreadCpuSeconds() - dCpuBefore;
        // openssl's client, on the same server.
        const double dChildrenBefore = ChildrenCpuSeconds();
        const int iRun = RunSTime(iPort, d + "/ca.pem");
        dTheirCpu += ChildrenCpuSeconds() - dChildrenBefore;
        iTheirs = iRun < 0 ? -1 : iTheirs + iRun;
    }
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
    std::filesystem::remove_all(d);

    if (iOurs <= 0 || iTheirs <= 0)
    {
        std::printf("no comparison: ours %d handshakes (%d failed), s_time %d\n", iOurs, iFailed, iTheirs);
        return 1;
    }
    const double dOurRate = iOurs / dOurSeconds;
    const double dTheirRate = double(iTheirs) / (RUN_SECONDS * ROUNDS);
    const double dRatio = dOurRate / dTheirRate;
    std::printf(
        "TLS 1.0 AES128-SHA client handshakes, RSA 2048, certificate checked, %d rounds of %d s each:\n",
        ROUNDS, RUN_SECONDS);
    std::printf("ours:   %5d handshakes (%d failed) in %6.2f s: %7.1f per second, %.3f ms CPU each\n", iOurs,
                iFailed, dOurSeconds, dOurRate, 1000 * dOurCpu / iOurs);
    std::printf("s_time: %5d handshakes in %6d s: %7.1f per second, %.3f ms CPU each\n", iTheirs,
                RUN_SECONDS * ROUNDS, dTheirRate, 1000 * dTheirCpu / iTheirs);
    std::printf("ratio %.2fx (goal at least %.2fx): %s\n", dRatio, GOAL_RATIO,
                dRatio >= GOAL_RATIO ? "met" : "MISSED");
    return 0;
}
