// Latency of the fan-out: one device's live H.264 stream (640x360, 25 fps, 600 kbps, made by ffmpeg)
// sent through the server program (tvx_server) to N light monitors (bench/light_monitors.py) on
// loopback, each packet's trip timed from the device's send to a monitor's receipt. The scripted
// device (tests/peers/scripted_peer.py, its connection with TCP_NODELAY) notes the clock just before
// each video packet's send and once the send returned (its stream step's sent= file); each monitor's
// socket stamps its datagrams with the time the system received them (SO_TIMESTAMPNS), so a busy
// monitor process does not lengthen the trips it notes. Both clocks are CLOCK_REALTIME of this
// machine. Packets are matched by sequence number. The anchor, the same trip without the server, is
// taken from the same device in the same window: once each video packet's send returned, the device
// sends the same bytes as one datagram to a receiver's UDP socket on loopback (its stream step's
// mirror=), stamped the same way and timed from the same note before the send. So whatever the
// device itself waits for (its core on a busy machine, its own send) is in both trips alike, and each
// side of a paired run subtracts its own device's anchor. Added latency is a figure of the trips
// through the server minus the same figure of the anchor. Goals: with 50 monitors a median of at most
// 1 ms and a 99th percentile of at
// most 5 ms added; with 1,000 a 99th percentile of at most 20 ms added; with both, the slowest monitor's
// median trip within 2x the fastest's. Every monitor must have received media during the window, or the side
// reports an error; the datagrams the machine dropped for full receive buffers meanwhile are shown
// beside the share received. Where the time goes: each packet's shortest trip (how late the server
// began to send it) and the time from its first monitor's receipt to its last (its fan-out); and the
// trips above the 99th percentile cut into four parts: the device's own send (from its note before
// the send to the send's return, where loopback has already handed the bytes to the server's
// socket), the wait for the device's later pieces of the frame (the server sends a frame whole, from
// its last piece on), the server's time from the frame's last piece to its first monitor's receipt
// (the polling thread's wake-up and read, the hand-off to the fan-out lanes, a lane's wake-up and
// first send) and the fan-out's spread from the packet's first monitor to this one. Beside them, how
// long the server's polling threads, its fan-out lanes, the device and the system's threads of
// deferred receive work (ksoftirqd, which on a busy machine finish loopback's deliveries) waited for
// a core each time they were woken over the window (the system's scheduler statistics). With
// TVX_LATENCY_DUMP=PATH in the environment, each packet's sequence number, send time and shortest
// and longest trip go to PATH.<monitors>, each monitor's median and 90th percentile trip to
// PATH.monitors.<monitors> (both names followed by ".this.<round>" or ".other.<round>" in paired
// runs). Needs ffmpeg and python3.
//
// A busy machine moves these figures from run to run by more than most changes do, so another
// build of the server program can run beside this one: --other_server=PATH runs the trips through
// both, --rounds=N times (one of each a round, in turn which goes first), and prints each side's
// goals per round and over the rounds (their medians and how many rounds met each goal).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ComparingReporter.h"
#include "FanOutBench.h"
#include "platform/os/WakeUpLatency.h"

namespace
{

using namespace tvx::bench::fanout;

constexpr int TRIP_WINDOW_SECONDS = 10;
// How long a monitor process may take to write its notes once told to end.
constexpr std::chrono::seconds MONITORS_END_LIMIT{60};
// Packets sent this close to either end of the window may miss the notes for reasons of the
// window, not of the server: they are not counted as lost. The trips counted are those of the
// packets sent from the window's start to this long before its end. A monitor process notes from
// its signal on whatever it then reads, also datagrams of packets sent seconds before the window
// (a busy process reads its backlog late): counted, they brought in the trips of the time before
// the window, the monitors' start, and only the late ones of the packets sent just before it.
constexpr int64_t EDGE_NANOSECONDS = 1'000'000'000;
// A media packet (type 1): "TVX", type and version (a byte each), then device, channel and sequence
// (32 bits each).
constexpr size_t SEQUENCE_OFFSET = 13;

int64_t RealtimeNanoseconds()
{
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    return static_cast<int64_t>(Now.tv_sec) * 1'000'000'000 + Now.tv_nsec;
}

// The time the system stamped a received datagram with, or 0 without one.
int64_t ReceiptTime(msghdr& Message)
{
    for (cmsghdr* pHeader = CMSG_FIRSTHDR(&Message); pHeader != nullptr;
         pHeader = CMSG_NXTHDR(&Message, pHeader))
    {
        if (pHeader->cmsg_level == SOL_SOCKET && pHeader->cmsg_type == SCM_TIMESTAMPNS &&
            pHeader->cmsg_len >= CMSG_LEN(sizeof(timespec)))
        {
            timespec Stamp{};
            std::memcpy(&Stamp, CMSG_DATA(pHeader), sizeof(Stamp));
            return static_cast<int64_t>(Stamp.tv_sec) * 1'000'000'000 + Stamp.tv_nsec;
        }
    }
    return 0;
}

// One packet's receipt by one monitor.
struct SArrival
{
    int m_iMonitor = 0;
    uint32_t m_uSequence = 0;
    int64_t m_iReceived = 0;
};

// The anchor's receiver: a UDP socket on loopback whose thread notes the sequence number and
// receipt time of every media packet while noting is on. Threads: made, switched and read by the
// benchmark's thread; its own thread reads the socket until the object goes.
class CDirectReceiver
{
public:
    CDirectReceiver()
    {
        m_iSocket = socket(AF_INET, SOCK_DGRAM, 0);
        const int iOn = 1;
        const int iBuffer = 1 << 20;
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t uLength = sizeof(Address);
        if (m_iSocket < 0 || setsockopt(m_iSocket, SOL_SOCKET, SO_TIMESTAMPNS, &iOn, sizeof(iOn)) != 0 ||
            setsockopt(m_iSocket, SOL_SOCKET, SO_RCVBUF, &iBuffer, sizeof(iBuffer)) != 0 ||
            bind(m_iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
            getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&Address), &uLength) != 0)
            return;
        m_iPort = ntohs(Address.sin_port);
        m_Thread = std::thread([this] { Receive(); });
    }
    ~CDirectReceiver()
    {
        m_bStopping = true;
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_iSocket >= 0)
            close(m_iSocket);
    }
    CDirectReceiver(const CDirectReceiver&) = delete;
    CDirectReceiver& operator=(const CDirectReceiver&) = delete;

    // The port it receives on; 0 when the socket could not be made.
    int Port() const { return m_iPort; }
    void Note(bool bOn) { m_bNoting = bOn; }
    std::vector<SArrival> Arrivals()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return m_Arrivals;
    }

private:
    void Receive()
    {
        uint8_t acData[65536];
        alignas(cmsghdr) uint8_t acControl[256];
        while (!m_bStopping)
        {
            pollfd Wait{m_iSocket, POLLIN, 0};
            if (poll(&Wait, 1, 100) <= 0)
                continue;
            iovec Vector{acData, sizeof(acData)};
            msghdr Message{};
            Message.msg_iov = &Vector;
            Message.msg_iovlen = 1;
            Message.msg_control = acControl;
            Message.msg_controllen = sizeof(acControl);
            const ssize_t iLength = recvmsg(m_iSocket, &Message, MSG_DONTWAIT);
            if (iLength < static_cast<ssize_t>(SEQUENCE_OFFSET + 4) || acData[3] != 1)
                continue;
            if (!m_bNoting)
                continue;
            SArrival Arrival;
            std::memcpy(&Arrival.m_uSequence, acData + SEQUENCE_OFFSET, sizeof(Arrival.m_uSequence));
            Arrival.m_iReceived = ReceiptTime(Message);
            std::lock_guard<std::mutex> Lock(m_Mutex);
            m_Arrivals.push_back(Arrival);
        }
    }

    int m_iSocket = -1;
    int m_iPort = 0;
    std::thread m_Thread;
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bNoting{false};
    std::mutex m_Mutex;
    std::vector<SArrival> m_Arrivals;
};

// What the device noted of one video packet: the clock before its send and once the send returned,
// and the time its frame's last piece's send returned (the packet's own when it is the last, or when
// the frame's end was not seen).
struct SSent
{
    int64_t m_iBefore = 0;
    int64_t m_iAfter = 0;
    int64_t m_iFrameSent = 0;
};

// The device's notes ("<sequence> <before> <after> <last piece>" a line), by sequence number.
std::unordered_map<uint32_t, SSent> ReadSendTimes(const std::string& Path)
{
    std::unordered_map<uint32_t, SSent> Times;
    std::ifstream Sent(Path);
    uint32_t uSequence = 0;
    SSent Note;
    int iLast = 0;
    std::vector<std::pair<uint32_t, bool>> Order;
    while (Sent >> uSequence >> Note.m_iBefore >> Note.m_iAfter >> iLast)
    {
        Note.m_iFrameSent = Note.m_iAfter;
        Times[uSequence] = Note;
        Order.emplace_back(uSequence, iLast != 0);
    }
    // From the end back: each piece takes the time of the last piece of its frame, the next one
    // that ends a frame when the numbers between follow each other.
    std::sort(Order.begin(), Order.end());
    int64_t iFrameSent = 0;
    for (size_t i = Order.size(); i-- > 0;)
    {
        const bool bFollowed = i + 1 < Order.size() && Order[i + 1].first == Order[i].first + 1;
        SSent& Piece = Times[Order[i].first];
        if (Order[i].second || !bFollowed || iFrameSent == 0)
            iFrameSent = Piece.m_iAfter;
        Piece.m_iFrameSent = std::max(Piece.m_iAfter, iFrameSent);
    }
    return Times;
}

// How long threads waited for a core after being woken, summed (the system's scheduler statistics:
// time runnable but not running, and the turns on a core).
struct SCoreWaits
{
    double m_dWaitSeconds = 0;
    double m_dTurns = 0;
};

// Each live thread of the process whose name is Name (any thread when empty), by thread id.
std::map<int, SCoreWaits> ThreadCoreWaits(pid_t Pid, const std::string& Name)
{
    std::map<int, SCoreWaits> Waits;
    std::error_code Error;
    for (const auto& Entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task", Error))
    {
        std::string ThreadName;
        std::getline(std::ifstream(Entry.path() / "comm"), ThreadName);
        std::ifstream Stat(Entry.path() / "schedstat");
        unsigned long long ullRunning = 0;
        unsigned long long ullWaiting = 0;
        unsigned long long ullTurns = 0;
        if ((Name.empty() || ThreadName == Name) && Stat >> ullRunning >> ullWaiting >> ullTurns)
            Waits[std::atoi(Entry.path().filename().c_str())] = {static_cast<double>(ullWaiting) / 1e9,
                                                                 static_cast<double>(ullTurns)};
    }
    return Waits;
}

// The system's threads that finish deferred interrupt work, each CPU's "ksoftirqd/<n>", by thread id:
// on a busy machine loopback's receive work is left to them, and a datagram or segment waits with it.
std::map<int, SCoreWaits> DeferredWorkCoreWaits()
{
    std::map<int, SCoreWaits> Waits;
    std::error_code Error;
    for (const auto& Entry : std::filesystem::directory_iterator("/proc", Error))
    {
        const int iPid = std::atoi(Entry.path().filename().c_str());
        std::string Name;
        if (iPid <= 0 || !std::getline(std::ifstream(Entry.path() / "comm"), Name) ||
            Name.rfind("ksoftirqd/", 0) != 0)
            continue;
        const std::map<int, SCoreWaits> Own = ThreadCoreWaits(iPid, std::string());
        Waits.insert(Own.begin(), Own.end());
    }
    return Waits;
}

// The mean wait for a core per turn (microseconds) of the threads of both snapshots, between them;
// -1 without turns.
double MeanCoreWait(const std::map<int, SCoreWaits>& Before, const std::map<int, SCoreWaits>& After)
{
    SCoreWaits Sum;
    for (const auto& [iThread, Now] : After)
    {
        const auto Then = Before.find(iThread);
        if (Then == Before.end())
            continue;
        Sum.m_dWaitSeconds += Now.m_dWaitSeconds - Then->second.m_dWaitSeconds;
        Sum.m_dTurns += Now.m_dTurns - Then->second.m_dTurns;
    }
    return Sum.m_dTurns > 0 ? Sum.m_dWaitSeconds / Sum.m_dTurns * 1e6 : -1;
}

// The notes of light_monitors.py --arrivals (three little-endian 64-bit numbers each), the monitors
// numbered from iFirstMonitor on.
void ReadMonitorArrivals(const std::string& Path, int iFirstMonitor, std::vector<SArrival>& Arrivals)
{
    const std::vector<uint8_t> Bytes = tvx::bench::ReadFile(Path);
    for (size_t uAt = 0; uAt + 24 <= Bytes.size(); uAt += 24)
    {
        int64_t aiNote[3];
        std::memcpy(aiNote, Bytes.data() + uAt, sizeof(aiNote));
        Arrivals.push_back(
            {iFirstMonitor + static_cast<int>(aiNote[0]), static_cast<uint32_t>(aiNote[1]), aiNote[2]});
    }
}

// Datagrams this machine dropped so far because a receiving socket's buffer was full (Udp
// RcvbufErrors of /proc/net/snmp, every process's sockets), or -1.
int64_t DroppedForFullReceiveBuffers()
{
    std::ifstream Snmp("/proc/net/snmp");
    std::string Names;
    std::string Values;
    while (std::getline(Snmp, Names) && std::getline(Snmp, Values))
    {
        if (Names.rfind("Udp: ", 0) != 0)
            continue;
        std::istringstream NameWords(Names);
        std::istringstream ValueWords(Values);
        std::string Name;
        std::string Value;
        while (NameWords >> Name && ValueWords >> Value)
            if (Name == "RcvbufErrors")
                return std::atoll(Value.c_str());
    }
    return -1;
}

// The value below which the share of the values lies (the values are reordered).
double Percentile(std::vector<double>& Values, double dShare)
{
    if (Values.empty())
        return -1;
    const size_t uIndex =
        std::min(Values.size() - 1, static_cast<size_t>(dShare * static_cast<double>(Values.size())));
    std::nth_element(Values.begin(), Values.begin() + static_cast<std::ptrdiff_t>(uIndex), Values.end());
    return Values[uIndex];
}

// Matches the arrivals of iMonitors monitors, noted from Began to Ended, with the device's notes and
// reports the trips (milliseconds): median, 99th percentile, the slowest and the fastest monitor's
// median, the share of the packets sent well inside the window that every monitor received, the
// anchor's median and 99th percentile (the copies' arrivals, Direct), and the parts of the trips
// above the 99th percentile.
void ReportTrips(benchmark::State& State, int iMonitors, const std::vector<SArrival>& Noted,
                 const std::vector<SArrival>& NotedDirect,
                 const std::unordered_map<uint32_t, SSent>& SendTimes, int64_t iBegan, int64_t iEnded,
                 const std::string& DumpName = std::string())
{
    const auto SentInWindow = [&](const SArrival& Arrival)
    {
        const auto Sent = SendTimes.find(Arrival.m_uSequence);
        return Sent != SendTimes.end() && Sent->second.m_iBefore >= iBegan &&
               Sent->second.m_iBefore <= iEnded - EDGE_NANOSECONDS;
    };
    std::vector<SArrival> Arrivals;
    std::copy_if(Noted.begin(), Noted.end(), std::back_inserter(Arrivals), SentInWindow);
    std::vector<SArrival> Direct;
    std::copy_if(NotedDirect.begin(), NotedDirect.end(), std::back_inserter(Direct), SentInWindow);
    std::vector<std::vector<double>> PerMonitor(static_cast<size_t>(iMonitors));
    std::vector<double> All;
    // Each packet's shortest and longest trip: the first tells how late the server began to send
    // it, the difference how long its fan-out took.
    std::unordered_map<uint32_t, std::pair<double, double>> PerPacket;
    int64_t iInside = 0;
    const auto Inside = [&](const SSent& Sent)
    { return Sent.m_iBefore >= iBegan + EDGE_NANOSECONDS && Sent.m_iBefore <= iEnded - EDGE_NANOSECONDS; };
    for (const SArrival& Arrival : Arrivals)
    {
        const auto Sent = SendTimes.find(Arrival.m_uSequence);
        if (Sent == SendTimes.end() || Arrival.m_iReceived == 0 || Arrival.m_iMonitor < 0 ||
            Arrival.m_iMonitor >= iMonitors)
            continue;
        const double dTrip = static_cast<double>(Arrival.m_iReceived - Sent->second.m_iBefore) / 1e6;
        PerMonitor[static_cast<size_t>(Arrival.m_iMonitor)].push_back(dTrip);
        All.push_back(dTrip);
        const auto [Packet, bNew] = PerPacket.try_emplace(Arrival.m_uSequence, dTrip, dTrip);
        Packet->second.first = std::min(Packet->second.first, dTrip);
        Packet->second.second = std::max(Packet->second.second, dTrip);
        iInside += Inside(Sent->second) ? 1 : 0;
    }
    std::vector<double> DirectTrips;
    std::unordered_map<uint32_t, double> DirectBySequence;
    for (const SArrival& Arrival : Direct)
    {
        const auto Sent = SendTimes.find(Arrival.m_uSequence);
        if (Sent != SendTimes.end() && Arrival.m_iReceived != 0)
        {
            DirectTrips.push_back(static_cast<double>(Arrival.m_iReceived - Sent->second.m_iBefore) / 1e6);
            DirectBySequence[Arrival.m_uSequence] = DirectTrips.back();
        }
    }
    // Each trip less its own packet's trip without the server: what the server added to that trip.
    std::vector<double> Added;
    for (const SArrival& Arrival : Arrivals)
    {
        const auto Sent = SendTimes.find(Arrival.m_uSequence);
        const auto Anchor = DirectBySequence.find(Arrival.m_uSequence);
        if (Sent != SendTimes.end() && Anchor != DirectBySequence.end() && Arrival.m_iReceived != 0)
            Added.push_back(static_cast<double>(Arrival.m_iReceived - Sent->second.m_iBefore) / 1e6 -
                            Anchor->second);
    }
    int64_t iSentInside = 0;
    for (const auto& Sent : SendTimes)
        iSentInside += Inside(Sent.second) ? 1 : 0;
    double dSlowest = -1;
    double dFastest = -1;
    for (std::vector<double>& Trips : PerMonitor)
    {
        if (Trips.empty())
        {
            State.SkipWithError("a monitor received no media during the window");
            return;
        }
        const double dMedian = Percentile(Trips, 0.5);
        dSlowest = std::max(dSlowest, dMedian);
        dFastest = dFastest < 0 ? dMedian : std::min(dFastest, dMedian);
    }
    if (iSentInside == 0)
    {
        State.SkipWithError("the device sent nothing during the window");
        return;
    }
    if (DirectTrips.empty())
    {
        State.SkipWithError("no copy of the device's packets arrived during the window");
        return;
    }
    double adLoad[1] = {0};
    getloadavg(adLoad, 1);
    State.counters["monitors"] = iMonitors;
    State.counters["trips"] = static_cast<double>(All.size());
    State.counters["median_ms"] = Percentile(All, 0.5);
    const double dP99 = Percentile(All, 0.99);
    State.counters["p99_ms"] = dP99;
    State.counters["slowest_median_ms"] = dSlowest;
    State.counters["fastest_median_ms"] = dFastest;
    State.counters["direct_median_ms"] = Percentile(DirectTrips, 0.5);
    State.counters["direct_p99_ms"] = Percentile(DirectTrips, 0.99);
    State.counters["paired_added_median_ms"] = Percentile(Added, 0.5);
    State.counters["paired_added_p99_ms"] = Percentile(Added, 0.99);
    if (const char* szDump = std::getenv("TVX_LATENCY_DUMP"))
    {
        std::ofstream Dump(std::string(szDump) + "." + std::to_string(iMonitors) + DumpName);
        for (const auto& [uSequence, Trips] : PerPacket)
        {
            const SSent& Sent = SendTimes.find(uSequence)->second;
            Dump << uSequence << " " << Sent.m_iBefore << " " << Trips.first << " " << Trips.second << " "
                 << static_cast<double>(Sent.m_iAfter - Sent.m_iBefore) / 1e6 << " "
                 << static_cast<double>(Sent.m_iFrameSent - Sent.m_iAfter) / 1e6 << "\n";
        }
    }
    if (const char* szDump = std::getenv("TVX_LATENCY_DUMP"))
    {
        std::ofstream Dump(std::string(szDump) + ".monitors." + std::to_string(iMonitors) + DumpName);
        for (std::vector<double>& Trips : PerMonitor)
            Dump << Percentile(Trips, 0.5) << " " << Percentile(Trips, 0.9) << "\n";
    }
    std::vector<double> Firsts;
    std::vector<double> Spreads;
    for (const auto& [uSequence, Trips] : PerPacket)
    {
        Firsts.push_back(Trips.first);
        Spreads.push_back(Trips.second - Trips.first);
    }
    // The trips above the 99th percentile, each cut at the device's send's return, its frame's last
    // piece's return (the server cannot send the piece before; a frame cut for its size may leave
    // earlier, hence the bounds) and the packet's first receipt; the parts' means.
    double adParts[4] = {0, 0, 0, 0};
    int64_t iAbove = 0;
    for (const SArrival& Arrival : Arrivals)
    {
        const auto Sent = SendTimes.find(Arrival.m_uSequence);
        if (Sent == SendTimes.end() || Arrival.m_iReceived == 0 || Arrival.m_iMonitor < 0 ||
            Arrival.m_iMonitor >= iMonitors ||
            static_cast<double>(Arrival.m_iReceived - Sent->second.m_iBefore) / 1e6 <= dP99)
            continue;
        const SSent& Note = Sent->second;
        const int64_t iFirst =
            Note.m_iBefore + static_cast<int64_t>(PerPacket[Arrival.m_uSequence].first * 1e6);
        const int64_t iSent = std::min(Note.m_iAfter, iFirst);
        const int64_t iFrameSent = std::clamp(Note.m_iFrameSent, iSent, iFirst);
        adParts[0] += static_cast<double>(iSent - Note.m_iBefore) / 1e6;
        adParts[1] += static_cast<double>(iFrameSent - iSent) / 1e6;
        adParts[2] += static_cast<double>(iFirst - iFrameSent) / 1e6;
        adParts[3] += static_cast<double>(Arrival.m_iReceived - iFirst) / 1e6;
        ++iAbove;
    }
    const char* aszParts[4] = {"above_p99_device_send_ms", "above_p99_frame_wait_ms",
                               "above_p99_server_first_ms", "above_p99_spread_ms"};
    for (int i = 0; i < 4; ++i)
        State.counters[aszParts[i]] = iAbove > 0 ? adParts[i] / static_cast<double>(iAbove) : 0;
    State.counters["first_p99_ms"] = Percentile(Firsts, 0.99);
    State.counters["spread_median_ms"] = Percentile(Spreads, 0.5);
    State.counters["spread_p99_ms"] = Percentile(Spreads, 0.99);
    State.counters["received_share"] =
        static_cast<double>(iInside) / (static_cast<double>(iSentInside) * static_cast<double>(iMonitors));
    State.counters["load1"] = adLoad[0];
}

// The device stands for a camera on another machine, yet here it shares the cores with the server,
// whose fan-out threads run WAKE_UP_NICE_STEPS nice steps up where the process may raise them, and
// with the rest of the machine. On a busy machine the device lost its core for up to 100 ms between
// two pieces of a frame, and the server holds a frame's first pieces until its last one: the
// device's wait showed as the server's. The device gets the same steps as the server's threads
// (where permitted), so that at least those threads do not take its turns.
void RaiseDevice(pid_t Device)
{
    errno = 0;
    const int iNice = getpriority(PRIO_PROCESS, static_cast<id_t>(Device));
    if (Device > 0 && errno == 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(Device), std::max(-20, iNice - tvx::WAKE_UP_NICE_STEPS));
}

// Through the server program (this build's, or the one at Program) to N monitors, with the anchor
// from the same device; DumpName ends the names of the files of TVX_LATENCY_DUMP.
void BM_ServerProgramTrip(benchmark::State& State, const std::string& Program, const std::string& DumpName)
{
    if (!ReadyToFanOut(State, {"ffmpeg", "python3"}))
        return;
    const int iMonitors = static_cast<int>(State.range(0));
    CFolder Folder;
    CDirectReceiver Receiver;
    if (Receiver.Port() == 0)
    {
        State.SkipWithError("no receiving socket");
        return;
    }
    CProcesses Processes;
    std::string Address;
    int iUdpPort = 0;
    const pid_t Server = StartServer(State, Folder, Processes, Address, &iUdpPort, {}, 1, Program);
    if (Server == 0)
        return;
    // The device sends each packet as it comes (TCP_NODELAY): held behind the acknowledgement of
    // the one before, a frame's last piece waits up to the server's delayed acknowledgement (40 ms).
    const pid_t Device = StartDevice(
        Folder, Processes, Address, DEVICE_ID, std::string(),
        " sent=" + (Folder / "sent") + " mirror=127.0.0.1:" + std::to_string(Receiver.Port()), true);
    RaiseDevice(Device);
    std::vector<std::string> Statuses;
    const std::vector<pid_t> Monitors =
        StartMonitorProcesses(Folder, Processes, iUdpPort, iMonitors, DEVICE_ID, "monitors", Statuses, true);
    for (auto _ : State)
    {
        if (!AwaitViewersReceiving(State, iMonitors, [&] { return LightMonitorsProgress(Folder, Statuses); }))
            return;
        const int64_t iBegan = RealtimeNanoseconds();
        const int64_t iDroppedBefore = DroppedForFullReceiveBuffers();
        const std::map<int, SCoreWaits> PollingBefore = ThreadCoreWaits(Server, "TVX Polling");
        const std::map<int, SCoreWaits> LanesBefore = ThreadCoreWaits(Server, "TVX Fan-out");
        const std::map<int, SCoreWaits> DeviceBefore = ThreadCoreWaits(Device, std::string());
        const std::map<int, SCoreWaits> DeferredBefore = DeferredWorkCoreWaits();
        Receiver.Note(true);
        for (const pid_t Monitor : Monitors)
            kill(Monitor, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::seconds(TRIP_WINDOW_SECONDS));
        Receiver.Note(false);
        const int64_t iEnded = RealtimeNanoseconds();
        const int64_t iDropped = DroppedForFullReceiveBuffers() - iDroppedBefore;
        State.counters["polling_core_wait_us"] =
            MeanCoreWait(PollingBefore, ThreadCoreWaits(Server, "TVX Polling"));
        State.counters["lanes_core_wait_us"] =
            MeanCoreWait(LanesBefore, ThreadCoreWaits(Server, "TVX Fan-out"));
        State.counters["device_core_wait_us"] =
            MeanCoreWait(DeviceBefore, ThreadCoreWaits(Device, std::string()));
        State.counters["deferred_work_core_wait_us"] = MeanCoreWait(DeferredBefore, DeferredWorkCoreWaits());
        // Stopped, each monitor process writes its notes. All are told at once, and given time: on a
        // busy machine a process of 250 monitors at nice 10 took more than 5 s to get there, and its
        // monitors then had no notes at all.
        for (const pid_t Monitor : Monitors)
            kill(Monitor, SIGTERM);
        std::vector<SArrival> Arrivals;
        for (size_t i = 0; i < Monitors.size(); ++i)
        {
            Processes.Stop(Monitors[i], MONITORS_END_LIMIT);
            const std::string Notes = Folder / (Statuses[i] + ".arrivals");
            if (!std::ifstream(Notes))
            {
                State.SkipWithError("a monitor process ended before it wrote its notes");
                return;
            }
            ReadMonitorArrivals(Notes, static_cast<int>(i) * MONITORS_PER_PROCESS, Arrivals);
        }
        ReportTrips(State, iMonitors, Arrivals, Receiver.Arrivals(), ReadSendTimes(Folder / "sent"), iBegan,
                    iEnded, DumpName);
        // Packets a monitor did not receive are most often ones its busy process left to overflow
        // its socket's buffer, which the system counts (for every process of the machine).
        State.counters["full_buffer_drops"] = static_cast<double>(iDropped);
    }
}

// The monitor counts with goals: median added (0 for none) and 99th percentile added, in ms.
struct SGoals
{
    int m_iMonitors;
    double m_dMedian;
    double m_dP99;
};
constexpr SGoals GOALS[] = {{50, 1.0, 5.0}, {1000, 0, 20.0}};

// What --other_server and --rounds asked for; filled by main before the benchmarks are registered.
std::string g_OtherServer;
int g_iRounds = 1;

// The benchmark's name as the console shows it: "BM_ServerProgramTrip/<monitors>", in paired runs
// "BM_ServerProgramTrip/round:<r>/<side>/<monitors>".
std::string TripName(int iMonitors, int iRound, const char* szSide)
{
    std::string Name = "BM_ServerProgramTrip";
    if (!g_OtherServer.empty())
        Name += "/round:" + std::to_string(iRound) + "/" + szSide;
    return Name + "/" + std::to_string(iMonitors);
}

std::string ReportedName(const std::string& Name)
{
    return Name + "/iterations:1/real_time";
}

void PrintVerdict(const char* szWhat, double dFigure, double dGoal, const char* szUnit)
{
    std::printf("%s: %.3f %s (goal at most %.3g %s): %s\n", szWhat, dFigure, szUnit, dGoal, szUnit,
                dFigure <= dGoal ? "MET" : "MISSED");
}

// One side's figures of one run, against the goals: the added median and 99th percentile and the
// slowest monitor's median over the fastest's; false when it did not run.
struct SSideFigures
{
    double m_dAddedMedian = 0;
    double m_dAddedP99 = 0;
    double m_dRatio = 0;
};
bool PrintSide(const tvx::bench::CComparingReporter& Reporter, const std::string& Name, const SGoals& Goals,
               SSideFigures* pFigures)
{
    const std::string Reported = ReportedName(Name);
    const double dMedian = Reporter.GetCounter(Reported, "median_ms");
    if (dMedian < 0)
        return false;
    const double dDirectMedian = Reporter.GetCounter(Reported, "direct_median_ms");
    const double dDirectP99 = Reporter.GetCounter(Reported, "direct_p99_ms");
    const double dP99 = Reporter.GetCounter(Reported, "p99_ms");
    const double dSlowest = Reporter.GetCounter(Reported, "slowest_median_ms");
    const double dFastest = Reporter.GetCounter(Reported, "fastest_median_ms");
    std::printf("\n%s: %d monitors through the server program: median %.3f ms, 99th percentile %.3f ms, "
                "received %.4f of the packets (load %.1f; the machine dropped %.0f datagrams for full "
                "receive buffers meanwhile)\n",
                Name.c_str(), Goals.m_iMonitors, dMedian, dP99,
                Reporter.GetCounter(Reported, "received_share"), Reporter.GetCounter(Reported, "load1"),
                Reporter.GetCounter(Reported, "full_buffer_drops"));
    std::printf("  where the time goes: a packet's first receipt 99th percentile %.3f ms; from its first "
                "monitor to its last median %.3f ms, 99th percentile %.3f ms\n",
                Reporter.GetCounter(Reported, "first_p99_ms"),
                Reporter.GetCounter(Reported, "spread_median_ms"),
                Reporter.GetCounter(Reported, "spread_p99_ms"));
    std::printf("  the same trip without the server (the same device's copies): median %.3f ms, 99th "
                "percentile %.3f ms\n",
                dDirectMedian, dDirectP99);
    std::printf("  each trip less its own packet's trip without the server: median %.3f ms, 99th percentile "
                "%.3f ms\n",
                Reporter.GetCounter(Reported, "paired_added_median_ms"),
                Reporter.GetCounter(Reported, "paired_added_p99_ms"));
    std::printf(
        "  trips above the 99th percentile, mean parts: the device's send %.3f ms, its frame's later "
        "pieces %.3f ms, the server to the first monitor %.3f ms, the spread to this monitor %.3f ms\n",
        Reporter.GetCounter(Reported, "above_p99_device_send_ms"),
        Reporter.GetCounter(Reported, "above_p99_frame_wait_ms"),
        Reporter.GetCounter(Reported, "above_p99_server_first_ms"),
        Reporter.GetCounter(Reported, "above_p99_spread_ms"));
    std::printf("  mean wait for a core per turn: polling threads %.1f us, fan-out lanes %.1f us, device "
                "%.1f us, the "
                "system's deferred receive work (ksoftirqd) %.1f us\n",
                Reporter.GetCounter(Reported, "polling_core_wait_us"),
                Reporter.GetCounter(Reported, "lanes_core_wait_us"),
                Reporter.GetCounter(Reported, "device_core_wait_us"),
                Reporter.GetCounter(Reported, "deferred_work_core_wait_us"));
    pFigures->m_dAddedMedian = dMedian - dDirectMedian;
    pFigures->m_dAddedP99 = dP99 - dDirectP99;
    pFigures->m_dRatio = dFastest > 0 ? dSlowest / dFastest : 1e9;
    if (Goals.m_dMedian > 0)
        PrintVerdict("  added median", pFigures->m_dAddedMedian, Goals.m_dMedian, "ms");
    else
        std::printf("  added median: %.3f ms\n", pFigures->m_dAddedMedian);
    PrintVerdict("  added 99th percentile", pFigures->m_dAddedP99, Goals.m_dP99, "ms");
    std::printf("  slowest monitor's median %.3f ms, fastest's %.3f ms: ", dSlowest, dFastest);
    PrintVerdict("ratio", pFigures->m_dRatio, 2.0, "x");
    return true;
}

double Median(std::vector<double> Values)
{
    return Percentile(Values, 0.5);
}

// The rounds' medians of one side and how many rounds met each goal.
void PrintRounds(const char* szSide, const SGoals& Goals, const std::vector<SSideFigures>& Rounds)
{
    if (Rounds.empty())
        return;
    std::vector<double> Medians;
    std::vector<double> P99s;
    std::vector<double> Ratios;
    int iMedianMet = 0;
    int iP99Met = 0;
    int iRatioMet = 0;
    for (const SSideFigures& Round : Rounds)
    {
        Medians.push_back(Round.m_dAddedMedian);
        P99s.push_back(Round.m_dAddedP99);
        Ratios.push_back(Round.m_dRatio);
        iMedianMet += Round.m_dAddedMedian <= Goals.m_dMedian ? 1 : 0;
        iP99Met += Round.m_dAddedP99 <= Goals.m_dP99 ? 1 : 0;
        iRatioMet += Round.m_dRatio <= 2.0 ? 1 : 0;
    }
    const int iRounds = static_cast<int>(Rounds.size());
    std::printf("\n%s, %d monitors, medians of %d rounds:\n", szSide, Goals.m_iMonitors, iRounds);
    if (Goals.m_dMedian > 0)
    {
        PrintVerdict("  added median", Median(Medians), Goals.m_dMedian, "ms");
        std::printf("    met in %d of %d rounds\n", iMedianMet, iRounds);
    }
    else
        std::printf("  added median: %.3f ms\n", Median(Medians));
    PrintVerdict("  added 99th percentile", Median(P99s), Goals.m_dP99, "ms");
    std::printf("    met in %d of %d rounds (lowest %.3f, highest %.3f ms)\n", iP99Met, iRounds,
                *std::min_element(P99s.begin(), P99s.end()), *std::max_element(P99s.begin(), P99s.end()));
    PrintVerdict("  slowest over fastest monitor's median", Median(Ratios), 2.0, "x");
    std::printf("    met in %d of %d rounds\n", iRatioMet, iRounds);
}

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    for (const SGoals& Goals : GOALS)
    {
        std::vector<SSideFigures> Ours;
        std::vector<SSideFigures> Other;
        for (int iRound = 1; iRound <= g_iRounds; ++iRound)
        {
            SSideFigures Figures;
            if (PrintSide(Reporter, TripName(Goals.m_iMonitors, iRound, "this"), Goals, &Figures))
                Ours.push_back(Figures);
            if (!g_OtherServer.empty() &&
                PrintSide(Reporter, TripName(Goals.m_iMonitors, iRound, "other"), Goals, &Figures))
                Other.push_back(Figures);
        }
        if (!g_OtherServer.empty())
        {
            PrintRounds("This build", Goals, Ours);
            PrintRounds(("The other build (" + g_OtherServer + ")").c_str(), Goals, Other);
        }
    }
}

// Each round's trips: both sides in turn, which one goes first alternating.
void RegisterTrips()
{
    const auto Register =
        [](const std::string& Name, const std::string& Program, int iMonitors, const std::string& DumpName)
    {
        benchmark::RegisterBenchmark(Name.c_str(), [Program, DumpName](benchmark::State& State)
                                     { BM_ServerProgramTrip(State, Program, DumpName); })
            ->Arg(iMonitors)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    };
    for (int iRound = 1; iRound <= g_iRounds; ++iRound)
    {
        for (const SGoals& Goals : GOALS)
        {
            // The library adds the monitor count (the argument) to the name.
            if (g_OtherServer.empty())
            {
                Register("BM_ServerProgramTrip", TVX_SERVER_PATH, Goals.m_iMonitors, std::string());
                continue;
            }
            const std::string Suffix = "/round:" + std::to_string(iRound);
            const bool bThisFirst = iRound % 2 == 1;
            for (const bool bThis : {bThisFirst, !bThisFirst})
                Register("BM_ServerProgramTrip" + Suffix + (bThis ? "/this" : "/other"),
                         bThis ? std::string(TVX_SERVER_PATH) : g_OtherServer, Goals.m_iMonitors,
                         std::string(bThis ? ".this." : ".other.") + std::to_string(iRound));
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    TakePairingOptions(argc, argv, g_OtherServer, g_iRounds);
    RegisterTrips();
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
