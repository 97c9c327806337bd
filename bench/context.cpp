// Costs of one connection context over loopback TCP, each beside the raw TCP loop of the transport
// (CReliableConnection and the poll loop moving the same bytes without framing or dispatch),
// measured in the same run:
// - write side: 1,400-byte media packets from the pool framed and sent by the context, and 1 KB
//   XML messages compressed and framed by the context, against the raw loop sending blocks of the
//   same wire size (plus, for XML, the compression of each message on its own);
// - read side: the same frames read, parsed and dispatched by the context (packets to the
//   manager, XML messages parsed and handed per element), against the raw loop receiving them
//   (plus, for XML, the decompression of each message);
// - the XML read side once more against the raw loop that also parses each decompressed message with
//   pugixml (linked when installed): the whole read through a context, parse included.
// Goals: framing and dispatch add at most 30% to the raw loop's cost per message (on the XML read
// side, the context's time less the parse measured alone); the whole compressed XML read costs at
// most 1.3 times the raw loop with pugixml's parse. After the runs the program prints each goal
// with "met" or "MISSED" (from the fastest of the repetitions when run with --benchmark_repetitions,
// from the medians of CPU-time ratios with --paired_rounds=N, which a busy machine needs).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/ByteOrder.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StickyPtr.h"
#include "foundation/XmlDocument.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "protocol/packets/BinaryPacketsPool.h"
#include "protocol/packets/MessageCompression.h"
#include "records/XMLAble.h"
#include "tests/protocol/ManagerTestBase.h"
#include "transport/ConnectionsListener.h"
#include "transport/InternetConnection.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

#include "ComparingReporter.h"
#include "LoopbackSockets.h"
#include "PairedComparison.h"

#ifdef TVX_BENCH_PUGIXML
#include <pugixml.hpp>
#endif

namespace
{

using namespace tvx;
using bench::ConnectLoopback;
using bench::Drain;
using bench::ListenLoopback;

constexpr int MESSAGES_PER_ROUND = 2000;
constexpr int MEDIA_PAYLOAD_BYTES = 1400;

using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;

// A manager that only counts what it is handed.
class CCountingManager : public test::CManagerTestBase
{
public:
    CCountingManager()
        : m_Pool(256)
    {
        m_Pool.Allocate();
    }
    SBinaryPacketFields* AllocateBinaryPacket(uint32_t uiType) override
    {
        SBinaryPacketFields* pPacket = m_Pool.GetPacket();
        if (pPacket != nullptr)
        {
            pPacket->m_ppsPoolStatus = eppsLocked;
            pPacket->m_bptPacketType = static_cast<EBinaryPacketType>(uiType);
        }
        return pPacket;
    }
    int GetAvailableBinaryPackets() override { return m_Pool.GetAvailableCount(); }
    IScheduler* GetPreferredScheduler() override { return nullptr; }
    int GetPollingThreadsCount() override { return 1; }
    bool ProcessContextPacket(CMessagingConnectionContext*, SBinaryPacketFields*, bool* pbReturn) override
    {
        *pbReturn = true;
        ++m_iMessages;
        return true;
    }
    bool PrepareMessage(IXMLAble&, std::string&, CMemBlockPtr&, const uint8_t**, int32_t*) override
    {
        return false;
    }
    bool EnqueueFCMDeviceMessage(const char*, const char*, const uint8_t*, int32_t) override { return false; }
#define TVX_COUNTING_HANDLER(name)                                                                           \
    bool name(CMessagingConnectionContext*, SReceivedMessageBuffer*) override                                \
    {                                                                                                        \
        return Count();                                                                                      \
    }
    TVX_COUNTING_HANDLER(HandleCaptureDeviceConfigMessage)
    TVX_COUNTING_HANDLER(HandleCaptureDeviceStatusMessage)
    TVX_COUNTING_HANDLER(HandleCaptureDeviceRulesMessage)
    TVX_COUNTING_HANDLER(HandleCaptureDeviceEvent)
    TVX_COUNTING_HANDLER(HandleMonitorIdentificationMessage)
    TVX_COUNTING_HANDLER(HandleCaptureDeviceCommandMessage)
    TVX_COUNTING_HANDLER(HandleMonitorMessage)
    TVX_COUNTING_HANDLER(HandleMaintenanceXMLMessage)
    TVX_COUNTING_HANDLER(HandleCaptureDeviceStatusExtensionMessage)
#undef TVX_COUNTING_HANDLER
    bool HandleConnectionTermination(CMessagingConnectionContext*) override
    {
        return true;
    }
    bool IsAcceptingInsecureConnections() override
    {
        return true;
    }
    bool IsAcceptingSecureConnections() override
    {
        return true;
    }
    uint8_t GetTlsOption() override
    {
        return 0;
    }
    bool IsSecureOnly() override
    {
        return false;
    }
    bool IsStopping() override
    {
        return false;
    }
    ISecureLayersFactory* GetSecureLayersFactory() override
    {
        return nullptr;
    }

    BinaryPacketsPool m_Pool;
    std::atomic<int64_t> m_iMessages{0};

private:
    bool Count()
    {
        ++m_iMessages;
        return true;
    }
};
using CCountingManagerObject = AutoDeleteThreadObjectImpl<CCountingManager>;

// Receives the engine's connection events: an accepted connection gets a context (or, for the raw
// loop, its bytes are only received and counted).
class CReceivingSide : public IConnectionProtocolManagement
{
public:
    void ManageConnectionProtocol(bool bAccepted, const char*, const char*, int, const char*, int,
                                  IInternetConnection* pConnection, int iEvent,
                                  CSocketConnectionsProvider* pProvider) override
    {
        if (iEvent == eceOpened && bAccepted)
        {
            pConnection->AddRef();
            m_pConnection = pConnection;
            if (m_pManager != nullptr)
            {
                m_Context = new CContextObject();
                m_Context->StartTcpClientProtocol(m_pManager, pConnection, true, nullptr, nullptr, 0, false,
                                                  nullptr, pProvider, ecfUnknown, false);
            }
            return;
        }
        if (iEvent != eceReadable || pConnection != m_pConnection)
            return;
        if (m_Context)
        {
            CMutualExclusionLock Lock(m_Context->GetProcessingLock());
            m_Context->Conversation();
            return;
        }
        int iRead;
        while ((iRead = pConnection->Receive(m_Sink.data(), static_cast<int>(m_Sink.size()))) > 0)
            m_uiBytes += static_cast<size_t>(iRead);
    }
    void Close()
    {
        if (m_Context)
            m_Context->Disconnect();
        m_Context = nullptr;
        if (m_pConnection != nullptr)
        {
            m_pConnection->Disconnect();
            m_pConnection->Release();
            m_pConnection = nullptr;
        }
    }

    IMessagingProtocolManagement* m_pManager = nullptr;
    IInternetConnection* m_pConnection = nullptr;
    CStickyPtr<CContextObject> m_Context;
    std::vector<char> m_Sink = std::vector<char>(1 << 17);
    size_t m_uiBytes = 0;
};

std::string FrameOf(const std::string& Payload)
{
    std::string Frame(8, '\0');
    memcpy(Frame.data(), FRAME_MAGIC, 4);
    WriteUInt32LE(Frame.data() + 4, static_cast<uint32_t>(Payload.size()));
    return Frame + Payload;
}

std::string MediaPacketBytes()
{
    static std::vector<uint8_t> Payload(MEDIA_PAYLOAD_BYTES, 0x5A);
    SBinaryPacketFields Packet;
    SMediaPacketDescriptor Media{};
    Media.m_uiDeviceId = 7;
    Media.m_iMediaType = ebptVideo;
    Media.m_iChannelIndex = 0;
    Media.m_pPayload = Payload.data();
    Media.m_uiPayloadLength = MEDIA_PAYLOAD_BYTES;
    Packet.CreateMediaPacket(Media);
    return std::string(reinterpret_cast<const char*>(Packet.m_pPacketStart),
                       static_cast<size_t>(Packet.m_iPacketLength));
}

// About 1 KB of XML: a status message as the devices send it.
std::string XmlMessage()
{
    std::string Text = "<tvx:Message xmlns:tvx=\"urn:tvx\"><tvx:CaptureDeviceStatus tvx:Type=\"4\">";
    for (int i = 0; Text.size() < 980; ++i)
        Text += "<tvx:Value tvx:Name=\"Port" + std::to_string(i) + "\">" + std::to_string(i * 37 % 1000) +
                "</tvx:Value>";
    return Text + "</tvx:CaptureDeviceStatus></tvx:Message>";
}

std::string Compressed(const std::string& Text)
{
    std::string Out(Text.size() + 200, '\0');
    int32_t iSize = static_cast<int32_t>(Out.size());
    CompressMessage(Out.data(), &iSize, Text.data(), static_cast<int32_t>(Text.size()));
    Out.resize(static_cast<size_t>(iSize));
    return Out;
}

// One engine connection to a raw receiver: the write side.
struct SWriteRig
{
    SWriteRig()
    {
        Provider.SetTrafficListener(&Listener);
        int iPort = 0;
        iListener = ListenLoopback(&iPort);
        pConnection = Provider.CreateReliableConnection();
        pConnection->AddRef();
        pConnection->Connect("127.0.0.1", false, iPort, &NoEvents);
        iReceiver = accept(iListener, nullptr, nullptr);
        for (int i = 0; i < 1000 && pConnection->GetConnectionState() != ecsOpen; ++i)
            Listener.Wait(10);
    }
    ~SWriteRig()
    {
        pConnection->Disconnect();
        pConnection->Release();
        close(iReceiver);
        close(iListener);
    }
    // Sends MESSAGES_PER_ROUND messages of uiWireBytes each through Send (which answers false
    // while the send queue is full) and drains them at the receiver.
    template <class TSend>
    void Round(size_t uiWireBytes, TSend&& Send)
    {
        const size_t uiRound = uiWireBytes * MESSAGES_PER_ROUND;
        int iQueued = 0;
        size_t uiReceived = 0;
        while (uiReceived < uiRound)
        {
            while (iQueued < MESSAGES_PER_ROUND && Send())
                ++iQueued;
            Listener.Wait(0);
            uiReceived += Drain(iReceiver, Sink.data(), Sink.size());
        }
    }

    CSocketTrafficListener Listener;
    CSocketConnectionsProvider Provider;
    bench::CNoConnectionEvents NoEvents;
    IInternetConnection* pConnection = nullptr;
    int iListener = -1;
    int iReceiver = -1;
    std::vector<char> Sink = std::vector<char>(1 << 17);
};

void BM_WriteRawMediaBlocks(benchmark::State& State)
{
    SWriteRig Rig;
    std::string Frame = FrameOf(MediaPacketBytes());
    for (auto _ : State)
        Rig.Round(Frame.size(),
                  [&]
                  {
                      return Rig.pConnection->Send(Frame.data(), static_cast<int>(Frame.size()), nullptr) ==
                             static_cast<int>(Frame.size());
                  });
    State.SetItemsProcessed(int64_t(State.iterations()) * MESSAGES_PER_ROUND);
}
BENCHMARK(BM_WriteRawMediaBlocks)->Unit(benchmark::kMillisecond);

void BM_WriteContextMediaPackets(benchmark::State& State)
{
    SWriteRig Rig;
    CStickyPtr<CCountingManagerObject> Manager(new CCountingManagerObject());
    CStickyPtr<CContextObject> Context(new CContextObject());
    Context->SetTransportProtocol(etpTCP);
    Context->StartTcpClientProtocol(Manager.Get(), Rig.pConnection, false, nullptr, nullptr, 0, false,
                                    nullptr, &Rig.Provider, ecfTvxBin, false);
    static std::vector<uint8_t> Payload(MEDIA_PAYLOAD_BYTES, 0x5A);
    SMediaPacketDescriptor Media{};
    Media.m_uiDeviceId = 7;
    Media.m_iMediaType = ebptVideo;
    Media.m_iChannelIndex = 0;
    Media.m_pPayload = Payload.data();
    Media.m_uiPayloadLength = MEDIA_PAYLOAD_BYTES;
    size_t uiWire = FrameOf(MediaPacketBytes()).size();
    for (auto _ : State)
        Rig.Round(uiWire,
                  [&]
                  {
                      if (Context->GetAvailableWriteQueueLength() < static_cast<int>(uiWire))
                          return false;
                      SBinaryPacketFields* pPacket = Manager->AllocateBinaryPacket(ebptVideo);
                      pPacket->CreateMediaPacket(Media);
                      pPacket->m_iPendingSends = 1;
                      pPacket->m_ppsPoolStatus = eppsSendOnce;
                      return Context->SendPacketWithHandler(pPacket, pPacket, false);
                  });
    State.SetItemsProcessed(int64_t(State.iterations()) * MESSAGES_PER_ROUND);
    Context->ReleaseResources();
}
BENCHMARK(BM_WriteContextMediaPackets)->Unit(benchmark::kMillisecond);

void BM_WriteRawXmlBlocks(benchmark::State& State)
{
    SWriteRig Rig;
    std::string Text = XmlMessage();
    std::string Frame = FrameOf(Compressed(Text));
    std::string Scratch(Text.size() + 200, '\0');
    for (auto _ : State)
        Rig.Round(Frame.size(),
                  [&]
                  {
                      // The compression every message costs whoever sends it.
                      int32_t iSize = static_cast<int32_t>(Scratch.size());
                      CompressMessage(Scratch.data(), &iSize, Text.data(), static_cast<int32_t>(Text.size()));
                      return Rig.pConnection->Send(Frame.data(), static_cast<int>(Frame.size()), nullptr) ==
                             static_cast<int>(Frame.size());
                  });
    State.SetItemsProcessed(int64_t(State.iterations()) * MESSAGES_PER_ROUND);
}
BENCHMARK(BM_WriteRawXmlBlocks)->Unit(benchmark::kMillisecond);

void BM_WriteContextXmlMessages(benchmark::State& State)
{
    SWriteRig Rig;
    CStickyPtr<CCountingManagerObject> Manager(new CCountingManagerObject());
    CStickyPtr<CContextObject> Context(new CContextObject());
    Context->SetTransportProtocol(etpTCP);
    Context->StartTcpClientProtocol(Manager.Get(), Rig.pConnection, false, nullptr, nullptr, 0, false,
                                    nullptr, &Rig.Provider, ecfTvxBin, false);
    std::string Text = XmlMessage();
    size_t uiWire = FrameOf(Compressed(Text)).size();
    const uint8_t* pText = reinterpret_cast<const uint8_t*>(Text.data());
    for (auto _ : State)
        Rig.Round(uiWire,
                  [&]
                  {
                      if (Context->GetAvailableWriteQueueLength() < static_cast<int>(uiWire))
                          return false;
                      return Context->SendFormattedData(pText, static_cast<int32_t>(Text.size()), nullptr, 0);
                  });
    State.SetItemsProcessed(int64_t(State.iterations()) * MESSAGES_PER_ROUND);
    Context->ReleaseResources();
}
BENCHMARK(BM_WriteContextXmlMessages)->Unit(benchmark::kMillisecond);

// A raw sender into an accepted engine connection: the read side.
struct SReadRig
{
    explicit SReadRig(IMessagingProtocolManagement* pManager)
    {
        Provider.SetTrafficListener(&Listener);
        Receiving.m_pManager = pManager;
        int iPort = 0;
        pServer = Provider.CreateConnectionsServer("127.0.0.1", &iPort, &Receiving);
        pServer->AddRef();
        iSender = ConnectLoopback(iPort);
        for (int i = 0; i < 1000 && Receiving.m_pConnection == nullptr; ++i)
            Listener.Wait(10);
    }
    ~SReadRig()
    {
        Receiving.Close();
        close(iSender);
        pServer->Disconnect();
        pServer->Release();
    }
    // Writes the round's bytes and runs the poll loop until Done says all arrived.
    template <class TDone>
    void Round(const std::string& Bytes, TDone&& Done)
    {
        size_t uiSent = 0;
        while (!Done())
        {
            if (uiSent < Bytes.size())
            {
                ssize_t iSent =
                    send(iSender, Bytes.data() + uiSent, Bytes.size() - uiSent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (iSent > 0)
                    uiSent += static_cast<size_t>(iSent);
            }
            Listener.Wait(0);
        }
    }

    CSocketTrafficListener Listener;
    CSocketConnectionsProvider Provider;
    CReceivingSide Receiving;
    IConnectionsListener* pServer = nullptr;
    int iSender = -1;
};

std::string Repeat(const std::string& Frame, int iCount)
{
    std::string Out;
    Out.reserve(Frame.size() * static_cast<size_t>(iCount));
    for (int i = 0; i < iCount; ++i)
        Out += Frame;
    return Out;
}

void BM_ReadRawMediaBlocks(benchmark::State& State)
{
    SReadRig Rig(nullptr);
    std::string Round = Repeat(FrameOf(MediaPacketBytes()), MESSAGES_PER_ROUND);
    for (auto _ : State)
    {
        size_t uiTarget = Rig.Receiving.m_uiBytes + Round.size();
        Rig.Round(Round, [&] { return Rig.Receiving.m_uiBytes >= uiTarget; });
    }
    State.SetItemsProcessed(int64_t(State.iterations()) * MESSAGES_PER_ROUND);
}
BENCHMARK(BM_ReadRawMediaBlocks)->Unit(benchmark::kMillisecond);

void BM_ReadContextMediaPackets(benchmark::State& State)
{
    CStickyPtr<CCountingManagerObject> Manager(new CCountingManagerObject());
    SReadRig Rig(Manager.Get());
    std::string Round = Repeat(FrameOf(MediaPacketBytes()), MESSAGES_PER_ROUND);
    for (auto _ : State)
    {
        int64_t iTarget = Manager->m_iMessages + MESSAGES_PER_ROUND;
        Rig.Round(Round, [&] { return Manager->m_iMessages >= iTarget; });
    }
    State.SetItemsProcessed(int64_t(State.iterations()) * MESSAGES_PER_ROUND);
}
BENCHMARK(BM_ReadContextMediaPackets)->Unit(benchmark::kMillisecond);

// The raw loop with the decompression every message costs whoever receives it; Parse gets each
// decompressed text.
template <class TParse>
void ReadRawXmlBlocks(benchmark::State& State, TParse&& Parse)
{
    SReadRig Rig(nullptr);
    std::string Payload = Compressed(XmlMessage());
    std::string Round = Repeat(FrameOf(Payload), MESSAGES_PER_ROUND);
    CMemBlockPtr Text;
    for (auto _ : State)
    {
        size_t uiTarget = Rig.Receiving.m_uiBytes + Round.size();
        Rig.Round(Round, [&] { return Rig.Receiving.m_uiBytes >= uiTarget; });
        for (int i = 0; i < MESSAGES_PER_ROUND; ++i)
        {
            int32_t iLength = 0;
            UncompressMessage(Payload.data(), static_cast<int32_t>(Payload.size()), Text, &iLength);
            Parse(reinterpret_cast<const char*>(Text.GetData()), static_cast<size_t>(iLength));
        }
    }
    State.SetItemsProcessed(int64_t(State.iterations()) * MESSAGES_PER_ROUND);
}

void BM_ReadRawXmlBlocks(benchmark::State& State)
{
    ReadRawXmlBlocks(State, [](const char*, size_t) {});
}
BENCHMARK(BM_ReadRawXmlBlocks)->Unit(benchmark::kMillisecond);

#ifdef TVX_BENCH_PUGIXML
void BM_ReadRawXmlBlocksPugixmlParse(benchmark::State& State)
{
    ReadRawXmlBlocks(State,
                     [](const char* pText, size_t iLength)
                     {
                         pugi::xml_document Document;
                         benchmark::DoNotOptimize(Document.load_buffer(pText, iLength).status);
                     });
}
BENCHMARK(BM_ReadRawXmlBlocksPugixmlParse)->Unit(benchmark::kMillisecond);
#endif

void BM_ReadContextXmlMessages(benchmark::State& State)
{
    CStickyPtr<CCountingManagerObject> Manager(new CCountingManagerObject());
    SReadRig Rig(Manager.Get());
    std::string Round = Repeat(FrameOf(Compressed(XmlMessage())), MESSAGES_PER_ROUND);
    for (auto _ : State)
    {
        int64_t iTarget = Manager->m_iMessages + MESSAGES_PER_ROUND;
        Rig.Round(Round, [&] { return Manager->m_iMessages >= iTarget; });
    }
    State.SetItemsProcessed(int64_t(State.iterations()) * MESSAGES_PER_ROUND);
}
BENCHMARK(BM_ReadContextXmlMessages)->Unit(benchmark::kMillisecond);

// The parse that dispatching a message needs, measured alone so that the share of framing and
// dispatch on the XML read side can be told apart from the XML parser's.
void BM_ParseXmlMessages(benchmark::State& State)
{
    std::string Text = XmlMessage();
    for (auto _ : State)
        for (int i = 0; i < MESSAGES_PER_ROUND; ++i)
        {
            XmlDocument Document;
            benchmark::DoNotOptimize(Document.LoadFromText(Text.data(), Text.size()).IsValid());
        }
    State.SetItemsProcessed(int64_t(State.iterations()) * MESSAGES_PER_ROUND);
}
BENCHMARK(BM_ParseXmlMessages)->Unit(benchmark::kMillisecond);

#ifdef TVX_BENCH_PUGIXML
// pugixml's parse of the same message alone: the anchor of BM_ParseXmlMessages, so that the parser's
// own gap is measured without the read path around it.
void BM_ParseXmlMessagesPugixml(benchmark::State& State)
{
    std::string Text = XmlMessage();
    for (auto _ : State)
        for (int i = 0; i < MESSAGES_PER_ROUND; ++i)
        {
            pugi::xml_document Document;
            benchmark::DoNotOptimize(Document.load_buffer(Text.data(), Text.size()).status);
        }
    State.SetItemsProcessed(int64_t(State.iterations()) * MESSAGES_PER_ROUND);
}
BENCHMARK(BM_ParseXmlMessagesPugixml)->Unit(benchmark::kMillisecond);
#endif

constexpr double GOAL_RATIO = 1.30;

// One line per pair: our nanoseconds per message, the ratio against the other side and, for a goal
// (bGoal), whether it was met; other lines are shown for information.
void PrintPerMessage(const char* szOurs, double dOurs, double dRatio, const char* szOther, bool bGoal)
{
    const char* szVerdict = !bGoal ? "" : dRatio <= GOAL_RATIO ? " met" : " MISSED";
    printf("  %-38s %6.0f ns/message, %5.2f x %-32s%s\n", szOurs, dOurs / MESSAGES_PER_ROUND, dRatio, szOther,
           szVerdict);
}

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    const std::pair<const char*, const char*> aPairs[] = {
        {"BM_WriteContextMediaPackets", "BM_WriteRawMediaBlocks"},
        {"BM_WriteContextXmlMessages", "BM_WriteRawXmlBlocks"},
        {"BM_ReadContextMediaPackets", "BM_ReadRawMediaBlocks"},
    };
    printf("\nFraming and dispatch against the raw loop (goal: at most %.2f times):\n", GOAL_RATIO);
    for (const auto& Pair : aPairs)
    {
        const double dRatio = Reporter.GetRatio(Pair.first, Pair.second);
        if (dRatio >= 0)
            PrintPerMessage(Pair.first, Reporter.GetNanoseconds(Pair.first), dRatio, Pair.second, true);
    }
    // The XML read side parses every message, which the raw loop does not: its framing and dispatch
    // are what is left without the parse.
    const double dOurs = Reporter.GetNanoseconds("BM_ReadContextXmlMessages");
    const double dRaw = Reporter.GetNanoseconds("BM_ReadRawXmlBlocks");
    const double dParse = Reporter.GetNanoseconds("BM_ParseXmlMessages");
    if (dOurs >= 0 && dRaw > 0 && dParse >= 0)
    {
        PrintPerMessage("BM_ReadContextXmlMessages less parse", dOurs - dParse, (dOurs - dParse) / dRaw,
                        "BM_ReadRawXmlBlocks", true);
        PrintPerMessage("BM_ReadContextXmlMessages (info)", dOurs, dOurs / dRaw, "BM_ReadRawXmlBlocks",
                        false);
    }
    // The whole compressed XML read, parse included, against the raw loop with pugixml's parse.
    printf("Compressed XML read, parse included (goal: at most %.2f times zlib + pugixml):\n", GOAL_RATIO);
    const double dWhole = Reporter.GetRatio("BM_ReadContextXmlMessages", "BM_ReadRawXmlBlocksPugixmlParse");
    if (dWhole >= 0)
        PrintPerMessage("BM_ReadContextXmlMessages", dOurs, dWhole, "BM_ReadRawXmlBlocksPugixmlParse", true);
    else
        printf("  not measured (pugixml not linked, or filtered out)\n");
    // The parse alone against pugixml's, for information.
    const double dParseRatio = Reporter.GetRatio("BM_ParseXmlMessages", "BM_ParseXmlMessagesPugixml");
    if (dParseRatio >= 0)
        PrintPerMessage("BM_ParseXmlMessages (info)", dParse, dParseRatio, "BM_ParseXmlMessagesPugixml",
                        false);
}

} // namespace

int main(int argc, char** argv)
{
    // One plain run unless --paired_rounds asks for interleaved pairs, for a busy machine.
    return tvx::bench::RunAndComparePaired(argc, argv, &PrintComparisons,
                                           {{"BM_ReadContextXmlMessages", "BM_ReadRawXmlBlocksPugixmlParse"},
                                            {"BM_ReadContextXmlMessages", "BM_ReadRawXmlBlocks"},
                                            {"BM_ReadContextMediaPackets", "BM_ReadRawMediaBlocks"},
                                            {"BM_ParseXmlMessages", "BM_ParseXmlMessagesPugixml"}},
                                           0);
}
