// The generated device pages from plain values: what a browser is shown (links, player values,
// sizes), that outside texts stay text and that no page carries a password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "web/DevicePages.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

bool Contains(const std::string& Text, const std::string& Part)
{
    return Text.find(Part) != std::string::npos;
}

constexpr const wchar_t* SCRIPT_NAME = L"<script>alert(1)</script>";
constexpr const char* SCRIPT_ESCAPED = "&lt;script&gt;alert(1)&lt;/script&gt;";

std::vector<SDeviceListEntry> Devices()
{
    SDeviceListEntry Plain;
    Plain.m_iDeviceID = 5;
    Plain.m_wsName = SCRIPT_NAME;
    SDeviceListCamera Unnamed;
    Unnamed.m_iIndex = 0;
    SDeviceListCamera WithMic;
    WithMic.m_iIndex = 1;
    WithMic.m_wsName = L"Gate & Yard";
    WithMic.m_iAudioIndex = 0;
    Plain.m_Cameras = {Unnamed, WithMic};
    SDeviceListEntry Located;
    Located.m_iDeviceID = 9;
    Located.m_wsName = L"Van";
    Located.m_bHasLocation = true;
    Located.m_bClientStreams = true;
    return {Plain, Located};
}

TEST(DevicePages, TheDevicesListLinksEveryStreamAndEscapesNames)
{
    const std::string Page = CDevicePages::BuildVideoStreamsPage(L"", false, "", Devices());
    EXPECT_EQ(0u, Page.find("<html><head><title>TVX Video Streams</title>"));
    EXPECT_TRUE(Contains(Page, "You are not logged in.&nbsp;&nbsp;<button type='button' "
                               "onclick='window.location=\"user_menu\"'>Login</button>"));
    EXPECT_TRUE(Contains(Page, "<LI>" + std::string(SCRIPT_ESCAPED) + "<UL>"));
    EXPECT_FALSE(Contains(Page, "<script>alert"));
    EXPECT_TRUE(Contains(Page, "<LI><a href=\"/stream/device_5_camera_1.html\">Camera 1</a></LI>"));
    EXPECT_TRUE(Contains(Page, "<LI><a href=\"/stream/device_5_camera_2.html\">Gate &amp; Yard</a></LI>"));
    EXPECT_TRUE(
        Contains(Page, "<LI><a href=\"/stream/device_5_camera_2_mic_1.html\">Gate &amp; Yard + Mic 1</a>"));
    EXPECT_FALSE(Contains(Page, "device_5_camera_1_mic"));
    EXPECT_TRUE(Contains(Page, "<LI><a href='map?device_id=9'>Location</a></LI>"));
    EXPECT_TRUE(Contains(Page, "<LI><a href='client_streams?device_id=9'>Client Streams</a></LI>"));
    EXPECT_FALSE(Contains(Page, "map?device_id=5"));
    EXPECT_FALSE(Contains(Page, "client_streams?device_id=5"));
    EXPECT_TRUE(Contains(CDevicePages::BuildVideoStreamsPage(L"Cam<s>", false, "", {}),
                         "<title>Cam&lt;s&gt; Video Streams</title>"));
    EXPECT_TRUE(
        Contains(CDevicePages::BuildVideoStreamsPage(L"", false, "", {}), "<p>No devices found.</p>"));
}

TEST(DevicePages, TheUserMenuNamesTheUserAndCarriesNoCredentials)
{
    const std::string Page =
        CDevicePages::BuildVideoStreamsPage(L"TVX", true, "You are logged in as <b>o'p</b>.", Devices());
    EXPECT_TRUE(Contains(Page, "You are logged in as &lt;b&gt;o&apos;p&lt;/b&gt;."));
    EXPECT_FALSE(Contains(Page, "You are not logged in"));
    EXPECT_TRUE(Contains(Page, "onclick='changeuser()'>Logout</button>"));
    EXPECT_TRUE(Contains(Page, "'logout:byebyeus@'"));
    // The links rely on the session cookie.
    EXPECT_FALSE(Contains(Page, "password"));
    EXPECT_FALSE(Contains(Page, "username="));
    EXPECT_TRUE(Contains(Page, "href=\"/stream/device_5_camera_1.html\""));
}

TEST(DevicePages, TheLogoutPageTakesOnlyAHostAndPort)
{
    const struct
    {
        const char* m_szHost;
        bool m_bUsable;
    } Cases[] = {
        {"camera.example.org", true},
        {"127.0.0.1:8080", true},
        {"[::1]:12654", true},
        {"[fe80::1]", true},
        {"", false},
        {"host:0", false},
        {"host:65536", false},
        {"host:80x", false},
        {"a'b", false},
        {"evil.example/'><script>", false},
        {"user@host", false},
        {"[::1", false},
        {"[::1]x", false},
        {":80", false},
    };
    for (const auto& Case : Cases)
    {
        EXPECT_EQ(Case.m_bUsable, CDevicePages::IsHostAndPort(Case.m_szHost)) << Case.m_szHost;
    }
    const std::string Page = CDevicePages::BuildLogoutPage("127.0.0.1:8080");
    EXPECT_TRUE(Contains(Page, "url=http://logged-out:none@127.0.0.1:8080/videostreams.html' />"));
    EXPECT_TRUE(Contains(Page, "<H1>Logout successful!</H1>"));
    EXPECT_STRNE(CDevicePages::LOGOUT_USER, CDevicePages::LOGGED_OUT_USER);
}

TEST(DevicePages, StreamNames)
{
    const struct
    {
        const char* m_szName;
        bool m_bValid;
        int32_t m_iDevice;
        int32_t m_iVideo;
        int32_t m_iAudio;
    } Cases[] = {
        {"device_5_camera_1", true, 5, 0, -1},
        {"device_5_camera_2_mic_1", true, 5, 1, 0},
        {"device_7_mic_3", true, 7, -1, 2},
        {"device_5", false, -1, -1, -1},
        {"camera_1", false, -1, -1, -1},
        {"device_0_camera_1", false, -1, -1, -1},
        {"device_5_camera_0", false, -1, -1, -1},
        {"device_5_camera_1_camera_2", false, -1, -1, -1},
        {"device_99999999999_camera_1", false, -1, -1, -1},
        {"device_5_camera_-1", false, -1, -1, -1},
        {"device_5_camera_1_", false, -1, -1, -1},
        {"device_5_lens_1", false, -1, -1, -1},
    };
    for (const auto& Case : Cases)
    {
        int32_t iDevice = 0;
        int32_t iVideo = 0;
        int32_t iAudio = 0;
        const bool bValid = CDevicePages::ParseStreamName(Case.m_szName, iDevice, iVideo, iAudio);
        EXPECT_EQ(Case.m_bValid, bValid) << Case.m_szName;
        if (Case.m_bValid && bValid)
        {
            EXPECT_EQ(Case.m_iDevice, iDevice) << Case.m_szName;
            EXPECT_EQ(Case.m_iVideo, iVideo) << Case.m_szName;
            EXPECT_EQ(Case.m_iAudio, iAudio) << Case.m_szName;
        }
    }
}

TEST(DevicePages, ThePlayerPageCarriesItsStreamSizeAndSession)
{
    SPlayerPage Page;
    Page.m_wsDeviceName = SCRIPT_NAME;
    Page.m_BackTarget = "user_menu";
    Page.m_bVideo = true;
    Page.m_wsVideoHeading = L"Front";
    Page.m_bAudio = true;
    Page.m_wsAudioHeading = L"1";
    Page.m_iWidth = 640;
    Page.m_iHeight = 480;
    Page.m_StreamName = "device_5_camera_1_mic_1";
    Page.m_UpValue = "op%20one,c0ffee";
    const std::string Flv = CDevicePages::BuildPlayerPage(Page);
    EXPECT_TRUE(Contains(Flv, "<title>" + std::string(SCRIPT_ESCAPED) + "</title>"));
    EXPECT_FALSE(Contains(Flv, "<script>alert"));
    EXPECT_TRUE(Contains(Flv, "<a href='/user_menu'>Devices List</a>"));
    EXPECT_TRUE(Contains(Flv, "<H2>Video Channel: Front</H2><H2>Audio Channel: 1</H2>"));
    EXPECT_TRUE(
        Contains(Flv, "var flashvars = {\r\nsrc: \"/stream/device_5_camera_1_mic_1.flv?up=op%20one,c0ffee\","
                      "\r\nwidth: 640,\r\nheight: 480\r\n};"));
    EXPECT_TRUE(Contains(Flv, "swfobject.embedSWF(\"/playfile.swf\", \"altContent\""));
    EXPECT_TRUE(Contains(Flv, "<div style=\"width:640; height:480\">"));
    EXPECT_TRUE(Contains(Flv, "<div id=\"altContent\">"));

    Page.m_bRtmp = true;
    Page.m_LocalAddress = "192.0.2.7";
    Page.m_iLocalPort = 12654;
    Page.m_UpValue.clear();
    const std::string Rtmp = CDevicePages::BuildPlayerPage(Page);
    EXPECT_TRUE(Contains(Rtmp, "serveraddress: \"rtmp://192.0.2.7:12654/live/\",\r\nstreamname: "
                               "\"device_5_camera_1_mic_1\",\r\nwidth: 640"));
    EXPECT_TRUE(Contains(Rtmp, "swfobject.embedSWF(\"/playstream.swf\""));
    EXPECT_FALSE(Contains(Rtmp, "?up="));
}

TEST(DevicePages, TheMapPagePollsWithoutCredentials)
{
    const std::string Page = CDevicePages::BuildMapPage(9, "/queries/getdevicelocations", "videostreams.html",
                                                        "https://maps.example/a.js");
    EXPECT_TRUE(Contains(Page, "var iSessionDeviceID = 9;"));
    EXPECT_TRUE(Contains(Page, "xmlHttp.open('GET', '/queries/getdevicelocations', true);"));
    EXPECT_TRUE(Contains(Page, "<a href='videostreams.html'>Devices List</a>"));
    EXPECT_TRUE(Contains(Page, "<script type='text/javascript' src='https://maps.example/a.js'></script>"));
    for (const char* szAlert : {"'No message tag!'", "'No summary tag!'", "'No locations node!'",
                                "'XML is null!'", "'No XML Http object!'"})
        EXPECT_TRUE(Contains(Page, szAlert)) << szAlert;
    EXPECT_FALSE(Contains(CDevicePages::BuildMapPage(-1, "/q", "user_menu", ""), "src='"));

    // The page's script is valid JavaScript.
    test::CTemporaryDirectory Folder;
    const size_t uStart = Page.find("<script type='text/javascript'>\r\n") + 33;
    const size_t uEnd = Page.find("</script>", uStart);
    test::WriteWholeFile(Folder.Narrow("map.js"),
                         std::vector<uint8_t>(Page.begin() + static_cast<long>(uStart),
                                              Page.begin() + static_cast<long>(uEnd)));
    int iExit = -1;
    EXPECT_EQ("", test::RunShell("node --check " + Folder.Narrow("map.js"), &iExit));
    EXPECT_EQ(0, iExit);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
