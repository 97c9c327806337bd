// CSoftwareUpdatesConfiguration: where software updates are stored and whether they are enabled
// ("tvx:SoftwareUpdatesConfig", record type 11).
//
// Contract: ToXML appends the record's element and writes "tvx:RootDirectory" and
// "tvx:EnableSoftwareUpdates"; FromXML reads whichever of them the element holds.
//
// Threads: a value; one thread at a time.
#pragma once

#include <string>

#include "records/XMLAble.h"

namespace tvx
{

class CSoftwareUpdatesConfiguration final : public CXMLAbleRecord
{
public:
    bool m_bEnableSoftwareUpdates = false;
    std::wstring m_wsRootDirectory;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool ToXML(const XmlElement& Parent) override;
    bool FromXML(const XmlElement& Element) override;
    int32_t GetRecordType() const override { return ertSoftwareUpdatesConfiguration; }
    bool operator==(const CSoftwareUpdatesConfiguration& Other) const = default;
};

} // namespace tvx
