// IXMLAble: what every device and monitor record offers to the engine (write itself under a parent
// element, read itself from its own element, hand out an attached binary payload, tell its type),
// and the record type identifiers.
//
// Contract: ToXML always appends a new root element of the record under the parent (the command and
// the event write nothing at all while their type is 0); FromXML reads from the element it is given,
// and fields the element does not carry keep their values. The bool results say at most how the last
// item went, nothing about the record as a whole. GetBinaryData stores the address of the record's
// payload-pointer field in its argument and returns the payload size; records without a payload
// return 0 and leave the argument alone. Records are values: they are never deleted through this
// interface, hence the protected destructor; concrete records are final, so that containers of
// them destroy exactly what they hold. The interface has no comparison; records derive from
// CXMLAbleRecord and compare their fields.
//
// Threads: none of its own; a record is used by one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/XmlElement.h"

namespace tvx
{

enum ERecordType : int32_t
{
    ertUndefined = 0,
    ertCaptureDeviceCommand = 1,
    ertCaptureDeviceEvent = 2,
    ertCaptureDeviceConfiguration = 3,
    ertCaptureDeviceStatus = 4,
    ertCaptureDeviceRules = 5,
    ertMaintenanceMessage = 7,
    ertMediaRecorderConfiguration = 8,
    ertMonitorIdentification = 9,
    ertMonitorMessage = 10,
    ertSoftwareUpdatesConfiguration = 11,
    ertDevicesSummary = 12,
    ertCaptureDeviceStatusExtension = 14,
};

class IXMLAble
{
public:
    virtual bool ToXML(const XmlElement& Parent) = 0;
    virtual bool FromXML(const XmlElement& Element) = 0;
    virtual int32_t GetBinaryData(const uint8_t**& ppPayloadField)
    {
        (void)ppPayloadField;
        return 0;
    }
    virtual int32_t GetRecordType() const = 0;

    // Records compared through the interface would be equal whatever their fields.
    bool operator==(const IXMLAble&) const = delete;

protected:
    IXMLAble() = default;
    IXMLAble(const IXMLAble&) = default;
    IXMLAble& operator=(const IXMLAble&) = default;
    ~IXMLAble() = default;
};

// The base of the engine's records: the interface, and the comparison of its empty part that a
// record's defaulted operator== needs; a record compares as equal when its own fields are.
class CXMLAbleRecord : public IXMLAble
{
public:
    bool operator==(const CXMLAbleRecord&) const { return true; }

protected:
    CXMLAbleRecord() = default;
    CXMLAbleRecord(const CXMLAbleRecord&) = default;
    CXMLAbleRecord& operator=(const CXMLAbleRecord&) = default;
    ~CXMLAbleRecord() = default;
};

} // namespace tvx
