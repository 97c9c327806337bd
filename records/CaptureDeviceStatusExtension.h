// CCaptureDeviceStatusExtension: the state of a capture device that the status record does not hold
// ("tvx:CaptureDeviceStatusExtension", record type 14): dynamic input and output ports the device
// defines at run time, battery, temperature readings, GPS time support, the pairing of the device's
// clock with NTP time, the time of limited availability, the network connection kind and storage.
//
// Contract: a value record. Sync writes every container even for empty lists; the timestamp pair is
// written only while it is valid, and reading an element without it makes it invalid. Dynamic ports
// and readings are identified by name: a definition takes the entry at the hint position when it
// carries that name, else the first of that name, else inserts a new one (at the hint when that is a
// position of the list, otherwise in name order); an empty name changes nothing. Updates report
// whether they changed something as the message and event types fix it.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/DeviceEnumerations.h"
#include "records/MediaEnumerations.h"
#include "records/XMLAble.h"

namespace tvx
{

struct SCaptureDeviceEvent;
struct SMonitorMessage;

struct SDynamicInputPort
{
    int32_t m_iValue = -1;
    int32_t m_iDefaultValue = -1;
    std::wstring m_wsName;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SDynamicInputPort& Other) const = default;
};

struct SDynamicOutputPort
{
    int32_t m_iValue = -1;
    std::wstring m_wsName;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SDynamicOutputPort& Other) const = default;
};

struct STemperatureReading
{
    std::wstring m_wsName;
    int32_t m_iValue = 0;
    // The value before the last update; kept in memory only.
    int32_t m_iPreviousValue = 0;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const STemperatureReading& Other) const = default;
};

class CCaptureDeviceStatusExtension final : public CXMLAbleRecord
{
public:
    int32_t m_iDeviceID = 0;
    double m_dPartialPower = -1.0;
    EChargingState m_ecsChargingState = ecsUnknown;
    std::vector<SDynamicInputPort> m_DynamicInputPorts;
    std::vector<SDynamicOutputPort> m_DynamicOutputPorts;
    std::vector<STemperatureReading> m_Temperatures;
    bool m_bHasGlobalTime = false;
    bool m_bTimestampSyncValid = false;
    int64_t m_llNTPTime = 0;
    int64_t m_llTimestamp = 0;
    int64_t m_llOnline = 0;
    ENetworkConnectionType m_enctConnectionType = enctUnknown;
    int64_t m_llStorageSize = 0;
    EStorageFunctionalState m_esfsStorageFunctionalState = esfsUnknown;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool ToXML(const XmlElement& Parent) override;
    bool FromXML(const XmlElement& Element) override;
    int32_t GetRecordType() const override { return ertCaptureDeviceStatusExtension; }
    bool operator==(const CCaptureDeviceStatusExtension& Other) const = default;

    bool HasGlobalTime() const { return m_bHasGlobalTime; }
    void SetTimestampSync(int64_t llTimestamp, int64_t llNTPTime);
    // False, with the outputs untouched, while no pair is known.
    bool GetTimestampSync(int64_t& llTimestamp, int64_t& llNTPTime) const;
    // True when the value differs from the one held before.
    bool SetOnlineTime(int64_t llOnline);
    void SetPartialPower(double dPartialPower) { m_dPartialPower = dPartialPower; }
    double GetPartialPower() const { return m_dPartialPower; }
    void SetChargingState(EChargingState ecsState) { m_ecsChargingState = ecsState; }
    EChargingState GetChargingState() const { return m_ecsChargingState; }
    // Dynamic input ports whose value differs from their default.
    int32_t CountActiveDynamicInputPorts() const;

    bool UpdateFromEvent(const SCaptureDeviceEvent& Event);
    bool UpdateFromMonitorMessage(const SMonitorMessage& Message);
};

} // namespace tvx
