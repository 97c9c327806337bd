// What the fan-out benchmarks share (bench/monitors_per_core.cpp, bench/players_per_core.cpp):
// one device's live H.264 stream (640x360, 25 fps, 600 kbps, made once by ffmpeg) fanned out to N
// viewers on loopback, counted as N divided by the share of one core that the fanning server used
// over a measured window (its threads' scheduler time from /proc, to the nanosecond; the device, the
// viewers and the publisher are counted for neither side). The anchor is nginx with its RTMP
// module, one process as its own worker, run unprivileged from a configuration in a temporary
// folder, fed by ffmpeg and played by N players (ENginxPlayers); ours is the server program with the
// scripted device (tests/peers/scripted_peer.py). Every viewer must have received media during the
// window, or the side reports an error. For our server the counters also tell how evenly its polling
// threads shared their work (the busiest one's share of their time).
#pragma once

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OutsideProcesses.h"
#include "RtmpLightPlayers.h"

extern char** environ;

namespace tvx::bench::fanout
{

inline constexpr int STREAM_SECONDS = 30;
inline constexpr int FRAMES_PER_SECOND = 25;
inline constexpr int WINDOW_SECONDS = 10;
inline constexpr int SETTLE_SECONDS = 2;
inline constexpr auto START_LIMIT = std::chrono::seconds(90);
inline constexpr int DEVICE_ID = 1;
inline constexpr const char* NGINX = "/usr/sbin/nginx";
inline constexpr const char* RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
inline constexpr uid_t NOBODY = 65534;

// A temporary folder, removed with its content.
class CFolder
{
public:
    CFolder()
    {
        char szPattern[] = "/tmp/tvx_bench_fanout_XXXXXX";
        if (mkdtemp(szPattern) != nullptr)
            m_Path = szPattern;
    }
    ~CFolder()
    {
        std::error_code Error;
        if (!m_Path.empty())
            std::filesystem::remove_all(m_Path, Error);
    }
    CFolder(const CFolder&) = delete;
    CFolder& operator=(const CFolder&) = delete;
    std::string operator/(const std::string& Name) const { return m_Path + "/" + Name; }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

// The processes of one side, ended (SIGTERM, then SIGKILL after 5 s) when it goes.
class CProcesses
{
public:
    ~CProcesses()
    {
        for (const pid_t Pid : m_Pids)
            kill(Pid, SIGTERM);
        for (const pid_t Pid : m_Pids)
            AwaitEnd(Pid, std::chrono::seconds(5));
    }
    // Starts the program with its output (both streams) in the file; 0 when it could not start.
    pid_t Start(const std::vector<std::string>& Arguments, const std::string& Output)
    {
        std::vector<char*> Pointers;
        for (const std::string& Argument : Arguments)
            Pointers.push_back(const_cast<char*>(Argument.c_str()));
        Pointers.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 1, Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&Actions, 1, 2);
        pid_t Pid = 0;
        const int iResult = posix_spawnp(&Pid, Pointers[0], &Actions, nullptr, Pointers.data(), environ);
        posix_spawn_file_actions_destroy(&Actions);
        if (iResult != 0)
            return 0;
        m_Pids.push_back(Pid);
        return Pid;
    }
    // Ends one process as the destructor does and forgets it.
    // Tells the process to end and waits for it; one still running Limit later is killed.
    void Stop(pid_t Pid, std::chrono::seconds Limit = std::chrono::seconds(5))
    {
        kill(Pid, SIGTERM);
        AwaitEnd(Pid, Limit);
        std::erase(m_Pids, Pid);
    }
    // Whether the process still runs; one that ended is reaped and forgotten, so that its number,
    // free for reuse, is never signalled.
    bool Running(pid_t Pid)
    {
        if (waitpid(Pid, nullptr, WNOHANG) == 0)
            return true;
        std::erase(m_Pids, Pid);
        return false;
    }
    bool AllRunning()
    {
        for (const pid_t Pid : std::vector<pid_t>(m_Pids))
            if (!Running(Pid))
                return false;
        return true;
    }

private:
    static void AwaitEnd(pid_t Pid, std::chrono::seconds Wait)
    {
        const auto Limit = std::chrono::steady_clock::now() + Wait;
        while (waitpid(Pid, nullptr, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > Limit)
            {
                kill(Pid, SIGKILL);
                waitpid(Pid, nullptr, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::vector<pid_t> m_Pids;
};

// Polls until the condition holds or the limit passes.
template <class FCondition>
bool AwaitCondition(FCondition&& Condition)
{
    const auto Limit = std::chrono::steady_clock::now() + START_LIMIT;
    while (!Condition())
    {
        if (std::chrono::steady_clock::now() > Limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The stream both sides fan out, made once: an FLV file for the RTMP publisher and the same
// H.264 as an Annex-B file for the scripted device.
inline const CFolder& Media()
{
    static CFolder Folder;
    static const bool bMade = [&]
    {
        const std::string Flv = Folder / "stream.flv";
        const std::string Make = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=" +
                                 std::to_string(FRAMES_PER_SECOND) + " -t " + std::to_string(STREAM_SECONDS) +
                                 " -c:v libx264 -preset veryfast -pix_fmt yuv420p -b:v 600k -maxrate 600k "
                                 "-bufsize 600k -g 50 -f flv '" +
                                 Flv + "' && ffmpeg -loglevel error -y -i '" + Flv +
                                 "' -c:v copy -bsf:v h264_mp4toannexb -f h264 '" + (Folder / "stream.h264") +
                                 "'";
        return std::system(Make.c_str()) == 0;
    }();
    static_cast<void>(bMade);
    return Folder;
}

inline bool HaveMedia()
{
    return std::filesystem::exists(Media() / "stream.h264") &&
           std::filesystem::exists(Media() / "stream.flv");
}

// Whether the programs are installed and the stream was made; otherwise the reason goes to State.
inline bool ReadyToFanOut(benchmark::State& State, std::initializer_list<const char*> Programs)
{
    for (const char* szProgram : Programs)
    {
        if (!HasProgram(szProgram))
        {
            State.SkipWithError((std::string(szProgram) + " is not installed").c_str());
            return false;
        }
    }
    if (!HaveMedia())
    {
        State.SkipWithError("ffmpeg made no stream");
        return false;
    }
    return true;
}

// Waits until every viewer received media (their progress, one number each, from Progress), then
// SETTLE_SECONDS more; false after an error reported to State.
template <class FProgress>
bool AwaitViewersReceiving(benchmark::State& State, int iViewers, FProgress&& Progress)
{
    const auto Receiving = [&]
    {
        const std::vector<int64_t> Now = Progress();
        if (static_cast<int>(Now.size()) != iViewers)
            return false;
        for (const int64_t iValue : Now)
            if (iValue <= 0)
                return false;
        return true;
    };
    if (!AwaitCondition(Receiving))
    {
        State.SkipWithError("not every viewer received media in time");
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(SETTLE_SECONDS));
    return true;
}

// Measures the server's CPU over the window after every viewer received media; the viewers'
// progress (one number each) comes from Progress. Reports the counters, or an error, also when
// the viewers took less than dLeast progress a second each on average (viewers that fell behind
// make a server send less, which would read as a cheaper server).
template <class FProgress>
void MeasureWindow(benchmark::State& State, pid_t Server, int iViewers, FProgress&& Progress,
                   double dLeast = 0)
{
    if (!AwaitViewersReceiving(State, iViewers, Progress))
        return;
    const std::vector<int64_t> Before = Progress();
    const std::map<int, double> PollingBefore =
        tvx::bench::OtherProcessNamedThreadsCpuSeconds(Server, "TVX Polling");
    const double dCpuBefore = tvx::bench::OtherProcessThreadsCpuSeconds(Server);
    const auto Began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(WINDOW_SECONDS));
    const double dCpu = tvx::bench::OtherProcessThreadsCpuSeconds(Server) - dCpuBefore;
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
    const std::vector<int64_t> After = Progress();
    // How evenly the polling threads shared the work: the busiest one's share of their time.
    double dPolling = 0;
    double dBusiest = 0;
    for (const auto& [iThread, dSeconds] :
         tvx::bench::OtherProcessNamedThreadsCpuSeconds(Server, "TVX Polling"))
    {
        const auto Began = PollingBefore.find(iThread);
        const double dUsed = Began == PollingBefore.end() ? 0 : dSeconds - Began->second;
        dPolling += dUsed;
        dBusiest = std::max(dBusiest, dUsed);
    }
    int iFed = 0;
    int64_t iDelivered = 0;
    for (size_t i = 0; i < Before.size() && i < After.size(); ++i)
    {
        iFed += After[i] > Before[i] ? 1 : 0;
        iDelivered += std::max<int64_t>(0, After[i] - Before[i]);
    }
    if (iFed != iViewers || dCpu <= 0)
    {
        State.SkipWithError(("only " + std::to_string(iFed) + " of " + std::to_string(iViewers) +
                             " viewers received media during the window")
                                .c_str());
        return;
    }
    const double dPerViewerSecond = static_cast<double>(iDelivered) / iViewers / dSeconds;
    if (dPerViewerSecond < dLeast)
    {
        State.SkipWithError(("the viewers took " + std::to_string(dPerViewerSecond) +
                             " a second each, below " + std::to_string(dLeast) +
                             ": they fell behind the stream")
                                .c_str());
        return;
    }
    State.counters["viewers"] = iViewers;
    State.counters["server_cores"] = dCpu / dSeconds;
    State.counters["viewers_per_core"] = iViewers / (dCpu / dSeconds);
    // What a viewer took a second (its progress unit: media packets, or bytes): a server that
    // sends each viewer less than the stream shows here, not as more viewers per core.
    State.counters["per_viewer_second"] = dPerViewerSecond;
    if (dPolling > 0)
    {
        State.counters["polling_threads"] = static_cast<double>(PollingBefore.size());
        State.counters["polling_busiest_share"] = dBusiest / dPolling;
        State.counters["polling_share_of_server"] = dPolling / dCpu;
    }
}

// Starts nginx with its RTMP module as one process that is its own worker, run unprivileged (as
// nobody when we are root) from a configuration in Folder's "nginx", serving the application "live"
// on a free loopback port; with bRecord it records every stream it is published into that folder
// (as "<stream name>.flv"). The port, or 0 after an error reported to State.
inline int StartNginxRtmp(benchmark::State& State, const CFolder& Folder, CProcesses& Processes, bool bRecord,
                          pid_t* pServer)
{
    if (access(NGINX, X_OK) != 0 || access(RTMP_MODULE, R_OK) != 0)
    {
        State.SkipWithError("nginx with libnginx-mod-rtmp is not installed");
        return 0;
    }
    // nginx runs as nobody when we are root: its folder is nobody's.
    const std::string Prefix = Folder / "nginx";
    mkdir(Prefix.c_str(), 0700);
    const bool bRoot = geteuid() == 0;
    if (bRoot && (chmod(Folder.Path().c_str(), 0711) != 0 || chown(Prefix.c_str(), NOBODY, NOBODY) != 0))
    {
        State.SkipWithError("cannot give nginx its folder");
        return 0;
    }
    const int iPort = FreeLoopbackPort(SOCK_STREAM);
    std::ofstream(Prefix + "/nginx.conf")
        << "load_module " << RTMP_MODULE << ";\n"
        << "daemon off; master_process off; worker_processes 1;\n"
        << "error_log " << Prefix << "/error.log; pid " << Prefix << "/nginx.pid;\n"
        << "events { worker_connections 4096; }\n"
        << "rtmp { server { listen 127.0.0.1:" << iPort << "; chunk_size 4096; access_log off;\n"
        << "  application live { live on; "
        << (bRecord ? "record all; record_path " + Prefix + ";" : std::string("record off;")) << " } } }\n";
    chmod((Prefix + "/nginx.conf").c_str(), 0644);
    std::vector<std::string> Nginx = {NGINX,  "-e", Prefix + "/error.log", "-p",
                                      Prefix, "-c", Prefix + "/nginx.conf"};
    if (bRoot)
        Nginx.insert(Nginx.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const pid_t Server = Processes.Start(Nginx, Folder / "nginx.out");
    if (Server == 0 || !AwaitCondition([&] { return PortAnswers(iPort) || !Processes.AllRunning(); }) ||
        !Processes.AllRunning())
    {
        State.SkipWithError("nginx did not start");
        return 0;
    }
    *pServer = Server;
    return iPort;
}

// Who plays nginx's stream: one rtmpdump process per player (writing what it receives to a file,
// whose size is its progress), or light players (CRtmpLightPlayers) in this process, all on one
// thread or each on a thread of its own, whose progress is the media messages each received (the
// stream is video only: one message a frame, and a window in which they took less than 95% of
// the frames is an error). A
// server's send on loopback wakes its reader when that sleeps: one thread for every player costs
// the server about one wake-up per pass over them, as our light monitors (one process) do; a thread
// or a process per player one wake-up per send.
enum class ENginxPlayers
{
    Rtmpdump,
    OneThread,
    ThreadEach,
};

inline void MeasureNginxRtmpPlayers(benchmark::State& State, ENginxPlayers Kind = ENginxPlayers::Rtmpdump)
{
    if (Kind == ENginxPlayers::Rtmpdump ? !ReadyToFanOut(State, {"ffmpeg", "rtmpdump"})
                                        : !ReadyToFanOut(State, {"ffmpeg"}))
        return;
    const int iPlayers = static_cast<int>(State.range(0));
    CFolder Folder;
    CProcesses Processes;
    pid_t Server = 0;
    const int iPort = StartNginxRtmp(State, Folder, Processes, false, &Server);
    if (iPort == 0)
        return;
    const std::string Url = "rtmp://127.0.0.1:" + std::to_string(iPort) + "/live/bench";
    Processes.Start({"ffmpeg", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                     Media() / "stream.flv", "-c", "copy", "-f", "flv", Url},
                    Folder / "publisher.out");
    if (Kind != ENginxPlayers::Rtmpdump)
    {
        CRtmpLightPlayers Players(iPort, "live", "bench", iPlayers,
                                  Kind == ENginxPlayers::OneThread ? 1 : iPlayers);
        std::string Error;
        if (!Players.Start(Error))
        {
            State.SkipWithError(("the light players did not start: " + Error).c_str());
            return;
        }
        for (auto _ : State)
            MeasureWindow(
                State, Server, iPlayers, [&] { return Players.Progress(); }, 0.95 * FRAMES_PER_SECOND);
        if (const std::string Failures = Players.Failures(); !Failures.empty())
            std::fprintf(stderr, "light RTMP players: %s\n", Failures.c_str());
        return;
    }
    for (int i = 0; i < iPlayers; ++i)
        Processes.Start(
            {"rtmpdump", "-q", "-v", "-r", Url, "-o", Folder / ("player" + std::to_string(i) + ".flv")},
            Folder / ("player" + std::to_string(i) + ".out"));
    for (auto _ : State)
    {
        MeasureWindow(State, Server, iPlayers,
                      [&]
                      {
                          std::vector<int64_t> Sizes;
                          for (int i = 0; i < iPlayers; ++i)
                          {
                              std::error_code Error;
                              const auto Size = std::filesystem::file_size(
                                  Folder / ("player" + std::to_string(i) + ".flv"), Error);
                              Sizes.push_back(Error ? 0 : static_cast<int64_t>(Size));
                          }
                          return Sizes;
                      });
    }
}

// Starts the server program (this build's, or the one at Program) with the benchmark's user and
// devices 1 to iDevices in the folder (and the more arguments given). The server's process, or 0
// after an error reported to State; Address (host:TCP port) and *piUdpPort tell where it listens.
inline pid_t StartServer(benchmark::State& State, const CFolder& Folder, CProcesses& Processes,
                         std::string& Address, int* piUdpPort,
                         const std::vector<std::string>& MoreArguments = {}, int iDevices = 1,
                         const std::string& Program = TVX_SERVER_PATH)
{
    {
        std::ofstream Users(Folder / "users");
        Users << "user bench password bench-password\n";
        for (int iDevice = DEVICE_ID; iDevice < DEVICE_ID + iDevices; ++iDevice)
            Users << "device " << iDevice << " password device-password\n";
        Users << "user-level bench 8\n";
    }
    chmod((Folder / "users").c_str(), 0600);
    std::vector<std::string> Arguments = {TVX_SERVER_PATH,
                                          "--users",
                                          Folder / "users",
                                          "--log",
                                          Folder / "server.log",
                                          "--log-level",
                                          "2",
                                          "--tcp-port",
                                          "0",
                                          "--udp-port",
                                          "0",
                                          "--ready",
                                          Folder / "ready"};
    Arguments.front() = Program;
    Arguments.insert(Arguments.end(), MoreArguments.begin(), MoreArguments.end());
    const pid_t Server = Processes.Start(Arguments, Folder / "server.out");
    int iTcpPort = 0;
    int iUdpPort = 0;
    if (Server == 0 ||
        !AwaitCondition([&]
                        { return std::filesystem::exists(Folder / "ready") || !Processes.AllRunning(); }) ||
        !(std::ifstream(Folder / "ready") >> iTcpPort >> iUdpPort))
    {
        State.SkipWithError("the server program did not start");
        return 0;
    }
    Address = "127.0.0.1:" + std::to_string(iTcpPort);
    *piUdpPort = iUdpPort;
    return Server;
}

// Starts the scripted device iDevice (its script and output in the folder as "device<n>.script"
// and "device<n>.out"), connected to the server at Address, which streams the media (with the
// ADTS AAC file Audio beside it on an audio channel, when given) once the server asks for it;
// StreamKeys are more keys of its stream step (" key=value ..."); with bNoDelay its connection sends
// each write at once (TCP_NODELAY); with bUnasked it streams as soon as it has sent its status, asked
// or not (a server nobody watches through then receives the stream all the same). The device's
// process.
inline pid_t StartDevice(const CFolder& Folder, CProcesses& Processes, const std::string& Address,
                         int iDevice, const std::string& Audio = std::string(),
                         const std::string& StreamKeys = std::string(), bool bNoDelay = false,
                         bool bUnasked = false)
{
    const bool bAudio = !Audio.empty();
    const std::string Script = Folder / ("device" + std::to_string(iDevice) + ".script");
    std::ofstream(Script)
        << "send <tvx:CaptureDeviceConfig tvx:DeviceID=\"" << iDevice
        << "\" tvx:Password=\"device-password\"><tvx:VideoChannels tvx:Quantity=\"1\"/>"
        << (bAudio ? "<tvx:AudioChannels tvx:Quantity=\"1\"/>" : "") << "</tvx:CaptureDeviceConfig>\n"
        << "send <tvx:CaptureDeviceStatus tvx:DeviceID=\"" << iDevice
        << "\"><tvx:VideoChannels><tvx:VideoChannel><tvx:Enable>true</tvx:Enable><tvx:ImageSize "
           "tvx:Width=\"640\" "
           "tvx:Height=\"360\"/><tvx:FrameRate>25</tvx:FrameRate><tvx:Bitrate>600000</tvx:Bitrate>"
           "<tvx:CompressionAlgorithm>H264</"
           "tvx:CompressionAlgorithm></tvx:VideoChannel></tvx:VideoChannels>"
        << (bAudio ? "<tvx:AudioChannels><tvx:AudioChannel><tvx:Enable>True</tvx:Enable>"
                     "<tvx:CompressionAlgorithm>AAC</tvx:CompressionAlgorithm><tvx:SampleRate>44100"
                     "</tvx:SampleRate><tvx:NumberOfChannels>1</tvx:NumberOfChannels><tvx:Bitrate>64000"
                     "</tvx:Bitrate></tvx:AudioChannel></tvx:AudioChannels>"
                   : "")
        << "</tvx:CaptureDeviceStatus>\n"
        << (bUnasked ? "" : "await CaptureDeviceCommand Type=\"Start Streaming\" MediaType=Video\n")
        << "stream " << (Media() / "stream.h264") << " device=" << iDevice << " channel=0 repeat=0"
        << (bAudio ? " audio=" + Audio : std::string()) << StreamKeys << "\n";
    std::vector<std::string> Arguments = {"python3",       TVX_SOURCE_DIR "/tests/peers/scripted_peer.py",
                                          "--tcp-connect", Address,
                                          "--timeout",     "600",
                                          Script};
    if (bNoDelay)
        Arguments.insert(Arguments.end() - 1, "--tcp-nodelay");
    return Processes.Start(Arguments, Folder / ("device" + std::to_string(iDevice) + ".out"));
}

// The server program with the benchmark's user and one scripted device (StartServer, then
// StartDevice, bUnasked as there); the server's process, or 0 after an error reported to State.
inline pid_t StartServerWithDevice(benchmark::State& State, const CFolder& Folder, CProcesses& Processes,
                                   std::string& Address, int* piUdpPort,
                                   const std::vector<std::string>& MoreArguments = {},
                                   const std::string& Audio = std::string(), bool bUnasked = false)
{
    const pid_t Server = StartServer(State, Folder, Processes, Address, piUdpPort, MoreArguments);
    if (Server != 0)
        StartDevice(Folder, Processes, Address, DEVICE_ID, Audio, std::string(), false, bUnasked);
    return Server;
}

// Starts iCount light monitors (bench/light_monitors.py, one process) of the server's UDP port that
// watch the device; their status goes to the folder's file Status. More are more arguments of the
// program (such as --arrivals FILE); with bNice the process yields the cores to the server (nice 10).
inline pid_t StartLightMonitors(const CFolder& Folder, CProcesses& Processes, int iUdpPort, int iCount,
                                int iDevice, const std::string& Status,
                                const std::vector<std::string>& More = {}, bool bNice = false)
{
    std::vector<std::string> Arguments = {"python3",    TVX_SOURCE_DIR "/bench/light_monitors.py",
                                          "--server",   "127.0.0.1:" + std::to_string(iUdpPort),
                                          "--count",    std::to_string(iCount),
                                          "--user",     "bench",
                                          "--password", "bench-password",
                                          "--device",   std::to_string(iDevice),
                                          "--status",   Folder / Status,
                                          "--timeout",  "600"};
    Arguments.insert(Arguments.end(), More.begin(), More.end());
    if (bNice)
        Arguments.insert(Arguments.begin(), {"nice", "-n", "10"});
    return Processes.Start(Arguments, Folder / (Status + ".out"));
}

// Starts iCount light monitors of the device in processes of at most MONITORS_PER_PROCESS each
// (StartLightMonitors), their status files named Prefix and a number from 0; with bArrivals each
// process notes its media packets' arrivals (light_monitors.py --arrivals) in the file of its
// status's name and ".arrivals", and runs under nice 10: the system stamps the arrivals, so a monitor
// process that falls behind changes no figure, but one that takes cores from the server would. The
// processes, with the status files' names.
inline constexpr int MONITORS_PER_PROCESS = 250;
inline std::vector<pid_t> StartMonitorProcesses(const CFolder& Folder, CProcesses& Processes, int iUdpPort,
                                                int iCount, int iDevice, const std::string& Prefix,
                                                std::vector<std::string>& Statuses, bool bArrivals = false)
{
    std::vector<pid_t> Pids;
    for (int iFirst = 0; iFirst < iCount; iFirst += MONITORS_PER_PROCESS)
    {
        const std::string Status = Prefix + std::to_string(Statuses.size());
        std::vector<std::string> More;
        if (bArrivals)
            More = {"--arrivals", Folder / (Status + ".arrivals")};
        Pids.push_back(StartLightMonitors(Folder, Processes, iUdpPort,
                                          std::min(MONITORS_PER_PROCESS, iCount - iFirst), iDevice, Status,
                                          More, bArrivals));
        Statuses.push_back(Status);
    }
    return Pids;
}

// The monitors' progress from the status files of light monitors (in the folder): the media
// packets each monitor received so far, the files' monitors one after the other.
inline std::vector<int64_t> LightMonitorsProgress(const CFolder& Folder,
                                                  const std::vector<std::string>& Statuses)
{
    std::vector<int64_t> Counts;
    for (const std::string& Name : Statuses)
    {
        std::ifstream Status(Folder / Name);
        int64_t iValue = 0;
        Status >> iValue; // logged in
        while (Status >> iValue)
            Counts.push_back(iValue);
    }
    return Counts;
}

// Takes --other_server=PATH (another build's server program, run beside this one) and --rounds=N
// (rounds through both, at least 1; only with another server) out of the arguments.
inline void TakePairingOptions(int& argc, char** argv, std::string& OtherServer, int& iRounds)
{
    int iKept = 1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string Argument = argv[i];
        if (Argument.rfind("--other_server=", 0) == 0)
            OtherServer = Argument.substr(std::strlen("--other_server="));
        else if (Argument.rfind("--rounds=", 0) == 0)
            iRounds = std::max(1, std::atoi(Argument.c_str() + std::strlen("--rounds=")));
        else
            argv[iKept++] = argv[i];
    }
    argc = iKept;
    if (OtherServer.empty())
        iRounds = 1;
}

} // namespace tvx::bench::fanout
