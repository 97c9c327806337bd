// CMonitorIdentification: a monitor's login ("tvx:MonitorIdentification", record type 9), the user
// name and password with which a monitor identifies itself to a server.
//
// Contract: a value record. ToXML writes "tvx:UserName" and then "tvx:Password" as child texts;
// FromXML reads each child that is present. IsSameAs compares both texts exactly. GetLoginQueryText
// builds "username=..." (and, when asked and there is one, "&password=...") from the UTF-8 texts,
// percent-encoded; it fails, leaving its output alone, without a user name.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "records/XMLAble.h"

namespace tvx
{

class CMonitorIdentification final : public CXMLAbleRecord
{
public:
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool ToXML(const XmlElement& Parent) override;
    bool FromXML(const XmlElement& Element) override;
    int32_t GetRecordType() const override { return ertMonitorIdentification; }
    bool operator==(const CMonitorIdentification& Other) const = default;

    bool IsSameAs(const CMonitorIdentification& Other) const;
    bool GetLoginQueryText(std::string& sQuery, bool bWithPassword) const;
};

} // namespace tvx
