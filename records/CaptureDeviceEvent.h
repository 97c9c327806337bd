// SCaptureDeviceEvent: one change or occurrence on a capture device ("tvx:CaptureDeviceEvent", record
// type 2): a channel switched on, a port value set, a name changed, a limit crossed, the device
// connected or gone. The whole record is attributes of its one element; the events history keeps each
// event as one line of those attributes.
//
// Contract: a value record. Sync exchanges Type and DeviceID, then the attributes of Type's group,
// then Comment (written only when not empty); on reading, the Type just read chooses the group, and a
// type outside 1 to 85 exchanges nothing between DeviceID and Comment. ToXML writes nothing while Type
// is 0. ToXMLText gives the attribute text of a history line; FromXMLText reads such a text back,
// always reads what it parsed and returns whether the text ended at '/' or '>'.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "records/EventTypeTable.h"
#include "records/XMLAble.h"

namespace tvx
{

struct SCaptureDeviceEvent final : public CXMLAbleRecord
{
    EEventType m_eetType = eetUndefined;
    int32_t m_iDeviceID = 0;
    // Channel, port, fence or entry index.
    int32_t m_iIndex = -1;
    int64_t m_llValue = 0;
    // Travels as "tvx:Value" for the two battery power types.
    double m_dRealValue = 0.0;
    std::wstring m_wsName;
    std::wstring m_wsComment;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool ToXML(const XmlElement& Parent) override;
    bool FromXML(const XmlElement& Element) override;
    int32_t GetRecordType() const override { return ertCaptureDeviceEvent; }
    bool operator==(const SCaptureDeviceEvent& Other) const = default;

    void ToXMLText(std::wstring& wsText) const;
    bool FromXMLText(const wchar_t* wszText);
    // Type, DeviceID, Index, Value and Name equal; RealValue and Comment are not compared.
    bool IsSameEvent(const SCaptureDeviceEvent& Other) const;
};

// Every event type but "Device Oversleep" is accepted only from an online device.
bool EventRequiresOnlineDevice(int32_t iEventType);

bool SyncEventTypeAttribute(const XmlElement& Element, const wchar_t* wszName, bool bWrite,
                            EEventType& eetType);

} // namespace tvx
