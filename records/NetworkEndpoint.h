// SNetworkEndpoint: an address, a port number and a transport protocol, exchanged as three attributes
// of whatever element a record hands it; it has no root element and no record type of its own.
//
// Contract: writing sets "tvx:Address", "tvx:PortNumber" and the "tvx:Protocol" name; reading takes
// each one that is present and leaves the others as they were.
//
// Threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/XmlElement.h"
#include "records/DeviceEnumerations.h"

namespace tvx
{

struct SNetworkEndpoint
{
    std::wstring m_wsAddress;
    int32_t m_iPortNumber = 0;
    ETransportProtocol m_etpProtocol = etpAny;

    bool Sync(const XmlElement& Element, bool bWrite);
    bool operator==(const SNetworkEndpoint& Other) const = default;
};

} // namespace tvx
