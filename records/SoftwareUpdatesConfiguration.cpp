/*
 * Writes and reads the software update settings, with ToXML and FromXML both going through Sync so
 * that the two directions share the same element names.
 */
#include "records/SoftwareUpdatesConfiguration.h"

#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

bool CSoftwareUpdatesConfiguration::Sync(const XmlElement& Element, bool bWrite)
{
    SyncChildText(Element, L"tvx:RootDirectory", TVX_NAMESPACE_URI, bWrite, m_wsRootDirectory);
    // Only the enable flag decides the result; a missing directory is not reported.
    return SyncChildBool(Element, L"tvx:EnableSoftwareUpdates", TVX_NAMESPACE_URI, bWrite,
                         m_bEnableSoftwareUpdates);
}

bool CSoftwareUpdatesConfiguration::ToXML(const XmlElement& Parent)
{
    if (!Parent.IsValid())
        return false;
    return Sync(Parent.AddChild(L"tvx:SoftwareUpdatesConfig", TVX_NAMESPACE_URI), true);
}

bool CSoftwareUpdatesConfiguration::FromXML(const XmlElement& Element)
{
    return Sync(Element, false);
}

} // namespace tvx
