// The devices summary: round trip through message text, what a device's status, configuration and
// extension put into its entry, and the optional battery and signal items.

#include <string>

#include <gtest/gtest.h>

#include "RecordTestSupport.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/DevicesSummaryMessage.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Common start of the XPath expressions below; each test appends the steps it needs.
const std::string ROOT = "/tvx:Message/tvx:DevicesSummary/tvx:CaptureDevices";

SSummaryDeviceEntry MakeEntry(int32_t iDeviceID)
{
    SSummaryDeviceEntry Entry;
    Entry.m_iDeviceID = iDeviceID;
    // The angle brackets and the ampersand have to be escaped in the text and restored on reading,
    // or the round trip fails.
    Entry.m_wsName = L"Unit <" + std::to_wstring(iDeviceID) + L"> & co";
    // The fields are channel index, name, streaming flag and signal state. Indexes 1 and 3 differ
    // from the list positions, so a writer that used the position would be caught.
    Entry.m_VideoChannels = {{1, L"Front", true, esgsDetected}, {3, L"Back", false, esgsUnknown}};
    Entry.m_AudioChannels = {{0, L"Mic", true, esgsUnknown}};
    // An input port holds index, current value, default value and name. An output port has no
    // default value, so its name comes third.
    Entry.m_InputPorts = {{0, 1, 0, L"Door"}};
    Entry.m_OutputPorts = {{0, 0, L"Siren"}, {1, 1, L"Light"}};
    Entry.m_dPartialPower = 0.5;
    Entry.m_ecsChargingState = ecsNotCharging;
    return Entry;
}

TEST(DevicesSummaryMessageTest, RoundTrip)
{
    SDevicesSummaryMessage Summary;
    // The default-constructed third entry checks that unset optional items read back as unset,
    // beside two entries that have them.
    Summary.m_Devices = {MakeEntry(1), MakeEntry(2), SSummaryDeviceEntry()};
    const std::string sText = test::WriteRecordMessage(Summary);
    test::RunXmllint("--noout", sText);
    SDevicesSummaryMessage Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:DevicesSummary", Read));
    EXPECT_EQ(Read, Summary);
    EXPECT_EQ(Read.GetRecordType(), 12);
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:CaptureDevice"), 3);
    // The index of a summarised channel is a child element, while its signal state is an
    // attribute.
    EXPECT_EQ(test::XPathString(
                  sText, ROOT + "/tvx:CaptureDevice[1]/tvx:VideoChannels/tvx:VideoChannel[1]/tvx:Index"),
              "1");
}

TEST(DevicesSummaryMessageTest, OptionalItems)
{
    SDevicesSummaryMessage Summary;
    Summary.m_Devices = {MakeEntry(1), SSummaryDeviceEntry()};
    // Zero is a real battery level and has to be written. The value that stands for unset is -1.0,
    // so a test for nonzero would wrongly drop it.
    Summary.m_Devices[0].m_dPartialPower = 0.0;
    const std::string sText = test::WriteRecordMessage(Summary);
    const std::string sFirst = ROOT + "/tvx:CaptureDevice[1]";
    const std::string sSecond = ROOT + "/tvx:CaptureDevice[2]";
    EXPECT_EQ(test::XPathString(sText, sFirst + "/tvx:Battery/@tvx:PartialPower"), "0");
    EXPECT_EQ(test::XPathString(sText, sFirst + "/tvx:Battery/@tvx:ChargingState"), "Not Charging");
    // An unknown battery still gets its element, only without attributes.
    EXPECT_EQ(test::CountXPath(sText, sSecond + "/tvx:Battery"), 1);
    EXPECT_EQ(test::CountXPath(sText, sSecond + "/tvx:Battery/@*"), 0);
    EXPECT_EQ(test::XPathString(sText, sFirst + "/tvx:VideoChannels/tvx:VideoChannel[1]/@tvx:SignalState"),
              "Detected");
    // The second channel has the unknown state, which is expressed by leaving the attribute out.
    // The audio channel below follows the same rule.
    EXPECT_EQ(test::CountXPath(sText, sFirst + "/tvx:VideoChannels/tvx:VideoChannel[2]/@tvx:SignalState"), 0);
    EXPECT_EQ(test::CountXPath(sText, sFirst + "/tvx:AudioChannels/tvx:AudioChannel/@tvx:SignalState"), 0);

    SDevicesSummaryMessage Empty;
    const std::string sEmpty = test::WriteRecordMessage(Empty);
    EXPECT_EQ(test::CountXPath(sEmpty, ROOT), 1);
    // node() also matches text, so the container written for an empty list must hold nothing at
    // all.
    EXPECT_EQ(test::CountXPath(sEmpty, ROOT + "/node()"), 0);
}

TEST(DevicesSummaryMessageTest, MissingContainerReadsAsEmptyList)
{
    SDevicesSummaryMessage Read;
    // The entry put in beforehand must vanish, which shows that reading replaces the list even if
    // the container element is absent.
    Read.m_Devices = {MakeEntry(1)};
    ASSERT_TRUE(test::ReadRecordMessage(
        "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:DevicesSummary/></tvx:Message>",
        L"tvx:DevicesSummary", Read));
    EXPECT_TRUE(Read.m_Devices.empty());
    // Port items read from elements without their children keep their constructed values.
    ASSERT_TRUE(test::ReadRecordMessage(
        "<tvx:Message "
        "xmlns:tvx=\"urn:talvex:tvx\"><tvx:DevicesSummary><tvx:CaptureDevices><tvx:CaptureDevice "
        "tvx:DeviceID=\"8\"><tvx:InputPorts><tvx:InputPort/></tvx:InputPorts></tvx:CaptureDevice>"
        "</tvx:CaptureDevices></tvx:DevicesSummary></tvx:Message>",
        L"tvx:DevicesSummary", Read));
    // Stops the test here if the list has another size, since the lines below index into it.
    ASSERT_EQ(Read.m_Devices.size(), 1u);
    EXPECT_EQ(Read.m_Devices[0].m_iDeviceID, 8);
    ASSERT_EQ(Read.m_Devices[0].m_InputPorts.size(), 1u);
    EXPECT_EQ(Read.m_Devices[0].m_InputPorts[0], SSummaryInputPortItem());
    // The entry has no Battery element, so the level keeps the constructed value that means
    // unknown.
    EXPECT_DOUBLE_EQ(Read.m_Devices[0].m_dPartialPower, -1.0);
}

TEST(DevicesSummaryMessageTest, EntryFromStatusConfigurationAndExtension)
{
    CCaptureDeviceStatus Status;
    Status.m_iDeviceID = 4711;
    Status.m_wsName = L"Truck 7";
    Status.m_VideoChannels.resize(3);
    // Disabled channels are left out of the summary, but the remaining ones keep their position in
    // the status as index. The video entries expected below are therefore numbered 1 and 2, not 0
    // and 1.
    Status.m_VideoChannels[0].m_bEnable = false;
    Status.m_VideoChannels[1].m_wsName = L"Road";
    Status.m_VideoChannels[1].m_bStreaming = true;
    Status.m_VideoChannels[1].m_esgsSignalState = esgsMissing;
    Status.m_VideoChannels[2].m_wsName = L"Cabin";
    Status.m_AudioChannels.resize(2);
    Status.m_AudioChannels[0].m_bEnable = false;
    Status.m_AudioChannels[1].m_wsName = L"Mic";
    // Audio output channels and serial ports are present in the status, yet the expected entry
    // gets nothing from them.
    Status.m_AudioOutChannels.resize(1);
    Status.m_SerialPorts.resize(1);
    Status.m_InputPorts = {{1, L"Door"}, {0, L"Ignition"}, {1, L"Panic"}};
    Status.m_OutputPorts = {{0, L"Siren"}};
    CCaptureDeviceConfiguration Config;
    // The configuration supplies the default value of each input port. Door has value 1 and
    // default 0, giving {0, 1, 0}; Ignition has value 0 and default 1, giving {1, 0, 1}.
    Config.m_InputPorts.resize(2);
    Config.m_InputPorts[0].m_iDefaultValue = 0;
    Config.m_InputPorts[1].m_iDefaultValue = 1;
    CCaptureDeviceStatusExtension Extension;
    // Battery level and charging state come from the extension, as the status itself contributes
    // neither here.
    Extension.SetPartialPower(0.9);
    Extension.SetChargingState(ecsFull);

    SDevicesSummaryMessage Summary;
    Status.AppendToDevicesSummary(Config, Extension, Summary);
    ASSERT_EQ(Summary.m_Devices.size(), 1u);
    SSummaryDeviceEntry Expected;
    Expected.m_iDeviceID = 4711;
    Expected.m_wsName = L"Truck 7";
    Expected.m_VideoChannels = {{1, L"Road", true, esgsMissing}, {2, L"Cabin", false, esgsUnknown}};
    Expected.m_AudioChannels = {{1, L"Mic", false, esgsUnknown}};
    // The configuration knows two input ports, so the third is not summarised.
    Expected.m_InputPorts = {{0, 1, 0, L"Door"}, {1, 0, 1, L"Ignition"}};
    Expected.m_OutputPorts = {{0, 0, L"Siren"}};
    Expected.m_dPartialPower = 0.9;
    Expected.m_ecsChargingState = ecsFull;
    EXPECT_EQ(Summary.m_Devices[0], Expected);

    // A second device appends; a battery still unknown writes an empty element.
    CCaptureDeviceStatus Other;
    Other.m_iDeviceID = 5;
    Other.AppendToDevicesSummary(CCaptureDeviceConfiguration(), CCaptureDeviceStatusExtension(), Summary);
    ASSERT_EQ(Summary.m_Devices.size(), 2u);
    const std::string sText = test::WriteRecordMessage(Summary);
    test::RunXmllint("--noout", sText);
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:CaptureDevice[2]/tvx:Battery/@*"), 0);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
