// The server program's web logins as browsers, curl and players meet them on loopback: the login
// form and its "usid" cookie, logout, Digest and Basic with the delayed 401 and the server's one
// realm, the cookie on a WebSocket (python3-websockets) and Digest over RTSP (a Python client that
// parses the replies). The users file holds the user by password, so the server keeps its digest
// and the HA1 of its realm.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tests/tools/ServerIdentity.h"

// Runs the server as a child process for each test and judges it by the raw text of its replies.
// StartServer must succeed first, because it learns the port that Url and the Python clients use.
// Requests then go out through curl or through a small script that RunPython writes to the test's
// folder. The fixture holds the folder, process id and port that these helpers share, and TearDown
// ends the process. Several tests finish by reading the server's log, to see that a refusal was
// recorded or that a secret was not.
extern char** environ;

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// The longest wait for the ready file. StartServer polls every 10 ms, so a quick start does not
// use it up.
constexpr auto START_LIMIT = std::chrono::seconds(60);
// Given to the server as --web-realm, expected in its challenges and passed to the Python clients.
// It goes into their shell command without quotes, so it must stay free of spaces and shell
// characters.
constexpr const char* REALM = "tvx@test-host";

// A file that cannot be opened gives an empty string, so the result can be streamed into a failure
// message even if the server wrote nothing.
std::string ReadText(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

bool Contains(const std::string& Text, const std::string& Part)
{
    return Text.find(Part) != std::string::npos;
}

// The value of the last "usid" cookie set in the reply, empty when none.
std::string SetCookieValue(const std::string& Reply)
{
    // The value stops at a semicolon or line end and may be empty: "usid=; Path=/" matches and
    // yields "". The match is case-sensitive.
    static const std::regex Pattern("Set-Cookie: usid=([^;\r\n]*)");
    std::string Value;
    // Later matches overwrite earlier ones, which is how the last cookie wins when curl's output
    // holds more than one.
    for (auto It = std::sregex_iterator(Reply.begin(), Reply.end(), Pattern); It != std::sregex_iterator();
         ++It)
        Value = (*It)[1];
    return Value;
}

// GoogleTest builds a new fixture for each test, so users, sessions and logs are not shared
// between tests. SetUp only prepares files; the test starts the server itself because the options
// can differ.
class WebLoginsProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Users = m_Folder.Narrow("users");
        m_Log = m_Folder.Narrow("server.log");
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before its mode is changed and before the server reads it. The password
        // contains a space, hence the quotes around it.
        std::ofstream(m_Users, std::ios::trunc) << "user operator password \"hunter2 two\"\n"
                                                   "user-level operator 8\n";
        chmod(m_Users.c_str(), 0600);
        test::PlaceServerIdentity(m_Folder.Path().string());
    }
    void TearDown() override
    {
        // The check matters beyond skipping a test that started nothing: kill with process id 0
        // would signal the whole process group, the test program included.
        if (m_iServer > 0)
        {
            kill(m_iServer, SIGTERM);
            // Waits for the server to end before the fixture, and with it the folder, is
            // destroyed. It also leaves no zombie behind.
            waitpid(m_iServer, nullptr, 0);
        }
    }
    // Starts the server on a port of the system's choosing; false when it did not come up.
    bool StartServer(const std::vector<std::string>& Extra = {})
    {
        const std::string Ready = m_Folder.Narrow("ready");
        // Port 0 lets the system pick free ports, so parallel runs do not collide. The chosen
        // ports come back through the ready file.
        std::vector<std::string> Arguments = {
            TVX_SERVER_PATH, "--users", m_Users,   "--log", m_Log,         "--tcp-port", "0",
            "--udp-port",    "0",       "--ready", Ready,   "--web-realm", REALM};
        Arguments.insert(Arguments.end(), Extra.begin(), Extra.end());
        std::vector<char*> Pointers;
        // The pointers refer to the strings' own buffers, so Arguments must not grow or change
        // from here until the spawn. Extra therefore has to be appended before this loop.
        for (std::string& Argument : Arguments)
            Pointers.push_back(Argument.data());
        // The argument array must end with a null pointer.
        Pointers.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        // Descriptors 1 and 2 go to files in the folder; the tests print the stderr file when a
        // start fails. The path is copied by the call, so passing a temporary string is fine.
        posix_spawn_file_actions_addopen(&Actions, 1, m_Folder.Narrow("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&Actions, 2, m_Folder.Narrow("stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Returns an error number directly rather than setting errno. The path is used as given,
        // without a PATH search, and the child inherits this process's environment.
        const int iSpawned =
            posix_spawn(&m_iServer, TVX_SERVER_PATH, &Actions, nullptr, Pointers.data(), environ);
        posix_spawn_file_actions_destroy(&Actions);
        if (iSpawned != 0)
            return false;
        const auto Limit = std::chrono::steady_clock::now() + START_LIMIT;
        while (!std::filesystem::exists(Ready))
        {
            // With WNOHANG, waitpid gives 0 while the child runs. Any other result means that it
            // has exited or cannot be waited for, so a server that fails early ends the wait at
            // once instead of after the full limit.
            if (waitpid(m_iServer, nullptr, WNOHANG) != 0 || std::chrono::steady_clock::now() > Limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int iUdpPort = 0;
        // The first number is the TCP port, the second the UDP port, which is read but not used.
        // If the first cannot be read, m_iPort is 0 and the start counts as failed.
        std::ifstream(Ready) >> m_iPort >> iUdpPort;
        return m_iPort > 0;
    }
    // The result goes into the shell command without quotes, so a path with "&" would need quotes
    // from the caller.
    std::string Url(const std::string& Path) { return "http://127.0.0.1:" + std::to_string(m_iPort) + Path; }
    // curl's reply with its headers (-i); every reply of a Digest exchange is shown.
    std::string Curl(const std::string& Arguments)
    {
        // Redirects are not followed, since -L is absent. The time limit keeps a server that never
        // answers from hanging the test.
        return test::RunShell("curl -s -i --max-time 30 " + Arguments);
    }
    // curl sends the form as a POST exactly as written, without encoding it: a space goes out raw
    // and "%26" stays encoded. The single quotes keep "&" and backslashes from the shell, so a
    // form must not contain a single quote itself.
    std::string Login(const std::string& Form) { return Curl("-d '" + Form + "' " + Url("/userlogin")); }
    // The status of a page that needs a signed-in user: 400 when the request was identified (it is
    // no WebSocket handshake), 401 after the delay when not.
    std::string Status(const std::string& Arguments)
    {
        const std::string Reply = Curl(Arguments + " " + Url("/websocket_auth"));
        // The last status line counts, because a Digest exchange prints the 401 challenge before
        // the final answer. The prefix is 9 characters long, so "HTTP/1.1 400 Bad Request" gives
        // "400". Without a status line the whole reply is returned, which makes the failed
        // comparison readable.
        const size_t uLast = Reply.rfind("HTTP/1.1 ");
        return uLast == std::string::npos ? Reply : Reply.substr(uLast + 9, 3);
    }
    // The shell splits Arguments, so values with special characters need quotes from the caller. A
    // failed Python assert or an uncaught exception gives a non-zero exit code, which fails the
    // test here; the output is still returned for further checks.
    std::string RunPython(const std::string& Script, const std::string& Arguments)
    {
        const std::string Path = m_Folder.Narrow("client.py");
        std::ofstream(Path, std::ios::trunc) << Script;
        int iExit = -1;
        const std::string Output = test::RunShell("/usr/bin/python3 " + Path + " " + Arguments, &iExit);
        EXPECT_EQ(0, iExit) << Output;
        return Output;
    }

    test::CTemporaryDirectory m_Folder;
    std::string m_Users;
    std::string m_Log;
    // 0 until a server has been spawned; TearDown relies on that.
    pid_t m_iServer = 0;
    int m_iPort = 0;
};

TEST_F(WebLoginsProgramTest, TheLoginFormSetsACookieThatIdentifiesUntilLogout)
{
    ASSERT_TRUE(StartServer()) << ReadText(m_Folder.Narrow("stderr"));
    EXPECT_TRUE(Contains(Curl(Url("/userlogin")), "<input type='password' name='password'/>"));

    const std::string Reply = Login("username=operator&password=hunter2 two");
    EXPECT_TRUE(Contains(Reply, "HTTP/1.1 200 OK")) << Reply;
    EXPECT_TRUE(Contains(Reply, "<h1>User Login Successful</h1>"));
    EXPECT_TRUE(Contains(Reply, "content='1;url=/user_menu'"));
    const std::string Cookie = SetCookieValue(Reply);
    // Fatal, because the later checks build on this value: an empty cookie would be "found" in any
    // text, the log included.
    ASSERT_EQ(16u, Cookie.size()) << Reply;
    EXPECT_TRUE(Contains(Reply, "Set-Cookie: usid=" + Cookie + "; Path=/; SameSite=Strict\r\n")) << Reply;
    // HttpOnly would hide the cookie from page scripts, while a WebSocket client sends the value
    // inside a message.
    EXPECT_FALSE(Contains(Reply, "HttpOnly"));

    // A second login is a second session; both identify.
    const std::string Second = SetCookieValue(Login("username=operator&password=hunter2 two"));
    EXPECT_EQ(16u, Second.size());
    EXPECT_NE(Cookie, Second);
    // The foreign cookie in front shows that "usid" is found among several.
    EXPECT_EQ("400", Status("-H 'Cookie: theme=dark; usid=" + Cookie + "'"));
    EXPECT_EQ("400", Status("-H 'Cookie: usid=" + Second + "'"));
    // The counter-check: without a cookie the same page gives 401, so the two 400s above come from
    // the sessions.
    EXPECT_EQ("401", Status(""));

    const std::string Logout = Curl("-H 'Cookie: usid=" + Cookie + "' " + Url("/userlogout?redirect=/x"));
    EXPECT_TRUE(Contains(Logout, "<h1>Goodbye operator</h1>")) << Logout;
    EXPECT_TRUE(Contains(Logout, "Set-Cookie: usid=; Path=/; SameSite=Strict\r\n"));
    EXPECT_TRUE(Contains(Logout, "content='1;url=/x'"));
    // Logging out ends this session on the server, not just in the browser, and leaves the same
    // user's second session valid.
    EXPECT_EQ("401", Status("-H 'Cookie: usid=" + Cookie + "'"));
    EXPECT_EQ("400", Status("-H 'Cookie: usid=" + Second + "'"));
    // A logout with an unknown session still answers and clears the browser's cookie.
    EXPECT_TRUE(Contains(Curl("-H 'Cookie: usid=unknown' " + Url("/userlogout")), "Set-Cookie: usid=;"));

    const std::string Log = ReadText(m_Log);
    for (const std::string& Secret : {std::string("hunter2"), Cookie, Second})
        EXPECT_FALSE(Contains(Log, Secret)) << Log;
}

TEST_F(WebLoginsProgramTest, RefusedAndMalformedLoginsGetNoCookie)
{
    ASSERT_TRUE(StartServer()) << ReadText(m_Folder.Narrow("stderr"));
    // Each row pairs a form with text its reply must contain. A refused redirect becomes an empty
    // url after a failed login and "/user_menu" after a successful one. Browsers read "/\" like
    // "//", so that form leads to another host too. In the "/devices" row "%26" is decoded to "&"
    // and then escaped for HTML as "&amp;", as "<2>" becomes "&lt;2&gt;".
    const struct
    {
        const char* m_szForm;
        const char* m_szExpected;
    } Cases[] = {
        {"username=operator&password=wrong", "<h1>User Login Failure!</h1>"},
        {"username=operator&password=wrong&redirect=/back", "content='1;url=/back'"},
        // Only local paths are followed.
        {"username=operator&password=wrong&redirect=//evil.example/", "content='1;url='"},
        {"username=operator&password=hunter2 two&redirect=//evil.example/", "content='1;url=/user_menu'"},
        {"username=operator&password=hunter2 two&redirect=/\\evil.example", "content='1;url=/user_menu'"},
        {"username=operator&password=hunter2 two&redirect=/devices?a=1%26b=<2>",
         "url=/devices?a=1&amp;b=&lt;2&gt;'"},
        {"username=operator", "HTTP/1.1 400 Bad Request"},
        {"password=hunter2 two", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& Case : Cases)
    {
        const std::string Reply = Login(Case.m_szForm);
        EXPECT_TRUE(Contains(Reply, Case.m_szExpected)) << Case.m_szForm << "\n" << Reply;
        // A cookie appears exactly when the login succeeded; for the 400 rows both sides are
        // false.
        EXPECT_EQ(Contains(Reply, "Successful"), !SetCookieValue(Reply).empty()) << Reply;
    }
    const std::string Log = ReadText(m_Log);
    EXPECT_TRUE(Contains(Log, "User Rejection")) << Log;
    EXPECT_FALSE(Contains(Log, "wrong")) << Log;
}

TEST_F(WebLoginsProgramTest, DigestIsChallengedALaterSecondInTheServersOneRealm)
{
    ASSERT_TRUE(StartServer()) << ReadText(m_Folder.Narrow("stderr"));
    // Whatever Host the request names, the realm is the server's; Basic is not offered in the clear.
    const std::string Reply = Curl("--digest -u 'operator:hunter2 two' -H 'Host: elsewhere.example:8080' " +
                                   Url("/websocket_auth"));
    // curl first asks without credentials and repeats the request with the nonce it was given, so
    // this one output holds the 401 and, further down, the 400 of the identified retry.
    EXPECT_TRUE(Contains(Reply, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"" +
                                    std::string(REALM) + "\",qop=\"auth\",nonce=\""))
        << Reply;
    EXPECT_FALSE(Contains(Reply, "Basic"));
    EXPECT_TRUE(Contains(Reply, "HTTP/1.1 400 Bad Request")) << Reply;

    // A wrong password and an unknown user get the same status.
    EXPECT_EQ("401", Status("--digest -u 'operator:hunter2'"));
    EXPECT_EQ("401", Status("--digest -u 'nobody:hunter2 two'"));
    const std::string Log = ReadText(m_Log);
    EXPECT_TRUE(Contains(Log, "User Rejection (Digest)")) << Log;
    EXPECT_FALSE(Contains(Log, "hunter2")) << Log;
}

TEST_F(WebLoginsProgramTest, BasicIsOfferedBesideDigestWhereTheSettingAllowsIt)
{
    ASSERT_TRUE(StartServer({"--web-basic-over-http", "1"})) << ReadText(m_Folder.Narrow("stderr"));
    const std::string Reply = Curl(Url("/websocket_auth"));
    EXPECT_TRUE(Contains(Reply, "WWW-Authenticate: Digest realm=\"" + std::string(REALM) + "\""));
    EXPECT_TRUE(Contains(Reply, "WWW-Authenticate: Basic realm=\"" + std::string(REALM) + "\"\r\n")) << Reply;
    // With --basic curl sends the credentials in its first request, so no challenge comes before
    // this answer.
    EXPECT_EQ("400", Status("--basic -u 'operator:hunter2 two'"));
    EXPECT_EQ("401", Status("--basic -u 'operator:hunter2 twO'"));
    // The same credentials in the parameters.
    EXPECT_EQ("400", Status("-G --data-urlencode 'up=operator,hunter2 two'"));
}

// A refused client that closes before its delayed 401 is due gets nothing: the answer finds no
// conversation and reaches no other one, and the server goes on serving.
TEST_F(WebLoginsProgramTest, ARefusedClientThatClosesWithinTheSecondGetsNothingAndNobodyElseDoes)
{
    ASSERT_TRUE(StartServer()) << ReadText(m_Folder.Narrow("stderr"));
    // The last client listens for 3 seconds, well past the one-second delay, and its 0.5 second
    // timeout lets the loop reach that end. Counting "HTTP/1.1 " then shows whether a stray 401
    // landed on its connection. The form is sent by hand, so the space in the password is written
    // as "+".
    const std::string Output = RunPython(R"PY(
import socket, sys, time
port = int(sys.argv[1])
# Refused requests whose clients leave at once.
for _ in range(10):
    gone = socket.create_connection(('127.0.0.1', port))
    gone.sendall(b'GET /websocket_auth HTTP/1.1\r\nHost: x\r\n\r\n')
    gone.close()
# A client that logs in meanwhile gets its own answer and nothing else, until the delayed answers
# of the others would all have gone out.
form = b'username=operator&password=hunter2+two'
me = socket.create_connection(('127.0.0.1', port))
me.sendall(b'POST /userlogin HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n'
           b'Content-Length: %d\r\n\r\n' % len(form) + form)
me.settimeout(0.5)
received, end = b'', time.monotonic() + 3
while time.monotonic() < end:
    try:
        data = me.recv(65536)
    except socket.timeout:
        continue
    if not data:
        break
    received += data
print('answers %d' % received.count(b'HTTP/1.1 '))
print('401' if b' 401 ' in received else 'no 401')
print('200' if b'HTTP/1.1 200 OK' in received else 'no 200')
)PY",
                                         std::to_string(m_iPort));
    EXPECT_TRUE(Contains(Output, "answers 1\nno 401\n200\n")) << Output;
    EXPECT_EQ("401", Status("")) << "the server no longer answers";
    // 0 means that the child is still running; a server that had crashed would return its process
    // id here.
    EXPECT_EQ(0, waitpid(m_iServer, nullptr, WNOHANG)) << "the server stopped";
}

TEST_F(WebLoginsProgramTest, AWebSocketIsIdentifiedByTheCookie)
{
    ASSERT_TRUE(StartServer()) << ReadText(m_Folder.Narrow("stderr"));
    const std::string Cookie = SetCookieValue(Login("username=operator&password=hunter2 two"));
    ASSERT_FALSE(Cookie.empty());
    // Identifies twice on separate connections, first with the real cookie and then with a made-up
    // value. Messages of other types are skipped until the verdict arrives.
    const std::string Output =
        RunPython(R"PY(
import asyncio, json, sys
import websockets

async def identify(url, cookie):
    async with websockets.connect(url, subprotocols=['tvx']) as ws:
        await ws.send(json.dumps({'MessageType': 'tvx:CookieMonitorIdentification', 'CookieValue': cookie}))
        while True:
            reply = json.loads(await asyncio.wait_for(ws.recv(), 30))
            if reply.get('MessageType') in ('Welcome', 'Cookie-Rejected'):
                return reply

async def main():
    url, cookie = sys.argv[1], sys.argv[2]
    for value in (cookie, 'AAAAAAAAAAAAAA=='):
        reply = await identify(url, value)
        print(reply['MessageType'], reply.get('User', ''))

asyncio.run(main())
)PY",
                  "ws://127.0.0.1:" + std::to_string(m_iPort) + "/websocket '" + Cookie + "'");
    EXPECT_TRUE(Contains(Output, "Welcome operator\nCookie-Rejected")) << Output;
}

TEST_F(WebLoginsProgramTest, AConversationThatFailsDigestThreeTimesIsEnded)
{
    ASSERT_TRUE(StartServer()) << ReadText(m_Folder.Narrow("stderr"));
    // Each failed check is counted; the third on one conversation ends it without an answer, and
    // the failures are logged by user name only.
    const std::string Output = RunPython(R"PY(
import socket, sys
sock = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30)
request = ('GET /websocket_auth HTTP/1.1\r\nHost: x\r\nAuthorization: Digest username="operator", '
           'realm="%s", nonce="00", uri="/websocket_auth", response="0123456789abcdef0123456789abcdef"\r\n\r\n'
           % sys.argv[2]).encode()
data = b''
for attempt in range(3):
    sock.sendall(request)
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            print('closed after', attempt + 1)
            raise SystemExit(0)
        data += chunk
        if data.count(b'401 Unauthorized.</h1></body></html>') == attempt + 1:
            break
print('still open')
)PY",
                                         std::to_string(m_iPort) + " " + REALM);
    EXPECT_TRUE(Contains(Output, "closed after 3")) << Output;
    const std::string Log = ReadText(m_Log);
    EXPECT_TRUE(Contains(Log, "User Rejection (Digest)")) << Log;
    EXPECT_FALSE(Contains(Log, "0123456789abcdef")) << Log;
}

TEST_F(WebLoginsProgramTest, RtspDescribeIsChallengedWithTheRequestsCSeqAndPassesWithDigest)
{
    ASSERT_TRUE(StartServer()) << ReadText(m_Folder.Narrow("stderr"));
    // The first DESCRIBE has no credentials and must get a 401 that repeats CSeq 41. The script
    // then computes the Digest answer itself from the nonce received. The full rtsp URL goes into
    // the hash and into the uri field, and the two must be the same string or the check fails. The
    // asserts on realm and qop stop the script before it could answer an unexpected challenge.
    const std::string Output = RunPython(R"PY(
import hashlib, re, socket, sys

port, realm = int(sys.argv[1]), sys.argv[2]
url = 'rtsp://127.0.0.1:%d/stream/device_7_camera_1.sdp' % port

def read_reply(sock):
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise SystemExit('connection closed')
        data += chunk
    head = data.split(b'\r\n\r\n', 1)[0].decode()
    lines = head.split('\r\n')
    status = lines[0].split(' ')[1]
    headers = {}
    for line in lines[1:]:
        name, value = line.split(':', 1)
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers

md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
sock = socket.create_connection(('127.0.0.1', port), timeout=30)
sock.sendall(('DESCRIBE %s RTSP/1.0\r\nCSeq: 41\r\nAccept: application/sdp\r\n\r\n' % url).encode())
status, headers = read_reply(sock)
assert status == '401', status
assert headers['cseq'] == ['41'], headers
challenge = headers['www-authenticate'][0]
assert challenge.startswith('Digest '), challenge
fields = dict(re.findall(r'(\w+)="([^"]*)"', challenge))
assert fields['realm'] == realm and fields['qop'] == 'auth', fields
ha1 = md5('operator:%s:hunter2 two' % realm)
ha2 = md5('DESCRIBE:' + url)
response = md5(':'.join([ha1, fields['nonce'], '00000001', 'abcdef', 'auth', ha2]))
authorization = ('Digest username="operator", realm="%s", nonce="%s", uri="%s", qop=auth, nc=00000001, '
                 'cnonce="abcdef", response="%s"' % (realm, fields['nonce'], url, response))
sock.sendall(('DESCRIBE %s RTSP/1.0\r\nCSeq: 42\r\nAuthorization: %s\r\n\r\n' % (url, authorization)).encode())
status, headers = read_reply(sock)
print('retry', status)
)PY",
                                         std::to_string(m_iPort) + " " + REALM);
    // The device is not connected: passing the check leads to 404 instead of another 401.
    EXPECT_TRUE(Contains(Output, "retry 404")) << Output;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx
