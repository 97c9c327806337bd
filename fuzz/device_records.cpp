// The device and monitor records read from hostile elements, as the manager's handlers read them
// from a "tvx:Message". The first byte picks the record, the rest is the XML text. A record read
// from anything must write itself, and what it wrote must read back into a record that writes the
// same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "foundation/XmlDocument.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/DevicesSummaryMessage.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"
#include "records/SoftwareUpdatesConfiguration.h"

namespace
{

// Writes the record under a fresh message element; false when it wrote nothing.
template <class TRecord>
bool WriteRecord(TRecord& Record, tvx::XmlDocument& Document, std::wstring& wsText)
{
    tvx::XmlElement Root = Document.CreateRoot(L"tvx:Message", tvx::TVX_NAMESPACE_URI);
    Record.ToXML(Root);
    if (!Root.GetFirstChild().IsValid())
    {
        return false;
    }
    TVX_FUZZ_CHECK(Document.ToText(wsText));
    return true;
}

template <class TRecord>
void FuzzRecord(const tvx::XmlElement& Element)
{
    TRecord Record;
    Record.FromXML(Element);
    const uint8_t** ppPayload = nullptr;
    Record.GetBinaryData(ppPayload);

    tvx::XmlDocument Written;
    std::wstring wsWritten;
    if (!WriteRecord(Record, Written, wsWritten))
    {
        return;
    }
    TRecord Again;
    Again.FromXML(Written.GetRoot().GetFirstChild());
    tvx::XmlDocument Rewritten;
    std::wstring wsRewritten;
    TVX_FUZZ_CHECK(WriteRecord(Again, Rewritten, wsRewritten));
    TVX_FUZZ_CHECK(wsRewritten == wsWritten);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 1)
    {
        return 0;
    }
    tvx::XmlDocument Document;
    tvx::XmlElement Root = Document.LoadFromText(reinterpret_cast<const char*>(pData + 1), uSize - 1);
    if (!Root.IsValid())
    {
        return 0;
    }
    switch (pData[0] % 12)
    {
        case 0:
            FuzzRecord<tvx::SCaptureDeviceCommand>(Root);
            break;
        case 1:
            FuzzRecord<tvx::CCaptureDeviceConfiguration>(Root);
            break;
        case 2:
            FuzzRecord<tvx::SCaptureDeviceEvent>(Root);
            break;
        case 3:
            FuzzRecord<tvx::CCaptureDeviceRules>(Root);
            break;
        case 4:
            FuzzRecord<tvx::CCaptureDeviceStatus>(Root);
            break;
        case 5:
            FuzzRecord<tvx::CCaptureDeviceStatusExtension>(Root);
            break;
        case 6:
            FuzzRecord<tvx::SDevicesSummaryMessage>(Root);
            break;
        case 7:
            FuzzRecord<tvx::SMaintenanceMessage>(Root);
            break;
        case 8:
            FuzzRecord<tvx::CMediaRecorderConfiguration>(Root);
            break;
        case 9:
            FuzzRecord<tvx::CMonitorIdentification>(Root);
            break;
        case 10:
            FuzzRecord<tvx::SMonitorMessage>(Root);
            break;
        default:
            FuzzRecord<tvx::CSoftwareUpdatesConfiguration>(Root);
            break;
    }
    return 0;
}
