// Media packets per second and the latency the engine adds, from the peer's datagram to the
// behaviour's HandleMediaPacket, for 1,400-byte packets over loopback UDP, against a bare UDP
// receive loop that hands each payload to a callback, in the same run:
// - BM_EngineBurst / BM_BareBurst: a burst of 500 datagrams waits in the receive buffer; the time is
//   the drain: for the engine each datagram goes into a pool packet, through the manager's datagram
//   intake (conversation lookup, parse, packet dispatch, the device's channel check, the media
//   stream's ordering and its kept packets) to the behaviour; for the bare loop recv and a callback.
// - BM_EngineLatency / BM_BareLatency: one datagram at a time, from its send until the behaviour (or
//   the callback) has it.
// Goal: the engine takes at least 0.5 times the bare loop's packets per second. The latency is shown
// as the engine's added microseconds.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/MediaPacketDescriptor.h"
#include "foundation/StickyPtr.h"
#include "foundation/XmlDocument.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "manager/network/ConnectionsSet.h"
#include "manager/streams/MediaStream.h"
#include "manager/streams/MediaStreamsMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MediaEnumerations.h"

#include "ComparingReporter.h"

namespace
{

using namespace tvx;

constexpr int PAYLOAD = 1400;
constexpr int BURST = 500;
constexpr int32_t DEVICE = 1;

int64_t NowMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Two connected loopback UDP sockets: [0] the peer, [1] the receiver.
struct SSocketPair
{
    int m_aiSockets[2] = {-1, -1};
    int m_aiPorts[2] = {0, 0};
    SSocketPair()
    {
        sockaddr_in Addresses[2]{};
        for (int i = 0; i < 2; ++i)
        {
            m_aiSockets[i] = socket(AF_INET, SOCK_DGRAM, 0);
            int iBuffer = 8 << 20;
            setsockopt(m_aiSockets[i], SOL_SOCKET, SO_RCVBUF, &iBuffer, sizeof(iBuffer));
            Addresses[i].sin_family = AF_INET;
            Addresses[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(m_aiSockets[i], reinterpret_cast<sockaddr*>(&Addresses[i]), sizeof(Addresses[i]));
            socklen_t iLength = sizeof(Addresses[i]);
            getsockname(m_aiSockets[i], reinterpret_cast<sockaddr*>(&Addresses[i]), &iLength);
            m_aiPorts[i] = ntohs(Addresses[i].sin_port);
        }
        connect(m_aiSockets[0], reinterpret_cast<sockaddr*>(&Addresses[1]), sizeof(Addresses[1]));
    }
    ~SSocketPair()
    {
        close(m_aiSockets[0]);
        close(m_aiSockets[1]);
    }
};

// The peer's media packets: numbered from 1, 40 ms apart, each carrying its send time.
class CMediaSource
{
public:
    CMediaSource()
        : m_Payload(PAYLOAD, 'v')
    {
    }
    void Send(int iSocket)
    {
        ++m_uiSequence;
        const int64_t iNow = NowMicroseconds();
        std::memcpy(m_Payload.data(), &iNow, sizeof(iNow));
        SMediaPacketDescriptor Descriptor;
        Descriptor.m_uiDeviceId = DEVICE;
        Descriptor.m_iMediaType = emtVideo;
        Descriptor.m_iChannelIndex = 0;
        Descriptor.m_uiSequenceNumber = m_uiSequence;
        Descriptor.m_uiFlags = 3;
        Descriptor.m_ui64Timestamp = 1000000 + static_cast<uint64_t>(m_uiSequence) * 1000;
        Descriptor.m_pPayload = reinterpret_cast<const uint8_t*>(m_Payload.data());
        Descriptor.m_uiPayloadLength = PAYLOAD;
        SBinaryPacketFields Packet;
        if (Packet.CreateMediaPacket(Descriptor))
            send(iSocket, Packet.m_pPacketStart, static_cast<size_t>(Packet.m_iPacketLength), 0);
    }

private:
    std::string m_Payload;
    uint32_t m_uiSequence = 0;
};

// Where each path ends: the count of packets and the sum of their latencies.
struct SArrivals
{
    std::atomic<int64_t> m_iCount{0};
    int64_t m_iLatencySum = 0;
    void Take(const uint8_t* pPayload)
    {
        int64_t iSent = 0;
        std::memcpy(&iSent, pPayload, sizeof(iSent));
        m_iLatencySum += NowMicroseconds() - iSent;
        m_iCount.fetch_add(1, std::memory_order_release);
    }
};

class CCountingBehavior : public CMonitorBehaviorBase
{
public:
    void HandleMediaPacket(const SMediaPacketDescriptor& Packet) override
    {
        m_pArrivals->Take(Packet.m_pPayload);
    }
    SArrivals* m_pArrivals = nullptr;
};

// A started manager with device 1 on a plain-datagram conversation with the peer's address, its
// video channel 0 watched by a counting behaviour.
class CEngine
{
public:
    explicit CEngine(const SSocketPair& Sockets, SArrivals* pArrivals)
        : m_Sockets(Sockets)
    {
        m_Manager->Start();
        m_Behavior->m_pArrivals = pArrivals;
        m_Manager->AddMonitorHandler(m_Behavior.Get());
        m_Context->SetProtocolManager(m_Manager.Get());
        m_Context->SetConnectionFormat(ecfTvxBin);
        m_Context->SetMessageCarrier(emcDatagram);
        m_Context->SetDatagramTarget("127.0.0.1", Sockets.m_aiPorts[0], false);
        m_Manager->GetConnectionsSet()->AddContext(m_Context.Get());
        CStickyPtr<CCaptureDeviceChannel> Channel(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
        CCaptureDeviceConfiguration Configuration;
        Configuration.m_iDeviceID = DEVICE;
        Channel->SetConfiguration(Configuration);
        Channel->AddConnectionContext(m_Context.Get());
        bool bNewContext = false;
        int32_t iPrevious = 0;
        m_Manager->GetCaptureDeviceChannels()->AddNewCaptureDeviceChannel(-1, Channel.Get(), m_Context.Get(),
                                                                          bNewContext, iPrevious);
        XmlDocument Document;
        const XmlElement Root = Document.CreateRoot(L"tvx:Message", L"urn:talvex:tvx");
        CCaptureDeviceStatus Status;
        Status.m_iDeviceID = DEVICE;
        Status.m_VideoChannels.resize(1);
        Status.m_VideoChannels[0].m_bEnable = true;
        Status.ToXML(Root);
        CStickyPtr<CCaptureDeviceChannel> Holder;
        CMessagingConnectionContext* pPrevious = nullptr;
        CStickyPtr<CMessagingConnectionContext> PreviousHolder;
        m_Manager->GetCaptureDeviceChannels()->AddCaptureDeviceStatus(m_Context.Get(), Root.GetFirstChild(),
                                                                      Holder, pPrevious, PreviousHolder);
        bool bStart = false;
        bool bFirst = false;
        m_Manager->GetMediaStreams()->Connect({DEVICE, emtVideo, 0}, {0, 1}, &bStart, &bFirst, nullptr,
                                              CMediaStream::DEFAULT_MAXIMUM_PACKET_DELAY, m_Stream);
    }
    ~CEngine()
    {
        m_Stream = nullptr;
        m_Context->Disconnect();
        m_Context = nullptr;
        m_Manager->ReleaseAllResources();
    }
    // One datagram from the socket through the manager's intake; false when none waited.
    bool ReceiveOne(int iFlags)
    {
        uint8_t* pData = nullptr;
        int iSize = 0;
        IReturnablePacket* pPacket = m_Manager->AllocatePacketBuffer(&pData, &iSize);
        if (pPacket == nullptr)
            return false;
        const ssize_t iRead = recv(m_Sockets.m_aiSockets[1], pData, static_cast<size_t>(iSize), iFlags);
        if (iRead <= 0)
        {
            pPacket->ReturnToPool();
            return false;
        }
        m_Manager->ParsePacket(nullptr, nullptr, "127.0.0.1", m_Sockets.m_aiPorts[0], pData,
                               static_cast<int>(iRead), pPacket);
        return true;
    }

private:
    const SSocketPair& m_Sockets;
    CStickyPtr<CMessagingProtocolManagement> m_Manager{
        new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>()};
    CStickyPtr<CCountingBehavior> m_Behavior{new AutoDeleteThreadObjectImpl<CCountingBehavior>()};
    CStickyPtr<CMessagingConnectionContext> m_Context{
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>()};
    CStickyPtr<CMediaStream> m_Stream;
};

// The bare loop: recv into a buffer, the payload to a callback.
void BareReceiveOne(int iSocket, SArrivals& Arrivals, int iFlags,
                    void (*pCallback)(SArrivals&, const uint8_t*))
{
    uint8_t Buffer[2048];
    const ssize_t iRead = recv(iSocket, Buffer, sizeof(Buffer), iFlags);
    // The media header before the payload: 5 bytes of packet header and 28 of media fields.
    if (iRead > 33)
        pCallback(Arrivals, Buffer + 33);
}

void TakePayload(SArrivals& Arrivals, const uint8_t* pPayload)
{
    Arrivals.Take(pPayload);
}

void Report(benchmark::State& State, const SArrivals& Arrivals, int64_t iPackets)
{
    State.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(iPackets), benchmark::Counter::kIsRate);
    State.counters["latency_us"] =
        Arrivals.m_iCount.load() > 0 ? static_cast<double>(Arrivals.m_iLatencySum) / Arrivals.m_iCount.load()
                                     : 0;
    State.counters["delivered"] = static_cast<double>(Arrivals.m_iCount.load());
}

void BM_EngineBurst(benchmark::State& State)
{
    SSocketPair Sockets;
    SArrivals Arrivals;
    CEngine Engine(Sockets, &Arrivals);
    CMediaSource Source;
    int64_t iPackets = 0;
    for (auto _ : State)
    {
        State.PauseTiming();
        for (int i = 0; i < BURST; ++i)
            Source.Send(Sockets.m_aiSockets[0]);
        State.ResumeTiming();
        while (Engine.ReceiveOne(MSG_DONTWAIT))
            ++iPackets;
    }
    Report(State, Arrivals, iPackets);
}
BENCHMARK(BM_EngineBurst)->Unit(benchmark::kMicrosecond);

void BM_BareBurst(benchmark::State& State)
{
    SSocketPair Sockets;
    SArrivals Arrivals;
    CMediaSource Source;
    int64_t iPackets = 0;
    for (auto _ : State)
    {
        State.PauseTiming();
        for (int i = 0; i < BURST; ++i)
            Source.Send(Sockets.m_aiSockets[0]);
        State.ResumeTiming();
        const int64_t iBefore = Arrivals.m_iCount.load();
        for (int i = 0; i < BURST; ++i)
            BareReceiveOne(Sockets.m_aiSockets[1], Arrivals, MSG_DONTWAIT, &TakePayload);
        iPackets += Arrivals.m_iCount.load() - iBefore;
    }
    Report(State, Arrivals, iPackets);
}
BENCHMARK(BM_BareBurst)->Unit(benchmark::kMicrosecond);

void BM_EngineLatency(benchmark::State& State)
{
    SSocketPair Sockets;
    SArrivals Arrivals;
    CEngine Engine(Sockets, &Arrivals);
    CMediaSource Source;
    for (auto _ : State)
    {
        Source.Send(Sockets.m_aiSockets[0]);
        Engine.ReceiveOne(0);
    }
    Report(State, Arrivals, static_cast<int64_t>(State.iterations()));
}
BENCHMARK(BM_EngineLatency)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void BM_BareLatency(benchmark::State& State)
{
    SSocketPair Sockets;
    SArrivals Arrivals;
    CMediaSource Source;
    for (auto _ : State)
    {
        Source.Send(Sockets.m_aiSockets[0]);
        BareReceiveOne(Sockets.m_aiSockets[1], Arrivals, 0, &TakePayload);
    }
    Report(State, Arrivals, static_cast<int64_t>(State.iterations()));
}
BENCHMARK(BM_BareLatency)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    const double dEngine = Reporter.GetCounter("BM_EngineBurst", "packets/s");
    const double dBare = Reporter.GetCounter("BM_BareBurst", "packets/s");
    if (dEngine > 0 && dBare > 0)
    {
        const double dRatio = dEngine / dBare;
        std::printf(
            "\nMedia packets of %d bytes per second, the engine's intake to the behaviour against a bare UDP "
            "loop (goal: at least 0.50 times):\n  engine %.0f/s, bare %.0f/s: %.2f x: %s\n",
            PAYLOAD, dEngine, dBare, dRatio, dRatio >= 0.5 ? "met" : "NOT met");
    }
    const double dEngineLatency = Reporter.GetCounter("BM_EngineLatency", "latency_us");
    const double dBareLatency = Reporter.GetCounter("BM_BareLatency", "latency_us");
    if (dEngineLatency >= 0 && dBareLatency >= 0)
        std::printf("Latency from the datagram's send: engine %.1f us, bare %.1f us: %.1f us added\n",
                    dEngineLatency, dBareLatency, dEngineLatency - dBareLatency);
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
