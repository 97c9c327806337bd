// Players per core: one device's live H.264 stream (640x360, 25 fps, 600 kbps, made by ffmpeg)
// fanned out to N players on loopback, counted as N divided by the share of one core that the
// fanning server used over a measured window (its own CPU time from /proc; the device, the players
// and the publisher are counted for neither side). Ours: the server program (tvx_server) with the
// scripted device (tests/peers/scripted_peer.py) and N players of one kind, each a guest of the
// server: "ffmpeg -rtsp_transport tcp -i ... -c copy" (RTP interleaved in its RTSP connection),
// rtmpdump over RTMP, or curl reading the endless HTTP-FLV response. The anchor, in the same run:
// nginx with its RTMP module, one process as its own worker, run unprivileged from a configuration
// in a temporary folder, fed by ffmpeg and played by N rtmpdump processes. Every player must have
// received media during the window, or the side reports an error. A stream path is refused until
// the device has told its channels, so the players start once a first one receives media. Goal: at
// least 1.5x nginx's players per core, for each kind.
// Needs ffmpeg, nginx with libnginx-mod-rtmp, rtmpdump and curl; a side whose programs are missing
// is skipped.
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

void BM_NginxRtmpPlayers(benchmark::State& State)
{
    MeasureNginxRtmpPlayers(State);
}
BENCHMARK(BM_NginxRtmpPlayers)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Measures N players of the server program; PlayerCommand(i, Output) is the command line of
// player i, which writes what it receives to Output.
template <class FPlayerCommand>
void MeasureServerPlayers(benchmark::State& State, const char* szPlayer, FPlayerCommand&& PlayerCommand)
{
    if (!ReadyToFanOut(State, {szPlayer, "python3"}))
        return;
    const int iPlayers = static_cast<int>(State.range(0));
    CFolder Folder;
    CProcesses Processes;
    std::string Address;
    int iUdpPort = 0;
    const pid_t Server = StartServerWithDevice(State, Folder, Processes, Address, &iUdpPort);
    if (Server == 0)
        return;
    const auto Received = [&](int i) { return Folder / ("player" + std::to_string(i) + ".media"); };
    const auto StartPlayer = [&](int i)
    {
        return Processes.Start(PlayerCommand(Address, Received(i)),
                               Folder / ("player" + std::to_string(i) + ".out"));
    };
    const auto PlayerBytes = [&](int i)
    {
        std::error_code Error;
        const auto Size = std::filesystem::file_size(Received(i), Error);
        return Error ? int64_t{0} : static_cast<int64_t>(Size);
    };
    // A stream path is refused until the device has told its channels: the first player is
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

const std::string STREAM_NAME = "device_" + std::to_string(DEVICE_ID) + "_camera_1";

// ffmpeg takes RTP interleaved in its RTSP connection.
void BM_ServerProgramRtspPlayers(benchmark::State& State)
{
    MeasureServerPlayers(State, "ffmpeg",
                         [](const std::string& Address, const std::string& Output) -> std::vector<std::string>
                         {
                             return {"ffmpeg",
                                     "-nostdin",
                                     "-loglevel",
                                     "error",
                                     "-rtsp_transport",
                                     "tcp",
                                     "-i",
                                     "rtsp://bench:bench-password@" + Address + "/stream/" + STREAM_NAME +
                                         ".sdp",
                                     "-c",
                                     "copy",
                                     "-f",
                                     "h264",
                                     Output};
                         });
}
BENCHMARK(BM_ServerProgramRtspPlayers)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// rtmpdump plays the stream over RTMP, as the anchor's players do.
void BM_ServerProgramRtmpPlayers(benchmark::State& State)
{
    MeasureServerPlayers(State, "rtmpdump",
                         [](const std::string& Address, const std::string& Output) -> std::vector<std::string>
                         {
                             return {
                                 "rtmpdump",
                                 "-q",
                                 "-v",
                                 "-r",
                                 "rtmp://" + Address + "/live/" + STREAM_NAME + "?up=bench,bench-password",
                                 "-o",
                                 Output};
                         });
}
BENCHMARK(BM_ServerProgramRtmpPlayers)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// curl reads the endless FLV of one HTTP response.
void BM_ServerProgramHttpFlvPlayers(benchmark::State& State)
{
    MeasureServerPlayers(
        State, "curl",
        [](const std::string& Address, const std::string& Output) -> std::vector<std::string>
        {
            return {
                "curl",   "-s",
                "--fail", "-o",
                Output,   "http://" + Address + "/stream/" + STREAM_NAME + ".flv?up=bench,bench-password"};
        });
}
BENCHMARK(BM_ServerProgramHttpFlvPlayers)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    const double dNginx =
        Reporter.GetCounter("BM_NginxRtmpPlayers/64/iterations:1/real_time", "viewers_per_core");
    if (dNginx <= 0)
        return;
    struct SSide
    {
        const char* szBenchmark;
        const char* szName;
    };
    for (const SSide& Side :
         {SSide{"BM_ServerProgramRtspPlayers", "RTSP/TCP"}, SSide{"BM_ServerProgramRtmpPlayers", "RTMP"},
          SSide{"BM_ServerProgramHttpFlvPlayers", "HTTP-FLV"}})
    {
        const double dOurs = Reporter.GetCounter(std::string(Side.szBenchmark) + "/64/iterations:1/real_time",
                                                 "viewers_per_core");
        if (dOurs < 0)
            continue;
        std::printf(
            "\nPlayers per core of one 600 kbps stream: server program over %s %.0f, nginx-rtmp %.0f: "
            "%.2fx of nginx (goal at least 1.50x): %s\n",
            Side.szName, dOurs, dNginx, dOurs / dNginx, dOurs >= 1.5 * dNginx ? "met" : "MISSED");
    }
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
