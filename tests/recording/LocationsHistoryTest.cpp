// The locations history: the line of a location as python3 reads it, the forms of the time of fix,
// the daily files and their folders, what happens when writes fail and the list fills, and lines
// that do not parse back.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/LocationsHistory.h"
#include "records/MediaRecorderConfiguration.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/recording/HistoryTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CTemporaryDirectory;
using test::CTestLocationsHistory;
using test::LocalFileTime;
using test::ReadCrLfLines;

// Fills in the three fields that every logged line carries. Flags, height and extra value keep the
// defaults of SLocationInfo, so a test that wants the optional parts of a line sets them on the
// result.
SLocationInfo Location(uint32_t uiDevice, double dLatitude, double dLongitude)
{
    SLocationInfo Info;
    Info.m_uiDeviceId = uiDevice;
    Info.m_dLatitude = dLatitude;
    Info.m_dLongitude = dLongitude;
    return Info;
}

// Each test gets an empty folder and a history of its own. Members are destroyed in reverse order,
// so the history goes first and the folder it writes into is still there at that moment.
class LocationsHistoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_History.SetRootFolder(m_Root.Wide());
        // The dated folders that the tests expect, such as 2024/05 May/07, go with one file per
        // day.
        m_History.SetOneFilePerDay(true);
    }

    CTemporaryDirectory m_Root;
    CTestLocationsHistory m_History;
};

TEST_F(LocationsHistoryTest, DeviceLineIsTheDocumentedOneAndPythonReadsIt)
{
    // A history with a device ID writes to DeviceLocations_12.txt. Without one it uses the shared
    // LocationsLog name with the date in it, which the day switch test relies on.
    m_History.SetDeviceID(12);
    m_History.m_uiNow = LocalFileTime(2024, 5, 7, 14, 3, 9);
    SLocationInfo Info = Location(12, 1.5, 2.25);
    // The flags decide which optional parts are written: the height is taken from m_dAltitude and
    // the time of fix from m_uiExtraValue.
    Info.m_uiFlags = HISTORY_LOCATION_HEIGHT | HISTORY_LOCATION_FIX_TIME;
    Info.m_dAltitude = 41.5;
    // 39600 + 180 + 9 = 39789 seconds into the day, written as 110309. The value is below 86400,
    // so the line gets no GlobalDate.
    Info.m_uiExtraValue = 11 * 3600 + 3 * 60 + 9;
    // LogLocation answers how many entries still wait in the list, so 0 means that this one has
    // already been written.
    EXPECT_EQ(m_History.LogLocation(Info, true), 0);
    m_History.Close();

    const std::string sPath = m_Root.Narrow("2024/05 May/07/DeviceLocations_12.txt");
    const std::vector<uint8_t> Bytes = test::ReadWholeFile(sPath);
    const std::string sExpected = "2024/05/07 14:03:09 tvx:DeviceID=12 tvx:Latitude=1.500000 "
                                  "tvx:Longitude=2.250000 tvx:Height=41.5 tvx:GlobalTime=110309\r\n";
    EXPECT_EQ(std::string(Bytes.begin(), Bytes.end()), sExpected);
    // The file is read as bytes so that python does not translate the line ends. Splitting at CR
    // LF leaves an empty piece after the last line, which [:-1] drops. A line that does not match
    // as a whole gives None, the script then stops with an error and the expected output is
    // missing.
    const std::string sScript =
        "import re,sys\n"
        "data=open(sys.argv[1],'rb').read().decode('utf-8')\n"
        "for line in data.split('\\r\\n')[:-1]:\n"
        "  m=re.fullmatch(r'(\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d) tvx:DeviceID=(\\d+) "
        "tvx:Latitude=([-\\d.]+) tvx:Longitude=([-\\d.]+)(?: tvx:Height=(\\S+))?(?: "
        "tvx:GlobalTime=(\\d{6}))?',line)\n"
        "  print(m.group(1),m.group(2),float(m.group(3)),float(m.group(4)),float(m.group(5)),m.group(6))\n";
    EXPECT_EQ(test::RunPythonOn(sScript, sPath), "2024/05/07 14:03:09 12 1.5 2.25 41.5 110309\n");

    // And the line parses back into what was logged.
    SLocationEntry Entry;
    // The parser takes a line without its end, so the two bytes of CR LF are cut off first.
    ASSERT_TRUE(ParseLocationLine(sExpected.substr(0, sExpected.size() - 2), Entry));
    // The text holds whole seconds only. The comparison is exact because the clock was set to a
    // whole second.
    EXPECT_EQ(Entry.m_uiTime, m_History.m_uiNow);
    EXPECT_EQ(Entry.m_Location.m_uiDeviceId, 12u);
    // 1.5 and 2.25 are exact in binary and fit into six decimals, so the doubles can be compared
    // for equality after the trip through text.
    EXPECT_EQ(Entry.m_Location.m_dLatitude, 1.5);
    EXPECT_EQ(Entry.m_Location.m_dLongitude, 2.25);
    EXPECT_EQ(Entry.m_Location.m_dAltitude, 41.5);
    EXPECT_EQ(Entry.m_Location.m_uiExtraValue, Info.m_uiExtraValue);
    // Reading adds HISTORY_LOCATION_FROM_FILE, which the logged location did not have. The other
    // two flags come from the optional parts found in the line.
    EXPECT_EQ(Entry.m_Location.m_uiFlags,
              HISTORY_LOCATION_FROM_FILE | HISTORY_LOCATION_HEIGHT | HISTORY_LOCATION_FIX_TIME);
    EXPECT_EQ(Entry.m_Location.m_iExtraIndex, -1);
}

// Each case is formatted and parsed again, so the writer and the reader are held to the same
// forms.
TEST(LocationTextTest, TimeOfFixFormsAndTheirReadingBack)
{
    struct SCase
    {
        uint32_t m_uiFlags;
        uint32_t m_uiSeconds;
        const char* m_szTail;
    };
    // A value below 86400 is a time of day and is written alone: 86399 gives 235959. From 86400 on
    // it counts seconds since 1970 and gets a date too, so 86400 is midnight of 2 January 1970.
    // 1715090589 is 19850 days and 50589 seconds, which is 14:03:09 on 7 May 2024. Without the
    // flag the value 12345 leaves no trace in the text.
    const SCase Cases[] = {
        {0, 12345, ""},
        {HISTORY_LOCATION_FIX_TIME, 0, " tvx:GlobalTime=000000"},
        {HISTORY_LOCATION_FIX_TIME, 86399, " tvx:GlobalTime=235959"},
        {HISTORY_LOCATION_FIX_TIME, 86400, " tvx:GlobalDate=19700102 tvx:GlobalTime=000000"},
        {HISTORY_LOCATION_FIX_TIME, 1715090589, " tvx:GlobalDate=20240507 tvx:GlobalTime=140309"},
    };
    for (const SCase& Case : Cases)
    {
        SLocationInfo Info = Location(3, -33.865143, 151.2099);
        Info.m_uiFlags = Case.m_uiFlags;
        Info.m_uiExtraValue = Case.m_uiSeconds;
        const std::string sText = FormatLocationText(Info);
        EXPECT_EQ(sText, std::string("tvx:DeviceID=3 tvx:Latitude=-33.865143 tvx:Longitude=151.209900") +
                             Case.m_szTail);
        SLocationInfo Back;
        ASSERT_TRUE(ParseLocationText(sText, Back)) << sText;
        // The cases use no flag but this one, so the masked result can be compared with the case's
        // whole flag word.
        EXPECT_EQ(Back.m_uiFlags & HISTORY_LOCATION_FIX_TIME, Case.m_uiFlags);
        // A value logged without its flag is not in the text and reads back as 0, not as 12345.
        EXPECT_EQ(Back.m_uiExtraValue, Case.m_uiFlags ? Case.m_uiSeconds : 0u) << sText;
    }
}

TEST(LocationTextTest, LinesThatDoNotParseBack)
{
    // Each line breaks one thing: a missing device, latitude or longitude, a device that is no
    // number, a device above the 32 bit limit of 4294967295, dashes in the date, a line cut off
    // inside its time, and an empty line.
    const char* Lines[] = {
        "2024/05/07 14:03:09 tvx:Latitude=1.5 tvx:Longitude=2.25",
        "2024/05/07 14:03:09 tvx:DeviceID=4 tvx:Longitude=2.25",
        "2024/05/07 14:03:09 tvx:DeviceID=4 tvx:Latitude=1.5",
        "2024/05/07 14:03:09 tvx:DeviceID=x tvx:Latitude=1.5 tvx:Longitude=2.25",
        "2024/05/07 14:03:09 tvx:DeviceID=99999999999 tvx:Latitude=1.5 tvx:Longitude=2.25",
        "2024-05-07 14:03:09 tvx:DeviceID=4 tvx:Latitude=1.5 tvx:Longitude=2.25",
        "2024/05/07 14:03:0",
        "",
    };
    for (const char* szLine : Lines)
    {
        SLocationEntry Entry;
        EXPECT_FALSE(ParseLocationLine(szLine, Entry)) << szLine;
    }
}

TEST_F(LocationsHistoryTest, DaySwitchOpensTheNextDatedFolder)
{
    // The shared history names its files by date.
    m_History.m_uiNow = LocalFileTime(2024, 5, 7, 23, 59, 59);
    EXPECT_EQ(m_History.LogLocation(Location(1, 1, 1), true), 0);
    // Two seconds later it is the next day. The history is not closed in between, so it has to
    // notice the new date itself when it writes.
    m_History.m_uiNow = LocalFileTime(2024, 5, 8, 0, 0, 1);
    EXPECT_EQ(m_History.LogLocation(Location(2, 2, 2), true), 0);
    m_History.Close();
    const auto First = ReadCrLfLines(m_Root.Narrow("2024/05 May/07/LocationsLog_2024_05_07.txt"));
    const auto Second = ReadCrLfLines(m_Root.Narrow("2024/05 May/08/LocationsLog_2024_05_08.txt"));
    ASSERT_EQ(First.size(), 1u);
    ASSERT_EQ(Second.size(), 1u);
    // 36 characters cover the time, the device and the start of the next field. The " t" after the
    // digit shows that the device number ends there.
    EXPECT_EQ(First[0].substr(0, 36), "2024/05/07 23:59:59 tvx:DeviceID=1 t");
    EXPECT_EQ(Second[0].substr(0, 36), "2024/05/08 00:00:01 tvx:DeviceID=2 t");
}

TEST_F(LocationsHistoryTest, StorageSettingsChooseTheDeviceFolder)
{
    CMediaRecorderConfiguration Settings;
    // The root in the settings takes the place of the one given in SetUp: the file is expected
    // below "store", inside a folder for the device.
    Settings.m_wsRootDirectory = m_Root.Wide("store");
    Settings.m_bSeparateDeviceFolders = true;
    m_History.SetStorageSettings(&Settings);
    m_History.SetDeviceID(12);
    m_History.m_uiNow = LocalFileTime(2024, 5, 7, 10, 0, 0);
    EXPECT_EQ(m_History.LogLocation(Location(12, 1, 2), true), 0);
    EXPECT_EQ(ReadCrLfLines(m_Root.Narrow("store/Device 12/2024/05 May/07/DeviceLocations_12.txt")).size(),
              1u);
}

TEST_F(LocationsHistoryTest, FailedWritesKeepTheirEntriesUntilTheListIsFull)
{
    m_History.m_uiNow = LocalFileTime(2024, 5, 7, 10, 0, 0);
    m_History.m_bFailWrites = true;
    // The latitude serves as a serial number, which the end of the test uses to check the order.
    // Each answer is one higher than the last because the failed write leaves its entry in the
    // list.
    for (int i = 0; i < CLocationsHistory::DEFAULT_CAPACITY; ++i)
    {
        ASSERT_EQ(m_History.LogLocation(Location(1, i, 0), true), i + 1);
    }
    // With the list full the new entry is refused with -1, whether or not a write was asked for,
    // and both refusals are counted.
    EXPECT_EQ(m_History.LogLocation(Location(1, 999, 0), true), -1);
    EXPECT_EQ(m_History.LogLocation(Location(1, 999, 0), false), -1);
    EXPECT_EQ(m_History.GetRefusedCount(), 2u);

    // The flush stops at the first failure and removes nothing it did not write.
    EXPECT_EQ(m_History.WriteMultipleLocationsToFile(true), CLocationsHistory::DEFAULT_CAPACITY);
    EXPECT_EQ(m_History.GetEntryCount(), CLocationsHistory::DEFAULT_CAPACITY);

    m_History.m_bFailWrites = false;
    // The answer is the same as for the failed flush above, so it does not tell whether anything
    // was written. The entry count does.
    EXPECT_EQ(m_History.WriteMultipleLocationsToFile(true), CLocationsHistory::DEFAULT_CAPACITY);
    EXPECT_EQ(m_History.GetEntryCount(), 0);
    const auto Lines = ReadCrLfLines(m_Root.Narrow("2024/05 May/07/LocationsLog_2024_05_07.txt"));
    ASSERT_EQ(Lines.size(), static_cast<size_t>(CLocationsHistory::DEFAULT_CAPACITY));
    for (size_t i = 0; i < Lines.size(); ++i)
    {
        SLocationEntry Entry;
        ASSERT_TRUE(ParseLocationLine(Lines[i], Entry));
        // Line i holds latitude i: the entries were written oldest first, none twice, and the
        // refused 999 is not among them.
        EXPECT_EQ(Entry.m_Location.m_dLatitude, static_cast<double>(i));
    }
}

TEST_F(LocationsHistoryTest, WithoutTheWriteFlagTheListRefusesThe257th)
{
    m_History.m_uiNow = LocalFileTime(2024, 5, 7, 10, 0, 0);
    for (int i = 0; i < CLocationsHistory::DEFAULT_CAPACITY; ++i)
    {
        ASSERT_EQ(m_History.LogLocation(Location(1, i, 0), false), i + 1);
    }
    EXPECT_EQ(m_History.LogLocation(Location(1, 0, 0), false), -1);
    // A full list does not cause a write by itself. Without the flag, entries are only gathered.
    EXPECT_EQ(m_History.m_iWriteCalls, 0);
}

TEST_F(LocationsHistoryTest, FailedOpenBlocksWritesUntilAConfigurationChange)
{
    m_History.SetRootFolder(m_Root.Wide("blocked"));
    // A plain file stands where the root folder has to be, so the folders below it cannot be made
    // and the open fails.
    test::WriteWholeFile(m_Root.Narrow("blocked"), {'x'});
    m_History.m_uiNow = LocalFileTime(2024, 5, 7, 10, 0, 0);
    EXPECT_EQ(m_History.LogLocation(Location(1, 1, 0), true), 1);
    std::filesystem::remove(m_Root.Path() / "blocked");
    // The obstacle is gone, but the history does not try again by itself: the entry joins the
    // first one in the list, and the next line shows that no folder was made.
    EXPECT_EQ(m_History.LogLocation(Location(1, 2, 0), true), 2);
    EXPECT_FALSE(std::filesystem::exists(m_Root.Path() / "blocked"));
    // The configuration change lifts the block. The flush after it writes both entries that were
    // kept meanwhile.
    m_History.HandleConfigurationChange();
    EXPECT_EQ(m_History.WriteMultipleLocationsToFile(true), 2);
    EXPECT_EQ(ReadCrLfLines(m_Root.Narrow("blocked/2024/05 May/07/LocationsLog_2024_05_07.txt")).size(), 2u);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
