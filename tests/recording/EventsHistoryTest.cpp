// The events history: lines as python3's XML reader sees them, repeats within a second, day
// switches and folders, failing writes against the list's limit, and a long day of events.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/EventsHistory.h"
#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/recording/HistoryTestSupport.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CTemporaryDirectory;
using test::CTestEventsHistory;
using test::LocalFileTime;
using test::ReadCrLfLines;

// Type and index are fixed, so two events made here are equal exactly when their device and value
// are. The repeat test and the comparisons with parsed lines both rest on that.
SCaptureDeviceEvent Event(int32_t iDevice, int64_t llValue)
{
    SCaptureDeviceEvent Result;
    Result.m_eetType = eetVisualMotionDetected;
    Result.m_iDeviceID = iDevice;
    Result.m_iIndex = 0;
    Result.m_llValue = llValue;
    return Result;
}

// Each line: its date, then the element's type, device and value attributes, read by xml.etree.
std::string ReadWithPython(const std::string& sPath)
{
    // The split leaves an empty piece after the last line break, which [:-1] drops. A last line
    // without its CR LF would therefore vanish from the output and fail the comparison. The assert
    // holds the stamp to 19 characters with a space behind it. The tvx: prefix is cut out because
    // ElementTree refuses an element whose prefix has no declaration.
    const std::string sScript =
        "import re,sys,xml.etree.ElementTree as ET\n"
        "for line in open(sys.argv[1],'rb').read().decode('utf-8').split('\\r\\n')[:-1]:\n"
        "  assert re.fullmatch(r'\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d',line[:19]) and line[19]==' '\n"
        "  e=ET.fromstring(line[20:].replace('tvx:',''))\n"
        "  print(line[:19],e.tag,e.get('DeviceID'),e.get('Value'))\n";
    return test::RunPythonOn(sScript, sPath);
}

// Tests drive the history by setting m_uiNow, the clock it stamps events with, then calling
// LogEvent, and judge the result from the files under m_Root.
class EventsHistoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_History.SetRootFolder(m_Root.Wide());
        m_History.SetOneFilePerDay(true);
    }
    // Year and month are fixed, so tests that use it must keep their clock in May 2024. The day is
    // pasted in as text and needs its leading zero, as in "07".
    std::string DayFile(const char* szDay) const
    {
        return m_Root.Narrow(std::string("2024/05 May/EventsLog_2024_05_") + szDay + ".txt");
    }

    // Declared ahead of the history because members are destroyed in reverse order: the history
    // goes first, while its folder still exists.
    CTemporaryDirectory m_Root;
    CTestEventsHistory m_History;
};

TEST_F(EventsHistoryTest, RepeatWithinASecondIsDroppedAndLinesReadBack)
{
    // With a device set, the file is named after the device, not the day, hence DeviceEvents_5.txt
    // below.
    m_History.SetDeviceID(5);
    m_History.m_uiNow = LocalFileTime(2024, 5, 7, 14, 3, 9);
    bool bWritten = false;
    EXPECT_TRUE(m_History.LogEvent(Event(5, 1), true, &bWritten));
    EXPECT_TRUE(bWritten);
    m_History.m_uiNow += 9000000; // 0.9 s later, the same second
    // A dropped repeat answers false and also resets the flag, which the first call had left true.
    EXPECT_FALSE(m_History.LogEvent(Event(5, 1), true, &bWritten));
    EXPECT_FALSE(bWritten);
    // The clock counts 10,000,000 steps a second, so 9,000,000 + 2,000,000 is 1.1 s after 14:03:09
    // and the stamp becomes 14:03:10.
    m_History.m_uiNow += 2000000; // the next second
    EXPECT_TRUE(m_History.LogEvent(Event(5, 1), true, &bWritten));
    // Same second as the call before, but another value, so it is no repeat.
    EXPECT_TRUE(m_History.LogEvent(Event(5, 2), true, &bWritten));

    const std::string sPath = m_Root.Narrow("2024/05 May/DeviceEvents_5.txt");
    EXPECT_EQ(ReadWithPython(sPath), "2024/05/07 14:03:09 CaptureDeviceEvent 5 1\n"
                                     "2024/05/07 14:03:10 CaptureDeviceEvent 5 1\n"
                                     "2024/05/07 14:03:10 CaptureDeviceEvent 5 2\n");
    const auto Lines = ReadCrLfLines(sPath);
    ASSERT_EQ(Lines.size(), 3u);
    SDateTime Local;
    SCaptureDeviceEvent Back;
    // The last line is enough here: its stamp and value both differ from the first line's, so a
    // parser stuck on the first line would show.
    ASSERT_TRUE(ParseEventLine(Lines[2], Local, Back)) << Lines[2];
    EXPECT_EQ(Back, Event(5, 2));
    EXPECT_TRUE(AreDateTimesEqual(Local, SDateTime(2024, 5, 7, 14, 3, 10)));
}

TEST_F(EventsHistoryTest, DaySwitchStartsTheNextFileAndAnswersZero)
{
    bool bSwitched = false;
    bool bWritten = false;
    m_History.m_uiNow = LocalFileTime(2024, 5, 7, 23, 59, 58);
    EXPECT_EQ(m_History.LogEvent(Event(1, 1), true, bSwitched, bWritten), 0);
    m_History.m_uiNow = LocalFileTime(2024, 5, 7, 23, 59, 59);
    // With false as its second argument the event is taken but left waiting, so the old day's file
    // still has one line when midnight comes.
    EXPECT_EQ(m_History.LogEvent(Event(1, 2), false, bSwitched, bWritten), 0);
    m_History.m_uiNow = LocalFileTime(2024, 5, 8, 0, 0, 0);
    // The waiting entry of the old day goes first, then the new day's file opens.
    EXPECT_EQ(m_History.LogEvent(Event(1, 3), true, bSwitched, bWritten), 0);
    EXPECT_TRUE(bSwitched);
    EXPECT_TRUE(bWritten);
    // Value 1 was written at once and value 2 by the switch; value 3 must not be among them.
    EXPECT_EQ(ReadCrLfLines(DayFile("07")).size(), 2u);
    EXPECT_EQ(ReadWithPython(DayFile("08")), "2024/05/08 00:00:00 CaptureDeviceEvent 1 3\n");
}

TEST_F(EventsHistoryTest, WrittenEntriesLeaveAndOnlyUnwrittenOnesCountAgainstTheLimit)
{
    m_History.m_uiNow = LocalFileTime(2024, 5, 7, 8, 0, 0);
    // The clock stands still for the whole loop. The rising value keeps the events from counting
    // as repeats of one another.
    for (int i = 0; i < 10000; ++i)
    {
        bool bWritten = false;
        ASSERT_TRUE(m_History.LogEvent(Event(1, i), true, &bWritten)) << i;
        ASSERT_TRUE(bWritten);
    }
    EXPECT_EQ(m_History.GetEntryCount(), 0);
    const auto Lines = ReadCrLfLines(DayFile("07"));
    ASSERT_EQ(Lines.size(), 10000u);
    for (size_t i = 0; i < Lines.size(); ++i)
    {
        SDateTime Local;
        SCaptureDeviceEvent Back;
        ASSERT_TRUE(ParseEventLine(Lines[i], Local, Back));
        // Line i must carry value i, which shows a lost, doubled or reordered line at its
        // position.
        ASSERT_EQ(Back.m_llValue, static_cast<int64_t>(i));
    }
}

TEST_F(EventsHistoryTest, FailingWritesFillTheListAndAFlushEmptiesItInOrder)
{
    m_History.m_uiNow = LocalFileTime(2024, 5, 7, 8, 0, 0);
    m_History.m_bFailWrites = true;
    for (int i = 0; i < CEventsHistory::DEFAULT_CAPACITY; ++i)
    {
        // Starts as true so that the false below proves LogEvent set it. The answer true with the
        // flag false means the entry was accepted and is waiting.
        bool bWritten = true;
        ASSERT_TRUE(m_History.LogEvent(Event(1, i), true, &bWritten)) << i;
        ASSERT_FALSE(bWritten);
    }
    // The list is full now, and an event is refused whether or not it asks to be written at once.
    // Both calls also show that the flag pointer may be null.
    EXPECT_FALSE(m_History.LogEvent(Event(1, 1000), true, nullptr));
    EXPECT_FALSE(m_History.LogEvent(Event(1, 1001), false, nullptr));
    EXPECT_EQ(m_History.GetRefusedCount(), 2u);
    // A flush that fails must keep the waiting entries, or the later one would have nothing to
    // write.
    m_History.WriteMultipleEventsToFile();
    EXPECT_EQ(m_History.GetEntryCount(), CEventsHistory::DEFAULT_CAPACITY);

    m_History.m_bFailWrites = false;
    m_History.WriteMultipleEventsToFile();
    EXPECT_EQ(m_History.GetEntryCount(), 0);
    const auto Lines = ReadCrLfLines(DayFile("07"));
    // Exactly the capacity: the two refused events left no line, and the failed attempts left no
    // partial or doubled ones.
    ASSERT_EQ(Lines.size(), static_cast<size_t>(CEventsHistory::DEFAULT_CAPACITY));
    for (size_t i = 0; i < Lines.size(); ++i)
    {
        SDateTime Local;
        SCaptureDeviceEvent Back;
        ASSERT_TRUE(ParseEventLine(Lines[i], Local, Back));
        EXPECT_EQ(Back.m_llValue, static_cast<int64_t>(i));
    }
}

TEST_F(EventsHistoryTest, FailedOpenBlocksWritesUntilAConfigurationChange)
{
    m_History.SetRootFolder(m_Root.Wide("blocked"));
    // A plain file sits where the root folder should be, so no year folder can be made beneath it
    // and the open fails.
    test::WriteWholeFile(m_Root.Narrow("blocked"), {'x'});
    m_History.m_uiNow = LocalFileTime(2024, 5, 7, 10, 0, 0);
    bool bWritten = true;
    EXPECT_TRUE(m_History.LogEvent(Event(1, 1), true, &bWritten));
    EXPECT_FALSE(bWritten);
    std::filesystem::remove(m_Root.Path() / "blocked");
    std::filesystem::create_directory(m_Root.Path() / "blocked");
    // The obstacle is gone, yet this event waits too: the earlier failure is remembered and no new
    // open is tried, as the absent 2024 folder shows.
    EXPECT_TRUE(m_History.LogEvent(Event(1, 2), true, &bWritten));
    EXPECT_FALSE(bWritten);
    EXPECT_FALSE(std::filesystem::exists(m_Root.Path() / "blocked/2024"));
    m_History.HandleConfigurationChange();
    // Once the configuration change has lifted the block, one flush writes both waiting events.
    m_History.WriteMultipleEventsToFile();
    EXPECT_EQ(ReadCrLfLines(m_Root.Narrow("blocked/2024/05 May/EventsLog_2024_05_07.txt")).size(), 2u);
}

TEST(EventLineTest, MalformedLinesAreRefused)
{
    // In order: no text, an element without attributes, an attribute without its element, dashes
    // in the date, and a tag that is never closed.
    const char* Lines[] = {
        "",
        "2024/05/07 14:03:09 <tvx:CaptureDeviceEvent />",
        "2024/05/07 14:03:09 tvx:Type=\"1\"",
        "2024-05-07 14:03:09 <tvx:CaptureDeviceEvent tvx:Type=\"1\"/>",
        "2024/05/07 14:03:09 <tvx:CaptureDeviceEvent tvx:Type=\"1\"",
    };
    for (const char* szLine : Lines)
    {
        SDateTime Local;
        SCaptureDeviceEvent Back;
        EXPECT_FALSE(ParseEventLine(szLine, Local, Back)) << szLine;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
