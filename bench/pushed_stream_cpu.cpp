// CPU of one pushed stream: one device's live stream (H.264 640x360, 25 fps, 600 kbps and AAC 44.1 kHz
// mono, 64 kbps, made by ffmpeg) published to nginx-rtmp, counted as the CPU time of the publishing
// process per second of the measured window (utime and stime from /proc). Ours: the server program
// (tvx_server) with the scripted device (tests/peers/scripted_peer.py) sending the stream and
// "--push" publishing it over RTMP; its CPU holds receiving the device's stream as well. The anchor,
// in the same run and the same window: "ffmpeg -re -i stream.flv -c copy -f flv rtmp://..." publishing
// the same H.264 and AAC (as an FLV file) to the same nginx. nginx records both streams; each
// recording must grow during the window, or the run reports an error. Goal: at most 0.5x ffmpeg's CPU.
// Needs ffmpeg, python3 and nginx with libnginx-mod-rtmp; without them the run is skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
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

// Both publishers in the same run; the counters of each side and their ratio.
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
    const pid_t Ffmpeg =
        Processes.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                         Sound() / "stream.flv", "-c", "copy", "-f", "flv", Live + "anchor"},
                        Folder / "anchor.out");
    if (Ffmpeg == 0)
    {
        State.SkipWithError("ffmpeg did not start");
        return;
    }
    const std::string Ours = Folder / "nginx/ours.flv";
    const std::string Anchor = Folder / "nginx/anchor.flv";
    for (auto _ : State)
    {
        if (!AwaitCondition([&] { return FileBytes(Ours) > 0 && FileBytes(Anchor) > 0; }))
        {
            State.SkipWithError("nginx did not record both streams in time");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(SETTLE_SECONDS));
        const int64_t iOursBefore = FileBytes(Ours);
        const int64_t iAnchorBefore = FileBytes(Anchor);
        const double dServerBefore = tvx::bench::OtherProcessCpuSeconds(Server);
        const double dFfmpegBefore = tvx::bench::OtherProcessCpuSeconds(Ffmpeg);
        const auto Began = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(PUSH_WINDOW_SECONDS));
        const double dServer = tvx::bench::OtherProcessCpuSeconds(Server) - dServerBefore;
        const double dFfmpeg = tvx::bench::OtherProcessCpuSeconds(Ffmpeg) - dFfmpegBefore;
        const double dSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
        const int64_t iOurs = FileBytes(Ours) - iOursBefore;
        const int64_t iAnchor = FileBytes(Anchor) - iAnchorBefore;
        if (iOurs <= 0 || iAnchor <= 0 || dServer <= 0 || dFfmpeg <= 0 || !Processes.AllRunning())
        {
            State.SkipWithError("a publisher stopped or sent nothing during the window");
            return;
        }
        State.counters["ours_cpu_ms_per_s"] = 1000 * dServer / dSeconds;
        State.counters["ffmpeg_cpu_ms_per_s"] = 1000 * dFfmpeg / dSeconds;
        State.counters["ours_kbps"] = 8 * static_cast<double>(iOurs) / dSeconds / 1000;
        State.counters["ffmpeg_kbps"] = 8 * static_cast<double>(iAnchor) / dSeconds / 1000;
        State.counters["ratio"] = dServer / dFfmpeg;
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
                "%.1f ms, ffmpeg -c copy %.1f ms: %.2fx of ffmpeg (goal at most 0.50x): %s\n",
                dOurs, dFfmpeg, dOurs / dFfmpeg, dOurs <= 0.5 * dFfmpeg ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
