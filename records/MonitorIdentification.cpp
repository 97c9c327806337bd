/*
 * Moves a user name and password between the record and XML through one Sync routine whose flag
 * sets the direction, and builds a login query from them. The query is assembled only once the
 * user name is known to encode.
 */
#include "records/MonitorIdentification.h"

#include "foundation/TextUtilities.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"
#include "records/RecordSync.h"

namespace tvx
{

namespace
{

// The UTF-8 form of a text, percent-encoded for a query.
std::string EncodeQueryValue(const std::wstring& wsValue)
{
    std::string sValue = WideToUtf8(wsValue);
    UrlEncode(sValue);
    return sValue;
}

} // namespace

bool CMonitorIdentification::Sync(const XmlElement& Element, bool bWrite)
{
    if (!Element.IsValid())
        return false;
    // This result is dropped, so the return value speaks for the password alone: reading an
    // element without one gives false, with any user name found already stored.
    SyncChildText(Element, L"tvx:UserName", TVX_NAMESPACE_URI, bWrite, m_wsUserName);
    return SyncChildText(Element, L"tvx:Password", TVX_NAMESPACE_URI, bWrite, m_wsPassword);
}

bool CMonitorIdentification::ToXML(const XmlElement& Parent)
{
    if (!Parent.IsValid())
        return false;
    return Sync(Parent.AddChild(L"tvx:MonitorIdentification", TVX_NAMESPACE_URI), true);
}

bool CMonitorIdentification::FromXML(const XmlElement& Element)
{
    return Sync(Element, false);
}

bool CMonitorIdentification::IsSameAs(const CMonitorIdentification& Other) const
{
    return m_wsUserName == Other.m_wsUserName && m_wsPassword == Other.m_wsPassword;
}

bool CMonitorIdentification::GetLoginQueryText(std::string& sQuery, bool bWithPassword) const
{
    if (m_wsUserName.empty())
        return false;
    const std::string sUserName = EncodeQueryValue(m_wsUserName);
    // The second check covers a name whose encoded form is empty; sQuery is still untouched here.
    if (sUserName.empty())
        return false;
    sQuery = "username=" + sUserName;
    if (bWithPassword)
    {
        const std::string sPassword = EncodeQueryValue(m_wsPassword);
        // An empty password adds no parameter at all.
        if (!sPassword.empty())
            sQuery += "&password=" + sPassword;
    }
    return true;
}

} // namespace tvx
