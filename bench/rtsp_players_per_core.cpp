// RTSP players per core: one device's live H.264 stream (640x360, 25 fps, 600 kbps, made by
// ffmpeg) fanned out to N players on loopback, counted as N divided by the share of one core that
// the fanning server used over a measured window (its own CPU time from /proc; the device, the
// players and the publisher are counted for neither side). Ours: the server program (tvx_server)
// with the scripted device (tests/peers/scripted_peer.py) and N "ffmpeg -rtsp_transport tcp -i ...
// -c copy" players, each a guest that takes RTP interleaved in its RTSP connection. The anchor, in
// the same run: nginx with its RTMP module, one process as its own worker, run unprivileged from a
// configuration in a temporary folder, fed by ffmpeg and played by N rtmpdump processes. Every
// player must have received media during the window, or the side reports an error. A stream path
// is answered 404 until the device has told its channels, so the players start once a first one
// receives media. Goal: at least 1.5x nginx's players per core.
// Needs ffmpeg, nginx with libnginx-mod-rtmp and rtmpdump; a side whose programs are missing is
// skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ComparingReporter.h"
#include "FanOutBench.h"

namespace
{

using namespace tvx::bench::fanout;
using tvx::bench::HasProgram;

void BM_NginxRtmpPlayers(benchmark::State& State)
{
    MeasureNginxRtmpPlayers(State);
}
BENCHMARK(BM_NginxRtmpPlayers)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ServerProgramRtspPlayers(benchmark::State& State)
{
    if (!HasProgram("ffmpeg") || !HasProgram("python3"))
    {
        State.SkipWithError("ffmpeg or python3 is not installed");
        return;
    }
    if (!HaveMedia())
    {
        State.SkipWithError("ffmpeg made no stream");
        return;
    }
    const int iPlayers = static_cast<int>(State.range(0));
    CFolder Folder;
    CProcesses Processes;
    std::string Address;
    int iUdpPort = 0;
    const pid_t Server = StartServerWithDevice(State, Folder, Processes, Address, &iUdpPort);
    if (Server == 0)
        return;
    const std::string Url = "rtsp://bench:bench-password@" + Address + "/stream/device_" +
                            std::to_string(DEVICE_ID) + "_camera_1.sdp";
    const auto StartPlayer = [&](int i)
    {
        return Processes.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                                Url, "-c", "copy", "-f", "h264",
                                Folder / ("player" + std::to_string(i) + ".h264")},
                               Folder / ("player" + std::to_string(i) + ".out"));
    };
    const auto PlayerBytes = [&](int i)
    {
        std::error_code Error;
        const auto Size =
            std::filesystem::file_size(Folder / ("player" + std::to_string(i) + ".h264"), Error);
        return Error ? int64_t{0} : static_cast<int64_t>(Size);
    };
    // A stream path is answered 404 until the device has told its channels: the first player is
    // started again until it receives media, and only then come the others.
    pid_t First = 0;
    const bool bStreaming = AwaitCondition(
        [&]
        {
            if (First == 0 || !Processes.Running(First))
                First = StartPlayer(0);
            return First != 0 && PlayerBytes(0) > 0;
        });
    if (!bStreaming)
    {
        State.SkipWithError("the first player received no media");
        return;
    }
    for (int i = 1; i < iPlayers; ++i)
        StartPlayer(i);
    for (auto _ : State)
    {
        MeasureWindow(State, Server, iPlayers,
                      [&]
                      {
                          std::vector<int64_t> Sizes;
                          for (int i = 0; i < iPlayers; ++i)
                              Sizes.push_back(PlayerBytes(i));
                          return Sizes;
                      });
    }
}
BENCHMARK(BM_ServerProgramRtspPlayers)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    const double dOurs =
        Reporter.GetCounter("BM_ServerProgramRtspPlayers/64/iterations:1/real_time", "viewers_per_core");
    const double dNginx =
        Reporter.GetCounter("BM_NginxRtmpPlayers/64/iterations:1/real_time", "viewers_per_core");
    if (dOurs < 0 || dNginx <= 0)
        return;
    std::printf("\nPlayers per core of one 600 kbps stream: server program over RTSP/TCP %.0f, nginx-rtmp "
                "%.0f: %.2fx "
                "of nginx (goal at least 1.50x): %s\n",
                dOurs, dNginx, dOurs / dNginx, dOurs >= 1.5 * dNginx ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
