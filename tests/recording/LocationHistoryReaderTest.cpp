// The location reader over a generated location file of 100 MB: exact and in-between instants,
// the same instant twice, far jumps found by halving the file and near ones by reading on, going
// back, instants before the file, files of other devices only, and the order of the files.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/DateTime.h"
#include "recording/LocationHistoryReader.h"
#include "recording/LocationsHistory.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/recording/HistoryTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CTemporaryDirectory;

constexpr int32_t DEVICE = 7;
constexpr int32_t OTHER_DEVICE = 3;
constexpr int64_t TARGET_SIZE = 100LL * 1024 * 1024;
// Every fourth line is the device's; the others belong to another device.
constexpr int64_t DEVICE_PERIOD = 4;
constexpr uint64_t FILE_TIME_PER_SECOND = 10000000;

// Local date-times from 1 June 2024, one line a second: no daylight-saving change falls in it.
SDateTime LineDateTime(int64_t iLine)
{
    SDateTime Local;
    Local.FromEpochSeconds(SDateTime(2024, 6, 1, 0, 0, 0).ToEpochSeconds() + iLine);
    return Local;
}

uint64_t LineTime(int64_t iLine)
{
    uint64_t uiTime = 0;
    EXPECT_TRUE(LocalDateTimeToFileTime(LineDateTime(iLine), uiTime));
    return uiTime;
}

// Writes lines [iFirst, ...) until the file reaches iSize bytes; gives the number of lines.
int64_t WriteLocationFile(const std::string& sPath, int64_t iSize, int32_t iDevicePattern)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pFile(std::fopen(sPath.c_str(), "wb"), &std::fclose);
    EXPECT_NE(pFile, nullptr);
    int64_t iWritten = 0;
    int64_t iLine = 0;
    char Line[160];
    while (pFile != nullptr && iWritten < iSize)
    {
        const SDateTime Local = LineDateTime(iLine);
        const int32_t iDevice =
            iDevicePattern == 0 ? (iLine % DEVICE_PERIOD == 0 ? DEVICE : OTHER_DEVICE) : iDevicePattern;
        const int iLength =
            std::snprintf(Line, sizeof(Line),
                          "%04d/%02d/%02d %02d:%02d:%02d tvx:DeviceID=%d tvx:Latitude=%3.6f "
                          "tvx:Longitude=%3.6f\r\n",
                          Local.m_iYear, Local.m_iMonth, Local.m_iDay, Local.m_iHour, Local.m_iMinute,
                          Local.m_iSecond, iDevice, static_cast<double>(iLine) / 1e6, 2.0);
        std::fwrite(Line, 1, static_cast<size_t>(iLength), pFile.get());
        iWritten += iLength;
        ++iLine;
    }
    return iLine;
}

int64_t LineOf(const SLocationInfo& Location)
{
    return static_cast<int64_t>(Location.m_dLatitude * 1e6 + 0.5);
}

class LocationHistoryReaderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pFolder = new CTemporaryDirectory();
        s_iLines = WriteLocationFile(s_pFolder->Narrow("LocationsLog_2024_06_01.txt"), TARGET_SIZE, 0);
    }
    static void TearDownTestSuite()
    {
        delete s_pFolder;
        s_pFolder = nullptr;
    }
    void SetUp() override
    {
        m_Reader.SetDeviceID(DEVICE);
        m_Reader.SetFolder(s_pFolder->Wide());
        m_Reader.Open();
        ASSERT_EQ(m_Reader.GetFilePaths().size(), 1u);
    }

    static CTemporaryDirectory* s_pFolder;
    static int64_t s_iLines;
    LocationHistoryReader m_Reader;
};

CTemporaryDirectory* LocationHistoryReaderTest::s_pFolder = nullptr;
int64_t LocationHistoryReaderTest::s_iLines = 0;

TEST_F(LocationHistoryReaderTest, PlaybackMovingForwardAndBack)
{
    ASSERT_GT(s_iLines, 1000000);
    struct SStep
    {
        int64_t m_iInstantLine;
        bool m_bFound;
        int64_t m_iFoundLine;
        // Lines the search may read: a few for near instants, a few hundred for far ones.
        uint32_t m_uiMaxLines;
    };
    const int64_t iMiddle = (s_iLines / 2) / DEVICE_PERIOD * DEVICE_PERIOD;
    const SStep Steps[] = {
        {iMiddle, true, iMiddle, 400},               // far: halving from the start
        {iMiddle, false, 0, 0},                      // the same instant again: nothing new
        {iMiddle + 2, false, 0, 8},                  // newest is still the one answered
        {iMiddle + 5, true, iMiddle + 4, 8},         // a few seconds on: the following lines
        {iMiddle + 9, true, iMiddle + 8, 8},         // and on
        {iMiddle + 5000, true, iMiddle + 5000, 400}, // over 60 s on: halving again
        {1001, true, 1000, 400},                     // going back
        {s_iLines - 1, true, (s_iLines - 1) / DEVICE_PERIOD * DEVICE_PERIOD, 400},
    };
    for (const SStep& Step : Steps)
    {
        SLocationInfo Location;
        const bool bFound = m_Reader.FindNextLocation(LineTime(Step.m_iInstantLine), Location);
        EXPECT_EQ(bFound, Step.m_bFound) << "instant line " << Step.m_iInstantLine;
        if (bFound && Step.m_bFound)
        {
            EXPECT_EQ(LineOf(Location), Step.m_iFoundLine);
            EXPECT_EQ(Location.m_uiDeviceId, static_cast<uint32_t>(DEVICE));
            EXPECT_EQ(Location.m_uiFlags, HISTORY_LOCATION_FROM_FILE);
        }
        EXPECT_LE(m_Reader.GetLastIterationCount(), Step.m_uiMaxLines)
            << "instant line " << Step.m_iInstantLine;
    }
}

TEST_F(LocationHistoryReaderTest, InstantsBeforeTheFileFindNothing)
{
    SLocationInfo Location;
    EXPECT_FALSE(m_Reader.FindNextLocation(LineTime(0) - FILE_TIME_PER_SECOND, Location));
    EXPECT_FALSE(m_Reader.FindNextLocation(LineTime(-3600), Location));
    EXPECT_TRUE(m_Reader.FindNextLocation(LineTime(0), Location));
    EXPECT_EQ(LineOf(Location), 0);
}

TEST(LocationHistoryReaderFilesTest, OtherDevicesOnlyAndTheDeviceFileFirst)
{
    CTemporaryDirectory Folder;
    WriteLocationFile(Folder.Narrow("LocationsLog_2024_05_07.txt"), 64 * 1024, OTHER_DEVICE);
    {
        LocationHistoryReader Reader;
        Reader.SetDeviceID(DEVICE);
        Reader.SetFolder(Folder.Wide());
        Reader.Open();
        for (int64_t iLine : {-10, 0, 1, 100, 700, 5000})
        {
            SLocationInfo Location;
            EXPECT_FALSE(Reader.FindNextLocation(LineTime(iLine), Location)) << iLine;
        }
    }
    // The device's own file is asked first and decides; the shared log is not consulted.
    WriteLocationFile(Folder.Narrow("LocationsLog_2024_05_07.txt"), 64 * 1024, DEVICE);
    test::WriteWholeFile(Folder.Narrow("DeviceLocations_7.txt"), {});
    {
        const std::string sLine =
            "2024/06/01 00:00:10 tvx:DeviceID=7 tvx:Latitude=0.500000 tvx:Longitude=2.0\r\n";
        test::WriteWholeFile(Folder.Narrow("DeviceLocations_7.txt"),
                             std::vector<uint8_t>(sLine.begin(), sLine.end()));
    }
    test::WriteWholeFile(Folder.Narrow("notes.txt"), {'x'});
    LocationHistoryReader Reader;
    Reader.SetDeviceID(DEVICE);
    Reader.SetFolder(Folder.Wide());
    Reader.Open();
    const std::vector<std::wstring> Paths = Reader.GetFilePaths();
    ASSERT_EQ(Paths.size(), 2u);
    EXPECT_EQ(std::filesystem::path(Paths[0]).filename(), "DeviceLocations_7.txt");
    EXPECT_EQ(std::filesystem::path(Paths[1]).filename(), "LocationsLog_2024_05_07.txt");
    SLocationInfo Location;
    ASSERT_TRUE(Reader.FindNextLocation(LineTime(10), Location));
    EXPECT_EQ(Location.m_dLatitude, 0.5);
    // Before the device file's first line, the shared log answers.
    ASSERT_TRUE(Reader.FindNextLocation(LineTime(5), Location));
    EXPECT_EQ(LineOf(Location), 5);
}

TEST(LocationHistoryReaderFilesTest, MalformedAndOverlongLinesEndTheSearchInThatFile)
{
    CTemporaryDirectory Folder;
    std::string sText = "2024/06/01 00:00:00 tvx:DeviceID=7 tvx:Latitude=0.000001 tvx:Longitude=2.0\r\n";
    sText += "2024/06/01 00:00:01 tvx:DeviceID=7 tvx:Longitude=2.0\r\n";
    sText += "2024/06/01 00:00:02 tvx:DeviceID=7 tvx:Latitude=0.000003 tvx:Longitude=2.0" +
             std::string(600, ' ') + "\r\n";
    test::WriteWholeFile(Folder.Narrow("DeviceLocations_7.txt"),
                         std::vector<uint8_t>(sText.begin(), sText.end()));
    LocationHistoryReader Reader;
    Reader.SetDeviceID(DEVICE);
    Reader.SetFolder(Folder.Wide());
    Reader.Open();
    SLocationInfo Location;
    EXPECT_FALSE(Reader.FindNextLocation(LineTime(1), Location));
    EXPECT_FALSE(Reader.FindNextLocation(LineTime(3), Location));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
