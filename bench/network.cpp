// Costs of following the machine's local addresses and of the handshake's first message, each
// beside an outside anchor measured in the same run:
// - one "Network Changes Test" of the manager's network entities over unchanged interfaces with 3
//   and with 50 local IPv4 addresses, against a bare getifaddrs() walk that copies the same
//   addresses (goal: within 2 times). The addresses live on a veth pair inside a network namespace
//   that the program makes for itself (root only; without one these two pairs are skipped), so
//   the machine's own interfaces are never touched;
// - the "Node Attributes" message built and written as "tvx:Message" text, against pugixml
//   building and writing the same document (goal: within 1.5 times).
// Each pair runs alternately for 9 rounds and the verdict is the median of the rounds' CPU-time
// ratios (PairedComparison.h; --paired_rounds=0 for one plain run judged on the fastest of
// --benchmark_repetitions); the program prints the comparisons and whether each goal was met.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/network/NetworkProvidersMap.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

#ifdef TVX_BENCH_PUGIXML
#include <pugixml.hpp>
#endif

#include "ComparingReporter.h"
#include "PairedComparison.h"

namespace tvx
{
namespace
{

bool g_bNamespace = false;
int g_iAddresses = 0;

// Makes the namespace's local addresses number iCount: loopback's and iCount - 1 on a veth end.
bool SetAddressCount(int iCount)
{
    if (!g_bNamespace)
        return false;
    if (g_iAddresses == 0)
    {
        if (std::system("ip link set lo up && ip link add eth1 type veth peer name peer1 && "
                        "ip link set eth1 up && ip link set peer1 up") != 0)
            return false;
        g_iAddresses = 1;
    }
    while (g_iAddresses < iCount)
    {
        const std::string Command = "ip addr add 10.20." + std::to_string(g_iAddresses / 250) + "." +
                                    std::to_string(g_iAddresses % 250 + 1) + "/32 dev eth1";
        if (std::system(Command.c_str()) != 0)
            return false;
        ++g_iAddresses;
    }
    while (g_iAddresses > iCount)
    {
        --g_iAddresses;
        const std::string Command = "ip addr del 10.20." + std::to_string(g_iAddresses / 250) + "." +
                                    std::to_string(g_iAddresses % 250 + 1) + "/32 dev eth1";
        if (std::system(Command.c_str()) != 0)
            return false;
    }
    return true;
}

void BM_NetworkChangesTest(benchmark::State& State)
{
    if (!SetAddressCount(int(State.range(0))))
    {
        State.SkipWithError("no network namespace of our own (root needed)");
        return;
    }
    CSocketTrafficListener Listener;
    CSocketConnectionsProvider Provider;
    Provider.SetTrafficListener(&Listener);
    Provider.RefreshLocalAddresses();
    CNetworkProvidersMap Map;
    CStickyPtr<CNetworkRelatedEntities> Entities;
    Map.FindOrAddEntities(&Provider, Entities);
    if (!Entities || Entities->GetAddressList().GetCount() != size_t(State.range(0)))
    {
        State.SkipWithError("the interface list does not show the namespace's addresses");
        return;
    }
    for (auto _ : State)
        benchmark::DoNotOptimize(Map.TestNetworkChanges());
    Map.DisconnectAll();
}
BENCHMARK(BM_NetworkChangesTest)->Arg(3)->Arg(50);

void BM_GetifaddrsWalk(benchmark::State& State)
{
    if (!SetAddressCount(int(State.range(0))))
    {
        State.SkipWithError("no network namespace of our own (root needed)");
        return;
    }
    struct SAddress
    {
        char m_szName[IFNAMSIZ];
        char m_szAddress[INET_ADDRSTRLEN];
    };
    std::vector<SAddress> Addresses;
    Addresses.reserve(64);
    for (auto _ : State)
    {
        Addresses.clear();
        ifaddrs* pList = nullptr;
        if (getifaddrs(&pList) != 0)
            break;
        for (ifaddrs* pEntry = pList; pEntry != nullptr; pEntry = pEntry->ifa_next)
        {
            if (pEntry->ifa_addr == nullptr || pEntry->ifa_addr->sa_family != AF_INET)
                continue;
            SAddress Address;
            std::snprintf(Address.m_szName, sizeof(Address.m_szName), "%s", pEntry->ifa_name);
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(pEntry->ifa_addr)->sin_addr,
                      Address.m_szAddress, sizeof(Address.m_szAddress));
            Addresses.push_back(Address);
        }
        freeifaddrs(pList);
        benchmark::DoNotOptimize(Addresses.data());
    }
    if (Addresses.size() != size_t(State.range(0)))
        State.SkipWithError("the walk does not see the namespace's addresses");
}
BENCHMARK(BM_GetifaddrsWalk)->Arg(3)->Arg(50);

void BM_NodeAttributesEnvelope(benchmark::State& State)
{
    CStickyPtr<CMessagingProtocolManagement> Manager(
        new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>());
    Manager->SetApplicationIdentity(14, L"TVX ActiveX Control", L"TVX", 5, 0x07010000);
    CStickyPtr<CMessagingConnectionContext> Context(
        new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    Context->SetTransportProtocol(2);
    std::string Text;
    for (auto _ : State)
    {
        Manager->BuildApplicationMessage(Text, Context.Get());
        benchmark::DoNotOptimize(Text.data());
    }
    State.counters["bytes"] = double(Text.size());
}
BENCHMARK(BM_NodeAttributesEnvelope);

#ifdef TVX_BENCH_PUGIXML
struct SStringWriter : pugi::xml_writer
{
    void write(const void* pData, size_t iSize) override
    {
        m_Text.append(static_cast<const char*>(pData), iSize);
    }
    std::string m_Text;
};

void BM_NodeAttributesPugixml(benchmark::State& State)
{
    SStringWriter Writer;
    for (auto _ : State)
    {
        // The same document: the current local time as text, then the root, its namespace and
        // the record with its twelve children.
        char szTime[32];
        const time_t Now = time(nullptr);
        tm Local;
        localtime_r(&Now, &Local);
        std::snprintf(szTime, sizeof(szTime), "%04d/%02d/%02d %02d:%02d:%02d", Local.tm_year + 1900,
                      Local.tm_mon + 1, Local.tm_mday, Local.tm_hour, Local.tm_min, Local.tm_sec);
        pugi::xml_document Document;
        pugi::xml_node Root = Document.append_child("tvx:Message");
        Root.append_attribute("xmlns:tvx") = "urn:talvex:tvx";
        pugi::xml_node Record = Root.append_child("tvx:MaintenanceMessage");
        Record.append_attribute("tvx:Type") = "Node Attributes";
        const std::pair<const char*, std::string> Fields[] = {
            {"tvx:ApplicationName", "TVX ActiveX Control"},
            {"tvx:ProductName", "TVX"},
            {"tvx:Version", "7.1.0.0"},
            {"tvx:TransportProtocol", "UDP"},
            {"tvx:Time", szTime},
            {"tvx:ApplicationType", "AciveX Control"},
            {"tvx:Platform", "Win32"},
            {"tvx:VersionNumber", std::to_string(0x07010000)},
            {"tvx:CanUpgradeSoftware", "False"},
            {"tvx:UsesLocalAddresses", "True"},
            {"tvx:SplitMessagePackets", "True"},
            {"tvx:DisconnectionTime", std::to_string(60)},
        };
        for (const auto& Field : Fields)
            Record.append_child(Field.first).text().set(Field.second.c_str());
        Writer.m_Text.clear();
        Document.save(Writer, "", pugi::format_raw, pugi::encoding_utf8);
        benchmark::DoNotOptimize(Writer.m_Text.data());
    }
    State.counters["bytes"] = double(Writer.m_Text.size());
}
BENCHMARK(BM_NodeAttributesPugixml);
#endif

// Every compared pair by its benchmarks' full names.
std::vector<std::pair<std::string, std::string>> ComparedPairs()
{
    return {{"BM_NetworkChangesTest/3", "BM_GetifaddrsWalk/3"},
            {"BM_NetworkChangesTest/50", "BM_GetifaddrsWalk/50"},
            {"BM_NodeAttributesEnvelope", "BM_NodeAttributesPugixml"}};
}

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    std::printf("\nComparisons\n");
    Reporter.PrintAgainstGoal("network changes test,  3 addresses", 40, "BM_NetworkChangesTest/3",
                              "BM_GetifaddrsWalk/3", 2.0);
    Reporter.PrintAgainstGoal("network changes test, 50 addresses", 40, "BM_NetworkChangesTest/50",
                              "BM_GetifaddrsWalk/50", 2.0);
    Reporter.PrintAgainstGoal("Node Attributes envelope vs pugixml", 40, "BM_NodeAttributesEnvelope",
                              "BM_NodeAttributesPugixml", 1.5);
}

} // namespace
} // namespace tvx

int main(int argc, char** argv)
{
    // A namespace of the program's own, so the addresses it adds are nobody else's.
    tvx::g_bNamespace = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
    if (!tvx::g_bNamespace)
        std::printf("no network namespace of our own: the network changes pairs are skipped\n");
    return tvx::bench::RunAndComparePaired(argc, argv, &tvx::PrintComparisons, tvx::ComparedPairs(), 9);
}
