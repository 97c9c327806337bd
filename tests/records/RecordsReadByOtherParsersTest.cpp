// Every record as other XML parsers read it: records of every kind and type are filled with hostile
// texts (leading and trailing blanks, CR, LF and TAB, the special characters, C1 controls, characters
// beyond the Basic Multilingual Plane), written, and read back by xmllint, by python3's xml.etree and
// by our own parser, which must all see the same elements, attributes and texts.

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordSamples.h"
#include "RecordTestSupport.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlNode.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/DevicesSummaryMessage.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"
#include "records/SoftwareUpdatesConfiguration.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Texts that XML 1.0 can carry; the C0 controls it cannot (not even as references) are left to the
// unit tests of our own parser.
const wchar_t* const HOSTILE_TEXTS[] = {
    L" lead",
    L"\t\r\n mixed \r\n",
    L"trail ",
    L"<&>\"'",
    L"]]>",
    (L"a\x7F\x85\x9F"
     L"b"), // split so that the escape ends before the b
    L"\xE9\U0001F600",
    L"   ",
    L"line1\nline2\r",
    L"\x2028\xFFFD",
};

// Every record kind, most of them in every type, with most of their items set.
struct SAllRecords
{
    std::vector<SCaptureDeviceCommand> m_Commands;
    std::vector<SMaintenanceMessage> m_MaintenanceMessages;
    std::vector<SMonitorMessage> m_MonitorMessages;
    SCaptureDeviceEvent m_Event;
    CCaptureDeviceStatus m_Status = test::MakeFullStatus();
    CCaptureDeviceConfiguration m_Configuration;
    CCaptureDeviceRules m_Rules;
    CCaptureDeviceStatusExtension m_Extension;
    SDevicesSummaryMessage m_Summary;
    CMonitorIdentification m_Identification;
    CMediaRecorderConfiguration m_Recorder;
    CSoftwareUpdatesConfiguration m_Updates;

    SAllRecords()
    {
        for (int iType = 1; iType <= 114; ++iType)
            m_Commands.push_back(test::MakeFullCommand(iType));
        for (int iType = 1; iType <= 27; ++iType)
        {
            m_MaintenanceMessages.emplace_back();
            m_MaintenanceMessages.back().m_emntType = static_cast<EMaintenanceMessageType>(iType);
        }
        for (int iType = 1; iType <= 39; ++iType)
        {
            m_MonitorMessages.emplace_back();
            m_MonitorMessages.back().m_emmtType = static_cast<EMonitorMessageType>(iType);
        }
        m_Event.m_eetType = eetUserEvent;
        m_Configuration.m_PtzEngines.resize(1);
        m_Configuration.m_InputPorts.resize(1);
        m_Configuration.m_OutputPorts.resize(1);
        m_Configuration.m_WebInterfaces.resize(1);
        m_Configuration.m_DiagnosticChannels.resize(1);
        m_Configuration.m_DeviceControls.resize(1);
        m_Rules.m_MediaOutputStreams.resize(1);
        m_Rules.m_MediaInputStreams.resize(1);
        m_Rules.m_TemperatureLimits.resize(1);
        m_Extension.m_DynamicInputPorts.resize(1);
        m_Extension.m_DynamicOutputPorts.resize(1);
        m_Extension.m_Temperatures.resize(1);
        m_Summary.m_Devices.resize(1);
    }

    std::vector<IXMLAble*> Records()
    {
        std::vector<IXMLAble*> Result;
        for (SCaptureDeviceCommand& Command : m_Commands)
            Result.push_back(&Command);
        for (SMaintenanceMessage& Message : m_MaintenanceMessages)
            Result.push_back(&Message);
        for (SMonitorMessage& Message : m_MonitorMessages)
            Result.push_back(&Message);
        for (IXMLAble* pRecord :
             std::initializer_list<IXMLAble*>{&m_Event, &m_Status, &m_Configuration, &m_Rules, &m_Extension,
                                              &m_Summary, &m_Identification, &m_Recorder, &m_Updates})
            Result.push_back(pRecord);
        return Result;
    }
};

// Sets every attribute (but namespace declarations) and the text of every element without children
// to the hostile texts in turn.
void MakeValuesHostile(const XmlElement& Root)
{
    size_t iNext = 0;
    const auto Next = [&]() { return HOSTILE_TEXTS[iNext++ % std::size(HOSTILE_TEXTS)]; };
    std::vector<SXMLNode*> Pending = {Root.GetNode()};
    while (!Pending.empty())
    {
        SXMLNode* pNode = Pending.back();
        Pending.pop_back();
        std::vector<std::wstring> Names;
        for (uint32_t i = 0; i < pNode->m_uiAttributeCount; ++i)
            Names.emplace_back(pNode->m_pAttributes[i].m_Name.Wide());
        for (const std::wstring& wsName : Names)
        {
            if (wsName.rfind(L"xmlns", 0) != 0)
                pNode->SetAttribute(wsName, Next());
        }
        if (pNode->m_pFirstChild == nullptr)
            XmlElement(pNode).SetText(Next());
        for (SXMLNode* pChild = pNode->m_pFirstChild; pChild != nullptr; pChild = pChild->m_pNextSibling)
            Pending.push_back(pChild);
    }
}

// One line per element in document order: depth, "{uri}local" name, attributes sorted by that name
// ("xmlns" declarations left out) and the whole text of the element, every character outside
// printable ASCII (and '"', '\' and '|') as \U followed by six hex digits. The same form as the
// python3 script below prints.
std::string Escape(std::wstring_view Text)
{
    std::string sResult;
    char szCode[16];
    for (const wchar_t wcCharacter : Text)
    {
        const uint32_t uiCode = static_cast<uint32_t>(wcCharacter);
        if (uiCode >= 0x20 && uiCode < 0x7F && uiCode != '"' && uiCode != '\\' && uiCode != '|')
        {
            sResult.push_back(static_cast<char>(uiCode));
            continue;
        }
        std::snprintf(szCode, sizeof(szCode), "\\U%06x", uiCode);
        sResult += szCode;
    }
    return sResult;
}

std::string ExpandedName(const SXMLNode* pScope, std::wstring_view Name, bool bAttribute)
{
    const size_t iColon = Name.find(L':');
    if (iColon == std::wstring_view::npos && bAttribute)
        return Escape(Name);
    std::string_view Uri;
    pScope->ResolvePrefix(
        WideToUtf8(
            std::wstring(iColon == std::wstring_view::npos ? std::wstring_view() : Name.substr(0, iColon))),
        Uri);
    const std::wstring_view Local = iColon == std::wstring_view::npos ? Name : Name.substr(iColon + 1);
    return Uri.empty() ? Escape(Local) : "{" + Escape(Utf8ToWide(std::string(Uri))) + "}" + Escape(Local);
}

std::string DescribeOurs(const XmlElement& Root)
{
    std::string sResult;
    std::vector<std::pair<const SXMLNode*, int>> Pending = {{Root.GetNode(), 0}};
    while (!Pending.empty())
    {
        const auto [pNode, iDepth] = Pending.back();
        Pending.pop_back();
        std::vector<std::string> Attributes;
        for (uint32_t i = 0; i < pNode->m_uiAttributeCount; ++i)
        {
            const SXmlAttribute& Attribute = pNode->m_pAttributes[i];
            const std::wstring Name = Attribute.m_Name.Wide();
            if (Name == L"xmlns" || Name.rfind(L"xmlns:", 0) == 0)
                continue;
            Attributes.push_back(ExpandedName(pNode, Name, true) + "=\"" + Escape(Attribute.m_Value.Wide()) +
                                 "\"");
        }
        std::sort(Attributes.begin(), Attributes.end());
        sResult += std::to_string(iDepth) + "|" + ExpandedName(pNode, pNode->m_Name.Wide(), false);
        for (const std::string& sAttribute : Attributes)
            sResult += "|" + sAttribute;
        sResult += "|\"" + Escape(pNode->m_Text.Wide()) + "\"\n";
        std::vector<const SXMLNode*> Children;
        for (const SXMLNode* pChild = pNode->m_pFirstChild; pChild != nullptr;
             pChild = pChild->m_pNextSibling)
            Children.push_back(pChild);
        for (auto it = Children.rbegin(); it != Children.rend(); ++it)
            Pending.push_back({*it, iDepth + 1});
    }
    return sResult;
}

const char PYTHON_DESCRIBER[] = R"(
import sys
import xml.etree.ElementTree as ET

def escape(text):
    return ''.join(c if 0x20 <= ord(c) < 0x7f and c not in '"\\|' else '\\U%06x' % ord(c) for c in text)

def describe(element, depth, out):
    attributes = sorted(escape(name) + '="' + escape(value) + '"' for name, value in element.attrib.items())
    text = (element.text or '') + ''.join(child.tail or '' for child in element)
    out.append('|'.join([str(depth), escape(element.tag)] + attributes + ['"' + escape(text) + '"']))
    for child in element:
        describe(child, depth + 1, out)

lines = []
describe(ET.parse(sys.argv[1]).getroot(), 0, lines)
sys.stdout.write(''.join(line + '\n' for line in lines))
)";

TEST(RecordsReadByOtherParsersTest, HostileValuesReadTheSameEverywhere)
{
    if (!test::HasProgram("xmllint") || !test::HasProgram("python3"))
        GTEST_SKIP() << "xmllint or python3 is not installed";

    // Written once with ordinary values, made hostile as text, and read into each record: the records
    // then hold the hostile texts in every text field, which they write again.
    SAllRecords Originals;
    test::SMessageDocument Written;
    for (IXMLAble* pRecord : Originals.Records())
        pRecord->ToXML(Written.m_Root);
    MakeValuesHostile(Written.m_Root);
    SAllRecords Hostile = Originals;
    {
        const std::vector<IXMLAble*> Records = Hostile.Records();
        size_t i = 0;
        for (XmlElement Child = Written.m_Root.GetFirstChild(); Child.IsValid() && i < Records.size();
             Child = Child.GetNextSibling())
            Records[i++]->FromXML(Child);
        ASSERT_EQ(i, Records.size());
    }
    test::SMessageDocument Rewritten;
    for (IXMLAble* pRecord : Hostile.Records())
        pRecord->ToXML(Rewritten.m_Root);
    const std::string sText = Rewritten.Text();
    for (const char* szHostile : {" lead", "]]&gt;", "trail "})
        ASSERT_NE(sText.find(szHostile), std::string::npos) << szHostile;

    test::RunXmllint("--noout", sText);

    XmlDocument Ours;
    const XmlElement OurRoot = Ours.LoadFromText(sText.data(), sText.size());
    ASSERT_TRUE(OurRoot.IsValid());
    const std::string sOurs = DescribeOurs(OurRoot);
    EXPECT_EQ(sOurs, DescribeOurs(Rewritten.m_Root)); // our parser reads what the tree held

    const test::CTemporaryTextFile Script(PYTHON_DESCRIBER);
    const test::CTemporaryTextFile Document(sText);
    int iStatus = 0;
    const std::string sPython =
        test::RunCommand("python3 " + Script.Path() + " " + Document.Path() + " 2>&1", iStatus);
    ASSERT_EQ(iStatus, 0) << sPython;
    EXPECT_EQ(sPython, sOurs);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
