/*
 * Makes the HTML pages that list the devices, play one stream, show locations on a map and confirm
 * a logout. The Send methods check access, collect plain values from the manager and the device's
 * last status, and hand them to the Build methods, which only put text together. Stream names tie
 * the pages together: the list writes them into its links with channels counted from one, and the
 * player page parses them back to indexes counted from zero. Nothing is kept between requests, so
 * each page shows what the manager reports at that moment.
 */
#include "web/DevicePages.h"

#include "foundation/StateScope.h"
#include "foundation/StickyPtr.h"
#include "foundation/TextUtilities.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/devices/CaptureDeviceChannelsManager.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannel.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/conversations/HttpConversation.h"
#include "protocol/conversations/HttpRequest.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/CaptureDeviceStatus.h"
#include "records/DevicesSummaryMessage.h"
#include "web/DeviceWebSettings.h"
#include "web/WebPageText.h"

namespace tvx
{
namespace
{

std::string Number(int64_t iValue)
{
    return Int64ToString(iValue);
}

// The value of the "usid" cookie of a Cookie header, empty when none.
std::string SessionCookieValue(const std::string& Header)
{
    // Walks the pairs between semicolons and returns the first match. For "a=1; usid=xyz" the
    // first piece is "a=1", the second " usid=xyz", which matches only after its leading space is
    // trimmed, and the result is "xyz".
    size_t uPosition = 0;
    while (uPosition < Header.size())
    {
        size_t uEnd = Header.find(';', uPosition);
        if (uEnd == std::string::npos)
        {
            uEnd = Header.size();
        }
        std::string Pair = Header.substr(uPosition, uEnd - uPosition);
        TrimSpaces(Pair);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: a cookie named "xusid" is not taken for this one. The 5 below is the length of the
        // prefix.
        if (Pair.rfind("usid=", 0) == 0)
        {
            return Pair.substr(5);
        }
        uPosition = uEnd + 1;
    }
    return "";
}

// A positive decimal number of at most nine digits.
bool ReadPositive(const std::string& Text, int32_t& iValue)
{
    // The checks come before the conversion because std::stol throws on text without digits or out
    // of range. Nine digits give at most 999999999, which fits int32_t, so the cast loses nothing.
    // Signs and spaces are refused too, and zero fails at the return.
    if (Text.empty() || Text.size() > 9 || !IsAllDigits(Text.data(), Text.size()))
    {
        return false;
    }
    iValue = static_cast<int32_t>(std::stol(Text));
    return iValue > 0;
}

} // namespace

// Splits the name at underscores into pairs of a word and a number. "device_7_camera_2_mic_1"
// gives device 7, video 1 and audio 0: the device number is kept as it is, while the channel
// numbers drop by one to become indexes. The outputs are reset first and may be partly filled when
// the result is false, so callers must not use them then.
bool CDevicePages::ParseStreamName(const std::string& Name, int32_t& iDeviceID, int32_t& iVideo,
                                   int32_t& iAudio)
{
    iDeviceID = -1;
    iVideo = -1;
    iAudio = -1;
    std::vector<std::string> Tokens;
    size_t uStart = 0;
    // The comparison includes the end of the text so that a trailing underscore yields an empty
    // last token. "device_7_" therefore splits into three tokens and is refused as an odd count,
    // as is an empty name, which gives one empty token.
    while (uStart <= Name.size())
    {
        size_t uEnd = Name.find('_', uStart);
        if (uEnd == std::string::npos)
        {
            uEnd = Name.size();
        }
        Tokens.push_back(Name.substr(uStart, uEnd - uStart));
        uStart = uEnd + 1;
    }
    if (Tokens.size() % 2 != 0)
    {
        return false;
    }
    for (size_t i = 0; i < Tokens.size(); i += 2)
    {
        int32_t iNumber = 0;
        if (!ReadPositive(Tokens[i + 1], iNumber))
        {
            return false;
        }
        int32_t* piTarget = nullptr;
        int32_t iOffset = 1;
        // The device pair counts only in first place. The camera and mic pairs may follow in
        // either order.
        if (Tokens[i] == "device" && i == 0)
        {
            piTarget = &iDeviceID;
            iOffset = 0;
        }
        else if (Tokens[i] == "camera")
        {
            piTarget = &iVideo;
        }
        else if (Tokens[i] == "mic")
        {
            piTarget = &iAudio;
        }
        // Refuses an unknown word and a repeated one. A stored value is never below 0, since the
        // number is at least 1 and the offset at most 1, so -1 still means that the target has not
        // been set.
        if (piTarget == nullptr || *piTarget != -1)
        {
            return false;
        }
        *piTarget = iNumber - iOffset;
    }
    // A device alone is not a stream: at least one channel must be named. Whether that channel
    // exists on the device is not checked here.
    return iDeviceID > 0 && (iVideo >= 0 || iAudio >= 0);
}

// Accepts a host name, an IPv4 address or a bracketed IPv6 address, each with an optional port.
// Only the form is checked and nothing is looked up. The narrow character set matters because the
// accepted text becomes part of an address in the logout page, where a slash, a quote or an '@'
// would change its meaning.
bool CDevicePages::IsHostAndPort(const std::string& Host)
{
    if (Host.empty() || Host.size() > 261)
    {
        return false;
    }
    size_t uPortStart = std::string::npos;
    if (Host[0] == '[')
    {
        const size_t uClose = Host.find(']');
        // At least two characters must stand between the brackets, enough for "::", the shortest
        // IPv6 address.
        if (uClose == std::string::npos || uClose < 3)
        {
            return false;
        }
        for (size_t i = 1; i < uClose; ++i)
        {
            const char c = Host[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                  c == '.'))
            {
                return false;
            }
        }
        // Only a colon and a port may follow the bracket. In "[::1]:8080" the bracket is at 4, so
        // the port starts at 6; "[::1]" ends at the bracket and has no port.
        if (uClose + 1 < Host.size())
        {
            if (Host[uClose + 1] != ':')
            {
                return false;
            }
            uPortStart = uClose + 2;
        }
    }
    else
    {
        // The name ends at the first colon. Anything after it must pass as the port, so an IPv6
        // address without brackets is refused.
        const size_t uColon = Host.find(':');
        const size_t uNameEnd = uColon == std::string::npos ? Host.size() : uColon;
        if (uNameEnd == 0)
        {
            return false;
        }
        for (size_t i = 0; i < uNameEnd; ++i)
        {
            const char c = Host[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                  c == '-'))
            {
                return false;
            }
        }
        if (uColon != std::string::npos)
        {
            uPortStart = uColon + 1;
        }
    }
    // A colon with nothing behind it leaves the start equal to the length, which substr allows.
    // The empty port is then refused by ReadPositive, as is port 0. The length test also stops
    // long runs of leading zeros, such as "000080", which the range test alone would let through.
    if (uPortStart != std::string::npos)
    {
        const std::string Port = Host.substr(uPortStart);
        int32_t iPort = 0;
        if (!ReadPositive(Port, iPort) || Port.size() > 5 || iPort > 65535)
        {
            return false;
        }
    }
    return true;
}

// Expects plain text in its arguments: names and the login text are escaped here, so a caller that
// escaped them first would show the entities to the user. An empty product name becomes "TVX".
std::string CDevicePages::BuildVideoStreamsPage(const std::wstring& ShortName, bool bUserMenu,
                                                const std::string& LoggedInText,
                                                const std::vector<SDeviceListEntry>& Devices)
{
    const std::string Name = CWebPageText::Escape(ShortName.empty() ? std::wstring(L"TVX") : ShortName);
    std::string Page = "<html><head><title>" + Name +
                       " Video Streams</title><meta http-equiv='Content-Type' content='text/html; "
                       "charset=UTF-8'/></head><body><H1><u>" +
                       Name + " Devices</u></H1><P><BR/>";
    if (!bUserMenu)
    {
        Page += "You are not logged in.&nbsp;&nbsp;<button type='button' "
                "onclick='window.location=\"user_menu\"'>Login</button><br/><br/>";
    }
    else
    {
        Page += CWebPageText::EscapeUtf8(LoggedInText);
        Page += "&nbsp;&nbsp;<button type='button' onclick='changeuser()'>Logout</button><br/><br/>"
                "<script type='text/javascript'>function changeuser(){var a=window.location.href;"
                "var i=a.indexOf('//');if(i>=0){window.location.href=a.substring(0,i+2)+'";
        Page += std::string(LOGOUT_USER) + ":" + LOGOUT_PASSWORD + "@'+a.substring(i+2);}}</script>";
    }
    Page += "<p><button type='button' onclick='window.location.reload();'>Refresh</button></p><br/>";
    // SendVideoStreamsPage also ends here when there is no access rights table, since it then
    // collects no devices.
    if (Devices.empty())
    {
        Page += "<p>No devices found.</p><br/>";
    }
    else
    {
        Page += "<UL>";
        for (const SDeviceListEntry& Device : Devices)
        {
            const std::string Id = Number(Device.m_iDeviceID);
            Page += "<LI>" + CWebPageText::Escape(Device.m_wsName) + "<UL>";
            for (const SDeviceListCamera& Camera : Device.m_Cameras)
            {
                // Links count channels from one, so index 0 of device 7 becomes
                // "device_7_camera_1", which ParseStreamName turns back into 0. Both places must
                // change together. The sum is made in 64 bits so that the largest int32_t index
                // does not overflow.
                const std::string Camera1 = Number(static_cast<int64_t>(Camera.m_iIndex) + 1);
                const std::string CameraName =
                    Camera.m_wsName.empty() ? "Camera " + Camera1 : CWebPageText::Escape(Camera.m_wsName);
                Page += "<LI><a href=\"/stream/device_" + Id + "_camera_" + Camera1 + ".html\">" +
                        CameraName + "</a></LI>";
                // A camera with sound gets a second link beside the one for video alone. With
                // camera index 0 and audio index 1 on device 7 it names "device_7_camera_1_mic_2".
                if (Camera.m_iAudioIndex >= 0)
                {
                    const std::string Mic1 = Number(static_cast<int64_t>(Camera.m_iAudioIndex) + 1);
                    const std::string MicName = Camera.m_wsAudioName.empty()
                                                    ? "Mic " + Mic1
                                                    : CWebPageText::Escape(Camera.m_wsAudioName);
                    Page += "<LI><a href=\"/stream/device_" + Id + "_camera_" + Camera1 + "_mic_" + Mic1 +
                            ".html\">" + CameraName + " + " + MicName + "</a></LI>";
                }
            }
            if (Device.m_bHasLocation)
            {
                Page += "<LI><a href='map?device_id=" + Id + "'>Location</a></LI>";
            }
            if (Device.m_bClientStreams)
            {
                Page += "<LI><a href='client_streams?device_id=" + Id + "'>Client Streams</a></LI>";
            }
            Page += "</UL></LI><br/>";
        }
        Page += "</UL>";
    }
    Page += "</body></html>";
    return Page;
}

// The page moves on after two seconds to the public list under a different login, so that the
// browser stops sending the earlier one. Host stands directly behind the '@' and is only escaped
// here, so the caller has to make sure that it is a plain host with an optional port.
std::string CDevicePages::BuildLogoutPage(const std::string& Host)
{
    return "<html><head><title>Logout</title><meta http-equiv='refresh' content='2; url=http://" +
           std::string(LOGGED_OUT_USER) + ":" + LOGGED_OUT_PASSWORD + "@" + CWebPageText::EscapeUtf8(Host) +
           "/videostreams.html' /></head><body><H1>Logout successful!</H1></body></html>";
}

// The device name and headings are escaped here, but m_BackTarget and m_UpValue go in as they are.
// The first must be a fixed page name, as GetBackTarget returns, and the second must already be
// URL-encoded.
std::string CDevicePages::BuildPlayerPage(const SPlayerPage& Page)
{
    const std::string Device = CWebPageText::Escape(Page.m_wsDeviceName);
    std::string Html =
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" + Device +
        "</title><script src=\"/swfobject.js\" type=\"text/javascript\"></script></head><body><P><H1>" +
        Device + "</H1><a href='/" + Page.m_BackTarget +
        "'>Devices List</a><br/><br/><button type='button' "
        "onclick='window.location.reload();'>Refresh</button><br/><br/>";
    if (Page.m_bVideo)
    {
        Html += "<H2>Video Channel: " + CWebPageText::Escape(Page.m_wsVideoHeading) + "</H2>";
    }
    if (Page.m_bAudio)
    {
        Html += "<H2>Audio Channel: " + CWebPageText::Escape(Page.m_wsAudioHeading) + "</H2>";
    }
    Html += "<script type=\"text/javascript\">\r\nvar flashvars = {\r\n";
    // Both branches leave their last script string open so that the login value can still be added
    // to the stream's name. RTMP splits the address into server and stream, while the other way
    // needs one path ending in ".flv".
    if (Page.m_bRtmp)
    {
        Html += "serveraddress: \"rtmp://" + CWebPageText::EscapeUtf8(Page.m_LocalAddress) + ":" +
                Number(Page.m_iLocalPort) + "/live/\",\r\nstreamname: \"" +
                CWebPageText::EscapeUtf8(Page.m_StreamName);
    }
    else
    {
        Html += "src: \"/stream/" + CWebPageText::EscapeUtf8(Page.m_StreamName) + ".flv";
    }
    if (!Page.m_UpValue.empty())
    {
        Html += "?up=" + Page.m_UpValue;
    }
    // Closes the string opened in the branch above, with or without a login value in it.
    Html += "\",\r\nwidth: " + Number(Page.m_iWidth) + ",\r\nheight: " + Number(Page.m_iHeight);
    Html +=
        "\r\n};\r\n  var params = {\r\nmenu: \"false\",\r\nscale: \"noScale\",\r\nallowFullscreen: "
        "\"true\",\r\nallowScriptAccess: \"always\",\r\nbgcolor: \"#FFFFFF\"\r\n  };\r\n  var attributes = "
        "{\r\nid:\"VideoObject\"\r\n  };\r\n  swfobject.embedSWF(\"";
    // The choice must follow the same flag as the variables above, because the two players are
    // given differently named ones: serveraddress and streamname, or src.
    Html += Page.m_bRtmp ? "/playstream.swf" : "/playfile.swf";
    Html += "\", \"altContent\", \"100%\", \"100%\", \"9.0.0\", \"/expressInstall.swf\", flashvars, params, "
            "attributes);\r\n  </script>\r\n  <div style=\"width:";
    Html += Number(Page.m_iWidth) + "; height:" + Number(Page.m_iHeight) + "\">\r\n";
    Html += "  <div id=\"altContent\">\r\n    <h1>TVX Video</h1>\r\n    <p>Alternative content</p>\r\n"
            "    <p><a href=\"https://get.adobe.com/flashplayer/\"><img src=\"/images/film.png\" "
            "alt=\"Get the player\" /></a></p>\r\n  </div>\r\n  </div>\r\n</body>\r\n</html>\r\n";
    return Html;
}

// A device identifier above 0 limits the map to that device; 0 or a negative one shows every
// location in the answer. The locations are not part of the page: its script fetches them from
// DataAddress.
std::string CDevicePages::BuildMapPage(int32_t iDeviceID, const std::string& DataAddress,
                                       const std::string& BackTarget, const std::string& MapServiceScript)
{
    std::string Page = "<!DOCTYPE html>\r\n<html><head><meta http-equiv='Content-Type' content='text/html; "
                       "charset=UTF-8'/><title>Device Locations</title>\r\n";
    // Without a service script the page still works: if no map object is found, the script writes
    // the device's name and coordinates into the status line instead.
    if (!MapServiceScript.empty())
    {
        Page += "<script type='text/javascript' src='" + CWebPageText::EscapeUtf8(MapServiceScript) +
                "'></script>\r\n";
    }
    // The script's cycle starts on load. requestLocations sets its next run only once a request
    // has finished, one second later and also after a failed status, so polls do not overlap.
    // Elements and attributes are looked up with the "tvx:" prefix first and then by local name,
    // because browsers differ in how they match prefixed names. The map is created at the first
    // location, and a marker is kept per device and moved, not added again. The view follows the
    // device only when a single one is shown.
    Page += "<script type='text/javascript'>\r\n"
            "var iSessionDeviceID = " +
            Number(iDeviceID) +
            ";\r\n"
            "var map = null;\r\n"
            "var markers = {};\r\n"
            "function attributeOf(node, name) {\r\n"
            "  var value = node.getAttribute('tvx:' + name);\r\n"
            "  if (value === null) {\r\n"
            "    for (var i = 0; i < node.attributes.length; i++) {\r\n"
            "      if (node.attributes[i].localName === name) { return node.attributes[i].value; }\r\n"
            "    }\r\n"
            "  }\r\n"
            "  return value;\r\n"
            "}\r\n"
            "function firstElement(parent, name) {\r\n"
            "  var found = parent.getElementsByTagName('tvx:' + name);\r\n"
            "  if (found.length === 0) { found = parent.getElementsByTagNameNS('*', name); }\r\n"
            "  return found.length > 0 ? found[0] : null;\r\n"
            "}\r\n"
            "function allElements(parent, name) {\r\n"
            "  var found = parent.getElementsByTagName('tvx:' + name);\r\n"
            "  if (found.length === 0) { found = parent.getElementsByTagNameNS('*', name); }\r\n"
            "  return found;\r\n"
            "}\r\n"
            "function mapService() {\r\n"
            "  return (typeof window.L !== 'undefined' && window.L.map) ? window.L : null;\r\n"
            "}\r\n"
            "function showLocation(id, name, latitude, longitude, single) {\r\n"
            "  var service = mapService();\r\n"
            "  if (service === null) {\r\n"
            "    document.getElementById('map_status').textContent = 'Map service unavailable. ' + name + ': "
            "' +\r\n"
            "      latitude + ', ' + longitude;\r\n"
            "    return;\r\n"
            "  }\r\n"
            "  if (map === null) {\r\n"
            "    map = service.map('map_canvas').setView([latitude, longitude], 13);\r\n"
            "    if (window.tvxMapTiles) { service.tileLayer(window.tvxMapTiles).addTo(map); }\r\n"
            "  }\r\n"
            "  if (markers[id]) { markers[id].setLatLng([latitude, longitude]); }\r\n"
            "  else { markers[id] = service.marker([latitude, longitude], { title: name }).addTo(map); }\r\n"
            "  if (single) { map.panTo([latitude, longitude]); }\r\n"
            "}\r\n"
            "function handleAnswer(xml) {\r\n"
            "  if (xml === null) { alert('XML is null!'); return; }\r\n"
            "  var message = firstElement(xml, 'Message');\r\n"
            "  if (message === null) { alert('No message tag!'); return; }\r\n"
            "  var summary = firstElement(message, 'LocationsSummary');\r\n"
            "  if (summary === null) { alert('No summary tag!'); return; }\r\n"
            "  var locations = firstElement(summary, 'DeviceLocations');\r\n"
            "  if (locations === null) { alert('No locations node!'); return; }\r\n"
            "  var list = allElements(locations, 'DeviceLocation');\r\n"
            "  var shown = [];\r\n"
            "  for (var i = 0; i < list.length; i++) {\r\n"
            "    var id = parseInt(attributeOf(list[i], 'DeviceID'), 10);\r\n"
            "    if (iSessionDeviceID > 0 && id !== iSessionDeviceID) { continue; }\r\n"
            "    shown.push(list[i]);\r\n"
            "  }\r\n"
            "  for (var j = 0; j < shown.length; j++) {\r\n"
            "    showLocation(attributeOf(shown[j], 'DeviceID'), attributeOf(shown[j], 'Name') || '',\r\n"
            "      parseFloat(attributeOf(shown[j], 'Latitude')), parseFloat(attributeOf(shown[j], "
            "'Longitude')),\r\n"
            "      shown.length === 1);\r\n"
            "  }\r\n"
            "}\r\n"
            "function requestLocations() {\r\n"
            "  if (!window.XMLHttpRequest) { alert('No XML Http object!'); return; }\r\n"
            "  var xmlHttp = new XMLHttpRequest();\r\n"
            "  xmlHttp.onreadystatechange = function () {\r\n"
            "    if (xmlHttp.readyState !== 4) { return; }\r\n"
            "    if (xmlHttp.status === 200) { handleAnswer(xmlHttp.responseXML); }\r\n"
            "    setTimeout(requestLocations, 1000);\r\n"
            "  };\r\n"
            "  xmlHttp.open('GET', '" +
            CWebPageText::EscapeUtf8(DataAddress) +
            "', true);\r\n"
            "  xmlHttp.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');\r\n"
            "  xmlHttp.send(null);\r\n"
            "}\r\n"
            "window.onload = requestLocations;\r\n"
            "</script></head>\r\n<body><a href='" +
            CWebPageText::EscapeUtf8(BackTarget) +
            "'>Devices List</a><p id='map_status'></p>\r\n"
            "<div id='map_canvas' style='width:100%; height:100%; min-height:400px'></div>\r\n"
            "</body></html>\r\n";
    return Page;
}

// Users with at least one identification on their channel go back to the menu that needs a login,
// the others to the public list. Both results are fixed relative names, which BuildPlayerPage
// relies on when it inserts them without escaping.
std::string CDevicePages::GetBackTarget(CMessagingConnectionContext* pContext)
{
    CStickyPtr<CMonitorChannel> Holder;
    CMonitorChannel* pChannel = CMonitorChannel::FromContext(pContext, Holder);
    return pChannel != nullptr && pChannel->GetIdentificationsCount() > 0 ? "user_menu" : "videostreams.html";
}

// The two variants differ in the login only: the user menu insists on a signed-in user and shows
// the login text, while the public list skips both. The devices are collected the same way, for
// the rights of this context.
bool CDevicePages::SendVideoStreamsPage(CMessagingConnectionContext* pContext, bool bUserMenu, bool bSendBody)
{
    TVX_STATE_SCOPE("MPM::SVSP");
    std::string LoggedInText;
    if (bUserMenu)
    {
        CStickyPtr<CMonitorChannel> Holder;
        CMonitorChannel* pChannel = CMonitorChannel::FromContext(pContext, Holder);
        // This test has to come before the one for a signed-in user. Otherwise a logged-out
        // channel without an identification would be asked to log in again and never see the
        // logout page.
        if (pChannel != nullptr && pChannel->IsLoggedOut())
        {
            CHttpConversation* pHttp = pContext->GetHttpConversation();
            std::string Host =
                pHttp != nullptr && pHttp->GetRequest() != nullptr ? pHttp->GetRequest()->m_Host : "";
            // The host sent by the browser is preferred, as it is the address that the user
            // reached. If it is missing or malformed, the local endpoint takes its place.
            if (!IsHostAndPort(Host))
            {
                int iPort = 0;
                CWebPageText::GetLocalEndpoint(pContext, Host, iPort);
                // A colon in the local address means IPv6, which needs brackets before a port can
                // follow: "::1" with port 8080 becomes "[::1]:8080".
                if (Host.find(':') != std::string::npos)
                {
                    Host = "[" + Host + "]";
                }
                Host += ":" + Number(iPort);
                // The local endpoint is checked as well, since an empty address or a port left at
                // 0 would not make a usable link.
                if (!IsHostAndPort(Host))
                {
                    Host = "localhost";
                }
            }
            return CWebPageText::Send(pContext, "text/html", false, BuildLogoutPage(Host), bSendBody);
        }
        CMonitorIdentification Identification;
        if (pChannel == nullptr || !pChannel->GetSignedInIdentification(Identification))
        {
            return m_Manager.RequestContextAuthentication(pContext);
        }
        pChannel->GetUserLoggedInText(LoggedInText);
    }
    std::vector<SDeviceListEntry> Devices;
    SDevicesSummaryMessage Summary;
    CAccessRightsTable* pRights = m_Manager.GetAccessRights();
    // Both sources add to the same summary, and each gets the context and the rights table to
    // judge what this user may see. Either may be absent, and the list then holds the other's
    // devices.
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
    for (const SSummaryDeviceEntry& Entry : Summary.m_Devices)
    {
        SDeviceListEntry Device;
        Device.m_iDeviceID = Entry.m_iDeviceID;
        Device.m_wsName = Entry.m_wsName;
        CCaptureDeviceStatus Status;
        // The last status serves only to find the sound of each camera. A device without one is
        // still listed, with video links alone.
        const bool bStatus = m_Manager.GetLastDeviceStatus(Entry.m_iDeviceID, Status);
        for (const SSummaryChannelItem& Channel : Entry.m_VideoChannels)
        {
            SDeviceListCamera Camera;
            Camera.m_iIndex = Channel.m_iIndex;
            Camera.m_wsName = Channel.m_wsName;
            if (bStatus)
            {
                const int32_t iAudio = Status.GetVideoChannelAttachedAudio(Channel.m_iIndex);
                // The attached audio channel is offered only while it is enabled. A negative index
                // means that none is attached.
                if (iAudio >= 0 && Status.IsAudioChannelEnabled(iAudio))
                {
                    Camera.m_iAudioIndex = iAudio;
                    Status.GetAudioChannelName(iAudio, Camera.m_wsAudioName);
                }
            }
            Device.m_Cameras.push_back(Camera);
        }
        SLocationInfo Location;
        Device.m_bHasLocation = m_Manager.GetDeviceLocation(Entry.m_iDeviceID, Location);
        // The client stream requests need the administrative level, so the link is shown only to
        // users who have it.
        Device.m_bClientStreams =
            m_Manager.IsDeviceAccessAllowed(Entry.m_iDeviceID, pContext, edalAdministrative);
        Devices.push_back(Device);
    }
    return CWebPageText::Send(
        pContext, "text/html", false,
        BuildVideoStreamsPage(m_Manager.GetProductShortName(), bUserMenu, LoggedInText, Devices), bSendBody);
}

// Needs a context with an HTTP conversation, which also sends the error pages. The stream name
// comes from the request and is parsed before anything else uses it.
bool CDevicePages::SendDevicePlayerPage(CMessagingConnectionContext* pContext, const std::string& StreamName,
                                        bool bRtmp, bool bSendBody)
{
    TVX_STATE_SCOPE("MPM::SDPP");
    CHttpConversation* pHttp = pContext->GetHttpConversation();
    int32_t iDeviceID = -1;
    int32_t iVideo = -1;
    int32_t iAudio = -1;
    if (!ParseStreamName(StreamName, iDeviceID, iVideo, iAudio))
    {
        return pHttp->SendHtmlErrorPage("Invalid parameters", bSendBody);
    }
    // Access is checked before the status is looked up, so a refused user is not told whether the
    // device has one.
    if (!m_Manager.IsDeviceAccessAllowed(iDeviceID, pContext, edalPassive))
    {
        return pHttp->SendHtmlErrorPage("Access Denied", bSendBody);
    }
    CCaptureDeviceStatus Status;
    if (!m_Manager.GetLastDeviceStatus(iDeviceID, Status))
    {
        return pHttp->SendHtmlErrorPage("Device not found", bSendBody);
    }
    SPlayerPage Page;
    Page.m_wsDeviceName = Status.m_wsName;
    Page.m_BackTarget = GetBackTarget(pContext);
    if (iVideo >= 0)
    {
        Page.m_bVideo = true;
        // The parser does not check that the channel exists, so the name may be unknown as well as
        // empty. The heading then shows the number from the link: index 1 is shown as 2.
        if (!Status.GetVideoChannelName(iVideo, Page.m_wsVideoHeading) || Page.m_wsVideoHeading.empty())
        {
            Page.m_wsVideoHeading = IntToStringW(iVideo + 1);
        }
        int32_t iWidth = 0;
        int32_t iHeight = 0;
        // A size is taken only when both sides are at least 1; otherwise the page keeps the
        // defaults of SPlayerPage.
        if (Status.GetVideoChannelImageSize(iVideo, 0, iWidth, iHeight) && iWidth >= 1 && iHeight >= 1)
        {
            Page.m_iWidth = iWidth;
            Page.m_iHeight = iHeight;
        }
    }
    if (iAudio >= 0)
    {
        Page.m_bAudio = true;
        if (!Status.GetAudioChannelName(iAudio, Page.m_wsAudioHeading) || Page.m_wsAudioHeading.empty())
        {
            Page.m_wsAudioHeading = IntToStringW(iAudio + 1);
        }
    }
    Page.m_bRtmp = bRtmp;
    CWebPageText::GetLocalEndpoint(pContext, Page.m_LocalAddress, Page.m_iLocalPort);
    // The name has passed ParseStreamName, so it holds only the known words, digits and
    // underscores and cannot break out of the script string it is placed in.
    Page.m_StreamName = StreamName;
    // The player cannot send the session cookie: it names the user and the session instead of a
    // password, which the stream's login takes only as that user's live session.
    CStickyPtr<CMonitorChannel> Holder;
    CMonitorChannel* pChannel = CMonitorChannel::FromContext(pContext, Holder);
    std::wstring UserName;
    if (pChannel != nullptr && pChannel->GetAnyUserName(UserName) && !UserName.empty())
    {
        // The user name and the session value are encoded separately and then joined, so the comma
        // between them stays as a plain separator. User "anna" with session "x1" gives "anna,x1";
        // without a cookie only the name is sent.
        std::string Up = WideToUtf8(UserName);
        UrlEncode(Up);
        const std::string Cookie =
            pHttp->GetRequest() != nullptr ? SessionCookieValue(pHttp->GetRequest()->m_Cookie) : "";
        if (!Cookie.empty())
        {
            std::string Encoded = Cookie;
            UrlEncode(Encoded);
            Up += "," + Encoded;
        }
        Page.m_UpValue = Up;
    }
    return CWebPageText::Send(pContext, "text/html", false, BuildPlayerPage(Page), bSendBody);
}

bool CDevicePages::SendLocationsMapPage(CMessagingConnectionContext* pContext, const std::string& Query,
                                        bool bSendBody)
{
    TVX_STATE_SCOPE("MPM::SLMP");
    CURLParametersMap Parameters;
    Parameters.FromBuffer(Query.data(), Query.size());
    // A request without device_id gives -1, which makes the page's script show all the devices in
    // the answer.
    const int32_t iDeviceID = Parameters.GetInt("device_id", -1);
    // The session cookie goes with the page's requests: the data address carries no login.
    return CWebPageText::Send(pContext, "text/html", true,
                              BuildMapPage(iDeviceID, "/queries/getdevicelocations", GetBackTarget(pContext),
                                           CDeviceWebSettings::Get().m_MapServiceScript),
                              bSendBody);
}

} // namespace tvx
