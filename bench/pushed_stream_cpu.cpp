// CPU of one pushed stream: one device's live stream (H.264 640x360, 25 fps, 600 kbps and AAC 44.1 kHz
// mono, 64 kbps, made by ffmpeg) published to nginx-rtmp, counted as the CPU time of the publishing
// process per second of the measured window (utime and stime from /proc). Ours: the server program
// (tvx_server) with the scripted device (tests/peers/scripted_peer.py) sending the stream and
// "--push" publishing it over RTMP; its CPU holds receiving the device's stream as well. The anchor,
// in the same run and the same window: "ffmpeg -re -i stream.flv -c copy -f flv rtmp://..." publishing
// the same H.264 and AAC (as an FLV file) to the same nginx. nginx records every stream; each
// recording must grow during the window, or the run reports an error. Goal: at most 0.5x ffmpeg's CPU.
// In the same window, what a push itself costs: two more server programs, each with its own device,
// one receiving the stream and pushing it nowhere (its device streams unasked; the server drops
// what no stream wants), one pushing it four times (to distinct stream names on the same nginx);
// with the first server (one push), the CPU per pushed stream is (CPU with K pushes - CPU with none)
// / K for K = 1 and 4, against ffmpeg's. These figures are the threads' scheduler times (to the
// nanosecond), on both sides. Beside them, a server program with no device at all (idle).
// Needs ffmpeg, python3 and nginx with libnginx-mod-rtmp; without them the run is skipped.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ComparingReporter.h"
#include "FanOutBench.h"

namespace
{

using namespace tvx::bench::fanout;

const std::string PUSHED = "device_" + std::to_string(DEVICE_ID) + "_camera_1_mic_1";
// Longer than the fan-out window: a publisher uses a few clock ticks of CPU a second.
constexpr int PUSH_WINDOW_SECONDS = 3 * WINDOW_SECONDS;

// The AAC of the pushed stream for the scripted device, and the FLV of the same H.264 and AAC for
// ffmpeg, made once beside the fan-out benchmarks' video.
const CFolder& Sound()
{
    static CFolder Folder;
    static const bool bMade = [&]
    {
        const std::string Aac = Folder / "tone.aac";
        const std::string Make =
            "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
            std::to_string(STREAM_SECONDS) + " -ac 1 -c:a aac -b:a 64k -f adts '" + Aac +
            "' && ffmpeg -loglevel error -y -i '" + (Media() / "stream.flv") + "' -i '" + Aac +
            "' -map 0:v -map 1:a -c copy -f flv '" + (Folder / "stream.flv") + "'";
        return std::system(Make.c_str()) == 0;
    }();
    static_cast<void>(bMade);
    return Folder;
}

int64_t FileBytes(const std::string& Path)
{
    std::error_code Error;
    const auto Size = std::filesystem::file_size(Path, Error);
    return Error ? 0 : static_cast<int64_t>(Size);
}

// One server program of the run with its own folder (its files and its device's), its process and
// its scheduler time at the window's start.
struct SServerSide
{
    CFolder m_Folder;
    pid_t m_Pid = 0;
    double m_dBefore = 0;
};

// Gives another server's folder the key and certificate the first server made at its start, so
// that it starts without making its own (a 4096-bit key takes many seconds on a loaded machine).
void ShareServerKey(const CFolder& From, const CFolder& To)
{
    for (const char* szName : {"server-cert.pem", "server-key.pem"})
    {
        std::error_code Error;
        std::filesystem::copy_file(From / szName, To / szName,
                                   std::filesystem::copy_options::overwrite_existing, Error);
        chmod((To / szName).c_str(), 0600);
    }
}

// The names that nginx records the pushes of the server with four pushes under.
std::vector<std::string> FourPushNames()
{
    std::vector<std::string> Names;
    for (int i = 0; i < 4; ++i)
        Names.push_back("four" + std::to_string(i));
    return Names;
}

// Both publishers in the same run, and the servers that tell a push's own cost; the counters of each
// side and their ratios.
void BM_PushedStreamCpu(benchmark::State& State)
{
    if (!ReadyToFanOut(State, {"ffmpeg", "python3"}))
        return;
    if (!std::filesystem::exists(Sound() / "stream.flv"))
    {
        State.SkipWithError("ffmpeg made no stream with sound");
        return;
    }
    CFolder Folder;
    CProcesses Processes;
    pid_t Nginx = 0;
    const int iPort = StartNginxRtmp(State, Folder, Processes, true, &Nginx);
    if (iPort == 0)
        return;
    const std::string Live = "rtmp://127.0.0.1:" + std::to_string(iPort) + "/live/";
    std::string Address;
    int iUdpPort = 0;
    const pid_t Server =
        StartServerWithDevice(State, Folder, Processes, Address, &iUdpPort,
                              {"--push", PUSHED + "=" + Live + "ours"}, Sound() / "tone.aac");
    if (Server == 0)
        return;
    SServerSide Unpushed;
    SServerSide Four;
    SServerSide Idle;
    std::vector<std::string> FourPushes;
    for (const std::string& Name : FourPushNames())
        FourPushes.insert(FourPushes.end(), {"--push", PUSHED + "=" + Live + Name});
    for (const SServerSide* pSide : {&Unpushed, &Four, &Idle})
        ShareServerKey(Folder, pSide->m_Folder);
    Unpushed.m_Pid = StartServerWithDevice(State, Unpushed.m_Folder, Processes, Address, &iUdpPort, {},
                                           Sound() / "tone.aac", true);
    if (Unpushed.m_Pid != 0)
        Four.m_Pid = StartServerWithDevice(State, Four.m_Folder, Processes, Address, &iUdpPort, FourPushes,
                                           Sound() / "tone.aac");
    if (Four.m_Pid != 0)
        Idle.m_Pid = StartServer(State, Idle.m_Folder, Processes, Address, &iUdpPort);
    if (Idle.m_Pid == 0)
        return;
    const pid_t Ffmpeg =
        Processes.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                         Sound() / "stream.flv", "-c", "copy", "-f", "flv", Live + "anchor"},
                        Folder / "anchor.out");
    if (Ffmpeg == 0)
    {
        State.SkipWithError("ffmpeg did not start");
        return;
    }
    std::vector<std::string> Recordings = {Folder / "nginx/ours.flv", Folder / "nginx/anchor.flv"};
    for (const std::string& Name : FourPushNames())
        Recordings.push_back(Folder / ("nginx/" + Name + ".flv"));
    const auto AllRecorded = [&]
    {
        std::vector<int64_t> Sizes;
        for (const std::string& Recording : Recordings)
            Sizes.push_back(FileBytes(Recording));
        return Sizes;
    };
    const auto ThreadsCpu = [](pid_t Pid) { return tvx::bench::OtherProcessThreadsCpuSeconds(Pid); };
    for (auto _ : State)
    {
        if (!AwaitCondition(
                [&]
                {
                    const std::vector<int64_t> Sizes = AllRecorded();
                    return std::all_of(Sizes.begin(), Sizes.end(), [](int64_t iSize) { return iSize > 0; });
                }))
        {
            State.SkipWithError("nginx did not record every stream in time");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(SETTLE_SECONDS));
        const std::vector<int64_t> SizesBefore = AllRecorded();
        const double dServerBefore = tvx::bench::OtherProcessCpuSeconds(Server);
        const double dFfmpegBefore = tvx::bench::OtherProcessCpuSeconds(Ffmpeg);
        const double dOneBefore = ThreadsCpu(Server);
        const double dFfmpegThreadsBefore = ThreadsCpu(Ffmpeg);
        for (SServerSide* pSide : {&Unpushed, &Four, &Idle})
            pSide->m_dBefore = ThreadsCpu(pSide->m_Pid);
        const auto Began = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(PUSH_WINDOW_SECONDS));
        const double dServer = tvx::bench::OtherProcessCpuSeconds(Server) - dServerBefore;
        const double dFfmpeg = tvx::bench::OtherProcessCpuSeconds(Ffmpeg) - dFfmpegBefore;
        const double dOne = ThreadsCpu(Server) - dOneBefore;
        const double dFfmpegThreads = ThreadsCpu(Ffmpeg) - dFfmpegThreadsBefore;
        const double dUnpushed = ThreadsCpu(Unpushed.m_Pid) - Unpushed.m_dBefore;
        const double dFour = ThreadsCpu(Four.m_Pid) - Four.m_dBefore;
        const double dIdle = ThreadsCpu(Idle.m_Pid) - Idle.m_dBefore;
        const double dSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
        const std::vector<int64_t> SizesAfter = AllRecorded();
        bool bAllGrew = true;
        for (size_t i = 0; i < SizesAfter.size(); ++i)
            bAllGrew = bAllGrew && SizesAfter[i] > SizesBefore[i];
        if (!bAllGrew || dServer <= 0 || dFfmpeg <= 0 || dFfmpegThreads <= 0 || dUnpushed <= 0 ||
            !Processes.AllRunning())
        {
            State.SkipWithError("a publisher stopped or sent nothing during the window");
            return;
        }
        const double dOurs = static_cast<double>(SizesAfter[0] - SizesBefore[0]);
        const double dAnchor = static_cast<double>(SizesAfter[1] - SizesBefore[1]);
        State.counters["ours_cpu_ms_per_s"] = 1000 * dServer / dSeconds;
        State.counters["ffmpeg_cpu_ms_per_s"] = 1000 * dFfmpeg / dSeconds;
        State.counters["ours_kbps"] = 8 * dOurs / dSeconds / 1000;
        State.counters["ffmpeg_kbps"] = 8 * dAnchor / dSeconds / 1000;
        State.counters["ratio"] = dServer / dFfmpeg;
        // Scheduler times: the servers by their pushes, ffmpeg's, and each push's share.
        State.counters["idle_ms_per_s"] = 1000 * dIdle / dSeconds;
        State.counters["unpushed_ms_per_s"] = 1000 * dUnpushed / dSeconds;
        State.counters["one_push_ms_per_s"] = 1000 * dOne / dSeconds;
        State.counters["four_pushes_ms_per_s"] = 1000 * dFour / dSeconds;
        State.counters["ffmpeg_sched_ms_per_s"] = 1000 * dFfmpegThreads / dSeconds;
        State.counters["per_push_of_1_ms_per_s"] = 1000 * (dOne - dUnpushed) / dSeconds;
        State.counters["per_push_of_4_ms_per_s"] = 1000 * (dFour - dUnpushed) / 4 / dSeconds;
    }
}
BENCHMARK(BM_PushedStreamCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    const std::string Name = "BM_PushedStreamCpu/iterations:1/real_time";
    const double dOurs = Reporter.GetCounter(Name, "ours_cpu_ms_per_s");
    const double dFfmpeg = Reporter.GetCounter(Name, "ffmpeg_cpu_ms_per_s");
    if (dOurs <= 0 || dFfmpeg <= 0)
        return;
    std::printf("\nCPU per pushed second of one 600 kbps H.264 and AAC stream to nginx-rtmp: server program "
                "%.1f ms, ffmpeg -c copy %.1f ms: %.2fx of ffmpeg (goal read for the whole process, at most "
                "0.50x): %s\n",
                dOurs, dFfmpeg, dOurs / dFfmpeg, dOurs <= 0.5 * dFfmpeg ? "met" : "MISSED");
    const double dAnchor = Reporter.GetCounter(Name, "ffmpeg_sched_ms_per_s");
    if (dAnchor <= 0)
        return;
    std::printf("The whole server program (it also receives the device's stream), scheduler time per second: "
                "idle %.2f ms, receiving with no push %.2f ms, one push %.2f ms, four pushes %.2f ms; "
                "ffmpeg %.2f ms\n",
                Reporter.GetCounter(Name, "idle_ms_per_s"), Reporter.GetCounter(Name, "unpushed_ms_per_s"),
                Reporter.GetCounter(Name, "one_push_ms_per_s"),
                Reporter.GetCounter(Name, "four_pushes_ms_per_s"), dAnchor);
    for (const auto& [szCounter, iPushes] :
         {std::pair{"per_push_of_1_ms_per_s", 1}, std::pair{"per_push_of_4_ms_per_s", 4}})
    {
        const double dPush = Reporter.GetCounter(Name, szCounter);
        std::printf(
            "CPU per pushed stream, the push alone ((CPU with %d pushes - CPU with none) / %d): %.2f ms "
            "a second, ffmpeg %.2f ms: %.2fx of ffmpeg (goal read per pushed stream, at most 0.50x): "
            "%s\n",
            iPushes, iPushes, dPush, dAnchor, dPush / dAnchor, dPush <= 0.5 * dAnchor ? "met" : "MISSED");
    }
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
