// CClientStreamPages: the pages that list and edit a device's client streams (the media output
// streams of its rules, which the device pushes to outside servers) and the requests that set or
// delete them, sent to the device as commands 80, 81 and 82.
//
// Contract: every request needs the administrative level on the device; the refusals are short
// "text/plain" texts with status 200 ("Invalid device identifier", "Not allowed", "device not
// found", "Device offline", "Invalid stream index", "Invalid media stream index"). The pages read
// the rules the device last reported; no stored password is ever placed in a page, and a form
// applied with an empty password keeps the stored one. Every name, address and user name is
// escaped. All answers carry the no-cache headers. The Build* functions make the pages and the set
// command from plain values, for the senders and the tests.
//
// Threads: the polling thread serving the conversation; no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx
{

class CCaptureDeviceRules;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;
class CURLParametersMap;
struct SCaptureDeviceCommand;
struct SMediaOutputStream;

class CClientStreamPages
{
public:
    explicit CClientStreamPages(CMessagingProtocolManagement& Manager)
        : m_Manager(Manager)
    {
    }

    bool SendClientStreamsPage(CMessagingConnectionContext* pContext, const std::string& Query,
                               bool bSendBody);
    bool SendEditClientStreamPage(CMessagingConnectionContext* pContext, const std::string& Query,
                                  bool bSendBody);
    bool HandleSetClientStreamPage(CMessagingConnectionContext* pContext,
                                   const CURLParametersMap& Parameters);
    bool HandleDeleteClientStream(CMessagingConnectionContext* pContext, const std::string& Query,
                                  bool bSendBody);
    bool HandleDeleteAllClientStreams(CMessagingConnectionContext* pContext, const std::string& Query,
                                      bool bSendBody);

    static std::string BuildListPage(const std::wstring& DeviceName, const std::string& MainMenu,
                                     int32_t iDeviceID, const std::vector<SMediaOutputStream>& Streams);
    // Stream holds the form's starting values (its password is never used).
    static std::string BuildEditPage(const std::wstring& DeviceName, int32_t iDeviceID, int32_t iIndex,
                                     const SMediaOutputStream& Stream, size_t uVideoChannels,
                                     size_t uAudioChannels);
    static std::string BuildRequestSentPage(const char* szTitle, int32_t iDeviceID);
    // The command 80 of a posted form; the stored password of the stream it names when the form's
    // password is empty (pRules may be null).
    static void BuildSetCommand(const CURLParametersMap& Parameters, const CCaptureDeviceRules* pRules,
                                SCaptureDeviceCommand& Command);

private:
    // The common checks; false when a refusal was sent (bResult holds the send's result).
    bool CheckRequest(CMessagingConnectionContext* pContext, int32_t iDeviceID, bool bPage,
                      CCaptureDeviceRules& Rules, std::wstring& DeviceName, bool bSendBody, bool& bResult);
    bool Refuse(CMessagingConnectionContext* pContext, const char* szText, bool bSendBody);
    bool SendCommand(CMessagingConnectionContext* pContext, SCaptureDeviceCommand& Command);

    CMessagingProtocolManagement& m_Manager;
};

} // namespace tvx
