// SGeofenceList: a device's geo-fences (named polygons with a colour, the device's current side of
// each, and what the device does on entering and on leaving). The list travels as the "tvx:Fence"
// children of a "tvx:Fences" document carried as the payload of a "Device Geo-fences" monitor
// message; "Zone Entry" and "Zone Exit" events move the device's side.
//
// Contract: values. SyncFences follows the list rule of the records (writing replaces the
// container's fences, reading rebuilds the list in document order); a fence or vertex read from an
// element that lacks an item keeps the entry's initial value (0, false, port index -1). The payload
// text helpers build and read that document; reading refuses a text that does not parse and then
// leaves the list as it was.
//
// Threads: values; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/XmlElement.h"

namespace tvx
{

struct SCaptureDeviceEvent;

struct SGeofenceVertex
{
    double m_dLatitude = 0.0;
    double m_dLongitude = 0.0;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SGeofenceVertex& Other) const = default;
};

// What the device does when it crosses the fence one way.
struct SGeofenceAction
{
    int32_t m_iIndex = -1;
    int32_t m_iValue = 0;
    bool m_bSMS = false;
    bool m_bAlarm = false;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SGeofenceAction& Other) const = default;
};

struct SGeofence
{
    std::wstring m_wsName;
    int32_t m_iColor = 0;
    bool m_bInside = false;
    std::vector<SGeofenceVertex> m_Boundary;
    SGeofenceAction m_Entry;
    SGeofenceAction m_Exit;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SGeofence& Other) const = default;
};

struct SGeofenceList
{
    std::vector<SGeofence> m_Fences;

    void SyncFences(const XmlElement& Container, bool bWrite);
    bool GetFenceName(int32_t iPosition, std::wstring& wsName) const;
    // Some fence asks for an alarm on the side the device is on now.
    bool IsAlarmActive() const;
    // "Zone Entry" and "Zone Exit" set the side of the fence at the event's Index: true when it
    // changed, and also for an Index outside the list (which changes nothing); other types false.
    bool UpdateFromEvent(const SCaptureDeviceEvent& Event);

    // The "tvx:Fences" document as UTF-8 text, and the list read back from such a text.
    bool ToPayloadText(std::string& sText);
    bool FromPayloadText(const uint8_t* pText, size_t iLength);

    bool operator==(const SGeofenceList& Other) const = default;
};

} // namespace tvx
