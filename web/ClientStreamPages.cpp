/*
 * Serves the web pages that list, edit and delete a capture device's client streams, and turns
 * their requests into device commands. Each handler reads the device number, lets one shared check
 * answer bad requests, and then either builds HTML from the device's last known rules or sends a
 * command and shows a short confirmation page. The stream index ties the steps together: it is a
 * position in the rules, travels through links and form fields, and ends up in the command. Stored
 * passwords stay out of the pages and are put back when a form is submitted without one.
 */
#include "web/ClientStreamPages.h"

#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "foundation/TextUtilities.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/MonitorChannel.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "web/WebPageText.h"

namespace tvx
{
namespace
{

std::string Number(int64_t iValue)
{
    return Int64ToString(iValue);
}

std::string Text(const CURLParametersMap& Parameters, const char* szName)
{
    // Starts empty, and the result of GetValue is not used: callers get plain text and no sign of
    // whether the parameter was there.
    std::string Value;
    Parameters.GetValue(szName, Value);
    return Value;
}

std::vector<SMediaOutputStream> ReadStreams(const CCaptureDeviceRules& Rules)
{
    std::vector<SMediaOutputStream> Streams;
    // The rules are asked for index 0, 1, 2 and so on until they refuse one, so no count is needed
    // beforehand. A stream's place in the returned list is therefore its index in the rules, which
    // the links and commands rely on.
    for (int32_t i = 0;; ++i)
    {
        SMediaOutputStream Stream;
        if (!Rules.GetMediaOutputStream(i, Stream.m_bEnable, Stream.m_wsName, Stream.m_wsAddress,
                                        Stream.m_wsUserName, Stream.m_wsPassword, Stream.m_iVideoChannel,
                                        Stream.m_iAudioChannel, Stream.m_etpTransportProtocol))
        {
            break;
        }
        // Pages never need it.
        Stream.m_wsPassword.clear();
        Streams.push_back(Stream);
    }
    return Streams;
}

int32_t CountStreams(const CCaptureDeviceRules& Rules)
{
    // Counts by the same walk that fills the list page, so a range check against it agrees with
    // the indexes shown there.
    return static_cast<int32_t>(ReadStreams(Rules).size());
}

} // namespace

std::string CClientStreamPages::BuildListPage(const std::wstring& DeviceName, const std::string& MainMenu,
                                              int32_t iDeviceID,
                                              const std::vector<SMediaOutputStream>& Streams)
{
    // Device and stream names are free text and are escaped before they enter the HTML; the title
    // is escaped once here and used twice below.
    const std::string Title = CWebPageText::Escape(DeviceName) + ": Client Streams";
    const std::string Id = Number(iDeviceID);
    std::string Page = "<html><head><title>" + Title +
                       "</title><meta http-equiv='Content-Type' content='text/html; "
                       "charset=UTF-8'/></head><body><h1><u>" +
                       Title + "</u></h1><br/><br/><p><a href='" + MainMenu +
                       "'>Main Menu</a></p><p><button type='button' "
                       "onclick='window.location.reload();'>Refresh</button></p>";
    // An empty list shows neither the table nor the "Delete all" link, but the link for adding a
    // stream at the end is always there.
    if (Streams.empty())
    {
        Page += "<P>No client streams found.</P>";
    }
    else
    {
        Page += "<table border='1'><tr><th>Enable</th><th>Name</th><th>Address</th><th>Change</th>"
                "<th>Delete</th></tr>";
        for (size_t i = 0; i < Streams.size(); ++i)
        {
            const std::string Index = Number(static_cast<int64_t>(i));
            // The onclick attributes are in single quotes, so the script text inside them has to
            // use double quotes; mixing them up would end the attribute early.
            Page +=
                "<tr><td>" + std::string(Streams[i].m_bEnable ? "True" : "False") + "</td><td>" +
                CWebPageText::Escape(Streams[i].m_wsName) + "</td><td>" +
                CWebPageText::Escape(Streams[i].m_wsAddress) +
                "</td><td><button type='button' onclick='window.location=\"edit_client_stream?device_id=" +
                Id + "&index=" + Index +
                "\"'>Change</button></td><td><button type='button' "
                "onclick='window.location=\"delete_client_stream?device_id=" +
                Id + "&index=" + Index + "\"'>Delete</button></td></tr>";
        }
        Page += "</table><br/><br/><p><a href='delete_all_client_streams?device_id=" + Id +
                "'>Delete all</a></p>";
    }
    // The index one past the last stream means a new one: with three streams, 0 to 2, the link
    // carries 3, and SendEditClientStreamPage answers that with a form of default values.
    Page += "<p><a href='edit_client_stream?device_id=" + Id +
            "&index=" + Number(static_cast<int64_t>(Streams.size())) + "'>Add stream</a></p></body></html>";
    return Page;
}

// Builds the form that BuildSetCommand reads back, so the field names in both must stay the same.
// The drop-down lists have no name and are not submitted; their onchange scripts copy the choice
// into the hidden fields vid_ch_index, aud_ch_index and trans_proto, which are.
std::string CClientStreamPages::BuildEditPage(const std::wstring& DeviceName, int32_t iDeviceID,
                                              int32_t iIndex, const SMediaOutputStream& Stream,
                                              size_t uVideoChannels, size_t uAudioChannels)
{
    const std::string Title = CWebPageText::Escape(DeviceName) + ": " + CWebPageText::Escape(Stream.m_wsName);
    const int32_t iTransport = static_cast<int32_t>(Stream.m_etpTransportProtocol);
    auto Selected = [](bool bSelected)
    { return bSelected ? std::string(" selected='true'") : std::string(); };
    // The hidden fields start with the stream's present values, so a list that the user does not
    // touch posts its old choice unchanged.
    std::string Page =
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" + Title +
        "</title></head><body><H1><u>" + Title +
        "</u></H1><br/><form name='input' action='set_client_stream' method='post'><input "
        "type='hidden' name='device_id' value='" +
        Number(iDeviceID) + "'/><input type='hidden' name='stream_index' value='" + Number(iIndex) +
        "'/><input type='hidden' name='vid_ch_index' id='vid_ch_index' value='" +
        Number(Stream.m_iVideoChannel) +
        "'/><input type='hidden' name='aud_ch_index' id='aud_ch_index' value='" +
        Number(Stream.m_iAudioChannel) +
        "'/><input type='hidden' name='trans_proto' id='trans_proto' value='" + Number(iTransport) +
        "'/><input type='checkbox' name='enable'" + (Stream.m_bEnable ? " checked" : "") +
        ">Enable</input><br/><table><tr><th>Name:</th><td><input type='text' name='stream_name' "
        "value='" +
        CWebPageText::Escape(Stream.m_wsName) +
        "'/></td></tr><tr><th>Address:</th><td><input type='text' name='stream_address' value='" +
        CWebPageText::Escape(Stream.m_wsAddress) +
        "'/></td></tr><tr><th>Video Channel:</td><td><select "
        "onchange='vid_ch_index.value=this.selectedIndex-1;'><option" +
        Selected(Stream.m_iVideoChannel < 0) + ">None</option>";
    // "None" is the first option, hence the selectedIndex-1 in the script: "None" gives -1,
    // "Camera 1" gives 0 and "Camera 3" gives 2. A stored channel beyond the device's count marks
    // no option, and the hidden field keeps its number.
    for (size_t i = 0; i < uVideoChannels; ++i)
    {
        Page += "<option" + Selected(Stream.m_iVideoChannel == static_cast<int32_t>(i)) + ">Camera " +
                Number(static_cast<int64_t>(i) + 1) + "</option>";
    }
    Page += "</select></td></td></tr><tr><th>Audio Channel:</th><td><select "
            "onchange='aud_ch_index.value=this.selectedIndex-1;'><option" +
            Selected(Stream.m_iAudioChannel < 0) + ">None</option>";
    // Counts like the cameras: channel numbers start at 0, the labels at 1.
    for (size_t i = 0; i < uAudioChannels; ++i)
    {
        Page += "<option" + Selected(Stream.m_iAudioChannel == static_cast<int32_t>(i)) + ">Microphone " +
                Number(static_cast<int64_t>(i) + 1) + "</option>";
    }
    Page += "</select></td></tr><tr><th>Transport</th><td><select "
            "onchange='trans_proto.value=this.selectedIndex;'>";
    // The order is part of the protocol between page and server: an option's position is posted as
    // trans_proto and cast to ETransportProtocol, so a name moved here would select another
    // transport.
    static const char* const TRANSPORTS[] = {"Any", "TCP", "UDP"};
    for (int32_t i = 0; i < 3; ++i)
    {
        Page += "<option" + Selected(iTransport == i) + ">" + TRANSPORTS[i] + "</option>";
    }
    // The password field is always sent empty, whatever the stream holds; leaving it so tells
    // BuildSetCommand to keep the stored one.
    Page += "</select></td></tr><tr><th>Username</th><td><input type='text' name='stream_username' value='" +
            CWebPageText::Escape(Stream.m_wsUserName) +
            "'/></td></tr><tr><th>Password</th><td><input type='password' name='stream_password' value='"
            "'/></td></tr></table><br/><input type='submit' value='Apply'/></form></p><br/></body></html>";
    return Page;
}

std::string CClientStreamPages::BuildRequestSentPage(const char* szTitle, int32_t iDeviceID)
{
    // The page goes back to the device's stream list after 3 seconds. It tells only that the
    // request was sent, not that the device has carried it out. szTitle is inserted as it is, so
    // it must be ready HTML; the callers here pass fixed texts.
    return std::string(
               "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>") +
           szTitle +
           "</title><meta http-equiv='refresh' content='3;url=client_streams?device_id=" + Number(iDeviceID) +
           "'/></head><body><p><h1>Request sent...</h1></p></body></html>";
}

// Turns the posted form into a complete command: every field of the stream is set, not only those
// the user changed. pRules may be null, in which case an empty password stays empty.
void CClientStreamPages::BuildSetCommand(const CURLParametersMap& Parameters,
                                         const CCaptureDeviceRules* pRules, SCaptureDeviceCommand& Command)
{
    Command.m_ectType = ectSetMediaOutputStream;
    Command.m_iDeviceID = Parameters.GetInt("device_id", -1);
    Command.m_iIndex = Parameters.GetInt("stream_index", -1);
    // A browser posts a ticked checkbox without a value as "on" and leaves an unticked one out
    // altogether, so a missing field means disabled.
    Command.m_bEnable = Text(Parameters, "enable") == "on";
    Command.m_wsName = Utf8ToWide(Text(Parameters, "stream_name"));
    Command.m_wsAddress = Utf8ToWide(Text(Parameters, "stream_address"));
    Command.m_wsUserName = Utf8ToWide(Text(Parameters, "stream_username"));
    Command.m_wsPassword = Utf8ToWide(Text(Parameters, "stream_password"));
    // A missing channel field becomes -1, the same number the form posts for "None".
    Command.m_iVideoChannel = Parameters.GetInt("vid_ch_index", -1);
    Command.m_iAudioChannel = Parameters.GetInt("aud_ch_index", -1);
    const int32_t iTransport = Parameters.GetInt("trans_proto", 0);
    // The number comes from the request and is checked before the cast, so that the command holds
    // only known values; a number above etpUDP, for instance, becomes etpAny.
    Command.m_etpTransportProtocol =
        iTransport >= etpAny && iTransport <= etpUDP ? static_cast<ETransportProtocol>(iTransport) : etpAny;
    // An empty password means "unchanged", since the form never shows the stored one. A
    // consequence is that a stored password cannot be blanked through this form.
    if (Command.m_wsPassword.empty() && pRules != nullptr)
    {
        SMediaOutputStream Stored;
        // For a new stream the index has no entry yet, the lookup gives false and the password
        // stays empty. The other stored values are read only because the call returns them all
        // together; the posted ones stand.
        if (pRules->GetMediaOutputStream(Command.m_iIndex, Stored.m_bEnable, Stored.m_wsName,
                                         Stored.m_wsAddress, Stored.m_wsUserName, Stored.m_wsPassword,
                                         Stored.m_iVideoChannel, Stored.m_iAudioChannel,
                                         Stored.m_etpTransportProtocol))
        {
            Command.m_wsPassword = Stored.m_wsPassword;
        }
    }
}

bool CClientStreamPages::Refuse(CMessagingConnectionContext* pContext, const char* szText, bool bSendBody)
{
    // Gives back the result of the send, so that a handler can refuse a request and return in one
    // statement.
    return CWebPageText::Send(pContext, "text/plain", false, szText, bSendBody);
}

// The common gate of all handlers. When it returns false, the refusal has already been sent and
// bResult holds the result of that send: the caller must return it and send nothing more. When it
// returns true, Rules is filled, and DeviceName too if bPage was set.
bool CClientStreamPages::CheckRequest(CMessagingConnectionContext* pContext, int32_t iDeviceID, bool bPage,
                                      CCaptureDeviceRules& Rules, std::wstring& DeviceName, bool bSendBody,
                                      bool& bResult)
{
    // Also catches a missing device_id, which the handlers read as -1.
    if (iDeviceID < 1)
    {
        bResult = Refuse(pContext, "Invalid device identifier", bSendBody);
        return false;
    }
    // Asked before the device is looked up, so a caller without administrative access gets the
    // same answer whether or not the device is known.
    if (!m_Manager.IsDeviceAccessAllowed(iDeviceID, pContext, edalAdministrative))
    {
        bResult = Refuse(pContext, "Not allowed", bSendBody);
        return false;
    }
    bool bKnown = m_Manager.GetLastDeviceRules(iDeviceID, Rules);
    // Only the pages show the device's name, so the status is read for them alone; a command needs
    // just the rules. For a page, a device with rules but no status counts as not found.
    if (bKnown && bPage)
    {
        CCaptureDeviceStatus Status;
        bKnown = m_Manager.GetLastDeviceStatus(iDeviceID, Status);
        DeviceName = Status.m_wsName;
    }
    if (!bKnown)
    {
        bResult = Refuse(pContext, bPage ? "device not found" : "Device offline", bSendBody);
        return false;
    }
    return true;
}

bool CClientStreamPages::SendCommand(CMessagingConnectionContext* pContext, SCaptureDeviceCommand& Command)
{
    return m_Manager.SendCommandToDevice(Command, pContext, true);
}

bool CClientStreamPages::SendClientStreamsPage(CMessagingConnectionContext* pContext,
                                               const std::string& Query, bool bSendBody)
{
    TVX_STATE_SCOPE("MPM::SCSP");
    CURLParametersMap Parameters;
    Parameters.FromBuffer(Query.data(), Query.size());
    const int32_t iDeviceID = Parameters.GetInt("device_id", -1);
    CCaptureDeviceRules Rules;
    std::wstring DeviceName;
    bool bResult = false;
    // DeviceName and Rules may be used only after this check has passed.
    if (!CheckRequest(pContext, iDeviceID, true, Rules, DeviceName, bSendBody, bResult))
    {
        return bResult;
    }
    // Stays in scope for as long as pChannel is used below.
    CStickyPtr<CMonitorChannel> Holder;
    CMonitorChannel* pChannel = CMonitorChannel::FromContext(pContext, Holder);
    // The way back depends on the connection: a channel with at least one identification returns
    // to "user_menu", while one without, or a context that gives no channel, returns to
    // "videostreams.html".
    const std::string MainMenu =
        pChannel != nullptr && pChannel->GetIdentificationsCount() > 0 ? "user_menu" : "videostreams.html";
    return CWebPageText::Send(pContext, "text/html", false,
                              BuildListPage(DeviceName, MainMenu, iDeviceID, ReadStreams(Rules)), bSendBody);
}

bool CClientStreamPages::SendEditClientStreamPage(CMessagingConnectionContext* pContext,
                                                  const std::string& Query, bool bSendBody)
{
    TVX_STATE_SCOPE("MPM::ECSP");
    CURLParametersMap Parameters;
    Parameters.FromBuffer(Query.data(), Query.size());
    const int32_t iDeviceID = Parameters.GetInt("device_id", -1);
    CCaptureDeviceRules Rules;
    std::wstring DeviceName;
    bool bResult = false;
    if (!CheckRequest(pContext, iDeviceID, true, Rules, DeviceName, bSendBody, bResult))
    {
        return bResult;
    }
    // A missing index becomes -1 and ends in the refusal below.
    const int32_t iIndex = Parameters.GetInt("index", -1);
    const std::vector<SMediaOutputStream> Streams = ReadStreams(Rules);
    SMediaOutputStream Stream;
    // An index equal to the count asks for a new stream. With two streams, index 2 opens a form
    // named "Stream 3", as names count from 1. Nothing is stored at this point; the stream comes
    // into being only through the command sent when the form is submitted.
    if (iIndex >= 0 && static_cast<size_t>(iIndex) == Streams.size())
    {
        Stream.m_bEnable = true;
        Stream.m_wsName = L"Stream " + IntToStringW(iIndex + 1);
        Stream.m_wsAddress = L"rtsp://";
        // Channel 0 preselects "Camera 1" and, below, "Microphone 1", where the device has them.
        Stream.m_iVideoChannel = 0;
        Stream.m_iAudioChannel = 0;
        Stream.m_etpTransportProtocol = etpAny;
    }
    else if (iIndex >= 0 && static_cast<size_t>(iIndex) < Streams.size())
    {
        // The copy comes from ReadStreams, so its password is already blank.
        Stream = Streams[static_cast<size_t>(iIndex)];
    }
    else
    {
        return Refuse(pContext, "Invalid stream index", bSendBody);
    }
    // CheckRequest took only the name from the status, so it is read again for the numbers of
    // video and audio channels, which set the length of the two lists.
    CCaptureDeviceStatus Status;
    m_Manager.GetLastDeviceStatus(iDeviceID, Status);
    return CWebPageText::Send(pContext, "text/html", false,
                              BuildEditPage(DeviceName, iDeviceID, iIndex, Stream,
                                            Status.m_VideoChannels.size(), Status.m_AudioChannels.size()),
                              bSendBody);
}

// Takes parameters that are already parsed, unlike the other handlers, which parse a query text
// themselves. The form is submitted with POST, so there is no switch for leaving out the body.
bool CClientStreamPages::HandleSetClientStreamPage(CMessagingConnectionContext* pContext,
                                                   const CURLParametersMap& Parameters)
{
    TVX_STATE_SCOPE("MPM::HSCSP");
    const int32_t iDeviceID = Parameters.GetInt("device_id", -1);
    CCaptureDeviceRules Rules;
    std::wstring DeviceName;
    bool bResult = false;
    // No page with the device's name is built here, so bPage is false and DeviceName stays empty.
    if (!CheckRequest(pContext, iDeviceID, false, Rules, DeviceName, true, bResult))
    {
        return bResult;
    }
    SCaptureDeviceCommand Command;
    // The device number is read again from the same parameters, so the command goes to the very
    // device that was just checked. The rules are handed over for the sake of an empty password.
    BuildSetCommand(Parameters, &Rules, Command);
    SendCommand(pContext, Command);
    return CWebPageText::Send(pContext, "text/html", false,
                              BuildRequestSentPage("Set Client Stream", iDeviceID), true);
}

bool CClientStreamPages::HandleDeleteClientStream(CMessagingConnectionContext* pContext,
                                                  const std::string& Query, bool bSendBody)
{
    TVX_STATE_SCOPE("MPM::DCSP");
    CURLParametersMap Parameters;
    Parameters.FromBuffer(Query.data(), Query.size());
    const int32_t iDeviceID = Parameters.GetInt("device_id", -1);
    CCaptureDeviceRules Rules;
    std::wstring DeviceName;
    bool bResult = false;
    if (!CheckRequest(pContext, iDeviceID, false, Rules, DeviceName, bSendBody, bResult))
    {
        return bResult;
    }
    const int32_t iIndex = Parameters.GetInt("index", -1);
    // Stricter than the edit page: an index equal to the count is refused as well, since only an
    // existing stream can be deleted. With three streams, 0 to 2 pass and 3 does not.
    if (iIndex < 0 || iIndex >= CountStreams(Rules))
    {
        return Refuse(pContext, "Invalid media stream index", bSendBody);
    }
    SCaptureDeviceCommand Command;
    // The type, device and index are all that is set for a deletion; the other fields keep their
    // defaults.
    Command.m_ectType = ectDeleteMediaOutputStream;
    Command.m_iDeviceID = iDeviceID;
    Command.m_iIndex = iIndex;
    SendCommand(pContext, Command);
    return CWebPageText::Send(pContext, "text/html", false,
                              BuildRequestSentPage("Delete Client Stream", iDeviceID), bSendBody);
}

bool CClientStreamPages::HandleDeleteAllClientStreams(CMessagingConnectionContext* pContext,
                                                      const std::string& Query, bool bSendBody)
{
    TVX_STATE_SCOPE("MPM::DACSP");
    CURLParametersMap Parameters;
    Parameters.FromBuffer(Query.data(), Query.size());
    const int32_t iDeviceID = Parameters.GetInt("device_id", -1);
    CCaptureDeviceRules Rules;
    std::wstring DeviceName;
    bool bResult = false;
    if (!CheckRequest(pContext, iDeviceID, false, Rules, DeviceName, bSendBody, bResult))
    {
        return bResult;
    }
    // No index is read or set, as the command covers the whole list. It is sent even when the last
    // known rules show no stream.
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectDeleteAllMediaOutputStreams;
    Command.m_iDeviceID = iDeviceID;
    SendCommand(pContext, Command);
    return CWebPageText::Send(pContext, "text/html", false,
                              BuildRequestSentPage("Delete All Client Streams", iDeviceID), bSendBody);
}

} // namespace tvx
