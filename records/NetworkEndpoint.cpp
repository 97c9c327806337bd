/*
 * Maps an endpoint onto three attributes of the given element; the result reflects only the last
 * one, the protocol.
 */
#include "records/NetworkEndpoint.h"

#include "records/RecordSync.h"

namespace tvx
{

bool SNetworkEndpoint::Sync(const XmlElement& Element, bool bWrite)
{
    SyncAttributeText(Element, L"tvx:Address", bWrite, m_wsAddress);
    SyncAttributeInt(Element, L"tvx:PortNumber", bWrite, m_iPortNumber);
    return SyncEnumAttribute(Element, L"tvx:Protocol", bWrite, m_etpProtocol, TransportProtocolTable);
}

} // namespace tvx
