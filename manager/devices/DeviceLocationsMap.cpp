/*
 * Remembers recent locations for each device in a ring of fixed size and writes the newest ones
 * into an XML summary. SetDeviceLocation creates a device's ring on its first location and stores
 * into it; the readers copy the newest entry or the whole ring, so callers work on their own data.
 * The summary leaves out devices that the viewer may not see or whose last status is not known.
 * One lock guards all rings.
 */
#include "manager/devices/DeviceLocationsMap.h"

#include <ctime>

#include "foundation/DateTime.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/TextFormat.h"
#include "foundation/XmlDocument.h"
#include "manager/devices/HasLastDeviceStatus.h"
#include "manager/monitors/AccessRightsTable.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceStatus.h"

namespace tvx
{

namespace
{

// A GPS date-time below one day is a count from the device's start, not a calendar time.
constexpr uint32_t FIRST_GLOBAL_SECOND = 86400;

// The attribute stands on a separate declaration because GCC does not accept it there on a
// definition. It has the compiler check the values from the fourth parameter on against the format
// in the third.
void SetFormattedAttribute(const XmlElement& Element, const wchar_t* wszName, const char* szFormat, ...)
    __attribute__((format(printf, 3, 4)));

void SetFormattedAttribute(const XmlElement& Element, const wchar_t* wszName, const char* szFormat, ...)
{
    // Locale-free formatting: a decimal comma of the host must never reach the document.
    char Text[64];
    va_list Arguments;
    va_start(Arguments, szFormat);
    const int iLength = FormatStringV(Text, sizeof(Text), szFormat, Arguments);
    va_end(Arguments);
    // When formatting fails, the attribute is left out and the rest of the element is still
    // written.
    if (iLength >= 0)
    {
        Element.SetAttributeUtf8(wszName, TVX_NAMESPACE_URI, Text);
    }
}

// A connection decides by its own rights and the table is not consulted; with neither connection
// nor table the answer is no.
bool MaySee(int32_t iDeviceID, CMessagingConnectionContext* pConnection, CAccessRightsTable* pTable)
{
    if (pConnection != nullptr)
    {
        return pConnection->HasDeviceAccess(static_cast<uint32_t>(iDeviceID), LOCATION_ACCESS_LEVEL);
    }
    return pTable != nullptr && pTable->IsUnlistedAccessAllowed(iDeviceID, LOCATION_ACCESS_LEVEL);
}

void WriteDeviceLocation(const XmlElement& Element, int32_t iDeviceID, const CCaptureDeviceStatus& Status,
                         const SLocationInfo& Location)
{
    Element.SetAttributeInt(L"tvx:DeviceID", TVX_NAMESPACE_URI, iDeviceID);
    if (!Status.m_wsName.empty())
    {
        Element.SetAttribute(L"tvx:Name", TVX_NAMESPACE_URI, Status.m_wsName);
    }
    if (!Status.m_wsIMEI.empty())
    {
        Element.SetAttribute(L"tvx:IMEI", TVX_NAMESPACE_URI, Status.m_wsIMEI);
    }
    if (Location.m_uiFlags & LOCATION_POSITION_PRESENT)
    {
        SetFormattedAttribute(Element, L"tvx:Latitude", "%.6f", Location.m_dLatitude);
        SetFormattedAttribute(Element, L"tvx:Longitude", "%.6f", Location.m_dLongitude);
    }
    if (Location.m_uiFlags & LOCATION_ALTITUDE_PRESENT)
    {
        SetFormattedAttribute(Element, L"tvx:Height", "%g", Location.m_dAltitude);
    }
    // The smallest accepted value, 86400, is written as date 1970/01/02 and time 00:00:00, both in
    // UTC.
    if ((Location.m_uiFlags & LOCATION_GLOBAL_TIME_PRESENT) && Location.m_uiExtraValue >= FIRST_GLOBAL_SECOND)
    {
        const time_t Seconds = static_cast<time_t>(Location.m_uiExtraValue);
        struct tm Fields = {};
        if (gmtime_r(&Seconds, &Fields) != nullptr)
        {
            SetFormattedAttribute(Element, L"tvx:GlobalDate", "%04d/%02d/%02d", Fields.tm_year + 1900,
                                  Fields.tm_mon + 1, Fields.tm_mday);
            SetFormattedAttribute(Element, L"tvx:GlobalTime", "%02d:%02d:%02d", Fields.tm_hour, Fields.tm_min,
                                  Fields.tm_sec);
        }
    }
}

} // namespace

void SDeviceLocationsRing::Store(const SLocationInfo& Location)
{
    // With a SIZE of 4 and both indices starting at -1, four stores fill entries 0 to 3 with the
    // oldest at 0. The fifth wraps to entry 0, meets the oldest there and moves it on to 1.
    m_iNewest = m_iNewest + 1 >= SIZE ? 0 : m_iNewest + 1;
    // Counts every store, not the entries held, so it goes on growing after the ring is full;
    // GetDeviceLocation relies on 1 meaning the first location ever stored.
    ++m_iCount;
    SLocationInfo& Entry = m_Entries[m_iNewest];
    Entry = Location;
    if (!(Entry.m_uiFlags & LOCATION_TIME_PRESENT))
    {
        // The time of arrival stands in for a missing time. The flag stays unset, so the entry
        // still shows that the location brought none.
        Entry.m_ui64Time = GetSystemTimeMicroseconds();
    }
    if (m_iOldest < 0)
    {
        m_iOldest = m_iNewest;
    }
    else if (m_iOldest == m_iNewest)
    {
        // The ring was full: the oldest entry was just overwritten.
        m_iOldest = m_iOldest + 1 >= SIZE ? 0 : m_iOldest + 1;
    }
}

void CDeviceLocationsMap::SetDeviceLocation(const SLocationInfo& Location, bool& bCreated)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // An existing ring is left as it is; bInserted is true only for a device's first location
    // since the start or the last Clear.
    const auto [Ring, bInserted] = m_Rings.try_emplace(static_cast<int32_t>(Location.m_uiDeviceId));
    Ring->second.Store(Location);
    bCreated = bInserted;
}

bool CDeviceLocationsMap::GetDeviceLocation(int32_t iDeviceID, SLocationInfo& Location)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const auto Found = m_Rings.find(iDeviceID);
    if (Found == m_Rings.end() || Found->second.m_iNewest < 0)
    {
        return false;
    }
    Location = Found->second.m_Entries[Found->second.m_iNewest];
    if (Found->second.m_iCount == 1)
    {
        // Set on the caller's copy only, not in the ring. Every read reports it until a second
        // location is stored.
        Location.m_uiFlags |= LOCATION_FIRST;
    }
    return true;
}

bool CDeviceLocationsMap::GetDeviceRing(int32_t iDeviceID, SDeviceLocationsRing& Ring)
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const auto Found = m_Rings.find(iDeviceID);
    if (Found == m_Rings.end())
    {
        return false;
    }
    Ring = Found->second;
    return true;
}

void CDeviceLocationsMap::WriteLocationsSummary(IHasLastDeviceStatus* pStatusSource,
                                                CMessagingConnectionContext* pConnection,
                                                CAccessRightsTable* pTable, const XmlElement& Parent)
{
    // The map's lock first, then (inside the loop) the access table's and the channels manager's.
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    const XmlElement Summary = Parent.AddChild(L"tvx:LocationsSummary", TVX_NAMESPACE_URI);
    const XmlElement Devices = Summary.AddChild(L"tvx:DeviceLocations", TVX_NAMESPACE_URI);
    // Both parent elements already exist here, so without a status source the document still
    // carries an empty summary.
    if (!Devices.IsValid() || pStatusSource == nullptr)
    {
        return;
    }
    CCaptureDeviceStatus Status;
    for (const auto& [iDeviceID, Ring] : m_Rings)
    {
        // The tests run from left to right, so a status is fetched only for a device the viewer
        // may see. The child element is added after all of them, so a skipped device leaves no
        // empty element.
        if (Ring.m_iNewest < 0 || !MaySee(iDeviceID, pConnection, pTable) ||
            !pStatusSource->GetLastDeviceStatus(iDeviceID, Status))
        {
            continue;
        }
        WriteDeviceLocation(Devices.AddChild(L"tvx:DeviceLocation", TVX_NAMESPACE_URI), iDeviceID, Status,
                            Ring.m_Entries[Ring.m_iNewest]);
    }
}

void CDeviceLocationsMap::Clear()
{
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    // The store counts go with the rings, so each device's next location is again reported as
    // created and first.
    m_Rings.clear();
}

} // namespace tvx
