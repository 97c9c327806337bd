/*
 * Converts between calendar fields, Unix seconds, file times (100 ns units since 1601) and the
 * system clock's microseconds, and turns dates and durations into text. UTC conversions meet in
 * ToEpochSeconds and FromEpochSeconds, which rest on the inverse pair DaysFromCivil and
 * CivilFromDays; local conversions go through the platform's calendar functions instead. File
 * times are the common currency between the two, so setting the clock from local fields passes
 * through one. Conversions to file times first demand a real calendar date, while parsing checks
 * only the shape of the text.
 */
#include "foundation/DateTime.h"

#include <cinttypes>

#include "foundation/TextFormat.h"
#include "platform/os/Clock.h"

namespace tvx
{

namespace
{

// 369 years with 89 leap days are 134774 days, times 86400 seconds.
constexpr int64_t SECONDS_FROM_1601_TO_1970 = 11644473600LL;
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr uint64_t FILE_TIME_UNITS_PER_SECOND = 10000000ULL;
// Seconds of about two billion years either way: the year still fits its 32-bit field.
constexpr int64_t EPOCH_SECONDS_LIMIT = 2000000000LL * 31556952LL;

// Days since 1970-01-01 of a proleptic Gregorian date; the day is not checked against the month.
int64_t DaysFromCivil(int64_t iYear, int64_t iMonth, int64_t iDay)
{
    // The counted year starts in March, so January and February belong to the year before and the
    // leap day comes last, where it shifts no other month.
    iYear -= iMonth <= 2 ? 1 : 0;
    // Division truncates towards zero; taking 399 off a negative year first rounds down instead,
    // so year -1 lands in era -1 and the year of the era stays within 0 to 399.
    const int64_t iEra = (iYear >= 0 ? iYear : iYear - 399) / 400;
    const int64_t iYearOfEra = iYear - iEra * 400;
    // With March as month 0, (153 * month + 2) / 5 gives the days before the month: 0 for March,
    // 31 for April, 61 for May.
    const int64_t iDayOfYear = (153 * (iMonth + (iMonth > 2 ? -3 : 9)) + 2) / 5 + iDay - 1;
    const int64_t iDayOfEra = iYearOfEra * 365 + iYearOfEra / 4 - iYearOfEra / 100 + iDayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 the era is 4 and the day of the era 135080: 584388 + 135080 - 719468 = 0.
    return iEra * 146097 + iDayOfEra - 719468;
}

// Undoes DaysFromCivil step by step, with the same years that begin in March.
void CivilFromDays(int64_t iDays, int64_t& iYear, int32_t& iMonth, int32_t& iDay)
{
    iDays += 719468;
    const int64_t iEra = (iDays >= 0 ? iDays : iDays - 146096) / 146097;
    const int64_t iDayOfEra = iDays - iEra * 146097;
    // Leap days are taken out before dividing by 365. On the last day of an era, 146096 - 100 + 4
    // - 1 = 145999 gives year 399; the plain division would give 400.
    const int64_t iYearOfEra = (iDayOfEra - iDayOfEra / 1460 + iDayOfEra / 36524 - iDayOfEra / 146096) / 365;
    const int64_t iDayOfYear = iDayOfEra - (365 * iYearOfEra + iYearOfEra / 4 - iYearOfEra / 100);
    // Inverts the month formula: day 30 gives index 0 (31 March), day 31 gives index 1 (1 April).
    const int64_t iMonthIndex = (5 * iDayOfYear + 2) / 153;
    iDay = static_cast<int32_t>(iDayOfYear - (153 * iMonthIndex + 2) / 5 + 1);
    iMonth = static_cast<int32_t>(iMonthIndex < 10 ? iMonthIndex + 3 : iMonthIndex - 9);
    iYear = iYearOfEra + iEra * 400 + (iMonth <= 2 ? 1 : 0);
}

// The month must be 1 to 12, since it indexes the table.
int32_t DaysInMonth(int32_t iYear, int32_t iMonth)
{
    static const int32_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (iMonth == 2 && IsLeapYear(iYear))
    {
        return 29;
    }
    return DAYS[iMonth - 1];
}

// A real calendar date and time of day in the range a file time can hold.
bool IsRealDateTime(const SDateTime& DateTime)
{
    // The month range has to be tested before DaysInMonth is called with it.
    return DateTime.m_iYear >= 1601 && DateTime.m_iYear <= 30827 && DateTime.m_iMonth >= 1 &&
           DateTime.m_iMonth <= 12 && DateTime.m_iDay >= 1 &&
           DateTime.m_iDay <= DaysInMonth(DateTime.m_iYear, DateTime.m_iMonth) && DateTime.m_iHour >= 0 &&
           DateTime.m_iHour <= 23 && DateTime.m_iMinute >= 0 && DateTime.m_iMinute <= 59 &&
           DateTime.m_iSecond >= 0 && DateTime.m_iSecond <= 59;
}

// Writes exactly iDigits characters, padded with zeros and without a terminator. Higher digits and
// the sign are dropped: 7 in two places gives "07", 12345 in four gives "2345". Negating as
// unsigned keeps the smallest int32_t from overflowing.
void WriteDigits(char* pBuffer, int32_t iValue, int iDigits)
{
    uint32_t uiValue = iValue < 0 ? 0U - static_cast<uint32_t>(iValue) : static_cast<uint32_t>(iValue);
    for (int i = iDigits - 1; i >= 0; --i)
    {
        pBuffer[i] = static_cast<char>('0' + uiValue % 10);
        uiValue /= 10;
    }
}

bool IsDigitAt(const std::wstring& wsText, size_t iPosition)
{
    return wsText[iPosition] >= L'0' && wsText[iPosition] <= L'9';
}

// The caller has already checked that these places exist and hold digits.
int32_t ReadDigits(const std::wstring& wsText, size_t iStart, size_t iCount)
{
    int32_t iValue = 0;
    for (size_t i = iStart; i < iStart + iCount; ++i)
    {
        iValue = iValue * 10 + static_cast<int32_t>(wsText[i] - L'0');
    }
    return iValue;
}

} // namespace

void SDateTime::Clear()
{
    m_iYear = 0;
    m_iMonth = 0;
    m_iDay = 0;
    m_iHour = 0;
    m_iMinute = 0;
    m_iSecond = 0;
}

bool SDateTime::IsEarlierThan(const SDateTime& Other) const
{
    const int32_t* pThis[] = {&m_iYear, &m_iMonth, &m_iDay, &m_iHour, &m_iMinute, &m_iSecond};
    const int32_t* pOther[] = {&Other.m_iYear, &Other.m_iMonth,  &Other.m_iDay,
                               &Other.m_iHour, &Other.m_iMinute, &Other.m_iSecond};
    // The first differing field, from the year down, decides; equal times fall through to false,
    // which makes this a strict order.
    for (size_t i = 0; i < 6; ++i)
    {
        if (*pThis[i] != *pOther[i])
        {
            return *pThis[i] < *pOther[i];
        }
    }
    return false;
}

int64_t SDateTime::GetSecondsOfDay() const
{
    return static_cast<int64_t>(m_iHour) * 3600 + static_cast<int64_t>(m_iMinute) * 60 + m_iSecond;
}

bool SDateTime::SetTimeOfDay(int32_t iSeconds)
{
    // A refused value leaves the fields as they were; the largest accepted, 86399, gives 23:59:59.
    if (iSeconds < 0 || iSeconds >= SECONDS_PER_DAY)
    {
        return false;
    }
    m_iHour = iSeconds / 3600;
    m_iMinute = iSeconds / 60 % 60;
    m_iSecond = iSeconds % 60;
    return true;
}

int64_t SDateTime::ToEpochSeconds() const
{
    // The 0 returned here is also the result for 1970-01-01 00:00:00. Other fields are not checked
    // and simply carry over: 31 April counts as 1 May.
    if (m_iMonth < 1 || m_iMonth > 12)
    {
        return 0;
    }
    return DaysFromCivil(m_iYear, m_iMonth, m_iDay) * SECONDS_PER_DAY + static_cast<int64_t>(m_iHour) * 3600 +
           static_cast<int64_t>(m_iMinute) * 60 + m_iSecond;
}

void SDateTime::FromEpochSeconds(int64_t iSeconds)
{
    if (iSeconds > EPOCH_SECONDS_LIMIT)
    {
        iSeconds = EPOCH_SECONDS_LIMIT;
    }
    else if (iSeconds < -EPOCH_SECONDS_LIMIT)
    {
        iSeconds = -EPOCH_SECONDS_LIMIT;
    }
    int64_t iDays = iSeconds / SECONDS_PER_DAY;
    int64_t iSecondOfDay = iSeconds % SECONDS_PER_DAY;
    // Times before 1970 leave a negative remainder. For -1 the day 0 and second -1 become day -1
    // and second 86399, that is 1969-12-31 23:59:59.
    if (iSecondOfDay < 0)
    {
        iSecondOfDay += SECONDS_PER_DAY;
        --iDays;
    }
    int64_t iYear = 0;
    CivilFromDays(iDays, iYear, m_iMonth, m_iDay);
    m_iYear = static_cast<int32_t>(iYear);
    // The second of the day is within 0 to 86399 by now, so this call cannot refuse it.
    SetTimeOfDay(static_cast<int32_t>(iSecondOfDay));
}

bool AreDateTimesEqual(const SDateTime& A, const SDateTime& B)
{
    return A.m_iYear == B.m_iYear && A.m_iMonth == B.m_iMonth && A.m_iDay == B.m_iDay &&
           A.m_iHour == B.m_iHour && A.m_iMinute == B.m_iMinute && A.m_iSecond == B.m_iSecond;
}

// A different test from IsRealDateTime: the years are limited to 2013 to 2112, and the day is
// compared with 31 whatever the month.
bool IsValidDateTime(const SDateTime& DateTime)
{
    return DateTime.m_iYear >= 2013 && DateTime.m_iYear <= 2112 && DateTime.m_iMonth >= 1 &&
           DateTime.m_iMonth <= 12 && DateTime.m_iDay >= 1 && DateTime.m_iDay <= 31 &&
           DateTime.m_iHour >= 0 && DateTime.m_iHour <= 23 && DateTime.m_iMinute >= 0 &&
           DateTime.m_iMinute <= 59 && DateTime.m_iSecond >= 0 && DateTime.m_iSecond <= 59;
}

bool IsLeapYear(int32_t iYear)
{
    // 2024 and 2000 are leap years, 1900 is not.
    return (iYear % 4 == 0 && iYear % 100 != 0) || iYear % 400 == 0;
}

const wchar_t* GetMonthName(int32_t iMonth)
{
    static const wchar_t* const MONTH_NAMES[12] = {L"January",   L"February", L"March",    L"April",
                                                   L"May",       L"June",     L"July",     L"August",
                                                   L"September", L"October",  L"November", L"December"};
    if (iMonth < 1 || iMonth > 12)
    {
        return L"Undefined";
    }
    return MONTH_NAMES[iMonth - 1];
}

uint64_t GetSystemTimeMicroseconds()
{
    return GetUtcMicrosecondsSince1601();
}

uint64_t GetSystemFileTime()
{
    return MicrosecondsToFileTime(GetSystemTimeMicroseconds());
}

double GetUnixTimeFractional()
{
    // Present-day counts exceed 2^53, so the double resolves steps of about two microseconds.
    return static_cast<double>(GetSystemTimeMicroseconds()) / 1000000.0 -
           static_cast<double>(SECONDS_FROM_1601_TO_1970);
}

int64_t GetUnixTime()
{
    // The subtraction is done signed, so a clock set before 1970 gives a negative time instead of
    // wrapping.
    return static_cast<int64_t>(GetSystemTimeMicroseconds() / 1000000ULL) - SECONDS_FROM_1601_TO_1970;
}

bool FileTimeToDateTime(uint64_t uiFileTime, SDateTime& DateTime)
{
    if (uiFileTime > static_cast<uint64_t>(INT64_MAX))
    {
        return false;
    }
    // Fractions of a second are dropped; file time 0 gives 1601-01-01 00:00:00.
    DateTime.FromEpochSeconds(static_cast<int64_t>(uiFileTime / FILE_TIME_UNITS_PER_SECOND) -
                              SECONDS_FROM_1601_TO_1970);
    return true;
}

bool DateTimeToFileTime(const SDateTime& DateTime, uint64_t& uiFileTime)
{
    if (!IsRealDateTime(DateTime))
    {
        return false;
    }
    // The check above keeps the year at 1601 or later, so the sum is never negative, and at 30827
    // or earlier, so the product stays within what FileTimeToDateTime accepts.
    uiFileTime = static_cast<uint64_t>(DateTime.ToEpochSeconds() + SECONDS_FROM_1601_TO_1970) *
                 FILE_TIME_UNITS_PER_SECOND;
    return true;
}

bool FileTimeToLocalDateTime(uint64_t uiFileTime, SDateTime& Local)
{
    if (uiFileTime > static_cast<uint64_t>(INT64_MAX))
    {
        return false;
    }
    SOsCalendarTime Fields;
    if (!UnixSecondsToLocalTime(static_cast<int64_t>(uiFileTime / FILE_TIME_UNITS_PER_SECOND) -
                                    SECONDS_FROM_1601_TO_1970,
                                Fields))
    {
        return false;
    }
    Local = SDateTime(Fields.m_iYear, Fields.m_iMonth, Fields.m_iDay, Fields.m_iHour, Fields.m_iMinute,
                      Fields.m_iSecond);
    return true;
}

bool LocalDateTimeToFileTime(const SDateTime& Local, uint64_t& uiFileTime)
{
    if (!IsRealDateTime(Local))
    {
        return false;
    }
    SOsCalendarTime Fields;
    Fields.m_iYear = Local.m_iYear;
    Fields.m_iMonth = Local.m_iMonth;
    Fields.m_iDay = Local.m_iDay;
    Fields.m_iHour = Local.m_iHour;
    Fields.m_iMinute = Local.m_iMinute;
    Fields.m_iSecond = Local.m_iSecond;
    int64_t iUnixSeconds = 0;
    // A local time early in 1601 can fall before 1601 in UTC: midnight of 1 January, one hour
    // ahead of UTC, is -11644477200. The sum below would then be negative and wrap to a huge file
    // time.
    if (!LocalTimeToUnixSeconds(Fields, iUnixSeconds) || iUnixSeconds < -SECONDS_FROM_1601_TO_1970)
    {
        return false;
    }
    uiFileTime = static_cast<uint64_t>(iUnixSeconds + SECONDS_FROM_1601_TO_1970) * FILE_TIME_UNITS_PER_SECOND;
    return true;
}

SDateTime GetLocalDateTime()
{
    SDateTime Now;
    if (!FileTimeToLocalDateTime(GetSystemFileTime(), Now))
    {
        // When the platform cannot give local time, the result is UTC.
        FileTimeToDateTime(GetSystemFileTime(), Now);
    }
    return Now;
}

void SetSystemTimeFromLocal(const SDateTime& Local)
{
    uint64_t uiFileTime = 0;
    // A date that cannot be converted leaves the clock alone, and the caller gets no sign of it.
    if (LocalDateTimeToFileTime(Local, uiFileTime))
    {
        SetSystemClock(FileTimeToMicroseconds(uiFileTime));
    }
}

// Fills exactly 19 characters, such as "2024/03/05 07:08:09", and adds no terminator.
void WriteDateTimeDigits(const SDateTime& DateTime, char* pBuffer)
{
    WriteDigits(pBuffer, DateTime.m_iYear, 4);
    pBuffer[4] = '/';
    WriteDigits(pBuffer + 5, DateTime.m_iMonth, 2);
    pBuffer[7] = '/';
    WriteDigits(pBuffer + 8, DateTime.m_iDay, 2);
    pBuffer[10] = ' ';
    WriteDigits(pBuffer + 11, DateTime.m_iHour, 2);
    pBuffer[13] = ':';
    WriteDigits(pBuffer + 14, DateTime.m_iMinute, 2);
    pBuffer[16] = ':';
    WriteDigits(pBuffer + 17, DateTime.m_iSecond, 2);
}

void DateTimeToString(const SDateTime& DateTime, char* pBuffer, size_t iSize)
{
    if (iSize == 0)
    {
        return;
    }
    // 19 characters and the terminator need 20; a smaller buffer gets an empty string, not a cut
    // date.
    if (iSize < 20)
    {
        pBuffer[0] = '\0';
        return;
    }
    WriteDateTimeDigits(DateTime, pBuffer);
    pBuffer[19] = '\0';
}

std::wstring DateTimeToStringW(const SDateTime& DateTime)
{
    // Every message that announces a node carries the time: fields within their widths skip the
    // general formatter.
    const auto Fits = [](int32_t iValue, int32_t iLimit) { return iValue >= 0 && iValue < iLimit; };
    // WriteDigits would cut wider values and lose a minus sign, so those go to the formatter,
    // which widens the field instead.
    if (Fits(DateTime.m_iYear, 10000) && Fits(DateTime.m_iMonth, 100) && Fits(DateTime.m_iDay, 100) &&
        Fits(DateTime.m_iHour, 100) && Fits(DateTime.m_iMinute, 100) && Fits(DateTime.m_iSecond, 100))
    {
        char szDigits[19];
        WriteDateTimeDigits(DateTime, szDigits);
        return std::wstring(szDigits, szDigits + sizeof(szDigits));
    }
    return FormatTextW(L"%04d/%02d/%02d %02d:%02d:%02d", DateTime.m_iYear, DateTime.m_iMonth, DateTime.m_iDay,
                       DateTime.m_iHour, DateTime.m_iMinute, DateTime.m_iSecond);
}

bool ParseDateTime(const std::wstring& wsText, SDateTime& DateTime)
{
    // This makes each index used below, up to 18, valid. Text after the 19th character is ignored.
    if (wsText.size() < 19)
    {
        return false;
    }
    static const size_t DIGIT_PLACES[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    for (size_t iPlace : DIGIT_PLACES)
    {
        if (!IsDigitAt(wsText, iPlace))
        {
            return false;
        }
    }
    if (wsText[4] != L'/' || wsText[7] != L'/' || wsText[10] != L' ' || wsText[13] != L':' ||
        wsText[16] != L':')
    {
        return false;
    }
    // Values are not range-checked: "2024/13/45 99:99:99" parses too. DateTime is written only on
    // success.
    DateTime = SDateTime(ReadDigits(wsText, 0, 4), ReadDigits(wsText, 5, 2), ReadDigits(wsText, 8, 2),
                         ReadDigits(wsText, 11, 2), ReadDigits(wsText, 14, 2), ReadDigits(wsText, 17, 2));
    return true;
}

int FormatDuration(int64_t iSeconds, char* pBuffer, size_t iSize)
{
    if (iSeconds < 60)
    {
        return FormatString(pBuffer, iSize, "%" PRId64 " seconds", iSeconds);
    }
    // Under an hour, 90 gives "1 minutes and 30 seconds". Whole minutes and anything from an hour
    // up go on in minutes, dropping odd seconds: 3725 becomes 62 minutes, "1 hours and 2 minutes".
    if (iSeconds < 3600 && iSeconds % 60 != 0)
    {
        return FormatString(pBuffer, iSize, "%" PRId64 " minutes and %" PRId64 " seconds", iSeconds / 60,
                            iSeconds % 60);
    }
    return FormatDurationMinutes(iSeconds / 60, pBuffer, iSize);
}

// Names at most the two largest units and drops the rest without rounding.
int FormatDurationMinutes(int64_t iMinutes, char* pBuffer, size_t iSize)
{
    constexpr int64_t MINUTES_PER_DAY = 24 * 60;
    constexpr int64_t MINUTES_PER_WEEK = 7 * MINUTES_PER_DAY;
    if (iMinutes < 60)
    {
        return FormatString(pBuffer, iSize, "%" PRId64 " minutes", iMinutes);
    }
    if (iMinutes < MINUTES_PER_DAY)
    {
        const int64_t iLeft = iMinutes % 60;
        return iLeft != 0 ? FormatString(pBuffer, iSize, "%" PRId64 " hours and %" PRId64 " minutes",
                                         iMinutes / 60, iLeft)
                          : FormatString(pBuffer, iSize, "%" PRId64 " hours", iMinutes / 60);
    }
    if (iMinutes < MINUTES_PER_WEEK)
    {
        // Whole hours beyond the full days: 1470 minutes leave 30, hence 0 hours, and the text is
        // just "1 days".
        const int64_t iLeft = iMinutes % MINUTES_PER_DAY / 60;
        return iLeft != 0 ? FormatString(pBuffer, iSize, "%" PRId64 " days and %" PRId64 " hours",
                                         iMinutes / MINUTES_PER_DAY, iLeft)
                          : FormatString(pBuffer, iSize, "%" PRId64 " days", iMinutes / MINUTES_PER_DAY);
    }
    // Evaluated left to right: 17280 minutes leave 7200 after one week, which is 5 days, giving "1
    // weeks and 5 days".
    const int64_t iLeft = iMinutes % MINUTES_PER_WEEK / MINUTES_PER_DAY;
    return iLeft != 0 ? FormatString(pBuffer, iSize, "%" PRId64 " weeks and %" PRId64 " days",
                                     iMinutes / MINUTES_PER_WEEK, iLeft)
                      : FormatString(pBuffer, iSize, "%" PRId64 " weeks", iMinutes / MINUTES_PER_WEEK);
}

} // namespace tvx
