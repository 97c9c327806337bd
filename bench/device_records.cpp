// Device status intake and lookup beside their anchors, measured in the same run:
// - a "tvx:CaptureDeviceStatus" message from its text to the device's channel and a broadcast to
//   two monitor handlers (parse, find the channel, read the status, keep the default conversation,
//   the media streams' check, the broadcast), against libxml2 parsing the same text alone
//   (xmlReadMemory then xmlFreeDoc); goal: within 1.5 times;
// - GetLastDeviceStatus (the manager's lookup: the registry, the channel's reference and lock, the
//   copy) against a plain copy of the same record; goal: within 1.2 times.
// After the runs the program prints the comparisons and whether each goal was met (from the
// fastest of the repetitions when run with --benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannel.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/monitors/MonitorBehaviorBase.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/ReceivedMessageBuffer.h"
#include "records/CaptureDeviceStatus.h"

#include "ComparingReporter.h"
#include "ParkedThread.h"

#ifdef TVX_BENCH_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

namespace
{

using namespace tvx;

constexpr int32_t DEVICE_ID = 4711;

// A status as a four-channel camera with eight input and four output ports sends it.
const std::string& GetStatusText()
{
    static const std::string sText = []
    {
        std::string Text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tvx:Message xmlns:tvx=\"urn:talvex:tvx\">"
            "<tvx:CaptureDeviceStatus tvx:DeviceID=\"4711\" tvx:CanSleep=\"false\">"
            "<tvx:Name>Front gate camera</tvx:Name><tvx:Modem tvx:IMEI=\"356938035643809\"/>"
            "<tvx:InputPorts>";
        for (int i = 0; i < 8; ++i)
            Text += "<tvx:InputPort tvx:Value=\"" + std::to_string(i % 2) + "\" tvx:Name=\"Input " +
                    std::to_string(i) + "\"/>";
        Text += "</tvx:InputPorts><tvx:OutputPorts>";
        for (int i = 0; i < 4; ++i)
            Text += "<tvx:OutputPort tvx:Value=\"0\" tvx:Name=\"Output " + std::to_string(i) + "\"/>";
        Text += "</tvx:OutputPorts><tvx:VideoChannels tvx:DefaultChannel=\"0\">";
        for (int i = 0; i < 4; ++i)
            Text += "<tvx:VideoChannel tvx:Enable=\"true\" tvx:Name=\"Camera " + std::to_string(i) +
                    "\" tvx:Compression=\"H264\" tvx:Width=\"1280\" tvx:Height=\"720\" tvx:FrameRate=\"25\" "
                    "tvx:Bitrate=\"1500000\"/>";
        Text += "</tvx:VideoChannels><tvx:AudioChannels>";
        for (int i = 0; i < 2; ++i)
            Text += "<tvx:AudioChannel tvx:Enable=\"true\" tvx:Name=\"Microphone " + std::to_string(i) +
                    "\" tvx:Compression=\"AAC\" tvx:SampleRate=\"16000\"/>";
        Text += "</tvx:AudioChannels></tvx:CaptureDeviceStatus></tvx:Message>";
        return Text;
    }();
    return sText;
}

// A handler that looks at what it is given, as a light monitor does.
class CStatusCounter : public CMonitorBehaviorBase
{
public:
    void AcceptDeviceStatus(const CCaptureDeviceStatus& Status) override
    {
        m_uiPorts += Status.m_InputPorts.size();
    }
    size_t m_uiPorts = 0;
};

// A started manager with two handlers and the device registered on one conversation.
struct SEngine
{
    SEngine()
        : m_Manager(new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>())
        , m_Context(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>())
    {
        m_Manager->Start();
        m_Manager->AddMonitorHandler(new AutoDeleteThreadObjectImpl<CStatusCounter>());
        m_Manager->AddMonitorHandler(new AutoDeleteThreadObjectImpl<CStatusCounter>());
        CStickyPtr<CCaptureDeviceChannel> Channel(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
        const std::string Config = "<tvx:CaptureDeviceConfig xmlns:tvx=\"urn:talvex:tvx\" tvx:DeviceID=\"" +
                                   std::to_string(DEVICE_ID) + "\"/>";
        XmlDocument Document;
        Channel->UpdateConfiguration(Document.LoadFromText(Config.data(), Config.size()));
        Channel->AddConnectionContext(m_Context.Get());
        bool bNewContext = false;
        int32_t iPrevState = 0;
        m_Manager->GetCaptureDeviceChannels()->AddNewCaptureDeviceChannel(-1, Channel.Get(), m_Context.Get(),
                                                                          bNewContext, iPrevState);
    }
    ~SEngine() { m_Manager->ReleaseAllResources(); }

    // What the conversation does with a received message text.
    bool Take(const std::string& Text)
    {
        XmlDocument Document;
        const XmlElement Root = Document.LoadFromText(Text.data(), Text.size());
        m_Buffer.m_CurrentMessageText = Text;
        m_Buffer.m_CurrentElement = Root.GetFirstChild();
        const bool bTaken = m_Manager->HandleCaptureDeviceStatusMessage(m_Context.Get(), &m_Buffer);
        m_Buffer.m_CurrentElement.Clear();
        return bTaken;
    }

    CStickyPtr<CMessagingProtocolManagement> m_Manager;
    CStickyPtr<CMessagingConnectionContext> m_Context;
    SReceivedMessageBuffer m_Buffer;
};

SEngine& GetEngine()
{
    static SEngine Engine;
    return Engine;
}

void BM_StatusIntake(benchmark::State& State)
{
    SEngine& Engine = GetEngine();
    const std::string& Text = GetStatusText();
    for (auto _ : State)
    {
        if (!Engine.Take(Text))
        {
            State.SkipWithError("status not taken");
            break;
        }
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Text.size()));
}
BENCHMARK(BM_StatusIntake);

#ifdef TVX_BENCH_LIBXML2
void BM_Libxml2Parse(benchmark::State& State)
{
    const std::string& Text = GetStatusText();
    for (auto _ : State)
    {
        xmlDocPtr pDocument =
            xmlReadMemory(Text.data(), static_cast<int>(Text.size()), "status.xml", "UTF-8", XML_PARSE_NONET);
        benchmark::DoNotOptimize(pDocument);
        xmlFreeDoc(pDocument);
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Text.size()));
}
BENCHMARK(BM_Libxml2Parse);
#endif

void BM_GetLastDeviceStatus(benchmark::State& State)
{
    SEngine& Engine = GetEngine();
    Engine.Take(GetStatusText());
    CCaptureDeviceStatus Status;
    for (auto _ : State)
    {
        if (!Engine.m_Manager->GetLastDeviceStatus(DEVICE_ID, Status))
        {
            State.SkipWithError("no status");
            break;
        }
        benchmark::DoNotOptimize(Status);
    }
}
BENCHMARK(BM_GetLastDeviceStatus);

void BM_PlainStatusCopy(benchmark::State& State)
{
    SEngine& Engine = GetEngine();
    Engine.Take(GetStatusText());
    CCaptureDeviceStatus Source;
    Engine.m_Manager->GetLastDeviceStatus(DEVICE_ID, Source);
    CCaptureDeviceStatus Status;
    for (auto _ : State)
    {
        Status = Source;
        benchmark::DoNotOptimize(Status);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainStatusCopy);

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    std::printf("\nDevice records against their anchors:\n");
    const double dIntake = Reporter.GetRatio("BM_StatusIntake", "BM_Libxml2Parse");
    if (dIntake > 0)
        std::printf("  status intake      %6.2fx of libxml2's parse alone (goal 1.50x): %s\n", dIntake,
                    dIntake <= 1.5 ? "met" : "MISSED");
    else
        std::printf("  status intake      not compared (libxml2 not linked)\n");
    const double dLookup = Reporter.GetRatio("BM_GetLastDeviceStatus", "BM_PlainStatusCopy");
    if (dLookup > 0)
        std::printf("  GetLastDeviceStatus %5.2fx of a plain copy (goal 1.20x): %s\n", dLookup,
                    dLookup <= 1.2 ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    // Measured as in the engine, with more than one thread (see ParkedThread.h).
    tvx::bench::CParkedThread Parked;
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
