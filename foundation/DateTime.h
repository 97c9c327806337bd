// Calendar records, the system clocks, date texts and duration texts.
//
// Absolute times are unsigned 64-bit microseconds since 1601-01-01 00:00:00 UTC (the Windows file
// time divided by 10); file times are 100-ns units since 1601. SDateTime holds six calendar
// fields without a time zone: whether it is local time or UTC is the caller's convention (file and
// log names use local time). Calendar arithmetic is proleptic Gregorian.
//
// Threads: plain functions; any thread may call them. An SDateTime belongs to its holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx
{

struct SDateTime
{
    int32_t m_iYear;
    int32_t m_iMonth;  // 1 to 12
    int32_t m_iDay;    // 1 to 31
    int32_t m_iHour;   // 0 to 23
    int32_t m_iMinute; // 0 to 59
    int32_t m_iSecond; // 0 to 59

    SDateTime() { Clear(); }
    SDateTime(int32_t iYear, int32_t iMonth, int32_t iDay, int32_t iHour, int32_t iMinute, int32_t iSecond)
        : m_iYear(iYear)
        , m_iMonth(iMonth)
        , m_iDay(iDay)
        , m_iHour(iHour)
        , m_iMinute(iMinute)
        , m_iSecond(iSecond)
    {
    }
    void Clear();
    // Field by field from the year down; true when this record is strictly earlier.
    bool IsEarlierThan(const SDateTime& Other) const;
    // hour x 3600 + minute x 60 + second; 64-bit, since a record read from outside may hold any
    // field values.
    int64_t GetSecondsOfDay() const;
    // False, with nothing changed, outside 0 to 86,399.
    bool SetTimeOfDay(int32_t iSeconds);
    // Seconds since 1970-01-01 00:00:00 with the record read as UTC; 0 when the month is outside
    // 1 to 12 (the day is used as it is).
    int64_t ToEpochSeconds() const;
    void FromEpochSeconds(int64_t iSeconds);
};

bool AreDateTimesEqual(const SDateTime& A, const SDateTime& B);
// Year 2013 to 2112, month 1 to 12, day 1 to 31 whatever the month, hour 0 to 23, minute and
// second 0 to 59.
bool IsValidDateTime(const SDateTime& DateTime);
bool IsLeapYear(int32_t iYear);
// "January" to "December" for 1 to 12; "Undefined" otherwise.
const wchar_t* GetMonthName(int32_t iMonth);

// ---- System clocks (UTC unless named local) ----

uint64_t GetSystemTimeMicroseconds();
uint64_t GetSystemFileTime();
inline uint64_t FileTimeToMicroseconds(uint64_t uiFileTime)
{
    return uiFileTime / 10;
}
inline uint64_t MicrosecondsToFileTime(uint64_t uiMicroseconds)
{
    return uiMicroseconds * 10;
}
double GetUnixTimeFractional();
int64_t GetUnixTime();

// Between a file time and calendar fields without a time-zone change (milliseconds dropped).
bool FileTimeToDateTime(uint64_t uiFileTime, SDateTime& DateTime);
// False, with the result untouched, when the record is no real date between 1601 and 30827.
bool DateTimeToFileTime(const SDateTime& DateTime, uint64_t& uiFileTime);
bool FileTimeToLocalDateTime(uint64_t uiFileTime, SDateTime& Local);
bool LocalDateTimeToFileTime(const SDateTime& Local, uint64_t& uiFileTime);
SDateTime GetLocalDateTime();
// Sets the computer clock from local calendar fields through the platform's clock hook; a failure
// is ignored.
void SetSystemTimeFromLocal(const SDateTime& Local);

// ---- Texts ----

// "YYYY/MM/DD hh:mm:ss": 19 characters, each field with a fixed number of digits (only the lowest
// digits of larger values); no terminator.
void WriteDateTimeDigits(const SDateTime& DateTime, char* pBuffer);
// The same terminated; a buffer of fewer than 20 bytes receives an empty text.
void DateTimeToString(const SDateTime& DateTime, char* pBuffer, size_t iSize);
// "%04d/%02d/%02d %02d:%02d:%02d".
std::wstring DateTimeToStringW(const SDateTime& DateTime);
// Needs the form "YYYY/MM/DD hh:mm:ss" in the first 19 characters; otherwise false and the record
// is untouched. The numbers are not range-checked.
bool ParseDateTime(const std::wstring& wsText, SDateTime& DateTime);

// "%d seconds", "%d minutes and %d seconds" or FormatDurationMinutes of the whole minutes.
// Both give the text's length, or -1 when it does not fit (see FormatString).
int FormatDuration(int64_t iSeconds, char* pBuffer, size_t iSize);
// "%d minutes", "%d hours[ and %d minutes]", "%d days[ and %d hours]", "%d weeks[ and %d days]".
int FormatDurationMinutes(int64_t iMinutes, char* pBuffer, size_t iSize);

} // namespace tvx
