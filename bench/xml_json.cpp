// Parse + write of a device-status-like XML text of about 5 KB, of a configuration-like XML text of
// about 64 KB and of a push-message-like JSON text, each beside outside anchors measured in the same
// run: pugixml and libxml2 for XML (goal: within 1.2 times pugixml and faster than libxml2), RapidJSON
// for JSON (goal: within 2 times). Each iteration parses
// the UTF-8 text into a fresh document and writes it back to UTF-8 text in one line. The anchors are
// linked only when their development packages are installed. A second measure parses one element with
// 1,024 to 262,144 attributes in falling name order (goal: time linear in the count, so the time per
// attribute at the largest count stays within 2 times the one at the smallest; pugixml beside it). After
// the runs the program prints the comparisons.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "foundation/JsonObject.h"
#include "foundation/JsonObjectPtr.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"

#include "ComparingReporter.h"
#include "PairedComparison.h"

#ifdef TVX_BENCH_PUGIXML
#include <pugixml.hpp>
#endif
#ifdef TVX_BENCH_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif
#ifdef TVX_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace
{

using namespace tvx;

constexpr double XML_GOAL_RATIO = 1.2;
constexpr double JSON_GOAL_RATIO = 2.0;

// A status message of a device with its channels, ports and recent locations: about 5 KB.
const std::string& GetStatusXml()
{
    static const std::string sText = []
    {
        const wchar_t* wszUri = TVX_NAMESPACE_URI;
        XmlDocument Document;
        const XmlElement Root = Document.CreateRoot(L"tvx:Message", wszUri);
        const XmlElement Status = Root.AddChild(L"tvx:CaptureDeviceStatus", wszUri);
        Status.SetAttribute(L"tvx:DeviceID", wszUri, L"TVX-00A1-7731");
        Status.SetAttribute(L"tvx:Name", wszUri, L"Front gate camera \x00E9t\x00E9");
        Status.SetAttributeInt(L"tvx:Battery", wszUri, 87);
        Status.SetAttributeInt(L"tvx:SignalQuality", wszUri, 23);
        Status.SetAttributeInt(L"tvx:Satellites", wszUri, 9);
        Status.SetAttributeBool(L"tvx:Charging", wszUri, false);
        Status.SetAttributeInt64(L"tvx:Time", wszUri, 13350000000000000LL);
        for (int i = 0; i < 4; ++i)
        {
            const XmlElement Channel = Status.AddChild(L"tvx:VideoChannel", wszUri);
            Channel.SetAttributeInt(L"tvx:Index", wszUri, i);
            Channel.SetAttributeInt(L"tvx:Width", wszUri, 1280);
            Channel.SetAttributeInt(L"tvx:Height", wszUri, 720);
            Channel.SetAttributeInt(L"tvx:Bitrate", wszUri, 1500000 + i * 1000);
            Channel.SetAttribute(L"tvx:Codec", wszUri, L"H264");
            Channel.SetAttributeBool(L"tvx:Recording", wszUri, i % 2 == 0);
            Channel.AddChild(L"tvx:Description", wszUri)
                .SetText(L"Channel & stream <" + std::to_wstring(i) + L">");
        }
        for (int i = 0; i < 8; ++i)
        {
            const XmlElement Port = Status.AddChild(L"tvx:Port", wszUri);
            Port.SetAttributeInt(L"tvx:Index", wszUri, i);
            Port.SetAttribute(L"tvx:Direction", wszUri, i < 4 ? L"Input" : L"Output");
            Port.SetAttributeInt(L"tvx:Value", wszUri, i % 3);
        }
        const XmlElement Locations = Status.AddChild(L"tvx:Locations", wszUri);
        for (int i = 0; i < 32; ++i)
        {
            const XmlElement Location = Locations.AddChild(L"tvx:Location", wszUri);
            Location.SetAttributeDouble(L"tvx:Latitude", wszUri, 47.3769 + i * 0.0001);
            Location.SetAttributeDouble(L"tvx:Longitude", wszUri, 8.5417 - i * 0.0001);
            Location.SetAttributeDouble(L"tvx:Speed", wszUri, 12.5 + i);
            Location.SetAttributeInt64(L"tvx:Time", wszUri, 13350000000000000LL + i * 1000000LL);
        }
        std::string sXml;
        Document.ToUtf8Text(sXml);
        return sXml;
    }();
    return sText;
}

// A configuration of a site with its users, devices and their channels: about 64 KB of nested elements,
// attributes and texts with the odd entity and non-ASCII character.
const std::string& GetConfigurationXml()
{
    static const std::string sText = []
    {
        const wchar_t* wszUri = TVX_NAMESPACE_URI;
        XmlDocument Document;
        const XmlElement Root = Document.CreateRoot(L"tvx:Configuration", wszUri);
        Root.SetAttribute(L"tvx:Site", wszUri, L"Z\x00FCrich depot");
        Root.SetAttributeInt(L"tvx:Version", wszUri, 42);
        const XmlElement Users = Root.AddChild(L"tvx:Users", wszUri);
        for (int i = 0; i < 70; ++i)
        {
            const XmlElement User = Users.AddChild(L"tvx:User", wszUri);
            User.SetAttribute(L"tvx:Name", wszUri, L"operator" + std::to_wstring(i));
            User.SetAttributeInt(L"tvx:Rights", wszUri, i % 7);
            User.AddChild(L"tvx:Comment", wszUri).SetText(L"Shift " + std::to_wstring(i % 3) + L" & backup");
        }
        const XmlElement Devices = Root.AddChild(L"tvx:Devices", wszUri);
        for (int i = 0; i < 100; ++i)
        {
            const XmlElement Device = Devices.AddChild(L"tvx:Device", wszUri);
            Device.SetAttribute(L"tvx:DeviceID", wszUri, L"TVX-" + std::to_wstring(1000 + i));
            Device.SetAttribute(L"tvx:Name", wszUri, L"Camera " + std::to_wstring(i) + L" \x00E9tage");
            Device.SetAttributeBool(L"tvx:Enabled", wszUri, i % 5 != 0);
            Device.SetAttributeDouble(L"tvx:Latitude", wszUri, 47.3 + i * 0.001);
            Device.SetAttributeDouble(L"tvx:Longitude", wszUri, 8.5 - i * 0.001);
            for (int k = 0; k < 3; ++k)
            {
                const XmlElement Channel = Device.AddChild(L"tvx:Channel", wszUri);
                Channel.SetAttributeInt(L"tvx:Index", wszUri, k);
                Channel.SetAttributeInt(L"tvx:Bitrate", wszUri, 500000 * (k + 1));
                Channel.SetAttribute(L"tvx:Codec", wszUri, k == 2 ? L"MJPEG" : L"H264");
                Channel.AddChild(L"tvx:Schedule", wszUri).SetText(L"Mo-Fr 07:00-19:00 <weekdays>");
            }
        }
        std::string sXml;
        Document.ToUtf8Text(sXml);
        return sXml;
    }();
    return sText;
}

const std::string& GetPushJson()
{
    static const std::string sText = []
    {
        CJSONObjectPtr Message;
        Message.SetMemberText(L"to", L"fcm-token-0123456789abcdefghijklmnopqrstuvwxyz");
        Message.SetMemberText(L"message_id", L"m-000123");
        Message.SetMemberText(L"priority", L"high");
        CJSONObjectPtr Data;
        Data.SetMemberText(L"DeviceID", L"TVX-00A1-7731");
        Data.SetMemberText(L"Event", L"Motion detected at the front gate \"zone 3\"");
        CJSONObjectPtr Locations = CJSONObjectPtr::Create();
        Locations->MakeArray();
        for (int i = 0; i < 20; ++i)
        {
            CJSONObjectPtr Location;
            CJSONObjectPtr Latitude = CJSONObjectPtr::Create();
            Latitude->SetDouble(47.3769 + i * 0.0001);
            CJSONObjectPtr Index = CJSONObjectPtr::Create();
            Index->SetInteger(i);
            Location.SetMember(L"lat", Latitude);
            Location.SetMember(L"index", Index);
            Location.SetMemberText(L"label", L"point");
            Locations->GetElements()->Append(Location);
        }
        Data.SetMember(L"Locations", Locations);
        Message.SetMember(L"data", Data);
        std::string sJson;
        Message.ToUtf8Text(sJson);
        return sJson;
    }();
    return sText;
}

void TvxXmlParseWrite(benchmark::State& State, const std::string& sText)
{
    std::string sOut;
    for (auto _ : State)
    {
        XmlDocument Document;
        const bool bParsed = Document.LoadFromText(sText.data(), sText.size()).IsValid();
        Document.ToUtf8Text(sOut);
        benchmark::DoNotOptimize(bParsed);
        benchmark::DoNotOptimize(sOut.data());
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(sText.size()));
    if (sOut != sText)
        State.SkipWithError("the written text differs from the parsed one");
}

void BM_TvxXmlParseWrite(benchmark::State& State)
{
    TvxXmlParseWrite(State, GetStatusXml());
}
BENCHMARK(BM_TvxXmlParseWrite);

void BM_TvxXmlParseWriteConfiguration(benchmark::State& State)
{
    TvxXmlParseWrite(State, GetConfigurationXml());
}
BENCHMARK(BM_TvxXmlParseWriteConfiguration);

void BM_TvxXmlParse(benchmark::State& State)
{
    const std::string& sText = GetStatusXml();
    for (auto _ : State)
    {
        XmlDocument Document;
        benchmark::DoNotOptimize(Document.LoadFromText(sText.data(), sText.size()).IsValid());
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(sText.size()));
}
BENCHMARK(BM_TvxXmlParse);

// One element with iCount attributes whose names fall: "<r a{n}='{n}' ... a1='1'/>".
const std::string& GetManyAttributesXml(int64_t iCount)
{
    static std::map<int64_t, std::string> Texts;
    std::string& sText = Texts[iCount];
    if (sText.empty())
    {
        sText = "<r";
        for (int64_t i = iCount; i > 0; --i)
            sText += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
        sText += "/>";
    }
    return sText;
}

constexpr int64_t FEWEST_ATTRIBUTES = 1024;
constexpr int64_t MOST_ATTRIBUTES = 262144;
constexpr double ATTRIBUTE_GROWTH_GOAL = 2.0;

void BM_TvxXmlParseManyAttributes(benchmark::State& State)
{
    const std::string& sText = GetManyAttributesXml(State.range(0));
    for (auto _ : State)
    {
        XmlDocument Document;
        benchmark::DoNotOptimize(Document.LoadFromText(sText.data(), sText.size()).IsValid());
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(sText.size()));
    State.SetComplexityN(State.range(0));
}
BENCHMARK(BM_TvxXmlParseManyAttributes)
    ->RangeMultiplier(4)
    ->Range(FEWEST_ATTRIBUTES, MOST_ATTRIBUTES)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

#ifdef TVX_BENCH_PUGIXML
struct SStringWriter : pugi::xml_writer
{
    std::string* m_pText;
    void write(const void* pData, size_t iSize) override
    {
        m_pText->append(static_cast<const char*>(pData), iSize);
    }
};

void PugixmlParseWrite(benchmark::State& State, const std::string& sText)
{
    std::string sOut;
    for (auto _ : State)
    {
        pugi::xml_document Document;
        const pugi::xml_parse_result Result = Document.load_buffer(sText.data(), sText.size());
        sOut.clear();
        SStringWriter Writer;
        Writer.m_pText = &sOut;
        Document.save(Writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
        benchmark::DoNotOptimize(Result.status);
        benchmark::DoNotOptimize(sOut.data());
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(sText.size()));
}

void BM_PugixmlParseWrite(benchmark::State& State)
{
    PugixmlParseWrite(State, GetStatusXml());
}
BENCHMARK(BM_PugixmlParseWrite);

void BM_PugixmlParseWriteConfiguration(benchmark::State& State)
{
    PugixmlParseWrite(State, GetConfigurationXml());
}
BENCHMARK(BM_PugixmlParseWriteConfiguration);

void BM_PugixmlParse(benchmark::State& State)
{
    const std::string& sText = GetStatusXml();
    for (auto _ : State)
    {
        pugi::xml_document Document;
        benchmark::DoNotOptimize(Document.load_buffer(sText.data(), sText.size()).status);
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(sText.size()));
}
BENCHMARK(BM_PugixmlParse);
#endif

#ifdef TVX_BENCH_PUGIXML
void BM_PugixmlParseManyAttributes(benchmark::State& State)
{
    const std::string& sText = GetManyAttributesXml(State.range(0));
    for (auto _ : State)
    {
        pugi::xml_document Document;
        benchmark::DoNotOptimize(Document.load_buffer(sText.data(), sText.size()).status);
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(sText.size()));
    State.SetComplexityN(State.range(0));
}
BENCHMARK(BM_PugixmlParseManyAttributes)
    ->RangeMultiplier(4)
    ->Range(FEWEST_ATTRIBUTES, MOST_ATTRIBUTES)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();
#endif

#ifdef TVX_BENCH_LIBXML2
void BM_Libxml2ParseWrite(benchmark::State& State)
{
    const std::string& sText = GetStatusXml();
    for (auto _ : State)
    {
        xmlDocPtr pDocument = xmlReadMemory(sText.data(), static_cast<int>(sText.size()), "status.xml",
                                            "UTF-8", XML_PARSE_NONET);
        xmlChar* pOut = nullptr;
        int iSize = 0;
        xmlDocDumpMemoryEnc(pDocument, &pOut, &iSize, "UTF-8");
        benchmark::DoNotOptimize(iSize);
        xmlFree(pOut);
        xmlFreeDoc(pDocument);
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(sText.size()));
}
BENCHMARK(BM_Libxml2ParseWrite);
#endif

void BM_TvxJsonParseWrite(benchmark::State& State)
{
    const std::string& sText = GetPushJson();
    std::string sOut;
    for (auto _ : State)
    {
        CJSONObjectPtr Value;
        const bool bParsed = Value.FromUtf8Text(sText.data(), sText.size());
        Value.ToUtf8Text(sOut);
        benchmark::DoNotOptimize(bParsed);
        benchmark::DoNotOptimize(sOut.data());
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(sText.size()));
    if (sOut != sText)
        State.SkipWithError("the written text differs from the parsed one");
}
BENCHMARK(BM_TvxJsonParseWrite);

#ifdef TVX_BENCH_RAPIDJSON
void BM_RapidJsonParseWrite(benchmark::State& State)
{
    const std::string& sText = GetPushJson();
    for (auto _ : State)
    {
        rapidjson::Document Document;
        Document.Parse(sText.data(), sText.size());
        rapidjson::StringBuffer Buffer;
        rapidjson::Writer<rapidjson::StringBuffer> Writer(Buffer);
        Document.Accept(Writer);
        benchmark::DoNotOptimize(Buffer.GetString());
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(sText.size()));
}
BENCHMARK(BM_RapidJsonParseWrite);
#endif

void PrintComparisons(const bench::CComparingReporter& Reporter)
{
    std::printf("\nComparisons (XML status %zu bytes, XML configuration %zu bytes, JSON text %zu bytes)\n",
                GetStatusXml().size(), GetConfigurationXml().size(), GetPushJson().size());
    const double dOurs = Reporter.GetNanoseconds("BM_TvxXmlParseWrite");
    const double dLibxml2 = Reporter.GetNanoseconds("BM_Libxml2ParseWrite");
    for (const char* szSuffix : {"", "Configuration"})
    {
        const double dText = Reporter.GetNanoseconds(std::string("BM_TvxXmlParseWrite") + szSuffix);
        const double dPugixml = Reporter.GetNanoseconds(std::string("BM_PugixmlParseWrite") + szSuffix);
        if (dText > 0 && dPugixml > 0)
        {
            std::printf(
                "  XML parse + write%s: ours %.0f ns, pugixml %.0f ns, ratio %.2f (goal <= %.1f): %s\n",
                *szSuffix != 0 ? " (configuration)" : " (status)", dText, dPugixml, dText / dPugixml,
                XML_GOAL_RATIO, dText / dPugixml <= XML_GOAL_RATIO ? "met" : "MISSED");
        }
    }
    if (dOurs > 0 && dLibxml2 > 0)
    {
        std::printf("  XML parse + write: ours %.0f ns, libxml2 %.0f ns, ratio %.2f (goal < 1): %s\n", dOurs,
                    dLibxml2, dOurs / dLibxml2, dOurs < dLibxml2 ? "met" : "MISSED");
    }
    for (const char* szName : {"BM_TvxXmlParseManyAttributes", "BM_PugixmlParseManyAttributes"})
    {
        const double dFew =
            Reporter.GetNanoseconds(std::string(szName) + "/" + std::to_string(FEWEST_ATTRIBUTES));
        const double dMany =
            Reporter.GetNanoseconds(std::string(szName) + "/" + std::to_string(MOST_ATTRIBUTES));
        if (dFew <= 0 || dMany <= 0)
            continue;
        const double dGrowth = (dMany / double(MOST_ATTRIBUTES)) / (dFew / double(FEWEST_ATTRIBUTES));
        std::printf("  %s: %.1f ns per attribute at %lld, %.1f ns at %lld, growth %.2f (goal <= %.1f): %s\n",
                    szName, dFew / double(FEWEST_ATTRIBUTES), static_cast<long long>(FEWEST_ATTRIBUTES),
                    dMany / double(MOST_ATTRIBUTES), static_cast<long long>(MOST_ATTRIBUTES), dGrowth,
                    ATTRIBUTE_GROWTH_GOAL, dGrowth <= ATTRIBUTE_GROWTH_GOAL ? "met" : "MISSED");
    }
    const double dJson = Reporter.GetNanoseconds("BM_TvxJsonParseWrite");
    const double dRapid = Reporter.GetNanoseconds("BM_RapidJsonParseWrite");
    if (dJson > 0 && dRapid > 0)
        std::printf("  JSON parse + write: ours %.0f ns, RapidJSON %.0f ns, ratio %.2f (goal <= %.1f): %s\n",
                    dJson, dRapid, dJson / dRapid, JSON_GOAL_RATIO,
                    dJson / dRapid <= JSON_GOAL_RATIO ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    // One plain run unless --paired_rounds asks for interleaved pairs, for a busy machine.
    return tvx::bench::RunAndComparePaired(
        argc, argv, &PrintComparisons,
        {{"BM_TvxXmlParseWrite", "BM_PugixmlParseWrite"},
         {"BM_TvxXmlParseWriteConfiguration", "BM_PugixmlParseWriteConfiguration"},
         {"BM_TvxJsonParseWrite", "BM_RapidJsonParseWrite"}},
        0);
}
