// CWebQueries: what the web server answers to scripts and tools, and the fixed content it holds:
// the devices and locations summaries (only what the connection's user may see), the upload
// progress page, the cross-domain policy, the server identification, the site icon, the fixed
// files and the two pages of internal state (thread report, packet pool), which only a user with
// the administrative level on the connection gets; anybody else gets the delayed 401.
//
// Contract: each Send* answers through the conversation's HTTP senders and returns the send's
// result; with bSendBody false the status line and headers (with the body's length) go alone.
// Query answers carry the no-cache headers, fixed content and the icon do not. The Build*
// functions make the texts alone, for the senders and the tests.
//
// Threads: the polling thread serving the conversation; no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx
{

class CMessagingConnectionContext;
class CMessagingProtocolManagement;
struct SFixedFileBytes;

class CWebQueries
{
public:
    static constexpr int32_t THREAD_REPORT_SIZE = 16384;

    explicit CWebQueries(CMessagingProtocolManagement& Manager)
        : m_Manager(Manager)
    {
    }

    bool SendDevicesSummary(CMessagingConnectionContext* pContext, bool bSendBody);
    bool SendLocationsSummary(CMessagingConnectionContext* pContext, bool bSendBody);
    bool SendThreadStacks(CMessagingConnectionContext* pContext, bool bSendBody);
    bool SendBinaryPacketsPool(CMessagingConnectionContext* pContext, bool bSendBody);
    bool SendTransferProgressPage(CMessagingConnectionContext* pContext, const std::string& Query,
                                  bool bSendBody);
    bool SendCrossDomainPolicy(CMessagingConnectionContext* pContext, bool bSendBody);
    bool SendServerIdentification(CMessagingConnectionContext* pContext, bool bSendBody);
    bool SendHttpIcon(CMessagingConnectionContext* pContext, bool bSendBody);
    // False (nothing sent) when the lower-case path names no fixed file.
    bool SendFixedFile(CMessagingConnectionContext* pContext, const std::string& LowerPath, bool bSendBody,
                       bool& bSent);

    // The fixed file whose lower-case path equals LowerPath, or null.
    static const SFixedFileBytes* FindFixedFile(const std::string& LowerPath);
    static std::string BuildCrossDomainPolicy(const std::vector<std::string>& Domains);
    static std::string BuildServerIdentification(const std::string& Address, int iPort);
    // iPercent below 0: the page without a percentage.
    static std::string BuildTransferProgressPage(int iPercent);
    // The upload progress (percent) of the conversation numbered iContextId; false when none is
    // uploading.
    bool GetRequestProgress(int32_t iContextId, int& iPercent);

private:
    bool IsAdministrativeConnection(CMessagingConnectionContext* pContext);

    CMessagingProtocolManagement& m_Manager;
};

} // namespace tvx
