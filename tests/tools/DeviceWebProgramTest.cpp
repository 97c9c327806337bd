// The server program's device pages, queries, fixed content, client-stream pages and commands as
// curl meets them on loopback, with a scripted device (tests/peers/scripted_peer.py) connected:
// what users of each level see, that device names stay text, and which commands reach the device
// with which fields.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/tools/ServerProcess.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

bool Contains(const std::string& Text, const std::string& Part)
{
    return Text.find(Part) != std::string::npos;
}

std::string LastStatus(const std::string& Reply)
{
    const size_t uLast = Reply.rfind("HTTP/1.1 ");
    return uLast == std::string::npos ? Reply : Reply.substr(uLast + 9, 3);
}

std::string Body(const std::string& Reply)
{
    const size_t uEnd = Reply.rfind("\r\n\r\n");
    return uEnd == std::string::npos ? "" : Reply.substr(uEnd + 4);
}

constexpr const char* USERS = "user operator password secret\n"
                              "user viewer password view\n"
                              "user active password act\n"
                              "user admin password adm\n"
                              "user-level admin 8\n"
                              "device 7 password camera-secret\n"
                              "user-device-level operator 7 8\n"
                              "user-device-level active 7 6\n"
                              "user-device-level viewer 7 5\n";

class DeviceWebProgramTest : public ::testing::Test
{
protected:
    DeviceWebProgramTest()
        : m_Server(USERS)
    {
    }
    ~DeviceWebProgramTest() override
    {
        std::ofstream(m_Server.GetFolder().Narrow("done")) << "go\n";
        if (m_Device.joinable())
            m_Device.join();
    }
    // The scripted device 7, named as a script, with one client stream; after the script's own
    // steps it waits for the test's "done".
    void StartDevice(const std::string& Steps)
    {
        const std::string Script = m_Server.GetFolder().Narrow("device.script");
        std::filesystem::create_directories(m_Server.GetFolder().Narrow("saved"));
        std::ofstream(Script, std::ios::trunc)
            << "send '<tvx:MaintenanceMessage tvx:Type=\"Node Attributes\"><tvx:TransportProtocol>TCP"
               "</tvx:TransportProtocol></tvx:MaintenanceMessage>'\n"
               "send '<tvx:CaptureDeviceConfig tvx:DeviceID=\"7\" tvx:Password=\"camera-secret\"/>'\n"
               "send '<tvx:CaptureDeviceStatus "
               "tvx:DeviceID=\"7\"><tvx:Name>&lt;script&gt;alert(1)&lt;/script&gt;"
               "</tvx:Name><tvx:VideoChannels><tvx:VideoChannel><tvx:Name>Gate</tvx:Name>"
               "</tvx:VideoChannel></tvx:VideoChannels></tvx:CaptureDeviceStatus>'\n"
               "send '<tvx:CaptureDeviceRules tvx:DeviceID=\"7\"><tvx:MediaStreams><tvx:MediaOutputStreams>"
               "<tvx:MediaOutputStream tvx:Enable=\"true\" tvx:Name=\"Push &lt;1&gt;\" "
               "tvx:Address=\"rtsp://push.example/live\" tvx:UserName=\"pusher\" "
               "tvx:Password=\"rule-secret\"/>"
               "</tvx:MediaOutputStreams></tvx:MediaStreams></tvx:CaptureDeviceRules>'\n"
            << Steps << "wait-file " << m_Server.GetFolder().Narrow("done") << "\n";
        const std::string Command = "timeout 120 python3 " TVX_SOURCE_DIR
                                    "/tests/peers/scripted_peer.py --timeout 100 "
                                    "--tcp-connect 127.0.0.1:" +
                                    std::to_string(m_Server.GetPort()) + " --save " +
                                    m_Server.GetFolder().Narrow("saved") + " " + Script;
        m_Device = std::thread([this, Command] { m_DeviceOutput = test::RunShell(Command, &m_iDeviceExit); });
    }
    // Waits (bounded) until the devices summary lists the device for the operator.
    bool WaitForDevice()
    {
        const auto Limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < Limit)
        {
            if (Contains(Get("-u operator:secret", "/queries/getdevicessummary"), "DeviceID=\"7\""))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string Get(const std::string& Arguments, const std::string& Path)
    {
        return m_Server.Curl(Arguments + " '" + m_Server.Url(Path) + "'");
    }
    // Every message the device received, in order.
    std::string Saved()
    {
        std::string All;
        for (int i = 1;; ++i)
        {
            const std::string Path = m_Server.GetFolder().Narrow("saved/" + std::to_string(i) + ".xml");
            if (!std::filesystem::exists(Path))
                break;
            All += test::CServerProcess::ReadText(Path) + "\n";
        }
        return All;
    }

    test::CServerProcess m_Server;
    std::thread m_Device;
    std::string m_DeviceOutput;
    int m_iDeviceExit = -1;
};

TEST_F(DeviceWebProgramTest, FixedFilesAndQueriesAnswerWithTheirTypesAndSizes)
{
    ASSERT_TRUE(m_Server.Start({})) << m_Server.ReadErrors();
    const struct
    {
        const char* m_szPath;
        const char* m_szType;
        const char* m_szLength;
    } Cases[] = {
        {"/swfobject.js", "text/javascript", "10071"},
        {"/expressInstall.swf", "application/x-shockwave-flash", "773"},
        {"/EXPRESSINSTALL.SWF", "application/x-shockwave-flash", "773"},
        {"/playfile.swf", "application/x-shockwave-flash", "3474"},
        {"/playstream.swf", "application/x-shockwave-flash", "4184"},
        {"/images/back.gif", "image/gif", "216"},
        {"/images/folder.gif", "image/gif", "225"},
        {"/images/film.png", "image/png", "101"},
        {"/images/text.jpg", "image/jpg", "844"},
        {"/images/hand_point.png", "image/png", "602"},
        {"/images/tape.png", "image/png", "140"},
        {"/images/xml.jpg", "image/jpg", "768"},
        {"/images/windows_small.jpg", "image/jpg", "889"},
        {"/favicon.ico", "image/vnd.microsoft.icon", "1078"},
    };
    for (const auto& Case : Cases)
    {
        const std::string Reply = Get("", Case.m_szPath);
        EXPECT_EQ("200", LastStatus(Reply)) << Case.m_szPath;
        EXPECT_TRUE(Contains(Reply, std::string("Content-Type: ") + Case.m_szType + "\r\n")) << Reply;
        EXPECT_TRUE(Contains(Reply, std::string("Content-Length: ") + Case.m_szLength + "\r\n")) << Reply;
        EXPECT_EQ(std::stoul(Case.m_szLength), Body(Reply).size()) << Case.m_szPath;
        EXPECT_FALSE(Contains(Reply, "no-cache")) << Case.m_szPath;
    }
    // HEAD: the headers of GET and no body.
    const std::string Head = m_Server.Curl("-I --max-time 30 '" + m_Server.Url("/swfobject.js") + "'");
    EXPECT_TRUE(Contains(Head, "Content-Length: 10071\r\n")) << Head;
    EXPECT_EQ("", Body(Head));

    const std::string Policy = Get("", "/crossdomain.xml");
    EXPECT_TRUE(Contains(Policy, "Content-Type: text/xml")) << Policy;
    EXPECT_FALSE(Contains(Policy, "allow-access-from")) << Policy;
    const std::string Ident = Get("", "/fcs/ident");
    EXPECT_TRUE(Contains(Ident, "<ip>127.0.0.1:" + std::to_string(m_Server.GetPort()) + "</ip>")) << Ident;
    EXPECT_TRUE(Contains(Get("", "/queries/transfer_progress?context_id=99999"), "<body></body>"));

    // Only the listed domains: a second server with two.
    {
        test::CServerProcess Listed(USERS);
        ASSERT_TRUE(Listed.Start({"--cross-domain", "viewer.example.org", "--cross-domain", "*.example.net"}))
            << Listed.ReadErrors();
        const std::string Granted = Listed.Curl("'" + Listed.Url("/crossdomain.xml") + "'");
        EXPECT_TRUE(Contains(Granted, "<allow-access-from domain=\"viewer.example.org\" secure=\"false\" />"))
            << Granted;
        EXPECT_TRUE(Contains(Granted, "<allow-access-from domain=\"*.example.net\"")) << Granted;
        EXPECT_FALSE(Contains(Granted, "domain=\"*\"")) << Granted;
    }
    // The engine's inner state only for administrators: a stranger waits for the 401.
    for (const char* szPath : {"/queries/threadstacks", "/debug/binarypacketspool"})
    {
        EXPECT_EQ("401", LastStatus(Get("", szPath))) << szPath;
        EXPECT_EQ("401", LastStatus(Get("-u active:act", szPath))) << szPath;
        EXPECT_EQ("200", LastStatus(Get("-u admin:adm", szPath))) << szPath;
    }
    EXPECT_TRUE(Contains(Get("-u admin:adm", "/queries/threadstacks"), "Content-Type: text/plain\r\n"));
    // The summary of a stranger lists nothing and is well-formed.
    const std::string Summary = Get("", "/queries/getdevicessummary");
    EXPECT_EQ("200", LastStatus(Summary));
    const std::string File = m_Server.GetFolder().Narrow("summary.xml");
    std::ofstream(File, std::ios::trunc) << Body(Summary);
    int iExit = -1;
    EXPECT_EQ("", test::RunShell("xmllint --noout " + File, &iExit));
    EXPECT_EQ(0, iExit);
}

TEST_F(DeviceWebProgramTest, PagesShowTheDeviceToWhoMaySeeIt)
{
    ASSERT_TRUE(m_Server.Start({})) << m_Server.ReadErrors();
    StartDevice("");
    ASSERT_TRUE(WaitForDevice()) << m_DeviceOutput << m_Server.ReadLog();

    const std::string Summary = Get("-u operator:secret", "/queries/getdevicessummary");
    const std::string File = m_Server.GetFolder().Narrow("summary.xml");
    std::ofstream(File, std::ios::trunc) << Body(Summary);
    int iExit = -1;
    EXPECT_EQ("", test::RunShell("xmllint --noout " + File, &iExit));
    EXPECT_EQ(0, iExit);
    EXPECT_FALSE(Contains(Get("", "/queries/getdevicessummary"), "DeviceID=\"7\""));

    const std::string Open = Body(Get("-u operator:secret", "/videostreams.html"));
    EXPECT_TRUE(Contains(Open, "You are not logged in.")) << Open;
    EXPECT_TRUE(Contains(Open, "<LI>&lt;script&gt;alert(1)&lt;/script&gt;<UL>")) << Open;
    EXPECT_FALSE(Contains(Open, "<script>alert")) << Open;
    EXPECT_TRUE(Contains(Open, "<a href=\"/stream/device_7_camera_1.html\">Gate</a>")) << Open;
    EXPECT_TRUE(Contains(Open, "client_streams?device_id=7")) << Open;

    // The user menu by the login form's cookie.
    const std::string Jar = m_Server.GetFolder().Narrow("jar");
    m_Server.Curl("-c " + Jar + " -d 'username=viewer&password=view' '" + m_Server.Url("/userlogin") + "'");
    const std::string Menu = Get("-b " + Jar, "/user_menu");
    EXPECT_EQ("200", LastStatus(Menu)) << Menu;
    EXPECT_TRUE(Contains(Menu, "You are logged in as viewer.")) << Menu;
    EXPECT_FALSE(Contains(Menu, "view&")) << Menu;
    EXPECT_FALSE(Contains(Menu, "password")) << Menu;
    // Level 5 sees the stream, not the client streams.
    EXPECT_TRUE(Contains(Menu, "device_7_camera_1.html")) << Menu;
    EXPECT_FALSE(Contains(Menu, "client_streams")) << Menu;
    EXPECT_EQ("401", LastStatus(Get("", "/user_menu")));

    // A player cannot send the cookie: its "up" carries the user name and the session's value,
    // which stand for the password only as that user's live session.
    std::string Session;
    {
        std::ifstream In(Jar);
        for (std::string Line; std::getline(In, Line);)
            if (Contains(Line, "\tusid\t"))
                Session = Line.substr(Line.rfind('\t') + 1);
    }
    ASSERT_FALSE(Session.empty());
    auto WithUp = [&](const std::string& Up)
    { return Get("-G --data-urlencode 'up=" + Up + "'", "/user_menu"); };
    EXPECT_TRUE(Contains(WithUp("viewer," + Session), "You are logged in as viewer."));
    EXPECT_EQ("401", LastStatus(WithUp("operator," + Session)));
    EXPECT_EQ("401", LastStatus(WithUp("viewer," + std::string(Session.rbegin(), Session.rend()))));

    const std::string Player = Get("-b " + Jar, "/stream/device_7_camera_1.html");
    EXPECT_TRUE(Contains(Player, "<title>&lt;script&gt;alert(1)&lt;/script&gt;</title>")) << Player;
    EXPECT_TRUE(Contains(Player, "src: \"/stream/device_7_camera_1.flv?up=viewer,")) << Player;
    EXPECT_FALSE(Contains(Player, "up=viewer,\"")) << Player;
    EXPECT_TRUE(Contains(Player, "width: 320,\r\nheight: 240")) << Player;
    EXPECT_FALSE(Contains(Player, "view\"")) << Player;
    EXPECT_TRUE(Contains(Get("", "/stream/device_7_camera_1.html"), "Access Denied"));
    EXPECT_TRUE(Contains(Get("-b " + Jar, "/stream/device_7.html"), "Invalid parameters"));
    const std::string Rtmp = Get("-b " + Jar, "/stream/rtmp/device_7_camera_1.html");
    EXPECT_TRUE(Contains(Rtmp, "rtmp://127.0.0.1:" + std::to_string(m_Server.GetPort()) + "/live/")) << Rtmp;

    const std::string Map = Get("-b " + Jar, "/map?device_id=7");
    EXPECT_TRUE(Contains(Map, "var iSessionDeviceID = 7;")) << Map;
    EXPECT_TRUE(Contains(Map, "xmlHttp.open('GET', '/queries/getdevicelocations', true)")) << Map;
    EXPECT_TRUE(Contains(Map, "<a href='user_menu'>Devices List</a>")) << Map;
    const std::string Locations = Get("-b " + Jar, "/queries/getdevicelocations");
    std::ofstream(File, std::ios::trunc) << Body(Locations);
    EXPECT_EQ("", test::RunShell("xmllint --noout " + File, &iExit));
}

TEST_F(DeviceWebProgramTest, ClientStreamsAndCommandsReachTheDevice)
{
    ASSERT_TRUE(m_Server.Start({})) << m_Server.ReadErrors();
    StartDevice("await CaptureDeviceCommand Type=\"Delete all media output streams\" DeviceID=7\n");
    ASSERT_TRUE(WaitForDevice()) << m_DeviceOutput << m_Server.ReadLog();
    const std::string Jar = m_Server.GetFolder().Narrow("jar");
    m_Server.Curl("-c " + Jar + " -d 'username=operator&password=secret' '" + m_Server.Url("/userlogin") +
                  "'");
    const std::string Cookie = "-b " + Jar + " ";

    const std::string List = Get(Cookie, "/client_streams?device_id=7");
    EXPECT_TRUE(Contains(List, "<td>Push &lt;1&gt;</td><td>rtsp://push.example/live</td>")) << List;
    EXPECT_TRUE(Contains(List, "edit_client_stream?device_id=7&index=1'>Add stream")) << List;
    const std::string Edit = Get(Cookie, "/edit_client_stream?device_id=7&index=0");
    EXPECT_FALSE(Contains(Edit, "rule-secret")) << Edit;
    EXPECT_TRUE(Contains(Edit, "value='pusher'")) << Edit;
    EXPECT_TRUE(Contains(Get(Cookie, "/edit_client_stream?device_id=7&index=1"),
                         "<title>&lt;script&gt;"
                         "alert(1)&lt;/script&gt;: Stream 2"));
    EXPECT_TRUE(Contains(Get(Cookie, "/edit_client_stream?device_id=7&index=2"), "Invalid stream index"));
    EXPECT_TRUE(Contains(Get("-u viewer:view", "/client_streams?device_id=7"), "Not allowed"));
    EXPECT_TRUE(Contains(Get("-u active:act", "/client_streams?device_id=7"), "Not allowed"));
    EXPECT_TRUE(
        Contains(Get(Cookie, "/delete_client_stream?device_id=7&index=1"), "Invalid media stream index"));

    // The commands, in the order the device checks at its end.
    const struct
    {
        bool m_bCookie;
        const char* m_szArguments;
        const char* m_szPath;
        const char* m_szStatus;
    } Steps[] = {
        {true,
         "-d 'device_id=7&stream_index=0&enable=on&stream_name=P&stream_address=rtsp://x&stream_password='",
         "/set_client_stream", "200"},
        {true, "", "/delete_client_stream?device_id=7&index=0", "200"},
        // Level 6: commands yes; a stranger waits for the 401, even with bad parameters.
        {false, "-u active:act", "/commands/ptz?device_id=7&index=0&operation=MOVE&angle=90&speed=2&time=300",
         "200"},
        {false, "-u active:act", "/commands/ptz?device_id=7&index=0&operation=zoom&direction=In&time=300",
         "400"},
        {false, "-u active:act -d 'device_id=7&index=0&operation=zoom&direction=in&time=300'",
         "/commands/ptz", "200"},
        {false, "-u active:act", "/command/setportvalue?device_id=7&index=1&value=1", "200"},
        {false, "-u active:act", "/command/setportvalue?device_id=7&index=1&value=2", "400"},
        {false, "-u active:act -d 'device_id=7&phone_number=%2B15550100&message=hello'", "/command/sms",
         "200"},
        {false, "-u active:act -d 'device_id=7&video_ch=0&target=server&action=start'", "/command/record",
         "200"},
        {false, "-u active:act -d 'device_id=7&video_ch=0&target=device&action=stop'", "/command/record",
         "200"},
        {false, "-u viewer:view", "/command/sms?device_id=7&phone_number=1&message=x", "401"},
        {false, "", "/command/setportvalue?device_id=7&index=1&value=9", "401"},
        {false, "", "/command/setportvalue?device_id=x", "401"},
        {false, "-u active:act", "/command/record?device_id=7&video_ch=0&target=server&action=start", "404"},
        {false, "-u active:act -H 'Origin: http://evil.example' -d 'device_id=7&phone_number=1&message=x'",
         "/command/sms", "403"},
        {true, "", "/delete_all_client_streams?device_id=7", "200"},
    };
    for (const auto& Step : Steps)
    {
        const std::string Arguments = (Step.m_bCookie ? Cookie : std::string()) + Step.m_szArguments;
        const std::string Reply = Get(Arguments, Step.m_szPath);
        EXPECT_EQ(Step.m_szStatus, LastStatus(Reply)) << Step.m_szArguments << " " << Step.m_szPath << "\n"
                                                      << Reply;
    }
    std::ofstream(m_Server.GetFolder().Narrow("done")) << "go\n";
    m_Device.join();
    EXPECT_EQ(0, m_iDeviceExit) << m_DeviceOutput;
    // What the device received: the commands in order with their fields; the form without a typed
    // password keeps the stored one; a refused, bad or stopped-with-nothing request sends nothing.
    const std::string Sent = Saved();
    std::string Types;
    static const std::regex TYPE("tvx:CaptureDeviceCommand [^>]*tvx:Type=\"([^\"]*)\"");
    int iStartStreaming = 0;
    for (auto It = std::sregex_iterator(Sent.begin(), Sent.end(), TYPE); It != std::sregex_iterator(); ++It)
    {
        // The server's recording asks the device for its stream when the recorder starts, on the
        // recorders' own time: counted apart from the commands the pages sent.
        if ((*It)[1].str() == "Start Streaming")
            ++iStartStreaming;
        else
            Types += (*It)[1].str() + ";";
    }
    EXPECT_EQ(1, iStartStreaming);
    EXPECT_EQ(
        "Set Media Output Stream;Delete Media Output Stream;Move Camera;Zoom Camera;Set Port Value;Send SMS;"
        "Delete all media output streams;",
        Types);
    for (const char* szField :
         {"<tvx:Name>P</tvx:Name><tvx:Address>rtsp://x</tvx:Address><tvx:UserName/><tvx:Password>rule-secret"
          "</tvx:Password><tvx:VideoChannel>-1</tvx:VideoChannel>",
          "<tvx:Index>0</tvx:Index><tvx:Angle>90</tvx:Angle><tvx:Speed>2</"
          "tvx:Speed><tvx:TimeInMilliseconds>300",
          "<tvx:Direction>In</tvx:Direction><tvx:TimeInMilliseconds>300",
          "<tvx:Index>1</tvx:Index><tvx:Value>1</tvx:Value>",
          "<tvx:Text>hello</tvx:Text><tvx:PhoneNumber>+15550100</tvx:PhoneNumber>"})
        EXPECT_TRUE(Contains(Sent, szField)) << szField << "\n" << Sent;
}

// The pages as a headless browser builds them: its DOM, and (pConsole) its log with the console.
std::string Browse(const std::string& Folder, const std::string& Url, std::string* pConsole = nullptr)
{
    const std::string Dom = Folder + "/dom.html";
    const std::string Log = Folder + "/browser.log";
    // With logging on, the browser writes its log where the DOM goes: a run of its own.
    test::RunShell("(timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run " +
                   std::string(pConsole != nullptr ? "--enable-logging=stderr --v=0 " : "") +
                   "--virtual-time-budget=3000 --dump-dom '" + Url + "' >" + Dom + " 2>" + Log +
                   " </dev/null)");
    if (pConsole != nullptr)
        *pConsole = test::CServerProcess::ReadText(Dom) + test::CServerProcess::ReadText(Log);
    return test::CServerProcess::ReadText(Dom);
}

TEST_F(DeviceWebProgramTest, PagesInAHeadlessBrowser)
{
    ASSERT_TRUE(test::HasProgram("chromium")) << "chromium is needed (scripts/packages.txt)";
    ASSERT_TRUE(m_Server.Start({"--web-basic-over-http", "1"})) << m_Server.ReadErrors();
    StartDevice("");
    ASSERT_TRUE(WaitForDevice()) << m_DeviceOutput << m_Server.ReadLog();
    const std::string Base = "http://127.0.0.1:" + std::to_string(m_Server.GetPort());
    const std::string Signed = "http://operator:secret@127.0.0.1:" + std::to_string(m_Server.GetPort());
    const std::string Folder = m_Server.GetFolder().Narrow("browser");
    std::filesystem::create_directories(Folder);

    // A stranger sees the Login button and no device.
    const std::string List = Browse(Folder, Base + "/videostreams.html");
    EXPECT_TRUE(Contains(List, ">Login</button>")) << List;
    EXPECT_TRUE(Contains(List, "<p>No devices found.</p>")) << List;

    // The browser answers the delayed 401 with the address's credentials.
    const std::string Menu = Browse(Folder, Signed + "/user_menu");
    EXPECT_TRUE(Contains(Menu, "You are logged in as operator.")) << Menu;
    EXPECT_TRUE(Contains(Menu, ">Logout</button>")) << Menu;
    EXPECT_TRUE(Contains(Menu, "client_streams?device_id=7")) << Menu;
    EXPECT_FALSE(Contains(Menu, "secret")) << Menu;
    EXPECT_TRUE(Contains(Menu, "<li>&lt;script&gt;alert(1)&lt;/script&gt;<ul>")) << Menu;
    EXPECT_TRUE(Contains(Menu, "<a href=\"/stream/device_7_camera_1.html\">Gate</a>")) << Menu;
    EXPECT_FALSE(Contains(Menu, "<script>alert")) << Menu;

    // No challenge on the player and map pages: the login goes in the parameters.
    const std::string Login = "?username=operator&password=secret";

    const std::string Player = Browse(Folder, Base + "/stream/device_7_camera_1.html" + Login);
    EXPECT_TRUE(Contains(Player, "<title>&lt;script&gt;alert(1)&lt;/script&gt;</title>")) << Player;
    EXPECT_TRUE(Contains(Player, "src: \"/stream/device_7_camera_1.flv?up=operator\"")) << Player;
    EXPECT_TRUE(Contains(Player, "width: 320,")) << Player;
    EXPECT_TRUE(Contains(Player, "<p>Alternative content</p>")) << Player;
    EXPECT_FALSE(Contains(Player, "secret")) << Player;
    EXPECT_FALSE(Contains(Player, "<script>alert")) << Player;

    std::string Console;
    Browse(Folder, Base + "/map?device_id=7&username=operator&password=secret", &Console);
    EXPECT_FALSE(Contains(Console, "Uncaught")) << Console;
    const std::string Map = Browse(Folder, Base + "/map?device_id=7&username=operator&password=secret");
    EXPECT_TRUE(Contains(Map, "<a href=\"user_menu\">Devices List</a>")) << Map;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
