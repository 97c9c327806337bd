/*
 * Answers requests for summaries, progress, policy and built-in files. Senders gather data from
 * the manager, the settings or built-in tables, form one complete text or byte block and pass it
 * to the conversation's HTTP sender. The pages of internal state first check the connection's
 * access level and, when it is too low, leave the answer to the manager's authentication request.
 * The progress page looks into other conversations, holding one processing lock at a time. A
 * summary that cannot be built is answered with status 500.
 */
#include "web/WebQueries.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "foundation/TextUtilities.h"
#include "foundation/URLParametersMap.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlValueTree.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/network/ConnectionContextsVector.h"
#include "manager/network/ConnectionsSet.h"
#include "platform/statereport/StateReport.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "records/DevicesSummaryMessage.h"
#include "transport/InternetConnection.h"
#include "web/DeviceWebSettings.h"
#include "web/FixedContentData.h"
#include "web/WebPageText.h"

namespace tvx
{

// Only the table's names are lowered here, so the argument must already be lower case: a path with
// a capital letter matches nothing. The first match wins, and the result points into the fixed
// table, so the caller must not free it.
const SFixedFileBytes* CWebQueries::FindFixedFile(const std::string& LowerPath)
{
    for (const SFixedFileBytes& File : FIXED_FILES)
    {
        std::string Name;
        AssignLowerCase(File.m_szPath, strlen(File.m_szPath), Name);
        if (Name == LowerPath)
        {
            return &File;
        }
    }
    return nullptr;
}

// The domains are walked twice because the site-control element stands between the two groups of
// entries. Names go into quoted attributes without escaping, so both loops apply the same
// usability test: one usable and one unusable name give one access entry and one header entry,
// both for the usable name. The site-control element is written even for an empty list.
std::string CWebQueries::BuildCrossDomainPolicy(const std::vector<std::string>& Domains)
{
    std::string Text = "<?xml version=\"1.0\" ?>\r\n"
                       "<!DOCTYPE cross-domain-policy SYSTEM "
                       "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\r\n"
                       "<cross-domain-policy>\r\n";
    // Only the domains a setting names; without one the policy grants nothing.
    for (const std::string& Domain : Domains)
    {
        if (!CDeviceWebSettings::IsUsableDomain(Domain))
        {
            continue;
        }
        Text += "  <allow-access-from domain=\"" + Domain + "\" secure=\"false\" />\r\n";
    }
    Text += "  <site-control permitted-cross-domain-policies=\"master-only\" />\r\n";
    for (const std::string& Domain : Domains)
    {
        if (CDeviceWebSettings::IsUsableDomain(Domain))
        {
            Text += "  <allow-http-request-headers-from domain=\"" + Domain +
                    "\" headers=\"*\" secure=\"false\"/>\r\n";
        }
    }
    Text += "</cross-domain-policy>\r\n";
    return Text;
}

std::string CWebQueries::BuildServerIdentification(const std::string& Address, int iPort)
{
    // Escaping is done on a copy, before the text is joined. The port needs none, being digits; it
    // reads 0 when the connection was not found.
    std::string Host = Address;
    EscapeXmlTextUtf8(Host);
    return "<fcs>\r\n<Company>Orvantex Ltd</Company>\r\n<Team>Talvex Server</Team>\r\n<ip>" + Host + ":" +
           IntToString(iPort) + "</ip>\r\n</fcs>\r\n";
}

// The page reloads itself every two seconds, which is how the browser follows an upload. 42 shows
// "42% Done" and 0 shows "0% Done", while -1 leaves the body empty but keeps the refresh, so
// progress that appears later is still picked up.
std::string CWebQueries::BuildTransferProgressPage(int iPercent)
{
    std::string Page = "<html><head><meta http-equiv='refresh' content='2'></head><body>";
    if (iPercent >= 0)
    {
        Page += IntToString(iPercent) + "% Done";
    }
    Page += "</body></html>";
    return Page;
}

bool CWebQueries::IsAdministrativeConnection(CMessagingConnectionContext* pContext)
{
    return IsAccessLevelAtLeast(m_Manager.GetContextAccessLevel(pContext), edalAdministrative);
}

bool CWebQueries::SendDevicesSummary(CMessagingConnectionContext* pContext, bool bSendBody)
{
    TVX_STATE_SCOPE("WQ::SDS");
    SDevicesSummaryMessage Summary;
    CAccessRightsTable* pRights = m_Manager.GetAccessRights();
    // Without a rights table nothing can be filtered for this user, so no device is added and the
    // summary goes out empty, not as an error. Handlers and channels add to the same message.
    if (pRights != nullptr)
    {
        if (m_Manager.GetCaptureDeviceHandlers() != nullptr)
        {
            m_Manager.GetCaptureDeviceHandlers()->AddDevicesSummary(Summary, pContext, *pRights, &m_Manager);
        }
        if (m_Manager.GetCaptureDeviceChannels() != nullptr)
        {
            m_Manager.GetCaptureDeviceChannels()->AddDevicesSummary(Summary, pContext, *pRights);
        }
    }
    std::string Text;
    if (!m_Manager.CreateXMLMessageString(Summary, Text))
    {
        return pContext->GetHttpConversation()->SendHttpTextResponse(500, "Internal Server Error");
    }
    return CWebPageText::Send(pContext, "text/xml", false, Text, bSendBody);
}

bool CWebQueries::SendLocationsSummary(CMessagingConnectionContext* pContext, bool bSendBody)
{
    TVX_STATE_SCOPE("WQ::SLS");
    XmlDocument Document;
    XmlElement Root;
    std::string Text;
    if (!m_Manager.CreateMessageRoot(Document, Root))
    {
        return pContext->GetHttpConversation()->SendHttpTextResponse(500, "Internal Server Error");
    }
    // The manager fills the tree under the root made above, so the document can be turned into
    // text only after this call.
    m_Manager.WriteLocationsSummary(pContext, Root);
    if (!Document.ToUtf8Text(Text))
    {
        return pContext->GetHttpConversation()->SendHttpTextResponse(500, "Internal Server Error");
    }
    return CWebPageText::Send(pContext, "text/xml", false, Text, bSendBody);
}

bool CWebQueries::SendThreadStacks(CMessagingConnectionContext* pContext, bool bSendBody)
{
    TVX_STATE_SCOPE("WQ::STS");
    // The report shows the engine's inner workings: administrators only.
    if (!IsAdministrativeConnection(pContext))
    {
        return m_Manager.RequestContextAuthentication(pContext);
    }
    // The non-throwing form turns a failed allocation into a null pointer, and so into a 500
    // answer instead of an exception.
    std::unique_ptr<char[]> Buffer(new (std::nothrow) char[THREAD_REPORT_SIZE]);
    if (!Buffer)
    {
        return pContext->GetHttpConversation()->SendHttpTextResponse(500, "Internal Server Error");
    }
    int iLength = WriteThreadsStateReport(Buffer.get(), THREAD_REPORT_SIZE);
    // The reported length is brought into 0 to THREAD_REPORT_SIZE before it is used as the send
    // length, so the send stays inside the buffer: -1 becomes 0 and 20000 becomes 16384.
    if (iLength < 0)
    {
        iLength = 0;
    }
    if (iLength > THREAD_REPORT_SIZE)
    {
        iLength = THREAD_REPORT_SIZE;
    }
    return pContext->GetHttpConversation()->SendHttpContent(
        "text/plain", false, reinterpret_cast<const uint8_t*>(Buffer.get()), iLength, bSendBody);
}

bool CWebQueries::SendBinaryPacketsPool(CMessagingConnectionContext* pContext, bool bSendBody)
{
    if (!IsAdministrativeConnection(pContext))
    {
        return m_Manager.RequestContextAuthentication(pContext);
    }
    return m_Manager.DumpBinaryPacketsPoolPage(pContext, bSendBody);
}

// Searches the other conversations for the one that recognises the id; 0 stands for no id and
// fails at once. False can also mean that the wanted conversation's lock was not obtained in time,
// so callers should read it as "not known now". The percentage is meaningful only when the result
// is true.
bool CWebQueries::GetRequestProgress(int32_t iContextId, int& iPercent)
{
    CConnectionsSet* pSet = m_Manager.GetConnectionsSet();
    if (pSet == nullptr || iContextId == 0)
    {
        return false;
    }
    CConnectionContextsVector Snapshot(*pSet);
    for (size_t i = 0; i < Snapshot.GetCount(); ++i)
    {
        CMessagingConnectionContext* pOther = Snapshot[i];
        CHttpConversation* pHttp = pOther != nullptr ? pOther->GetHttpConversation() : nullptr;
        if (pHttp == nullptr)
        {
            continue;
        }
        // The other conversation's reader changes its request under this lock.
        CMutualExclusionLock Lock(pOther->GetProcessingLock(), 1000);
        // The lock is tested first, because the request may be read only while it is held. A busy
        // conversation is passed over, and the lock is released at the end of each round, before
        // the next one is taken.
        if (Lock.IsLocked() && pHttp->GetWebContextId(iContextId, iPercent))
        {
            return true;
        }
    }
    return false;
}

bool CWebQueries::SendTransferProgressPage(CMessagingConnectionContext* pContext, const std::string& Query,
                                           bool bSendBody)
{
    TVX_STATE_SCOPE("MPM::STP");
    CURLParametersMap Parameters;
    Parameters.FromBuffer(Query.data(), Query.size());
    const int iContextId = Parameters.GetInt("context_id", 0);
    int iPercent = -1;
    // A failed search may have touched the percentage, so it is set back to -1, which gives the
    // page without a figure. A missing id skips the search and ends the same way.
    if (iContextId != 0 && !GetRequestProgress(iContextId, iPercent))
    {
        iPercent = -1;
    }
    return CWebPageText::Send(pContext, "text/html", false, BuildTransferProgressPage(iPercent), bSendBody);
}

bool CWebQueries::SendCrossDomainPolicy(CMessagingConnectionContext* pContext, bool bSendBody)
{
    return CWebPageText::Send(pContext, "text/xml", false,
                              BuildCrossDomainPolicy(CDeviceWebSettings::Get().m_CrossDomainDomains),
                              bSendBody);
}

bool CWebQueries::SendServerIdentification(CMessagingConnectionContext* pContext, bool bSendBody)
{
    std::string Address;
    int iPort = 0;
    CWebPageText::GetLocalEndpoint(pContext, Address, iPort);
    return CWebPageText::Send(pContext, "text/xml", false, BuildServerIdentification(Address, iPort),
                              bSendBody);
}

bool CWebQueries::SendHttpIcon(CMessagingConnectionContext* pContext, bool bSendBody)
{
    TVX_STATE_SCOPE("MPM::SHTTPIc");
    // No operation of the engine names an icon file, so the built-in icon is what is served.
    return pContext->GetHttpConversation()->SendHttpContent(
        BUILT_IN_ICON.m_szContentType, true, BUILT_IN_ICON.m_pbyData,
        static_cast<int64_t>(BUILT_IN_ICON.m_uSize), bSendBody);
}

bool CWebQueries::SendFixedFile(CMessagingConnectionContext* pContext, const std::string& LowerPath,
                                bool bSendBody, bool& bSent)
{
    const SFixedFileBytes* pFile = FindFixedFile(LowerPath);
    if (pFile == nullptr)
    {
        // Both an unknown path and a failed send return false; this flag tells them apart, so the
        // caller can still answer an unknown path in another way.
        bSent = false;
        return false;
    }
    bSent = true;
    return pContext->GetHttpConversation()->SendHttpContent(pFile->m_szContentType, true, pFile->m_pbyData,
                                                            static_cast<int64_t>(pFile->m_uSize), bSendBody);
}

} // namespace tvx
