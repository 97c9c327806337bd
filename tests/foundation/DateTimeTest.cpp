/*
 * Checks the calendar arithmetic, text forms, parsing and clock access of SDateTime and its helper
 * functions. Expected values come from literals or from the system's date command, which serves as
 * an independent calendar for UTC and for local times. Conversions are mostly run in both
 * directions, and refused input is checked to leave the caller's result as it was. Tests that
 * depend on the local zone use the TimeZoneTest fixture and call SetZone before they convert
 * anything; the others work without a zone.
 */
#include "foundation/DateTime.h"

#include "FileTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/TextFormat.h"
#include "foundation/Utf8.h"
#include "platform/os/Clock.h"
#include "tests/foundation/TimeZoneTest.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::RunCommand;

std::string Text(const SDateTime& DateTime)
{
    // Exactly enough for the 19 characters of "2020/05/07 08:09:10" and the terminator. With one
    // byte less DateTimeToString gives an empty text, as the Texts test shows.
    char Buffer[20];
    DateTimeToString(DateTime, Buffer, sizeof(Buffer));
    return Buffer;
}

TEST(DateTimeTest, EpochSecondsAgreeWithDate)
{
    // The negative values check that division rounds towards the earlier day: -1 is 1969/12/31
    // 23:59:59 and -86401 is 1969/12/30 23:59:59. Truncating towards zero would put both on the
    // wrong day.
    const std::vector<int64_t> Cases = {
        0,
        -1,
        951782400 /* 2000-03-01 */,
        951868799,
        4107542400 /* 2100-03-01 */,
        4107542399,
        1709164800 /* 2024-02-29 */,
        -11644473600 /* 1601-01-01 */,
        253402300799 /* 9999-12-31 23:59:59 */,
        1356998400,
        4518144000 /* 2113-03-01 */,
        -86401,
        1234567890,
    };
    std::string sInput;
    for (int64_t iSeconds : Cases)
    {
        sInput += "@" + std::to_string(iSeconds) + "\n";
    }
    // One date process answers the whole list, one line for each "@seconds" line and in the same
    // order, so the loop below can pair answers with Cases by position.
    std::istringstream Output(RunCommand("printf '" + sInput + "' | date -u -f - '+%Y/%m/%d %H:%M:%S'"));
    for (int64_t iSeconds : Cases)
    {
        std::string sExpected;
        ASSERT_TRUE(static_cast<bool>(std::getline(Output, sExpected))) << "date gave no answer";
        SDateTime DateTime;
        DateTime.FromEpochSeconds(iSeconds);
        EXPECT_EQ(Text(DateTime), sExpected) << iSeconds;
        // Uses the record just filled, so the way back is checked against the same number without
        // relying on the text.
        EXPECT_EQ(DateTime.ToEpochSeconds(), iSeconds) << sExpected;
    }
}

TEST(DateTimeTest, TheYear2100IsNoLeapYear)
{
    const SDateTime March(2100, 3, 1, 0, 0, 0);
    EXPECT_EQ(March.ToEpochSeconds(), 4107542400LL);
    SDateTime Back;
    Back.FromEpochSeconds(4107542400LL);
    EXPECT_TRUE(AreDateTimesEqual(Back, March));
    // One second before March 1st has to be February 28th, because 2100 is divisible by 100 but
    // not by 400. The plain four-year rule would give February 29th here.
    Back.FromEpochSeconds(4107542400LL - 1);
    EXPECT_TRUE(AreDateTimesEqual(Back, SDateTime(2100, 2, 28, 23, 59, 59)));
    EXPECT_FALSE(IsLeapYear(2100));
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(2023));
}

TEST(DateTimeTest, EpochSecondsOfOddRecords)
{
    // A month outside 1 to 12 gives 0, which is also the correct answer for 1970/01/01 00:00:00. A
    // caller cannot tell the two apart by the result.
    EXPECT_EQ(SDateTime(2020, 0, 1, 0, 0, 0).ToEpochSeconds(), 0) << "month 0";
    EXPECT_EQ(SDateTime(2020, 13, 1, 0, 0, 0).ToEpochSeconds(), 0) << "month 13";
    // The day is used as it is: February 30th is March 1st (2021).
    EXPECT_EQ(SDateTime(2021, 2, 29, 0, 0, 0).ToEpochSeconds(),
              SDateTime(2021, 3, 1, 0, 0, 0).ToEpochSeconds());
    // INT64_MAX seconds are about 292 billion years. The checks look only at the sign and rough
    // size of the year, which is enough to catch a result that wrapped to the other side.
    SDateTime Far;
    Far.FromEpochSeconds(INT64_MAX);
    EXPECT_GT(Far.m_iYear, 1000000) << "the largest value gives a far year, not a wrapped one";
    Far.FromEpochSeconds(INT64_MIN);
    EXPECT_LT(Far.m_iYear, -1000000);
}

TEST(DateTimeTest, Validity)
{
    // The accepted years run from 2013 to 2112; these two records lie just outside, one second
    // before the range and at the first second after it.
    EXPECT_FALSE(IsValidDateTime(SDateTime(2012, 12, 31, 23, 59, 59)));
    EXPECT_FALSE(IsValidDateTime(SDateTime(2113, 1, 1, 0, 0, 0)));
    // The day is not compared with the length of the month, so February 31st counts as valid. A
    // record that passes here can still be refused by DateTimeToFileTime, which wants a real
    // calendar date.
    EXPECT_TRUE(IsValidDateTime(SDateTime(2013, 2, 31, 0, 0, 0)));
    EXPECT_TRUE(IsValidDateTime(SDateTime(2112, 12, 31, 23, 59, 59)));
    // Each of the next four records has a single field out of range, so a missing check on that
    // field cannot hide behind another.
    EXPECT_FALSE(IsValidDateTime(SDateTime(2020, 1, 1, 24, 0, 0)));
    EXPECT_FALSE(IsValidDateTime(SDateTime(2020, 1, 1, 0, 60, 0)));
    EXPECT_FALSE(IsValidDateTime(SDateTime(2020, 1, 1, 0, 0, -1)));
    EXPECT_FALSE(IsValidDateTime(SDateTime(2020, 1, 0, 0, 0, 0)));
    EXPECT_FALSE(IsValidDateTime(SDateTime()));
}

TEST(DateTimeTest, OrderAndTimeOfDay)
{
    const SDateTime A(2020, 5, 7, 8, 9, 10);
    EXPECT_TRUE(A.IsEarlierThan(SDateTime(2020, 5, 7, 8, 9, 11)));
    // The year decides before the smaller fields: January 1st 2021 is later than May 7th 2020
    // although its month, day and time are all smaller.
    EXPECT_TRUE(A.IsEarlierThan(SDateTime(2021, 1, 1, 0, 0, 0)));
    EXPECT_FALSE(A.IsEarlierThan(SDateTime(2020, 5, 6, 23, 59, 59)));
    // The comparison is strict. Code that needs "not later than" has to negate the call with the
    // operands swapped, as LocalNowIsUtcNowInTheZone does.
    EXPECT_FALSE(A.IsEarlierThan(A));
    EXPECT_EQ(A.GetSecondsOfDay(), 8 * 3600 + 9 * 60 + 10);
    // Fields from outside may hold anything; the sum does not overflow.
    EXPECT_EQ(SDateTime(2020, 1, 1, INT32_MAX, INT32_MAX, INT32_MAX).GetSecondsOfDay(),
              static_cast<int64_t>(INT32_MAX) * 3661);
    // The sum has to be formed in 64 bits: INT32_MIN * 3600 is about -7.7 million million, far
    // outside 32 bits.
    EXPECT_EQ(SDateTime(2020, 1, 1, INT32_MIN, 0, -1).GetSecondsOfDay(),
              static_cast<int64_t>(INT32_MIN) * 3600 - 1);

    SDateTime B = A;
    // Accepted values run from 0 to 86399, the last second of a day. The date part stays as it is,
    // so 86399 turns B into 23:59:59 of the same May 7th.
    EXPECT_FALSE(B.SetTimeOfDay(-1));
    EXPECT_FALSE(B.SetTimeOfDay(86400));
    EXPECT_TRUE(AreDateTimesEqual(B, A)) << "a refused time of day changes nothing";
    EXPECT_TRUE(B.SetTimeOfDay(86399));
    EXPECT_TRUE(AreDateTimesEqual(B, SDateTime(2020, 5, 7, 23, 59, 59)));
    B.Clear();
    EXPECT_TRUE(AreDateTimesEqual(B, SDateTime(0, 0, 0, 0, 0, 0)));
}

TEST(DateTimeTest, MonthNames)
{
    EXPECT_STREQ(GetMonthName(1), L"January");
    EXPECT_STREQ(GetMonthName(12), L"December");
    // Months count from 1. Numbers outside 1 to 12 give a real text rather than null, so the
    // result can be printed without a check.
    EXPECT_STREQ(GetMonthName(0), L"Undefined");
    EXPECT_STREQ(GetMonthName(13), L"Undefined");
    EXPECT_STREQ(GetMonthName(-5), L"Undefined");
}

TEST(DateTimeTest, Texts)
{
    EXPECT_EQ(Text(SDateTime(2020, 5, 7, 8, 9, 10)), "2020/05/07 08:09:10");
    // The narrow form has a fixed width of 19 characters and drops leading digits: 12345 becomes
    // 2345 and 123 becomes 23. The wide form below lets the text grow instead.
    EXPECT_EQ(Text(SDateTime(12345, 123, 7, 8, 9, 10)), "2345/23/07 08:09:10") << "only the lowest digits";
    EXPECT_EQ(DateTimeToStringW(SDateTime(2020, 5, 7, 8, 9, 10)), L"2020/05/07 08:09:10");
    // Fields wider than their places are written whole, as "%04d" and "%02d" write them.
    EXPECT_EQ(DateTimeToStringW(SDateTime(9999, 12, 31, 23, 59, 59)), L"9999/12/31 23:59:59");
    EXPECT_EQ(DateTimeToStringW(SDateTime(0, 1, 1, 0, 0, 0)), L"0000/01/01 00:00:00");
    EXPECT_EQ(DateTimeToStringW(SDateTime(12345, 123, 7, 8, 9, 10)), L"12345/123/07 08:09:10");
    // The minus sign counts towards the four places, so -1 is padded to "-001" and not to "-0001".
    EXPECT_EQ(DateTimeToStringW(SDateTime(-1, 5, 7, 8, 9, 10)), L"-001/05/07 08:09:10");

    // One byte too small for text and terminator. The result is an empty text instead of a cut
    // one, and the X in the second byte shows that nothing else was written.
    char Small[19];
    std::fill(std::begin(Small), std::end(Small), 'X');
    DateTimeToString(SDateTime(2020, 5, 7, 8, 9, 10), Small, sizeof(Small));
    EXPECT_EQ(Small[0], '\0');
    EXPECT_EQ(Small[1], 'X');

    // WriteDateTimeDigits writes 19 characters and no terminator. The marker in the last byte
    // proves it, and the string below needs the explicit length for the same reason.
    char Digits[20];
    Digits[19] = 'X';
    WriteDateTimeDigits(SDateTime(1999, 12, 31, 23, 59, 58), Digits);
    EXPECT_EQ(std::string(Digits, 19), "1999/12/31 23:59:58");
    EXPECT_EQ(Digits[19], 'X');
}

TEST(DateTimeTest, ParseDateTime)
{
    SDateTime DateTime;
    ASSERT_TRUE(ParseDateTime(L"2020/05/07 08:09:10", DateTime));
    EXPECT_TRUE(AreDateTimesEqual(DateTime, SDateTime(2020, 5, 7, 8, 9, 10)));
    // The parser checks only digits and separators and ignores what follows the 19th character.
    // Callers that need a usable date have to test the ranges themselves, for example with
    // IsValidDateTime.
    ASSERT_TRUE(ParseDateTime(L"2020/99/99 99:99:99 and more", DateTime)) << "no range check";
    EXPECT_EQ(DateTime.m_iMonth, 99);

    // Still holds the 99s from the parse above. A parser that stored fields as it went would
    // replace them with 5, 7, 8 and 9 before failing on the last character of "2020/05/07
    // 08:09:1x".
    const SDateTime Before = DateTime;
    for (const wchar_t* wszBad :
         {L"2020-05-07 08:09:10", L"2020/05/07 08:09:1", L"2020/05/07T08:09:10", L"2020/05/07 08-09:10",
          L"202a/05/07 08:09:10", L"2020/05/07 08:09:1x", L""})
    {
        EXPECT_FALSE(ParseDateTime(wszBad, DateTime)) << wszBad;
        EXPECT_TRUE(AreDateTimesEqual(DateTime, Before)) << "a refused text changes nothing";
    }
    EXPECT_FALSE(ParseDateTime(L"\uFF12020/05/07 08:09:10", DateTime)) << "only ASCII digits";
}

TEST(DateTimeTest, Durations)
{
    struct SCase
    {
        int64_t m_iSeconds;
        const char* m_szText;
    };
    // At most two units are written, the largest that fits and the next smaller one; the rest is
    // dropped, so 3661 loses its last second. A second unit of zero is left out, and the plural is
    // used even for 1. In the last row 2^40 seconds are 1817975 weeks with 347776 seconds left,
    // which is 4 days and a dropped remainder.
    const SCase Cases[] = {
        {0, "0 seconds"},
        {59, "59 seconds"},
        {60, "1 minutes"},
        {61, "1 minutes and 1 seconds"},
        {3599, "59 minutes and 59 seconds"},
        {3600, "1 hours"},
        {3661, "1 hours and 1 minutes"},
        {86399, "23 hours and 59 minutes"},
        {86400, "1 days"},
        {90000, "1 days and 1 hours"},
        {604799, "6 days and 23 hours"},
        {1209600, "2 weeks"},
        {1296000, "2 weeks and 1 days"},
        {int64_t{1} << 40, "1817975 weeks and 4 days"},
    };
    for (const SCase& Case : Cases)
    {
        char Buffer[64];
        // The return value is the length without the terminator.
        EXPECT_EQ(FormatDuration(Case.m_iSeconds, Buffer, sizeof(Buffer)),
                  static_cast<int>(std::strlen(Case.m_szText)));
        EXPECT_STREQ(Buffer, Case.m_szText) << Case.m_iSeconds;
    }
    char Buffer[64];
    // 150 minutes are 9000 seconds, so the text follows the same two-unit rule.
    FormatDurationMinutes(150, Buffer, sizeof(Buffer));
    EXPECT_STREQ(Buffer, "2 hours and 30 minutes");
    char Tiny[4];
    EXPECT_LT(FormatDuration(59, Tiny, sizeof(Tiny)), 0) << "a text that does not fit is reported";
}

TEST(DateTimeTest, FileTimes)
{
    SDateTime DateTime;
    // A file time counts steps of 100 ns from the start of 1601 in UTC, so 0 is a valid time and
    // not a mark for "none".
    ASSERT_TRUE(FileTimeToDateTime(0, DateTime));
    EXPECT_EQ(Text(DateTime), "1601/01/01 00:00:00");
    // 2000-01-01 00:00:00.5: the half second is dropped.
    const uint64_t uiMillennium = (946684800ULL + 11644473600ULL) * 10000000ULL;
    ASSERT_TRUE(FileTimeToDateTime(uiMillennium + 5000000, DateTime));
    EXPECT_EQ(Text(DateTime), "2000/01/01 00:00:00");
    uint64_t uiFileTime = 0;
    ASSERT_TRUE(DateTimeToFileTime(DateTime, uiFileTime));
    EXPECT_EQ(uiFileTime, uiMillennium);
    // Values with the top bit set are refused.
    EXPECT_FALSE(FileTimeToDateTime(0x8000000000000000ULL, DateTime));

    // An arbitrary mark that the refused conversions below must leave in place.
    uiFileTime = 7;
    for (const SDateTime& Bad :
         {SDateTime(2021, 2, 29, 0, 0, 0), SDateTime(1600, 12, 31, 0, 0, 0), SDateTime(2020, 13, 1, 0, 0, 0),
          SDateTime(2020, 1, 1, 24, 0, 0), SDateTime()})
    {
        EXPECT_FALSE(DateTimeToFileTime(Bad, uiFileTime)) << Text(Bad);
        EXPECT_FALSE(LocalDateTimeToFileTime(Bad, uiFileTime)) << Text(Bad);
    }
    EXPECT_EQ(uiFileTime, 7u) << "a refused record leaves the result alone";
    // Ten steps make one microsecond and the division truncates. The last digit is lost on the way
    // there, so the way back gives 123456780 and not 123456789.
    EXPECT_EQ(FileTimeToMicroseconds(123456789), 12345678u);
    EXPECT_EQ(MicrosecondsToFileTime(12345678), 123456780u);
}

// The process's time zone for one test; restored afterwards.
using TimeZoneTest = test::CTimeZoneTest;

TEST_F(TimeZoneTest, LocalTimesFollowTheZoneLikeDate)
{
    // A POSIX zone needs no zone database: UTC-5, daylight time from the second Sunday of March to
    // the first Sunday of November.
    const char* szZone = "EST5EDT,M3.2.0,M11.1.0";
    SetZone(szZone);
    const std::vector<int64_t> Cases = {1700000000 /* winter */, 1690000000 /* summer */, 0};
    for (int64_t iUnix : Cases)
    {
        // 11644473600 is the number of seconds from 1601 to 1970. For 1700000000, which is
        // 22:13:20 UTC, the local time is 17:13:20 in winter; 1690000000 is 04:26:40 UTC and gives
        // 00:26:40 with daylight time.
        const uint64_t uiFileTime = static_cast<uint64_t>(iUnix + 11644473600LL) * 10000000ULL;
        SDateTime Local;
        ASSERT_TRUE(FileTimeToLocalDateTime(uiFileTime, Local));
        const std::string sExpected = RunCommand(std::string("TZ='") + szZone + "' date -d @" +
                                                 std::to_string(iUnix) + " '+%Y/%m/%d %H:%M:%S'");
        EXPECT_EQ(Text(Local) + "\n", sExpected) << iUnix;
        uint64_t uiBack = 0;
        // The way back is exact because no case lies in the hour that repeats when daylight time
        // ends; there one local time stands for two instants.
        ASSERT_TRUE(LocalDateTimeToFileTime(Local, uiBack));
        EXPECT_EQ(uiBack, uiFileTime) << iUnix;
    }
}

TEST_F(TimeZoneTest, LocalNowIsUtcNowInTheZone)
{
    // With a zone of zero offset, local and UTC records can be compared directly. The local
    // reading is taken between two UTC readings, and equality is allowed because all three usually
    // fall within one second.
    SetZone("UTC0");
    SDateTime Before;
    FileTimeToDateTime(GetSystemFileTime(), Before);
    const SDateTime Local = GetLocalDateTime();
    SDateTime After;
    FileTimeToDateTime(GetSystemFileTime(), After);
    EXPECT_FALSE(Local.IsEarlierThan(Before));
    EXPECT_FALSE(After.IsEarlierThan(Local));
}

TEST(DateTimeTest, SystemClocksAgree)
{
    const uint64_t uiMicroseconds = GetSystemTimeMicroseconds();
    const int64_t iUnix = GetUnixTime();
    const double dUnix = GetUnixTimeFractional();
    const uint64_t uiFileTime = GetSystemFileTime();
    EXPECT_GT(uiMicroseconds, 13000000000000000ULL) << "after 2012";
    // The clocks are read one after another and differ in unit and start: microseconds and file
    // times count from 1601, the Unix times from 1970. Each pair is brought to a common scale and
    // may differ by 5 seconds, which is 5e6 in the microsecond comparison.
    EXPECT_NEAR(static_cast<double>(uiMicroseconds) / 1e6 - 11644473600.0, static_cast<double>(iUnix), 5.0);
    EXPECT_NEAR(dUnix, static_cast<double>(iUnix), 5.0);
    EXPECT_NEAR(static_cast<double>(uiFileTime) / 10.0, static_cast<double>(uiMicroseconds), 5e6);
    EXPECT_EQ(std::abs(static_cast<long long>(iUnix - static_cast<int64_t>(time(nullptr)))) <= 5, true);
}

TEST_F(TimeZoneTest, SettingTheClockGoesOnlyThroughTheHook)
{
    // Static, so the lambda can write to it without a capture.
    static uint64_t s_uiAsked = 0;
    const PSetSystemClockHook pOld = SetSystemClockHook(
        [](uint64_t uiMicroseconds)
        {
            s_uiAsked = uiMicroseconds;
            return true;
        });
    SetZone("UTC0");
    SetSystemTimeFromLocal(SDateTime(2020, 5, 7, 8, 9, 10));
    // The hook receives microseconds since 1601 in UTC. The zone UTC0 makes local time equal to
    // UTC, which lets ToEpochSeconds supply the expected value.
    EXPECT_EQ(s_uiAsked, (SDateTime(2020, 5, 7, 8, 9, 10).ToEpochSeconds() + 11644473600ULL) * 1000000ULL);
    // Cleared so that a second call of the hook would be visible below.
    s_uiAsked = 0;
    SetSystemTimeFromLocal(SDateTime(2020, 2, 30, 0, 0, 0));
    EXPECT_EQ(s_uiAsked, 0u) << "no real date, no call";
    // The hook outlives this test unless the previous one is put back.
    SetSystemClockHook(pOld);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
