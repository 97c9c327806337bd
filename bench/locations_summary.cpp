// The "tvx:LocationsSummary" of 1,000 devices, each with a name, an IMEI, a position, a height and
// a GPS date-time: our map writing the document and its UTF-8 text, beside libxml2 building the
// same document (xmlNewChild, xmlSetProp with the same formats) and writing it (xmlDocDumpMemory),
// in the same run. Goal: within 1.5 times libxml2. libxml2 is linked only when its development
// package is installed. After the runs the program prints the comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "foundation/MemBlockPtr.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"
#include "manager/devices/DeviceLocationsMap.h"
#include "manager/devices/HasLastDeviceStatus.h"
#include "manager/monitors/AccessRightsTable.h"
#include "records/CaptureDeviceStatus.h"

#include "ComparingReporter.h"

#ifdef TVX_BENCH_LIBXML2
#include <libxml/tree.h>
#endif

namespace
{

using namespace tvx;

// Both benchmarks and the printed label use this count, so the two documents keep listing the same
// devices when it changes.
constexpr int DEVICES = 1000;
constexpr double GOAL_RATIO = 1.5;

std::wstring DeviceName(int i)
{
    return L"Vehicle " + std::to_wstring(i);
}

// Eight fixed digits and seven counted ones make 15: i = 0 gives 356938035643000 and i = 999 gives
// 356938035643999, so no two devices share one.
std::wstring DeviceImei(int i)
{
    return L"35693803" + std::to_wstring(5643000 + i);
}

// Both sides take their positions from here, so they format the same numbers. The ids start at
// 1000 and must match the keys in CStatusSource, or the status lookup finds nothing.
SLocationInfo DeviceLocation(int i)
{
    SLocationInfo Location;
    Location.m_uiDeviceId = static_cast<uint32_t>(1000 + i);
    Location.m_uiFlags = LOCATION_POSITION_PRESENT | LOCATION_ALTITUDE_PRESENT |
                         LOCATION_GLOBAL_TIME_PRESENT | LOCATION_TIME_PRESENT;
    // The steps have six decimals, so "%.6f" loses nothing: i = 999 gives latitude 48.730269 and
    // longitude 10.483517.
    Location.m_dLatitude = 48.0 + i * 0.000731;
    Location.m_dLongitude = 11.0 - i * 0.000517;
    Location.m_dAltitude = 500.25 + i;
    // Unix seconds, 37 apart. The first device falls at 22:13:20 UTC and the one with i = 173 at
    // 00:00:01, so the list spans two dates.
    Location.m_uiExtraValue = 1700000000u + static_cast<uint32_t>(i) * 37u;
    return Location;
}

// The statuses the manager would answer: a name and an IMEI per device.
class CStatusSource : public IHasLastDeviceStatus
{
public:
    // Filled once, before the timed loop, so that making the names and IMEIs is not measured.
    CStatusSource()
    {
        for (int i = 0; i < DEVICES; ++i)
        {
            CCaptureDeviceStatus& Status = m_Statuses[1000 + i];
            Status.m_iDeviceID = 1000 + i;
            Status.m_wsName = DeviceName(i);
            Status.m_wsIMEI = DeviceImei(i);
        }
    }
    // Hands out a copy, strings included. For an unknown id it returns false and leaves Status as
    // it was.
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status) override
    {
        const auto Found = m_Statuses.find(iDeviceID);
        if (Found == m_Statuses.end())
            return false;
        Status = Found->second;
        return true;
    }
    bool GetLastDeviceConfiguration(int32_t, CCaptureDeviceConfiguration&) override { return false; }
    bool GetLastDeviceFences(int32_t, SGeofenceList&) override { return false; }
    bool GetDeviceName(int32_t, std::wstring&) override { return false; }
    bool GetLastDeviceMemoryBlock(int32_t, CMemBlockPtr&, std::wstring&, std::string&) override
    {
        return false;
    }
    bool GetDeviceFenceName(int32_t, int32_t, std::wstring&) override { return false; }

private:
    std::map<int32_t, CCaptureDeviceStatus> m_Statuses;
};

// The map, the statuses and the rights are set up before the loop; a pass covers creating,
// filling, serialising and destroying one document.
void BM_TvxLocationsSummary(benchmark::State& State)
{
    CDeviceLocationsMap Map;
    for (int i = 0; i < DEVICES; ++i)
    {
        bool bCreated = false;
        Map.SetDeviceLocation(DeviceLocation(i), bCreated);
    }
    CStatusSource Source;
    CAccessRightsTable Table;
    // No user is added to the table, so these two settings are all it holds when the writer gets
    // it.
    Table.SetAllowUnlistedUsers(true);
    Table.SetDefaultLevel(LOCATION_ACCESS_LEVEL);
    // Declared outside the loop so that the size of the last text can be reported afterwards.
    std::string sText;
    for (auto _ : State)
    {
        XmlDocument Document;
        const XmlElement Root = Document.CreateRoot(L"tvx:Message", TVX_NAMESPACE_URI);
        Map.WriteLocationsSummary(&Source, nullptr, &Table, Root);
        Document.ToUtf8Text(sText);
        benchmark::DoNotOptimize(sText.data());
    }
    State.counters["bytes"] = static_cast<double>(sText.size());
}
BENCHMARK(BM_TvxLocationsSummary);

#ifdef TVX_BENCH_LIBXML2
// One device with its strings already narrowed, which keeps that conversion out of the libxml2
// timing.
struct SPlainDevice
{
    int32_t m_iDeviceID;
    std::string m_sName;
    std::string m_sImei;
    SLocationInfo m_Location;
};

// Cuts each wide character to one char, which is right only for ASCII; the generated names and
// IMEIs are ASCII.
std::string Narrow(const std::wstring& wsText)
{
    return std::string(wsText.begin(), wsText.end());
}

void BM_Libxml2LocationsSummary(benchmark::State& State)
{
    // libxml2 gets its input ready-made in UTF-8; our side reads the statuses as the manager does.
    std::vector<SPlainDevice> Devices;
    for (int i = 0; i < DEVICES; ++i)
        Devices.push_back({1000 + i, Narrow(DeviceName(i)), Narrow(DeviceImei(i)), DeviceLocation(i)});
    int iSize = 0;
    for (auto _ : State)
    {
        xmlDocPtr pDocument = xmlNewDoc(BAD_CAST "1.0");
        xmlNodePtr pRoot = xmlNewNode(nullptr, BAD_CAST "Message");
        xmlNsPtr pNamespace = xmlNewNs(pRoot, BAD_CAST "urn:talvex:tvx", BAD_CAST "tvx");
        // xmlNewNs only declares the prefix on the root; this call puts the root element itself
        // into the namespace.
        xmlSetNs(pRoot, pNamespace);
        xmlDocSetRootElement(pDocument, pRoot);
        xmlNodePtr pSummary = xmlNewChild(pRoot, pNamespace, BAD_CAST "LocationsSummary", nullptr);
        xmlNodePtr pList = xmlNewChild(pSummary, pNamespace, BAD_CAST "DeviceLocations", nullptr);
        // One buffer serves every formatted attribute, because xmlSetProp copies the value.
        char Text[64];
        for (const SPlainDevice& Device : Devices)
        {
            xmlNodePtr pDevice = xmlNewChild(pList, pNamespace, BAD_CAST "DeviceLocation", nullptr);
            std::snprintf(Text, sizeof(Text), "%d", Device.m_iDeviceID);
            // libxml2 resolves the "tvx" prefix in the name by searching up the tree, so the
            // device must already hang below the root that declares it.
            xmlSetProp(pDevice, BAD_CAST "tvx:DeviceID", BAD_CAST Text);
            xmlSetProp(pDevice, BAD_CAST "tvx:Name", BAD_CAST Device.m_sName.c_str());
            xmlSetProp(pDevice, BAD_CAST "tvx:IMEI", BAD_CAST Device.m_sImei.c_str());
            std::snprintf(Text, sizeof(Text), "%.6f", Device.m_Location.m_dLatitude);
            xmlSetProp(pDevice, BAD_CAST "tvx:Latitude", BAD_CAST Text);
            std::snprintf(Text, sizeof(Text), "%.6f", Device.m_Location.m_dLongitude);
            xmlSetProp(pDevice, BAD_CAST "tvx:Longitude", BAD_CAST Text);
            // "%g" keeps six significant digits, just enough here: 500.25 for the first device and
            // 1499.25 for the last.
            std::snprintf(Text, sizeof(Text), "%g", Device.m_Location.m_dAltitude);
            xmlSetProp(pDevice, BAD_CAST "tvx:Height", BAD_CAST Text);
            const time_t Seconds = static_cast<time_t>(Device.m_Location.m_uiExtraValue);
            struct tm Fields = {};
            // Splits the time in UTC, so the text doesn't depend on the machine's time zone.
            gmtime_r(&Seconds, &Fields);
            std::snprintf(Text, sizeof(Text), "%04d/%02d/%02d", Fields.tm_year + 1900, Fields.tm_mon + 1,
                          Fields.tm_mday);
            xmlSetProp(pDevice, BAD_CAST "tvx:GlobalDate", BAD_CAST Text);
            std::snprintf(Text, sizeof(Text), "%02d:%02d:%02d", Fields.tm_hour, Fields.tm_min, Fields.tm_sec);
            xmlSetProp(pDevice, BAD_CAST "tvx:GlobalTime", BAD_CAST Text);
        }
        xmlChar* pOut = nullptr;
        xmlDocDumpMemory(pDocument, &pOut, &iSize);
        benchmark::DoNotOptimize(pOut);
        // xmlDocDumpMemory allocates the text for the caller, so it is released separately from
        // the tree, on every pass.
        xmlFree(pOut);
        xmlFreeDoc(pDocument);
    }
    State.counters["bytes"] = static_cast<double>(iSize);
}
BENCHMARK(BM_Libxml2LocationsSummary);
#endif

void PrintComparisons(const tvx::bench::CComparingReporter& Reporter)
{
    const double dOurs = Reporter.GetNanoseconds("BM_TvxLocationsSummary");
    const double dLibxml2 = Reporter.GetNanoseconds("BM_Libxml2LocationsSummary");
    // Prints nothing unless both times are positive. The verdict uses the unrounded ratio: 1500 us
    // against 1000 us is met, while 1504 us also shows 1.50 but is MISSED.
    if (dOurs > 0 && dLibxml2 > 0)
        std::printf("  Locations summary of %d devices: ours %.0f us, libxml2 %.0f us, ratio %.2f (goal <= "
                    "%.1f): %s\n",
                    DEVICES, dOurs / 1000.0, dLibxml2 / 1000.0, dOurs / dLibxml2, GOAL_RATIO,
                    dOurs / dLibxml2 <= GOAL_RATIO ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    return tvx::bench::RunAndCompare(argc, argv, &PrintComparisons);
}
