// STrackerMessage: one report of a simple GPS tracker, in either of its two text families:
// "*HQ,...#" (subtypes V1, V4 with CK, and LINK) and "imei:...;" (or 15 digits and ";"). Parse
// reads the identifier, position, time, satellites, signal and battery; BuildReply makes the
// acknowledgement that "*HQ," trackers expect.
//
// Contract: Parse takes the whole text with its framing characters and reads only inside the given
// length. A message whose framing and identifier are right counts as parsed even when some fields
// break their rules; those fields only leave their values and flags unset.
//
// Threads: none; a record belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/DateTime.h"

namespace tvx
{

enum ETrackerMessageKind : int32_t
{
    etmkNone = 0,
    etmkHq = 1,
    etmkImei = 2,
};

// Bits of STrackerMessage::m_uiFlags.
constexpr uint32_t TRACKER_HAS_POSITION = 0x01;
constexpr uint32_t TRACKER_HAS_TIME = 0x02;
constexpr uint32_t TRACKER_HAS_BATTERY = 0x08;
constexpr uint32_t TRACKER_HAS_SIGNAL = 0x10;
constexpr uint32_t TRACKER_HAS_SATELLITES = 0x20;

struct STrackerMessage
{
    STrackerMessage() { Clear(); }
    void Clear();
    bool Parse(const char* pText, size_t uLength);
    void BuildReply(std::string& sReply) const;

    int32_t m_iKind;
    std::string m_DeviceId;
    std::string m_Second;
    uint32_t m_uiTime;
    int32_t m_iSatellites;
    double m_dLatitude;
    double m_dLongitude;
    double m_dReserved;
    double m_dBattery;
    double m_dSignal;
    SDateTime m_DateTime;
    uint32_t m_uiFlags;

private:
    bool ParseImei(const char* pText, size_t uLength);
    bool ParseHq(const char* pText, size_t uLength);
};

} // namespace tvx
