// The capture-device status extension: round trip through message text, the defaults as written, the
// timestamp pair, dynamic ports and temperature readings kept by name from monitor messages, and the
// two events it follows.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordTestSupport.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MonitorMessage.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// XPath of the record element directly under the message root. The tests append child and
// attribute steps to it, so it ends without a slash.
const std::string ROOT = "/tvx:Message/tvx:CaptureDeviceStatusExtension";

// Builds a record with values picked to stress the text form: negative numbers, numbers wider than
// 32 bits, fractions and XML special characters. It also serves as a pre-filled target, where a
// test needs to see which fields a read replaces and which it keeps.
CCaptureDeviceStatusExtension MakeFull()
{
    CCaptureDeviceStatusExtension Extension;
    Extension.m_iDeviceID = 4711;
    Extension.m_dPartialPower = 0.75;
    Extension.m_ecsChargingState = ecsCharging;
    // The angle brackets, ampersand and quotes must be escaped when written as attribute or
    // element text; without that the message would not parse or the names would come back altered.
    Extension.m_DynamicInputPorts = {{1, 0, L"Door <front>"}, {-1, -1, L"Window & \"back\""}};
    Extension.m_DynamicOutputPorts = {{1, L"Siren"}};
    Extension.m_Temperatures = {{L"CPU", 61, 0}, {L"Battery", -4, 0}};
    Extension.m_bHasGlobalTime = true;
    // -5000000000 lies below the 32-bit minimum of -2147483648, so a narrowing anywhere on the way
    // to text and back changes the value.
    Extension.SetTimestampSync(-5000000000LL, 133000000000000000LL);
    // One more than the NTP time of the pair above, so mixing up the two fields, or passing the
    // value through a double, shows up in the comparison.
    Extension.m_llOnline = 133000000000000001LL;
    Extension.m_enctConnectionType = enctCellular;
    Extension.m_llStorageSize = 64000000000LL;
    Extension.m_esfsStorageFunctionalState = esfsLimited;
    return Extension;
}

// Fills the message fields that port and temperature updates use. For those types the index is a
// position hint, with -1 meaning no position. Timestamp and storage messages carry their data in
// other fields, which the caller sets on the returned message.
SMonitorMessage MakeMessage(EMonitorMessageType emmtType, const wchar_t* wszName, int32_t iIndex,
                            int32_t iValue = 0, int32_t iDefaultValue = 0)
{
    SMonitorMessage Message;
    Message.m_emmtType = emmtType;
    Message.m_wsName = wszName;
    Message.m_iIndex = iIndex;
    Message.m_iValue = iValue;
    Message.m_iDefaultValue = iDefaultValue;
    return Message;
}

// Keeps the list order, so comparing the result checks the position of each entry as well as its
// presence.
std::vector<std::wstring> InputNames(const CCaptureDeviceStatusExtension& Extension)
{
    std::vector<std::wstring> Names;
    for (const SDynamicInputPort& Port : Extension.m_DynamicInputPorts)
        Names.push_back(Port.m_wsName);
    return Names;
}

// Equality after a round trip would still hold if writer and reader shared the same wrong name or
// format. The XPath checks therefore look at the written text itself, and xmllint confirms that it
// is well formed.
TEST(CaptureDeviceStatusExtensionTest, FullRecordRoundTrips)
{
    CCaptureDeviceStatusExtension Extension = MakeFull();
    const std::string sText = test::WriteRecordMessage(Extension);
    test::RunXmllint("--noout", sText);
    CCaptureDeviceStatusExtension Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:CaptureDeviceStatusExtension", Read));
    EXPECT_EQ(Read, Extension);
    EXPECT_EQ(test::XPathString(sText, ROOT + "/tvx:Time/tvx:TimestampSync/@tvx:Timestamp"), "-5000000000");
    EXPECT_EQ(test::XPathString(sText, ROOT + "/tvx:Storage/@tvx:FunctionalState"), "Limited");
    EXPECT_EQ(test::XPathString(sText, ROOT + "/tvx:Connection/@tvx:Type"), "Cellular");
}

// Pins the text of a record that nobody has filled in. Changing an initial value in the record
// changes what is sent, and this test then fails.
TEST(CaptureDeviceStatusExtensionTest, NewRecordAsWritten)
{
    CCaptureDeviceStatusExtension Extension;
    const std::string sText = test::WriteRecordMessage(Extension);
    EXPECT_EQ(test::XPathString(sText, ROOT + "/tvx:Battery/@tvx:PartialPower"), "-1");
    EXPECT_EQ(test::XPathString(sText, ROOT + "/tvx:Battery/@tvx:ChargingState"), "Unknown");
    EXPECT_EQ(test::XPathString(sText, ROOT + "/tvx:Time/@tvx:Online"), "0");
    EXPECT_EQ(test::XPathString(sText, ROOT + "/tvx:Connection/@tvx:Type"), "Unknown");
    // An unset timestamp pair is expressed by leaving its element out, whereas the list containers
    // below are written even when they hold no entries.
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:Time/tvx:TimestampSync"), 0);
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:DynamicInputPorts"), 1);
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:Temperatures"), 1);
}

// Reads a sparse message into a filled record, because reading into a new one could not tell a
// reset field from a field that was left alone.
TEST(CaptureDeviceStatusExtensionTest, ReadingWithoutTimestampPairInvalidatesIt)
{
    CCaptureDeviceStatusExtension Read = MakeFull();
    ASSERT_TRUE(test::ReadRecordMessage(
        "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:CaptureDeviceStatusExtension>"
        "<tvx:Time tvx:Online=\"5\"/></tvx:CaptureDeviceStatusExtension></tvx:Message>",
        L"tvx:CaptureDeviceStatusExtension", Read));
    // The start values 1 and 2 differ from each other and from the pair in the filled record, so
    // the checks below prove that a failed get does not write to its output arguments.
    int64_t llTimestamp = 1, llNTPTime = 2;
    EXPECT_FALSE(Read.GetTimestampSync(llTimestamp, llNTPTime));
    EXPECT_EQ(llTimestamp, 1);
    EXPECT_EQ(llNTPTime, 2);
    EXPECT_EQ(Read.m_llOnline, 5);
    // Lists without their containers read empty; scalars without their items stay.
    EXPECT_TRUE(Read.m_DynamicInputPorts.empty());
    EXPECT_TRUE(Read.m_Temperatures.empty());
    EXPECT_DOUBLE_EQ(Read.m_dPartialPower, 0.75);
    EXPECT_TRUE(Read.HasGlobalTime());
}

// The pair getter reports false until a pair has been set, which is how callers tell a missing
// pair from one holding zeros.
TEST(CaptureDeviceStatusExtensionTest, Accessors)
{
    CCaptureDeviceStatusExtension Extension;
    int64_t llTimestamp = 0, llNTPTime = 0;
    EXPECT_FALSE(Extension.GetTimestampSync(llTimestamp, llNTPTime));
    Extension.SetTimestampSync(10, 20);
    EXPECT_TRUE(Extension.GetTimestampSync(llTimestamp, llNTPTime));
    EXPECT_EQ(llTimestamp, 10);
    EXPECT_EQ(llNTPTime, 20);
    // The result tells whether the stored value changed: going from the initial 0 to 7 gives true,
    // and setting 7 again gives false.
    EXPECT_TRUE(Extension.SetOnlineTime(7));
    EXPECT_FALSE(Extension.SetOnlineTime(7));
    Extension.SetPartialPower(0.5);
    Extension.SetChargingState(ecsFull);
    EXPECT_DOUBLE_EQ(Extension.GetPartialPower(), 0.5);
    EXPECT_EQ(Extension.GetChargingState(), ecsFull);
}

// Follows one list through definitions and removals. Each step depends on the entries left by the
// one before, so steps cannot be reordered or dropped without adjusting the later expectations.
TEST(CaptureDeviceStatusExtensionTest, DynamicInputPortsByName)
{
    CCaptureDeviceStatusExtension Extension;
    // With the hint -1 a new entry goes to its place by name: B, then A before it, then C at the
    // end, giving A, B, C.
    for (const wchar_t* wszName : {L"B", L"A", L"C"})
        EXPECT_TRUE(Extension.UpdateFromMonitorMessage(
            MakeMessage(emmtDynamicInputPortDefinition, wszName, -1, 0, 0)));
    EXPECT_EQ(InputNames(Extension), (std::vector<std::wstring>{L"A", L"B", L"C"}));

    // The same values again change nothing; new values change the entry in place.
    EXPECT_FALSE(
        Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicInputPortDefinition, L"A", 7, 0, 0)));
    // Value 1 replaces 0 under the same name, so the update reports a change but adds no second
    // entry.
    EXPECT_TRUE(
        Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicInputPortDefinition, L"A", -1, 1, 0)));
    EXPECT_EQ(InputNames(Extension), (std::vector<std::wstring>{L"A", L"B", L"C"}));
    EXPECT_EQ(Extension.m_DynamicInputPorts[0].m_iValue, 1);
    // A has value 1 against a default of 0, while B and C have 0 for both, which leaves one active
    // port.
    EXPECT_EQ(Extension.CountActiveDynamicInputPorts(), 1);

    // A hint inside the list places a new entry there.
    EXPECT_TRUE(
        Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicInputPortDefinition, L"Z", 1, 0, 0)));
    // Hint 1 puts Z between A and B. The hint wins over the order by name, so the list must not be
    // assumed to be sorted.
    EXPECT_EQ(InputNames(Extension), (std::vector<std::wstring>{L"A", L"Z", L"B", L"C"}));
    // An empty name changes nothing.
    EXPECT_FALSE(
        Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicInputPortDefinition, L"", 0, 5, 5)));
    EXPECT_EQ(Extension.m_DynamicInputPorts.size(), 4u);

    // Removal: at the hint when the name matches there, else the first of that name, else nothing.
    EXPECT_TRUE(Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicInputPortRemoved, L"B", 0)));
    // Hint 0 points at A, whose name does not match, so the lookup falls back to the name and
    // removes B from index 2.
    EXPECT_EQ(InputNames(Extension), (std::vector<std::wstring>{L"A", L"Z", L"C"}));
    // A removal message reports true even if no entry matches. Here neither the unknown name nor
    // the empty one removes anything, as the unchanged size of 3 shows.
    EXPECT_TRUE(Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicInputPortRemoved, L"Q", 99)));
    EXPECT_TRUE(Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicInputPortRemoved, L"", 0)));
    EXPECT_EQ(Extension.m_DynamicInputPorts.size(), 3u);
}

// Output ports and temperatures share the handling by name but differ in what they report for an
// empty name: true for an output port definition, false for a temperature reading.
TEST(CaptureDeviceStatusExtensionTest, OutputPortsAndTemperatures)
{
    CCaptureDeviceStatusExtension Extension;
    // An output port definition reports a change even with an empty name.
    EXPECT_TRUE(Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicOutputPortDefinition, L"", 0, 1)));
    EXPECT_TRUE(Extension.m_DynamicOutputPorts.empty());
    // Hint 3 lies beyond the end of the empty list, and the entry is still added.
    EXPECT_TRUE(
        Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicOutputPortDefinition, L"Siren", 3, 1)));
    ASSERT_EQ(Extension.m_DynamicOutputPorts.size(), 1u);
    EXPECT_EQ(Extension.m_DynamicOutputPorts[0].m_iValue, 1);
    EXPECT_TRUE(Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicOutputPortRemoved, L"Siren", 5)));
    EXPECT_TRUE(Extension.m_DynamicOutputPorts.empty());

    EXPECT_TRUE(
        Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicTemperatureReading, L"CPU", -1, 30)));
    // A new reading under a known name moves the old value into the previous value: 30 is kept
    // there and 31 becomes current.
    EXPECT_TRUE(
        Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicTemperatureReading, L"CPU", -1, 31)));
    ASSERT_EQ(Extension.m_Temperatures.size(), 1u);
    EXPECT_EQ(Extension.m_Temperatures[0].m_iValue, 31);
    EXPECT_EQ(Extension.m_Temperatures[0].m_iPreviousValue, 30);
    // Repeating 31 is not a change, so the previous value is not overwritten with the current one.
    EXPECT_FALSE(
        Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicTemperatureReading, L"CPU", 0, 31)));
    EXPECT_FALSE(Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicTemperatureReading, L"", 0, 31)));
    EXPECT_TRUE(
        Extension.UpdateFromMonitorMessage(MakeMessage(emmtDynamicTemperatureReadingRemoved, L"CPU", -1)));
    EXPECT_TRUE(Extension.m_Temperatures.empty());
}

TEST(CaptureDeviceStatusExtensionTest, TimestampStorageAndOtherMessages)
{
    CCaptureDeviceStatusExtension Extension;
    // Name and index have no part in this message; the two time fields set next carry the data,
    // with different values so that a swap would be noticed.
    SMonitorMessage Sync = MakeMessage(emmtDeviceTimestampSync, L"", 0);
    Sync.m_llNTPTime = 200;
    Sync.m_llTimestamp = 100;
    EXPECT_TRUE(Extension.UpdateFromMonitorMessage(Sync));
    int64_t llTimestamp = 0, llNTPTime = 0;
    EXPECT_TRUE(Extension.GetTimestampSync(llTimestamp, llNTPTime));
    EXPECT_EQ(llTimestamp, 100);
    EXPECT_EQ(llNTPTime, 200);
    SMonitorMessage Storage = MakeMessage(emmtDeviceStorageConditions, L"", 0);
    // 2 to the power of 40 does not fit in 32 bits, so a size cut to an int would read as 0.
    Storage.m_llSize = 1LL << 40;
    Storage.m_esfsFunctionalState = esfsFaulty;
    EXPECT_TRUE(Extension.UpdateFromMonitorMessage(Storage));
    EXPECT_EQ(Extension.m_llStorageSize, 1LL << 40);
    EXPECT_EQ(Extension.m_esfsStorageFunctionalState, esfsFaulty);

    const CCaptureDeviceStatusExtension Before = Extension;
    // Walks the raw numbers 0 to 39 instead of named types, so a type that starts to alter the
    // record by accident is caught.
    for (int iType = 0; iType < 40; ++iType)
    {
        // Skips eight numbers, as many as the message types that the tests here expect to be
        // handled. The condition depends on the numbering of the enumeration and must be kept in
        // step with it when a handled type is added or moved.
        if ((iType >= 17 && iType <= 22) || iType == 24 || iType == 31)
            continue;
        // Name A and value 1 would create a port or a reading if the type were treated as one, so
        // the comparison with the earlier copy has something to detect.
        EXPECT_FALSE(Extension.UpdateFromMonitorMessage(
            MakeMessage(static_cast<EMonitorMessageType>(iType), L"A", 0, 1)));
    }
    EXPECT_EQ(Extension, Before);
}

// The result of an event update means that the record changed, not that the event type is known: a
// repeated event gives false just like an unrelated one.
TEST(CaptureDeviceStatusExtensionTest, Events)
{
    CCaptureDeviceStatusExtension Extension;
    SCaptureDeviceEvent Event;
    Event.m_eetType = eetGlobalTimeSupport;
    Event.m_llValue = 0;
    EXPECT_FALSE(Extension.UpdateFromEvent(Event));
    // The low 32 bits of this value are zero. Narrowing it to an int before testing for non-zero
    // would turn support into no support.
    Event.m_llValue = 1LL << 32;
    EXPECT_TRUE(Extension.UpdateFromEvent(Event));
    EXPECT_TRUE(Extension.HasGlobalTime());
    EXPECT_FALSE(Extension.UpdateFromEvent(Event));

    Event.m_eetType = eetLimitedDeviceAvailability;
    Event.m_llValue = 133000000000000000LL;
    EXPECT_TRUE(Extension.UpdateFromEvent(Event));
    EXPECT_EQ(Extension.m_llOnline, 133000000000000000LL);
    EXPECT_FALSE(Extension.UpdateFromEvent(Event));

    // The value from the previous event stays in place; this type is ignored whatever value it
    // carries.
    Event.m_eetType = eetDeviceConnected;
    EXPECT_FALSE(Extension.UpdateFromEvent(Event));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
