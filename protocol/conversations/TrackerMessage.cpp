/*
 * Turns one tracker text into a record and builds the answer to it. Parse tries the "imei:" form,
 * then "*HQ,", clearing the record before each try; both cut the body at commas into SFields,
 * which keeps offsets into the caller's text and copies nothing. The Read helpers then take fields
 * by position and set a value together with its flag, or neither. ReadTime has to come before
 * ReadDate, which combines the date with the clock values already stored.
 */
#include "protocol/conversations/TrackerMessage.h"

#include <cstring>

#include "foundation/TextFormat.h"
#include "foundation/TextUtilities.h"

namespace tvx
{

namespace
{

// Also sizes the arrays of SFields, so no limit passed to Split may be higher; n commas make n + 1
// fields.
constexpr size_t MAX_HQ_COMMAS = 20;
constexpr size_t MAX_IMEI_COMMAS = 12;
constexpr size_t MAX_MINUTES_LENGTH = 19;

// The fields of a message body: field i runs from m_aStart[i] to m_aEnd[i].
struct SFields
{
    const char* m_pText = nullptr;
    size_t m_uCount = 0;
    size_t m_aStart[MAX_HQ_COMMAS + 1] = {};
    size_t m_aEnd[MAX_HQ_COMMAS + 1] = {};

    // Cuts [uBegin, uEnd) at commas, looking at no more than uMaxCommas of them.
    void Split(const char* pText, size_t uBegin, size_t uEnd, size_t uMaxCommas)
    {
        // In "*HQ,123,V1#", cut from 4 to 10, field 0 is [4, 7) "123" and field 1 is [8, 10) "V1".
        m_pText = pText;
        m_uCount = 0;
        size_t uStart = uBegin;
        for (size_t i = uBegin; i < uEnd && m_uCount < uMaxCommas; ++i)
        {
            if (pText[i] == ',')
            {
                m_aStart[m_uCount] = uStart;
                m_aEnd[m_uCount] = i;
                ++m_uCount;
                uStart = i + 1;
            }
        }
        // The last field takes all that remains, with any commas past the limit; an empty body
        // still gives one empty field.
        m_aStart[m_uCount] = uStart;
        m_aEnd[m_uCount] = uEnd;
    }
    size_t Commas() const { return m_uCount; }
    bool Has(size_t i) const { return i <= m_uCount; }
    const char* Start(size_t i) const { return m_pText + m_aStart[i]; }
    // A missing field has length 0, so a length test also guards the unchecked Start.
    size_t Length(size_t i) const { return Has(i) ? m_aEnd[i] - m_aStart[i] : 0; }
    // The field's text from its start, with what follows it (for "CK," and "LINK,").
    bool StartsWith(size_t i, const char* szPrefix, size_t uTextEnd) const
    {
        // The comparison may run past the field's end: "CK," matches a field "CK" plus the comma
        // after it, which proves that the field is no longer than that.
        size_t uPrefix = strlen(szPrefix);
        return Has(i) && uTextEnd - m_aStart[i] >= uPrefix && memcmp(Start(i), szPrefix, uPrefix) == 0;
    }
    bool Is(size_t i, const char* szText) const
    {
        size_t uText = strlen(szText);
        return Length(i) == uText && memcmp(Start(i), szText, uText) == 0;
    }
};

int Digit(char c)
{
    return c - '0';
}

// Digits with an optional fraction, as the minutes of a coordinate are written; the parse
// depends on no locale.
double ReadDecimal(const char* pText, size_t uLength)
{
    double dValue = 0;
    size_t i = 0;
    for (; i < uLength && pText[i] >= '0' && pText[i] <= '9'; ++i)
    {
        dValue = dValue * 10 + Digit(pText[i]);
    }
    if (i < uLength && pText[i] == '.')
    {
        // For "30.25" the loop above gave 30; this part adds 2 * 0.1 and 5 * 0.01.
        double dScale = 0.1;
        for (++i; i < uLength && pText[i] >= '0' && pText[i] <= '9'; ++i)
        {
            dValue += Digit(pText[i]) * dScale;
            dScale /= 10;
        }
    }
    return dValue;
}

bool IsDigitsField(const SFields& Fields, size_t i, size_t uMin, size_t uMax)
{
    size_t uLength = Fields.Length(i);
    return Fields.Has(i) && uLength >= uMin && uLength <= uMax && IsAllDigits(Fields.Start(i), uLength);
}

// Has no overflow check; the callers pass at most three characters.
int ReadNumber(const char* pText, size_t uLength)
{
    int iValue = 0;
    for (size_t i = 0; i < uLength; ++i)
    {
        iValue = iValue * 10 + Digit(pText[i]);
    }
    return iValue;
}

} // namespace

// The numeric members have no initial values of their own, so the constructor relies on this too;
// a new member must be reset here.
void STrackerMessage::Clear()
{
    m_iKind = etmkNone;
    m_DeviceId.clear();
    m_Second.clear();
    m_uiTime = 0;
    m_iSatellites = 0;
    m_dLatitude = 0;
    m_dLongitude = 0;
    m_dReserved = 0;
    m_dBattery = 0;
    m_dSignal = 0;
    m_DateTime.Clear();
    m_uiFlags = 0;
}

namespace
{

bool ReadTime(const SFields& Fields, size_t i, STrackerMessage& Message)
{
    // Only the first six characters count, so "013015.000" reads like "013015".
    if (!Fields.Has(i) || Fields.Length(i) <= 5 || !IsAllDigits(Fields.Start(i), 6))
    {
        return false;
    }
    const char* p = Fields.Start(i);
    Message.m_DateTime.m_iHour = Digit(p[0]) * 10 + Digit(p[1]);
    Message.m_DateTime.m_iMinute = Digit(p[2]) * 10 + Digit(p[3]);
    Message.m_DateTime.m_iSecond = Digit(p[4]) * 10 + Digit(p[5]);
    // Seconds since midnight for now: "013015" gives 3600 + 1800 + 15 = 5415. ReadDate replaces
    // it; without a date it stays, under the same flag.
    Message.m_uiTime = static_cast<uint32_t>(
        Message.m_DateTime.m_iHour * 3600 + Message.m_DateTime.m_iMinute * 60 + Message.m_DateTime.m_iSecond);
    Message.m_uiFlags |= TRACKER_HAS_TIME;
    return true;
}

void ReadDate(const SFields& Fields, size_t i, STrackerMessage& Message)
{
    if (!Fields.Has(i) || Fields.Length(i) <= 5 || !IsAllDigits(Fields.Start(i), 6))
    {
        return;
    }
    const char* p = Fields.Start(i);
    // Day, month, year: "150324" is 15 March 2024.
    Message.m_DateTime.m_iDay = Digit(p[0]) * 10 + Digit(p[1]);
    Message.m_DateTime.m_iMonth = Digit(p[2]) * 10 + Digit(p[3]);
    Message.m_DateTime.m_iYear = 2000 + Digit(p[4]) * 10 + Digit(p[5]);
    Message.m_uiTime = static_cast<uint32_t>(Message.m_DateTime.ToEpochSeconds());
    Message.m_uiFlags |= TRACKER_HAS_TIME;
}

void ReadBattery(const SFields& Fields, size_t i, STrackerMessage& Message)
{
    if (IsDigitsField(Fields, i, 1, 3))
    {
        // A percentage becomes a fraction: "85" gives 0.85.
        Message.m_dBattery = ReadNumber(Fields.Start(i), Fields.Length(i)) / 100.0;
        Message.m_uiFlags |= TRACKER_HAS_BATTERY;
    }
}

// Latitude, hemisphere, longitude, hemisphere from field i on.
void ReadCoordinates(const SFields& Fields, size_t i, STrackerMessage& Message)
{
    size_t uLatitude = Fields.Length(i);
    size_t uLongitude = Fields.Length(i + 2);
    // The lower bounds come before the subtractions, which would wrap around on unsigned lengths.
    // If one of the four fields is missing or has a wrong length, no position is set at all.
    if (!Fields.Has(i + 3) || uLatitude < 2 || uLatitude - 2 > MAX_MINUTES_LENGTH ||
        Fields.Length(i + 1) != 1 || uLongitude < 3 || uLongitude - 3 > MAX_MINUTES_LENGTH ||
        Fields.Length(i + 3) != 1)
    {
        return;
    }
    const char* pLatitude = Fields.Start(i);
    const char* pLongitude = Fields.Start(i + 2);
    // Two digits of degrees, then minutes: "5230.6" is 52 + 30.6 / 60 = 52.51. Longitude has
    // three: "01324.0" is 13.4.
    double dLatitude = ReadNumber(pLatitude, 2) + ReadDecimal(pLatitude + 2, uLatitude - 2) / 60.0;
    double dLongitude = ReadNumber(pLongitude, 3) + ReadDecimal(pLongitude + 3, uLongitude - 3) / 60.0;
    char cNorthSouth = *Fields.Start(i + 1);
    char cEastWest = *Fields.Start(i + 3);
    Message.m_dLatitude = (cNorthSouth == 'S' || cNorthSouth == 's') ? -dLatitude : dLatitude;
    Message.m_dLongitude = (cEastWest == 'W' || cEastWest == 'w') ? -dLongitude : dLongitude;
    Message.m_uiFlags |= TRACKER_HAS_POSITION;
}

void ReadHqPosition(const SFields& Fields, size_t i, STrackerMessage& Message)
{
    // Coordinates count only behind an "A" field; otherwise the position and its flag stay unset.
    if (Fields.Is(i, "A"))
    {
        ReadCoordinates(Fields, i + 1, Message);
    }
}

} // namespace

bool STrackerMessage::Parse(const char* pText, size_t uLength)
{
    Clear();
    if (pText == nullptr)
    {
        return false;
    }
    // No text fits both forms, as one ends in ";" and the other in "#".
    if (ParseImei(pText, uLength))
    {
        m_iKind = etmkImei;
        return true;
    }
    Clear();
    if (ParseHq(pText, uLength))
    {
        m_iKind = etmkHq;
        return true;
    }
    Clear();
    return false;
}

bool STrackerMessage::ParseImei(const char* pText, size_t uLength)
{
    if (uLength == 16 && pText[15] == ';' && IsAllDigits(pText, 15))
    {
        m_DeviceId.assign(pText, 15);
        return true;
    }
    if (uLength < 7 || memcmp(pText, "imei:", 5) != 0 || pText[uLength - 1] != ';')
    {
        return false;
    }
    SFields Fields;
    Fields.Split(pText, 5, uLength - 1, MAX_IMEI_COMMAS);
    if (Fields.Commas() < 1 || Fields.Length(0) == 0)
    {
        return false;
    }
    m_DeviceId.assign(Fields.Start(0), Fields.Length(0));
    // The identifier alone makes the message valid; too few fields, or a field 4 without "F", only
    // mean that nothing more is read.
    if (Fields.Commas() < 11 || !Fields.StartsWith(4, "F", uLength - 1))
    {
        return true;
    }
    // No date is read for this form, so m_uiTime stays the seconds of the day.
    ReadTime(Fields, 5, *this);
    ReadCoordinates(Fields, 7, *this);
    return true;
}

bool STrackerMessage::ParseHq(const char* pText, size_t uLength)
{
    if (uLength < 5 || memcmp(pText, "*HQ,", 4) != 0 || pText[uLength - 1] != '#')
    {
        return false;
    }
    size_t uEnd = uLength - 1;
    SFields Fields;
    Fields.Split(pText, 4, uEnd, MAX_HQ_COMMAS);
    if (Fields.Length(0) == 0)
    {
        return false;
    }
    char cSubtype = 0;
    if (Fields.Length(1) >= 2 && *Fields.Start(1) == 'V')
    {
        cSubtype = Fields.Start(1)[1];
    }
    // Field 10 is the date, and more than 10 commas make sure that a comma closes it; a shorter V1
    // text falls through to the refusal below.
    if (cSubtype == '1' && Fields.Commas() > 10)
    {
        ReadTime(Fields, 2, *this);
        ReadDate(Fields, 10, *this);
        ReadHqPosition(Fields, 3, *this);
    }
    else if (cSubtype == '4' && Fields.Commas() > 14 && Fields.StartsWith(2, "CK,", uEnd))
    {
        if (IsDigitsField(Fields, 3, 1, 2))
        {
            // Scaled so that 31 gives 1.0.
            m_dSignal = ReadNumber(Fields.Start(3), Fields.Length(3)) / 31.0;
            m_uiFlags |= TRACKER_HAS_SIGNAL;
        }
        if (IsDigitsField(Fields, 4, 1, 3))
        {
            m_iSatellites = ReadNumber(Fields.Start(4), Fields.Length(4));
            m_uiFlags |= TRACKER_HAS_SATELLITES;
        }
        ReadBattery(Fields, 5, *this);
        ReadHqPosition(Fields, 7, *this);
        ReadTime(Fields, 6, *this);
        ReadDate(Fields, 14, *this);
    }
    else if (Fields.Commas() > 8 && Fields.StartsWith(1, "LINK,", uEnd))
    {
        ReadTime(Fields, 2, *this);
        ReadDate(Fields, 8, *this);
        ReadBattery(Fields, 5, *this);
    }
    else
    {
        return false;
    }
    // Stored last, so a refused text leaves no identifier.
    m_DeviceId.assign(Fields.Start(0), Fields.Length(0));
    return true;
}

void STrackerMessage::BuildReply(std::string& sReply) const
{
    char szTime[16];
    // Device 123 at 01:30:15 gets "*HQ,123,CK,013015#": the time sent back is the message's own,
    // not the current one.
    FormatString(szTime, sizeof(szTime), "%02d%02d%02d", m_DateTime.m_iHour, m_DateTime.m_iMinute,
                 m_DateTime.m_iSecond);
    sReply = "*HQ,";
    sReply += m_DeviceId;
    sReply += ",CK,";
    sReply += szTime;
    sReply += "#";
}

} // namespace tvx
