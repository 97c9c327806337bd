/*
 * These tests cover a map that keeps the last five locations of each device in a ring and writes
 * the newest ones as an XML summary. The first tests read the rings directly. The summary tests
 * fill the map, a fake source of statuses and a table of access levels, let the map combine the
 * three into a document, and read it back from a temporary file with xmllint, so the XML is judged
 * by a separate parser. Expected dates come mostly from date(1) for the same reason.
 */
#include "manager/devices/DeviceLocationsMap.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/DateTime.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/XmlDocument.h"
#include "manager/devices/HasLastDeviceStatus.h"
#include "manager/monitors/AccessRightsTable.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/foundation/CommaLocaleTest.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/manager/NoDeviceRecords.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Statuses by device; a device without an entry has no status yet.
class CStatusSource : public test::CNoDeviceRecords
{
public:
    // Adding an ID again overwrites its earlier status. Empty names still make an entry, and
    // having an entry is what counts as having a status.
    void Add(int32_t iDeviceID, const std::wstring& wsName, const std::wstring& wsIMEI)
    {
        CCaptureDeviceStatus& Status = m_Statuses[iDeviceID];
        Status.m_iDeviceID = iDeviceID;
        Status.m_wsName = wsName;
        Status.m_wsIMEI = wsIMEI;
    }
    // Leaves Status untouched when the device has no entry, so the caller must check the result
    // first.
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& Status) override
    {
        const auto Found = m_Statuses.find(iDeviceID);
        if (Found == m_Statuses.end())
            return false;
        Status = Found->second;
        return true;
    }

private:
    std::map<int32_t, CCaptureDeviceStatus> m_Statuses;
};

// The longitude is derived from the latitude with opposite sign and half the size, so swapped
// coordinates would show. The time 1234 is filled in even when uiFlags does not declare it, which
// lets a test see whether the flag is obeyed.
SLocationInfo MakeLocation(uint32_t uiDeviceId, uint32_t uiFlags, double dLatitude)
{
    SLocationInfo Location;
    Location.m_uiDeviceId = uiDeviceId;
    Location.m_uiFlags = uiFlags;
    Location.m_dLatitude = dLatitude;
    Location.m_dLongitude = -dLatitude / 2;
    Location.m_ui64Time = 1234;
    return Location;
}

// The latitude serves as a serial number for each location, so a slot's content tells which call
// filled it.
TEST(DeviceLocationsMapTest, TheSixthLocationOverwritesTheFirst)
{
    CDeviceLocationsMap Map;
    bool bCreated = false;
    for (int i = 0; i < 5; ++i)
    {
        Map.SetDeviceLocation(MakeLocation(7, LOCATION_TIME_PRESENT, i), bCreated);
        // Only the first location of a device creates its ring; later ones report false.
        EXPECT_EQ(bCreated, i == 0) << i;
    }
    SDeviceLocationsRing Ring;
    ASSERT_TRUE(Map.GetDeviceRing(7, Ring));
    EXPECT_EQ(Ring.m_iNewest, 4);
    EXPECT_EQ(Ring.m_iOldest, 0);
    Map.SetDeviceLocation(MakeLocation(7, LOCATION_TIME_PRESENT, 5), bCreated);
    EXPECT_FALSE(bCreated);
    ASSERT_TRUE(Map.GetDeviceRing(7, Ring));
    // Slots 0 to 4 are full, so location 5 goes into slot 0 and the oldest index moves on to slot
    // 1, which holds location 1.
    EXPECT_EQ(Ring.m_iNewest, 0);
    EXPECT_EQ(Ring.m_iOldest, 1);
    EXPECT_EQ(Ring.m_iCount, 6);
    EXPECT_EQ(Ring.m_Entries[0].m_dLatitude, 5);
    EXPECT_EQ(Ring.m_Entries[1].m_dLatitude, 1);
    // Four more wrap the oldest index too; the count is not capped.
    for (int i = 6; i < 10; ++i)
        Map.SetDeviceLocation(MakeLocation(7, LOCATION_TIME_PRESENT, i), bCreated);
    ASSERT_TRUE(Map.GetDeviceRing(7, Ring));
    // Locations 6 to 9 fill slots 1 to 4. The oldest index moves with them and wraps to slot 0,
    // where location 5 is now the oldest of the five. Since the count runs on to 10, it must not
    // be used as the number of filled slots.
    EXPECT_EQ(Ring.m_iNewest, 4);
    EXPECT_EQ(Ring.m_iOldest, 0);
    EXPECT_EQ(Ring.m_iCount, 10);
    SLocationInfo Newest;
    ASSERT_TRUE(Map.GetDeviceLocation(7, Newest));
    EXPECT_EQ(Newest.m_dLatitude, 9);
}

// The map itself adds LOCATION_FIRST when it hands out a location, as the caller never sets it
// here. The flag holds while the device has a single location and is gone with the second.
TEST(DeviceLocationsMapTest, OnlyTheOnlyLocationIsMarkedFirst)
{
    CDeviceLocationsMap Map;
    SLocationInfo Location;
    EXPECT_FALSE(Map.GetDeviceLocation(3, Location));
    bool bCreated = false;
    Map.SetDeviceLocation(MakeLocation(3, LOCATION_TIME_PRESENT, 1), bCreated);
    ASSERT_TRUE(Map.GetDeviceLocation(3, Location));
    EXPECT_TRUE(Location.m_uiFlags & LOCATION_FIRST);
    Map.SetDeviceLocation(MakeLocation(3, LOCATION_TIME_PRESENT, 2), bCreated);
    ASSERT_TRUE(Map.GetDeviceLocation(3, Location));
    EXPECT_FALSE(Location.m_uiFlags & LOCATION_FIRST);
    // Rings stay until the map is cleared.
    Map.Clear();
    EXPECT_FALSE(Map.GetDeviceLocation(3, Location));
}

// Both locations carry 1234 in the time field, but only the second has the flag that makes it
// valid. The first must get a time between the two readings taken around the call, which tests the
// current time without a fake clock.
TEST(DeviceLocationsMapTest, ALocationWithoutTimeTakesTheCurrentOne)
{
    CDeviceLocationsMap Map;
    bool bCreated = false;
    const uint64_t uiBefore = GetSystemTimeMicroseconds();
    Map.SetDeviceLocation(MakeLocation(1, 0, 1), bCreated);
    const uint64_t uiAfter = GetSystemTimeMicroseconds();
    Map.SetDeviceLocation(MakeLocation(2, LOCATION_TIME_PRESENT, 1), bCreated);
    SLocationInfo Location;
    ASSERT_TRUE(Map.GetDeviceLocation(1, Location));
    EXPECT_GE(Location.m_ui64Time, uiBefore);
    EXPECT_LE(Location.m_ui64Time, uiAfter);
    ASSERT_TRUE(Map.GetDeviceLocation(2, Location));
    EXPECT_EQ(Location.m_ui64Time, 1234u);
}

// Runs xmllint over the document; gives the tool's output (or its complaint).
class CSummaryFixture
{
public:
    // The root is made once and the summary goes beneath it, so each test uses a new fixture and
    // writes once.
    CSummaryFixture() { m_Root = m_Document.CreateRoot(L"tvx:Message", TVX_NAMESPACE_URI); }

    // Must run before Lint, which reads the file written here. The null argument means that there
    // is no signed-in viewer, so the access table decides what is listed.
    std::string Write(CDeviceLocationsMap& Map, CStatusSource& Source, CAccessRightsTable& Table)
    {
        Map.WriteLocationsSummary(&Source, nullptr, &Table, m_Root);
        std::string sText;
        m_Document.ToUtf8Text(sText);
        test::WriteWholeFile(m_Folder.Narrow("summary.xml"),
                             std::vector<uint8_t>(sText.begin(), sText.end()));
        return sText;
    }
    // piExit may stay null when only the output matters.
    std::string Lint(const std::string& sArguments, int* piExit = nullptr)
    {
        std::string sOutput =
            test::RunShell("xmllint " + sArguments + " " + m_Folder.Narrow("summary.xml"), piExit);
        // Some versions of xmllint end a value with a line break.
        if (!sOutput.empty() && sOutput.back() == '\n')
            sOutput.pop_back();
        return sOutput;
    }
    // The attribute of the n-th (from 1) "tvx:DeviceLocation", found by xmllint.
    std::string Attribute(int iIndex, const char* szName)
    {
        // local-name() avoids having to register the tvx prefix with xmllint. string() of a
        // missing node is empty, so a result of "" means that the attribute is absent or empty;
        // the two can't be told apart here.
        return Lint("--xpath \"string((//*[local-name()='DeviceLocation'])[" + std::to_string(iIndex) +
                    "]/@*[local-name()='" + szName + "'])\"");
    }

private:
    test::CTemporaryDirectory m_Folder;
    XmlDocument m_Document;
    XmlElement m_Root;
};

class LocationsSummaryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the tests may rely on the tool
        // being there.
        if (!test::HasProgram("xmllint"))
            GTEST_SKIP() << "xmllint is not installed";
        // Devices seen without a signed-in user: allowed, at "Passive" or better by default.
        m_Table.SetAllowUnlistedUsers(true);
        m_Table.SetDefaultLevel(LOCATION_ACCESS_LEVEL);
    }

    CDeviceLocationsMap m_Map;
    CStatusSource m_Source;
    CAccessRightsTable m_Table;
};

// Devices go in as 30, 10, 20, 25, 5 and come out as 5, 10, 30. Device 20 drops out for want of a
// status and 25 for its access level, while 5 stays in the list although it has no position.
TEST_F(LocationsSummaryTest, ListsSeenDevicesWithStatusInAscendingOrder)
{
    bool bCreated = false;
    const uint32_t uiAll =
        LOCATION_POSITION_PRESENT | LOCATION_ALTITUDE_PRESENT | LOCATION_GLOBAL_TIME_PRESENT;
    SLocationInfo Location = MakeLocation(30, uiAll, 48.1234567);
    Location.m_dAltitude = 512.25;
    Location.m_uiExtraValue = 1700000000;
    m_Map.SetDeviceLocation(Location, bCreated);
    m_Map.SetDeviceLocation(MakeLocation(10, LOCATION_POSITION_PRESENT, -33.5), bCreated);
    m_Map.SetDeviceLocation(MakeLocation(20, LOCATION_POSITION_PRESENT, 1), bCreated); // no status
    m_Map.SetDeviceLocation(MakeLocation(25, LOCATION_POSITION_PRESENT, 2), bCreated); // not allowed
    m_Map.SetDeviceLocation(MakeLocation(5, 0, 3), bCreated);                          // no position
    m_Source.Add(30, L"Van <3> & \"co\"", L"356938035643809");
    m_Source.Add(10, L"", L"");
    m_Source.Add(25, L"Hidden", L"");
    m_Source.Add(5, L"Still", L"");
    // One level below the required one. A device's own entry overrides the default level set in
    // SetUp.
    m_Table.AddDeviceLevel(25, LOCATION_ACCESS_LEVEL - 1);

    CSummaryFixture Summary;
    Summary.Write(m_Map, m_Source, m_Table);
    int iExit = -1;
    // With --noout the tool prints nothing for a well-formed document. The exit code starts at -1,
    // so the 0 must come from the tool.
    EXPECT_EQ(Summary.Lint("--noout", &iExit), "");
    EXPECT_EQ(iExit, 0);
    EXPECT_EQ(
        Summary.Lint("--xpath \"count(//*[local-name()='LocationsSummary']/*[local-name()='DeviceLocations']"
                     "/*[local-name()='DeviceLocation'])\""),
        "3");
    EXPECT_EQ(Summary.Attribute(1, "DeviceID"), "5");
    EXPECT_EQ(Summary.Attribute(2, "DeviceID"), "10");
    EXPECT_EQ(Summary.Attribute(3, "DeviceID"), "30");

    EXPECT_EQ(Summary.Attribute(1, "Name"), "Still");
    // Without LOCATION_POSITION_PRESENT the coordinate is left out, although the record holds the
    // latitude 3.
    EXPECT_EQ(Summary.Attribute(1, "Latitude"), "");
    EXPECT_EQ(Summary.Attribute(2, "Name"), "");
    EXPECT_EQ(Summary.Attribute(2, "Latitude"), "-33.500000");
    EXPECT_EQ(Summary.Attribute(2, "Longitude"), "16.750000");
    EXPECT_EQ(Summary.Attribute(2, "Height"), "");
    EXPECT_EQ(Summary.Attribute(2, "GlobalDate"), "");

    // The characters that mean something in XML come back unchanged, so they were escaped when
    // written.
    EXPECT_EQ(Summary.Attribute(3, "Name"), "Van <3> & \"co\"");
    EXPECT_EQ(Summary.Attribute(3, "IMEI"), "356938035643809");
    // Coordinates are rounded to six decimals: 48.1234567 becomes 48.123457, and its longitude
    // -24.06172835 becomes -24.061728. The height is written without padding zeros.
    EXPECT_EQ(Summary.Attribute(3, "Latitude"), "48.123457");
    EXPECT_EQ(Summary.Attribute(3, "Longitude"), "-24.061728");
    EXPECT_EQ(Summary.Attribute(3, "Height"), "512.25");
    // The same instant as date(1) gives it in UTC.
    EXPECT_EQ(Summary.Attribute(3, "GlobalDate"),
              test::RunCommand("date -u -d @1700000000 +%Y/%m/%d | tr -d '\\n'"));
    EXPECT_EQ(Summary.Attribute(3, "GlobalTime"),
              test::RunCommand("date -u -d @1700000000 +%H:%M:%S | tr -d '\\n'"));
}

TEST_F(LocationsSummaryTest, GlobalTimeStartsAtTheSecondDay)
{
    struct SCase
    {
        uint32_t m_uiExtra;
        bool m_bWritten;
    };
    // 86400 seconds is one full day, and the first value that gets written. The last case is the
    // largest 32-bit value; read as signed it would be -1, so it shows that the seconds are taken
    // as unsigned.
    const SCase Cases[] = {{86399, false}, {86400, true}, {86401, true}, {0xFFFFFFFFu, true}};
    bool bCreated = false;
    int32_t iDevice = 1;
    for (const SCase& Case : Cases)
    {
        // IDs rise from 1 and the summary is sorted by ID, so case i is found at element i + 1.
        SLocationInfo Location =
            MakeLocation(static_cast<uint32_t>(iDevice), LOCATION_GLOBAL_TIME_PRESENT, 0);
        Location.m_uiExtraValue = Case.m_uiExtra;
        m_Map.SetDeviceLocation(Location, bCreated);
        m_Source.Add(iDevice, L"", L"");
        ++iDevice;
    }
    CSummaryFixture Summary;
    Summary.Write(m_Map, m_Source, m_Table);
    for (size_t i = 0; i < std::size(Cases); ++i)
    {
        const std::string sSeconds = std::to_string(Cases[i].m_uiExtra);
        const std::string sDate =
            Cases[i].m_bWritten ? test::RunCommand("date -u -d @" + sSeconds + " +%Y/%m/%d | tr -d '\\n'")
                                : "";
        const std::string sTime =
            Cases[i].m_bWritten ? test::RunCommand("date -u -d @" + sSeconds + " +%H:%M:%S | tr -d '\\n'")
                                : "";
        EXPECT_EQ(Summary.Attribute(static_cast<int>(i) + 1, "GlobalDate"), sDate) << sSeconds;
        EXPECT_EQ(Summary.Attribute(static_cast<int>(i) + 1, "GlobalTime"), sTime) << sSeconds;
    }
    // A fixed value for the boundary case, so that it does not rest on date(1) alone.
    EXPECT_EQ(Summary.Attribute(2, "GlobalDate"), "1970/01/02");
    EXPECT_EQ(Summary.Attribute(2, "GlobalTime"), "00:00:00");
}

TEST_F(LocationsSummaryTest, AnEmptyMapGivesAnEmptyList)
{
    CSummaryFixture Summary;
    Summary.Write(m_Map, m_Source, m_Table);
    // The enclosing element is written even when there is nothing to put in it.
    EXPECT_EQ(Summary.Lint("--xpath \"count(//*[local-name()='DeviceLocations'])\""), "1");
    EXPECT_EQ(Summary.Lint("--xpath \"count(//*[local-name()='DeviceLocations']/*)\""), "0");
}

TEST_F(LocationsSummaryTest, WithoutAccessNothingIsListed)
{
    bool bCreated = false;
    m_Map.SetDeviceLocation(MakeLocation(4, LOCATION_POSITION_PRESENT, 1), bCreated);
    m_Source.Add(4, L"", L"");
    // The device has both a location and a status, so the access table is the only thing that
    // keeps it out.
    m_Table.Reset(); // deny by default
    CSummaryFixture Summary;
    Summary.Write(m_Map, m_Source, m_Table);
    EXPECT_EQ(Summary.Lint("--xpath \"count(//*[local-name()='DeviceLocation'])\""), "0");
}

class LocationsSummaryCommaLocaleTest : public test::CCommaLocaleTest
{
};

// With a decimal comma in the locale, printf-style output would give "12,500000". The text is
// searched directly, so this test does not need xmllint. The values 12.5, -6.25 and 0.75 are exact
// in binary, which leaves no rounding to blur the result.
TEST_F(LocationsSummaryCommaLocaleTest, NumbersKeepTheDecimalPoint)
{
    CDeviceLocationsMap Map;
    CStatusSource Source;
    CAccessRightsTable Table;
    Table.SetAllowUnlistedUsers(true);
    Table.SetDefaultLevel(LOCATION_ACCESS_LEVEL);
    bool bCreated = false;
    SLocationInfo Location = MakeLocation(9, LOCATION_POSITION_PRESENT | LOCATION_ALTITUDE_PRESENT, 12.5);
    Location.m_dAltitude = 0.75;
    Map.SetDeviceLocation(Location, bCreated);
    Source.Add(9, L"", L"");
    XmlDocument Document;
    const XmlElement Root = Document.CreateRoot(L"tvx:Message", TVX_NAMESPACE_URI);
    Map.WriteLocationsSummary(&Source, nullptr, &Table, Root);
    std::string sText;
    Document.ToUtf8Text(sText);
    EXPECT_NE(sText.find("tvx:Latitude=\"12.500000\""), std::string::npos) << sText;
    EXPECT_NE(sText.find("tvx:Longitude=\"-6.250000\""), std::string::npos) << sText;
    EXPECT_NE(sText.find("tvx:Height=\"0.75\""), std::string::npos) << sText;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
