// The server program's served folders as curl and Python's HTML parser meet them on loopback:
// listings of a storage folder with sub-folders, recordings, logs and images, and downloads whole,
// in byte ranges, by HEAD and behind the delayed 401.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// Bytes whose value tells their offset (within 251).
std::string Pattern(size_t uSize)
{
    std::string Bytes(uSize, '\0');
    for (size_t u = 0; u < uSize; ++u)
        Bytes[u] = static_cast<char>(u % 251);
    return Bytes;
}

// The users: "viewer" may see the server's own files but nothing of device 2; "admin" everything.
constexpr const char* USERS = "user viewer password seeing\n"
                              "user-level viewer 5\n"
                              "user-device-level viewer 2 1\n"
                              "user admin password \"all of it\"\n"
                              "user-level admin 8\n";

class ServedDirectoriesProgramTest : public ::testing::Test
{
protected:
    ServedDirectoriesProgramTest()
        : m_Server(USERS)
    {
    }
    void SetUp() override
    {
        m_Root = m_Server.GetFolder().Narrow("storage");
        std::filesystem::create_directories(m_Root + "/2026-12-16/Device 1");
        std::filesystem::create_directories(m_Root + "/empty");
        std::filesystem::create_directories(m_Root + "/.hidden");
        Write("/2026-12-16/clip one.H264", Pattern(1000));
        Write("/2026-12-16/clip one.mfd", Description(1));
        Write("/2026-12-16/clip two.h264", Pattern(1500));
        Write("/2026-12-16/clip two.mfd", Description(1));
        Write("/2026-12-16/secret.flv", Pattern(3000));
        Write("/2026-12-16/secret.mfd", Description(2));
        Write("/2026-12-16/<b>&'x'.flv", Pattern(10));
        Write("/2026-12-16/<b>&'x'.mfd", Description(1));
        Write("/2026-12-16/big.mp4", Pattern(10 * 1024 * 1024));
        Write("/2026-12-16/big.mfd", Description(1));
        Write("/ServerEvents.txt", "events\n");
        Write("/DeviceEvents_2.txt", "hidden from viewer\n");
        Write("/StillImage_2026121612000001.jpg", "not really a picture");
        Write("/Software Updates/update.exe", Pattern(2048));
    }
    void Write(const std::string& Name, const std::string& Bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(m_Root + Name).parent_path());
        std::ofstream(m_Root + Name, std::ios::binary | std::ios::trunc) << Bytes;
    }
    static std::string Description(int iDevice)
    {
        return "<?xml version=\"1.0\"?><tvx:MediaFileDescription><tvx:DeviceID>" + std::to_string(iDevice) +
               "</tvx:DeviceID></tvx:MediaFileDescription>";
    }
    bool Start() { return m_Server.Start({"--storage", m_Root}); }
    std::string Get(const std::string& Arguments, const std::string& Path)
    {
        return m_Server.Curl(Arguments + " '" + m_Server.Url(Path) + "'");
    }
    // The body alone, written to a file.
    std::string Fetch(const std::string& Arguments, const std::string& Path)
    {
        const std::string Out = m_Server.GetFolder().Narrow("fetched");
        test::RunShell("curl -s --max-time 60 -o '" + Out + "' " + Arguments + " '" + m_Server.Url(Path) +
                       "'");
        return test::CServerProcess::ReadText(Out);
    }

    // The rows of a listing page as an HTML parser sees them: "img|href|cells..." a line, after the
    // title and the text outside the table.
    std::string ParseRows(const std::string& Command)
    {
        const std::string Script = m_Server.GetFolder().Narrow("rows.py");
        std::ofstream(Script, std::ios::trunc) << R"(import sys, html.parser
class Rows(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(); self.rows = []; self.title = ''; self.intitle = False; self.text = []
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'title': self.intitle = True
        if tag == 'tr': self.rows.append({'img': '', 'href': '', 'cells': []})
        if tag == 'img' and self.rows: self.rows[-1]['img'] = a.get('src', '')
        if tag == 'a' and self.rows: self.rows[-1]['href'] = a.get('href', '')
        if tag == 'td' and self.rows: self.rows[-1]['cells'].append('')
    def handle_endtag(self, tag):
        if tag == 'title': self.intitle = False
    def handle_data(self, data):
        if self.intitle: self.title += data
        elif self.rows and self.rows[-1]['cells']: self.rows[-1]['cells'][-1] += data
        else: self.text.append(data.strip())
p = Rows(); p.feed(sys.stdin.read())
print('TITLE|' + p.title)
print('TEXT|' + ' '.join(t for t in p.text if t))
for r in p.rows[1:]:
    print('|'.join([r['img'], r['href']] + r['cells']))
)";
        ;
        return test::RunShell(Command + " | /usr/bin/python3 " + Script);
    }
    std::string Rows(const std::string& Arguments, const std::string& Path)
    {
        return ParseRows("curl -s --max-time 30 " + Arguments + " '" + m_Server.Url(Path) + "'");
    }

    test::CServerProcess m_Server;
    std::string m_Root;
    const std::string m_Viewer = "--digest -u viewer:seeing";
    const std::string m_Admin = "--digest -u 'admin:all of it'";
};

TEST_F(ServedDirectoriesProgramTest, ListingsShowFoldersAndTheFilesTheUserMayRead)
{
    ASSERT_TRUE(Start()) << m_Server.ReadErrors();
    // Nobody signed in: the delayed 401.
    EXPECT_EQ("401", LastStatus(Get("", "/Recordings/")));

    const std::string Root = Rows(m_Viewer, "/Recordings/");
    EXPECT_TRUE(Contains(Root, "TITLE|Recording\n")) << Root;
    EXPECT_TRUE(Contains(Root, "/images/folder.gif|2026-12-16/||2026-12-16|")) << Root;
    EXPECT_TRUE(Contains(Root, "/images/folder.gif|empty/||empty|")) << Root;
    EXPECT_FALSE(Contains(Root, "hidden")) << Root;
    EXPECT_FALSE(Contains(Root, "../")) << Root;
    EXPECT_TRUE(Contains(Root, "/images/text.jpg|ServerEvents.txt||ServerEvents.txt|")) << Root;
    EXPECT_TRUE(Contains(Root, "|7 bytes\n")) << Root;
    EXPECT_FALSE(Contains(Root, "DeviceEvents_2")) << Root;
    EXPECT_TRUE(Contains(Root, "StillImage_2026121612000001.jpg|StillImage_2026121612000001.jpg||")) << Root;

    const std::string Day = Rows(m_Viewer, "/Recordings/2026-12-16/");
    EXPECT_TRUE(Contains(Day, "TITLE|Recording directory of 2026-12-16/\n")) << Day;
    EXPECT_TRUE(Contains(Day, "/images/back.gif|../||../\n")) << Day;
    EXPECT_TRUE(Contains(Day, "/images/folder.gif|Device%201/||Device 1|")) << Day;
    EXPECT_TRUE(Contains(Day, "/images/film.png|clip%20one.H264||clip one.H264|")) << Day;
    EXPECT_TRUE(Contains(Day, "|1000 bytes\n")) << Day;
    EXPECT_TRUE(Contains(Day, "|clip%20two.h264||clip two.h264|")) << Day;
    EXPECT_TRUE(Contains(Day, "|1.5 KB\n")) << Day;
    EXPECT_TRUE(Contains(Day, "/images/film.png|big.mp4||big.mp4|")) << Day;
    EXPECT_TRUE(Contains(Day, "|10.00 MB\n")) << Day;
    EXPECT_TRUE(Contains(Day, "/images/xml.jpg|big.mfd||big.mfd|")) << Day;
    EXPECT_TRUE(Contains(Day, "/images/film.png|%3Cb%3E%26%27x%27.flv||<b>&'x'.flv|")) << Day;
    EXPECT_FALSE(Contains(Day, "secret.flv")) << Day;
    // Times as "YYYY/MM/DD hh:mm:ss".
    EXPECT_TRUE(
        std::regex_search(Day, std::regex("\\|big\\.mp4\\|\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\|")))
        << Day;
    // The raw page never lets a name out of its cell.
    EXPECT_FALSE(Contains(Get(m_Viewer, "/Recordings/2026-12-16/"), "<b>"));

    // The admin sees device 2's files too; links lead on.
    EXPECT_TRUE(Contains(Rows(m_Admin, "/Recordings/2026-12-16/"), "|secret.flv||secret.flv|"));
    EXPECT_TRUE(Contains(Rows(m_Admin, "/Recordings/"), "|DeviceEvents_2.txt||"));
    const std::string Deeper = Rows(m_Viewer, "/Recordings/2026-12-16/Device%201/");
    EXPECT_TRUE(Contains(Deeper, "/images/back.gif|../||../\n")) << Deeper;
    const std::string Empty = Rows(m_Viewer, "/Recordings/empty/");
    EXPECT_TRUE(Contains(Empty, "/images/back.gif|../||../\n")) << Empty;
    EXPECT_FALSE(Contains(Empty, "Folder is empty.")) << Empty;

    // An empty root; the other two trees.
    const std::string Updates = Rows(m_Viewer, "/SoftwareUpdates/");
    EXPECT_TRUE(Contains(Updates, "TITLE|Software Update\n")) << Updates;
    EXPECT_TRUE(Contains(Updates, "/images/windows_small.jpg|update.exe||update.exe|")) << Updates;
    std::filesystem::remove_all(m_Root + "/Software Updates");
    std::filesystem::create_directories(m_Root + "/Software Updates");
    EXPECT_TRUE(Contains(Rows(m_Viewer, "/SoftwareUpdates/"), "TEXT|Software Update Folder is empty."));
    EXPECT_TRUE(Contains(Rows(m_Viewer, "/Downloads/"), "TITLE|Downloads\n"));

    // Without "/" the folders redirect.
    for (const char* szFolder : {"/Recordings", "/Downloads", "/SoftwareUpdates"})
        EXPECT_TRUE(Contains(Get("", szFolder), std::string("content='0;url=") + szFolder + "/'"))
            << szFolder;
}

TEST_F(ServedDirectoriesProgramTest, ChromiumBuildsTheListingPageWithItsRowsAndLinks)
{
    ASSERT_EQ(test::MissingProgram({"chromium"}), "");
    ASSERT_TRUE(Start()) << m_Server.ReadErrors();
    // The user named in the parameters; the DOM as the browser built it.
    const std::string Profile = m_Server.GetFolder().Narrow("chromium");
    const std::string Dom = ParseRows(
        "timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
        Profile + "' --dump-dom '" + m_Server.Url("/Recordings/2026-12-16/?username=viewer&password=seeing") +
        "' 2>/dev/null");
    EXPECT_TRUE(Contains(Dom, "TITLE|Recording directory of 2026-12-16/\n")) << Dom;
    EXPECT_TRUE(Contains(Dom, "/images/back.gif|../||../\n")) << Dom;
    EXPECT_TRUE(Contains(Dom, "/images/folder.gif|Device%201/||Device 1|")) << Dom;
    EXPECT_TRUE(Contains(Dom, "/images/film.png|clip%20one.H264||clip one.H264|")) << Dom;
    EXPECT_TRUE(Contains(Dom, "\n|clip%20two.h264||clip two.h264|")) << Dom;
    EXPECT_TRUE(Contains(Dom, "/images/film.png|%3Cb%3E%26%27x%27.flv||<b>&'x'.flv|")) << Dom;
    EXPECT_FALSE(Contains(Dom, "secret")) << Dom;
    // Eight file rows of four cells each: no name broke out of its cell.
    std::istringstream Lines(Dom);
    int iFileRows = 0;
    for (std::string Line; std::getline(Lines, Line);)
        iFileRows += std::count(Line.begin(), Line.end(), '|') == 5 ? 1 : 0;
    EXPECT_EQ(8, iFileRows) << Dom;
}

TEST_F(ServedDirectoriesProgramTest, DownloadsSendTheFileAndItsRanges)
{
    ASSERT_TRUE(Start()) << m_Server.ReadErrors();
    const std::string Clip = "/Recordings/2026-12-16/clip%20one.H264";
    const std::string Whole = Get(m_Admin, Clip);
    EXPECT_EQ("200", LastStatus(Whole)) << Whole;
    EXPECT_TRUE(Contains(Whole, "Content-Length: 1000\r\n")) << Whole;
    EXPECT_EQ(Pattern(1000), Fetch(m_Admin, Clip));

    const std::string Part = Get(m_Admin + " -r 100-199", Clip);
    EXPECT_EQ("206", LastStatus(Part)) << Part;
    EXPECT_TRUE(Contains(Part, "HTTP/1.1 206 Partial Content\r\n")) << Part;
    EXPECT_TRUE(Contains(Part, "Content-Range: bytes 100-199/1000\r\n")) << Part;
    EXPECT_EQ(Pattern(1000).substr(100, 100), Fetch(m_Admin + " -r 100-199", Clip));
    // The suffix form: the file's last bytes.
    EXPECT_EQ(Pattern(1000).substr(500), Fetch(m_Admin + " -r -500", Clip));
    EXPECT_TRUE(Contains(Get(m_Admin + " -r -500", Clip), "Content-Range: bytes 500-999/1000\r\n"));
    // Ranges of the 10 MB file that start, end and cross inside the stretches the server reads
    // ahead.
    const std::string Big = Pattern(10 * 1024 * 1024);
    for (const auto& [First, Last] :
         std::vector<std::pair<size_t, size_t>>{{0, 0},
                                                {65535, 65536},
                                                {1, 200000},
                                                {70000, 1048575},
                                                {10 * 1024 * 1024 - 70000, 10 * 1024 * 1024 - 1}})
    {
        const std::string Range = " -r " + std::to_string(First) + "-" + std::to_string(Last);
        EXPECT_TRUE(Fetch(m_Admin + Range, "/Recordings/2026-12-16/big.mp4") ==
                    Big.substr(First, Last - First + 1))
            << Range;
    }
    // A range past the end.
    const std::string Outside = Get(m_Admin + " -r 5000-6000", Clip);
    EXPECT_TRUE(Contains(Outside, "HTTP/1.1 416 Range Not Satisfiable\r\n")) << Outside;
    EXPECT_TRUE(Contains(Outside, "Content-Range: bytes */1000\r\n")) << Outside;

    // HEAD: the length and no body; two on one connection, so a body left behind would show.
    const std::string Update = m_Server.Url("/SoftwareUpdates/update.exe");
    const std::string Heads = m_Server.Curl("-I '" + Update + "' '" + Update + "'");
    const size_t uSecond = Heads.find("HTTP/1.1 200 OK\r\n", 1);
    EXPECT_EQ(0u, Heads.find("HTTP/1.1 200 OK\r\n")) << Heads;
    ASSERT_NE(std::string::npos, uSecond) << Heads;
    EXPECT_EQ(uSecond - 4, Heads.find("\r\n\r\n")) << Heads;
    EXPECT_EQ(Heads.size() - 4, Heads.rfind("\r\n\r\n")) << Heads;
    EXPECT_TRUE(Contains(Heads, "Content-Length: 2048\r\n")) << Heads;

    // 10 MB whole.
    const std::string BigFile = m_Server.GetFolder().Narrow("big");
    std::ofstream(BigFile, std::ios::binary | std::ios::trunc) << Big;
    test::RunShell("curl -s --max-time 120 -o '" + BigFile + ".got' " + m_Admin + " '" +
                   m_Server.Url("/Recordings/2026-12-16/big.mp4") + "'");
    int iExit = -1;
    test::RunShell("cmp '" + BigFile + "' '" + BigFile + ".got'", &iExit);
    EXPECT_EQ(0, iExit);

    // Software updates are open to anyone by name.
    EXPECT_EQ(Pattern(2048), Fetch("", "/SoftwareUpdates/update.exe"));
}

// A reader that stops for a while and one that resets the connection in the middle of the body
// hold up neither each other nor a third download; the stalled one gets the rest when it reads
// again, and the server still stops cleanly (no agent or connection left behind).
TEST_F(ServedDirectoriesProgramTest, ReadersThatStallOrLeaveMidBodyHoldUpNoOne)
{
    Write("/Software Updates/large.bin", Pattern(4 * 1024 * 1024));
    ASSERT_TRUE(Start()) << m_Server.ReadErrors();
    const std::string Output =
        test::RunShell("timeout 240 /usr/bin/python3 " + std::string(TVX_SOURCE_DIR) +
                       "/tests/tools/download_readers.py " + std::to_string(m_Server.GetPort()) +
                       " /SoftwareUpdates/large.bin " + std::to_string(4 * 1024 * 1024));
    EXPECT_EQ("leaving ok\nwhole ok\nstalled ok\n", Output);
    EXPECT_EQ(0, m_Server.Stop()) << m_Server.ReadErrors();
}

// A file cut short while its body goes out ends the body and the connection at once: the client
// sees a short body and the end, not a stall until a time-out (keep-alive would otherwise hold it).
TEST_F(ServedDirectoriesProgramTest, AFileThatShrinksMidBodyEndsTheConnection)
{
    constexpr int SIZE = 16 * 1024 * 1024;
    Write("/Software Updates/shrinking.bin", Pattern(SIZE));
    ASSERT_TRUE(Start()) << m_Server.ReadErrors();
    const std::string Output = test::RunShell(
        "timeout 240 /usr/bin/python3 " + std::string(TVX_SOURCE_DIR) + "/tests/tools/download_readers.py " +
        std::to_string(m_Server.GetPort()) + " /SoftwareUpdates/shrinking.bin " + std::to_string(SIZE) +
        " '" + m_Root + "/Software Updates/shrinking.bin'");
    EXPECT_EQ("halved ok\nemptied ok\n", Output);
    EXPECT_EQ(0, m_Server.Stop()) << m_Server.ReadErrors();
}

// Requests pipelined on one keep-alive connection are answered whole and in the order asked, a
// download's body among them: the next request waits until the body has left. A closing request
// still ends the connection, a peer that leaves mid-body holds up nothing, and one that pipelines
// many requests and reads slowly gets every answer.
TEST_F(ServedDirectoriesProgramTest, PipelinedRequestsAreAnsweredInOrder)
{
    constexpr int SIZE = 4 * 1024 * 1024;
    Write("/Software Updates/big.bin", Pattern(SIZE));
    Write("/Software Updates/small.bin", Pattern(1000));
    ASSERT_TRUE(Start()) << m_Server.ReadErrors();
    const std::string Output =
        test::RunShell("timeout 240 /usr/bin/python3 " + std::string(TVX_SOURCE_DIR) +
                       "/tests/tools/pipelined_requests.py " + std::to_string(m_Server.GetPort()) +
                       " /SoftwareUpdates/ " + std::to_string(SIZE));
    EXPECT_EQ("mixed ok\nclosing ok\nleaving ok\nmany ok\n", Output);
    EXPECT_EQ(0, m_Server.Stop()) << m_Server.ReadErrors();
}

TEST_F(ServedDirectoriesProgramTest, RefusedAndUnsafePaths)
{
    ASSERT_TRUE(Start()) << m_Server.ReadErrors();
    // The delayed 401 for a file the connection may not read; the admin's Digest fetches it.
    EXPECT_EQ("401", LastStatus(Get("", "/Recordings/2026-12-16/secret.flv")));
    EXPECT_EQ("401", LastStatus(Get(m_Viewer, "/Recordings/2026-12-16/secret.flv")));
    EXPECT_EQ(Pattern(3000), Fetch(m_Admin, "/Recordings/2026-12-16/secret.flv"));

    const char* NotFound[] = {
        "/Recordings/2026-12-16/../2026-12-16/big.mp4",
        "/Recordings/%2e%2e/users",
        "/Recordings/..",
        "/Recordings/2026-12-16/..",
        "/Recordings/2026-12-16/.",
        "/Recordings//ServerEvents.txt",
        "/recordings/ServerEvents.txt",
    };
    for (const char* szPath : NotFound)
    {
        const std::string Reply = m_Server.Curl(m_Admin + " --path-as-is '" + m_Server.Url(szPath) + "'");
        EXPECT_EQ("404", LastStatus(Reply)) << szPath << "\n" << Reply;
    }
    EXPECT_TRUE(Contains(m_Server.ReadLog(), "Send http file invalid relative directory"));
    // A name the server cannot tell the owner of (missing, or a folder) is refused like one the
    // user may not read.
    for (const char* szPath : {"/Recordings/2026-12-16/missing.flv", "/Recordings/2026-12-16"})
        EXPECT_EQ("401", LastStatus(Get(m_Admin, szPath))) << szPath;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
