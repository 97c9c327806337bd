// CDevicePages: the generated pages with which a browser finds a device and watches it: the devices
// list ("/videostreams.html" for anybody, "/user_menu" for a signed-in user), the player page of
// one device stream and the map of device locations.
//
// Contract: every text from a record, a request or a setting is escaped before it enters a page.
// No page carries a password: the links rely on the session cookie; where a player cannot send
// the cookie (its "up" value) the page puts the user name and the value of the session cookie the
// request came with. The user menu of a logged-out channel is the logout page, whose redirect
// takes the request's Host only in host[:port] form (else the serving interface's address). The
// devices list and the player page carry the no-cache headers, the map page does not. The Build*
// functions make the pages from plain values, for the senders and the tests.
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

struct SDeviceListCamera
{
    int32_t m_iIndex = 0;
    std::wstring m_wsName;
    // The enabled audio channel attached to the camera, -1 for none.
    int32_t m_iAudioIndex = -1;
    std::wstring m_wsAudioName;
};

struct SDeviceListEntry
{
    int32_t m_iDeviceID = 0;
    std::wstring m_wsName;
    std::vector<SDeviceListCamera> m_Cameras;
    bool m_bHasLocation = false;
    bool m_bClientStreams = false;
};

struct SPlayerPage
{
    std::wstring m_wsDeviceName;
    std::string m_BackTarget;
    bool m_bVideo = false;
    std::wstring m_wsVideoHeading;
    bool m_bAudio = false;
    std::wstring m_wsAudioHeading;
    int32_t m_iWidth = 320;
    int32_t m_iHeight = 240;
    bool m_bRtmp = false;
    std::string m_LocalAddress;
    int m_iLocalPort = 0;
    std::string m_StreamName;
    // Already URL-encoded; empty: no "up" value.
    std::string m_UpValue;
};

class CDevicePages
{
public:
    // The fixed pair the Logout button's address carries, which the manager takes as a logout.
    static constexpr const char* LOGOUT_USER = "logout";
    static constexpr const char* LOGOUT_PASSWORD = "byebyeus";
    // The pair in the logout page's redirect: a different one, which logs nobody in.
    static constexpr const char* LOGGED_OUT_USER = "logged-out";
    static constexpr const char* LOGGED_OUT_PASSWORD = "none";

    explicit CDevicePages(CMessagingProtocolManagement& Manager)
        : m_Manager(Manager)
    {
    }

    bool SendVideoStreamsPage(CMessagingConnectionContext* pContext, bool bUserMenu, bool bSendBody);
    bool SendDevicePlayerPage(CMessagingConnectionContext* pContext, const std::string& StreamName,
                              bool bRtmp, bool bSendBody);
    bool SendLocationsMapPage(CMessagingConnectionContext* pContext, const std::string& Query,
                              bool bSendBody);

    static std::string BuildVideoStreamsPage(const std::wstring& ShortName, bool bUserMenu,
                                             const std::string& LoggedInText,
                                             const std::vector<SDeviceListEntry>& Devices);
    static std::string BuildLogoutPage(const std::string& Host);
    static std::string BuildPlayerPage(const SPlayerPage& Page);
    static std::string BuildMapPage(int32_t iDeviceID, const std::string& DataAddress,
                                    const std::string& BackTarget, const std::string& MapServiceScript);
    // "device_D[_camera_C][_mic_M]" (1-based numbers): false for anything else; absent channels -1.
    static bool ParseStreamName(const std::string& Name, int32_t& iDeviceID, int32_t& iVideo,
                                int32_t& iAudio);
    // A Host header value in host[:port] form (a name, an IPv4 address or a bracketed IPv6 one).
    static bool IsHostAndPort(const std::string& Host);

private:
    std::string GetBackTarget(CMessagingConnectionContext* pContext);

    CMessagingProtocolManagement& m_Manager;
};

} // namespace tvx
