// CDeviceLocationsMap: the manager's map from device identifier to the device's newest locations,
// kept as a ring of five per device, and the "tvx:LocationsSummary" document written from it.
//
// Contract: SetDeviceLocation stores a location in its device's ring (made by the device's first
// location; the sixth overwrites the first) and stamps a location without a time with the current
// time. Rings stay until Clear or destruction, also when their device disconnects: the last
// location of a gone device stays available. GetDeviceLocation copies the newest entry and marks
// it LOCATION_FIRST while exactly one location was ever stored. WriteLocationsSummary lists, in
// ascending identifier order, each device with a location that the requester may see at level 5
// "Passive" and whose status arrived; numbers are written as in the "C" locale whatever the
// process locale is.
//
// Threads: any thread; one lock guards the map and every ring. Lock order: this map's lock first.
// WriteLocationsSummary holds it for the whole document while it asks the status source (the
// channels manager's lock) and the access checks (the access table's lock); nothing may take this
// lock while holding the channels manager's or the access table's lock.
#pragma once

#include <cstdint>
#include <map>

#include "foundation/MutualExclusion.h"
#include "protocol/packets/BinaryPacketFields.h"

namespace tvx
{

class CAccessRightsTable;
class CMessagingConnectionContext;
class IHasLastDeviceStatus;
class XmlElement;

// The manager's meaning of a location's flags.
constexpr uint32_t LOCATION_ALTITUDE_PRESENT = 0x01;
constexpr uint32_t LOCATION_TIME_PRESENT = 0x04;
constexpr uint32_t LOCATION_POSITION_PRESENT = 0x08;
constexpr uint32_t LOCATION_GLOBAL_TIME_PRESENT = 0x10;
// Set by the manager on the first location stored for a device.
constexpr uint32_t LOCATION_FIRST = 0x100;
// "Passive": the access level that lets a requester see a device's location.
constexpr int32_t LOCATION_ACCESS_LEVEL = 5;

// The newest locations of one device, used as a ring.
struct SDeviceLocationsRing
{
    static constexpr int32_t SIZE = 5;

    int32_t m_iNewest = -1;
    int32_t m_iOldest = -1;
    // Locations ever stored for the device (not capped).
    int32_t m_iCount = 0;
    SLocationInfo m_Entries[SIZE] = {};

    void Store(const SLocationInfo& Location);
};

class CDeviceLocationsMap
{
public:
    CDeviceLocationsMap() = default;
    ~CDeviceLocationsMap() = default;
    CDeviceLocationsMap(const CDeviceLocationsMap&) = delete;
    CDeviceLocationsMap& operator=(const CDeviceLocationsMap&) = delete;

    // bCreated: the device's ring was made for this location.
    void SetDeviceLocation(const SLocationInfo& Location, bool& bCreated);
    // The newest location of the device; false (Location untouched) when none is known.
    bool GetDeviceLocation(int32_t iDeviceID, SLocationInfo& Location);
    // A copy of the device's ring; false when the device has none.
    bool GetDeviceRing(int32_t iDeviceID, SDeviceLocationsRing& Ring);
    // Adds "tvx:LocationsSummary" under Parent. With a connection its user's access decides,
    // otherwise the table's rule for viewers without a signed-in user (no table: nobody sees).
    void WriteLocationsSummary(IHasLastDeviceStatus* pStatusSource, CMessagingConnectionContext* pConnection,
                               CAccessRightsTable* pTable, const XmlElement& Parent);
    void Clear();

private:
    CMutualExclusion m_Lock;
    std::map<int32_t, SDeviceLocationsRing> m_Rings;
};

} // namespace tvx
